// The working clouds the entries build from a host's point array (x, y, z in
// mm): kv_analyze_points' own single-precision cloud in the scan's unit, and
// the measured profile's cloud centred in double precision, in metres.
#ifndef KELVORA_PIPELINE_WORKING_CLOUD_H
#define KELVORA_PIPELINE_WORKING_CLOUD_H

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "kelvora/types.h"

namespace kelvora::detail {

// Fewer points than this make no surface to analyse.
constexpr std::uint64_t kMinimumPointCount = 20;

// Beyond this distance (mm) from the origin single precision keeps fewer
// than about 60 nm of a coordinate, and survey or machine coordinates keep
// nothing of a micrometre roughness. Scans within it keep their exact
// single-precision coordinates.
constexpr double kFarFromOriginMm = 1000.0;

// Where the finite points' mean lies farther from the origin than
// kFarFromOriginMm along any axis, that mean, so the points can be moved to
// the origin in double precision before they are rounded; otherwise zero.
inline void farOffset(const double* points, std::uint64_t count, double (&offset)[3]) {
  double sum[3] = {0.0, 0.0, 0.0};
  std::uint64_t finite = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const double* p = points + 3 * k;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    for (int a = 0; a < 3; ++a) sum[a] += p[a];
    ++finite;
  }
  bool far = false;
  for (int a = 0; a < 3; ++a) {
    offset[a] = finite > 0 ? sum[a] / static_cast<double>(finite) : 0.0;
    far = far || std::fabs(offset[a]) > kFarFromOriginMm;
  }
  if (!far) offset[0] = offset[1] = offset[2] = 0.0;
}

// x, y, z rounded to single precision, after moving a scan far from the
// origin to it (farOffset).
inline PointCloudPtr makeWorkingCloud(const double* points, std::uint64_t count) {
  double offset[3];
  farOffset(points, count, offset);
  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    cloud->points.push_back(makeCloudPoint(static_cast<float>(points[3 * k] - offset[0]),
                                           static_cast<float>(points[3 * k + 1] - offset[1]),
                                           static_cast<float>(points[3 * k + 2] - offset[2])));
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

// The working cloud of an entry's point array, refused with fewer than
// kMinimumPointCount points or a coordinate that is not finite.
inline PointCloudPtr checkedWorkingCloud(const double* points, std::uint64_t count) {
  PointCloudPtr cloud = makeWorkingCloud(points, count);
  if (cloud->size() < kMinimumPointCount) {
    throw std::runtime_error("Kelvora native core requires at least 20 points");
  }
  requireFiniteCoordinates(*cloud);
  return cloud;
}

// Centred on the mean of the finite points and converted to metres in double
// precision, then rounded to single precision: the same scan gives the same
// cloud wherever it lies. With `keepLattice` the cloud keeps the lattice's
// columns x rows shape, points without a measurement as NaN; otherwise those
// are left out. `measured` receives the count of finite points; fewer than
// kMinimumPointCount are refused.
PointCloudPtr centredCloud(const double* points, std::uint64_t count, bool keepLattice,
                           std::uint64_t columns, std::uint64_t rows, std::uint64_t& measured);

}  // namespace kelvora::detail

#endif
