// The mesh-variogram branch of the C entries.
#ifndef KELVORA_PIPELINE_MESH_DISPATCH_H
#define KELVORA_PIPELINE_MESH_DISPATCH_H

#include "kelvora/kelvora.h"
#include "kelvora/types.h"
#include "mesh_method/mesh_method.h"

namespace kelvora::detail {

// The C entries' settings for the method: the request's lengths, optional
// outlier removal, the advancing-front form remeshed to remeshSize, and all
// three parameters. `centroid` is the reference the normals turn from.
MeshMethodSettings meshSettingsOf(const AnalysisRequest& request,
                                  const pcl::PointXYZRGBA& centroid);

// Runs the mesh-variogram method on the conditioned cloud (metres) with the
// request's lengths and returns its record: variogram (lagCount entries),
// the kept points' distances (metres), Sa, Sq, Svr (micrometres) in
// roughness; `cloud` ends as the kept points. Throws on any failure,
// including a run that kept no point with a valid distance.
// With `formWithoutHoles` the form is built without holes. The stages hand
// their intermediate results to `diagnostics` (null: nothing is written).
MeshMethodRun runMeshVariogramMethod(PointCloudPtr& cloud, const pcl::PointXYZRGBA& centroid,
                                     const AnalysisRequest& request, bool formWithoutHoles,
                                     DiagnosticsSink* diagnostics);

}  // namespace kelvora::detail

#endif
