#include <ostream>

#include <pcl/common/centroid.h>
#include <pcl/common/transforms.h>

#include "kelvora/conditioning.h"
#include "common/progress.h"

namespace {

constexpr double kMillimetresToMetres = 0.001;
constexpr double kInchesToMetres = 0.0254;

void scaleCoordinates(PointCloud& cloud, double factor) {
  for (auto& p : cloud.points) {
    p.x = static_cast<float>(static_cast<double>(p.x) * factor);
    p.y = static_cast<float>(static_cast<double>(p.y) * factor);
    p.z = static_cast<float>(static_cast<double>(p.z) * factor);
  }
}

}  // namespace

void CenterPointCloudAndAdjustUnits(PointCloudPtr& cloud, pcl::PointXYZRGBA& centroid,
                                    bool inMillimetres, bool inInches) {
  kelvora::detail::progressOut() << "CenterPointCloudAndAdjustUnits start " << std::endl;

  // computeCentroid leaves `centroid` untouched when no point counts.
  pcl::computeCentroid(*cloud, centroid);
  Eigen::Matrix4f translation = Eigen::Matrix4f::Identity();
  translation(0, 3) = -centroid.x;
  translation(1, 3) = -centroid.y;
  translation(2, 3) = -centroid.z;
  pcl::transformPointCloud(*cloud, *cloud, translation, true);

  if (inMillimetres) {
    scaleCoordinates(*cloud, kMillimetresToMetres);
  } else if (inInches) {
    scaleCoordinates(*cloud, kInchesToMetres);
  }
  pcl::computeCentroid(*cloud, centroid);

  kelvora::detail::progressOut() << "CenterPointCloudAndAdjustUnits end " << std::endl;
}
