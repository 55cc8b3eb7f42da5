// The working cloud that the C entries build from a host's point array.
#ifndef KELVORA_INTERFACE_WORKING_CLOUD_H
#define KELVORA_INTERFACE_WORKING_CLOUD_H

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "kelvora/types.h"

namespace kelvora::detail {

// x, y, z rounded to single precision.
inline PointCloudPtr makeWorkingCloud(const double* points, std::uint64_t count) {
  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    cloud->points.push_back(makeCloudPoint(static_cast<float>(points[3 * k]),
                                           static_cast<float>(points[3 * k + 1]),
                                           static_cast<float>(points[3 * k + 2])));
  }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  cloud->is_dense = true;
  return cloud;
}

// Non-finite coordinates (including doubles beyond the float range) lead to
// undefined behaviour in the geometry libraries, so they never reach a stage.
inline void requireFiniteCoordinates(const PointCloud& cloud) {
  for (const auto& p : cloud.points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      throw std::runtime_error("Kelvora native core requires finite coordinates");
    }
  }
}

}  // namespace kelvora::detail

#endif
