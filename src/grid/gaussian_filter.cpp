#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/common/io.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/scratch_array.h"
#include "common/gaussian_kernel.h"
#include "grid/band_pass.h"
#include "kelvora/grid.h"
#include "common/progress.h"

namespace {

using Index = std::int64_t;
using namespace kelvora::detail;

void printFilterStart(bool highPass, const Eigen::MatrixXf& kernel) {
  kelvora::detail::progressOut() << "applyFilterCloud Start:  HighPass: " << highPass
                                 << " GKernel: " << kernel.size()
                                 << " GKernel.rows(): " << kernel.rows()
                                 << " GKernel.size()/GKernel.rows(): "
                                 << kernel.size() / kernel.rows()
                                 << " GKernel.cols(): " << kernel.cols() << std::endl;
}

void printNonFinite(double weightedSum, double weightSum) {
  std::ostringstream line;
  line << "applyFilterCloud  FINAL: w: " << weightedSum << " sum: " << weightSum << " ctr: " << 0
       << '\n';
  kelvora::detail::progressOut() << line.str() << std::flush;
}

// A height grid must be organised (PCL's own exception, thrown by its 2-D
// accessor) and hold width x height points.
void requireGrid(const PointCloud& cloud, const char* operation) {
  const Index w = cloud.width;
  const Index h = cloud.height;
  if (w > 0 && h == 1) (void)cloud.at(0, 0);
  if (static_cast<Index>(cloud.points.size()) < w * h) {
    throw std::out_of_range(std::string("Kelvora ") + operation + ": the grid holds " +
                            std::to_string(cloud.points.size()) + " points, fewer than " +
                            std::to_string(w) + " x " + std::to_string(h));
  }
}

// With border removal only cells whose whole window lies inside the grid are
// kept; a grid not larger than the window keeps none.
void requireRoomForBorderRemoval(Index w, Index h, Index halfWidth, const char* operation) {
  if (w <= 2 * halfWidth || h <= 2 * halfWidth) {
    throw std::invalid_argument(
        std::string("Kelvora ") + operation + ": with border removal a " + std::to_string(w) +
        " x " + std::to_string(h) + " grid is not larger than the kernel window of " +
        std::to_string(2 * halfWidth + 1) + " cells, so no cell would remain");
  }
}

// Sum of the weights of `factor` whose offset keeps cell `pos` inside [0, extent).
std::vector<double> clippedWeightSums(const std::vector<double>& factor, Index extent) {
  const Index b = static_cast<Index>(factor.size() / 2);
  std::vector<double> sums(static_cast<std::size_t>(std::max<Index>(extent, 0)), 0.0);
  for (Index pos = 0; pos < extent; ++pos) {
    double s = 0.0;
    for (Index i = std::max<Index>(0, b - pos); i < std::min<Index>(2 * b + 1, extent + b - pos);
         ++i) {
      s += factor[static_cast<std::size_t>(i)];
    }
    sums[static_cast<std::size_t>(pos)] = s;
  }
  return sums;
}

constexpr Index kLanes = 8;

// out[t] = sum over taps i of weight[i] * base[i * tapStride + t], t = 0 .. 7,
// taps in ascending order (so each output sees the same order of additions as
// the scalar loop below).
inline void weightedSumBlock(const double* base, Index tapStride, const double* weight, Index taps,
                             double* out) {
#if defined(__SSE2__)
  __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd();
  __m128d a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
  for (Index i = 0; i < taps; ++i) {
    const __m128d g = _mm_set1_pd(weight[i]);
    const double* p = base + i * tapStride;
    a0 = _mm_add_pd(a0, _mm_mul_pd(g, _mm_loadu_pd(p)));
    a1 = _mm_add_pd(a1, _mm_mul_pd(g, _mm_loadu_pd(p + 2)));
    a2 = _mm_add_pd(a2, _mm_mul_pd(g, _mm_loadu_pd(p + 4)));
    a3 = _mm_add_pd(a3, _mm_mul_pd(g, _mm_loadu_pd(p + 6)));
  }
  _mm_storeu_pd(out, a0);
  _mm_storeu_pd(out + 2, a1);
  _mm_storeu_pd(out + 4, a2);
  _mm_storeu_pd(out + 6, a3);
#else
  double a[kLanes] = {};
  for (Index i = 0; i < taps; ++i) {
    for (Index t = 0; t < kLanes; ++t) a[t] += weight[i] * base[i * tapStride + t];
  }
  for (Index t = 0; t < kLanes; ++t) out[t] = a[t];
#endif
}

inline double weightedSum(const double* base, Index tapStride, const double* weight, Index taps) {
  double a = 0.0;
  for (Index i = 0; i < taps; ++i) a += weight[i] * base[i * tapStride];
  return a;
}

// Columns per strip of the second pass: the rows of the window stay in cache.
constexpr Index kStrip = 256;

// One stage of filterShortLong on a w x h height field `in`: the areal
// Gaussian with kernel factor `factor` (2b + 1 weights) as two 1-D passes,
// along x (rows, in parallel) into `work`, then along y (output rows, in
// parallel) into `out`; every task writes only its own rows. Low-pass: the
// smoothed heights; high-pass: the heights minus them.
//
// Without border removal the window is clipped to the grid and the weights
// inside are renormalised per axis, which equals the 2-D renormalisation: the
// clipped window is a rectangle and the kernel a product. (Cells outside the
// grid enter the row pass as zeros, which adds nothing.) With border removal
// only the (w - 2b) x (h - 2b) cells whose window lies inside are computed,
// without renormalisation.
void separableStage(const float* in, Index w, Index h, const Eigen::MatrixXf& kernel, int n,
                    bool highPass, bool removeBorder, double* work, float* out) {
  printFilterStart(highPass, kernel);
  const std::vector<double> factor = separableKernelFactor(kernel, n);
  const Index b = static_cast<Index>(factor.size() / 2);
  const Index taps = 2 * b + 1;
  const Index s = removeBorder ? b : 0;
  const Index outW = w - 2 * s;
  const Index outH = h - 2 * s;
  const std::vector<double> normX = clippedWeightSums(factor, removeBorder ? 0 : w);
  const std::vector<double> normY = clippedWeightSums(factor, removeBorder ? 0 : h);
  const double* g = factor.data();
  kelvora::detail::progressOut() << "applyFilterCloud parallel for start" << std::endl;

  // Pass 1: work(x', y) for x' = x - s, every row y.
  tbb::parallel_for(tbb::blocked_range<Index>(0, h), [&](const tbb::blocked_range<Index>& rows) {
    // The row widened to double, b zeros on either side.
    std::vector<double> padded(static_cast<std::size_t>(w + 2 * b), 0.0);
    for (Index y = rows.begin(); y != rows.end(); ++y) {
      const float* zRow = in + y * w;
      for (Index x = 0; x < w; ++x) padded[static_cast<std::size_t>(x + b)] = zRow[x];
      double* t = work + y * outW;
      // Output x' reads padded[x' + s + i], i = 0 .. 2b.
      const double* base = padded.data() + s;
      Index x = 0;
      for (; x + kLanes <= outW; x += kLanes) weightedSumBlock(base + x, 1, g, taps, t + x);
      for (; x < outW; ++x) t[x] = weightedSum(base + x, 1, g, taps);
      if (!removeBorder) {
        for (Index xo = 0; xo < outW; ++xo) t[xo] /= normX[static_cast<std::size_t>(xo)];
      }
    }
  });

  // Pass 2: out(x', y') from the rows y' + s + j - b of work, inside the grid.
  tbb::parallel_for(tbb::blocked_range<Index>(0, outH), [&](const tbb::blocked_range<Index>& rows) {
    double block[kLanes];
    for (Index x0 = 0; x0 < outW; x0 += kStrip) {
      const Index x1 = std::min(outW, x0 + kStrip);
      for (Index yo = rows.begin(); yo != rows.end(); ++yo) {
        const Index y = yo + s;
        const Index jLo = std::max<Index>(0, b - y);
        const Index jHi = std::min<Index>(taps, h + b - y);
        const double* base = work + (y + jLo - b) * outW;
        const double* weight = g + jLo;
        const Index count = jHi - jLo;
        const double norm = removeBorder ? 1.0 : normY[static_cast<std::size_t>(y)];
        const float* zRow = in + y * w + s;
        float* outRow = out + yo * outW;
        auto finish = [&](Index xo, double sum) {
          const double f = removeBorder ? sum : sum / norm;
          if (std::isinf(f)) {
            printNonFinite(sum, removeBorder ? 1.0 : norm * normX[static_cast<std::size_t>(xo)]);
          }
          outRow[xo] = highPass ? static_cast<float>(static_cast<double>(zRow[xo]) - f)
                                : static_cast<float>(f);
        };
        Index x = x0;
        for (; x + kLanes <= x1; x += kLanes) {
          weightedSumBlock(base + x, outW, weight, count, block);
          for (Index t = 0; t < kLanes; ++t) finish(x + t, block[t]);
        }
        for (; x < x1; ++x) finish(x, weightedSum(base + x, outW, weight, count));
      }
    }
  });
  kelvora::detail::progressOut() << "applyFilterCloud parallel for end" << std::endl;
  kelvora::detail::progressOut() << "applyFilterCloud end" << std::endl;
}

}  // namespace

// Direct 2-D convolution in the defined arithmetic and summation order.
// Kernel sizes below 1, kernels smaller than their size and, with border
// removal, grids not larger than the kernel are refused
// (std::invalid_argument); an even size uses the leading (size - 1) block.
void applyGaussianFilterToCloud(PointCloudPtr& cloud, Eigen::MatrixXf kernel, int size,
                                bool highPass, bool removeBorder, std::string /*outputDir*/,
                                std::string /*outputName*/) {
  requireKernelSize(size, "applyGaussianFilterToCloud");
  const int b = (size - 1) / 2;
  const int m = 2 * b + 1;  // the kernel proper; an even size leaves its last line unused
  if (kernel.rows() < m || kernel.cols() < m) {
    throw std::invalid_argument(
        "Kelvora applyGaussianFilterToCloud: a kernel of size " + std::to_string(size) +
        " needs at least " + std::to_string(m) + " x " + std::to_string(m) + " weights, got " +
        std::to_string(kernel.rows()) + " x " + std::to_string(kernel.cols()));
  }
  printFilterStart(highPass, kernel);

  const PointCloud& input = *cloud;
  const Index w = input.width;
  const Index h = input.height;
  requireGrid(input, "applyGaussianFilterToCloud");
  if (removeBorder) requireRoomForBorderRemoval(w, h, b, "applyGaussianFilterToCloud");
  const Index s = removeBorder ? b : 0;
  const Index outW = w - 2 * s;
  const Index outH = h - 2 * s;

  PointCloud output;
  output.points.resize(static_cast<std::size_t>(outW * outH));
  output.width = static_cast<std::uint32_t>(outW);
  output.height = static_cast<std::uint32_t>(outH);
  output.is_dense = false;

  // Column-major copies so that the defined order (kernel rows c outer,
  // kernel columns r inner, i.e. along y innermost) reads contiguous memory.
  std::vector<float> zByColumn(static_cast<std::size_t>(w * h));
  for (Index y = 0; y < h; ++y) {
    for (Index x = 0; x < w; ++x) {
      zByColumn[static_cast<std::size_t>(x * h + y)] =
          input.points[static_cast<std::size_t>(y * w + x)].z;
    }
  }
  std::vector<float> weights(static_cast<std::size_t>(m) * m);
  for (int c = 0; c < m; ++c) {
    for (int r = 0; r < m; ++r) weights[static_cast<std::size_t>(c * m + r)] = kernel(c, r);
  }

  kelvora::detail::progressOut() << "applyFilterCloud parallel for start" << std::endl;
  if (outW > 0 && outH > 0) {
    tbb::parallel_for(
        tbb::blocked_range<Index>(s, w - s), [&](const tbb::blocked_range<Index>& columns) {
          for (Index x = columns.begin(); x != columns.end(); ++x) {
            const Index cStart = x < b ? b - x : 0;
            const Index cEnd = b <= w - 1 - x ? m : m - (b - (w - 1 - x));
            for (Index y = s; y < h - s; ++y) {
              const Index rStart = y < b ? b - y : 0;
              const Index rEnd = b <= h - 1 - y ? m : m - (b - (h - 1 - y));
              double sumW = 0.0;
              double sumWZ = 0.0;
              for (Index c = cStart; c < cEnd; ++c) {
                const float* kc = weights.data() + c * m;
                const float* zc = zByColumn.data() + (x + c - b) * h;
                for (Index r = rStart; r < rEnd; ++r) {
                  const float wgt = kc[r];
                  sumW += wgt;
                  sumWZ += static_cast<double>(wgt * zc[y + r - b]);
                }
              }
              const double f = removeBorder ? sumWZ : sumWZ / sumW;
              if (std::isinf(f)) printNonFinite(sumWZ, sumW);
              const auto& from = input.points[static_cast<std::size_t>(y * w + x)];
              auto& to = output.points[static_cast<std::size_t>((y - s) * outW + (x - s))];
              to.x = from.x;
              to.y = from.y;
              to.z = highPass ? static_cast<float>(static_cast<double>(from.z) - f)
                              : static_cast<float>(f);
            }
          }
        });
  }
  kelvora::detail::progressOut() << "applyFilterCloud parallel for end" << std::endl;
  pcl::copyPointCloud(output, *cloud);
  kelvora::detail::progressOut() << "applyFilterCloud end" << std::endl;
}

// The reference two direct convolutions as separable passes (the areal
// Gaussian is a product, and so is its border renormalisation), with the
// kernels sampled at the grid step (the reference fixed 0.0002 m sample step
// is right only at that step). The progress lines are those of the reference
// sequence of stages. All checks run before the cloud changes; with border
// removal a grid not larger than a kernel is refused (std::invalid_argument).
void filterShortLong(PointCloudPtr& cloud, double gridSpacing, bool removeBorder,
                     std::string /*outputDir*/, std::string /*outputName*/, float shortCutOff,
                     float longCutOff) {
  kelvora::detail::bandPassGrid(cloud, gridSpacing, shortCutOff, longCutOff, removeBorder);
}

// The cut-offs are taken in single precision, as the exported stage takes them.
void kelvora::detail::bandPassGrid(PointCloudPtr& cloud, double gridSpacing, double shortCutOffM,
                                   double longCutOffM, bool removeBorder) {
  const float shortCutOff = static_cast<float>(shortCutOffM);
  const float longCutOff = static_cast<float>(longCutOffM);
  kelvora::detail::progressOut() << "filterSortLong Start inputptr->size(): " << cloud->size()
                                 << std::endl;

  const float step = static_cast<float>(gridSpacing);
  const int nS = kelvora::detail::oddKernelSizeForCutOff(shortCutOff, step);
  const int nL = kelvora::detail::oddKernelSizeForCutOff(longCutOff, step);
  // Both kernels are sampled at the grid step, so that they filter at the
  // cut-offs given whatever the step (the defined fixed 0.0002 m sample
  // step scaled them by step / 0.0002).
  const Eigen::MatrixXf shortKernel = gaussKernelForGrid(shortCutOff, nS, gridSpacing);
  const Eigen::MatrixXf longKernel = gaussKernelForGrid(longCutOff, nL, gridSpacing);

  // Everything that could fail is checked before the cloud changes.
  PointCloud& grid = *cloud;
  const Index w = grid.width;
  const Index h = grid.height;
  requireGrid(grid, "filterShortLong");
  const Index bS = (nS - 1) / 2;
  const Index bL = (nL - 1) / 2;
  if (removeBorder) {
    requireRoomForBorderRemoval(w, h, bS, "filterShortLong (short cut-off)");
    requireRoomForBorderRemoval(w - 2 * bS, h - 2 * bS, bL, "filterShortLong (long cut-off)");
  }
  const Index wS = removeBorder ? w - 2 * bS : w;
  const Index hS = removeBorder ? h - 2 * bS : h;
  const Index wL = removeBorder ? wS - 2 * bL : wS;
  const Index hL = removeBorder ? hS - 2 * bL : hS;

  const std::size_t cells = static_cast<std::size_t>(w * h);
  const auto heights = scratchArray<float>(cells);   // input, later the result
  const auto smoothed = scratchArray<float>(cells);  // after the short cut-off
  const auto work = scratchArray<double>(cells);     // between the two passes
  tbb::parallel_for(tbb::blocked_range<Index>(0, h), [&](const tbb::blocked_range<Index>& rows) {
    for (Index k = rows.begin() * w; k != rows.end() * w; ++k) heights[k] = grid.points[k].z;
  });
  separableStage(heights.get(), w, h, shortKernel, nS, false, removeBorder, work.get(),
                 smoothed.get());
  separableStage(smoothed.get(), wS, hS, longKernel, nL, true, removeBorder, work.get(),
                 heights.get());

  // The result replaces the cloud as the defined output grid would: fresh
  // points carrying x and y of their input cell, and a fresh cloud header.
  const Index shift = removeBorder ? bS + bL : 0;
  auto resultPoint = [&](Index x, Index y) {
    const pcl::PointXYZRGBA& from =
        grid.points[static_cast<std::size_t>((y + shift) * w + x + shift)];
    pcl::PointXYZRGBA p;
    p.x = from.x;
    p.y = from.y;
    p.z = heights[static_cast<std::size_t>(y * wL + x)];
    return p;
  };
  if (!removeBorder) {
    tbb::parallel_for(tbb::blocked_range<Index>(0, h), [&](const tbb::blocked_range<Index>& rows) {
      for (Index y = rows.begin(); y != rows.end(); ++y) {
        for (Index x = 0; x < w; ++x)
          grid.points[static_cast<std::size_t>(y * w + x)] = resultPoint(x, y);
      }
    });
  } else {
    // In increasing order every cell is read before it is overwritten.
    for (Index y = 0; y < hL; ++y) {
      for (Index x = 0; x < wL; ++x)
        grid.points[static_cast<std::size_t>(y * wL + x)] = resultPoint(x, y);
    }
  }
  const PointCloud fresh;
  grid.points.resize(static_cast<std::size_t>(wL * hL));
  grid.width = static_cast<std::uint32_t>(wL);
  grid.height = static_cast<std::uint32_t>(hL);
  grid.is_dense = false;
  grid.header = fresh.header;
  grid.sensor_origin_ = fresh.sensor_origin_;
  grid.sensor_orientation_ = fresh.sensor_orientation_;

  kelvora::detail::progressOut() << " applyFilterCloud end: cloud->height: " << cloud->height
                                 << " cloud->width: " << cloud->width << std::endl;
}
