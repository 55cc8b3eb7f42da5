// The mesh-variogram method: cloud preparation, normals, form meshes,
// point-to-form distances and the variograms of the distances. Lengths are in
// metres, like every length inside the library.
#ifndef KELVORA_VARIOGRAM_H
#define KELVORA_VARIOGRAM_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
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

// Global variogram of per-point heights: every pair of cloud points closer than
// lagCount * lagWidth (rounded to single precision) adds its squared height
// difference (values in metres, differences taken in millimetres) to lag class
// floor(d / lagWidth). `values` holds one height per cloud point. Elements
// 0 .. lagCount - 1 of `variogram`, `sumVec` and `CtrVec` receive the per-lag
// variogram, the class sums and the pair counts (each pair counted from both
// of its points); `pointVariogram` is replaced by one value per point (NaN for
// a point without neighbours). Returns the mean of the per-lag values over all
// lagCount classes (NaN for lagCount 0). Runs its loop on the oneTBB pool; the
// result does not depend on the number of threads. Throws std::length_error
// for a negative lagCount or work tables larger than the machine's memory,
// std::invalid_argument for a lagWidth that is not a positive finite length
// (when lagCount > 0), a missing cloud, fewer values than points, or output
// vectors shorter than lagCount.
KV_EXPORT double calcVariogramFromPCParallel(std::vector<double>& pointVariogram,
                                             const PointCloudPtr& cloud,
                                             std::vector<double> values,
                                             std::vector<double>& variogram,
                                             std::vector<double>& sumVec,
                                             std::vector<double>& CtrVec, int lagCount,
                                             double lagWidth);

// Colours point i of the cloud by values[i] scaled by the largest magnitude
// among the values (NaN values aside): zero green, the largest positive value red, the
// largest negative value blue, linear blends between; alpha and coordinates
// stay. Throws std::invalid_argument for a missing cloud or fewer values than
// points.
KV_EXPORT void colorPcBasedOnDist(std::vector<double>& values, PointCloudPtr& cloud);

// Prints the colouring progress lines only; the cloud keeps its colours and no
// file is written under `pathPrefix`.
KV_EXPORT void colorPcBasedOnDist(std::vector<double>& values, PointCloudPtr& cloud,
                                  std::string pathPrefix, int stage);

// The Bezier form is disabled: prints one line and builds nothing.
KV_EXPORT void createMeshBezier(OrientedPoints& points, int runIndex, std::string outputDir,
                                std::string outputName, double remeshSize);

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

// Heights of the N = points.size() cloud points from two Gaussian smoothing
// passes, without a mesh: the cloud is taken into its principal frame, each
// point's height becomes the Gaussian-weighted mean height of its neighbours
// within `firstCutOff` metres (the point itself excluded); those heights are
// smoothed again the same way over `secondCutOff`, the neighbours now sought
// among the points at their measured x and y with the first-pass heights as z.
// heights[i] receives the result of point i (NaN for a point with no
// neighbour in range). The cloud's content is replaced by a copy that went
// into the principal frame and back. Returns N zeros. The count, the three
// vectors, the lag parameters, the two strings and the run number are not
// read. Prints its lines to standard output. Throws std::invalid_argument
// when the cloud does not hold exactly N points, `heights` holds fewer than
// N, or a cut-off is not positive and finite; PCL's InitFailedException for
// fewer than three points.
KV_EXPORT std::vector<double> calcDistFromLocalGauss(
    OrientedPoints& points, PointCloudPtr& cloud, std::vector<double>& heights,
    std::uint64_t count, std::vector<double>& variogram, std::vector<double>& sumVec,
    std::vector<double>& CtrVec, int lagCount, double lagWidth, std::string outputDir,
    std::string outputName, int runIndex, double firstCutOff, double secondCutOff);


// ---- Local variogram and final assembly ----------------------------------

// Variogram of heights without a form mesh: every point's radius neighbourhood
// (radius lagCount * lagWidth metres) is levelled into its own principal frame
// and the squared height increments (millimetres) towards the neighbours are
// sorted into lagCount classes of lagWidth metres, class m holding distances in
// (m * lagWidth, (m + 1) * lagWidth]. Returns one value per point (#points): the
// mean over that point's non-empty classes of sqrt(sum / (2 * count)), NaN when
// it has none (fewer than three points in its neighbourhood included).
// Overwrites the first lagCount entries of `sumVec` (sums of squared increments,
// mm^2), `CtrVec` (pair counts) and `variogram` (mm, 0 for a class without
// pairs); each must already hold at least lagCount entries. Only the positions
// of `points` are used; the last argument is ignored. Throws
// std::invalid_argument for a negative lagCount, a lagWidth that is not a finite
// positive number while lagCount > 0, too short output vectors or a position
// that is not finite in single precision, and std::length_error when the
// per-point tables (#points x (lagCount + 1), two of them) would not fit in the
// machine's memory. Runs its per-point loop on the oneTBB pool; results do not
// depend on the number of threads. Concurrent calls on different outputs are
// safe.
KV_EXPORT std::vector<double> calcVariogramFromPCParallel_local(
    OrientedPoints points, std::vector<double>& variogram, std::vector<double>& sumVec,
    std::vector<double>& CtrVec, int lagCount, double lagWidth, bool unused);

// Files one run's results: appends copies of sumVec, CtrVec and variogram to
// their lists, pointVariogram to localValues, pointDistances to distances,
// increments runIndex and appends the points of `cloud` to *resultCloud (latest
// time stamp, width = point count, height 1, dense only if both were). With
// parameterSelector 2 the cloud is first coloured by pointVariogram. Throws
// std::invalid_argument, before changing anything, when either handle holds no
// cloud.
KV_EXPORT void clusterFinish(PointCloudPtr& cloud, PointCloudPtr resultCloud,
                             std::vector<std::vector<double>>& sumVecList,
                             std::vector<double>& sumVec,
                             std::vector<std::vector<double>>& CtrVecList,
                             std::vector<double>& CtrVec,
                             std::vector<std::vector<double>>& variogramHistory,
                             std::vector<double>& variogram, std::vector<double>& pointVariogram,
                             int& runIndex, std::vector<double>& localValues,
                             std::vector<double>& distances, std::vector<double>& pointDistances,
                             int parameterSelector);

// Paints point j with the colour of values[j] (millimetres): white at 0 through
// blue, green, yellow and red to black from 0.2 on and for NaN; alpha is kept.
// Only the first min(#values, #points) points are painted, the rest keep their
// colour. Throws std::invalid_argument for a handle without a cloud. Parallel
// over the points on the oneTBB pool.
KV_EXPORT void colorPcBasedOnLocalVariogram(std::vector<double>& values, PointCloudPtr& cloud);


// ---- Gaussian grid form --------------------------------------------------

// The form as a smoothed 1 mm height grid over the mesh points, meshed.
// `cloud` (the measured points) is cropped to the area the smoothed grid
// covers and returned in its own frame. The weights (1 - KB) * KA are applied
// without renormalisation, so a constant grid comes out at about 0.98 of its
// height; the kernels are sampled at crateGaussFilterKernel's fixed step.
KV_EXPORT SurfaceMesh gcreateGaussGridMesh(OrientedPoints& meshPoints, PointCloudPtr& cloud,
                                           SurfaceMesh mesh, int runIndex, std::string outputDir,
                                           std::string outputName, double longCutOff,
                                           double shortCutOff);

// Smooths the interior cells of the organised `grid` (a border of (k - 1) / 2
// cells is dropped), replaces `grid` by them as an unorganised cloud and crops
// `cloud` to their x-y box. Throws PCL's unorganised-cloud exception for a
// grid of height 1.
KV_EXPORT void applyFilterKernelToPc(PointCloudPtr& grid, Eigen::MatrixXf KA, Eigen::MatrixXf KB,
                                     PointCloudPtr& cloud, int k);


// ---- Global meshing stage and the method's driver ------------------------

// Builds the form over `meshPoints` (dense mesh plus remeshing, the Gaussian
// grid form, or none with the disabled Bezier option), measures each distance
// point's signed distance to it, keeps the points with a valid distance and
// appends Sa and Sq (micrometres) and Svr to `roughness`. With `useLocalGauss`
// the heights above a two-pass local Gaussian smoothing replace the form.
// Writes "globalMeshingVariogramDistance<run>.pcd" under outputDir +
// outputName in mesh mode; a file that cannot be written is reported on
// standard error and does not end the run. Returns 0.
KV_EXPORT int globalMeshingVariogram(
    PointCloudPtr& cloud, OrientedPoints& meshPoints, OrientedPoints& distancePoints,
    bool useBezierMesh, int runIndex, std::string& outputDir, std::string& outputName,
    double remeshSize, std::vector<double>& pointDistances,
    std::chrono::steady_clock::time_point& startTime, std::vector<double>& pointVariogram,
    std::vector<double>& variogram, std::vector<double>& sumVec, std::vector<double>& CtrVec,
    int lagCount, double lagWidth, bool& incomplete, std::vector<double>& roughness,
    bool useLocalGauss, bool useGaussGridMesh, int parameterSelector, bool computeAll,
    double longCutOff, double shortCutOff);

// The whole mesh-variogram method on one cloud (metres): preparation, the
// global or local stage, the final assembly and the per-lag combination into
// `variogram`. Returns 0, or -1 when the global stage left `incomplete` set.
// Outputs are appended to, not cleared. Throws what the stages throw.
KV_EXPORT int prepareVariogramCalculation(
    PointCloudPtr& cloud, PointCloudPtr& resultCloud, std::string& outputDir,
    std::string& outputName, bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
    double gridFilterSize, double meshVoxelSize, pcl::PointXYZRGBA& referencePoint,
    bool useGlobalMeshing, bool useBezierMesh, double remeshSize,
    std::chrono::steady_clock::time_point& startTime, std::vector<double>& variogram,
    int lagCount, double lagWidth, std::vector<std::vector<double>>& variogramHistory,
    std::vector<double>& localValues, std::vector<double>& distances, bool& incomplete,
    bool useLocalGauss, bool useGaussGridMesh, std::vector<double>& roughness,
    int parameterSelector, bool computeAll, double longCutOff, double shortCutOff);


#endif
