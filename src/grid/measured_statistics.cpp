#include "grid/measured_statistics.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/units.h"
#include "common/height_moments.h"
#include "common/memory_limits.h"

namespace {

using kelvora::units::kMetresToMillimetres;
// Lattice distances on a class boundary come out a few ulps either side of
// it; this puts them on the upper side, where a pair's height difference (part
// of its distance in the three-dimensional rule) would put them too.
constexpr double kBoundarySlack = 1e-9;

struct Offset {
  long dx;
  long dy;
};

}  // namespace

namespace kelvora::detail {

MeasuredStatistics measuredStatistics(const PointCloud& grid,
                                      const std::vector<std::uint8_t>& measured,
                                      double gridSpacing, int lagCount, double lagWidth) {
  const long w = grid.width;
  const long h = grid.height;
  const std::size_t cells = grid.size();
  if (!measured.empty() && measured.size() != cells) {
    throw std::invalid_argument("Kelvora measured statistics: " + std::to_string(measured.size()) +
                                " cell flags for " + std::to_string(cells) + " cells");
  }
  MeasuredStatistics out;
  const HeightMoments moments = heightMoments(grid, measured);
  out.cellCount = moments.count;
  if (out.cellCount == 0) {
    throw std::invalid_argument("Kelvora measured statistics: the grid has no measured cell");
  }
  out.sa = moments.sa();
  out.sq = moments.sq();
  // Heights in millimetres and a 0/1 weight per cell, so the pair loops need
  // no branches.
  std::vector<double> z(cells);
  std::vector<double> weight(cells);
  for (std::size_t k = 0; k < cells; ++k) {
    z[k] = static_cast<double>(grid.points[k].z) * kMetresToMillimetres;
    weight[k] = measured.empty() || measured[k] != 0 ? 1.0 : 0.0;
  }

  out.variogram.assign(static_cast<std::size_t>(std::max(lagCount, 0)), 0.0);
  out.pairsPerClass.assign(out.variogram.size(), 0.0);
  if (lagCount <= 0) {
    out.svr = std::nan("");
    return out;
  }
  // Offsets of one half plane (each unordered pair once), by lag class.
  const double largest = lagCount * lagWidth;
  const double steps = std::ceil(largest / gridSpacing);
  const long reachX = static_cast<long>(std::min(steps, static_cast<double>(w - 1)));
  const long reachY = static_cast<long>(std::min(steps, static_cast<double>(h - 1)));
  // The offsets (bounded by the grid, not by the lags' reach) and the per-row
  // sums and pair counts of every class.
  requireMemory((2.0 * reachX + 1.0) * (reachY + 1.0) * sizeof(Offset) +
                    2.0 * static_cast<double>(h) * lagCount * sizeof(double),
                "the measured-cell Svr's " + std::to_string(2 * reachX + 1) + " x " +
                    std::to_string(reachY + 1) + " cell offsets and " + std::to_string(lagCount) +
                    " lag classes per row");
  std::vector<std::vector<Offset>> offsetsOfClass(static_cast<std::size_t>(lagCount));
  for (long dy = 0; dy <= reachY; ++dy) {
    for (long dx = -reachX; dx <= reachX; ++dx) {
      if (dy == 0 && dx <= 0) continue;
      const double distance = gridSpacing * std::sqrt(double(dx * dx + dy * dy));
      const double cls = std::floor(distance / lagWidth + kBoundarySlack);
      if (cls < lagCount) offsetsOfClass[static_cast<std::size_t>(cls)].push_back({dx, dy});
    }
  }

  const auto classes = static_cast<std::size_t>(lagCount);
  std::vector<double> rowSums(static_cast<std::size_t>(h) * classes, 0.0);
  std::vector<double> rowPairs(static_cast<std::size_t>(h) * classes, 0.0);
  tbb::parallel_for(tbb::blocked_range<long>(0, h), [&](const tbb::blocked_range<long>& rows) {
    for (long y = rows.begin(); y != rows.end(); ++y) {
      const double* za = z.data() + y * w;
      const double* wa = weight.data() + y * w;
      for (std::size_t c = 0; c < classes; ++c) {
        double sum = 0.0;
        double pairs = 0.0;
        for (const Offset& o : offsetsOfClass[c]) {
          if (y + o.dy >= h) continue;
          const long x0 = std::max(0L, -o.dx);
          const long x1 = std::min(w, w - o.dx);
          const double* zb = za + o.dy * w + o.dx;
          const double* wb = wa + o.dy * w + o.dx;
          for (long x = x0; x < x1; ++x) {
            const double both = wa[x] * wb[x];
            const double d = za[x] - zb[x];
            sum += both * d * d;
            pairs += both;
          }
        }
        rowSums[static_cast<std::size_t>(y) * classes + c] = sum;
        rowPairs[static_cast<std::size_t>(y) * classes + c] = pairs;
      }
    }
  });

  double total = 0.0;
  for (std::size_t c = 0; c < classes; ++c) {
    double sum = 0.0;
    double pairs = 0.0;
    for (long y = 0; y < h; ++y) {
      sum += rowSums[static_cast<std::size_t>(y) * classes + c];
      pairs += rowPairs[static_cast<std::size_t>(y) * classes + c];
    }
    // Each pair counts from both of its cells, as on the all-cells path.
    out.pairsPerClass[c] = 2.0 * pairs;
    out.variogram[c] = pairs > 0.0 ? std::sqrt(sum / (2.0 * pairs)) : 0.0;
    total += out.variogram[c];
  }
  out.svr = total / lagCount;
  return out;
}

}  // namespace kelvora::detail
