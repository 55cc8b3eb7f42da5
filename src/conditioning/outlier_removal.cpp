#include <cmath>
#include <cstddef>
#include <ostream>

#include <pcl/filters/statistical_outlier_removal.h>

#include "common/progress.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"

namespace {

constexpr int kMeanK = 6;
constexpr double kStddevMultiplier = 3.0;

std::size_t finitePointCount(const PointCloud& cloud) {
  std::size_t count = 0;
  for (const auto& p : cloud.points) {
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) ++count;
  }
  return count;
}

}  // namespace

void kelvora::detail::removeStatisticalOutliers(PointCloudPtr cloud) {
  kelvora::detail::progressOut() << "StatOutlierRemoval Start cloud: " << cloud->size()
                                 << std::endl;

  // The filter asks every point for mean-K neighbours besides itself and reads
  // that many distances even when the search found fewer, so below mean-K + 1
  // usable points it would read past its results. So few points carry no
  // statistics to judge an outlier by: they are all kept.
  if (finitePointCount(*cloud) > static_cast<std::size_t>(kMeanK)) {
    // On an organised cloud the filter would switch to the neighbour search for
    // camera images, which is wrong for height grids and scans alike; the
    // result is unorganised anyway, so the cloud is flattened first and always
    // searched with a k-d tree.
    if (cloud->isOrganized()) {
      cloud->width = static_cast<std::uint32_t>(cloud->size());
      cloud->height = 1;
    }
    pcl::StatisticalOutlierRemoval<pcl::PointXYZRGBA> filter;
    filter.setInputCloud(cloud);
    filter.setMeanK(kMeanK);
    filter.setStddevMulThresh(kStddevMultiplier);
    filter.filter(*cloud);
  }

  kelvora::detail::progressOut() << "StatOutlierRemoval End cloud: " << cloud->size() << std::endl;
}

void StatOutlierRemoval(PointCloudPtr cloud) { kelvora::detail::removeStatisticalOutliers(cloud); }
