// Reading the size of an organised height grid from the gridInfo vector the
// sampling stage fills, checked against the grid cloud itself.
#ifndef KELVORA_COMMON_ORGANISED_GRID_H
#define KELVORA_COMMON_ORGANISED_GRID_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

// Cells along x and y as gridInfo stores them (entries 2 and 3).
struct GridExtent {
  double nx;
  double ny;
};

inline double checkedGridExtent(double value, const char* what) {
  if (!std::isfinite(value) || value < 0.0 ||
      value > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument(std::string("Kelvora grid info holds an unusable ") + what +
                                " of " + std::to_string(value));
  }
  return value;
}

// Cells are addressed through the cloud's own width, so a gridInfo size that
// disagrees with an organised cloud would mix up cells: refuse it.
inline GridExtent readGridExtent(const PointCloud& cloud, const std::vector<double>& gridInfo) {
  if (gridInfo.size() < 4) {
    throw std::invalid_argument("Kelvora grid info needs four entries, got " +
                                std::to_string(gridInfo.size()));
  }
  const GridExtent extent{checkedGridExtent(gridInfo[2], "width"),
                          checkedGridExtent(gridInfo[3], "height")};
  if (cloud.height > 1 && (extent.nx != static_cast<double>(cloud.width) ||
                           extent.ny != static_cast<double>(cloud.height))) {
    throw std::invalid_argument("Kelvora grid info says " +
                                std::to_string(static_cast<long long>(extent.nx)) + " x " +
                                std::to_string(static_cast<long long>(extent.ny)) +
                                " cells but the grid cloud is " + std::to_string(cloud.width) +
                                " x " + std::to_string(cloud.height));
  }
  return extent;
}

}  // namespace kelvora::detail

#endif
