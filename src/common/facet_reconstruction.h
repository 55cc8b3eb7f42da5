// Advancing-front reconstruction shared by the grid method's surface meshing
// and the mesh-variogram method's dense mesh, made independent of where the
// allocator happens to place the reconstruction's cells.
#ifndef KELVORA_COMMON_FACET_RECONSTRUCTION_H
#define KELVORA_COMMON_FACET_RECONSTRUCTION_H

#include <array>
#include <cstddef>
#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

// Three indices into the point vector the facet was reconstructed from.
using Facet = std::array<std::size_t, 3>;

// Advancing-front facets over `points`, with the reconstruction's two settings.
// Points with a NaN or infinite coordinate take no part and end up in no facet.
//
// The facets come back in a canonical form, so the same points give the same
// facets, in the same order and orientation, on every call: each triple starts
// at its smallest index, facets are sorted by vertex set, and each
// edge-connected piece is turned as a whole. When `facing` holds one direction
// per point, a piece is turned to agree with the directions at its corners
// (area weighted); a piece where that is undecided, or every piece when
// `facing` is empty, faces upwards (+z); a piece without net projected area
// follows the index order of its first facet.
std::vector<Facet> reconstructFacets(const std::vector<Point3>& points, double radiusRatioBound,
                                     double beta, const std::vector<Vector3>& facing = {});

}  // namespace kelvora::detail

#endif
