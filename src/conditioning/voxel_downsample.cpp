/*
 * Thins a cloud to one mean point per occupied cubic voxel, using PCL's VoxelGrid, and reports the
 * size before and after.
 */
#include <ostream>

#include <pcl/common/io.h>
#include <pcl/filters/voxel_grid.h>

#include "common/voxel_grid_limits.h"
#include "common/progress.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"

void kelvora::detail::thinInVoxels(PointCloudPtr& cloud, double leafSize) {
  kelvora::detail::progressOut() << "VoxelGridDownsample start cloud->size(): " << cloud->size()
                                 << std::endl;

  const float leaf = kelvora::detail::checkedVoxelLeaf(leafSize, "voxel size");
  // Must come before the filter: PCL numbers voxels with int, and when a small leaf would overflow
  // that, it only warns and returns the cloud unthinned.
  kelvora::detail::checkVoxelGridFits(*cloud, leaf, "voxel size");
  PointCloud thinned;
  pcl::VoxelGrid<pcl::PointXYZRGBA> grid;
  grid.setInputCloud(cloud);
  grid.setLeafSize(leaf, leaf, leaf);
  grid.filter(thinned);
  // Copied into the existing cloud, so other holders of the same pointer see the thinned points
  // too.
  pcl::copyPointCloud(thinned, *cloud);

  kelvora::detail::progressOut() << "VoxelGridDownsample end cloud->size(): " << cloud->size()
                                 << std::endl;
}

void VoxelGridDownsample(PointCloudPtr& cloud, double leafSize) {
  kelvora::detail::thinInVoxels(cloud, leafSize);
}
