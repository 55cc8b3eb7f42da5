#include "mesh_method/form_holes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Polyhedron_items_with_id_3.h>
#include <Eigen/Dense>

#include "conditioning/plane_frame.h"

namespace kelvora::detail {
namespace {

namespace PMP = CGAL::Polygon_mesh_processing;

using Halfedge = SurfaceMesh::Halfedge_handle;
using Vertex = SurfaceMesh::Vertex_handle;
using Facet = SurfaceMesh::Facet_handle;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

Eigen::Vector3d asVector(const Point3& p) { return {p.x(), p.y(), p.z()}; }

// The plane of least squares through `points` (rows of `axes`: the two
// in-plane directions, largest spread first, then the normal); the identity
// frame about the origin for fewer than three points.
PlaneFrame planeOf(const std::vector<Eigen::Vector3d>& points) {
  return points.size() >= 3 ? principalPlaneFrame(points) : PlaneFrame();
}

// Edge-connected pieces: the piece number of every facet, by facet id.
std::vector<std::size_t> facetPieces(SurfaceMesh& mesh) {
  std::vector<std::size_t> piece(mesh.size_of_facets(), kNone);
  std::size_t next = 0;
  std::vector<Facet> stack;
  for (Facet start = mesh.facets_begin(); start != mesh.facets_end(); ++start) {
    if (piece[start->id()] != kNone) continue;
    piece[start->id()] = next;
    stack.push_back(start);
    while (!stack.empty()) {
      const Facet f = stack.back();
      stack.pop_back();
      Halfedge h = f->halfedge();
      do {
        const Halfedge across = h->opposite();
        if (!across->is_border() && piece[across->facet()->id()] == kNone) {
          piece[across->facet()->id()] = next;
          stack.push_back(across->facet());
        }
        h = h->next();
      } while (h != f->halfedge());
    }
    ++next;
  }
  return piece;
}

// The piece of a vertex that some facet uses; kNone for an isolated vertex.
std::size_t pieceOfVertex(Vertex v, const std::vector<std::size_t>& piece) {
  Halfedge h = v->halfedge();
  if (h == Halfedge()) return kNone;
  if (h->is_border()) h = h->opposite();
  if (h->is_border()) return kNone;
  return piece[h->facet()->id()];
}

double shoelaceArea(const BorderCycle& cycle, const PlaneFrame& frame) {
  double twice = 0.0;
  const std::size_t n = cycle.halfedges.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Vector3d a = asVector(cycle.halfedges[k]->vertex()->point()) - frame.origin;
    const Eigen::Vector3d b =
        asVector(cycle.halfedges[(k + 1) % n]->vertex()->point()) - frame.origin;
    const Eigen::Vector3d u = frame.axes.row(0).transpose();
    const Eigen::Vector3d v = frame.axes.row(1).transpose();
    const double ua = a.dot(u), va = a.dot(v);
    const double ub = b.dot(u), vb = b.dot(v);
    twice += ua * vb - ub * va;
  }
  return 0.5 * std::fabs(twice);
}

// Vertices within `rings` edges of the hole's border, the border first, in
// breadth-first order from the border's own order.
std::vector<Vertex> ringsAroundBorder(SurfaceMesh& mesh, const BorderCycle& cycle, int rings) {
  std::vector<char> seen(mesh.size_of_vertices(), 0);
  std::vector<Vertex> found;
  for (const Halfedge h : cycle.halfedges) {
    const Vertex v = h->vertex();
    if (!seen[v->id()]) {
      seen[v->id()] = 1;
      found.push_back(v);
    }
  }
  std::size_t layerBegin = 0;
  for (int ring = 0; ring < rings; ++ring) {
    const std::size_t layerEnd = found.size();
    for (std::size_t k = layerBegin; k < layerEnd; ++k) {
      const Halfedge start = found[k]->halfedge();
      Halfedge h = start;
      do {
        const Vertex neighbour = h->opposite()->vertex();
        if (!seen[neighbour->id()]) {
          seen[neighbour->id()] = 1;
          found.push_back(neighbour);
        }
        h = h->next()->opposite();  // the next halfedge into the same vertex
      } while (h != start);
    }
    layerBegin = layerEnd;
  }
  return found;
}

// Height w = c0 + c1 u + c2 v + c3 u^2 + c4 u v + c5 v^2 over the hole's
// plane, fitted by least squares to the vertices around it (a plane when they
// do not determine a quadric). u and v are scaled by the samples' spread so
// that the columns are of one size.
class HeightSurface {
 public:
  explicit HeightSurface(const std::vector<Eigen::Vector3d>& samples)
      : frame_(planeOf(samples)) {
    const std::size_t n = samples.size();
    double spread = 0.0;
    for (const auto& p : samples) spread += (p - frame_.origin).squaredNorm();
    scale_ = n > 0 && spread > 0.0 ? std::sqrt(spread / static_cast<double>(n)) : 1.0;
    for (int columns : {6, 3}) {
      if (n < static_cast<std::size_t>(columns)) continue;
      Eigen::MatrixXd a(static_cast<Eigen::Index>(n), columns);
      Eigen::VectorXd w(static_cast<Eigen::Index>(n));
      for (std::size_t k = 0; k < n; ++k) {
        const Eigen::Vector3d local = frame_.axes * (samples[k] - frame_.origin);
        a.row(static_cast<Eigen::Index>(k)) = terms(local, columns);
        w(static_cast<Eigen::Index>(k)) = local.z();
      }
      const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
      if (qr.rank() < columns) continue;
      coefficients_ = qr.solve(w);
      return;
    }
    coefficients_ = Eigen::VectorXd::Zero(1);  // the plane itself
  }

  // p moved along the plane's normal onto the surface.
  Point3 lift(const Point3& p) const {
    Eigen::Vector3d local = frame_.axes * (asVector(p) - frame_.origin);
    local.z() = terms(local, static_cast<int>(coefficients_.size())).dot(coefficients_);
    const Eigen::Vector3d back = frame_.origin + frame_.axes.transpose() * local;
    return {back.x(), back.y(), back.z()};
  }

 private:
  Eigen::RowVectorXd terms(const Eigen::Vector3d& local, int columns) const {
    const double u = local.x() / scale_, v = local.y() / scale_;
    Eigen::RowVectorXd row(columns);
    row(0) = 1.0;
    if (columns >= 3) {
      row(1) = u;
      row(2) = v;
    }
    if (columns >= 6) {
      row(3) = u * u;
      row(4) = u * v;
      row(5) = v * v;
    }
    return row;
  }

  PlaneFrame frame_;
  double scale_ = 1.0;
  Eigen::VectorXd coefficients_;
};

}  // namespace

std::vector<BorderCycle> findBorderCycles(SurfaceMesh& mesh) {
  CGAL::set_halfedgeds_items_id(mesh);
  const std::vector<std::size_t> piece = facetPieces(mesh);

  std::vector<BorderCycle> cycles;
  std::vector<char> walked(mesh.size_of_halfedges(), 0);
  for (Halfedge start = mesh.halfedges_begin(); start != mesh.halfedges_end(); ++start) {
    if (!start->is_border() || walked[start->id()]) continue;
    BorderCycle cycle;
    cycle.component = piece[start->opposite()->facet()->id()];
    Halfedge h = start;
    do {
      walked[h->id()] = 1;
      cycle.halfedges.push_back(h);
      cycle.length += std::sqrt(
          CGAL::squared_distance(h->vertex()->point(), h->opposite()->vertex()->point()));
      h = h->next();
    } while (h != start);
    cycles.push_back(std::move(cycle));
  }
  if (cycles.empty()) return cycles;

  const std::size_t pieces =
      piece.empty() ? 0 : *std::max_element(piece.begin(), piece.end()) + 1;
  std::vector<std::vector<Eigen::Vector3d>> piecePoints(pieces);
  for (Vertex v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v) {
    const std::size_t p = pieceOfVertex(v, piece);
    if (p != kNone) piecePoints[p].push_back(asVector(v->point()));
  }
  std::vector<std::size_t> outer(pieces, kNone);
  for (std::size_t c = 0; c < cycles.size(); ++c) {
    BorderCycle& cycle = cycles[c];
    cycle.enclosedArea = shoelaceArea(cycle, planeOf(piecePoints[cycle.component]));
    std::size_t& best = outer[cycle.component];
    if (best == kNone || cycle.enclosedArea > cycles[best].enclosedArea) best = c;
  }
  for (std::size_t best : outer) {
    if (best != kNone) cycles[best].outer = true;
  }
  return cycles;
}

std::size_t countHoles(SurfaceMesh& mesh) {
  const std::vector<BorderCycle> cycles = findBorderCycles(mesh);
  return static_cast<std::size_t>(
      std::count_if(cycles.begin(), cycles.end(), [](const BorderCycle& c) { return !c.outer; }));
}

std::size_t closeHoles(SurfaceMesh& mesh) {
  const std::vector<BorderCycle> cycles = findBorderCycles(mesh);
  // The surroundings of every hole are taken before any is closed, while the
  // ids still number the mesh.
  std::vector<std::pair<Halfedge, std::vector<Eigen::Vector3d>>> holes;
  for (const BorderCycle& cycle : cycles) {
    if (cycle.outer) continue;
    std::vector<Eigen::Vector3d> around;
    for (const Vertex v : ringsAroundBorder(mesh, cycle, 2)) around.push_back(asVector(v->point()));
    holes.emplace_back(cycle.halfedges.front(), std::move(around));
  }

  std::size_t closed = 0;
  for (const auto& [border, around] : holes) {
    std::vector<Facet> facets;
    std::vector<Vertex> added;
    // Closing one hole leaves the others' halfedges on the border.
    PMP::triangulate_and_refine_hole(mesh, border, std::back_inserter(facets),
                                     std::back_inserter(added));
    if (facets.empty()) continue;
    ++closed;
    // The refinement leaves its vertices on the flat triangulation of the
    // border; CGAL's fairing would bend them, but it numbers its equations by
    // vertex address, so its last bits vary from run to run.
    if (added.empty()) continue;
    const HeightSurface surface(around);
    for (const Vertex v : added) v->point() = surface.lift(v->point());
  }
  if (closed > 0) CGAL::set_halfedgeds_items_id(mesh);
  return closed;
}

HoleBorderTest::HoleBorderTest(SurfaceMesh& mesh, double relativeTolerance)
    : tolerance_(relativeTolerance) {
  const std::vector<BorderCycle> cycles = findBorderCycles(mesh);
  edgeMark_.assign(mesh.size_of_halfedges(), 0);
  vertexMark_.assign(mesh.size_of_vertices(), 0);
  for (const BorderCycle& cycle : cycles) {
    const unsigned char mark = cycle.outer ? kOuter : kHole;
    if (!cycle.outer) ++holes_;
    for (const Halfedge h : cycle.halfedges) {
      edgeMark_[h->id()] |= mark;
      edgeMark_[h->opposite()->id()] |= mark;
      vertexMark_[h->vertex()->id()] |= mark;
    }
  }
}

bool HoleBorderTest::onMarked(const Point3& q, SurfaceMesh::Facet_const_handle f,
                              unsigned char mark) const {
  const double tolerance2 = tolerance_ * tolerance_;
  double longest2 = 0.0;
  auto h = f->halfedge();
  for (int k = 0; k < 3; ++k, h = h->next()) {
    const Point3& a = h->opposite()->vertex()->point();
    const Point3& b = h->vertex()->point();
    const double length2 = CGAL::squared_distance(a, b);
    longest2 = std::max(longest2, length2);
    if ((edgeMark_[h->id()] & mark) &&
        CGAL::squared_distance(q, Kernel::Segment_3(a, b)) <= tolerance2 * length2) {
      return true;
    }
  }
  for (int k = 0; k < 3; ++k, h = h->next()) {
    if ((vertexMark_[h->vertex()->id()] & mark) &&
        CGAL::squared_distance(q, h->vertex()->point()) <= tolerance2 * longest2) {
      return true;
    }
  }
  return false;
}

}  // namespace kelvora::detail
