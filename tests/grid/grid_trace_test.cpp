// The internal entries that report what hole filling, cropping and the Svr
// reduction did, checked on grids whose answer is known cell by cell.
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "grid/grid_trace.h"
#include "kelvora/grid.h"
#include "support/fixtures.h"

namespace {

using Cells = std::set<std::pair<int, int>>;

constexpr double kStep = 0.001;

PointCloudPtr planeWithMarkers(int nx, int ny, const Cells& markers) {
  PointCloudPtr cloud = fixtures::tiltedPlaneGrid(nx, ny, kStep, 0.5, -0.3, 0.01);
  for (const auto& [i, j] : markers) cloud->at(i, j).z = kMissingHeight;
  return cloud;
}

std::vector<double> gridInfoFor(const PointCloudPtr& cloud) {
  return {0.0, 0.0, double(cloud->width), double(cloud->height)};
}

// A block of `w` x `h` cells with its lower corner at (i0, j0).
Cells block(int i0, int j0, int w, int h) {
  Cells cells;
  for (int i = i0; i < i0 + w; ++i) {
    for (int j = j0; j < j0 + h; ++j) cells.insert({i, j});
  }
  return cells;
}

Cells flaggedCells(const std::vector<std::uint8_t>& flags, int nx) {
  Cells cells;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    EXPECT_LE(flags[k], 1u);
    if (flags[k] != 0) cells.insert({static_cast<int>(k % nx), static_cast<int>(k / nx)});
  }
  return cells;
}

struct HoleCase {
  std::string name;
  int nx;
  int ny;
  Cells holes;
};

class FilledCellFlags : public ::testing::TestWithParam<HoleCase> {};

TEST_P(FilledCellFlags, MarkExactlyTheCellsThatHeldTheMarker) {
  const HoleCase& c = GetParam();
  PointCloudPtr traced = planeWithMarkers(c.nx, c.ny, c.holes);
  PointCloudPtr plain = planeWithMarkers(c.nx, c.ny, c.holes);
  std::vector<double> tracedInfo = gridInfoFor(traced);
  std::vector<double> plainInfo = gridInfoFor(plain);
  std::vector<std::uint8_t> flags{7, 7};  // replaced, not appended to

  ::testing::internal::CaptureStdout();
  kelvora::detail::fillGridHoles(traced, tracedInfo, &flags);
  const std::string tracedOutput = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  fillHolesInGrid(plain, plainInfo);
  const std::string plainOutput = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(flags.size(), traced->size());
  EXPECT_EQ(flaggedCells(flags, c.nx), c.holes);
  // The trace changes nothing about the filling itself.
  EXPECT_EQ(tracedOutput, plainOutput);
  for (std::size_t k = 0; k < traced->size(); ++k) {
    EXPECT_EQ(traced->points[k].z, plain->points[k].z) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, FilledCellFlags,
    ::testing::Values(HoleCase{"NoHole", 9, 9, {}},
                      HoleCase{"CentreCell", 9, 9, {{4, 4}}},
                      HoleCase{"BlockOfSix", 16, 12, block(6, 5, 3, 2)},
                      // Filled over several passes: the inner cells wait for
                      // their neighbours.
                      HoleCase{"WideBlock", 24, 24, block(6, 8, 11, 7)},
                      HoleCase{"TwoHoles", 20, 14, [] {
                                 Cells cells = block(4, 4, 2, 2);
                                 cells.insert({14, 9});
                                 return cells;
                               }()}),
    fixtures::CaseName());

TEST(CropTrace, CountsTheDroppedBorderLines) {
  // Outside markers on row 0 and on column nx - 1: one line each way.
  PointCloudPtr cloud = planeWithMarkers(10, 8, {{3, 0}, {9, 5}});
  std::vector<double> gridInfo = gridInfoFor(cloud);
  kelvora::detail::CropTrace trace;
  ::testing::internal::CaptureStdout();
  kelvora::detail::cropGrid(cloud, gridInfo, &trace);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(trace.droppedColumns, 1u);
  EXPECT_EQ(trace.droppedRows, 1u);
  EXPECT_EQ(cloud->width, 9u);
  EXPECT_EQ(cloud->height, 7u);
}

struct PairCountCase {
  const char* name;
  int nx, ny, lagCount;
};

class SvrPairCounts : public ::testing::TestWithParam<PairCountCase> {};

TEST_P(SvrPairCounts, MatchADirectCountAndLeaveTheValueUnchanged) {
  // On a grid of step 1 with classes of width 1: class k holds the ordered
  // pairs at distance d with k <= d < k + 1, up to lagCount.
  const auto [name, nx, ny, lagCount] = GetParam();
  PointCloudPtr grid = fixtures::sinusoidGrid(nx, ny, 1.0, 0.002, 4.0);
  std::vector<double> direct(static_cast<std::size_t>(lagCount), 0.0);
  for (int a = 0; a < nx * ny; ++a) {
    for (int b = 0; b < nx * ny; ++b) {
      const int di = a % nx - b % nx, dj = a / nx - b / nx;
      const double k = std::floor(std::sqrt(double(di * di + dj * dj)));
      if (a == b || k >= lagCount) continue;
      direct[static_cast<std::size_t>(k)] += 1.0;
    }
  }

  std::vector<double> variogram, tracedVariogram, pairs;
  ::testing::internal::CaptureStdout();
  const double plain = Svr(grid, 1.0, lagCount, 1.0, variogram);
  const double traced =
      kelvora::detail::svrWithPairCounts(grid, 1.0, lagCount, 1.0, tracedVariogram, &pairs);
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(pairs, direct);
  EXPECT_EQ(traced, plain);
  EXPECT_EQ(tracedVariogram, variogram);
}

// The window (2 lagCount + 1 cells a side) against the grid: rows that reach
// every neighbour row or not, blocks of sixteen cells at the row ends, in the
// middle and a last, incomplete one.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SvrPairCounts,
    ::testing::Values(PairCountCase{"windowOverTheGrid", 6, 5, 8},  // last class beyond the diagonal
                      PairCountCase{"narrowAndTall", 13, 30, 5},
                      PairCountCase{"wholeBlocks", 48, 20, 6},
                      PairCountCase{"blocksAndARest", 40, 37, 8}),
    [](const ::testing::TestParamInfo<PairCountCase>& param) { return param.param.name; });

}  // namespace
