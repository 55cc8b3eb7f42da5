// From the host's points to the cloud a method starts from: centred, in
// metres, levelled where the method asks for it, thinned.
#ifndef KELVORA_PIPELINE_CLOUD_CONDITIONING_H
#define KELVORA_PIPELINE_CLOUD_CONDITIONING_H

#include <cstdint>

#include "kelvora/types.h"
#include "pipeline/analysis_run.h"

namespace kelvora::detail {

// kv_analyze_points' conditioning: a lattice's points without a measurement
// left out, the rest rounded to single precision, centred on their centroid
// (returned in `centroid`), converted to metres and thinned one point per
// grid step: in cubic voxels, or in the points' plane for the form without
// holes of the mesh-variogram method. Records what it did in `run`.
PointCloudPtr legacyConditionedCloud(const double* points, std::uint64_t count, AnalysisRun& run,
                                     pcl::PointXYZRGBA& centroid);

// The measured profile's conditioning for the grid method: centred in double
// precision, levelled in the chosen frame, spikes removed when asked, thinned
// in the plane one point per grid cell (a lattice meshed as it is keeps its
// points). Returns the median planar point spacing (metres) in `pointSpacing`.
PointCloudPtr measuredConditionedCloud(const double* points, std::uint64_t count,
                                       AnalysisRun& run, double& pointSpacing);

}  // namespace kelvora::detail

#endif
