// Checks made before handing a cloud to PCL's voxel filter. The filter takes
// its leaf in single precision, logs and returns the cloud unthinned when its
// voxel index would overflow 32 bits, and casts voxel coordinates to int
// without a range check; every stage that thins on voxels refuses those cases
// here instead, with a text that names the stage's own parameter.
#ifndef KELVORA_COMMON_VOXEL_GRID_LIMITS_H
#define KELVORA_COMMON_VOXEL_GRID_LIMITS_H

#include <pcl/common/common.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/length_text.h"
#include "kelvora/types.h"

namespace kelvora::detail {

// A count as %g writes it, so that huge values stay readable.
inline std::string countText(double count) {
  std::ostringstream text;
  text << count;
  return text.str();
}

// The leaf edge as the voxel filter receives it. Refuses lengths that are not
// positive and finite, also after rounding to single precision, and leaves so
// small that their single-precision inverse (which the filter multiplies
// with) is infinite. `what` names the parameter in the error text.
inline float checkedVoxelLeaf(double leaf, const std::string& what) {
  const float narrowed = static_cast<float>(leaf);
  if (!(leaf > 0.0) || !std::isfinite(leaf) || !(narrowed > 0.0f) || !std::isfinite(narrowed) ||
      !std::isfinite(1.0f / narrowed)) {
    throw std::invalid_argument(
        "Kelvora " + what + " must be a positive finite length, got " + millimetres(leaf));
  }
  return narrowed;
}

// Refuses a voxel grid of the given leaf edges over the cloud when the
// filter's voxel index would not fit into a 32-bit int. Per axis the count is
// the larger of the two ways the filter derives it from the bounding box (the
// span times the inverse leaf, used for its own overflow test, and the
// difference of the floored corner coordinates, used for the index itself),
// each evaluated in single precision as the filter does. An empty cloud
// passes; a non-empty cloud without a single finite point is refused, since
// the filter would derive its grid from an inverted box.
inline void checkVoxelGridFits(const PointCloud& cloud, float leafX, float leafY, float leafZ,
                               const std::string& what) {
  if (cloud.empty()) return;
  Eigen::Vector4f minPoint, maxPoint;
  pcl::getMinMax3D(cloud, minPoint, maxPoint);
  if (!(minPoint[0] <= maxPoint[0])) {
    throw std::invalid_argument("Kelvora " + what +
                                ": the cloud has no point with finite coordinates");
  }
  constexpr double kIndexLimit = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  const float leaves[3] = {leafX, leafY, leafZ};
  double approximateTotal = 1.0;
  std::int64_t total = 1;
  bool fits = true;
  for (int axis = 0; axis < 3; ++axis) {
    const float inverse = 1.0f / leaves[axis];
    const double span =
        std::floor(static_cast<double>((maxPoint[axis] - minPoint[axis]) * inverse));
    const double low = std::floor(static_cast<double>(minPoint[axis] * inverse));
    const double high = std::floor(static_cast<double>(maxPoint[axis] * inverse));
    const double count = std::max(span + 1.0, high - low + 1.0);
    approximateTotal *= count;
    // NaN fails every comparison and lands here too.
    if (!(count <= kIndexLimit) || !(std::fabs(low) <= kIndexLimit) ||
        !(std::fabs(high) <= kIndexLimit)) {
      fits = false;
      continue;
    }
    // Both factors are below 2^31, so the product cannot wrap before the test.
    if (fits) {
      total *= static_cast<std::int64_t>(count);
      if (total > std::numeric_limits<std::int32_t>::max()) fits = false;
    }
  }
  if (!fits) {
    throw std::runtime_error(
        "Kelvora " + what + " " + millimetres(leafX) +
        " is too fine for the extent of the cloud: the voxel grid would need about " +
        countText(approximateTotal) + " voxels, more than the " +
        std::to_string(std::numeric_limits<std::int32_t>::max()) + " the voxel filter can index");
  }
}

inline void checkVoxelGridFits(const PointCloud& cloud, float leaf, const std::string& what) {
  checkVoxelGridFits(cloud, leaf, leaf, leaf, what);
}

}  // namespace kelvora::detail

#endif
