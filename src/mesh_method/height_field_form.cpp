#include "mesh_method/height_field_form.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <Eigen/Dense>

#include "conditioning/plane_frame.h"
#include "grid/height_field.h"
#include "mesh_method/form_holes.h"

namespace kelvora::detail {
namespace {

using Triangle = std::array<std::uint32_t, 3>;

// A normal leaning further than this from the plane's normal is steep; a
// height field has few of them.
constexpr double kSteepDegrees = 60.0;
constexpr double kMaxSteepShare = 0.01;
// A triangle whose lifted normal leans further than this from the normals at
// its corners folds over or stands as a wall.
constexpr double kDisagreeDegrees = 60.0;
// A border edge longer than this many point spacings bridges a concave part
// of the footprint.
constexpr double kBorderEdgeSpacings = 3.0;
// Points closer than this many spacings in the plane sample one spot.
constexpr double kMergeSpacings = 0.25;

constexpr double kPi = 3.141592653589793;

bool isFinite(const Point3& p) {
  return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z());
}

Eigen::Vector3d asVector(const Point3& p) { return {p.x(), p.y(), p.z()}; }
Eigen::Vector3d asVector(const Vector3& v) { return {v.x(), v.y(), v.z()}; }

// Right-handed frame of the points' plane of least squares; the third axis
// is the plane's normal, turned to the side the summed normals point to.
struct Frame {
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  Eigen::Vector3d u, v, w;
};

Frame planeFrame(const OrientedPoints& points) {
  std::vector<Eigen::Vector3d> positions;
  positions.reserve(points.size());
  Eigen::Vector3d normals = Eigen::Vector3d::Zero();
  for (const auto& p : points) {
    positions.push_back(asVector(p.first));
    normals += asVector(p.second);
  }
  const PlaneFrame plane = principalPlaneFrame(positions);
  Frame frame;
  frame.centroid = plane.origin;
  frame.u = plane.axes.row(0).transpose();
  frame.v = plane.axes.row(1).transpose();
  frame.w = plane.axes.row(2).transpose();
  if (frame.w.dot(normals) < 0.0) {
    frame.v = -frame.v;
    frame.w = -frame.w;
  }
  return frame;
}

// Angle in degrees between two vectors; 0 when either is zero.
double angleDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const double norms = a.norm() * b.norm();
  if (!(norms > 0.0)) return 0.0;
  return std::acos(std::clamp(a.dot(b) / norms, -1.0, 1.0)) * 180.0 / kPi;
}

// The triangulation's edges: each edge (smaller index first) with the one or
// two triangles on it, sorted by edge.
struct EdgeUse {
  std::uint32_t a, b;
  std::size_t first, second;  // second = kNoTriangle on the hull
};
constexpr std::size_t kNoTriangle = std::numeric_limits<std::size_t>::max();

std::vector<EdgeUse> edgeUses(const std::vector<Triangle>& triangles) {
  std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::size_t>> sides;
  sides.reserve(3 * triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t p = triangles[t][k], q = triangles[t][(k + 1) % 3];
      sides.push_back({{std::min(p, q), std::max(p, q)}, t});
    }
  }
  std::sort(sides.begin(), sides.end());
  std::vector<EdgeUse> edges;
  for (std::size_t s = 0; s < sides.size(); ++s) {
    if (!edges.empty() && edges.back().a == sides[s].first.first &&
        edges.back().b == sides[s].first.second) {
      edges.back().second = sides[s].second;
    } else {
      edges.push_back({sides[s].first.first, sides[s].first.second, sides[s].second, kNoTriangle});
    }
  }
  return edges;
}

class Trimmer {
 public:
  Trimmer(const OrientedPoints& points, const std::vector<Triangle>& triangles,
          const std::vector<double>& planeU, const std::vector<double>& planeV)
      : points_(points), triangles_(triangles), u_(planeU), v_(planeV),
        edges_(edgeUses(triangles)), alive_(triangles.size(), 1),
        edgesOf_(triangles.size(), {kNoTriangle, kNoTriangle, kNoTriangle}) {
    for (std::size_t e = 0; e < edges_.size(); ++e) {
      for (std::size_t t : {edges_[e].first, edges_[e].second}) {
        if (t == kNoTriangle) continue;
        auto& slots = edgesOf_[t];
        *std::find(slots.begin(), slots.end(), kNoTriangle) = e;
      }
    }
  }

  const std::vector<EdgeUse>& edges() const { return edges_; }
  bool alive(std::size_t t) const { return alive_[t] != 0; }

  double planarLength(std::size_t e) const {
    return std::hypot(u_[edges_[e].a] - u_[edges_[e].b], v_[edges_[e].a] - v_[edges_[e].b]);
  }

  // The lifted triangle leans too far from the normals at its corners.
  bool disagrees(std::size_t t) const {
    const Triangle& c = triangles_[t];
    const Eigen::Vector3d a = asVector(points_[c[0]].first);
    const Eigen::Vector3d b = asVector(points_[c[1]].first);
    const Eigen::Vector3d d = asVector(points_[c[2]].first);
    const Eigen::Vector3d facet = (b - a).cross(d - a);
    std::array<std::uint32_t, 3> sorted = c;
    std::sort(sorted.begin(), sorted.end());
    Eigen::Vector3d normals = Eigen::Vector3d::Zero();
    for (std::uint32_t i : sorted) normals += asVector(points_[i].second);
    return angleDegrees(facet, normals) > kDisagreeDegrees;
  }

  // Takes triangles off the border, breadth first from the hull in triangle
  // order, while a border edge is longer than `bound` or the triangle
  // disagrees with the normals. Returns how many went.
  std::size_t trim(double bound) {
    std::deque<std::size_t> queue;
    for (std::size_t t = 0; t < triangles_.size(); ++t) queue.push_back(t);
    std::size_t taken = 0;
    while (!queue.empty()) {
      const std::size_t t = queue.front();
      queue.pop_front();
      if (!alive_[t] || !onBorder(t)) continue;
      bool off = disagrees(t);
      for (std::size_t e : edgesOf_[t]) {
        if (!off && isBorderEdge(e) && planarLength(e) > bound) off = true;
      }
      if (!off) continue;
      alive_[t] = 0;
      ++taken;
      for (std::size_t e : edgesOf_[t]) {
        const std::size_t other = edges_[e].first == t ? edges_[e].second : edges_[e].first;
        if (other != kNoTriangle && alive_[other]) queue.push_back(other);
      }
    }
    return taken;
  }

 private:
  bool isBorderEdge(std::size_t e) const {
    const EdgeUse& use = edges_[e];
    const int sides = (use.first != kNoTriangle && alive_[use.first]) +
                      (use.second != kNoTriangle && alive_[use.second]);
    return sides == 1;
  }
  bool onBorder(std::size_t t) const {
    for (std::size_t e : edgesOf_[t]) {
      if (isBorderEdge(e)) return true;
    }
    return false;
  }

  const OrientedPoints& points_;
  const std::vector<Triangle>& triangles_;
  const std::vector<double>& u_;
  const std::vector<double>& v_;
  std::vector<EdgeUse> edges_;
  std::vector<char> alive_;
  std::vector<std::array<std::size_t, 3>> edgesOf_;
};

double planarLength(const EdgeUse& e, const std::vector<double>& u, const std::vector<double>& v) {
  return std::hypot(u[e.a] - u[e.b], v[e.a] - v[e.b]);
}

// Median in-plane length of the triangulation's edges: the points' own
// spacing. Edges between the two centroids of a split voxel are a minority
// and do not move it.
double medianEdge(const std::vector<EdgeUse>& edges, const std::vector<double>& u,
                  const std::vector<double>& v) {
  std::vector<double> lengths;
  lengths.reserve(edges.size());
  for (const EdgeUse& e : edges) lengths.push_back(planarLength(e, u, v));
  if (lengths.empty()) return 0.0;
  const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
  std::nth_element(lengths.begin(), middle, lengths.end());
  return *middle;
}

// Points joined by an edge shorter than `bound` in the plane, transitively,
// become their mean (positions and summed normals), numbered in the order of
// their first point. A voxel that the face crosses at a voxel boundary gives
// two centroids a few micrometres apart in height and far closer than the
// spacing in the plane; kept apart, they would fold the form into a zigzag.
// Returns how many points went into another.
std::size_t mergeClose(OrientedPoints& points, const std::vector<EdgeUse>& edges,
                       const std::vector<double>& u, const std::vector<double>& v,
                       double bound) {
  std::vector<std::size_t> root(points.size());
  std::iota(root.begin(), root.end(), std::size_t{0});
  const auto find = [&root](std::size_t x) {
    while (root[x] != x) x = root[x] = root[root[x]];
    return x;
  };
  std::size_t merged = 0;
  for (const EdgeUse& e : edges) {
    if (!(planarLength(e, u, v) < bound)) continue;
    const std::size_t a = find(e.a), b = find(e.b);
    if (a == b) continue;
    root[std::max(a, b)] = std::min(a, b);
    ++merged;
  }
  if (merged == 0) return 0;
  std::vector<std::size_t> slot(points.size(), kNoTriangle);
  std::vector<Eigen::Vector3d> sums, normals;
  std::vector<double> counts;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t r = find(i);
    if (slot[r] == kNoTriangle) {
      slot[r] = sums.size();
      sums.push_back(Eigen::Vector3d::Zero());
      normals.push_back(Eigen::Vector3d::Zero());
      counts.push_back(0.0);
    }
    sums[slot[r]] += asVector(points[i].first);
    normals[slot[r]] += asVector(points[i].second);
    counts[slot[r]] += 1.0;
  }
  OrientedPoints means;
  means.reserve(sums.size());
  for (std::size_t k = 0; k < sums.size(); ++k) {
    const Eigen::Vector3d p = sums[k] / counts[k];
    means.emplace_back(Point3(p.x(), p.y(), p.z()),
                       Vector3(normals[k].x(), normals[k].y(), normals[k].z()));
  }
  points.swap(means);
  return merged;
}

// The kept triangles as a soup over compact vertex numbers. A point whose
// triangles form more than one fan (two parts of the triangulation touching
// at a corner) becomes one vertex per fan.
struct Soup {
  std::vector<Point3> positions;
  std::vector<std::array<std::size_t, 3>> facets;
  std::size_t splitVertices = 0;
};

Soup keptSoup(const OrientedPoints& points, const std::vector<Triangle>& triangles,
              const Trimmer& trimmer) {
  std::vector<std::size_t> kept;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    if (trimmer.alive(t)) kept.push_back(t);
  }
  // Corners (kept triangle k, corner c) numbered 3k + c; corners of one point
  // are joined across every edge their two triangles share.
  std::vector<std::size_t> root(3 * kept.size());
  std::iota(root.begin(), root.end(), std::size_t{0});
  const auto find = [&root](std::size_t x) {
    while (root[x] != x) x = root[x] = root[root[x]];
    return x;
  };
  const auto join = [&](std::size_t x, std::size_t y) {
    x = find(x);
    y = find(y);
    if (x != y) root[std::max(x, y)] = std::min(x, y);
  };
  std::vector<std::size_t> keptIndex(triangles.size(), kNoTriangle);
  for (std::size_t k = 0; k < kept.size(); ++k) keptIndex[kept[k]] = k;
  const auto cornerOf = [&](std::size_t k, std::uint32_t point) {
    const Triangle& t = triangles[kept[k]];
    return 3 * k + static_cast<std::size_t>(std::find(t.begin(), t.end(), point) - t.begin());
  };
  for (const EdgeUse& e : trimmer.edges()) {
    if (e.second == kNoTriangle || !trimmer.alive(e.first) || !trimmer.alive(e.second)) continue;
    const std::size_t k1 = keptIndex[e.first], k2 = keptIndex[e.second];
    join(cornerOf(k1, e.a), cornerOf(k2, e.a));
    join(cornerOf(k1, e.b), cornerOf(k2, e.b));
  }

  // One vertex per fan, numbered in order of the fan's first corner; the
  // positions come in point order within that.
  Soup soup;
  std::vector<std::size_t> vertexOfFan(root.size(), kNoTriangle);
  std::vector<std::size_t> firstFanOfPoint(points.size(), kNoTriangle);
  soup.facets.resize(kept.size());
  for (std::size_t corner = 0; corner < root.size(); ++corner) {
    const std::size_t fan = find(corner);
    const std::uint32_t point = triangles[kept[corner / 3]][corner % 3];
    if (vertexOfFan[fan] == kNoTriangle) {
      vertexOfFan[fan] = soup.positions.size();
      soup.positions.push_back(points[point].first);
      if (firstFanOfPoint[point] == kNoTriangle) {
        firstFanOfPoint[point] = fan;
      } else {
        ++soup.splitVertices;
      }
    }
    soup.facets[corner / 3][corner % 3] = vertexOfFan[fan];
  }
  return soup;
}

// The points' coordinates in the frame's plane, in double for the lengths,
// and their Delaunay triangles (in single precision, in a frame centred on
// the points: ample for millimetre spacings). Cloud point k is point k.
struct PlaneTriangulation {
  std::vector<double> u, v;
  std::vector<Triangle> triangles;
};

PlaneTriangulation triangulate(const OrientedPoints& points, const Frame& frame) {
  PlaneTriangulation t;
  t.u.resize(points.size());
  t.v.resize(points.size());
  PointCloud plane;
  plane.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d d = asVector(points[i].first) - frame.centroid;
    t.u[i] = d.dot(frame.u);
    t.v[i] = d.dot(frame.v);
    plane.push_back(makeCloudPoint(static_cast<float>(t.u[i]), static_cast<float>(t.v[i]),
                                   static_cast<float>(d.dot(frame.w))));
  }
  t.triangles =
      delaunayHeightField(plane, std::numeric_limits<double>::infinity()).triangles;
  return t;
}

}  // namespace

std::optional<SurfaceMesh> heightFieldForm(const OrientedPoints& meshPoints,
                                           HeightFieldFormReport* report) {
  HeightFieldFormReport local;
  HeightFieldFormReport& r = report ? *report : local;
  r = HeightFieldFormReport();

  OrientedPoints points;
  for (const auto& p : meshPoints) {
    if (isFinite(p.first)) points.push_back(p);
  }
  r.points = points.size();
  if (points.size() < 3 || points.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const Frame frame = planeFrame(points);

  std::size_t steep = 0;
  for (const auto& p : points) {
    const Eigen::Vector3d n = asVector(p.second);
    if (!(n.squaredNorm() > 0.0)) continue;
    const double lean = angleDegrees(n, frame.w);
    r.largestLeanDegrees = std::max(r.largestLeanDegrees, lean);
    if (lean > kSteepDegrees) ++steep;
  }
  r.steepShare = static_cast<double>(steep) / static_cast<double>(points.size());
  if (r.steepShare > kMaxSteepShare) return std::nullopt;

  PlaneTriangulation plane = triangulate(points, frame);
  if (plane.triangles.empty()) return std::nullopt;
  {
    const std::vector<EdgeUse> edges = edgeUses(plane.triangles);
    r.spacing = medianEdge(edges, plane.u, plane.v);
    r.merged = mergeClose(points, edges, plane.u, plane.v, kMergeSpacings * r.spacing);
  }
  if (r.merged > 0) plane = triangulate(points, frame);
  r.triangles = plane.triangles.size();
  if (plane.triangles.empty()) return std::nullopt;

  Trimmer trimmer(points, plane.triangles, plane.u, plane.v);
  r.edgeBound = kBorderEdgeSpacings * r.spacing;
  r.trimmed = trimmer.trim(r.edgeBound);
  for (std::size_t t = 0; t < plane.triangles.size(); ++t) {
    if (trimmer.alive(t) && trimmer.disagrees(t)) ++r.folded;
  }
  if (r.folded > 0 || r.trimmed == plane.triangles.size()) return std::nullopt;

  Soup soup = keptSoup(points, plane.triangles, trimmer);
  r.splitVertices = soup.splitVertices;
  SurfaceMesh form;
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(soup.positions, soup.facets, form);
  r.closedHoles = closeHoles(form);
  r.heightField = true;
  return form;
}

}  // namespace kelvora::detail
