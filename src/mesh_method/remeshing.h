// The form's reconstruction and remeshing without the exported stages'
// arguments that change nothing (run index, names, flag).
#ifndef KELVORA_MESH_METHOD_REMESHING_H
#define KELVORA_MESH_METHOD_REMESHING_H

#include "kelvora/types.h"

namespace kelvora::detail {

// createDenseMesh: the advancing-front surface through `points`, built into
// `mesh` (callers pass an empty one).
SurfaceMesh denseForm(SurfaceMesh mesh, const OrientedPoints& points);

// remesh: `mesh` remeshed to `targetEdgeLength` (metres), replaced by the
// result, and a copy returned.
SurfaceMesh remeshForm(SurfaceMesh& mesh, double targetEdgeLength);

}  // namespace kelvora::detail

#endif
