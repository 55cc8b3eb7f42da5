// Internal entry of the mesh sampling.
#ifndef KELVORA_GRID_MESH_SAMPLING_H
#define KELVORA_GRID_MESH_SAMPLING_H

#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

// samplePointsFromMesh without the by-value mesh: the polyhedron has no move
// constructor, and a copy of a scan-sized mesh costs more than the sampling.
void sampleMeshOntoGrid(PointCloudPtr& cloud, const SurfaceMesh& mesh, double spacing,
                        std::vector<double>& gridInfo);

}  // namespace kelvora::detail

#endif
