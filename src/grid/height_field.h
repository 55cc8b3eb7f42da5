// The measured surface as a height field over its plane: a triangulation of
// the points' (x, y) carrying their heights, and its sampling on the grid.
#ifndef KELVORA_GRID_HEIGHT_FIELD_H
#define KELVORA_GRID_HEIGHT_FIELD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

struct HeightFieldMesh {
  // Corners of each triangle, as indices into the cloud it was built on.
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::size_t droppedTriangles = 0;  // longer in the plane than edgeBound
  double edgeBound = 0.0;            // cloud units
};

// Longest in-plane triangle edge a height field keeps: four point spacings,
// whatever the scan's scale. Longer triangles bridge a hole in the
// measurement, which stays a hole.
double heightFieldEdgeBound(double spacing);

// Delaunay triangulation of the finite points' (x, y), in a fixed insertion
// order so that ties (cocircular points of a lattice) resolve the same way on
// every call. Points sharing their (x, y) with an earlier one are left out.
HeightFieldMesh delaunayHeightField(const PointCloud& cloud, double edgeBound);

// The lattice itself: two triangles per cell whose four corners are finite;
// `cloud` is organised (width x height). A missing point leaves its cells out.
HeightFieldMesh latticeHeightField(const PointCloud& cloud, double edgeBound);

// Samples the height field on the lattice of step `spacing` laid over the
// bounding rectangle of the finite points, as the probe sampling does (same
// lattice, same GridInfo), but taking the height of every cell whose centre
// lies in a triangle, on its edges and corners included. Where triangles
// overlap in the plane with different heights (a fold) the cell stays
// missing. Replaces `cloud` by the grid.
void sampleHeightField(PointCloudPtr& cloud, const HeightFieldMesh& mesh, double spacing,
                       std::vector<double>& gridInfo);

}  // namespace kelvora::detail

#endif
