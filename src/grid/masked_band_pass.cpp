/*
 * Smooths a height grid twice with Gaussian weights, counting measured cells only, and leaves the
 * difference of the two results in the grid. Each smoothing runs as a row pass followed by a
 * column pass, which equals the full two-dimensional window because a Gaussian is the product of
 * its x and y parts. Heights and mask go through the same weights, and the final division of one
 * by the other cancels the kernel's scale and the share of the window that was unmeasured or off
 * the grid. The second smoothing takes the first one's output, so their order matters.
 */
#include "grid/masked_band_pass.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/memory_limits.h"
#include "common/progress.h"

namespace kelvora::detail {

namespace {

using Index = std::ptrdiff_t;

// Along each row: out = sum_k w[k] in[x + k - half], over the cells inside
// the row, for the values and the mask at once.
void convolveRows(const std::vector<double>& values, const std::vector<double>& mask, Index w,
                  Index h, const std::vector<double>& kernel, std::vector<double>& valuesOut,
                  std::vector<double>& maskOut) {
  // Kernels have the odd length 2 * half + 1, with the centre weight at index half.
  const Index half = static_cast<Index>(kernel.size() / 2);
  tbb::parallel_for(tbb::blocked_range<Index>(0, h), [&](const tbb::blocked_range<Index>& rows) {
    for (Index y = rows.begin(); y != rows.end(); ++y) {
      const double* v = values.data() + y * w;
      const double* m = mask.data() + y * w;
      for (Index x = 0; x < w; ++x) {
        // The window is clipped to the row, and the kernel index shifts with it: for w = 10, half
        // = 3 and x = 1 the cells 0 to 4 meet the weights 2 to 6.
        const Index from = std::max<Index>(0, x - half);
        const Index to = std::min<Index>(w - 1, x + half);
        double sumV = 0.0, sumM = 0.0;
        for (Index s = from; s <= to; ++s) {
          const double weight = kernel[static_cast<std::size_t>(s - x + half)];
          sumV += weight * v[s];
          sumM += weight * m[s];
        }
        // Each task writes only the rows of its own range, so the shared outputs need no lock.
        // They must not alias the inputs, whose neighbouring cells are still being read.
        valuesOut[static_cast<std::size_t>(y * w + x)] = sumV;
        maskOut[static_cast<std::size_t>(y * w + x)] = sumM;
      }
    }
  });
}

// Along each column, row by row so the inner loop reads contiguous memory;
// then the ratio, where some weight was met.
void convolveColumnsAndNormalise(const std::vector<double>& values,
                                 const std::vector<double>& mask, Index w, Index h,
                                 const std::vector<double>& kernel, std::vector<double>& out,
                                 std::vector<std::uint8_t>& reached) {
  const Index half = static_cast<Index>(kernel.size() / 2);
  tbb::parallel_for(tbb::blocked_range<Index>(0, h), [&](const tbb::blocked_range<Index>& rows) {
    // The sums belong to one task and are reused for its rows, which is why they are cleared at
    // the start of each row.
    std::vector<double> sumV(static_cast<std::size_t>(w));
    std::vector<double> sumM(static_cast<std::size_t>(w));
    for (Index y = rows.begin(); y != rows.end(); ++y) {
      std::fill(sumV.begin(), sumV.end(), 0.0);
      std::fill(sumM.begin(), sumM.end(), 0.0);
      const Index from = std::max<Index>(0, y - half);
      const Index to = std::min<Index>(h - 1, y + half);
      for (Index s = from; s <= to; ++s) {
        const double weight = kernel[static_cast<std::size_t>(s - y + half)];
        const double* v = values.data() + s * w;
        const double* m = mask.data() + s * w;
        for (Index x = 0; x < w; ++x) {
          sumV[static_cast<std::size_t>(x)] += weight * v[x];
          sumM[static_cast<std::size_t>(x)] += weight * m[x];
        }
      }
      for (Index x = 0; x < w; ++x) {
        const std::size_t k = static_cast<std::size_t>(y * w + x);
        // The smallest weight sum of a window holding a measured cell is far
        // above this; below it the window met none.
        const bool met = sumM[static_cast<std::size_t>(x)] > 1e-300;
        // Measured heights 2 and 4 under weights 1 and 0.5 give (2 + 2) / 1.5 = 2.67; an
        // unmeasured neighbour adds nothing to either sum.
        out[k] = met ? sumV[static_cast<std::size_t>(x)] / sumM[static_cast<std::size_t>(x)]
                     : 0.0;
        reached[k] = met ? 1 : 0;
      }
    }
  });
}

// The normalised convolution of `values` over the cells where `mask` is 1.
void normalisedConvolution(const std::vector<double>& values, const std::vector<double>& mask,
                           Index w, Index h, const std::vector<double>& kernel,
                           std::vector<double>& rowValues, std::vector<double>& rowMask,
                           std::vector<double>& out, std::vector<std::uint8_t>& reached) {
  // The mask is applied again here because the first smoothing also gives values to unmeasured
  // cells near measured ones, and these must not enter the second.
  std::vector<double> masked(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) masked[k] = mask[k] * values[k];
  convolveRows(masked, mask, w, h, kernel, rowValues, rowMask);
  convolveColumnsAndNormalise(rowValues, rowMask, w, h, kernel, out, reached);
}

}  // namespace

std::vector<double> gaussianWeights(double cutOff, double step, int reach) {
  // The negated comparisons also reject NaN, which a plain cutOff <= 0.0 would let through.
  if (!(cutOff > 0.0) || !(step > 0.0) || !std::isfinite(cutOff / step)) {
    throw std::invalid_argument("Kelvora Gaussian filter: a cut-off of " + std::to_string(cutOff) +
                                " needs a positive grid step, got " + std::to_string(step));
  }
  const double alpha = std::sqrt(std::log(2.0) / M_PI);
  // The cap is taken in double before the cast, so a huge ratio of cut-off to step cannot overflow
  // the int.
  const int half = static_cast<int>(std::min<double>(std::ceil(cutOff / step), reach));
  std::vector<double> weights(static_cast<std::size_t>(2 * half + 1));
  for (int k = -half; k <= half; ++k) {
    // For a cut-off of 1 and a step of 0.5, half is 2 and the weights at k = 0, 1 and 2 are 1,
    // about 0.028 and about 6.5e-7. Their sum is not 1, which the later division makes up for.
    const double x = k * step / (alpha * cutOff);
    weights[static_cast<std::size_t>(k + half)] = std::exp(-M_PI * x * x);
  }
  return weights;
}

void maskedBandPass(PointCloud& grid, const std::vector<std::uint8_t>& measured, double step,
                    double shortCutOff, double longCutOff) {
  progressOut() << "maskedBandPass start " << grid.width << " x " << grid.height << std::endl;
  const Index w = grid.width;
  const Index h = grid.height;
  const std::size_t cells = static_cast<std::size_t>(w * h);
  if (grid.points.size() != cells || measured.size() != cells) {
    throw std::invalid_argument("Kelvora masked band-pass: a grid of " +
                                std::to_string(grid.points.size()) + " points and " +
                                std::to_string(measured.size()) + " cell flags for " +
                                std::to_string(w) + " x " + std::to_string(h) + " cells");
  }
  // Six arrays of a double per cell are alive at once.
  requireMemory(6.0 * sizeof(double) * static_cast<double>(cells), "the masked band-pass");
  // No two cells of a row or column lie further apart than this, so longer kernels would only add
  // weights that are never used.
  const int reach = static_cast<int>(std::max(w, h));
  const std::vector<double> shortKernel = gaussianWeights(shortCutOff, step, reach);
  const std::vector<double> longKernel = gaussianWeights(longCutOff, step, reach);

  std::vector<double> heights(cells), mask(cells);
  for (std::size_t k = 0; k < cells; ++k) {
    // Unmeasured heights are replaced by 0 rather than left to the mask product, since a NaN times
    // 0 is still NaN and would spread through the sums.
    mask[k] = measured[k] != 0 ? 1.0 : 0.0;
    heights[k] = measured[k] != 0 ? static_cast<double>(grid.points[k].z) : 0.0;
  }
  std::vector<double> rowValues(cells), rowMask(cells), primary(cells), waviness(cells);
  std::vector<std::uint8_t> reachedShort(cells), reachedLong(cells);
  // rowValues and rowMask are scratch space that both calls overwrite in full; primary has to be
  // complete before the second call reads it.
  normalisedConvolution(heights, mask, w, h, shortKernel, rowValues, rowMask, primary,
                        reachedShort);
  normalisedConvolution(primary, mask, w, h, longKernel, rowValues, rowMask, waviness,
                        reachedLong);
  // A measured cell is reached by both filters, as it meets its own centre weight of 1. An
  // unmeasured cell within reach also receives a difference here, so callers that want measured
  // cells only still need the flags.
  for (std::size_t k = 0; k < cells; ++k) {
    grid.points[k].z = reachedShort[k] != 0 && reachedLong[k] != 0
                           ? static_cast<float>(primary[k] - waviness[k])
                           : 0.0f;
  }
  progressOut() << "maskedBandPass end" << std::endl;
}

}  // namespace kelvora::detail
