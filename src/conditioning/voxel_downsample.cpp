#include <cmath>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <pcl/common/common.h>
#include <pcl/common/io.h>
#include <pcl/filters/voxel_grid.h>

#include "kelvora/conditioning.h"
#include "common/length_text.h"
#include "common/progress.h"

namespace {

// The voxel filter logs and hands back the unthinned cloud when its voxel
// indices would overflow 32 bits, and misbehaves for leaves that are not
// positive; both are refused here instead.
void checkVoxelGridFits(const PointCloud& cloud, float leaf) {
  if (!(leaf > 0.0f) || !std::isfinite(leaf)) {
    throw std::invalid_argument("Kelvora voxel size must be a positive finite length, got " +
                                kelvora::detail::millimetres(leaf));
  }
  if (cloud.empty()) return;
  Eigen::Vector4f minPoint, maxPoint;
  pcl::getMinMax3D(cloud, minPoint, maxPoint);
  double voxels = 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    voxels *= std::floor(maxPoint[axis] / leaf) - std::floor(minPoint[axis] / leaf) + 1.0;
  }
  if (!(voxels <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
    throw std::runtime_error(
        "Kelvora voxel grid too fine for the extent of the cloud: the voxel size " +
        kelvora::detail::millimetres(leaf) + " gives more than 2^31 voxels");
  }
}

}  // namespace

void VoxelGridDownsample(PointCloudPtr& cloud, double leafSize) {
  kelvora::detail::progressOut() << "VoxelGridDownsample start cloud->size(): " << cloud->size()
                                 << std::endl;

  const float leaf = static_cast<float>(leafSize);
  checkVoxelGridFits(*cloud, leaf);
  PointCloud thinned;
  pcl::VoxelGrid<pcl::PointXYZRGBA> grid;
  grid.setInputCloud(cloud);
  grid.setLeafSize(leaf, leaf, leaf);
  grid.filter(thinned);
  pcl::copyPointCloud(thinned, *cloud);

  kelvora::detail::progressOut() << "VoxelGridDownsample end cloud->size(): " << cloud->size()
                                 << std::endl;
}
