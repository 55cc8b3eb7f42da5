// The form of a scanned face that is a height field over its own plane: a
// planar Delaunay triangulation of the mesh points, lifted back to 3-D.
#ifndef KELVORA_MESH_METHOD_HEIGHT_FIELD_FORM_H
#define KELVORA_MESH_METHOD_HEIGHT_FIELD_FORM_H

#include <cstddef>
#include <optional>

#include "kelvora/types.h"

namespace kelvora::detail {

// What the height-field form found out; filled also when the points turn out
// not to be a height field.
struct HeightFieldFormReport {
  bool heightField = false;
  std::size_t points = 0;           // finite points with a usable position
  double steepShare = 0.0;          // share of the normals leaning more than 60 degrees
  double largestLeanDegrees = 0.0;  // largest lean of a normal from the plane's normal
  double spacing = 0.0;             // median in-plane edge of the triangulation, metres
  std::size_t merged = 0;           // points merged into a close neighbour
  double edgeBound = 0.0;           // longest border edge kept, metres
  std::size_t triangles = 0;        // Delaunay triangles before the border was trimmed
  std::size_t trimmed = 0;          // border triangles taken off
  std::size_t folded = 0;           // kept triangles that disagree with the normals
  std::size_t splitVertices = 0;    // vertices duplicated where two fans met at one corner
  std::size_t closedHoles = 0;
};

// Builds the form over `meshPoints` (metres, normals oriented) when they are a
// height field over their plane of least squares: at most 1 % of the normals
// lean more than 60 degrees from the plane's normal, and after the border is
// trimmed no triangle of the lifted triangulation leans more than 60 degrees
// from the normals at its corners (no fold, no wall). Otherwise returns
// nothing, and the caller builds the form another way.
//
// The triangulation is the Delaunay triangulation of the points projected
// into the plane (single precision in a frame centred on the points, ample
// for millimetre spacings); the points' spacing is its median edge. Points
// closer than a quarter of the spacing in the plane (the two centroids of a
// voxel the face crosses at a voxel boundary) are first merged into their
// mean. From the border inwards, triangles are taken off while their border
// edge is longer than three spacings (they bridge a concave part of the
// footprint) or they disagree with the normals (slivers along the hull);
// interior triangles stay, so a gap in the points is bridged. The vertices
// keep the points' double positions; a corner where two fans meet is split
// into two vertices, and any hole left is closed (closeHoles). Facets face
// the points' normals. Points that no kept triangle uses, or that share their
// projection with an earlier point, are left out. Deterministic.
std::optional<SurfaceMesh> heightFieldForm(const OrientedPoints& meshPoints,
                                           HeightFieldFormReport* report = nullptr);

}  // namespace kelvora::detail

#endif
