#include "conditioning/planar_thinning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/length_text.h"
#include "common/planar_buckets.h"

namespace kelvora::detail {

void thinInPlane(PointCloud& cloud, double step) {
  if (!(step > 0.0) || !std::isfinite(step)) {
    throw std::invalid_argument("Kelvora thinning: the cell size must be a positive length, got " +
                                millimetres(step));
  }
  const PlanarBox box = planarBox(cloud);
  const double minX = box.minX, minY = box.minY, maxX = box.maxX;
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

}  // namespace kelvora::detail
