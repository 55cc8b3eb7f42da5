/*
 * Checks the spiral walk over a grid and the cropping that removes border lines holding missing
 * heights. The spiral tests compare exact visiting orders, then test general properties on larger
 * shapes. The cropping tests build a grid whose heights encode their cells, overwrite chosen cells
 * with the marker, crop, and recover from x, y and z which window survived. Both the cloud and its
 * gridInfo vector are passed by reference and changed together, so the tests check that they still
 * agree.
 */
#include <set>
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
using Order = std::vector<std::vector<int>>;

// Heights that identify their cell: z = 0.001 * (100 i + j).
double cellHeight(int i, int j) { return 0.001 * (100 * i + j); }

// With a step of 1.0 the coordinates equal the indices, so the casts recover the cell: column 3,
// row 2 gets height 0.302. Markers are written last, over those heights, as (column, row) pairs.
PointCloudPtr gridWithMarkers(int nx, int ny, const Cells& markers) {
  PointCloudPtr cloud = fixtures::makeGrid(nx, ny, 1.0, [](double x, double y) {
    return cellHeight(static_cast<int>(x), static_cast<int>(y));
  });
  for (const auto& [i, j] : markers) cloud->at(i, j).z = kMissingHeight;
  return cloud;
}

// The last two entries are the column and row counts, which cropping rewrites. The 7 and 8 are
// there to show that the first two entries come through unchanged.
std::vector<double> gridInfoFor(int nx, int ny) { return {7.0, 8.0, double(nx), double(ny)}; }

std::string cropQuietly(PointCloudPtr& cloud, std::vector<double>& gridInfo) {
  ::testing::internal::CaptureStdout();
  // The capture has to end on the error path too, since GoogleTest allows one stdout capture at a
  // time and the next test would start another. The bare rethrow keeps the exception type for the
  // caller's checks.
  try {
    cropPointCloud(cloud, gridInfo);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// ---- spiralOrder ---------------------------------------------------------

TEST(SpiralOrder, ThreeByFourGoesClockwiseFromTheCorner) {
  Order order;
  spiralOrder(order, 3, 4);
  // Entries are {row, column}. The outer ring takes ten cells, from {0, 0} round to {1, 0}, and
  // the inner row {1, 1}, {1, 2} follows.
  const Order expected = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3},
                          {2, 2}, {2, 1}, {2, 0}, {1, 0}, {1, 1}, {1, 2}};
  EXPECT_EQ(order, expected);
}

TEST(SpiralOrder, SingleRowAndSingleColumnRunStraight) {
  Order row, column;
  spiralOrder(row, 1, 4);
  spiralOrder(column, 4, 1);
  EXPECT_EQ(row, (Order{{0, 0}, {0, 1}, {0, 2}, {0, 3}}));
  EXPECT_EQ(column, (Order{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
}

TEST(SpiralOrder, AppendsToWhatTheVectorHolds) {
  Order order = {{9, 9}};
  spiralOrder(order, 2, 2);
  EXPECT_EQ(order, (Order{{9, 9}, {0, 0}, {0, 1}, {1, 1}, {1, 0}}));
}

TEST(SpiralOrder, EmptyOrNegativeSizesAppendNothing) {
  // The pair {-2, -3} has a positive product, 6, so looking at m * n alone would not recognise it
  // as empty.
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{0, 3}, {3, 0}, {-1, 2}, {-2, -3}}) {
    Order order = {{5, 5}};
    spiralOrder(order, m, n);
    EXPECT_EQ(order.size(), 1u) << m << " x " << n;
  }
}

TEST(SpiralOrder, VisitsEveryCellOnceThroughNeighbouringSteps) {
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{5, 5}, {2, 7}, {7, 2}, {6, 9}}) {
    Order order;
    spiralOrder(order, m, n);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(m * n));
    std::set<std::pair<int, int>> seen;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const int r = order[k][0], c = order[k][1];
      EXPECT_TRUE(r >= 0 && r < m && c >= 0 && c < n);
      seen.insert({r, c});
      // Consecutive cells must differ by one in exactly one index, which rules out diagonal steps
      // and jumps between rings.
      if (k > 0) {
        EXPECT_EQ(std::abs(r - order[k - 1][0]) + std::abs(c - order[k - 1][1]), 1)
            << m << " x " << n << " step " << k;
      }
    }
    // A set drops duplicates, so equal sizes mean no repeats. Together with the range check and
    // the count m * n, this proves full coverage.
    EXPECT_EQ(seen.size(), order.size()) << m << " x " << n;
  }
}

// ---- cropPointCloud ------------------------------------------------------

TEST(CropPointCloud, GridWithoutMarkersKeepsSizeAndHeights) {
  PointCloudPtr cloud = gridWithMarkers(5, 4, {});
  for (auto& p : cloud->points) p.rgba = 0x11223344u;
  // A copy of the points, not of the pointer, so it keeps the input values whatever cropping does
  // to the cloud.
  const PointCloud original = *cloud;
  std::vector<double> gridInfo = gridInfoFor(5, 4);

  EXPECT_EQ(cropQuietly(cloud, gridInfo), "Start  cropPointCloud\ncropPointCloud end\n");

  ASSERT_EQ(cloud->width, 5u);
  ASSERT_EQ(cloud->height, 4u);
  EXPECT_FALSE(cloud->is_dense);
  EXPECT_EQ(gridInfo, gridInfoFor(5, 4));
  for (std::size_t k = 0; k < cloud->size(); ++k) {
    EXPECT_EQ(cloud->points[k].x, original.points[k].x);
    EXPECT_EQ(cloud->points[k].y, original.points[k].y);
    EXPECT_EQ(cloud->points[k].z, original.points[k].z);
    EXPECT_EQ(cloud->points[k].rgba, 0xff000000u);  // colours are not carried over
    EXPECT_EQ(cloud->points[k].data[3], 1.0f);
  }
}

// Marker positions use the original grid, but markersLeft uses the cropped one. In LinkMetLater
// the window starts at row 2, so the surviving marker (4, 2) is listed as (4, 0).
struct CropCase {
  const char* name;
  int nx, ny;
  Cells markers;
  int xs, ys, w, h;       // expected window of the original grid
  Cells markersLeft;      // cells of the cropped grid that still hold the marker
};

class CropWindow : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropWindow, KeepsTheExpectedWindow) {
  const CropCase& c = GetParam();
  PointCloudPtr cloud = gridWithMarkers(c.nx, c.ny, c.markers);
  std::vector<double> gridInfo = gridInfoFor(c.nx, c.ny);
  cropQuietly(cloud, gridInfo);

  ASSERT_EQ(cloud->width, static_cast<std::uint32_t>(c.w));
  ASSERT_EQ(cloud->height, static_cast<std::uint32_t>(c.h));
  EXPECT_EQ(gridInfo, (std::vector<double>{7.0, 8.0, double(c.w), double(c.h)}));
  const std::set<std::pair<int, int>> left(c.markersLeft.begin(), c.markersLeft.end());
  for (int b = 0; b < c.h; ++b) {
    for (int a = 0; a < c.w; ++a) {
      const auto& p = cloud->at(a, b);
      EXPECT_EQ(p.x, static_cast<float>(c.xs + a));
      EXPECT_EQ(p.y, static_cast<float>(c.ys + b));
      const float z = left.count({a, b}) ? kMissingHeight
                                         : static_cast<float>(cellHeight(c.xs + a, c.ys + b));
      EXPECT_EQ(p.z, z) << "cell " << a << ", " << b;
    }
  }
}

// In the last case the four outer lines each hold a marker. Once they are gone, column 1 is the
// new border and its marker (1, 3) removes it as well, leaving columns 2 to 5 and rows 1 to 5. The
// names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CropWindow,
    ::testing::Values(
        CropCase{"MarkerInsideFirstRow", 6, 5, {{3, 0}}, 0, 1, 6, 4, {}},
        // Row j = 0 goes first, so column i = 0 is clean by the time it is looked at.
        CropCase{"MarkerAtCorner", 6, 5, {{0, 0}}, 0, 1, 6, 4, {}},
        CropCase{"MarkerAtFarCorner", 6, 5, {{5, 4}}, 0, 0, 5, 5, {}},
        CropCase{"InteriorHoleStays", 6, 5, {{2, 2}, {3, 2}}, 0, 0, 6, 5, {{2, 2}, {3, 2}}},
        // (1, 0) is met before (1, 1) in the spiral, so (1, 1) is outside too.
        CropCase{"LinkMetEarlier", 6, 5, {{1, 0}, {1, 1}}, 0, 2, 6, 3, {}},
        // (4, 2) is met before its link (4, 1) and stays a marker.
        CropCase{"LinkMetLater", 6, 6, {{4, 0}, {4, 1}, {4, 2}}, 0, 2, 6, 4, {{4, 0}}},
        CropCase{"EverySideAndThenOneMore", 7, 7, {{0, 3}, {6, 3}, {3, 0}, {3, 6}, {1, 3}},
                 2, 1, 4, 5, {}}),
    [](const ::testing::TestParamInfo<CropCase>& param) { return param.param.name; });

TEST(CropPointCloud, NoMeasuredAreaLeftIsAnError) {
  Cells all;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) all.push_back({i, j});
  }
  PointCloudPtr cloud = gridWithMarkers(5, 4, all);
  std::vector<double> gridInfo = gridInfoFor(5, 4);
  try {
    cropQuietly(cloud, gridInfo);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("Kelvora grid cropping left no measured area"),
              std::string::npos);
  }
}

TEST(CropPointCloud, SingleRowResultRaisesPclsError) {
  // The markers sit in rows 0 and 2, leaving only row 1. PCL treats a cloud of height 1 as
  // unorganized, and its column and row access throws this exception.
  PointCloudPtr cloud = gridWithMarkers(4, 3, {{1, 0}, {2, 2}});
  std::vector<double> gridInfo = gridInfoFor(4, 3);
  EXPECT_THROW(cropQuietly(cloud, gridInfo), pcl::UnorganizedPointCloudException);
}

TEST(CropPointCloud, GridInfoThatDisagreesWithTheCloudIsRejected) {
  PointCloudPtr cloud = gridWithMarkers(5, 4, {});
  // 4 x 5 has the same 20 points as the 5 x 4 cloud, so comparing totals would miss the swap;
  // width and height must each match.
  std::vector<double> wrongSize = gridInfoFor(4, 5);
  std::vector<double> tooShort = {1.0, 2.0, 5.0};
  EXPECT_THROW(cropQuietly(cloud, wrongSize), std::invalid_argument);
  EXPECT_THROW(cropQuietly(cloud, tooShort), std::invalid_argument);
}

}  // namespace
