// The mesh-variogram branch of one kv_analyze_points call.
#ifndef KELVORA_INTERFACE_MESH_DISPATCH_H
#define KELVORA_INTERFACE_MESH_DISPATCH_H

#include <vector>

#include "kelvora/kelvora.h"
#include "kelvora/types.h"

namespace kelvora::detail {

// Runs the mesh-variogram method on the conditioned cloud (metres) with the
// request's lengths. Fills `variogram` (lagCount entries), appends the kept
// points' distances (metres) to `pointValues` and Sa, Sq, Svr (micrometres) to
// `roughness`; `cloud` ends as the kept points. Throws on any failure,
// including a run that kept no point with a valid distance.
void runMeshVariogramMethod(PointCloudPtr& cloud, pcl::PointXYZRGBA& centroid,
                            const AnalysisRequest& request, std::vector<double>& variogram,
                            std::vector<double>& pointValues, RoughnessTriple& roughness);

}  // namespace kelvora::detail

#endif
