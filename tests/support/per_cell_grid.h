// The grid of cell centres built the literal way, one pass-through filter over
// the whole cloud per cell: the reference the bucketed passfilter2DGrid is
// checked and timed against. Each cell prints two passfilter lines to
// standard error.
#ifndef KELVORA_TESTS_PER_CELL_GRID_H
#define KELVORA_TESTS_PER_CELL_GRID_H

#include <cmath>
#include <cstdint>
#include <vector>

#include <pcl/common/centroid.h>
#include <pcl/common/common.h>
#include <pcl/kdtree/kdtree_flann.h>

#include "kelvora/conditioning.h"

namespace fixtures {

inline PointCloudPtr perCellGrid(const PointCloudPtr& source, double g) {
  const PointCloudPtr input(new PointCloud(*source));
  Eigen::Vector4f minPoint, maxPoint;
  pcl::getMinMax3D(*input, minPoint, maxPoint);
  const int nx = static_cast<int>(std::ceil((maxPoint.x() - minPoint.x()) / g) + 1);
  const int ny = static_cast<int>(std::ceil((maxPoint.y() - minPoint.y()) / g) + 1);
  PointCloudPtr grid(new PointCloud(static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny)));
  grid->is_dense = false;
  pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree(true);
  tree.setInputCloud(input);
  const PointCloudPtr cell(new PointCloud);
  for (int j = 0; j < nx; ++j) {
    for (int k = 0; k < ny; ++k) {
      const double x0 = j * g + minPoint.x();
      const double y0 = k * g + minPoint.y();
      passfilter(x0, x0 + g, y0, y0 + g, -10000, 10000, input, cell);
      Eigen::Vector4f centroid;
      float z;
      if (pcl::compute3DCentroid(*cell, centroid) > 0) {
        z = centroid.z();
      } else {
        pcl::PointXYZRGBA query;
        query.x = static_cast<float>(x0 + g / 2);
        query.y = static_cast<float>(y0 + g / 2);
        query.z = 0.0f;
        pcl::Indices neighbours;
        std::vector<float> distances;
        const int found = tree.nearestKSearch(query, 3, neighbours, distances);
        double sum = 0.0;
        for (int n = 0; n < found; ++n) sum += (*input)[neighbours[n]].z;
        z = static_cast<float>(sum / 3);
      }
      auto& p = grid->at(j, k);
      p.x = static_cast<float>(x0 + g / 2);
      p.y = static_cast<float>(y0 + g / 2);
      p.z = z;
    }
  }
  return grid;
}

}  // namespace fixtures

#endif
