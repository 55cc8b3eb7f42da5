#include <algorithm>
#include <cmath>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <pcl/filters/passthrough.h>

#include "common/organised_grid.h"
#include "common/progress.h"
#include "grid/grid_trace.h"
#include "kelvora/grid.h"

namespace {

using kelvora::detail::GridExtent;
using kelvora::detail::readGridExtent;

// Heights inside this band count as missing.
constexpr float kMissingBandLow = 0.99f;
constexpr float kMissingBandHigh = 1.01f;

constexpr int kRunLength = 4;  // known heights needed in a row for a line fit

enum Priority : int { kOffGrid = -1, kBlocked = 0, kUsable = 1, kPreferred = 2 };

// Directions in the order of the priorities: towards smaller j, larger i,
// larger j, smaller i.
constexpr int kDirectionStep[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};

double heightAt(const PointCloud& cloud, int i, int j) {
  return static_cast<double>(cloud.at(i, j).z);
}

// Heights at distances 1 ... 4 from (i, j) in direction d.
void readRun(const PointCloud& cloud, int i, int j, int d, double (&h)[kRunLength]) {
  for (int k = 0; k < kRunLength; ++k) {
    h[k] = heightAt(cloud, i + (k + 1) * kDirectionStep[d][0], j + (k + 1) * kDirectionStep[d][1]);
  }
}

int runPriority(const PointCloud& cloud, int i, int j, int d, bool onNearerAxis) {
  double h[kRunLength];
  readRun(cloud, i, j, d, h);
  if (!kelvora::detail::noHeightIsMissing(h[0], h[1], h[2], h[3])) return kBlocked;
  return onNearerAxis ? kPreferred : kUsable;
}

// One pass from the centre outwards; returns the number of marker cells that
// got a height and, through `stillMissing`, the number that did not.
std::size_t fillPass(PointCloudPtr& cloud, std::vector<double>& gridInfo,
                     const std::vector<std::vector<int>>& order, std::size_t& stillMissing) {
  std::size_t filled = 0;
  stillMissing = 0;
  for (auto cell = order.rbegin(); cell != order.rend(); ++cell) {
    const int i = (*cell)[0], j = (*cell)[1];
    auto& point = cloud->at(i, j);
    if (point.z != kMissingHeight) continue;
    // Written at once: cells later in this pass already see the new height.
    point.z = static_cast<float>(kelvora::detail::extrapolatedHeightAt(cloud, gridInfo, i, j));
    if (point.z == kMissingHeight) {
      ++stillMissing;
    } else {
      ++filled;
    }
  }
  return filled;
}

}  // namespace

void fillHolesInGrid(PointCloudPtr& cloud, std::vector<double>& gridInfo) {
  kelvora::detail::fillGridHoles(cloud, gridInfo, nullptr);
}

void kelvora::detail::fillGridHoles(PointCloudPtr& cloud, std::vector<double>& gridInfo,
                                    std::vector<std::uint8_t>* filledCells) {
  kelvora::detail::progressOut() << "fillHolesInGrid start  " << std::endl;
  const GridExtent shape = readGridExtent(*cloud, gridInfo);
  std::vector<std::vector<int>> order;
  kelvora::detail::appendSpiralOrder(order, static_cast<int>(shape.nx), static_cast<int>(shape.ny));

  // A pass that fills nothing would repeat itself forever (a hole with no run
  // of four known heights, or a near-marker height that is never replaced),
  // so it ends the passes.
  // Every cell that holds the marker now either gets a height below or makes
  // the stage fail, so the marker cells are the filled cells.
  if (filledCells != nullptr) {
    filledCells->assign(cloud->size(), 0);
    for (std::size_t k = 0; k < cloud->size(); ++k) {
      if (cloud->points[k].z == kMissingHeight) (*filledCells)[k] = 1;
    }
  }
  std::size_t stillMissing = 0;
  while (kelvora::detail::gridHasMissingHeights(cloud)) {
    if (fillPass(cloud, gridInfo, order, stillMissing) == 0) break;
  }
  // A leftover marker would enter the roughness values as a 1 m height.
  if (stillMissing > 0) {
    throw std::runtime_error(
        "Kelvora hole filling left " + std::to_string(stillMissing) +
        " grid cells without a height (grid " + std::to_string(cloud->width) + " x " +
        std::to_string(cloud->height) +
        "); a missing cell needs four known heights in a row beside it, which a grid "
        "narrower than five cells both ways cannot offer");
  }
  kelvora::detail::progressOut() << "fillHolesInGrid end  " << std::endl;
}

bool kelvora::detail::gridHasMissingHeights(PointCloudPtr& cloud) {
  kelvora::detail::progressOut() << "checkForMissingPoints start" << std::endl;
  pcl::PassThrough<pcl::PointXYZRGBA> band;
  band.setInputCloud(cloud);
  band.setFilterFieldName("z");
  band.setFilterLimits(kMissingBandLow, kMissingBandHigh);
  PointCloud inBand;
  band.filter(inBand);
  kelvora::detail::progressOut() << "checkForMissingPoints: Nbr of missing points: "
                                 << inBand.size() << std::endl;
  return !inBand.empty();
}

bool checkForMissingPoints(PointCloudPtr& cloud) {
  return kelvora::detail::gridHasMissingHeights(cloud);
}

double kelvora::detail::extrapolatedHeightAt(PointCloudPtr& cloud, std::vector<double>& gridInfo,
                                             int i, int j) {
  std::vector<int> priorities;
  kelvora::detail::directionPriorities(cloud, j, i, gridInfo, priorities);
  const int best = *std::max_element(priorities.begin(), priorities.end());
  if (best <= kBlocked) return static_cast<double>(kMissingHeight);

  double sum = 0.0;
  int count = 0;
  for (int d = 0; d < 4; ++d) {
    if (priorities[d] != best) continue;
    double h[kRunLength];
    readRun(*cloud, i, j, d, h);
    sum += kelvora::detail::extrapolateRunOfFour(h[3], h[2], h[1], h[0]);
    ++count;
  }
  return sum / count;
}

double checkProximityPoint(PointCloudPtr& cloud, std::vector<double>& gridInfo, int i, int j) {
  return kelvora::detail::extrapolatedHeightAt(cloud, gridInfo, i, j);
}

void kelvora::detail::directionPriorities(PointCloudPtr& cloud, int j, int i,
                                          std::vector<double>& gridInfo,
                                          std::vector<int>& priorities) {
  const GridExtent shape = readGridExtent(*cloud, gridInfo);
  if (i < 0 || j < 0 || i >= shape.nx || j >= shape.ny) {
    throw std::out_of_range("Kelvora cell (" + std::to_string(i) + ", " + std::to_string(j) +
                            ") lies outside the grid");
  }
  const int dx = static_cast<int>(std::min(shape.nx - i, static_cast<double>(i)));
  const int dy = static_cast<int>(std::min(shape.ny - j, static_cast<double>(j)));
  const PointCloud& grid = *cloud;
  // Directions along the axis on which the cell is nearer to the edge are preferred.
  priorities.push_back(j <= 3 ? kOffGrid : runPriority(grid, i, j, 0, dy < dx));
  priorities.push_back(i < shape.nx - 4 ? runPriority(grid, i, j, 1, dx < dy) : kOffGrid);
  priorities.push_back(j < shape.ny - 4 ? runPriority(grid, i, j, 2, dy < dx) : kOffGrid);
  priorities.push_back(i <= 3 ? kOffGrid : runPriority(grid, i, j, 3, dx < dy));
}

void determinePriorities(PointCloudPtr& cloud, int j, int i, std::vector<double>& gridInfo,
                         std::vector<int>& priorities) {
  kelvora::detail::directionPriorities(cloud, j, i, gridInfo, priorities);
}

double kelvora::detail::extrapolateRunOfFour(double h4, double h3, double h2, double h1) {
  // Least-squares line through positions 0 ... 3, evaluated at position 4.
  const double m = (h4 + h3 + h2 + h1) * 0.25;
  const double s = (-1.5 * (h4 - m) - 0.5 * (h3 - m) + 0.5 * (h2 - m) + 1.5 * (h1 - m)) / 5;
  const double r = (m - 1.5 * s) + 4 * s;
  if (!std::isfinite(r)) return static_cast<double>(kMissingHeight);
  return r;
}

double interpolateZvalueBasedOnSurroundings(double h4, double h3, double h2, double h1) {
  return kelvora::detail::extrapolateRunOfFour(h4, h3, h2, h1);
}

bool kelvora::detail::noHeightIsMissing(double a, double b, double c, double d) {
  const double marker = static_cast<double>(kMissingHeight);
  return a != marker && b != marker && c != marker && d != marker;
}

bool checkIfNoNeighborsAreMissing(double a, double b, double c, double d) {
  return kelvora::detail::noHeightIsMissing(a, b, c, d);
}
