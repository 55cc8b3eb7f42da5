#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <iterator>
#include <numeric>
#include <utility>
#include <vector>

#include <CGAL/Advancing_front_surface_reconstruction.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>

#include "files/intermediate_files.h"
#include "kelvora/grid.h"
#include "common/progress.h"

namespace {

// Facets whose measured walk is longer than this (metres) are dropped; the
// probes of the sampling stage then see a hole there.
constexpr double kLargeTriangleThreshold = 0.002;

// Candidates outside the beta-wedge are accepted up to this radius ratio. A
// bound well above the reconstruction's default of 5 keeps irregularly sampled
// areas closed, leaving fewer holes for the grid stages to fill.
constexpr double kRadiusRatioBound = 20.0;
constexpr double kBeta = 0.52;

using Facet = std::array<std::size_t, 3>;

// Sum of the edge lengths met walking from the facet's reference halfedge
// round to it again, without the closing edge: two edges of a triangle.
double facetWalkLength(SurfaceMesh::Facet_const_handle facet) {
  const auto start = facet->halfedge();
  double length = 0.0;
  auto from = start;
  for (auto to = from->next(); to != start; from = to, to = to->next()) {
    length += distance(from->vertex()->point(), to->vertex()->point());
  }
  return length;
}

// The size filter in place, with its progress lines. denseMesh calls this
// directly: a polyhedron has no move constructor, so handing the mesh through
// the by-value interface would cost two full copies.
void removeLargeFacets(SurfaceMesh& mesh) {
  kelvora::detail::progressOut() << "deleteLargeTriangles start " << std::endl;
  for (auto facet = mesh.facets_begin(); facet != mesh.facets_end();) {
    const auto current = facet++;
    if (facetWalkLength(current) > kLargeTriangleThreshold) {
      mesh.erase_facet(current->halfedge());
    }
  }
  kelvora::detail::progressOut() << "deleteLargeTriangles end " << std::endl;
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

// The reconstruction returns the same triangles every time, but their order,
// the first vertex of each triple and the orientation of each connected piece
// follow the addresses its cells got from the allocator. add_face and the size
// filter depend on all three, so they are fixed here: each triple starts at its
// smallest index, facets are sorted by vertex set, and each edge-connected
// piece faces upwards (the cloud is levelled; a piece without net projected
// area follows the index order of its first facet).
void canonicalise(std::vector<Facet>& facets, const std::vector<Point3>& points) {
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

  // Summed in facet order, so a flipped piece gives exactly the negated sum.
  std::vector<double> area(facets.size(), 0.0);
  for (std::size_t k = 0; k < facets.size(); ++k) area[root(k)] += upwardArea(points, facets[k]);
  std::vector<int> turn(facets.size(), 0);  // per piece: +1 keep, -1 flip
  for (std::size_t k = 0; k < facets.size(); ++k) {
    const std::size_t r = root(k);
    if (turn[r] == 0) {
      turn[r] = area[r] < 0.0 || (area[r] == 0.0 && facets[k][1] > facets[k][2]) ? -1 : 1;
    }
    if (turn[r] < 0) std::swap(facets[k][1], facets[k][2]);
  }
}

// Advancing-front facets over the points, as indices into `points`. Only
// finite points take part: a NaN or infinite coordinate has no place in the
// underlying Delaunay triangulation. The others stay unused (isolated).
std::vector<Facet> reconstructFacets(const std::vector<Point3>& points) {
  std::vector<std::size_t> finiteIndices;
  finiteIndices.reserve(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Point3& p = points[k];
    if (std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z())) {
      finiteIndices.push_back(k);
    }
  }

  const bool allFinite = finiteIndices.size() == points.size();
  std::vector<Point3> finitePoints;
  if (!allFinite) {
    finitePoints.reserve(finiteIndices.size());
    for (std::size_t k : finiteIndices) finitePoints.push_back(points[k]);
  }
  const std::vector<Point3>& input = allFinite ? points : finitePoints;

  std::vector<Facet> facets;
  CGAL::advancing_front_surface_reconstruction(input.begin(), input.end(),
                                               std::back_inserter(facets), kRadiusRatioBound,
                                               kBeta);
  if (!allFinite) {
    for (Facet& facet : facets) {
      for (std::size_t& index : facet) index = finiteIndices[index];
    }
  }
  canonicalise(facets, points);
  return facets;
}

// Polyhedron whose vertices are all cloud points in cloud order, used by a
// facet or not, with the reconstructed facets.
SurfaceMesh reconstructSurface(const PointCloud& cloud) {
  std::vector<Point3> points;
  points.reserve(cloud.size());
  for (const auto& p : cloud.points) {
    points.emplace_back(p.x, p.y, p.z);
  }

  kelvora::detail::progressOut() << "denseMesh  advancing_front_surface_reconstruction start"
                                 << std::endl;
  const std::vector<Facet> facets = reconstructFacets(points);
  kelvora::detail::progressOut() << "denseMesh  advancing_front_surface_reconstruction end"
                                 << std::endl;

  kelvora::detail::progressOut() << "denseMesh  polygon_soup_to_polygon_mesh start" << std::endl;
  SurfaceMesh mesh;
  // Facets that would make the surface non-manifold are skipped by add_face.
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, mesh);
  kelvora::detail::progressOut() << "denseMesh  polygon_soup_to_polygon_mesh end" << std::endl;
  return mesh;
}

}  // namespace

double distance(Point3 p, Point3 q) {
  const double dx = p.x() - q.x();
  const double dy = p.y() - q.y();
  const double dz = p.z() - q.z();
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

SurfaceMesh deleteLargeTriangles(SurfaceMesh mesh) {
  removeLargeFacets(mesh);
  return mesh;
}

SurfaceMesh denseMesh(PointCloudPtr& cloud) {
  kelvora::detail::progressOut() << "denseMesh start size: " << cloud->size() << std::endl;
  SurfaceMesh mesh = reconstructSurface(*cloud);
  removeLargeFacets(mesh);
  kelvora::detail::saveOptionalMesh(mesh, "denseGrid.off");
  kelvora::detail::progressOut() << "denseMesh end" << std::endl;
  return mesh;
}
