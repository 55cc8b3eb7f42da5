#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pcl/kdtree/kdtree_flann.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/memory_limits.h"
#include "common/progress.h"
#include "common/scratch_array.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"
#include "kelvora/variogram.h"
#include "mesh_method/lag_values.h"
#include "mesh_method/mesh_method.h"

namespace {

using kelvora::detail::progressOut;

constexpr const char* kStage = "Kelvora calcVariogramFromPCParallel_local: ";

void checkArguments(const OrientedPoints& points, const std::vector<double>& variogram,
                    const std::vector<double>& sumVec, const std::vector<double>& CtrVec,
                    int lagCount, double lagWidth) {
  if (lagCount < 0) {
    throw std::invalid_argument(std::string(kStage) + "lagCount must not be negative, got " +
                                std::to_string(lagCount));
  }
  if (lagCount > 0 && !(std::isfinite(lagWidth) && lagWidth > 0.0)) {
    throw std::invalid_argument(std::string(kStage) +
                                "lagWidth must be a finite positive length, got " +
                                std::to_string(lagWidth) + " m");
  }
  if (lagCount > 0 && !std::isfinite(static_cast<float>(lagCount * lagWidth))) {
    throw std::invalid_argument(std::string(kStage) + "the search radius lagCount * lagWidth = " +
                                std::to_string(lagCount * lagWidth) +
                                " m does not fit single precision");
  }
  // Two tables of N rows of n + 1 doubles plus the per-point result.
  const double count = static_cast<double>(points.size());
  const double bytes = (2.0 * count * (static_cast<double>(lagCount) + 1.0) + count) *
                       static_cast<double>(sizeof(double));
  if (!kelvora::detail::fitsInMemory(bytes)) {
    throw std::length_error(std::string(kStage) + kelvora::detail::notEnoughMemoryText(
                                "the per-point tables of " + std::to_string(points.size()) +
                                    " points and " + std::to_string(lagCount) + " lag classes",
                                bytes));
  }
  // The search tree silently drops non-finite points, which would leave such a
  // point without itself among its neighbours.
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Point3& p = points[k].first;
    if (!std::isfinite(static_cast<float>(p.x())) || !std::isfinite(static_cast<float>(p.y())) ||
        !std::isfinite(static_cast<float>(p.z()))) {
      throw std::invalid_argument(std::string(kStage) + "point " + std::to_string(k) +
                                  " has a coordinate that is not finite in single precision");
    }
  }
  const std::size_t n = static_cast<std::size_t>(lagCount);
  const struct {
    const char* name;
    std::size_t size;
  } outputs[] = {{"variogram", variogram.size()}, {"sumVec", sumVec.size()},
                 {"CtrVec", CtrVec.size()}};
  for (const auto& output : outputs) {
    if (output.size < n) {
      throw std::invalid_argument(std::string(kStage) + output.name + " holds " +
                                  std::to_string(output.size) + " entries, " +
                                  std::to_string(n) + " lag classes need as many");
    }
  }
}

PointCloudPtr workingCloud(const OrientedPoints& points) {
  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(points.size());
  for (const auto& point : points) {
    const Point3& p = point.first;
    cloud->points.push_back(makeCloudPoint(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                           static_cast<float>(p.z())));
  }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  cloud->is_dense = true;
  return cloud;
}

// Per-point accumulators: row i (n + 1 slots, the last one catching distances
// that exceed n * w after rounding) belongs to point i alone.
struct PointTables {
  std::size_t stride;
  std::unique_ptr<double[], kelvora::detail::FreeDeleter> sums;
  std::unique_ptr<double[], kelvora::detail::FreeDeleter> counts;

  PointTables(std::size_t points, std::size_t lagCount)
      : stride(lagCount + 1),
        sums(kelvora::detail::scratchArray<double>(points * stride)),
        counts(kelvora::detail::scratchArray<double>(points * stride)) {}

  double* sumRow(std::size_t i) const { return sums.get() + i * stride; }
  double* countRow(std::size_t i) const { return counts.get() + i * stride; }
};

// Levels the neighbourhood of point `self` and accumulates its pairs into its
// rows. `neighbours` and `sqrDistances` are the sorted radius-search result.
void accumulatePoint(const PointCloud& cloud, std::size_t self, const pcl::Indices& neighbours,
                     const std::vector<float>& sqrDistances, int lagCount, double lagWidth,
                     double* sumRow, double* countRow) {
  // PCA needs three points; a smaller neighbourhood has at most one pair with
  // no frame to measure its heights in, so the point gets no pairs at all.
  if (neighbours.size() < 3) return;

  // The point itself normally comes first, but an exact duplicate may sort
  // before it; look it up by index so its own height is always the reference.
  std::size_t selfPosition = neighbours.size();
  for (std::size_t k = 0; k < neighbours.size(); ++k) {
    if (static_cast<std::size_t>(neighbours[k]) == self) {
      selfPosition = k;
      break;
    }
  }
  if (selfPosition == neighbours.size()) return;

  PointCloudPtr local(new PointCloud);
  local->points.reserve(neighbours.size());
  for (const auto index : neighbours) local->points.push_back(cloud.points[index]);
  local->width = static_cast<std::uint32_t>(local->points.size());
  local->height = 1;
  local->is_dense = true;

  const Eigen::Matrix3f rotation = kelvora::detail::principalAxes(local);
  kelvora::detail::rotateAndZeroMeanHeight(local, rotation);

  // Heights are taken in the neighbourhood's own levelled frame: its third
  // axis is the local surface normal, so the increments are free of the local
  // slope without needing a form mesh.
  const float selfHeight = local->points[selfPosition].z;
  const double classLimit = static_cast<double>(lagCount);
  for (std::size_t k = 0; k < neighbours.size(); ++k) {
    const double d = static_cast<double>(std::sqrt(sqrDistances[k]));
    const double lagClass = std::ceil(d / lagWidth) - 1.0;
    // Distance 0 (the point itself or an exact duplicate) has no lag class;
    // a duplicate's increment of zero would only pull class 0 down. Anything
    // beyond the overflow slot cannot occur for a search within n * w, but is
    // kept out of the row all the same.
    if (!(lagClass >= 0.0 && lagClass <= classLimit)) continue;
    const std::size_t m = static_cast<std::size_t>(lagClass);
    const float delta = (selfHeight - local->points[k].z) * 1000.0f;
    const double wide = static_cast<double>(delta);
    sumRow[m] += wide * wide;
    countRow[m] += 1.0;
  }
}

double pointValue(const double* sumRow, const double* countRow, int lagCount) {
  double total = 0.0;
  int classes = 0;
  for (int m = 0; m < lagCount; ++m) {
    if (countRow[m] > 0.0) {
      total += std::sqrt(sumRow[m] / (2.0 * countRow[m]));
      ++classes;
    }
  }
  if (classes == 0) return std::numeric_limits<double>::quiet_NaN();
  return total / classes;
}

}  // namespace

std::vector<double> kelvora::detail::localHeightVariogram(OrientedPoints points,
                                                          std::vector<double>& variogram,
                                                          std::vector<double>& sumVec,
                                                          std::vector<double>& CtrVec, int lagCount,
                                                          double lagWidth) {
  checkArguments(points, variogram, sumVec, CtrVec, lagCount, lagWidth);
  std::ostream& out = progressOut();
  out << "calcVariogramFromPCParallel_local start" << std::endl;
  const auto start = std::chrono::steady_clock::now();

  const PointCloudPtr cloud = workingCloud(points);
  const std::size_t count = cloud->size();
  pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree(true);
  // PCL refuses (and reports) a tree over an empty cloud.
  if (count > 0) tree.setInputCloud(cloud);

  const std::size_t n = static_cast<std::size_t>(lagCount);
  PointTables tables(count, n);
  std::vector<double> result(count, 0.0);
  // Without a lag class every point ends as NaN whatever its neighbours; a
  // zero radius keeps an unchecked lagWidth out of the search.
  const double radius =
      lagCount > 0 ? static_cast<double>(static_cast<float>(lagCount * lagWidth)) : 0.0;

  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& range) {
        pcl::Indices neighbours;
        std::vector<float> sqrDistances;
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // Each worker prints through its own thread's stream.
          if (i % 1000 == 0) progressOut() << "i: " + std::to_string(i) << std::endl;
          double* sumRow = tables.sumRow(i);
          double* countRow = tables.countRow(i);
          std::fill(sumRow, sumRow + tables.stride, 0.0);
          std::fill(countRow, countRow + tables.stride, 0.0);
          tree.radiusSearch(cloud->points[i], radius, neighbours, sqrDistances);
          accumulatePoint(*cloud, i, neighbours, sqrDistances, lagCount, lagWidth, sumRow,
                          countRow);
          result[i] = pointValue(sumRow, countRow, lagCount);
        }
      });

  // Combined on this thread in point order, so the sums do not depend on how
  // the loop was split over threads. Rows are read one after the other; each
  // class still adds its points in index order.
  std::vector<double> classSums(n, 0.0);
  std::vector<double> classPairs(n, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const double* sumRow = tables.sumRow(i);
    const double* countRow = tables.countRow(i);
    for (std::size_t m = 0; m < n; ++m) {
      classSums[m] += sumRow[m];
      classPairs[m] += countRow[m];
    }
  }
  out.precision(6);
  for (std::size_t m = 0; m < n; ++m) {
    sumVec[m] = classSums[m];
    CtrVec[m] = classPairs[m];
    variogram[m] = 0.0;
    if (classPairs[m] > 0.0) {
      variogram[m] = kelvora::detail::lagValue(classSums[m], classPairs[m]);
      out << "var[" << m << "] = " << variogram[m] << std::endl;
    } else {
      out << "Warning: no point pairs were found for: " << m << std::endl;
    }
  }

  double resultSum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isnan(result[i])) {
      resultSum += result[i];
      continue;
    }
    out << "isnan: " << i << std::endl;
    pcl::Indices neighbours;
    std::vector<float> sqrDistances;
    tree.radiusSearch(cloud->points[i], radius, neighbours, sqrDistances);
    out << "pointIdxRadiusSearch.size(): " << neighbours.size() << std::endl;
    for (std::size_t m = 0; m < n; ++m) {
      out << "sumVecParallel[i][m]: " << tables.sumRow(i)[m] << std::endl;
      out << "CtrVecParallel[i][m]: " << tables.countRow(i)[m] << std::endl;
    }
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  double variogramSum = 0.0;
  for (std::size_t m = 0; m < n; ++m) variogramSum += variogram[m];
  out.precision(15);
  out << "Svr2: " << (count > 0 ? resultSum / static_cast<double>(count) : nan) << std::endl;
  out << "Svr3: " << (n > 0 ? variogramSum / static_cast<double>(n) : nan) << std::endl;

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  out << "calcVariogramFromPCParallel_local end time: " << seconds.count() << "[s]" << std::endl;
  return result;
}

std::vector<double> calcVariogramFromPCParallel_local(OrientedPoints points,
                                                      std::vector<double>& variogram,
                                                      std::vector<double>& sumVec,
                                                      std::vector<double>& CtrVec, int lagCount,
                                                      double lagWidth, bool /*unused*/) {
  return kelvora::detail::localHeightVariogram(std::move(points), variogram, sumVec, CtrVec,
                                               lagCount, lagWidth);
}
