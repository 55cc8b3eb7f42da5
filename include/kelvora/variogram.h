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

// Gives every point a unit normal: the plane through its 18 nearest positions,
// signs made consistent along a minimum spanning tree of the 18-neighbour graph
// that starts at the highest point (normal turned towards +z). Points the tree
// cannot reach (another patch, or everything when the highest point is an
// isolated spike) are erased; the others may change order. An empty list stays
// empty. Throws std::invalid_argument for a non-finite position. Prints
// progress lines on standard output. The plane fits run on the oneTBB pool;
// the result does not depend on the number of threads.
KV_EXPORT void estimateNormalsCGAL(OrientedPoints& points);

// Turns all normals around when their mean points away from the direction
// reference -> centroid of the positions (an obtuse angle); leaves them when
// the angle is acute or right, or the mean normal is zero. Centroid and mean
// normal are formed in single precision; the sign test is exact.
KV_EXPORT void checkNormalOrientation(OrientedPoints& points, pcl::PointXYZRGBA reference);

// Turns a measured cloud (metres) into the two oriented lists of the
// mesh-variogram method and writes the cleaned cloud back into `cloud`:
//  - optional statistical outlier removal; optional grid filter of cell
//    `gridFilterSize` (runs when applyGridFilter && !suppressGridFilter),
//    always followed by another outlier removal;
//  - distancePoints: the cleaned cloud at full density, oriented normals,
//    checked against `referencePoint` (checkNormalOrientation);
//  - meshPoints: the cleaned cloud thinned twice on cubic voxels of
//    `meshVoxelSize`, with normals.
// Both lists are appended to (estimateNormalsCGAL then works on the whole
// list). `run` only appears in the progress lines; the two strings are unused.
// Refuses, before any work, a meshVoxelSize that is not a positive finite
// length (std::invalid_argument) or that is too fine for the voxel filter's
// 32-bit index over the cloud's extent (std::runtime_error). Throws
// std::runtime_error when more than 10 % of either list cannot be oriented (a
// spike above the surface or a separate patch). On any exception `cloud` and
// both lists are left as they were.
KV_EXPORT void Prep(PointCloudPtr& cloud, const pcl::PointXYZRGBA& referencePoint,
                    OrientedPoints& meshPoints, OrientedPoints& distancePoints, int run,
                    std::string& outputDir, std::string& outputName, bool removeOutliers,
                    bool applyGridFilter, bool suppressGridFilter, double gridFilterSize,
                    double meshVoxelSize);


// ---- Global variogram and distance colouring -----------------------------


// ---- Remeshing and dense mesh --------------------------------------------


// ---- Point-to-mesh distances ---------------------------------------------


// ---- Local variogram and final assembly ----------------------------------


// ---- Gaussian grid form --------------------------------------------------


// ---- Global meshing stage and the method's driver ------------------------


#endif
