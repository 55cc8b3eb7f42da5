#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/common/io.h>
#include <pcl/common/point_tests.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "common/diagnostics_sink.h"
#include "common/progress.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"
#include "kelvora/variogram.h"
#include "mesh_method/mesh_method.h"

namespace {

using kelvora::detail::progressErr;
using kelvora::detail::progressOut;

// A point whose closest triangle touches the open border of the form is
// rejected when the direction from the form to the point leans further than
// this from the point's normal line (either way round).
constexpr double kBorderLowerDegrees = 20.0;
constexpr double kBorderUpperDegrees = 160.0;

// Written into the distance of a rejected point before the sign rule.
constexpr double kRejected = 1.0;

constexpr double kPi = 3.141592653589793;

// Constant of the Gaussian profile filter, sqrt(ln 2 / pi) to four digits.
constexpr double kGaussAlpha = 0.4697;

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
  if (tooShort(distances.size()) || tooShort(points.size()) || !cloud || tooShort(cloud->size())) {
    throw std::invalid_argument("Kelvora ParallelDistance: " + std::to_string(count) +
                                " points to measure, but the distance vector holds " +
                                std::to_string(distances.size()) + ", the point list " +
                                std::to_string(points.size()) + " and the cloud " +
                                std::to_string(cloud ? cloud->size() : 0));
  }
}

// Angle in degrees between v and the normal n, from the dot product; NaN when
// either is the zero vector, and also when rounding pushes the cosine a hair
// past +-1 (such a point is nearly along the normal line and is kept).
double inclinationDegrees(const Vector3& v, const Vector3& n) {
  const double cosine = ((n * v) / std::sqrt(v.squared_length())) / std::sqrt(n.squared_length());
  return std::acos(cosine) * 180.0 / kPi;
}

bool hasBorderEdge(SurfaceMesh::Facet_const_handle facet) {
  auto h = facet->halfedge();
  for (int k = 0; k < 3; ++k, h = h->next()) {
    if (h->is_border_edge()) return true;
  }
  return false;
}

// A closest point this close to an edge of its triangle, relative to the
// edge's length, lies on the edge: far above the rounding of the projection,
// far below any length that matters.
constexpr double kOnEdge = 1e-9;

// Whether the closest triangle of a point touches the open border. Where
// several triangles are equally close (q at a corner of `facet`, or on one of
// its edges) the tree reports one of them, which one depending on the order
// of the triangles; the answer must not, so each of them counts. A point
// beyond a corner of the border has that corner as its closest point, and
// most triangles around the corner have no border edge.
bool touchesOpenBorder(SurfaceMesh::Facet_const_handle facet, const Point3& q) {
  if (hasBorderEdge(facet)) return true;
  auto h = facet->halfedge();
  for (int k = 0; k < 3; ++k, h = h->next()) {
    // The projection hands out a corner's own coordinates.
    if (h->vertex()->point() != q) continue;
    auto around = h;
    do {
      if (!around->is_border() && hasBorderEdge(around->facet())) return true;
      around = around->next()->opposite();
    } while (around != h);
    return false;
  }
  for (int k = 0; k < 3; ++k, h = h->next()) {
    const auto across = h->opposite();
    if (across->is_border() || !hasBorderEdge(across->facet())) continue;
    const Point3& a = across->vertex()->point();
    const Point3& b = h->vertex()->point();
    const double bound = kOnEdge * kOnEdge * CGAL::squared_distance(a, b);
    if (CGAL::squared_distance(q, Kernel::Segment_3(a, b)) <= bound) return true;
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
      touchesOpenBorder(closest.second, projection)) {
    distance = kRejected;
  }
  // Decided exactly, so a point on the form (v = 0, a right angle) keeps +0.
  if (CGAL::angle(v, n) == CGAL::OBTUSE) distance = -distance;
  return distance;
}

// Spreads the low 21 bits of v so that two zero bits follow each one.
std::uint64_t spreadBits(std::uint64_t v) {
  v &= 0x1FFFFF;
  v = (v | v << 32) & 0x1F00000000FFFFULL;
  v = (v | v << 16) & 0x1F0000FF0000FFULL;
  v = (v | v << 8) & 0x100F00F00F00F00FULL;
  v = (v | v << 4) & 0x10C30C30C30C30C3ULL;
  v = (v | v << 2) & 0x1249249249249249ULL;
  return v;
}

// The indices of the points in Morton (Z-curve) order of their positions.
// Neighbouring queries then walk the same branches of the tree and the same
// triangles, which keeps them in cache; taken in list order, a scattered list
// sends each query to a different part of the form, and two threads then
// spend much of their time waiting for memory.
std::vector<std::size_t> spatialOrder(const OrientedPoints& points, std::size_t count) {
  double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity()};
  double hi[3] = {-lo[0], -lo[1], -lo[2]};
  for (std::size_t i = 0; i < count; ++i) {
    for (int a = 0; a < 3; ++a) {
      const double c = points[i].first[a];
      if (!std::isfinite(c)) continue;
      lo[a] = std::min(lo[a], c);
      hi[a] = std::max(hi[a], c);
    }
  }
  constexpr double kSteps = 2097151.0;  // 2^21 - 1
  double scale[3];
  for (int a = 0; a < 3; ++a) scale[a] = hi[a] > lo[a] ? kSteps / (hi[a] - lo[a]) : 0.0;
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        std::uint64_t key = 0;
                        for (int a = 0; a < 3; ++a) {
                          const double t = (points[i].first[a] - lo[a]) * scale[a];
                          // Non-finite coordinates sort to one end; their
                          // order does not matter.
                          const double clamped = t >= 0.0 ? std::min(t, kSteps) : 0.0;
                          key |= spreadBits(static_cast<std::uint64_t>(clamped)) << a;
                        }
                        keyed[i] = {key, i};
                      }
                    });
  tbb::parallel_sort(keyed.begin(), keyed.end());
  std::vector<std::size_t> order(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = keyed[k].second;
  return order;
}

// w(d) of a Gaussian profile filter with cut-off r.
double gaussWeight(double d, double r) {
  const double ar = kGaussAlpha * r;
  const double t = d / ar;
  return (1.0 / ar) * std::exp(-kPi * t * t);
}

void checkCutOff(double r, const char* which) {
  if (!(r > 0.0) || !std::isfinite(r)) {
    throw std::invalid_argument(std::string("Kelvora calcDistFromLocalGauss: the ") + which +
                                " cut-off must be positive and finite, got " + std::to_string(r) +
                                " m");
  }
}

// Gaussian-weighted mean of `value` over the neighbours of `query` within r,
// the first (nearest, the query itself) result left out; NaN with no other
// neighbour. A non-finite query has no neighbourhood.
template <typename Value>
double smoothedAt(const pcl::KdTreeFLANN<pcl::PointXYZRGBA>& tree, const pcl::PointXYZRGBA& query,
                  double r, Value value, pcl::Indices& indices,
                  std::vector<float>& squaredDistances) {
  const double noNeighbour = std::numeric_limits<double>::quiet_NaN();
  if (!pcl::isFinite(query)) return noNeighbour;
  const int found = tree.radiusSearch(query, r, indices, squaredDistances, 0);
  if (found < 2) return noNeighbour;
  double weights = 0.0;
  double weighted = 0.0;
  for (int k = 1; k < found; ++k) {
    const double d = static_cast<double>(std::sqrt(squaredDistances[k]));
    const double w = gaussWeight(d, r);
    weights += w;
    weighted += w * value(indices[k]);
  }
  return weighted / weights;
}

// Runs `body(i)` for i in [0, n) on the pool, with per-task search buffers.
template <typename Body>
void forEachPoint(std::size_t n, Body body) {
  if (n == 0) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      pcl::Indices indices;
                      std::vector<float> squaredDistances;
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        body(i, indices, squaredDistances);
                      }
                    });
}

}  // namespace

void ParallelDistance(std::vector<double>& distances, OrientedPoints points, PointCloudPtr cloud,
                      FormTree* tree, std::uint64_t count) {
  kelvora::detail::DiagnosticsSink diagnostics = kelvora::detail::DiagnosticsSink::legacy();
  kelvora::detail::parallelDistances(distances, points, cloud, tree, count, &diagnostics);
}

void kelvora::detail::parallelDistances(std::vector<double>& distances,
                                        const OrientedPoints& points, const PointCloudPtr& cloud,
                                        FormTree* tree, std::uint64_t count,
                                        DiagnosticsSink* diagnostics) {
  checkDistanceInputs(distances, points, cloud, tree, count);
  progressErr() << "ParallelDistance start" << std::endl;

  if (count > 0) {
    // Everything the tree builds lazily is built here, on the calling thread,
    // so that no task of the loop waits behind a build lock: one query builds
    // the hierarchy and the distance accelerator (a kd-tree over the
    // triangles' reference points that seeds each closest-point query), which
    // a tree uses unless its owner turned it off. An explicit
    // accelerate_distance_queries() would rebuild an accelerator the caller
    // has already built.
    tree->closest_point_and_primitive(points[0].first);
  }

  const auto start = std::chrono::steady_clock::now();
  if (count > 0) {
    const FormTree& form = *tree;
    const OrientedPoints& list = points;
    double* const out = distances.data();
    pcl::PointXYZRGBA* const projected = cloud->points.data();
    // Each point still writes only its own slots, so the order of the
    // queries changes no result.
    const std::vector<std::size_t> order = spatialOrder(points, static_cast<std::size_t>(count));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, static_cast<std::size_t>(count)),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t k = range.begin(); k != range.end(); ++k) {
                          const std::size_t i = order[k];
                          Point3 q;
                          out[i] = signedDistance(form, list[i].first, list[i].second, q);
                          projected[i] =
                              makeCloudPoint(static_cast<float>(q.x()), static_cast<float>(q.y()),
                                             static_cast<float>(q.z()));
                        }
                      });
  }
  const auto end = std::chrono::steady_clock::now();

  const auto micros =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000;
  const double total = addDistanceTime(diagnostics, static_cast<double>(micros));
  progressErr() << "ParallelDistance end Time: " << total << std::endl;
}

std::vector<double> kelvora::detail::localGaussHeights(OrientedPoints& points, PointCloudPtr& cloud,
                                                       std::vector<double>& heights,
                                                       double firstCutOff, double secondCutOff) {
  progressOut() << "calcDistFromLocalGauss start" << std::endl;

  const std::size_t n = points.size();
  if (!cloud || cloud->size() != n || heights.size() < n) {
    throw std::invalid_argument("Kelvora calcDistFromLocalGauss: the point list holds " +
                                std::to_string(n) + " entries, but the cloud holds " +
                                std::to_string(cloud ? cloud->size() : 0) +
                                " points and the height vector " + std::to_string(heights.size()));
  }
  checkCutOff(firstCutOff, "first");
  checkCutOff(secondCutOff, "second");

  // A goes into the principal frame for the first pass; B keeps the
  // measurement's x and y and carries the first-pass heights into the second.
  PointCloudPtr frame(new PointCloud(*cloud));
  PointCloudPtr measured(new PointCloud(*frame));
  const Eigen::Matrix3f rotation = kelvora::detail::principalAxes(frame);
  const Eigen::Vector4f centroid = kelvora::detail::rotateAndZeroMeanHeight(frame, rotation);

  std::vector<double> result(frame->size(), 0.0);

  // The searches must skip non-finite points (an input NaN, or a point whose
  // first pass found no neighbour): PCL only filters them out of a cloud that
  // is not marked dense.
  const bool wasDense = frame->is_dense;
  frame->is_dense = false;
  measured->is_dense = false;

  pcl::KdTreeFLANN<pcl::PointXYZRGBA> search;
  search.setInputCloud(frame);
  {
    const PointCloud& a = *frame;
    PointCloud& b = *measured;
    forEachPoint(n, [&](std::size_t i, pcl::Indices& indices, std::vector<float>& squared) {
      heights[i] = smoothedAt(
          search, a.points[i], firstCutOff,
          [&a](pcl::index_t j) { return static_cast<double>(a.points[j].z); }, indices, squared);
      b.points[i].z = static_cast<float>(heights[i]);
    });
  }

  search.setInputCloud(measured);
  {
    // Every task reads the first-pass heights, never a neighbour's new value.
    const std::vector<double> firstPass(heights.begin(), heights.begin() + n);
    const PointCloud& b = *measured;
    forEachPoint(n, [&](std::size_t i, pcl::Indices& indices, std::vector<float>& squared) {
      heights[i] = smoothedAt(
          search, b.points[i], secondCutOff,
          [&firstPass](pcl::index_t j) { return firstPass[static_cast<std::size_t>(j)]; }, indices,
          squared);
    });
  }

  kelvora::detail::undoRotateAndZeroMeanHeight(frame, rotation, centroid);
  frame->is_dense = wasDense;
  pcl::copyPointCloud(*frame, *cloud);

  for (std::size_t i = 0; i < measured->size(); ++i) {
    measured->points[i].z = static_cast<float>(heights[i]);
  }
  kelvora::detail::colourBySignedValues(heights, measured);
  measured.reset();

  progressOut() << "calcDistFromLocalGauss start" << std::endl;
  return result;
}

std::vector<double> calcDistFromLocalGauss(OrientedPoints& points, PointCloudPtr& cloud,
                                           std::vector<double>& heights, std::uint64_t,
                                           std::vector<double>&, std::vector<double>&,
                                           std::vector<double>&, int, double, std::string,
                                           std::string, int, double firstCutOff,
                                           double secondCutOff) {
  return kelvora::detail::localGaussHeights(points, cloud, heights, firstCutOff, secondCutOff);
}
