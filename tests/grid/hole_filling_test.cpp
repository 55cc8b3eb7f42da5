/*
 * Checks how marked cells of a height grid get a height extrapolated from runs of four
 * neighbouring cells. The tests first drive the whole filling loop through fill, which also
 * returns the printed text so that the number of passes can be read from it. They then take the
 * steps apart: the check that decides whether another pass is due, the ranking of the four
 * directions around a cell, the line fit over one run, and the test for markers within a run. The
 * grids are planes, where a line fit is exact up to rounding, or a parabola, where the error of
 * the fit reveals which runs were used.
 */
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/exceptions.h>

#include "kelvora/grid.h"
#include "support/fixtures.h"

namespace {

using Cells = std::vector<std::pair<int, int>>;

std::vector<double> gridInfoFor(const PointCloudPtr& cloud) {
  // The last two entries must match the cloud's width and height in that order;
  // determinePriorities throws on a mismatch.
  return {0.0, 0.0, double(cloud->width), double(cloud->height)};
}

int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Runs fillHolesInGrid and returns what it printed.
std::string fill(PointCloudPtr& cloud) {
  std::vector<double> gridInfo = gridInfoFor(cloud);
  ::testing::internal::CaptureStdout();
  try {
    fillHolesInGrid(cloud, gridInfo);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // The capture is ended before rethrowing because GoogleTest allows one stdout capture at a
    // time; left open, it would break the next test that captures.
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// Single-precision heights of a plane carry about one ulp of rounding; the
// extrapolation weights (-0.5, 0, 0.5, 1) add up to two in absolute value.
constexpr double kPlaneTolerance = 4.0 * std::numeric_limits<float>::epsilon() * 0.02;

PointCloudPtr tiltedPlane(int nx, int ny) {
  return fixtures::tiltedPlaneGrid(nx, ny, 0.001, 0.5, -0.3, 0.01);
}

// ---- fillHolesInGrid -----------------------------------------------------

TEST(FillHolesInGrid, GridWithoutMarkersIsLeftAloneAfterOneCheck) {
  PointCloudPtr cloud = tiltedPlane(6, 7);
  const PointCloud original = *cloud;
  EXPECT_EQ(fill(cloud),
            "fillHolesInGrid start  \ncheckForMissingPoints start\n"
            "checkForMissingPoints: Nbr of missing points: 0\nfillHolesInGrid end  \n");
  for (std::size_t k = 0; k < cloud->size(); ++k) {
    EXPECT_EQ(cloud->points[k].z, original.points[k].z);
  }
}

TEST(FillHolesInGrid, CentreOfATiltedPlaneGetsThePlanesHeight) {
  PointCloudPtr cloud = tiltedPlane(9, 9);
  const double expected = cloud->at(4, 4).z;
  cloud->at(4, 4).z = kMissingHeight;
  fill(cloud);
  EXPECT_NEAR(cloud->at(4, 4).z, expected, kPlaneTolerance);
}

TEST(FillHolesInGrid, HeightsFilledEarlierInAPassServeLaterCells) {
  // In a 9 x 5 grid the middle row can only be filled along x. (4, 2) comes
  // before (3, 2) from the centre outwards, and (3, 2) can only use the run
  // through (4, 2): one pass suffices only if (4, 2) is written at once.
  PointCloudPtr cloud = tiltedPlane(9, 5);
  const PointCloud original = *cloud;
  cloud->at(3, 2).z = kMissingHeight;
  cloud->at(4, 2).z = kMissingHeight;
  const std::string output = fill(cloud);
  // One check finds the two markers and one follows the only pass. A third would mean that (3, 2)
  // had to wait for a second pass.
  EXPECT_EQ(countOf(output, "checkForMissingPoints start"), 2);
  EXPECT_NE(output.find("Nbr of missing points: 2\n"), std::string::npos);
  EXPECT_NEAR(cloud->at(3, 2).z, original.at(3, 2).z, kPlaneTolerance);
  EXPECT_NEAR(cloud->at(4, 2).z, original.at(4, 2).z, kPlaneTolerance);
}

TEST(FillHolesInGrid, HoleThatCannotBeFilledIsAnErrorNotAnEndlessLoop) {
  PointCloudPtr cloud = tiltedPlane(4, 4);
  // A run needs four cells beside the target, so an axis must have at least five. In a 4 x 4 grid
  // no direction qualifies, and a further pass would change nothing.
  cloud->at(1, 2).z = kMissingHeight;
  try {
    fill(cloud);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(text.rfind("Kelvora hole filling left 1 grid cells without a height (grid 4 x 4)", 0),
              0u)
        << text;
    EXPECT_NE(text.find("narrower than five cells"), std::string::npos);
  }
}

TEST(FillHolesInGrid, HeightNearTheMarkerEndsThePassesUntouched) {
  PointCloudPtr cloud = tiltedPlane(9, 9);
  const double expected = cloud->at(4, 4).z;
  // The band check counts this height as missing although it is not the exact marker, so the count
  // cannot reach zero. It lies outside row 4 and column 4 and therefore does not disturb the fits
  // for (4, 4).
  cloud->at(2, 6).z = 1.005f;  // in the band, but never replaced
  cloud->at(4, 4).z = kMissingHeight;
  EXPECT_NO_THROW(fill(cloud));
  EXPECT_EQ(cloud->at(2, 6).z, 1.005f);
  EXPECT_NEAR(cloud->at(4, 4).z, expected, kPlaneTolerance);
}

TEST(FillHolesInGrid, SingleRowGridRaisesPclsError) {
  PointCloudPtr cloud = tiltedPlane(8, 1);
  // Written through points because at(column, row) throws on a cloud of height 1, which PCL treats
  // as unorganised. That same exception is the one expected from the filling.
  cloud->points[3].z = kMissingHeight;
  EXPECT_THROW(fill(cloud), pcl::UnorganizedPointCloudException);
}

// ---- checkForMissingPoints -----------------------------------------------

TEST(CheckForMissingPoints, CountsHeightsInTheBandAroundTheMarker) {
  PointCloudPtr cloud = fixtures::flatGrid(5, 4, 0.001);
  // Four of these count: 0.99, 1.01, 1.005 and the marker. 0.98, 1.02 and NaN fall outside the
  // band.
  const float heights[] = {0.99f, 1.01f, 1.005f, kMissingHeight, 0.98f, 1.02f,
                           std::numeric_limits<float>::quiet_NaN()};
  for (std::size_t k = 0; k < std::size(heights); ++k) cloud->points[k].z = heights[k];

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(checkForMissingPoints(cloud));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "checkForMissingPoints start\ncheckForMissingPoints: Nbr of missing points: 4\n");

  PointCloudPtr clean = fixtures::flatGrid(5, 4, 0.001);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(checkForMissingPoints(clean));
  ::testing::internal::GetCapturedStdout();
}

// ---- priorities and the height of one cell -------------------------------

// z = 1e-4 i^2: line fits along y return the cell's own height, fits along x
// return 1e-4 (i^2 - 5) from either side, so the result shows which
// directions were used.
PointCloudPtr parabolaAlongX(int nx, int ny) {
  return fixtures::makeGrid(nx, ny, 1.0, [](double x, double) { return 1e-4 * x * x; });
}

// One cell to rank and fill. The priorities are ordered towards smaller y, larger x, larger y,
// smaller x. In the cases, 2 is a usable run on the preferred axis, 1 another usable run, 0 a run
// containing a marker and -1 a run that leaves the grid. The height is the mean over the runs of
// the highest positive priority: {1, 0, 1, 2} uses the last run alone, 1e-4 * (25 - 5) = 20e-4.
// Without a usable run it is the marker height 1.0.
struct CellCase {
  const char* name;
  int nx, ny, i, j;
  Cells markers;
  std::vector<int> priorities;
  double height;
};

class CellPriorities : public ::testing::TestWithParam<CellCase> {};

TEST_P(CellPriorities, PreferTheAxisNearerToTheEdge) {
  const CellCase& c = GetParam();
  PointCloudPtr cloud = parabolaAlongX(c.nx, c.ny);
  cloud->at(c.i, c.j).z = kMissingHeight;
  for (const auto& [i, j] : c.markers) cloud->at(i, j).z = kMissingHeight;
  std::vector<double> gridInfo = gridInfoFor(cloud);

  std::vector<int> priorities = {7};  // appended to
  // The row comes before the column here, while checkProximityPoint below takes the column first.
  // Most cases have i != j, so a swap would show.
  determinePriorities(cloud, c.j, c.i, gridInfo, priorities);
  std::vector<int> expected = {7};
  expected.insert(expected.end(), c.priorities.begin(), c.priorities.end());
  EXPECT_EQ(priorities, expected);
  EXPECT_NEAR(checkProximityPoint(cloud, gridInfo, c.i, c.j), c.height, 1e-8);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CellPriorities,
    ::testing::Values(
        // dx = 5 < dy = 10: only the x directions, each fit giving 20e-4.
        CellCase{"NearerToXEdge", 20, 30, 5, 10, {}, {1, 2, 1, 2}, 20e-4},
        // dy = 3 < dx = 10, direction 0 too short: the y fit alone.
        CellCase{"NearerToYEdge", 20, 30, 10, 3, {}, {-1, 1, 2, 1}, 100e-4},
        CellCase{"TallGrid", 10, 40, 5, 30, {}, {1, 2, 1, 2}, 20e-4},
        // dx = dy: all four count alike, (11 + 11 + 16 + 16) / 4.
        CellCase{"Centre", 9, 9, 4, 4, {}, {1, 1, 1, 1}, 13.5e-4},
        CellCase{"LastCellsWithRoomTowardsLargerIndices", 20, 30, 15, 25, {}, {1, 1, 1, 1},
                 (225e-4 + 220e-4 + 225e-4 + 220e-4) / 4},
        CellCase{"FirstCellsWithoutRoomTowardsLargerIndices", 20, 30, 16, 26, {},
                 {1, -1, -1, 1}, (256e-4 + 251e-4) / 2},
        CellCase{"ThreeCellsFromTheLowerEdge", 20, 30, 3, 4, {}, {1, 2, 1, -1}, 4e-4},
        CellCase{"PreferredRunWithAMarker", 20, 30, 5, 10, {{7, 10}}, {1, 0, 1, 2}, 20e-4},
        CellCase{"EveryRunBlocked", 9, 9, 4, 4, {{4, 2}, {7, 4}, {4, 8}, {1, 4}}, {0, 0, 0, 0},
                 1.0}),
    [](const ::testing::TestParamInfo<CellCase>& param) { return param.param.name; });

TEST(DeterminePriorities, CellOutsideTheGridOrMismatchedGridInfoIsRejected) {
  PointCloudPtr cloud = parabolaAlongX(6, 7);
  std::vector<double> gridInfo = gridInfoFor(cloud);
  // The grid is 6 wide and 7 high. Column 6 and row -1 lie just outside it, and a rejected call
  // must leave the output list untouched.
  std::vector<double> swapped = {0.0, 0.0, 7.0, 6.0};
  std::vector<int> priorities;
  EXPECT_THROW(determinePriorities(cloud, 2, 6, gridInfo, priorities), std::out_of_range);
  EXPECT_THROW(determinePriorities(cloud, -1, 2, gridInfo, priorities), std::out_of_range);
  EXPECT_THROW(determinePriorities(cloud, 2, 2, swapped, priorities), std::invalid_argument);
  EXPECT_TRUE(priorities.empty());
}

// ---- line fit and marker test --------------------------------------------

TEST(InterpolateZvalue, ExtrapolatesTheLeastSquaresLine) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double a, b, c, d, expected;
  } cases[] = {
      {0, 1, 2, 3, 4},
      {5, 5, 5, 5, 5},
      {3, 2, 1, 0, -1},
      {0, 1, 4, 9, 11},  // parabola: the line misses the next value 16
      {inf, 0, 0, 0, 1.0},
      {0, 0, nan, 0, 1.0},
      {1e308, -1e308, 1e308, 1e308, 1.0},
  };
  // The fit amounts to -0.5 a + 0.5 c + d: for 0, 1, 4, 9 that is 0 + 2 + 9 = 11. Infinite or NaN
  // input gives the marker height 1.0, and so does the last row, whose finite values add up to
  // 2e308, beyond the range of double.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(interpolateZvalueBasedOnSurroundings(c.a, c.b, c.c, c.d), c.expected)
        << c.a << " " << c.b << " " << c.c << " " << c.d;
  }
}

TEST(CheckIfNoNeighborsAreMissing, OnlyTheExactMarkerCountsAsMissing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(checkIfNoNeighborsAreMissing(0.1, 0.2, 0.3, 0.4));
  // Unlike checkForMissingPoints, this test has no band: 1.005 and 0.99 pass as heights, and so do
  // NaN and negative values.
  EXPECT_TRUE(checkIfNoNeighborsAreMissing(1.005, 0.99, nan, -1.0));
  for (int k = 0; k < 4; ++k) {
    double h[4] = {0.1, 0.2, 0.3, 0.4};
    h[k] = kMissingHeight;
    EXPECT_FALSE(checkIfNoNeighborsAreMissing(h[0], h[1], h[2], h[3])) << "position " << k;
  }
}

}  // namespace
