#include <cmath>
#include <ostream>
#include <vector>

#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>

#include "common/diagnostics_sink.h"
#include "common/facet_reconstruction.h"
#include "grid/grid_trace.h"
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

// Sum of the edge lengths met walking from the facet's reference halfedge
// round to it again, without the closing edge: two edges of a triangle.
double facetWalkLength(SurfaceMesh::Facet_const_handle facet) {
  const auto start = facet->halfedge();
  double length = 0.0;
  auto from = start;
  for (auto to = from->next(); to != start; from = to, to = to->next()) {
    length += kelvora::detail::pointDistance(from->vertex()->point(), to->vertex()->point());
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
  const std::vector<kelvora::detail::Facet> facets =
      kelvora::detail::reconstructFacets(points, kRadiusRatioBound, kBeta);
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

double kelvora::detail::pointDistance(Point3 p, Point3 q) {
  const double dx = p.x() - q.x();
  const double dy = p.y() - q.y();
  const double dz = p.z() - q.z();
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double distance(Point3 p, Point3 q) { return kelvora::detail::pointDistance(p, q); }

SurfaceMesh deleteLargeTriangles(SurfaceMesh mesh) {
  removeLargeFacets(mesh);
  return mesh;
}

SurfaceMesh denseMesh(PointCloudPtr& cloud) {
  kelvora::detail::DiagnosticsSink diagnostics = kelvora::detail::DiagnosticsSink::legacy();
  return kelvora::detail::denseMesh(cloud, &diagnostics);
}

SurfaceMesh kelvora::detail::denseMesh(PointCloudPtr& cloud, const DiagnosticsSink* diagnostics) {
  kelvora::detail::progressOut() << "denseMesh start size: " << cloud->size() << std::endl;
  SurfaceMesh mesh = reconstructSurface(*cloud);
  removeLargeFacets(mesh);
  if (diagnostics != nullptr) diagnostics->mesh("denseGrid.off", mesh);
  kelvora::detail::progressOut() << "denseMesh end" << std::endl;
  return mesh;
}
