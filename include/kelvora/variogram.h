// The mesh-variogram method: cloud preparation, normals, form meshes,
// point-to-form distances and the variograms of the distances. Lengths are in
// metres, like every length inside the library.
#ifndef KELVORA_VARIOGRAM_H
#define KELVORA_VARIOGRAM_H

#include <chrono>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "kelvora/export.h"
#include "kelvora/types.h"

// ---- Normals and cloud preparation ---------------------------------------


// ---- Global variogram and distance colouring -----------------------------


// ---- Remeshing and dense mesh --------------------------------------------

// Advancing-front surface through the positions of `points` (radius ratio
// bound 5, beta 0.52), built into `mesh` (callers pass an empty one): every
// point becomes a vertex in list order, including points that no facet uses
// and points with a non-finite coordinate, which take no part. The facets are
// the same, in the same order and orientation, on every call; each connected
// piece is turned to agree with the points' normals (upwards where they do not
// decide). The last three arguments are not read.
KV_EXPORT SurfaceMesh createDenseMesh(SurfaceMesh mesh, OrientedPoints& points, int runIndex,
                                      std::string outputDir, std::string outputName);

// Isotropic remeshing of the triangle mesh `mesh` to `targetEdgeLength`
// (metres), 10 iterations, border kept: border edges are first split to at
// most that length and then protected. `mesh` is replaced by the result
// (vertices that no facet uses are dropped) and a copy is returned. The other
// arguments do not change the result. Throws std::invalid_argument for a
// length that is not positive and finite, a facet that is not a triangle or a
// non-finite vertex, and std::length_error when the estimated number of faces
// (area / (L^2 sqrt(3) / 4) plus the border splits) would not fit in memory or
// exceeds the remeshing's face limit. Deterministic; runs on the calling thread.
KV_EXPORT SurfaceMesh remesh(SurfaceMesh& mesh, int runIndex, double targetEdgeLength,
                             std::string outputDir, std::string outputName, bool flag);


// ---- Point-to-mesh distances ---------------------------------------------


// ---- Local variogram and final assembly ----------------------------------


// ---- Gaussian grid form --------------------------------------------------


// ---- Global meshing stage and the method's driver ------------------------


#endif
