// Borders of a form mesh: its outer border and the holes inside it, closing
// the holes, and telling whether a closest form point lies on a hole.
#ifndef KELVORA_MESH_METHOD_FORM_HOLES_H
#define KELVORA_MESH_METHOD_FORM_HOLES_H

#include <cstddef>
#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

// One closed chain of border halfedges (halfedges without a facet), in the
// order the chain runs.
struct BorderCycle {
  std::vector<SurfaceMesh::Halfedge_handle> halfedges;
  std::size_t component = 0;  // edge-connected piece of the mesh the cycle bounds
  double enclosedArea = 0.0;  // area the cycle encloses in its piece's principal plane
  double length = 0.0;
  bool outer = false;  // the piece's outer border; every other cycle is a hole
};

// The border cycles of `mesh`, ordered by the position of their first halfedge
// in the mesh's halfedge list. In each edge-connected piece the cycle that
// encloses the largest area in the piece's principal plane (the plane of
// least squares through its vertices) is the outer border; the piece's other
// cycles are holes. A notch open to the outer border is part of that border,
// not a hole. Renumbers the ids of the mesh's vertices, halfedges and facets
// in list order; nothing else changes.
std::vector<BorderCycle> findBorderCycles(SurfaceMesh& mesh);

std::size_t countHoles(SurfaceMesh& mesh);

// Closes every hole of `mesh` (not the outer borders) with a triangulation
// refined to the density around it, whose new vertices are then laid on the
// quadratic height surface fitted, in the hole's own plane, to the vertices
// within two rings of its border, so that a fill follows the curvature of the
// form around it. Returns the number of holes closed; a hole the
// triangulation cannot close stays open. The same mesh gives the same result
// on every call. Renumbers the mesh's ids.
std::size_t closeHoles(SurfaceMesh& mesh);

// Tells whether a closest form point q on facet f (as the form tree's
// closest-point-and-primitive query returns them) lies on the border of a
// hole: on a hole's border edge of f or at a corner of f on a hole's border,
// within `relativeTolerance` times the length of that edge (or of f's longest
// edge, for a corner). The mesh must outlive the test and keep its facets and
// ids; the tree's facet handles are the mesh's.
class HoleBorderTest {
 public:
  // Renumbers the mesh's ids (findBorderCycles).
  explicit HoleBorderTest(SurfaceMesh& mesh, double relativeTolerance = 1e-6);

  std::size_t holes() const { return holes_; }

  // On the border of a hole.
  bool onHoleBorder(const Point3& q, SurfaceMesh::Facet_const_handle f) const {
    return onMarked(q, f, kHole);
  }
  // On any border, the outer one included.
  bool onBorder(const Point3& q, SurfaceMesh::Facet_const_handle f) const {
    return onMarked(q, f, kHole | kOuter);
  }

 private:
  static constexpr unsigned char kOuter = 1;
  static constexpr unsigned char kHole = 2;

  bool onMarked(const Point3& q, SurfaceMesh::Facet_const_handle f, unsigned char mark) const;

  // Per halfedge id: the mark of its edge's border cycle (both halfedges of
  // a border edge); per vertex id: the marks of the cycles through it.
  std::vector<unsigned char> edgeMark_;
  std::vector<unsigned char> vertexMark_;
  double tolerance_;
  std::size_t holes_ = 0;
};

}  // namespace kelvora::detail

#endif
