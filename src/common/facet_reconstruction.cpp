#include "common/facet_reconstruction.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>

#include <CGAL/Advancing_front_surface_reconstruction.h>
#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_data_structure_3.h>

namespace kelvora::detail::afsr {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
static_assert(std::is_same_v<Kernel::Point_3, Point3>, "the input points are the kernel's");

// A vertex or cell of the reconstruction's triangulation with a creation
// stamp. Without one, the triangulation compares and hashes its handles by
// address: its facet iterator visits each facet from the cell at the higher
// address, so the reconstruction's cached radii came out of different
// roundings from call to call, and vertex removal hashed by address too. The
// container numbers stamped elements in creation order instead. The stamp is
// left unset by the constructors on purpose: the container marks a fresh slot
// with -1 before it constructs the element there, and keeps the stamp of a
// reused slot.
template <typename Base>
class Stamped : public Base {
 public:
  template <typename Tds2>
  struct Rebind_TDS {
    using Other = Stamped<typename Base::template Rebind_TDS<Tds2>::Other>;
  };
  using Base::Base;
  Stamped() {}  // user-provided, so that value-initialisation leaves the stamp alone

  using Has_timestamp = CGAL::Tag_true;
  std::size_t time_stamp() const { return timeStamp_; }
  void set_time_stamp(const std::size_t& stamp) { timeStamp_ = stamp; }

 private:
  std::size_t timeStamp_;
};

using Triangulation = CGAL::Delaunay_triangulation_3<
    Kernel, CGAL::Triangulation_data_structure_3<
                Stamped<CGAL::Advancing_front_surface_reconstruction_vertex_base_3<Kernel>>,
                Stamped<CGAL::Advancing_front_surface_reconstruction_cell_base_3<Kernel>>>>;
using Reconstruction = CGAL::Advancing_front_surface_reconstruction<Triangulation>;
using IoEdge = Triangulation::Vertex::IO_edge_type;
using RadiusPtr = Triangulation::Vertex::Radius_ptr_type;

// The two input indices of a border edge, smaller first. The edge record may
// be rewritten while it waits, but always for the same two vertices.
inline std::pair<std::size_t, std::size_t> edgeKey(const IoEdge& edge) {
  const auto& e = edge.first.first;
  const std::size_t a = e.first->vertex(e.second)->id();
  const std::size_t b = e.first->vertex(e.third)->id();
  return {std::min(a, b), std::max(a, b)};
}

}  // namespace kelvora::detail::afsr

// The reconstruction keeps its border edges in a std::set of (priority, edge
// record address) and takes the first one next. Many edges share a priority
// (every candidate on standby has the same one), so the allocator's addresses
// chose among them. Equal priorities are ordered by the edges' input indices
// instead; the address only separates two records of one edge. The
// specialisation is for our own triangulation's records alone.
template <>
struct std::less<kelvora::detail::afsr::RadiusPtr> {
  bool operator()(const kelvora::detail::afsr::RadiusPtr& a,
                  const kelvora::detail::afsr::RadiusPtr& b) const {
    if (a.first < b.first) return true;
    if (b.first < a.first) return false;
    const auto keyA = kelvora::detail::afsr::edgeKey(*a.second);
    const auto keyB = kelvora::detail::afsr::edgeKey(*b.second);
    if (keyA != keyB) return keyA < keyB;
    return std::less<const void*>()(a.second, b.second);
  }
};

namespace kelvora::detail {
namespace {

// The reconstruction on our triangulation; the points keep their indices.
std::vector<Facet> advancingFrontFacets(const std::vector<Point3>& points,
                                        double radiusRatioBound, double beta) {
  std::vector<std::pair<Point3, std::size_t>> numbered;
  numbered.reserve(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) numbered.emplace_back(points[k], k);
  afsr::Triangulation triangulation(numbered.begin(), numbered.end());
  triangulation.infinite_vertex()->id() = std::numeric_limits<std::size_t>::max();
  afsr::Reconstruction reconstruction(triangulation);  // lifts points in a plane into 3-D
  reconstruction.run(radiusRatioBound, beta);
  // Points on a line span no surface (and the facet writer would say so on
  // standard error).
  if (triangulation.dimension() < 3) return {};
  std::vector<Facet> facets;
  CGAL::write_triple_indices(std::back_inserter(facets), reconstruction);
  return facets;
}

// Twice the area of the facet's projection onto the xy plane, positive when
// the facet runs counter-clockwise seen from above. Swapping the last two
// vertices negates it exactly.
double upwardArea(const std::vector<Point3>& points, const Facet& facet) {
  const Point3& a = points[facet[0]];
  const Point3& b = points[facet[1]];
  const Point3& c = points[facet[2]];
  return (b.x() - a.x()) * (c.y() - a.y()) - (c.x() - a.x()) * (b.y() - a.y());
}

// Twice the facet's area times its agreement with the summed directions of its
// corners. The corners' directions are added in index order and the cross
// product's terms are antisymmetric, so swapping the last two vertices negates
// it exactly, as for upwardArea.
double facingAgreement(const std::vector<Point3>& points, const std::vector<Vector3>& facing,
                       const Facet& facet) {
  const Point3& a = points[facet[0]];
  const Point3& b = points[facet[1]];
  const Point3& c = points[facet[2]];
  const double ux = b.x() - a.x(), uy = b.y() - a.y(), uz = b.z() - a.z();
  const double vx = c.x() - a.x(), vy = c.y() - a.y(), vz = c.z() - a.z();
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  const std::size_t low = std::min(facet[1], facet[2]), high = std::max(facet[1], facet[2]);
  const Vector3 direction = facing[facet[0]] + facing[low] + facing[high];
  return nx * direction.x() + ny * direction.y() + nz * direction.z();
}

// The reconstruction returns the same triangles every time, but their order,
// the first vertex of each triple and the orientation of each connected piece
// follow the order of its internal structures. add_face and every
// later pass over the facets depend on all three, so they are fixed here.
void canonicalise(std::vector<Facet>& facets, const std::vector<Point3>& points,
                  const std::vector<Vector3>& facing) {
  const auto vertexSet = [](Facet f) {
    std::sort(f.begin(), f.end());
    return f;
  };
  for (Facet& f : facets) {
    std::rotate(f.begin(), std::min_element(f.begin(), f.end()), f.end());
  }
  std::sort(facets.begin(), facets.end(), [&](const Facet& a, const Facet& b) {
    const Facet setA = vertexSet(a), setB = vertexSet(b);
    return setA != setB ? setA < setB : a < b;
  });

  std::vector<std::size_t> piece(facets.size());
  std::iota(piece.begin(), piece.end(), std::size_t{0});
  const auto root = [&](std::size_t k) {
    while (piece[k] != k) k = piece[k] = piece[piece[k]];
    return k;
  };
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::size_t>> edges;
  edges.reserve(3 * facets.size());
  for (std::size_t k = 0; k < facets.size(); ++k) {
    for (std::size_t e = 0; e < 3; ++e) {
      const std::size_t u = facets[k][e], v = facets[k][(e + 1) % 3];
      edges.push_back({{std::min(u, v), std::max(u, v)}, k});
    }
  }
  std::sort(edges.begin(), edges.end());
  for (std::size_t e = 1; e < edges.size(); ++e) {
    if (edges[e].first == edges[e - 1].first) {
      piece[root(edges[e].second)] = root(edges[e - 1].second);
    }
  }

  // Summed in facet order, so a flipped piece gives exactly the negated sums.
  const bool hasFacing = !facing.empty();
  std::vector<double> agreement(hasFacing ? facets.size() : 0, 0.0);
  std::vector<double> area(facets.size(), 0.0);
  for (std::size_t k = 0; k < facets.size(); ++k) {
    const std::size_t r = root(k);
    if (hasFacing) agreement[r] += facingAgreement(points, facing, facets[k]);
    area[r] += upwardArea(points, facets[k]);
  }
  std::vector<int> turn(facets.size(), 0);  // per piece: +1 keep, -1 flip
  for (std::size_t k = 0; k < facets.size(); ++k) {
    const std::size_t r = root(k);
    if (turn[r] == 0) {
      // A NaN sum (a NaN direction) would keep whatever CGAL handed over.
      double decisive = 0.0;
      if (hasFacing && std::isfinite(agreement[r])) decisive = agreement[r];
      if (decisive == 0.0 && std::isfinite(area[r])) decisive = area[r];
      turn[r] = decisive < 0.0 || (decisive == 0.0 && facets[k][1] > facets[k][2]) ? -1 : 1;
    }
    if (turn[r] < 0) std::swap(facets[k][1], facets[k][2]);
  }
}

}  // namespace

std::vector<Facet> reconstructFacets(const std::vector<Point3>& points, double radiusRatioBound,
                                     double beta, const std::vector<Vector3>& facing) {
  std::vector<std::size_t> finiteIndices;
  finiteIndices.reserve(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Point3& p = points[k];
    if (std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z())) {
      finiteIndices.push_back(k);
    }
  }

  // A NaN or infinite coordinate has no place in the underlying Delaunay
  // triangulation, so such points are left out and stay unused.
  const bool allFinite = finiteIndices.size() == points.size();
  std::vector<Point3> finitePoints;
  if (!allFinite) {
    finitePoints.reserve(finiteIndices.size());
    for (std::size_t k : finiteIndices) finitePoints.push_back(points[k]);
  }
  const std::vector<Point3>& input = allFinite ? points : finitePoints;

  std::vector<Facet> facets = advancingFrontFacets(input, radiusRatioBound, beta);
  if (!allFinite) {
    for (Facet& facet : facets) {
      for (std::size_t& index : facet) index = finiteIndices[index];
    }
  }
  canonicalise(facets, points, facing);
  return facets;
}

}  // namespace kelvora::detail
