/*
 * Measures how densely a levelled scan is sampled in (x, y) and removes points whose height stands
 * out from their surroundings. Both functions sort the points into planar buckets and visit them
 * in parallel, with each iteration writing only its own point's slot, so no locks are needed. The
 * cloud is changed only afterwards, in a serial pass. Neighbourhood radius and smallest removable
 * departure both scale with the spacing the caller passes in.
 */
#include "conditioning/spikes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/planar_buckets.h"

namespace {

using kelvora::detail::isFinitePoint;
using kelvora::detail::PlanarBox;
using kelvora::detail::PlanarBuckets;
using kelvora::detail::planarBox;

constexpr std::size_t kMinimumNeighbours = 6;
constexpr double kScatterFactor = 6.0;
constexpr double kMadToSigma = 1.4826;
constexpr double kNeighbourhoodInSpacings = 3.0;

// Needs a non-empty vector and reorders it. For an even count it takes the upper of the two middle
// values: {4, 1, 3, 2} gives 3.
double median(std::vector<double>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

namespace kelvora::detail {

double medianPlanarSpacing(const PointCloud& cloud) {
  const PlanarBox box = planarBox(cloud);
  const std::size_t finite = box.finite;
  // Zero when the points share one x or one y; the cell side then falls back to 1. Otherwise 400
  // points on an area of 100 give a side of 2 * sqrt(0.25) = 1.
  const double area = (box.maxX - box.minX) * (box.maxY - box.minY);
  // About four points a cell on an even spread, so nearly every point finds
  // its nearest neighbour among the 3 x 3 cells around it.
  const double cell = finite > 1 && area > 0.0 ? 2.0 * std::sqrt(area / double(finite)) : 1.0;
  const PlanarBuckets buckets(cloud, cell);
  const double reach = buckets.cellSize();
  std::vector<double> nearest(cloud.size(), std::numeric_limits<double>::infinity());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cloud.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t k = range.begin(); k != range.end(); ++k) {
                        const auto& p = cloud.points[k];
                        if (!isFinitePoint(p)) continue;
                        double best = std::numeric_limits<double>::infinity();
                        buckets.forEachNear(p.x, p.y, [&](std::uint32_t other) {
                          const auto& q = cloud.points[other];
                          const double d = std::hypot(double(p.x) - q.x, double(p.y) - q.y);
                          // A zero distance is the point itself or one stacked on it; counting it
                          // would pull the spacing to zero.
                          if (d > 0.0) best = std::min(best, d);
                        });
                        // Beyond one cell side a closer point could lie outside the searched
                        // cells, so such a distance is dropped and the slot stays infinite.
                        if (best <= reach) nearest[k] = best;
                      }
                    });
  std::vector<double> found;
  found.reserve(nearest.size());
  for (double d : nearest) {
    if (std::isfinite(d)) found.push_back(d);
  }
  if (found.empty()) {
    throw std::invalid_argument("Kelvora height field: no point of the scan has a neighbour "
                                "beside it in the plane, so the scan has no point spacing");
  }
  return median(found);
}

std::size_t removeSpikes(PointCloud& cloud, double spacing, bool keepLattice) {
  const double radius = kNeighbourhoodInSpacings * spacing;
  // With cells as wide as the radius, the cells around a point cover its whole circle.
  const PlanarBuckets buckets(cloud, radius);
  std::vector<std::uint8_t> spike(cloud.size(), 0);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, cloud.size()),
      [&](const tbb::blocked_range<std::size_t>& range) {
        std::vector<double> heights;
        std::vector<double> deviations;
        for (std::size_t k = range.begin(); k != range.end(); ++k) {
          const auto& p = cloud.points[k];
          if (!isFinitePoint(p)) continue;
          heights.clear();
          buckets.forEachNear(p.x, p.y, [&](std::uint32_t other) {
            // Excluded by index rather than by distance, so another point at the same (x, y) still
            // counts as a neighbour.
            if (other == k) return;
            const auto& q = cloud.points[other];
            if (std::hypot(double(p.x) - q.x, double(p.y) - q.y) <= radius) {
              heights.push_back(q.z);
            }
          });
          if (heights.size() < kMinimumNeighbours) continue;
          const double centre = median(heights);
          deviations.clear();
          for (double z : heights) deviations.push_back(std::fabs(z - centre));
          const double scatter = kMadToSigma * median(deviations);
          const double departure = std::fabs(double(p.z) - centre);
          // With spacing 0.1 and a median deviation of 0.02, the scatter is about 0.030 and the
          // first limit about 0.178, so a point 0.15 off stays and one 0.2 off goes. On a
          // perfectly flat patch the first limit is zero, and the spacing alone protects small
          // departures.
          if (departure > kScatterFactor * scatter && departure > spacing) spike[k] = 1;
        }
      });
  std::size_t removed = 0;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < cloud.size(); ++k) {
    if (spike[k] != 0) {
      ++removed;
      if (!keepLattice) continue;
      const float nan = std::numeric_limits<float>::quiet_NaN();
      cloud.points[k].x = cloud.points[k].y = cloud.points[k].z = nan;
    }
    // Compacts in place: kept never passes k, so no unread point is overwritten. With keepLattice
    // every point lands on itself.
    cloud.points[kept++] = cloud.points[k];
  }
  cloud.points.resize(kept);
  if (!keepLattice) {
    // Resizing the points vector directly leaves width and height alone, so the shortened cloud is
    // declared a single row here.
    cloud.width = static_cast<std::uint32_t>(kept);
    cloud.height = 1;
  }
  return removed;
}

}  // namespace kelvora::detail
