// The mesh-variogram method's settings as the C entries fill them.
#ifndef KELVORA_PIPELINE_MESH_SETTINGS_H
#define KELVORA_PIPELINE_MESH_SETTINGS_H

#include "kelvora/kelvora.h"
#include "kelvora/types.h"
#include "mesh_method/mesh_method.h"

namespace kelvora::detail {

// The request's lengths, optional outlier removal, the advancing-front form
// remeshed to remeshSize, and all three parameters. `centroid` is the
// reference the normals turn from. Writes nothing: the caller sets the sink.
MeshMethodSettings meshSettingsOf(const AnalysisRequest& request,
                                  const pcl::PointXYZRGBA& centroid);

}  // namespace kelvora::detail

#endif
