// Sa, Sq and Svr of a height grid over the cells that were measured; cells
// that hole filling supplied are left out (for Svr, every pair with one).
#ifndef KELVORA_GRID_MEASURED_STATISTICS_H
#define KELVORA_GRID_MEASURED_STATISTICS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

struct MeasuredStatistics {
  double sa = 0.0;   // mean |z|, grid units
  double sq = 0.0;   // root mean square of z, grid units
  double svr = 0.0;  // mean per-lag value, millimetres (as Svr returns it)
  std::vector<double> variogram;      // per lag class, millimetres; 0 without pairs
  std::vector<double> pairsPerClass;  // ordered pairs (each pair met from both cells)
  std::size_t cellCount = 0;          // cells Sa and Sq were taken over
};

// `measured` holds one flag per cell (1: measured); empty means every cell.
// A pair of cells (x, y), (x + dx, y + dy) falls into lag class
// floor(step * sqrt(dx^2 + dy^2) / lagWidth) when that is below lagCount;
// distances on a class boundary count to the upper class. Per class the value
// is sqrt(sum of squared differences (mm^2) / (2 x pairs)). Sums are formed
// per row in double precision and added row by row on the calling thread, so
// the result does not depend on the number of threads. Throws
// std::invalid_argument when no cell is measured.
// This is not the all-cells Svr (svrWithPairCounts) under a mask: that one
// classes a pair by the three-dimensional distance of its points, adds
// single-precision increments into single-precision class sums and keeps its
// results bit for bit, so the two share no pair rule and no arithmetic.
MeasuredStatistics measuredStatistics(const PointCloud& grid, const std::vector<std::uint8_t>& measured,
                                      double gridSpacing, int lagCount, double lagWidth);

}  // namespace kelvora::detail

#endif
