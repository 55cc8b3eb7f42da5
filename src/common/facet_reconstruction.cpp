#include "common/facet_reconstruction.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <utility>

#include <CGAL/Advancing_front_surface_reconstruction.h>

namespace kelvora::detail {
namespace {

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
// follow the addresses its cells got from the allocator. add_face and every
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

  std::vector<Facet> facets;
  CGAL::advancing_front_surface_reconstruction(input.begin(), input.end(),
                                               std::back_inserter(facets), radiusRatioBound,
                                               beta);
  if (!allFinite) {
    for (Facet& facet : facets) {
      for (std::size_t& index : facet) index = finiteIndices[index];
    }
  }
  canonicalise(facets, points, facing);
  return facets;
}

}  // namespace kelvora::detail
