// The lattice that the grid sampling lays over a levelled cloud: one formula
// for its size and its coordinates, shared by every sampler.
#ifndef KELVORA_GRID_SAMPLING_LATTICE_H
#define KELVORA_GRID_SAMPLING_LATTICE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <pcl/common/common.h>

#include "common/length_text.h"
#include "kelvora/types.h"

namespace kelvora::detail {

// Beyond this the later grid stages (several full copies and kernels per
// cell) would exhaust memory, so refuse before allocating anything.
constexpr double kMaxGridCells = 50.0e6;

struct Lattice {
  double xmin;
  double ymin;
  double spacing;
  int nx;
  int ny;

  // The single formula for a lattice coordinate: probes and the registration
  // of triangles must agree on it to the last bit.
  static double coordinate(int index, double origin, double spacing) {
    return static_cast<double>(index) * spacing + origin;
  }
  double x(int i) const { return coordinate(i, xmin, spacing); }
  double y(int j) const { return coordinate(j, ymin, spacing); }
  std::size_t cells() const { return static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny); }
};

// Inclusive index range; empty when first > last.
struct IndexSpan {
  int first;
  int last;
  bool empty() const { return first > last; }
  bool contains(int k) const { return first <= k && k <= last; }
};

inline int clampedIndex(double estimate, int low, int high) {
  return static_cast<int>(std::min(std::max(estimate, static_cast<double>(low)),
                                   static_cast<double>(high)));
}

// Lattice indices 0 .. count-1 whose coordinate lies in [lower, upper].
inline IndexSpan latticeSpan(int count, double origin, double spacing, double lower, double upper) {
  const auto at = [&](int k) { return Lattice::coordinate(k, origin, spacing); };
  // Start from the arithmetic estimate and settle on the exact coordinates.
  int first = clampedIndex(std::ceil((lower - origin) / spacing), 0, count);
  int last = clampedIndex(std::floor((upper - origin) / spacing), -1, count - 1);
  while (first > 0 && at(first - 1) >= lower) --first;
  while (first < count && at(first) < lower) ++first;
  while (last < count - 1 && at(last + 1) <= upper) ++last;
  while (last >= 0 && at(last) > upper) --last;
  return {first, last};
}

struct Footprint {
  float xmin, ymin, xmax, ymax;
};

inline Footprint cloudFootprint(const PointCloud& cloud) {
  pcl::PointXYZRGBA lower, upper;
  pcl::getMinMax3D(cloud, lower, upper);
  // Without a finite point the box stays inverted (minimum above maximum).
  if (!(lower.x <= upper.x && lower.y <= upper.y)) {
    throw std::invalid_argument(
        "Kelvora samplePointsFromMesh: the cloud has no finite point to span a grid");
  }
  return {lower.x, lower.y, upper.x, upper.y};
}

// Positions along one axis; the last lies at or beyond `upper`. The extent is
// taken in single precision like the box itself.
inline double latticeCount(float lower, float upper, double spacing) {
  const float extent = upper - lower;
  return std::ceil(static_cast<double>(extent) / spacing) + 1.0;
}

inline Lattice latticeOver(const Footprint& box, double spacing) {
  if (!(spacing > 0.0) || !std::isfinite(spacing)) {
    std::ostringstream text;
    text << "Kelvora grid spacing must be positive and finite, got "
         << kelvora::detail::millimetres(spacing);
    throw std::invalid_argument(text.str());
  }
  const double nx = latticeCount(box.xmin, box.xmax, spacing);
  const double ny = latticeCount(box.ymin, box.ymax, spacing);
  if (!std::isfinite(nx) || !std::isfinite(ny) || nx * ny > kMaxGridCells) {
    std::ostringstream text;
    text << "Kelvora grid of " << nx << " x " << ny
         << " cells is too large; use a larger grid step";
    throw std::invalid_argument(text.str());
  }
  return {box.xmin, box.ymin, spacing, static_cast<int>(nx), static_cast<int>(ny)};
}

// What the later grid stages read of a sampling: xmax, ymax, nx, ny, appended
// to gridInfo.
inline void appendGridInfo(std::vector<double>& gridInfo, const Footprint& box,
                           const Lattice& lattice) {
  gridInfo.push_back(box.xmax);
  gridInfo.push_back(box.ymax);
  gridInfo.push_back(lattice.nx);
  gridInfo.push_back(lattice.ny);
}

}  // namespace kelvora::detail

#endif
