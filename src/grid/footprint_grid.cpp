/*
 * Prepares height grids that keep their gaps. A sampled grid is trimmed to the bounding rectangle
 * of its measured cells, while an organised scan can be used as a grid directly: latticePitch
 * decides whether its points are evenly spaced along x and y, and latticeAsGrid takes that pitch
 * to place the unmeasured cells. In both results a gap carries the missing-height marker. Plane
 * removal works on finite points alone and needs no lattice order.
 */
#include "grid/footprint_grid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "common/planar_buckets.h"

namespace kelvora::detail {

namespace {

// Reorders the values it is given. For an even count it returns the upper of the two middle
// values, 3 for {1, 2, 3, 4}. An empty list gives 0, which latticePitch then rejects as a pitch.
double median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The measured cell (i, j)'s point, or null.
const pcl::PointXYZRGBA* measuredAt(const PointCloud& lattice, std::size_t i, std::size_t j) {
  // There is no range check, so callers keep i and j inside the lattice. The pointer refers into
  // the lattice's own storage.
  const pcl::PointXYZRGBA& p = lattice.points[j * lattice.width + i];
  return isFinitePoint(p) ? &p : nullptr;
}

}  // namespace

void trimToFootprint(PointCloudPtr& grid, DenseGridTrace& trace) {
  const std::size_t w = grid->width, h = grid->height;
  trace.latticeColumns = w;
  trace.latticeRows = h;
  // The first bounds start past the end and the last ones at zero, so the first sampled cell sets
  // all four.
  std::size_t firstColumn = w, lastColumn = 0, firstRow = h, lastRow = 0, sampled = 0;
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      if (grid->points[j * w + i].z == kMissingHeight) continue;
      ++sampled;
      firstColumn = std::min(firstColumn, i);
      lastColumn = std::max(lastColumn, i);
      firstRow = std::min(firstRow, j);
      lastRow = std::max(lastRow, j);
    }
  }
  trace.sampledCells = sampled;
  // Has to precede the size computation: with no sampled cell the bounds are still crossed and the
  // unsigned subtraction would wrap.
  if (sampled == 0) {
    throw std::runtime_error(
        "Kelvora grid method: no cell of the " + std::to_string(w) + " x " + std::to_string(h) +
        " grid met the surface; the grid step may be far finer than the point spacing or the "
        "scan's units wrong");
  }
  // Both bounds are inclusive: columns 3 to 7 of 10 give 5 columns, and 5 are recorded as dropped.
  const std::size_t columns = lastColumn - firstColumn + 1, rows = lastRow - firstRow + 1;
  PointCloudPtr trimmed(new PointCloud);
  trimmed->points.reserve(columns * rows);
  trace.filledCells.assign(columns * rows, 0);
  for (std::size_t j = firstRow; j <= lastRow; ++j) {
    for (std::size_t i = firstColumn; i <= lastColumn; ++i) {
      const pcl::PointXYZRGBA& p = grid->points[j * w + i];
      // The size before push_back is the index of the point about to be added, so the flag must be
      // set first.
      if (p.z == kMissingHeight) trace.filledCells[trimmed->points.size()] = 1;
      trimmed->points.push_back(p);
    }
  }
  trimmed->width = static_cast<std::uint32_t>(columns);
  trimmed->height = static_cast<std::uint32_t>(rows);
  trimmed->is_dense = false;
  trace.crop.droppedColumns = w - columns;
  trace.crop.droppedRows = h - rows;
  // Redirects the caller's pointer; other holders of the old grid keep it unchanged.
  grid = trimmed;
}

std::optional<double> latticePitch(const PointCloud& lattice) {
  const std::size_t w = lattice.width, h = lattice.height;
  if (w < 2 || h < 2 || lattice.points.size() != w * h) return std::nullopt;
  std::vector<double> alongX, acrossX, alongY, acrossY;
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      const pcl::PointXYZRGBA* p = measuredAt(lattice, i, j);
      if (p == nullptr) continue;
      // Looking only right and up visits each neighbouring pair once. Pairs with an unmeasured end
      // are left out.
      if (const pcl::PointXYZRGBA* right = i + 1 < w ? measuredAt(lattice, i + 1, j) : nullptr) {
        alongX.push_back(static_cast<double>(right->x) - p->x);
        // Sideways drift reveals a turned lattice: at 1 degree it is about 0.017 of the pitch,
        // over the 0.01 allowed below.
        acrossX.push_back(std::fabs(static_cast<double>(right->y) - p->y));
      }
      if (const pcl::PointXYZRGBA* up = j + 1 < h ? measuredAt(lattice, i, j + 1) : nullptr) {
        alongY.push_back(static_cast<double>(up->y) - p->y);
        acrossY.push_back(std::fabs(static_cast<double>(up->x) - p->x));
      }
    }
  }
  const double pitchX = median(alongX), pitchY = median(alongY);
  // Steps are signed, so an axis running backwards has a negative median and is refused. The
  // negated tests also catch NaN, and they guard the division.
  if (!(pitchX > 0.0) || !(pitchY > 0.0) || std::fabs(pitchY / pitchX - 1.0) > 0.01) {
    return std::nullopt;
  }
  // Rows along x and columns along y: a turned lattice is not a grid over x, y.
  if (median(acrossX) > 0.01 * pitchX || median(acrossY) > 0.01 * pitchX) return std::nullopt;
  return pitchX;
}

void subtractPlaneVertically(PointCloud& cloud) {
  Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
  Eigen::Vector3d right = Eigen::Vector3d::Zero();
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  std::size_t count = 0;
  for (const auto& p : cloud.points) {
    if (!isFinitePoint(p)) continue;
    mean += Eigen::Vector3d(p.x, p.y, p.z);
    ++count;
  }
  // A plane has three unknowns; with fewer finite points the cloud stays as it is.
  if (count < 3) return;
  mean /= static_cast<double>(count);
  // Centred sums keep the normal equations well conditioned far from the origin.
  for (const auto& p : cloud.points) {
    if (!isFinitePoint(p)) continue;
    const Eigen::Vector3d a(1.0, p.x - mean.x(), p.y - mean.y());
    normal += a * a.transpose();
    right += a * (p.z - mean.z());
  }
  const Eigen::Vector3d plane = normal.ldlt().solve(right);
  for (auto& p : cloud.points) {
    if (!isFinitePoint(p)) continue;
    // The offsets must be centred on the same mean as in the fit. The mean height goes too,
    // leaving heights that average about zero.
    const double z = p.z - mean.z() -
                     (plane[0] + plane[1] * (p.x - mean.x()) + plane[2] * (p.y - mean.y()));
    p.z = static_cast<float>(z);
  }
}

PointCloudPtr latticeAsGrid(const PointCloud& lattice, double pitch) {
  const std::size_t w = lattice.width, h = lattice.height;
  // The node of cell (0, 0), from the measured points.
  double originX = 0.0, originY = 0.0;
  std::size_t count = 0;
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      const pcl::PointXYZRGBA* p = measuredAt(lattice, i, j);
      if (p == nullptr) continue;
      // Each measured point gives its own estimate of the origin, and the mean evens out their
      // scatter: at pitch 1, a point in column 3 at x = 3.1 gives 0.1.
      originX += p->x - static_cast<double>(i) * pitch;
      originY += p->y - static_cast<double>(j) * pitch;
      ++count;
    }
  }
  if (count > 0) {
    originX /= static_cast<double>(count);
    originY /= static_cast<double>(count);
  }
  PointCloudPtr grid(new PointCloud);
  grid->points.reserve(w * h);
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      const pcl::PointXYZRGBA* p = measuredAt(lattice, i, j);
      // Measured points are copied whole and keep their own x and y; only gaps are placed on the
      // computed nodes.
      grid->points.push_back(
          p != nullptr ? *p
                       : makeCloudPoint(static_cast<float>(originX + static_cast<double>(i) * pitch),
                                        static_cast<float>(originY + static_cast<double>(j) * pitch),
                                        kMissingHeight));
    }
  }
  grid->width = static_cast<std::uint32_t>(w);
  grid->height = static_cast<std::uint32_t>(h);
  grid->is_dense = false;
  return grid;
}

}  // namespace kelvora::detail
