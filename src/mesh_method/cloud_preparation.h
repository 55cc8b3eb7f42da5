// The cleaning and list building that the whole-cloud and the per-section
// preparations share.
#ifndef KELVORA_MESH_METHOD_CLOUD_PREPARATION_H
#define KELVORA_MESH_METHOD_CLOUD_PREPARATION_H

#include "kelvora/types.h"

namespace kelvora::detail {

struct PreparationSteps {
  bool removeOutliers = false;
  bool applyGridFilter = false;
  bool suppressGridFilter = false;
  // Keeps only points carrying the surface mark of the edge detection (red
  // channel 240 or more), after the filters.
  bool dropEdgeMarkedPoints = false;
  double gridFilterSize = 0.0;
  double meshVoxelSize = 0.0;
  // Names the calling stage in error texts.
  const char* stage = "Prep";
};

// The steps of a preparation as the exported stages name them; `stage` names
// the calling stage in error texts and must outlive the steps.
PreparationSteps preparationSteps(bool removeOutliers, bool applyGridFilter,
                                  bool suppressGridFilter, double gridFilterSize,
                                  double meshVoxelSize, const char* stage);

// The voxel leaf for the mesh points, refused when it is not a usable length
// or too fine for the extent of `cloud` (the filter would otherwise hand the
// cloud back unthinned). The filters run before the voxel pass only remove or
// average points, so `cloud`'s extent bounds what the filter will see.
float checkedMeshVoxelLeaf(const PointCloud& cloud, const PreparationSteps& steps);

// Cleans `working` in place and appends its points to `distancePoints` and
// its twice voxel-thinned points to `meshPoints`, both with oriented normals.
// The lists change only when everything succeeded; `working` may already be
// filtered when an exception passes through. Throws when more than a tenth of
// either list cannot be oriented.
void prepareOrientedPoints(PointCloudPtr& working, const pcl::PointXYZRGBA& referencePoint,
                           OrientedPoints& meshPoints, OrientedPoints& distancePoints,
                           const PreparationSteps& steps, float leaf);

// The whole-cloud preparation (Prep): `cloud` cleaned in place and the two
// oriented lists appended to, all or nothing; `run` only appears in the
// progress lines.
void prepareCloud(PointCloudPtr& cloud, const pcl::PointXYZRGBA& referencePoint,
                  OrientedPoints& meshPoints, OrientedPoints& distancePoints, int run,
                  bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
                  double gridFilterSize, double meshVoxelSize);

}  // namespace kelvora::detail

#endif
