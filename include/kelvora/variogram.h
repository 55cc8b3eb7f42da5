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


// ---- Point-to-mesh distances ---------------------------------------------

#include <cstdint>

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>

// AABB tree over the triangles of a form mesh; its primitive ids are the
// mesh's facet handles, so the mesh must outlive the tree.
using FormPrimitive = CGAL::AABB_face_graph_triangle_primitive<SurfaceMesh>;
using FormTree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, FormPrimitive>>;

// Signed distance of points 0 .. count-1 of `points` to the form in `tree`,
// metres. distances[i] receives |p - q| for the closest form point q, negated
// when the point's normal points away from q (v = p - q at an obtuse angle to
// the normal); a point whose closest triangle touches the open border of the
// form while v is inclined by more than 20 and less than 160 degrees to the
// normal is rejected with 1.0 (-1.0 after the sign rule). Cloud point i is
// replaced by q (opaque black). The distance accelerator of the tree is built
// on the calling thread before the parallel loop; the tree is only read by the
// loop. The loop's wall time, in whole microseconds, is added atomically to
// parallelDistanceTime, so analyses on several host threads may call this at
// once with their own trees. Prints its start and end lines to standard
// error. Throws std::invalid_argument when count > 0 and the form has no
// triangle (or the tree is null), and when `distances`, `points` or the cloud
// hold fewer than count entries.
KV_EXPORT void ParallelDistance(std::vector<double>& distances, OrientedPoints points,
                                PointCloudPtr cloud, FormTree* tree, std::uint64_t count);


// ---- Local variogram and final assembly ----------------------------------


// ---- Gaussian grid form --------------------------------------------------


// ---- Global meshing stage and the method's driver ------------------------


#endif
