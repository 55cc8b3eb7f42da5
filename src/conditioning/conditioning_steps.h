// The conditioning steps the pipeline runs. The exported stages of the same
// work (CenterPointCloudAndAdjustUnits, VoxelGridDownsample,
// formRemovalPlane) forward to these.
#ifndef KELVORA_CONDITIONING_CONDITIONING_STEPS_H
#define KELVORA_CONDITIONING_CONDITIONING_STEPS_H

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

}  // namespace kelvora::detail

#endif
