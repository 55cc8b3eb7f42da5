/*
 * Turns a height grid into the roughness figures Sa, Sq and Svr. The public call forwards to the
 * variant that can also report pair counts, which appends the figures to the caller's vector in
 * fixed order.
 */
#include <cmath>
#include <ostream>
#include <vector>

#include "common/height_moments.h"
#include "common/progress.h"
#include "grid/grid_trace.h"
#include "kelvora/grid.h"

double Sa(PointCloudPtr& cloud) { return kelvora::detail::heightMoments(*cloud).sa(); }

double Sq(PointCloudPtr& cloud) { return kelvora::detail::heightMoments(*cloud).sq(); }

// Subtracts in single precision, then widens; Svr's pair loop repeats these steps, so widening
// earlier here would make the two disagree near class boundaries.
double distance(pcl::PointXYZRGBA p, pcl::PointXYZRGBA q) {
  const double dx = static_cast<double>(p.x - q.x);
  const double dy = static_cast<double>(p.y - q.y);
  const double dz = static_cast<double>(p.z - q.z);
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void roughnessCalculation(PointCloudPtr& cloud, double gridSpacing, int lagCount, double lagWidth,
                          std::vector<double>& variogram, std::vector<double>& roughness,
                          int parameterSelector, bool computeAll) {
  kelvora::detail::roughnessWithPairCounts(cloud, gridSpacing, lagCount, lagWidth, variogram,
                                           roughness, parameterSelector, computeAll, nullptr);
}

void kelvora::detail::roughnessWithPairCounts(PointCloudPtr& cloud, double gridSpacing,
                                              int lagCount, double lagWidth,
                                              std::vector<double>& variogram,
                                              std::vector<double>& roughness,
                                              int parameterSelector, bool computeAll,
                                              std::vector<double>* pairsPerClass) {
  kelvora::detail::progressOut() << "roughnessCalculation Start" << std::endl;
  double sa = 0.0;
  double sq = 0.0;
  double svr = 0.0;
  // Metres become micrometres: a mean of 0.000002 is reported as 2.
  if (computeAll || parameterSelector == 0) sa = heightMoments(*cloud).sa() * 1000000.0;
  if (computeAll || parameterSelector == 1) sq = heightMoments(*cloud).sq() * 1000000.0;
  // Svr already returns millimetres, hence the factor 1000. If skipped, variogram and
  // pairsPerClass keep their old contents.
  if (computeAll || parameterSelector == 2) {
    svr = svrWithPairCounts(cloud, gridSpacing, lagCount, lagWidth, variogram, pairsPerClass) *
          1000.0;
  }
  // Unselected figures go in as 0.0, so selector 1 alone appends 0, Sq, 0. Earlier entries stay.
  roughness.push_back(sa);
  roughness.push_back(sq);
  roughness.push_back(svr);
  kelvora::detail::progressOut() << "roughnessCalculation End" << std::endl;
}
