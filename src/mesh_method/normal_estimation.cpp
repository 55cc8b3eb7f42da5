// CGAL runs its per-point loops on oneTBB only when told that the library is
// linked with it. The switch is set for this file alone so that CGAL
// algorithms elsewhere keep their sequential defaults, and CGAL's k-d tree is
// kept on its plain storage here: other files use the same tree types without
// the switch, and one layout must serve them all.
#define CGAL_LINKED_WITH_TBB
#define CGAL_DISABLE_TBB_STRUCTURE_IN_KD_TREE

#include "mesh_method/normal_estimation.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include <CGAL/enum.h>
#include <CGAL/mst_orient_normals.h>
#include <CGAL/pca_estimate_normals.h>
#include <CGAL/property_map.h>
#include <pcl/common/centroid.h>

#include "common/progress.h"
#include "kelvora/variogram.h"

namespace {

using OrientedPoint = OrientedPoints::value_type;
using PositionMap = CGAL::First_of_pair_property_map<OrientedPoint>;
using NormalMap = CGAL::Second_of_pair_property_map<OrientedPoint>;

// A non-finite position would poison the k-d tree searches of every point
// near it without any error from CGAL, whose checks vanish in release builds.
void requireFinitePositions(const OrientedPoints& points) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point3& p = points[i].first;
    if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) {
      throw std::invalid_argument("Kelvora estimateNormalsCGAL: point " + std::to_string(i) +
                                  " has a non-finite coordinate");
    }
  }
}

}  // namespace

namespace kelvora::detail {

void estimatePcaNormals(OrientedPoints& points) {
  CGAL::pca_estimate_normals<CGAL::Parallel_tag>(
      points, kNormalNeighbours,
      CGAL::parameters::point_map(PositionMap()).normal_map(NormalMap()));
}

OrientedPoints::iterator orientNormalsAlongTree(OrientedPoints& points) {
  return CGAL::mst_orient_normals(
      points, kNormalNeighbours,
      CGAL::parameters::point_map(PositionMap()).normal_map(NormalMap()));
}

}  // namespace kelvora::detail

void kelvora::detail::estimateOrientedNormals(OrientedPoints& points) {
  kelvora::detail::progressOut() << "estimateNormalsCGAL start" << std::endl;

  // CGAL's orientation dereferences the first point unconditionally, so an
  // empty list must not reach it.
  if (!points.empty()) {
    requireFinitePositions(points);
    kelvora::detail::estimatePcaNormals(points);
    points.erase(kelvora::detail::orientNormalsAlongTree(points), points.end());
  }

  kelvora::detail::progressOut()
      << "estimateNormalsCGAL end: points left after orienting point cloud (small is bad): "
      << points.size() << std::endl;
}

void estimateNormalsCGAL(OrientedPoints& points) {
  kelvora::detail::estimateOrientedNormals(points);
}

void kelvora::detail::turnNormalsAwayFromReference(OrientedPoints& points,
                                                   pcl::PointXYZRGBA reference) {
  kelvora::detail::progressOut() << "checkNormalOrientation start" << std::endl;

  // Centroid and mean normal are taken in single precision, as every cloud
  // stage sees the points; only the sign of their dot product matters.
  pcl::PointCloud<pcl::PointNormal> cloud;
  cloud.points.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    pcl::PointNormal& p = cloud.points[i];
    p.x = static_cast<float>(points[i].first.x());
    p.y = static_cast<float>(points[i].first.y());
    p.z = static_cast<float>(points[i].first.z());
    p.normal_x = static_cast<float>(points[i].second.x());
    p.normal_y = static_cast<float>(points[i].second.y());
    p.normal_z = static_cast<float>(points[i].second.z());
    p.curvature = 0.0f;
  }
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  cloud.is_dense = true;

  // An empty cloud leaves the centroid at its default: zero mean normal.
  pcl::PointNormal centroid;
  pcl::computeCentroid(cloud, centroid);

  const Vector3 meanNormal(centroid.normal_x, centroid.normal_y, centroid.normal_z);
  const Vector3 towardsCentroid(centroid.x - reference.x, centroid.y - reference.y,
                                centroid.z - reference.z);

  if (CGAL::angle(meanNormal, towardsCentroid) == CGAL::OBTUSE) {
    for (auto& point : points) point.second = -point.second;
    kelvora::detail::progressOut() << "checkNormalOrientation: Normals were aligned." << std::endl;
  } else {
    kelvora::detail::progressOut()
        << "checkNormalOrientation: Normals are aligned correctly. NO action needed." << std::endl;
  }

  kelvora::detail::progressOut() << "checkNormalOrientation end" << std::endl;
}

void checkNormalOrientation(OrientedPoints& points, pcl::PointXYZRGBA reference) {
  kelvora::detail::turnNormalsAwayFromReference(points, reference);
}
