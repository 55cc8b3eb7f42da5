/*
 * Thins a cloud by replacing the points that share a square cell with their mean position. One
 * variant bins by x and y and averages whatever height the points have; the other bins in a fitted
 * plane and can split a cell into layers along the normal. Both drop non-finite points, sort the
 * rest so that a cell's members lie side by side, walk those runs, and swap the finished result
 * into the caller's cloud.
 */
#include "conditioning/planar_thinning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "common/length_text.h"
#include "common/planar_buckets.h"
#include "conditioning/plane_frame.h"

namespace kelvora::detail {

void thinInPlane(PointCloud& cloud, double step) {
  // The negated comparison also rejects NaN, which a plain step <= 0.0 would let through.
  if (!(step > 0.0) || !std::isfinite(step)) {
    throw std::invalid_argument("Kelvora thinning: the cell size must be a positive length, got " +
                                millimetres(step));
  }
  const PlanarBox box = planarBox(cloud);
  const double minX = box.minX, minY = box.minY, maxX = box.maxX;
  // The extra column gives points at maxX a column of their own, so cell numbers of different rows
  // cannot collide. A width of 10 at step 4 gives 3 columns; offset 9 falls in column 2, and in
  // row 1 that is cell 5.
  const auto columns = static_cast<std::uint64_t>((maxX - minX) / step) + 1;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byCell;  // (cell, point)
  byCell.reserve(cloud.size());
  for (std::size_t k = 0; k < cloud.size(); ++k) {
    const auto& p = cloud.points[k];
    if (!isFinitePoint(p)) continue;
    const auto column = static_cast<std::uint64_t>((double(p.x) - minX) / step);
    const auto row = static_cast<std::uint64_t>((double(p.y) - minY) / step);
    byCell.emplace_back(row * columns + column, static_cast<std::uint32_t>(k));
  }
  // Pairs compare by cell, then by point index, so each mean is summed in the original point order
  // and the output runs row by row.
  std::sort(byCell.begin(), byCell.end());
  PointCloud thinned;
  thinned.points.reserve(byCell.size());
  for (std::size_t first = 0; first < byCell.size();) {
    std::size_t last = first;
    double sum[3] = {0.0, 0.0, 0.0};
    for (; last < byCell.size() && byCell[last].first == byCell[first].first; ++last) {
      const auto& p = cloud.points[byCell[last].second];
      sum[0] += p.x;
      sum[1] += p.y;
      sum[2] += p.z;
    }
    // At least 1, because the entry at first always matches its own cell.
    const double n = static_cast<double>(last - first);
    thinned.points.push_back(makeCloudPoint(static_cast<float>(sum[0] / n),
                                            static_cast<float>(sum[1] / n),
                                            static_cast<float>(sum[2] / n)));
    first = last;
  }
  thinned.width = static_cast<std::uint32_t>(thinned.points.size());
  thinned.height = 1;
  thinned.is_dense = true;
  cloud.swap(thinned);
}

void thinInPrincipalPlane(PointCloud& cloud, double step) {
  if (!(step > 0.0) || !std::isfinite(step)) {
    throw std::invalid_argument("Kelvora thinning: the cell size must be a positive length, got " +
                                millimetres(step));
  }
  std::vector<Eigen::Vector3d> positions;
  positions.reserve(cloud.size());
  for (const auto& p : cloud.points) {
    if (isFinitePoint(p)) positions.emplace_back(p.x, p.y, p.z);
  }
  // Without a finite point there is no plane to fit, and the cloud is left as it came.
  if (positions.empty()) return;
  // Rows: the two in-plane axes, then the plane's normal.
  const PlaneFrame frame = principalPlaneFrame(cloud);

  struct Projected {
    std::int64_t column;
    std::int64_t row;
    double height;
    // Indexes positions, which has no non-finite points, and not the cloud.
    std::uint32_t index;
  };
  std::vector<Projected> projected;
  projected.reserve(positions.size());
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const Eigen::Vector3d local = frame.axes * (positions[k] - frame.origin);
    // In-plane coordinates can be negative, so floor is needed: a plain cast would put -0.5 and
    // 0.5 steps both in cell 0 and make it twice as wide.
    projected.push_back({static_cast<std::int64_t>(std::floor(local.x() / step)),
                         static_cast<std::int64_t>(std::floor(local.y() / step)), local.z(),
                         static_cast<std::uint32_t>(k)});
  }
  // The index as last key makes the order total, so the unstable std::sort still gives one fixed
  // result.
  const auto cellOrder = [](const Projected& a, const Projected& b) {
    return std::tie(a.row, a.column, a.index) < std::tie(b.row, b.column, b.index);
  };
  std::sort(projected.begin(), projected.end(), cellOrder);

  PointCloud thinned;
  thinned.points.reserve(projected.size());
  const auto addMean = [&](std::size_t first, std::size_t last) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    // The mean is taken over the original positions; the projected values only choose the group,
    // so nothing has to be rotated back.
    for (std::size_t k = first; k < last; ++k) sum += positions[projected[k].index];
    const Eigen::Vector3d p = sum / static_cast<double>(last - first);
    thinned.points.push_back(makeCloudPoint(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                            static_cast<float>(p.z())));
  };
  for (std::size_t first = 0; first < projected.size();) {
    std::size_t last = first;
    double low = projected[first].height;
    double high = low;
    for (; last < projected.size() && projected[last].row == projected[first].row &&
           projected[last].column == projected[first].column;
         ++last) {
      low = std::min(low, projected[last].height);
      high = std::max(high, projected[last].height);
    }
    // The test uses the height range, so a thin surface crossing a layer border still yields one
    // point. With step 1, heights -0.3 and 1.5 span 1.8 and are merged; -0.3 and 1.9 span 2.2 and
    // go to layers -1 and 1.
    if (high - low <= 2.0 * step) {
      addMean(first, last);
    } else {
      // Layers across the plane, in order of height; each keeps its points'
      // original order for the sum.
      std::stable_sort(projected.begin() + static_cast<std::ptrdiff_t>(first),
                       projected.begin() + static_cast<std::ptrdiff_t>(last),
                       [step](const Projected& a, const Projected& b) {
                         return std::floor(a.height / step) < std::floor(b.height / step);
                       });
      for (std::size_t layer = first; layer < last;) {
        const double level = std::floor(projected[layer].height / step);
        // The scan starts on the layer's own first point, so addMean never gets an empty range and
        // layers without points produce nothing.
        std::size_t end = layer;
        while (end < last && std::floor(projected[end].height / step) == level) ++end;
        addMean(layer, end);
        layer = end;
      }
    }
    first = last;
  }
  thinned.width = static_cast<std::uint32_t>(thinned.points.size());
  thinned.height = 1;
  thinned.is_dense = true;
  cloud.swap(thinned);
}

}  // namespace kelvora::detail
