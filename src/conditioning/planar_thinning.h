// Thinning a levelled height field in its plane.
#ifndef KELVORA_CONDITIONING_PLANAR_THINNING_H
#define KELVORA_CONDITIONING_PLANAR_THINNING_H

#include "kelvora/types.h"

namespace kelvora::detail {

// Replaces the finite points of each square cell of side `step` in the plane
// (x, y) by their mean, in cell order. Unlike cubic voxels, a cell never
// splits its points by height, so where the surface crosses a voxel layer the
// thinned field does not get two heights side by side. Throws
// std::invalid_argument for a step that is not positive and finite.
void thinInPlane(PointCloud& cloud, double step);

// thinInPlane in the points' plane of least squares, for a scan in any
// position: the points of each square cell of side `step` in that plane are
// replaced by their mean, unless they span more than two steps across the
// plane (a fold, a wall, the far side of a part), where they are averaged
// per layer of `step` across it as cubic voxels would. A face that lies on a
// voxel layer thus keeps its points together. Throws std::invalid_argument
// for a step that is not positive and finite.
void thinInPrincipalPlane(PointCloud& cloud, double step);

}  // namespace kelvora::detail

#endif
