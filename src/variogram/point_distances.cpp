#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/atomic_double.h"
#include "common/progress.h"
#include "kelvora/settings.h"
#include "kelvora/variogram.h"

namespace {

using kelvora::detail::progressErr;

// A point whose closest triangle touches the open border of the form is
// rejected when the direction from the form to the point leans further than
// this from the point's normal line (either way round).
constexpr double kBorderLowerDegrees = 20.0;
constexpr double kBorderUpperDegrees = 160.0;

// Written into the distance of a rejected point before the sign rule.
constexpr double kRejected = 1.0;

constexpr double kPi = 3.141592653589793;

std::string countText(std::size_t n) { return std::to_string(n); }

void checkDistanceInputs(const std::vector<double>& distances, const OrientedPoints& points,
                         const PointCloudPtr& cloud, const FormTree* tree, std::uint64_t count) {
  if (count == 0) return;
  // A closest-point query on an empty tree reads a primitive that does not
  // exist; CGAL only guards it with a debug precondition.
  if (tree == nullptr || tree->empty()) {
    throw std::invalid_argument(
        "Kelvora ParallelDistance: the form mesh has no triangle, so no distance to it can be "
        "measured (" +
        std::to_string(count) + " points to measure)");
  }
  const auto tooShort = [count](std::size_t size) { return size < count; };
  if (tooShort(distances.size()) || tooShort(points.size()) || !cloud ||
      tooShort(cloud->size())) {
    throw std::invalid_argument(
        "Kelvora ParallelDistance: " + std::to_string(count) +
        " points to measure, but the distance vector holds " + countText(distances.size()) +
        ", the point list " + countText(points.size()) + " and the cloud " +
        countText(cloud ? cloud->size() : 0));
  }
}

// Angle in degrees between v and the normal n, from the dot product; NaN when
// either is the zero vector, and also when rounding pushes the cosine a hair
// past +-1 (such a point is nearly along the normal line and is kept).
double inclinationDegrees(const Vector3& v, const Vector3& n) {
  const double cosine = ((n * v) / std::sqrt(v.squared_length())) / std::sqrt(n.squared_length());
  return std::acos(cosine) * 180.0 / kPi;
}

bool touchesOpenBorder(SurfaceMesh::Facet_const_handle facet) {
  auto h = facet->halfedge();
  for (int k = 0; k < 3; ++k, h = h->next()) {
    if (h->is_border_edge()) return true;
  }
  return false;
}

// Distance of one point to the form, rejection and sign included; `projection`
// receives the closest form point.
double signedDistance(const FormTree& tree, const Point3& p, const Vector3& n, Point3& projection) {
  // The plain closest-point query starts from the same hint and walks the
  // hierarchy in the same order; it differs only in the primitive it reports,
  // so one query yields both the point and its triangle.
  const auto closest = tree.closest_point_and_primitive(p);
  projection = closest.first;
  double distance = std::sqrt(CGAL::squared_distance(p, projection));

  const Vector3 v = p - projection;
  const double angle = inclinationDegrees(v, n);
  if (kBorderLowerDegrees < angle && angle < kBorderUpperDegrees &&
      touchesOpenBorder(closest.second)) {
    distance = kRejected;
  }
  // Decided exactly, so a point on the form (v = 0, a right angle) keeps +0.
  if (CGAL::angle(v, n) == CGAL::OBTUSE) distance = -distance;
  return distance;
}

}  // namespace

void ParallelDistance(std::vector<double>& distances, OrientedPoints points, PointCloudPtr cloud,
                      FormTree* tree, std::uint64_t count) {
  checkDistanceInputs(distances, points, cloud, tree, count);
  progressErr() << "ParallelDistance start" << std::endl;

  if (count > 0) {
    // Built here on the calling thread, so no task of the loop waits on the
    // tree's lazy construction: the hierarchy (needed once there are two
    // triangles) and the kd-tree that seeds each closest-point query.
    if (tree->size() > 1) tree->root_node();
    tree->accelerate_distance_queries();
  }

  const auto start = std::chrono::steady_clock::now();
  if (count > 0) {
    const FormTree& form = *tree;
    const OrientedPoints& list = points;
    double* const out = distances.data();
    pcl::PointXYZRGBA* const projected = cloud->points.data();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, static_cast<std::size_t>(count)),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          Point3 q;
                          out[i] = signedDistance(form, list[i].first, list[i].second, q);
                          projected[i] = makeCloudPoint(static_cast<float>(q.x()),
                                                        static_cast<float>(q.y()),
                                                        static_cast<float>(q.z()));
                        }
                      });
  }
  const auto end = std::chrono::steady_clock::now();

  const auto micros = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() /
                      1000;
  const double total = kelvora::detail::atomicAdd(parallelDistanceTime, static_cast<double>(micros));
  progressErr() << "ParallelDistance end Time: " << total << std::endl;
}
