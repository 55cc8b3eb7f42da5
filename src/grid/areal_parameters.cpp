#include "grid/areal_parameters.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <unsupported/Eigen/FFT>

#include "common/units.h"
#include "common/height_moments.h"
#include "common/scratch_array.h"

namespace kelvora::detail {
namespace {

using Complex = std::complex<double>;

constexpr double kNaN = kUndefined;
using kelvora::units::kMetresToMicrometres;
using kelvora::units::kMetresToMillimetres;
constexpr double kPi = 3.14159265358979323846;

// Rows per block of the parallel loops. Fixed, so the partial sums and their
// order do not depend on the number of threads.
constexpr int kRowBlock = 16;
// Columns gathered together in the column FFT pass (keeps the strided reads
// within whole cache lines).
constexpr int kColumnBlock = 16;

constexpr double kDecayThreshold = 0.2;
constexpr int kDirections = 360;  // over a half turn: 0.5 degrees apart
constexpr double kRayStepCells = 0.25;
// A lag is usable while it has at least this share of the lag-zero pairs.
constexpr double kMinPairShare = 0.125;

constexpr int kSectors = 360;  // angular spectrum over a half turn
constexpr double kSectorDegrees = 180.0 / kSectors;
constexpr double kPeakHalfWidth = 8.0;  // degrees

constexpr double kCoreWindow = 0.4;
constexpr double kVolumeRatioP = 0.1;
constexpr double kVolumeRatioQ = 0.8;

// Runs body(first, last) over fixed blocks of [0, count) in parallel and
// returns the block results in block order.
template <typename Result, typename Body>
std::vector<Result> blockResults(int count, int blockSize, const Body& body) {
  const int blocks = (count + blockSize - 1) / blockSize;
  std::vector<Result> results(static_cast<std::size_t>(blocks));
  tbb::parallel_for(0, blocks, [&](int b) {
    results[static_cast<std::size_t>(b)] =
        body(b * blockSize, std::min(count, (b + 1) * blockSize));
  });
  return results;
}

// Smallest size >= minimum whose only prime factors are 2, 3 and 5: the FFT's
// fast radices.
int smoothFftSize(int minimum) {
  for (int n = std::max(minimum, 1);; ++n) {
    int m = n;
    for (int f : {2, 3, 5}) {
      while (m % f == 0) m /= f;
    }
    if (m == 1) return n;
  }
}

struct HeightSums {
  HeightMoments moments;
  double maximum = -std::numeric_limits<double>::infinity();
  double minimum = std::numeric_limits<double>::infinity();
};

struct SlopeSums {
  double gradient2 = 0.0;
  double extraArea = 0.0;
  std::size_t count = 0;
};

struct Spatial {
  double salMm = kNaN;
  double str = kNaN;
  bool strIsUpperBound = false;
  double stdDegrees = kNaN;
};

class GridView {
 public:
  GridView(const std::vector<double>& z, const std::vector<std::uint8_t>& mask, int columns,
           int rows)
      : z_(z), mask_(mask), columns_(columns), rows_(rows) {}

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  std::size_t index(int i, int j) const {
    return static_cast<std::size_t>(j) * static_cast<std::size_t>(columns_) +
           static_cast<std::size_t>(i);
  }
  bool takesPart(int i, int j) const { return mask_.empty() || mask_[index(i, j)] != 0; }
  double z(int i, int j) const { return z_[index(i, j)]; }

 private:
  const std::vector<double>& z_;
  const std::vector<std::uint8_t>& mask_;
  int columns_;
  int rows_;
};

void validate(const std::vector<double>& heights, int columns, int rows, double step,
              const std::vector<std::uint8_t>& mask, int curveSamples) {
  const std::string prefix = "Kelvora areal parameters: ";
  if (columns < 1 || rows < 1) {
    throw std::invalid_argument(prefix + "the grid needs at least one column and one row, got " +
                                std::to_string(columns) + " x " + std::to_string(rows));
  }
  const std::size_t cells = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
  if (heights.size() != cells) {
    throw std::invalid_argument(prefix + "a " + std::to_string(columns) + " x " +
                                std::to_string(rows) + " grid needs " + std::to_string(cells) +
                                " heights, got " + std::to_string(heights.size()));
  }
  if (!mask.empty() && mask.size() != cells) {
    throw std::invalid_argument(prefix + "the mask must be empty or hold " + std::to_string(cells) +
                                " bytes, got " + std::to_string(mask.size()));
  }
  if (!(step > 0.0) || !std::isfinite(step)) {
    throw std::invalid_argument(prefix + "the grid step must be a positive finite length, got " +
                                std::to_string(step));
  }
  if (curveSamples < 2) {
    throw std::invalid_argument(prefix +
                                "the material-ratio curve needs at least two samples, got " +
                                std::to_string(curveSamples));
  }
  for (std::size_t k = 0; k < cells; ++k) {
    if ((mask.empty() || mask[k] != 0) && !std::isfinite(heights[k])) {
      throw std::invalid_argument(prefix + "the height of taking-part cell " + std::to_string(k) +
                                  " is not finite");
    }
  }
}

HeightSums heightSums(const GridView& grid) {
  const auto blocks = blockResults<HeightSums>(grid.rows(), kRowBlock, [&](int j0, int j1) {
    HeightSums s;
    for (int j = j0; j < j1; ++j) {
      for (int i = 0; i < grid.columns(); ++i) {
        if (!grid.takesPart(i, j)) continue;
        const double z = grid.z(i, j);
        s.moments.add(z);
        s.maximum = std::max(s.maximum, z);
        s.minimum = std::min(s.minimum, z);
      }
    }
    return s;
  });
  HeightSums total;
  for (const HeightSums& s : blocks) {
    total.moments.merge(s.moments);
    total.maximum = std::max(total.maximum, s.maximum);
    total.minimum = std::min(total.minimum, s.minimum);
  }
  return total;
}

// Gradient at the centre of each square whose four corners take part.
SlopeSums slopeSums(const GridView& grid, double step) {
  const int squareRows = grid.rows() - 1;
  const double twoStep = 2.0 * step;
  const auto blocks = blockResults<SlopeSums>(squareRows, kRowBlock, [&](int j0, int j1) {
    SlopeSums s;
    for (int j = j0; j < j1; ++j) {
      for (int i = 0; i + 1 < grid.columns(); ++i) {
        if (!grid.takesPart(i, j) || !grid.takesPart(i + 1, j) || !grid.takesPart(i, j + 1) ||
            !grid.takesPart(i + 1, j + 1)) {
          continue;
        }
        const double z00 = grid.z(i, j), z10 = grid.z(i + 1, j);
        const double z01 = grid.z(i, j + 1), z11 = grid.z(i + 1, j + 1);
        const double gx = ((z10 - z00) + (z11 - z01)) / twoStep;
        const double gy = ((z01 - z00) + (z11 - z10)) / twoStep;
        const double g2 = gx * gx + gy * gy;
        s.gradient2 += g2;
        // sqrt(1 + g2) - 1 without the cancellation for small slopes.
        s.extraArea += g2 / (std::sqrt(1.0 + g2) + 1.0);
        ++s.count;
      }
    }
    return s;
  });
  SlopeSums total;
  for (const SlopeSums& s : blocks) {
    total.gradient2 += s.gradient2;
    total.extraArea += s.extraArea;
    total.count += s.count;
  }
  return total;
}

// Zeroed complex array for the padded transforms. It spans tens of
// megabytes on a large grid, where the scratch array's huge pages spare the
// page-by-page faulting that took longer than the transforms.
class SpectrumBuffer {
 public:
  explicit SpectrumBuffer(std::size_t count) : data_(scratchArray<Complex>(count)) {
    std::uninitialized_fill_n(data_.get(), count, Complex(0.0, 0.0));
  }

  Complex* data() { return data_.get(); }

 private:
  std::unique_ptr<Complex[], FreeDeleter> data_;
};

// One FFT object per thread: the plans are not shared between threads, and
// every plan gives the same bits.
using ThreadFft = tbb::enumerable_thread_specific<Eigen::FFT<double>>;

// In-place transforms of `rowCount` rows (from row 0) of a width x height
// row-major array.
void transformRows(Complex* a, int width, int firstRow, int rowCount, bool inverse,
                   ThreadFft& ffts) {
  tbb::parallel_for(0, (rowCount + kRowBlock - 1) / kRowBlock, [&](int b) {
    Eigen::FFT<double>& fft = ffts.local();
    std::vector<Complex> in(static_cast<std::size_t>(width));
    const int j1 = std::min(rowCount, (b + 1) * kRowBlock);
    for (int j = b * kRowBlock; j < j1; ++j) {
      Complex* row = a + static_cast<std::size_t>(firstRow + j) * width;
      std::copy(row, row + width, in.begin());
      if (inverse) {
        fft.inv(row, in.data(), width);
      } else {
        fft.fwd(row, in.data(), width);
      }
    }
  });
}

// In-place transforms of all columns of a width x height row-major array.
// Only rows [0, inputRows) are read (the rest are taken as zero) and only rows
// [0, outputRows) are written.
void transformColumns(Complex* a, int width, int height, int inputRows, int outputRows,
                      bool inverse, ThreadFft& ffts) {
  tbb::parallel_for(0, (width + kColumnBlock - 1) / kColumnBlock, [&](int b) {
    Eigen::FFT<double>& fft = ffts.local();
    const int c0 = b * kColumnBlock;
    const int c1 = std::min(width, c0 + kColumnBlock);
    const int n = c1 - c0;
    const std::size_t h = static_cast<std::size_t>(height);
    std::vector<Complex> in(static_cast<std::size_t>(n) * h, Complex(0.0, 0.0));
    std::vector<Complex> out(h);
    for (int j = 0; j < inputRows; ++j) {
      const Complex* row = a + static_cast<std::size_t>(j) * width;
      for (int c = c0; c < c1; ++c) in[static_cast<std::size_t>(c - c0) * h + j] = row[c];
    }
    for (int c = c0; c < c1; ++c) {
      Complex* column = in.data() + static_cast<std::size_t>(c - c0) * h;
      if (inverse) {
        fft.inv(out.data(), column, height);
      } else {
        fft.fwd(out.data(), column, height);
      }
      std::copy(out.begin(), out.end(), column);
    }
    for (int j = 0; j < outputRows; ++j) {
      Complex* row = a + static_cast<std::size_t>(j) * width;
      for (int c = c0; c < c1; ++c) row[c] = in[static_cast<std::size_t>(c - c0) * h + j];
    }
  });
}

// Spreads `power` evenly over the angles [degrees - width / 2, degrees +
// width / 2] (taken modulo a half turn), sector k covering [k - 1/2, k + 1/2)
// sector widths. Each spectrum sample stands for the angles its cell spans:
// treating samples as points would favour the axes and diagonals, where the
// lattice puts a sample at every radius.
void addToSectors(std::vector<double>& sectors, double degrees, double widthDegrees, double power) {
  double centre = std::fmod(degrees, 180.0);
  if (centre < 0.0) centre += 180.0;
  centre /= kSectorDegrees;
  const double width = std::min(widthDegrees, 180.0) / kSectorDegrees;
  const double density = power / width;
  const double a = centre - 0.5 * width;
  const double b = centre + 0.5 * width;
  const int last = static_cast<int>(std::floor(b + 0.5));
  for (int k = static_cast<int>(std::floor(a + 0.5)); k <= last; ++k) {
    const double overlap = std::min(b, k + 0.5) - std::max(a, k - 0.5);
    if (overlap > 0.0) {
      sectors[static_cast<std::size_t>((k % kSectors + kSectors) % kSectors)] += density * overlap;
    }
  }
}

// Direction of the largest sector, refined by the power-weighted mean
// direction of the sectors within kPeakHalfWidth of it (on doubled angles, as
// directions repeat every half turn): the sampled spectrum puts its power into
// a comb of sectors, and the mean is steadier than any one sector.
double peakDirection(const std::vector<double>& sectors) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < sectors.size(); ++k) {
    if (sectors[k] > sectors[best]) best = k;
  }
  if (!(sectors[best] > 0.0)) return kNaN;
  const int reach = static_cast<int>(std::lround(kPeakHalfWidth / kSectorDegrees));
  double c = 0.0, s = 0.0;
  for (int d = -reach; d <= reach; ++d) {
    const double w =
        sectors[static_cast<std::size_t>((static_cast<int>(best) + d + kSectors) % kSectors)];
    const double doubled = 2.0 * d * kSectorDegrees * kPi / 180.0;
    c += w * std::cos(doubled);
    s += w * std::sin(doubled);
  }
  double degrees =
      static_cast<double>(best) * kSectorDegrees + 0.5 * std::atan2(s, c) * 180.0 / kPi;
  degrees = std::fmod(degrees, 180.0);
  if (degrees < 0.0) degrees += 180.0;
  if (degrees >= 180.0) degrees -= 180.0;  // -0.0 + 180 may round to 180
  return degrees;
}

// Normalised autocorrelation over lags tx in [-hx, hx], ty in [0, hy] (the
// other half follows by symmetry), with a flag for the usable lags.
struct Autocorrelation {
  int hx = 0;
  int hy = 0;
  std::vector<double> r;
  std::vector<std::uint8_t> usable;

  std::size_t at(int tx, int ty) const {
    return static_cast<std::size_t>(ty) * static_cast<std::size_t>(2 * hx + 1) +
           static_cast<std::size_t>(tx + hx);
  }
};

// Distance (cells) along direction (c, s), s >= 0, at which the
// autocorrelation first falls to the threshold; `reached` receives the last
// usable distance. Returns a negative value when it never falls within range.
double decayDistance(const Autocorrelation& acf, double c, double s, double& reached) {
  const double tMax =
      std::min(std::abs(c) > 1e-12 ? acf.hx / std::abs(c) : std::numeric_limits<double>::infinity(),
               s > 1e-12 ? acf.hy / s : std::numeric_limits<double>::infinity());
  double previousT = 0.0;
  double previousR = 1.0;
  reached = 0.0;
  for (int m = 1;; ++m) {
    const double t = m * kRayStepCells;
    if (t > tMax + 1e-9) return -1.0;
    const double x = t * c;
    const double y = t * s;
    int x0 = static_cast<int>(std::floor(x));
    int y0 = static_cast<int>(std::floor(y));
    double fx = x - x0;
    double fy = y - y0;
    if (x0 >= acf.hx) {
      x0 = acf.hx - 1;
      fx = 1.0;
    }
    if (y0 >= acf.hy) {
      y0 = acf.hy - 1;
      fy = 1.0;
    }
    if (x0 < -acf.hx) {
      x0 = -acf.hx;
      fx = 0.0;
    }
    const std::size_t k00 = acf.at(x0, y0), k10 = acf.at(x0 + 1, y0);
    const std::size_t k01 = acf.at(x0, y0 + 1), k11 = acf.at(x0 + 1, y0 + 1);
    if (!acf.usable[k00] || !acf.usable[k10] || !acf.usable[k01] || !acf.usable[k11]) return -1.0;
    const double r = (1.0 - fy) * ((1.0 - fx) * acf.r[k00] + fx * acf.r[k10]) +
                     fy * ((1.0 - fx) * acf.r[k01] + fx * acf.r[k11]);
    reached = t;
    if (r <= kDecayThreshold) {
      return previousT + (t - previousT) * (previousR - kDecayThreshold) / (previousR - r);
    }
    previousT = t;
    previousR = r;
  }
}

// `flat`: every taking-part height is zero (the transforms would only carry
// rounding noise).
Spatial spatialParameters(const GridView& grid, double step, bool flat) {
  Spatial out;
  const int nx = grid.columns();
  const int ny = grid.rows();
  if (flat || nx < kMinSpatialCells || ny < kMinSpatialCells) return out;

  // Lags up to half the grid are used; padding each axis to n + n/2 keeps
  // them free of wrapped-around pairs.
  Autocorrelation acf;
  acf.hx = nx / 2;
  acf.hy = ny / 2;
  const int px = smoothFftSize(nx + acf.hx);
  const int py = smoothFftSize(ny + acf.hy);
  const std::size_t width = static_cast<std::size_t>(px);
  // Heights (zero where the cell does not take part) in the real part, the
  // mask in the imaginary part: one complex transform gives both spectra.
  SpectrumBuffer buffer(width * static_cast<std::size_t>(py));
  Complex* a = buffer.data();
  tbb::parallel_for(0, ny, [&](int j) {
    Complex* row = a + static_cast<std::size_t>(j) * width;
    for (int i = 0; i < nx; ++i) {
      if (grid.takesPart(i, j)) row[i] = Complex(grid.z(i, j), 1.0);
    }
  });

  ThreadFft ffts;
  transformRows(a, px, 0, ny, false, ffts);
  transformColumns(a, px, py, ny, py, false, ffts);

  // Split the two spectra: Z(k) = (C(k) + conj C(-k)) / 2, M(k) = (C(k) -
  // conj C(-k)) / 2i. Their powers are even in k, so each row pairs with its
  // mirror row and both get the same values (mirrored in kx). The heights'
  // power also feeds the angular spectrum here.
  const int pairRows = py / 2 + 1;
  const auto sectorBlocks =
      blockResults<std::vector<double>>(pairRows, kRowBlock, [&](int k0, int k1) {
        std::vector<double> sectors(kSectors, 0.0);
        std::vector<Complex> d(width);
        for (int ky = k0; ky < k1; ++ky) {
          const int mirrorY = (py - ky) % py;
          Complex* row = a + static_cast<std::size_t>(ky) * width;
          Complex* mirror = a + static_cast<std::size_t>(mirrorY) * width;
          const double fy = static_cast<double>(ky) / py;
          const double weight = mirrorY == ky ? 1.0 : 2.0;
          for (int kx = 0; kx < px; ++kx) {
            const Complex c = row[kx];
            const Complex cm = std::conj(mirror[(px - kx) % px]);
            const Complex zk = 0.5 * (c + cm);
            const Complex mk = 0.5 * (c - cm);
            const double heightPower = std::norm(zk);
            d[static_cast<std::size_t>(kx)] = Complex(heightPower, std::norm(mk));
            const int signedKx = kx <= px / 2 ? kx : kx - px;
            const double fx = static_cast<double>(signedKx) / px;
            const double f2 = fx * fx + fy * fy;
            if (f2 > 0.0 && f2 <= 0.25) {
              // Angle the sample's 1/px x 1/py cell subtends seen from the origin.
              const double arc = (std::abs(fy) / px + std::abs(fx) / py) / f2;
              addToSectors(sectors, std::atan2(fy, fx) * (180.0 / kPi), arc * (180.0 / kPi),
                           weight * heightPower);
            }
          }
          for (int kx = 0; kx < px; ++kx) {
            row[kx] = d[static_cast<std::size_t>(kx)];
            mirror[(px - kx) % px] = d[static_cast<std::size_t>(kx)];
          }
        }
        return sectors;
      });
  std::vector<double> sectors(kSectors, 0.0);
  for (const auto& block : sectorBlocks) {
    for (int k = 0; k < kSectors; ++k)
      sectors[static_cast<std::size_t>(k)] += block[static_cast<std::size_t>(k)];
  }

  // Back to lags: real part = sum of height products, imaginary part = pair
  // count. Only lags ty in [0, hy] are needed.
  transformColumns(a, px, py, py, acf.hy + 1, true, ffts);
  transformRows(a, px, 0, acf.hy + 1, true, ffts);

  const double pairs0 = std::round(a[0].imag());
  const double product0 = a[0].real();
  if (!(pairs0 > 0.0) || !(product0 > 0.0)) return out;
  const double mean0 = product0 / pairs0;
  const std::size_t lagWidth = static_cast<std::size_t>(2 * acf.hx + 1);
  acf.r.assign(lagWidth * static_cast<std::size_t>(acf.hy + 1), 0.0);
  acf.usable.assign(acf.r.size(), 0);
  const double minPairs = std::max(1.0, kMinPairShare * pairs0);
  for (int ty = 0; ty <= acf.hy; ++ty) {
    const Complex* row = a + static_cast<std::size_t>(ty) * width;
    for (int tx = -acf.hx; tx <= acf.hx; ++tx) {
      const Complex v = row[tx >= 0 ? tx : px + tx];
      const double pairs = std::round(v.imag());
      if (pairs >= minPairs) {
        acf.r[acf.at(tx, ty)] = (v.real() / pairs) / mean0;
        acf.usable[acf.at(tx, ty)] = 1;
      }
    }
  }

  // A direction whose usable range ends before the decay only says its decay
  // length exceeds that range. Sal is settled when every such range reaches at
  // least the fastest decay found; Str is then an upper bound.
  double fastest = std::numeric_limits<double>::infinity();
  double slowest = 0.0;
  double shortestUnresolved = std::numeric_limits<double>::infinity();
  for (int k = 0; k < kDirections; ++k) {
    const double theta = kPi * k / kDirections;
    double reached = 0.0;
    const double t = decayDistance(acf, std::cos(theta), std::sin(theta), reached);
    if (t >= 0.0) {
      fastest = std::min(fastest, t);
      slowest = std::max(slowest, t);
    } else {
      shortestUnresolved = std::min(shortestUnresolved, reached);
      slowest = std::max(slowest, reached);
    }
  }
  if (std::isfinite(fastest) && shortestUnresolved >= fastest) {
    out.salMm = fastest * step * kMetresToMillimetres;
    out.str = fastest / slowest;
    out.strIsUpperBound = std::isfinite(shortestUnresolved);
  }
  out.stdDegrees = peakDirection(sectors);
  return out;
}

// Height (m) at material ratio p in [0, 1] of the curve through the
// descending heights, the k-th at ratio (k + 0.5) / n.
double heightAtRatio(const std::vector<double>& sorted, double p) {
  const double n = static_cast<double>(sorted.size());
  const double u = p * n - 0.5;
  if (u <= 0.0) return sorted.front();
  if (u >= n - 1.0) return sorted.back();
  const std::size_t k = static_cast<std::size_t>(u);
  const double w = u - static_cast<double>(k);
  return (1.0 - w) * sorted[k] + w * sorted[k + 1];
}

// Mean of max(z - c, 0) over the descending heights.
double materialVolume(const std::vector<double>& sorted, double c) {
  double sum = 0.0;
  for (double z : sorted) {
    if (!(z > c)) break;
    sum += z - c;
  }
  return sum / static_cast<double>(sorted.size());
}

// Mean of max(c - z, 0) over the descending heights.
double voidVolume(const std::vector<double>& sorted, double c) {
  double sum = 0.0;
  for (auto it = sorted.rbegin(); it != sorted.rend() && *it < c; ++it) sum += c - *it;
  return sum / static_cast<double>(sorted.size());
}

void materialRatioParameters(const std::vector<double>& sorted, int curveSamples,
                             ArealParameters& out) {
  const std::size_t n = sorted.size();
  out.materialRatioCurveUm.resize(static_cast<std::size_t>(curveSamples));
  for (int k = 0; k < curveSamples; ++k) {
    const double p = static_cast<double>(k) / (curveSamples - 1);
    out.materialRatioCurveUm[static_cast<std::size_t>(k)] = heightAtRatio(sorted, p) * kMetresToMicrometres;
  }

  const double cp = heightAtRatio(sorted, kVolumeRatioP);
  const double cq = heightAtRatio(sorted, kVolumeRatioQ);
  const double vmp = materialVolume(sorted, cp);
  const double vmq = materialVolume(sorted, cq);
  const double vvp = voidVolume(sorted, cp);
  const double vvq = voidVolume(sorted, cq);
  out.vmpUm3PerUm2 = vmp * kMetresToMicrometres;
  out.vmcUm3PerUm2 = (vmq - vmp) * kMetresToMicrometres;
  out.vvcUm3PerUm2 = (vvp - vvq) * kMetresToMicrometres;
  out.vvvUm3PerUm2 = vvq * kMetresToMicrometres;

  // Least-gradient 40 % secant, starting at each cell's ratio while the
  // window stays within the curve's sampled span.
  const double nd = static_cast<double>(n);
  const double span = kCoreWindow * nd;  // window length in cells
  double bestDrop = std::numeric_limits<double>::infinity();
  std::size_t bestStart = 0;
  for (std::size_t k = 0; static_cast<double>(k) + span <= nd - 1.0; ++k) {
    const double u = static_cast<double>(k) + span;
    const std::size_t e = static_cast<std::size_t>(u);
    const double w = u - static_cast<double>(e);
    const double end = e + 1 < n ? (1.0 - w) * sorted[e] + w * sorted[e + 1] : sorted[e];
    const double drop = sorted[k] - end;
    if (drop < bestDrop) {
      bestDrop = drop;
      bestStart = k;
    }
  }
  if (!std::isfinite(bestDrop)) return;  // fewer than two cells

  const double slope = bestDrop / kCoreWindow;  // height drop per unit ratio
  const double startRatio = (static_cast<double>(bestStart) + 0.5) / nd;
  const double top = sorted[bestStart] + slope * startRatio;
  const double bottom = sorted[bestStart] - slope * (1.0 - startRatio);
  // Descending order: lower_bound stops at the first height <= top,
  // upper_bound at the first height < bottom.
  const auto above = std::lower_bound(sorted.begin(), sorted.end(), top, std::greater<double>());
  const auto atOrAbove =
      std::upper_bound(sorted.begin(), sorted.end(), bottom, std::greater<double>());
  const double mr1 = static_cast<double>(above - sorted.begin()) / nd;
  const double mr2 = static_cast<double>(atOrAbove - sorted.begin()) / nd;
  const double peakArea = materialVolume(sorted, top);
  const double valleyArea = voidVolume(sorted, bottom);
  out.skUm = (top - bottom) * kMetresToMicrometres;
  out.smr1Percent = 100.0 * mr1;
  out.smr2Percent = 100.0 * mr2;
  out.spkUm = mr1 > 0.0 ? 2.0 * peakArea / mr1 * kMetresToMicrometres : 0.0;
  out.svkUm = mr2 < 1.0 ? 2.0 * valleyArea / (1.0 - mr2) * kMetresToMicrometres : 0.0;
}

}  // namespace

ArealParameters computeArealParameters(const std::vector<double>& heights, int columns, int rows,
                                       double step, const std::vector<std::uint8_t>& mask,
                                       int curveSamples) {
  validate(heights, columns, rows, step, mask, curveSamples);
  const GridView grid(heights, mask, columns, rows);
  ArealParameters out;

  const HeightSums h = heightSums(grid);
  const HeightMoments& m = h.moments;
  out.cellCount = m.count;
  if (m.count == 0) return out;
  const double n = static_cast<double>(m.count);
  const double sq = m.sq();
  out.saUm = m.sa() * kMetresToMicrometres;
  out.sqUm = sq * kMetresToMicrometres;
  out.spUm = h.maximum * kMetresToMicrometres;
  out.svUm = -h.minimum * kMetresToMicrometres;
  out.szUm = (h.maximum - h.minimum) * kMetresToMicrometres;
  if (sq > 0.0) {
    out.ssk = m.sum3 / n / (sq * sq * sq);
    out.sku = m.sum4 / n / (sq * sq * sq * sq);
  }

  const SlopeSums s = slopeSums(grid, step);
  out.squareCount = s.count;
  if (s.count > 0) {
    out.sdq = std::sqrt(s.gradient2 / static_cast<double>(s.count));
    out.sdrPercent = 100.0 * s.extraArea / static_cast<double>(s.count);
  }

  const Spatial spatial = spatialParameters(grid, step, !(m.sum2 > 0.0));
  out.salMm = spatial.salMm;
  out.str = spatial.str;
  out.strIsUpperBound = spatial.strIsUpperBound;
  out.stdDegrees = spatial.stdDegrees;

  std::vector<double> sorted;
  sorted.reserve(m.count);
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) {
      // + 0.0 turns -0 into +0: the sort ranks them equal, and the curve's
      // bits must not depend on how the threads ordered them.
      if (grid.takesPart(i, j)) sorted.push_back(grid.z(i, j) + 0.0);
    }
  }
  tbb::parallel_sort(sorted.begin(), sorted.end(), std::greater<double>());
  materialRatioParameters(sorted, curveSamples, out);
  return out;
}

}  // namespace kelvora::detail
