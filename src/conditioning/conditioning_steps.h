// The conditioning steps the pipeline and the library's own stages run. The
// exported stages of the same work (named after each step) forward to these.
#ifndef KELVORA_CONDITIONING_CONDITIONING_STEPS_H
#define KELVORA_CONDITIONING_CONDITIONING_STEPS_H

#include <Eigen/Core>

#include "kelvora/types.h"

namespace kelvora::detail {

// Moves the cloud's centroid (returned in `centroid`, in the cloud's own
// unit) to the origin, then scales the coordinates by `toMetres` (1: kept).
void centreCloud(PointCloudPtr& cloud, pcl::PointXYZRGBA& centroid, double toMetres);

// One point per occupied cubic voxel of side `leafSize` (metres), the mean of
// its points.
void thinInVoxels(PointCloudPtr& cloud, double leafSize);

// Turns the cloud into the frame of its principal axes, the plane of least
// squares becoming z = 0.
void levelInPrincipalFrame(PointCloudPtr& cloud);

// Principal axes of the positions as columns, by decreasing variance, the third
// the cross product of the first two (PCAcalc).
Eigen::Matrix3f principalAxes(const PointCloudPtr& cloud);

// Rotates the cloud by R^T, then shifts it so that its mean height is zero;
// returns the rotated cloud's centroid (Transformation).
Eigen::Vector4f rotateAndZeroMeanHeight(const PointCloudPtr& cloud, Eigen::Matrix3f rotation);

// Undoes rotateAndZeroMeanHeight with the centroid it returned (TransformBack).
void undoRotateAndZeroMeanHeight(const PointCloudPtr& cloud, Eigen::Matrix3f rotation,
                                 Eigen::Vector4f centroid);

// 3x3 inverse by adjugate over determinant (Inverse2).
Eigen::Matrix3f invertByAdjugate(Eigen::Matrix3f m);

// Rotates the cloud by R^T, no shift (transformPc).
void rotateIntoFrame(const PointCloudPtr& cloud, Eigen::Matrix3f rotation);

// out := the finite points of `in` inside the closed box (passfilter).
void keepPointsInBox(double xMin, double xMax, double yMin, double yMax, double zMin, double zMax,
                     const PointCloudPtr& in, const PointCloudPtr& out);

// One centroid per occupied column of cellSize x cellSize x 10 (passfilter2D).
void thinInColumns(const PointCloudPtr& cloud, double cellSize);

// thinInColumns in the cloud's principal frame (GridFilter).
void thinInSurfaceColumns(const PointCloudPtr& cloud, double cellSize);

// Replaces the cloud by an organised grid of cell means over its x-y box
// (passfilter2DGrid).
void resampleOnCellGrid(const PointCloudPtr& cloud, double cellSize);

// Statistical outlier removal over 6 neighbours at 3 standard deviations
// (StatOutlierRemoval).
void removeStatisticalOutliers(PointCloudPtr cloud);

}  // namespace kelvora::detail

#endif
