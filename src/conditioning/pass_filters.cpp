#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pcl/common/common.h>
#include <pcl/exceptions.h>
#include <pcl/filters/passthrough.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/memory_limits.h"
#include "common/progress.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"

namespace {

// Height of a thinning column: one voxel layer covers every height of a
// realistic surface in metres.
constexpr float kColumnHeight = 10.0f;

// Heights outside this band never enter a grid cell.
constexpr double kCellHeightLimit = 10000.0;

void requireCloud(const PointCloudPtr& cloud, const char* stage) {
  if (!cloud) throw std::invalid_argument(std::string("Kelvora ") + stage + " needs a cloud");
}

void requireCellSize(double cellSize, const char* stage) {
  if (!(cellSize > 0.0) || !std::isfinite(cellSize) ||
      !(static_cast<float>(cellSize) > 0.0f) || !std::isfinite(static_cast<float>(cellSize))) {
    throw std::invalid_argument(std::string("Kelvora ") + stage +
                                " cell size must be a positive finite length, got " +
                                std::to_string(cellSize));
  }
}

bool isFinitePoint(const pcl::PointXYZRGBA& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

bool hasFinitePoint(const PointCloud& cloud) {
  return std::any_of(cloud.points.begin(), cloud.points.end(), isFinitePoint);
}

void makeEmpty(PointCloud& cloud) {
  cloud.points.clear();
  cloud.width = 0;
  cloud.height = 1;
  cloud.is_dense = true;
}

void runPassThrough(const PointCloudPtr& in, const PointCloudPtr& out, const char* field,
                    double lower, double upper) {
  pcl::PassThrough<pcl::PointXYZRGBA> pass;
  pass.setInputCloud(in);
  pass.setFilterFieldName(field);
  pass.setFilterLimits(static_cast<float>(lower), static_cast<float>(upper));
  pass.filter(*out);
}

// The voxel filter logs and hands back the unthinned cloud when its voxel
// indices would overflow, and its integer voxel bounds overflow silently for
// coordinates far from the origin: refuse both instead.
void checkColumnsFit(const PointCloud& cloud, float cell) {
  Eigen::Vector4f minPoint, maxPoint;
  pcl::getMinMax3D(cloud, minPoint, maxPoint);
  const float leaf[3] = {cell, cell, kColumnHeight};
  double voxels = 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    const double inverse = static_cast<double>(1.0f / leaf[axis]);
    const double low = std::floor(static_cast<double>(minPoint[axis]) * inverse);
    const double high = std::floor(static_cast<double>(maxPoint[axis]) * inverse);
    if (!std::isfinite(low) || !std::isfinite(high) ||
        low < static_cast<double>(std::numeric_limits<int>::min()) ||
        high > static_cast<double>(std::numeric_limits<int>::max())) {
      throw std::runtime_error("Kelvora passfilter2D: the cell size " + std::to_string(cell) +
                               " cannot index a cloud reaching " +
                               std::to_string(std::max(std::fabs(minPoint[axis]),
                                                       std::fabs(maxPoint[axis]))) +
                               " from the origin");
    }
    voxels *= high - low + 1.0;
  }
  if (!(voxels <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
    throw std::runtime_error("Kelvora passfilter2D: the cell size " + std::to_string(cell) +
                             " gives more than 2^31 columns over the extent of the cloud");
  }
}

// Limits of the cells along one axis, formed exactly as a pass-through cut of
// cell i would form them: origin + i * g in double precision, each end then
// rounded to single precision. Rounding can make the upper limit of one cell
// differ from the lower limit of the next, so both are kept.
struct CellLimits {
  std::vector<float> lower;
  std::vector<float> upper;
  std::vector<float> centre;
  double origin = 0.0;
  double size = 0.0;

  CellLimits(int count, float first, double cellSize)
      : lower(static_cast<std::size_t>(count)),
        upper(static_cast<std::size_t>(count)),
        centre(static_cast<std::size_t>(count)),
        origin(first),
        size(cellSize) {
    for (int i = 0; i < count; ++i) {
      const double start = i * cellSize + first;
      lower[static_cast<std::size_t>(i)] = static_cast<float>(start);
      upper[static_cast<std::size_t>(i)] = static_cast<float>(start + cellSize);
      centre[static_cast<std::size_t>(i)] = static_cast<float>(start + cellSize / 2);
    }
  }

  int count() const { return static_cast<int>(lower.size()); }

  // First and last cell whose closed interval [lower, upper] holds v; first >
  // last when none does. Both limit sequences rise with the index, so the
  // cells holding v form one run, found by walking from the arithmetic guess.
  std::pair<int, int> span(float v) const {
    const int n = count();
    const double guess = std::floor((static_cast<double>(v) - origin) / size);
    const int start = static_cast<int>(std::clamp(guess, 0.0, static_cast<double>(n - 1)));
    int last = start;
    while (last + 1 < n && lower[static_cast<std::size_t>(last) + 1] <= v) ++last;
    while (last >= 0 && lower[static_cast<std::size_t>(last)] > v) --last;
    int first = start;
    while (first > 0 && upper[static_cast<std::size_t>(first) - 1] >= v) --first;
    while (first < n && upper[static_cast<std::size_t>(first)] < v) ++first;
    return {first, last};
  }
};

struct PointSpan {
  int firstColumn, lastColumn, firstRow, lastRow;
};

}  // namespace

void kelvora::detail::keepPointsInBox(double xMin, double xMax, double yMin, double yMax,
                                      double zMin, double zMax, const PointCloudPtr& in,
                                      const PointCloudPtr& out) {
  requireCloud(in, "passfilter");
  requireCloud(out, "passfilter");
  // Counted now: when `in` is `out` the cloud shrinks below.
  const std::size_t inputCount = in->size();
  kelvora::detail::progressErr() << "passfilter start Cloud: " << inputCount << std::endl;
  runPassThrough(in, out, "z", zMin, zMax);
  runPassThrough(out, out, "x", xMin, xMax);
  runPassThrough(out, out, "y", yMin, yMax);
  kelvora::detail::progressErr() << "passfilter end Cloud: " << inputCount << std::endl;
}

void passfilter(double xMin, double xMax, double yMin, double yMax, double zMin, double zMax,
                const PointCloudPtr& in, const PointCloudPtr& out) {
  kelvora::detail::keepPointsInBox(xMin, xMax, yMin, yMax, zMin, zMax, in, out);
}

void kelvora::detail::thinInColumns(const PointCloudPtr& cloud, double cellSize) {
  requireCloud(cloud, "passfilter2D");
  kelvora::detail::progressErr() << "passfilter2D start Cloud: " << cloud->size() << std::endl;
  requireCellSize(cellSize, "passfilter2D");
  const float cell = static_cast<float>(cellSize);
  if (!hasFinitePoint(*cloud)) {
    // The voxel filter would derive its voxel count from an inverted box.
    makeEmpty(*cloud);
  } else {
    checkColumnsFit(*cloud, cell);
    pcl::VoxelGrid<pcl::PointXYZRGBA> grid;
    grid.setInputCloud(cloud);
    grid.setLeafSize(cell, cell, kColumnHeight);
    grid.filter(*cloud);
  }
  kelvora::detail::progressErr() << "passfilter2D end Cloud: " << cloud->size() << std::endl;
}

void passfilter2D(const PointCloudPtr& cloud, double cellSize) {
  kelvora::detail::thinInColumns(cloud, cellSize);
}

void kelvora::detail::thinInSurfaceColumns(const PointCloudPtr& cloud, double cellSize) {
  requireCloud(cloud, "GridFilter");
  kelvora::detail::progressErr() << "GridFilter start Cloud: " << cloud->size() << std::endl;
  requireCellSize(cellSize, "GridFilter");

  // The work happens on a copy so that a failure part way (no frame for one
  // or two points, columns too fine) leaves the caller's cloud as it was. A
  // single non-finite point would turn the covariance, and with it every
  // rotated point, into NaN; thinning drops such points anyway, so they are
  // left out of the copy.
  const PointCloudPtr work(new PointCloud);
  work->points.reserve(cloud->size());
  std::copy_if(cloud->points.begin(), cloud->points.end(), std::back_inserter(work->points),
               isFinitePoint);
  work->width = static_cast<std::uint32_t>(work->points.size());
  work->height = 1;
  work->is_dense = true;

  if (!work->empty()) {
    const Eigen::Matrix3f rotation = kelvora::detail::principalAxes(work);
    const Eigen::Vector4f centroid = kelvora::detail::rotateAndZeroMeanHeight(work, rotation);
    // Transformation leaves the mean height at zero, right on a border between
    // two column layers, so a surface would come out as two points per column
    // (above and below its mean plane). Resting the lowest point on the layer
    // floor keeps the surface in one layer; the shift is no larger than the
    // height range, so it costs no precision worth speaking of.
    float lowest = std::numeric_limits<float>::max();
    for (const auto& p : work->points) lowest = std::min(lowest, p.z);
    for (auto& p : work->points) p.z -= lowest;
    kelvora::detail::thinInColumns(work, cellSize);
    for (auto& p : work->points) p.z += lowest;
    kelvora::detail::undoRotateAndZeroMeanHeight(work, rotation, centroid);
  }
  cloud->points.swap(work->points);
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  cloud->is_dense = true;

  kelvora::detail::progressErr() << "GridFilter end Cloud: " << cloud->size() << std::endl;
}

void GridFilter(const PointCloudPtr& cloud, double cellSize) {
  kelvora::detail::thinInSurfaceColumns(cloud, cellSize);
}

void kelvora::detail::resampleOnCellGrid(const PointCloudPtr& cloud, double cellSize) {
  requireCloud(cloud, "passfilter2DGrid");
  kelvora::detail::progressErr() << "passfilter2DGrid start Cloud: " << cloud->size()
                                 << std::endl;
  requireCellSize(cellSize, "passfilter2DGrid");
  const double g = cellSize;

  if (!hasFinitePoint(*cloud)) {
    // No bounding box, hence no grid: the result is an empty cloud.
    makeEmpty(*cloud);
    kelvora::detail::progressErr() << "passfilter2DGrid end Cloud: 0" << std::endl;
    return;
  }

  Eigen::Vector4f minPoint, maxPoint;
  pcl::getMinMax3D(*cloud, minPoint, maxPoint);
  const float minX = minPoint.x(), minY = minPoint.y();
  if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(maxPoint.x()) ||
      !std::isfinite(maxPoint.y())) {
    throw std::invalid_argument(
        "Kelvora passfilter2DGrid: the cloud is marked dense but holds non-finite points");
  }
  const double columnsWanted = std::ceil(static_cast<double>(maxPoint.x() - minX) / g) + 1.0;
  const double rowsWanted = std::ceil(static_cast<double>(maxPoint.y() - minY) / g) + 1.0;
  const double cellsWanted = columnsWanted * rowsWanted;
  if (!std::isfinite(cellsWanted) ||
      !(cellsWanted <= static_cast<double>(std::numeric_limits<int>::max()))) {
    throw std::runtime_error("Kelvora passfilter2DGrid: the cell size " + std::to_string(g) +
                             " gives more than 2^31 cells over the extent of the cloud");
  }
  const double bytes =
      cellsWanted * static_cast<double>(sizeof(pcl::PointXYZRGBA) + sizeof(float) +
                                        sizeof(std::uint32_t) + sizeof(std::size_t)) +
      (columnsWanted + rowsWanted) * 3.0 * sizeof(float) +
      static_cast<double>(cloud->size()) * sizeof(PointSpan);
  kelvora::detail::requireMemory(
      bytes, "a grid of " + std::to_string(static_cast<long long>(columnsWanted)) + " x " +
                 std::to_string(static_cast<long long>(rowsWanted)) +
                 " cells (passfilter2DGrid)");
  const int nx = static_cast<int>(columnsWanted);
  const int ny = static_cast<int>(rowsWanted);
  // Cells are addressed by column and row, which an organised cloud of a
  // single row does not allow; callers rely on PCL's exception for this.
  if (ny == 1) {
    throw pcl::UnorganizedPointCloudException(
        "Can't use 2D indexing with an unorganized point cloud");
  }

  const CellLimits columns(nx, minX, g);
  const CellLimits rows(ny, minY, g);
  const PointCloud& input = *cloud;
  const std::size_t pointCount = input.size();

  // Which cells each point lies in: a cell holds the finite points within its
  // closed box and the height band, with every comparison in single
  // precision, so a point on a border belongs to both neighbours.
  std::vector<PointSpan> spans(pointCount);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pointCount),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      const auto lowBand = static_cast<float>(-kCellHeightLimit);
                      const auto highBand = static_cast<float>(kCellHeightLimit);
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        const auto& p = input.points[i];
                        if (!isFinitePoint(p) || p.z < lowBand || p.z > highBand) {
                          spans[i] = {0, -1, 0, -1};
                          continue;
                        }
                        const auto [c0, c1] = columns.span(p.x);
                        const auto [r0, r1] = rows.span(p.y);
                        spans[i] = {c0, c1, r0, r1};
                      }
                    });

  // Heights are summed in single precision in point order, the order a cut of
  // the cell would list them in, so the means do not depend on threads.
  const std::size_t cellCount = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  std::vector<float> heightSum(cellCount, 0.0f);
  std::vector<std::uint32_t> members(cellCount, 0);
  for (std::size_t i = 0; i < pointCount; ++i) {
    const PointSpan& s = spans[i];
    const float z = input.points[i].z;
    for (int r = s.firstRow; r <= s.lastRow; ++r) {
      const std::size_t rowStart = static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
      for (int c = s.firstColumn; c <= s.lastColumn; ++c) {
        heightSum[rowStart + static_cast<std::size_t>(c)] += z;
        ++members[rowStart + static_cast<std::size_t>(c)];
      }
    }
  }
  std::vector<std::size_t> emptyCells;
  for (std::size_t cell = 0; cell < cellCount; ++cell) {
    if (members[cell] == 0) emptyCells.push_back(cell);
  }

  PointCloud grid;
  grid.points.resize(cellCount);
  grid.width = static_cast<std::uint32_t>(nx);
  grid.height = static_cast<std::uint32_t>(ny);
  grid.is_dense = false;
  auto& gridPoints = grid.points;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cellCount),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t cell = range.begin(); cell != range.end(); ++cell) {
                        auto& p = gridPoints[cell];
                        p.x = columns.centre[cell % static_cast<std::size_t>(nx)];
                        p.y = rows.centre[cell / static_cast<std::size_t>(nx)];
                        if (members[cell] > 0) {
                          p.z = heightSum[cell] / static_cast<float>(members[cell]);
                        }
                      }
                    });

  if (!emptyCells.empty()) {
    // An empty cell borrows the mean of the three input points nearest to its
    // centre at height zero; the divisor stays 3 when fewer exist.
    pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree(true);
    tree.setInputCloud(cloud);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, emptyCells.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        pcl::Indices neighbours;
                        std::vector<float> squaredDistances;
                        for (std::size_t e = range.begin(); e != range.end(); ++e) {
                          auto& p = gridPoints[emptyCells[e]];
                          pcl::PointXYZRGBA query;
                          query.x = p.x;
                          query.y = p.y;
                          query.z = 0.0f;
                          const int found =
                              tree.nearestKSearch(query, 3, neighbours, squaredDistances);
                          double sum = 0.0;
                          for (int n = 0; n < found; ++n) {
                            sum += input.points[static_cast<std::size_t>(
                                                    neighbours[static_cast<std::size_t>(n)])]
                                       .z;
                          }
                          p.z = static_cast<float>(sum / 3.0);
                        }
                      });
  }

  cloud->points.swap(grid.points);
  cloud->width = grid.width;
  cloud->height = grid.height;
  cloud->is_dense = grid.is_dense;
  kelvora::detail::progressErr() << "passfilter2DGrid end Cloud: " << cloud->size() << std::endl;
}

void passfilter2DGrid(const PointCloudPtr& cloud, double cellSize) {
  kelvora::detail::resampleOnCellGrid(cloud, cellSize);
}
