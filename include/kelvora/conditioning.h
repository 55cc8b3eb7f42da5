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

#endif
