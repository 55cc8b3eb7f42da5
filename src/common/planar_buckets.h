// Points of a levelled cloud binned into square cells of their (x, y), for
// neighbour searches in the plane of a height field.
#ifndef KELVORA_COMMON_PLANAR_BUCKETS_H
#define KELVORA_COMMON_PLANAR_BUCKETS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

inline bool isFinitePoint(const pcl::PointXYZRGBA& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Bounding rectangle of the finite points in the plane, and their number.
struct PlanarBox {
  double minX = std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity();
  double maxX = -std::numeric_limits<double>::infinity();
  double maxY = -std::numeric_limits<double>::infinity();
  std::size_t finite = 0;
};

inline PlanarBox planarBox(const PointCloud& cloud) {
  PlanarBox box;
  for (const auto& p : cloud.points) {
    if (!isFinitePoint(p)) continue;
    ++box.finite;
    box.minX = std::min(box.minX, double(p.x));
    box.maxX = std::max(box.maxX, double(p.x));
    box.minY = std::min(box.minY, double(p.y));
    box.maxY = std::max(box.maxY, double(p.y));
  }
  return box;
}

class PlanarBuckets {
 public:
  // Bins the finite points of `cloud`. The cell grows when the footprint would
  // need more than about four cells a point, so the table stays linear in the
  // number of points whatever the caller asks for.
  PlanarBuckets(const PointCloud& cloud, double cellSize) {
    const PlanarBox box = planarBox(cloud);
    const std::size_t finite = box.finite;
    if (finite == 0) return;
    const double minX = box.minX, minY = box.minY, maxX = box.maxX, maxY = box.maxY;
    const double limit = 4.0 * static_cast<double>(finite) + 1024.0;
    cell_ = cellSize > 0.0 && std::isfinite(cellSize) ? cellSize : 1.0;
    while (((maxX - minX) / cell_ + 1.0) * ((maxY - minY) / cell_ + 1.0) > limit) cell_ *= 2.0;
    minX_ = minX;
    minY_ = minY;
    columns_ = static_cast<long>((maxX - minX) / cell_) + 1;
    rows_ = static_cast<long>((maxY - minY) / cell_) + 1;
    // Counting sort of the point indices by cell, in index order within a cell.
    start_.assign(static_cast<std::size_t>(columns_ * rows_) + 1, 0);
    std::vector<std::uint32_t> cellOf(cloud.size(), kNoCell);
    for (std::size_t k = 0; k < cloud.size(); ++k) {
      const auto& p = cloud.points[k];
      if (!isFinitePoint(p)) continue;
      cellOf[k] = static_cast<std::uint32_t>(cellIndex(columnOf(p.x), rowOf(p.y)));
      ++start_[cellOf[k] + 1];
    }
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    index_.resize(finite);
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t k = 0; k < cloud.size(); ++k) {
      if (cellOf[k] != kNoCell) index_[fill[cellOf[k]]++] = static_cast<std::uint32_t>(k);
    }
  }

  double cellSize() const { return cell_; }

  // Calls visit(index) for every point in the 3 x 3 cells around (x, y): all
  // points within one cell size, and some farther ones.
  template <class Visit>
  void forEachNear(double x, double y, Visit&& visit) const {
    if (index_.empty()) return;
    const long c0 = columnOf(x), r0 = rowOf(y);
    for (long r = std::max(0L, r0 - 1); r <= std::min(rows_ - 1, r0 + 1); ++r) {
      for (long c = std::max(0L, c0 - 1); c <= std::min(columns_ - 1, c0 + 1); ++c) {
        const std::size_t cell = cellIndex(c, r);
        for (std::uint32_t k = start_[cell]; k < start_[cell + 1]; ++k) visit(index_[k]);
      }
    }
  }

 private:
  static constexpr std::uint32_t kNoCell = std::numeric_limits<std::uint32_t>::max();

  long columnOf(double x) const {
    return std::clamp(static_cast<long>(std::floor((x - minX_) / cell_)), 0L, columns_ - 1);
  }
  long rowOf(double y) const {
    return std::clamp(static_cast<long>(std::floor((y - minY_) / cell_)), 0L, rows_ - 1);
  }
  std::size_t cellIndex(long column, long row) const {
    return static_cast<std::size_t>(row * columns_ + column);
  }

  double minX_ = 0.0, minY_ = 0.0, cell_ = 1.0;
  long columns_ = 0, rows_ = 0;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> index_;
};

}  // namespace kelvora::detail

#endif
