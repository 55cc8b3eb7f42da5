// The two halves of the normal estimation, apart so that each can be timed
// and checked on its own.
#ifndef KELVORA_MESH_METHOD_NORMAL_ESTIMATION_H
#define KELVORA_MESH_METHOD_NORMAL_ESTIMATION_H

#include "kelvora/types.h"

namespace kelvora::detail {

// Neighbours that define a point's plane and link it in the orientation tree.
constexpr unsigned int kNormalNeighbours = 18;

// Gives every point the unit normal of the plane fitted through its
// kNormalNeighbours nearest positions, with an arbitrary sign. The points are
// spread over the oneTBB pool; each normal depends only on the positions, so
// the result is the same for any number of threads and equal to the
// sequential estimate. The list must not be empty.
void estimatePcaNormals(OrientedPoints& points);

// Makes the signs consistent along a minimum spanning tree of the neighbour
// graph, starting from the highest point, whose normal is turned upwards.
// Points the tree does not reach are moved behind the oriented ones (each
// group keeping its order); returns the first of them. Sequential. The list
// must not be empty.
OrientedPoints::iterator orientNormalsAlongTree(OrientedPoints& points);

// Both halves with their progress lines; the points the tree cannot reach are
// erased (estimateNormalsCGAL).
void estimateOrientedNormals(OrientedPoints& points);

// Turns all normals around when their mean points away from the direction
// reference -> centroid (checkNormalOrientation).
void turnNormalsAwayFromReference(OrientedPoints& points, pcl::PointXYZRGBA reference);

}  // namespace kelvora::detail

#endif
