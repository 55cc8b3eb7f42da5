// Point cloud conditioning shared by both methods. All operations work in place
// on the cloud behind the handle; the handle itself is never replaced.
#ifndef KELVORA_CONDITIONING_H
#define KELVORA_CONDITIONING_H

#include <Eigen/Core>

#include "kelvora/export.h"
#include "kelvora/types.h"

// Moves the centroid to the origin and scales to metres (factor 0.001 for
// millimetres, else 0.0254 for inches, else none). `centroid` receives the
// centroid of the centred, scaled cloud; it is left alone for a cloud without
// a countable point.
KV_EXPORT void CenterPointCloudAndAdjustUnits(PointCloudPtr& cloud, pcl::PointXYZRGBA& centroid,
                                              bool inMillimetres, bool inInches);

// Thins the cloud to one averaged point per occupied cubic voxel of `leafSize`
// metres; voxels are aligned to integer multiples of the leaf size.
KV_EXPORT void VoxelGridDownsample(PointCloudPtr& cloud, double leafSize);

// Statistical outlier removal in place on the cloud behind the handle: a point
// is dropped when the mean distance to its 6 nearest neighbours exceeds the
// mean of these distances over the cloud by more than 3 standard deviations.
// The result is unorganised. A cloud of 6 or fewer finite points is left as it
// is (no statistics to judge by); points with non-finite coordinates are kept.
KV_EXPORT void StatOutlierRemoval(PointCloudPtr cloud);

// Principal axes of the positions as columns (decreasing variance); the third
// column is the cross product of the first two. Throws PCL's InitFailedException
// for fewer than three points.
KV_EXPORT Eigen::Matrix3f PCAcalc(const PointCloudPtr& cloud);

// Rotates the cloud into the frame of R (p -> R^T p), then shifts it along the
// new z so that its mean height is zero. Returns the centroid of the rotated
// cloud before the shift, (x, y, z, 1).
KV_EXPORT Eigen::Vector4f Transformation(const PointCloudPtr& cloud, Eigen::Matrix3f rotation);

// Undoes Transformation(cloud, R) that returned `centroid`.
KV_EXPORT void TransformBack(const PointCloudPtr& cloud, Eigen::Matrix3f rotation,
                             Eigen::Vector4f centroid);

// 3x3 inverse by adjugate over determinant; a singular matrix gives non-finite
// entries.
KV_EXPORT Eigen::Matrix3f Inverse2(Eigen::Matrix3f matrix);

// Rotates the cloud into the frame of R, no shift.
KV_EXPORT void transformPc(const PointCloudPtr& cloud, Eigen::Matrix3f rotation);

// Rotates the cloud into its own principal frame: z becomes the signed distance
// from the plane through the origin parallel to the best-fit plane.
KV_EXPORT void formRemovalPlane(PointCloudPtr& cloud);

// Pass-through and grid filters. Each prints a start and an end line to
// standard error. They touch only the clouds they are given, so they may run
// concurrently on different clouds. A null handle or a cell size that is not a
// positive finite length throws std::invalid_argument.

// out := the finite points of `in` with xMin <= x <= xMax, yMin <= y <= yMax and
// zMin <= z <= zMax (limits rounded to single precision, ends inclusive). `in`
// is unchanged unless it is `out`. The end line counts the input points.
KV_EXPORT void passfilter(double xMin, double xMax, double yMin, double yMax, double zMin,
                          double zMax, const PointCloudPtr& in, const PointCloudPtr& out);

// Thins the cloud in place to the centroid of each occupied column of
// cellSize x cellSize x 10 (columns aligned to multiples of their size, so a
// cloud whose heights span more than 10 units keeps one point per layer). A
// cloud without a finite point comes back empty; columns too fine to index
// throw std::runtime_error.
KV_EXPORT void passfilter2D(const PointCloudPtr& cloud, double cellSize);

// passfilter2D applied in the cloud's principal frame, so that the columns
// stand on the surface; the thinned points are returned in the measurement
// frame. Non-finite points are dropped and an empty cloud stays empty. One or
// two finite points throw PCL's InitFailedException (no principal frame);
// after any throw the cloud is as it was.
KV_EXPORT void GridFilter(const PointCloudPtr& cloud, double cellSize);

// Replaces the cloud by an organised grid of ceil(dx / g) + 1 columns and
// ceil(dy / g) + 1 rows over its x-y bounding box (min corner at the box's
// minimum). Cell (column j, row k), point index j + k * width, has x and y of
// its centre and z the single-precision mean height of the points in its
// closed box (borders shared with neighbours, |z| <= 10000), or, when it holds
// none, the sum of the heights of the three input points nearest to its
// centre at height 0, divided by 3. A cloud without a finite point comes back
// empty. Throws std::runtime_error for a grid beyond 2^31 cells or beyond
// memory, PCL's UnorganizedPointCloudException for a grid of one row, and
// std::invalid_argument for a cloud marked dense that holds non-finite
// points; the cloud is unchanged after any throw. Cost grows with cells plus
// points; empty cells add a search tree over the cloud.
KV_EXPORT void passfilter2DGrid(const PointCloudPtr& cloud, double cellSize);

#endif
