/*
 * Moves a cloud's centroid to the origin and then scales the coordinates by a single factor,
 * changing the cloud in place. The exported function turns its two unit flags into that factor and
 * leaves the work to centreCloud.
 */
#include <ostream>

#include <pcl/common/centroid.h>
#include <pcl/common/transforms.h>

#include "common/progress.h"
#include "common/units.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"

namespace {

void scaleCoordinates(PointCloud& cloud, double factor) {
  for (auto& p : cloud.points) {
    // The product is formed in double and rounded to float once, so the factor itself never loses
    // digits.
    p.x = static_cast<float>(static_cast<double>(p.x) * factor);
    p.y = static_cast<float>(static_cast<double>(p.y) * factor);
    p.z = static_cast<float>(static_cast<double>(p.z) * factor);
  }
}

}  // namespace

void kelvora::detail::centreCloud(PointCloudPtr& cloud, pcl::PointXYZRGBA& centroid,
                                  double toMetres) {
  progressOut() << "CenterPointCloudAndAdjustUnits start " << std::endl;

  // computeCentroid leaves `centroid` untouched when no point counts.
  pcl::computeCentroid(*cloud, centroid);
  Eigen::Matrix4f translation = Eigen::Matrix4f::Identity();
  translation(0, 3) = -centroid.x;
  translation(1, 3) = -centroid.y;
  translation(2, 3) = -centroid.z;
  pcl::transformPointCloud(*cloud, *cloud, translation, true);

  // Scaling is about the origin, so after the shift it leaves the centroid there. At exactly 1.0
  // the pass is skipped.
  if (toMetres != 1.0) scaleCoordinates(*cloud, toMetres);
  pcl::computeCentroid(*cloud, centroid);

  progressOut() << "CenterPointCloudAndAdjustUnits end " << std::endl;
}

void CenterPointCloudAndAdjustUnits(PointCloudPtr& cloud, pcl::PointXYZRGBA& centroid,
                                    bool inMillimetres, bool inInches) {
  using namespace kelvora::units;
  // Millimetres win if both flags are set; with neither, the factor is 1.0.
  const double toMetres = inMillimetres ? kMillimetresToMetres
                          : inInches    ? kInchesToMetres
                                        : 1.0;
  kelvora::detail::centreCloud(cloud, centroid, toMetres);
}
