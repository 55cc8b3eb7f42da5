#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CGAL/Polygon_mesh_processing/border.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/remesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/boost/graph/copy_face_graph.h>

#include "common/facet_reconstruction.h"
#include "common/memory_limits.h"
#include "common/progress.h"
#include "kelvora/variogram.h"
#include "mesh_method/remeshing.h"

namespace {

namespace PMP = CGAL::Polygon_mesh_processing;

// The form is rebuilt from thinned, fairly even points; the reconstruction's
// default radius ratio bound is strict enough there (the grid method, which
// meshes raw scans, relaxes it).
constexpr double kRadiusRatioBound = 5.0;
constexpr double kBeta = 0.52;

constexpr unsigned int kRemeshingIterations = 10;

// Peak memory per face of the remeshed surface: the working Surface_mesh, the
// remesher's status maps, edge queue and projection tree, the polyhedron the
// result is copied into and the copy handed back. Measured at about 1.05 kB
// per final face on a 270,000-face remeshing; doubled for the intermediate
// peaks and the allocator's slack.
constexpr double kBytesPerRemeshedFace = 2048.0;

// Ten iterations cost about 60 us of one core per final face, so a surface
// beyond this many faces keeps the caller waiting for more than a minute, and
// for many on a loaded machine. A form of evenly sized triangles never needs
// that many: the mesh points it is fitted to are thinned to about a
// millimetre, which a 50 mm x 50 mm scan covers with some 5,000 facets.
constexpr double kMaxRemeshedFaces = 1.0e6;

using WorkingMesh = CGAL::Surface_mesh<Point3>;

std::string lengthText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Faces the remeshing is expected to make: the area covered by equilateral
// triangles of side L, or the faces already there if the mesh is finer, plus
// one face per border split.
struct FaceEstimate {
  double area = 0.0;
  double faces = 0.0;
};

FaceEstimate estimateRemeshedFaces(const SurfaceMesh& mesh, double targetEdgeLength) {
  double area = 0.0;
  double borderLength = 0.0;
  for (auto facet = mesh.facets_begin(); facet != mesh.facets_end(); ++facet) {
    const auto start = facet->halfedge();
    if (!facet->is_triangle()) {
      throw std::invalid_argument("Kelvora remesh needs a triangle mesh; a facet has " +
                                  std::to_string(facet->facet_degree()) + " corners");
    }
    const Point3& a = start->vertex()->point();
    const Point3& b = start->next()->vertex()->point();
    const Point3& c = start->next()->next()->vertex()->point();
    for (const Point3* p : {&a, &b, &c}) {
      if (!std::isfinite(p->x()) || !std::isfinite(p->y()) || !std::isfinite(p->z())) {
        throw std::invalid_argument(
            "Kelvora remesh needs finite vertex coordinates; a facet has a corner at (" +
            lengthText(p->x()) + ", " + lengthText(p->y()) + ", " + lengthText(p->z()) + ")");
      }
    }
    area += std::sqrt(CGAL::squared_area(a, b, c));
    auto h = start;
    do {
      if (h->opposite()->is_border()) {
        borderLength += std::sqrt(CGAL::squared_distance(h->vertex()->point(),
                                                         h->opposite()->vertex()->point()));
      }
      h = h->next();
    } while (h != start);
  }
  const double faceArea = targetEdgeLength * targetEdgeLength * std::sqrt(3.0) / 4.0;
  const double fromArea = area / faceArea;
  const double existing = static_cast<double>(mesh.size_of_facets());
  return {area, std::max(fromArea, existing) + borderLength / targetEdgeLength};
}

// Refuses lengths for which the remeshing would never end, exhaust memory or
// run for many minutes, before the mesh is touched.
void checkRemeshable(const SurfaceMesh& mesh, double targetEdgeLength) {
  if (!(targetEdgeLength > 0.0) || !std::isfinite(targetEdgeLength)) {
    throw std::invalid_argument(
        "Kelvora remesh needs a positive finite target edge length, got " +
        lengthText(targetEdgeLength));
  }
  const FaceEstimate estimate = estimateRemeshedFaces(mesh, targetEdgeLength);
  const std::string what = "Kelvora remesh: a target edge length of " +
                           lengthText(targetEdgeLength) + " m over a mesh area of " +
                           lengthText(estimate.area) + " m^2 would make about " +
                           lengthText(estimate.faces) + " faces";
  const double bytes = estimate.faces * kBytesPerRemeshedFace;
  if (!kelvora::detail::fitsInMemory(bytes)) {
    throw std::length_error(what + ": " + kelvora::detail::notEnoughMemoryText("them", bytes));
  }
  if (estimate.faces > kMaxRemeshedFaces) {
    throw std::length_error(what + ", more than the limit of " +
                            std::to_string(static_cast<long long>(kMaxRemeshedFaces)) +
                            " faces; choose a longer edge length");
  }
}

// Facets sharing a vertex whose normals are further apart than this (about
// 172 degrees) lie folded flat onto each other.
constexpr double kFlatFoldCosine = -0.99;

// Interior vertices of three facets folded flat: two of them face almost
// opposite ways, so the vertex lies nearly in the plane of its three
// neighbours but outside their triangle. The relaxation moves such a vertex
// to its neighbours' centroid within that plane; once the remeshing has left
// the three neighbours on one line (a split midpoint between the other two),
// that centroid is the midpoint itself, every facet around the vertex loses
// its area, and CGAL's check of the move reads its constraint map at a null
// halfedge and the process dies. Ordinary advancing-front forms of rough and
// section faces fold too, and some of their vertices of more facets fold
// flat, but none of their three-facet vertices does.
std::size_t countFlatFoldedVertices(const WorkingMesh& mesh) {
  std::size_t count = 0;
  std::vector<WorkingMesh::Face_index> star;
  for (const auto v : mesh.vertices()) {
    if (mesh.is_isolated(v) || mesh.is_border(v, false) || mesh.degree(v) != 3) continue;
    star.clear();
    for (const auto f : CGAL::faces_around_target(mesh.halfedge(v), mesh)) {
      if (f != WorkingMesh::null_face()) star.push_back(f);
    }
    std::vector<Vector3> normals;
    normals.reserve(star.size());
    for (const auto f : star) normals.push_back(PMP::compute_face_normal(f, mesh));
    bool flat = false;
    for (std::size_t i = 0; i < normals.size() && !flat; ++i) {
      for (std::size_t j = i + 1; j < normals.size() && !flat; ++j) {
        flat = normals[i] * normals[j] < kFlatFoldCosine;
      }
    }
    if (flat) ++count;
  }
  return count;
}

}  // namespace

SurfaceMesh createDenseMesh(SurfaceMesh mesh, OrientedPoints& points, int /*runIndex*/,
                            std::string /*outputDir*/, std::string /*outputName*/) {
  return kelvora::detail::denseForm(std::move(mesh), points);
}

SurfaceMesh remesh(SurfaceMesh& mesh, int /*runIndex*/, double targetEdgeLength,
                   std::string /*outputDir*/, std::string /*outputName*/, bool /*flag*/) {
  return kelvora::detail::remeshForm(mesh, targetEdgeLength);
}

namespace kelvora::detail {

SurfaceMesh denseForm(SurfaceMesh mesh, const OrientedPoints& points) {
  std::ostream& out = kelvora::detail::progressOut();
  out << "createDenseMesh start" << std::endl;

  std::vector<Point3> positions;
  std::vector<Vector3> normals;
  positions.reserve(points.size());
  normals.reserve(points.size());
  for (const auto& point : points) {
    positions.push_back(point.first);
    normals.push_back(point.second);
  }
  const std::vector<kelvora::detail::Facet> facets =
      kelvora::detail::reconstructFacets(positions, kRadiusRatioBound, kBeta, normals);
  out << facets.size() << " facet(s) generated by reconstruction." << std::endl;

  // Every point becomes a vertex, used or not; add_face skips facets that
  // would make the surface non-manifold.
  PMP::polygon_soup_to_polygon_mesh(positions, facets, mesh);

  out << "createDenseMesh end" << std::endl;
  return mesh;
}

SurfaceMesh remeshForm(SurfaceMesh& mesh, double targetEdgeLength) {
  std::ostream& out = kelvora::detail::progressOut();
  out << "remesh start" << std::endl;
  checkRemeshable(mesh, targetEdgeLength);

  WorkingMesh working;
  CGAL::copy_face_graph(mesh, working);
  mesh.clear();

  // Protected edges are neither split nor collapsed, so the border must reach
  // the target length before the remeshing starts.
  std::vector<WorkingMesh::Halfedge_index> borderHalfedges;
  PMP::border_halfedges(faces(working), working, std::back_inserter(borderHalfedges));
  std::vector<WorkingMesh::Edge_index> borderEdges;
  borderEdges.reserve(borderHalfedges.size());
  for (const auto h : borderHalfedges) borderEdges.push_back(working.edge(h));
  PMP::split_long_edges(borderEdges, targetEdgeLength, working);

  // A form with vertices folded flat is remeshed without the tangential
  // relaxation, which could not survive them; splits, collapses, flips and
  // the projection onto the form still run.
  const std::size_t flatFolds = countFlatFoldedVertices(working);
  const unsigned int relaxationSteps = flatFolds == 0 ? 1 : 0;
  if (flatFolds > 0) {
    out << "remesh    " << flatFolds
        << " vertex star(s) of the form fold flat; remeshing without tangential relaxation"
        << std::endl;
  }

  // num_faces counts the slots, faces marked as removed included.
  out << "remesh    Start remeshing of advancing_front.off (" << working.num_faces()
      << " faces)..." << std::endl;
  PMP::isotropic_remeshing(faces(working), targetEdgeLength, working,
                           PMP::parameters::number_of_iterations(kRemeshingIterations)
                               .protect_constraints(true)
                               .number_of_relaxation_steps(relaxationSteps));

  CGAL::copy_face_graph(working, mesh);
  out << "remesh end (" << working.num_faces() << " faces)..." << std::endl;
  return mesh;
}

}  // namespace kelvora::detail
