// Frames in which a scan becomes a height field over its fitted plane.
#ifndef KELVORA_CONDITIONING_PLANE_FRAME_H
#define KELVORA_CONDITIONING_PLANE_FRAME_H

#include <vector>

#include <Eigen/Core>

#include "kelvora/types.h"

namespace kelvora::detail {

struct PlaneFrame {
  Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();  // rows: grid x, grid y, normal
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();    // centroid of the finite points
  double inPlaneTurnDegrees = 0.0;  // from the input's x axis (in the plane) to the grid's x axis
  // The principal axes (first x second) would have put the surface upside
  // down, so the normal was turned over.
  bool normalFlipped = false;
};

// Principal axes of the finite points about their centroid, by decreasing
// variance, the third the cross product of the first two. Throws
// std::invalid_argument with fewer than three finite points.
PlaneFrame principalPlaneFrame(const PointCloud& cloud);

// The same frame of positions given in double precision (a piece of a mesh,
// oriented points), taken in their order. Throws std::invalid_argument with
// fewer than three positions.
PlaneFrame principalPlaneFrame(const std::vector<Eigen::Vector3d>& positions);

// The least-squares plane of the finite points, its normal turned to the
// input's z axis so that heights keep their sign, and the grid axes turned in
// the plane so that cropping the grid to a rectangle keeps the most of the
// footprint: a rectangular footprint comes to lie along the axes, whatever
// its turn. Of equally good turns the one nearest the input's own x axis is
// taken, so a scan keeps its orientation in pictures. Throws
// std::invalid_argument with fewer than three finite points.
PlaneFrame footprintPlaneFrame(const PointCloud& cloud);

// Moves the finite points into the frame: axes * (p - origin), computed in
// double precision. Points with a non-finite coordinate are left as they are.
void moveIntoFrame(PointCloud& cloud, const PlaneFrame& frame);

}  // namespace kelvora::detail

#endif
