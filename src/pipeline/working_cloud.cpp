/*
 * Builds a centred single-precision cloud from double coordinates in two passes: the first
 * averages and counts the finite points, the second shifts, scales and rounds them. Both passes
 * use the same finiteness test, so a point left out of the mean is also left out of the cloud or
 * kept as NaN.
 */
#include "pipeline/working_cloud.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/units.h"

namespace kelvora::detail {

PointCloudPtr centredCloud(const double* points, std::uint64_t count, bool keepLattice,
                           std::uint64_t columns, std::uint64_t rows, std::uint64_t& measured) {
  const auto finite = [&](std::uint64_t k) {
    return std::isfinite(points[3 * k]) && std::isfinite(points[3 * k + 1]) &&
           std::isfinite(points[3 * k + 2]);
  };
  double centre[3] = {0.0, 0.0, 0.0};
  measured = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (!finite(k)) continue;
    for (int a = 0; a < 3; ++a) centre[a] += points[3 * k + a];
    ++measured;
  }
  if (measured < kMinimumPointCount) {
    throw std::runtime_error("Kelvora native core requires at least 20 points");
  }
  for (double& c : centre) c /= static_cast<double>(measured);

  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(keepLattice ? count : measured);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::uint64_t k = 0; k < count; ++k) {
    if (!finite(k)) {
      if (keepLattice) cloud->points.push_back(makeCloudPoint(nan, nan, nan));
      continue;
    }
    float xyz[3];
    for (int a = 0; a < 3; ++a) {
      // The subtraction has to happen in double: near 1,000,000 mm neighbouring floats lie 0.0625
      // mm apart, so rounding first would lose the roughness.
      xyz[a] = static_cast<float>((points[3 * k + a] - centre[a]) * units::kMillimetresToMetres);
    }
    cloud->points.push_back(makeCloudPoint(xyz[0], xyz[1], xyz[2]));
  }
  if (keepLattice) {
    // One point was pushed per input point, NaN included, so columns x rows must equal count.
    cloud->width = static_cast<std::uint32_t>(columns);
    cloud->height = static_cast<std::uint32_t>(rows);
    cloud->is_dense = false;
  } else {
    cloud->width = static_cast<std::uint32_t>(cloud->points.size());
    cloud->height = 1;
    cloud->is_dense = true;
  }
  return cloud;
}

}  // namespace kelvora::detail
