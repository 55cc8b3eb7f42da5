/*
 * Checks the box cut, the column thinning and the organised height grid on clouds small enough to
 * work out by hand, and on seeded random ones. Helpers build a cloud, copy it and compare two
 * clouds bit for bit; the fast grid is held against one cut cell by cell, and refusals against a
 * copy taken before the call. Output is captured around each filter call, partly to compare the
 * progress lines. GoogleTest allows one capture per stream at a time, so each must be closed
 * before the next opens.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/common/centroid.h>
#include <pcl/common/common.h>
#include <pcl/exceptions.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <tbb/global_control.h>

#include "common/memory_limits.h"
#include "kelvora/conditioning.h"
#include "support/fixtures.h"
#include "support/per_cell_grid.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Filling `points` directly bypasses the cloud's own bookkeeping, so width, height and the dense
// flag are set here by hand. `dense` is the caller's claim that all coordinates are finite;
// nothing checks it, which one refusal case uses on purpose.
PointCloudPtr cloudOf(const std::vector<pcl::PointXYZRGBA>& points, bool dense = true) {
  PointCloudPtr cloud(new PointCloud);
  cloud->points.assign(points.begin(), points.end());
  cloud->width = static_cast<std::uint32_t>(points.size());
  cloud->height = 1;
  cloud->is_dense = dense;
  return cloud;
}

// Every instance has the same signature, so a table of cases can hold the expected exception type
// as a plain function pointer. The cast also accepts derived types: a case asking for
// std::runtime_error passes with a subclass of it.
template <typename Exception>
bool isA(const std::exception& error) {
  return dynamic_cast<const Exception*>(&error) != nullptr;
}

PointCloudPtr copyOf(const PointCloudPtr& cloud) { return PointCloudPtr(new PointCloud(*cloud)); }

// Comparing bits tells +0 from -0 and lets a NaN equal itself, neither of which == does for
// floats.
std::uint32_t bitsOf(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Same shape and every field of every point bit for bit (NaN compares equal
// to the same NaN).
void expectSameCloud(const PointCloud& actual, const PointCloud& expected) {
  // These assertions leave this helper but not the calling test. The size check also keeps the
  // loop below from reading past the end of `expected`.
  ASSERT_EQ(actual.width, expected.width);
  ASSERT_EQ(actual.height, expected.height);
  ASSERT_EQ(actual.is_dense, expected.is_dense);
  ASSERT_EQ(actual.size(), expected.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < actual.size() && mismatches < 10; ++i) {
    const auto& a = actual.points[i];
    const auto& e = expected.points[i];
    const bool same = bitsOf(a.x) == bitsOf(e.x) && bitsOf(a.y) == bitsOf(e.y) &&
                      bitsOf(a.z) == bitsOf(e.z) && bitsOf(a.data[3]) == bitsOf(e.data[3]) &&
                      a.rgba == e.rgba;
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "point " << i << " (column " << i % actual.width << ", row "
                    << i / actual.width << "): got (" << a.x << ", " << a.y << ", " << a.z
                    << ") expected (" << e.x << ", " << e.y << ", " << e.z << ")";
    }
  }
}

// The grid built the direct way (cost: cells x points).
PointCloudPtr literalGrid(const PointCloudPtr& source, double g) {
  ::testing::internal::CaptureStderr();  // two passfilter lines per cell
  PointCloudPtr grid = fixtures::perCellGrid(source, g);
  ::testing::internal::GetCapturedStderr();
  return grid;
}

// The filter replaces the cloud it is given, so it runs on a copy and `source` can serve a second
// run.
PointCloudPtr fastGrid(const PointCloudPtr& source, double g) {
  PointCloudPtr cloud = copyOf(source);
  ::testing::internal::CaptureStderr();
  passfilter2DGrid(cloud, g);
  ::testing::internal::GetCapturedStderr();
  return cloud;
}

// ---------------------------------------------------------------- passfilter

TEST(PassFilter, KeepsTheClosedBoxInOrderAndCountsTheInputAtTheEnd) {
  const PointCloudPtr in = cloudOf(
      {
          fixtures::makePoint(0.5f, 0.5f, 0.5f),    // inside
          fixtures::makePoint(1.0f, 0.0f, -1.0f),   // on three limits: kept
          fixtures::makePoint(1.01f, 0.5f, 0.0f),   // beyond xMax
          fixtures::makePoint(0.5f, -0.01f, 0.0f),  // below yMin
          fixtures::makePoint(0.5f, 0.5f, 1.5f),    // above zMax
          fixtures::makePoint(kNaN, 0.5f, 0.5f),    // not finite
          fixtures::makePoint(0.0f, 2.0f, 1.0f),    // on xMin, yMax, zMax: kept
      },
      false);
  const PointCloud original = *in;
  const PointCloudPtr out(new PointCloud);
  ::testing::internal::CaptureStderr();
  passfilter(0.0, 1.0, 0.0, 2.0, -1.0, 1.0, in, out);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "passfilter start Cloud: 7\npassfilter end Cloud: 7\n");
  // Input points 0, 1 and 6 survive. The limits themselves count as inside, and one coordinate of
  // each survivor is enough to prove the order.
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(out->points[0].x, 0.5f);
  EXPECT_EQ(out->points[1].z, -1.0f);
  EXPECT_EQ(out->points[2].y, 2.0f);
  expectSameCloud(*in, original);

  // Filtering a cloud into itself: the end line still counts the input.
  ::testing::internal::CaptureStderr();
  passfilter(0.0, 1.0, 0.0, 2.0, -1.0, 1.0, in, in);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "passfilter start Cloud: 7\npassfilter end Cloud: 7\n");
  EXPECT_EQ(in->size(), 3u);
}

TEST(PassFilter, LimitsCoveringTheCloudCopyIt) {
  const PointCloudPtr in = fixtures::scatteredSurface(10, 10, 0.001, [](double, double) {
    return 0.0;
  });
  const PointCloudPtr out(new PointCloud);
  ::testing::internal::CaptureStderr();
  passfilter(-1, 1, -1, 1, -1, 1, in, out);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out->size(), in->size());
  for (std::size_t i = 0; i < in->size(); ++i) EXPECT_EQ(out->points[i].x, in->points[i].x);
}

// -------------------------------------------------------------- passfilter2D

TEST(PassFilter2D, HeightsSpanningMoreThanTenUnitsKeepOnePointPerLayer) {
  // 4 x 4 points at quarter-cell offsets in two 1 x 1 columns each way, every
  // one present at two heights in layer [0, 10) and two in layer [10, 20).
  std::vector<pcl::PointXYZRGBA> points;
  for (float x : {0.25f, 0.75f, 1.25f, 1.75f}) {
    for (float y : {0.25f, 0.75f, 1.25f, 1.75f}) {
      for (float z : {1.0f, 2.0f, 12.0f, 13.0f}) points.push_back(fixtures::makePoint(x, y, z));
    }
  }
  const PointCloudPtr cloud = cloudOf(points);
  ::testing::internal::CaptureStderr();
  passfilter2D(cloud, 1.0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "passfilter2D start Cloud: 64\npassfilter2D end Cloud: 8\n");
  // Four columns times two layers. Each holds 2 x 2 positions at two heights, so eight points
  // average to one: x = (0.25 + 0.75) / 2 = 0.5 and z = (1 + 2) / 2 = 1.5 or 12.5. The values are
  // exact in binary, so == is enough below.
  ASSERT_EQ(cloud->size(), 8u);
  int lower = 0, upper = 0;
  for (const auto& p : cloud->points) {
    EXPECT_TRUE(p.x == 0.5f || p.x == 1.5f) << p.x;
    EXPECT_TRUE(p.y == 0.5f || p.y == 1.5f) << p.y;
    if (p.z == 1.5f) ++lower;
    if (p.z == 12.5f) ++upper;
  }
  EXPECT_EQ(lower, 4);
  EXPECT_EQ(upper, 4);
}

TEST(PassFilter2D, CloudWithoutAFinitePointComesBackEmpty) {
  // Either no points at all, or points that each lack one coordinate: neither gives bounds to lay
  // columns on. The start line differs (0 or 2 points), so only the end line is compared.
  for (const PointCloudPtr& cloud :
       {cloudOf({}), cloudOf({fixtures::makePoint(kNaN, 0, 0), fixtures::makePoint(0, 0, kNaN)},
                             false)}) {
    ::testing::internal::CaptureStderr();
    passfilter2D(cloud, 0.001);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cloud->empty());
    EXPECT_NE(lines.find("passfilter2D end Cloud: 0\n"), std::string::npos);
  }
}

TEST(PassFilter2D, ColumnsTooFineToIndexAreRefused) {
  // 1000 units at 1e-6 make 1e9 columns each way, 1e18 in all, more than a 32-bit index can
  // number.
  const PointCloudPtr cloud =
      cloudOf({fixtures::makePoint(0, 0, 0), fixtures::makePoint(1000.0f, 1000.0f, 0)});
  const PointCloud original = *cloud;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(passfilter2D(cloud, 1e-6), std::runtime_error);
  ::testing::internal::GetCapturedStderr();
  expectSameCloud(*cloud, original);
}

// ---------------------------------------------------------------- GridFilter

// Number of distinct cellSize x cellSize columns the cloud occupies in its own
// principal frame, indexed as the voxel filter indexes them.
std::size_t columnsInPrincipalFrame(const PointCloudPtr& source, double cellSize) {
  const PointCloudPtr cloud = copyOf(source);
  ::testing::internal::CaptureStdout();
  // PCAcalc is an argument, so it has finished reading the copy before Transformation moves it.
  Transformation(cloud, PCAcalc(cloud));
  ::testing::internal::GetCapturedStdout();
  // Multiplying by a single-precision inverse, as the voxel filter does, keeps points near a
  // border on the same side as there; a division in double could move them.
  const float inverse = 1.0f / static_cast<float>(cellSize);
  std::set<std::pair<int, int>> columns;
  for (const auto& p : cloud->points) {
    // Levelled coordinates straddle zero, so floor is needed: truncation would put -0.3 and 0.3
    // into one column. Height is ignored, and the set counts a column once however many points it
    // holds.
    columns.emplace(static_cast<int>(std::floor(p.x * inverse)),
                    static_cast<int>(std::floor(p.y * inverse)));
  }
  return columns.size();
}

TEST(GridFilter, TiltedPlaneIsThinnedInItsPlaneAndReturnedToTheMeasurementFrame) {
  // A 40 x 40 lattice of 0.5 mm in a plane rising at 60 degrees along x: 20 mm
  // in the plane but only 10 mm along x.
  const double angle = M_PI / 3.0, offset = 0.01, g = 0.002;
  std::vector<pcl::PointXYZRGBA> points;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) {
      const double u = 0.0005 * i, v = 0.0005 * j;
      points.push_back(fixtures::makePoint(static_cast<float>(u * std::cos(angle)),
                                           static_cast<float>(v),
                                           static_cast<float>(u * std::sin(angle) + offset)));
    }
  }
  const PointCloudPtr cloud = cloudOf(points);
  // Counted before the filter runs, because GridFilter overwrites `cloud`.
  const std::size_t expected = columnsInPrincipalFrame(cloud, g);
  // 10 or 11 columns of 2 mm each way in the plane; along the measurement
  // axes there would be only 5 or 6 along x.
  EXPECT_GE(expected, 100u);
  EXPECT_LE(expected, 121u);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  GridFilter(cloud, g);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cloud->size(), expected);
  // The column filter's lines must stand between GridFilter's own, which shows it runs once,
  // inside the call, on all 40 x 40 points.
  EXPECT_EQ(err, "GridFilter start Cloud: 1600\npassfilter2D start Cloud: 1600\n"
                 "passfilter2D end Cloud: " + std::to_string(expected) +
                     "\nGridFilter end Cloud: " + std::to_string(expected) + "\n");
  EXPECT_EQ(out, "PCAcalc start\nPCAcalc end\n");

  // Back in the measurement frame: on the plane, inside the original extent.
  for (const auto& p : cloud->points) {
    // A lattice point is (u cos a, v, u sin a + offset), so this expression cancels to zero on the
    // plane. Averages of points in a plane stay in it, and the tolerance covers rounding alone.
    EXPECT_NEAR(p.x * std::sin(angle) - (p.z - offset) * std::cos(angle), 0.0, 1e-6);
    EXPECT_GE(p.x, -1e-6f);
    // The last lattice row has u = 39 * 0.0005 = 0.0195, so x reaches 0.00975; an average cannot
    // go beyond that.
    EXPECT_LE(p.x, static_cast<float>(0.0195 * std::cos(angle) + 1e-6));
    EXPECT_GE(p.y, -1e-6f);
    EXPECT_LE(p.y, 0.0195f + 1e-6f);
  }
}

// Levelled heights straddle zero, the border between two column layers: the
// surface must still come out as one point per column.
TEST(GridFilter, RoughTiltedSurfaceKeepsOnePointPerColumn) {
  const PointCloudPtr cloud = fixtures::scatteredSurface(
      60, 60, 0.0005,
      [](double x, double y) { return 0.00005 * std::sin(900.0 * x) * std::cos(700.0 * y); },
      0.5);
  // This count ignores height, so a surface split between the layers below and above zero would
  // give more points than expected.
  const std::size_t expected = columnsInPrincipalFrame(cloud, 0.002);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  GridFilter(cloud, 0.002);
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cloud->size(), expected);
}

TEST(GridFilter, NonFinitePointsDoNotSpoilTheFrame) {
  const PointCloudPtr clean = fixtures::scatteredSurface(
      30, 30, 0.0005, [](double x, double) { return 0.00003 * std::sin(800.0 * x); }, 0.3);
  const PointCloudPtr withNaN = copyOf(clean);
  // The insertion at 100 shifts all later points, so code that mixes up indices of valid and
  // original points would show. Inserting into `points` leaves width stale, hence the update
  // below.
  withNaN->points.insert(withNaN->points.begin() + 100, fixtures::makePoint(kNaN, 0.01f, 0.0f));
  withNaN->points.push_back(fixtures::makePoint(0.0f, 0.0f, kNaN));
  withNaN->width = static_cast<std::uint32_t>(withNaN->size());
  withNaN->is_dense = false;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  GridFilter(clean, 0.002);
  GridFilter(withNaN, 0.002);
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  ASSERT_GT(clean->size(), 0u);
  // Bit equality means the invalid points may not touch the frame, the averages, the order or even
  // the dense flag of the result.
  expectSameCloud(*withNaN, *clean);
}

TEST(GridFilter, EmptyCloudStaysEmpty) {
  const PointCloudPtr empty = cloudOf({});
  ::testing::internal::CaptureStderr();
  GridFilter(empty, 0.001);
  // No passfilter2D lines are expected: an empty cloud has to return before that stage.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "GridFilter start Cloud: 0\nGridFilter end Cloud: 0\n");
  EXPECT_TRUE(empty->empty());
}

TEST(GridFilter, FailuresLeaveTheCloudAsItWas) {
  struct Case {
    std::vector<pcl::PointXYZRGBA> points;
    double cellSize;
    bool (*ofKind)(const std::exception&);
  };
  const Case cases[] = {
      // Two finite points have no principal frame, whatever else the cloud holds.
      {{fixtures::makePoint(0, 0, 0), fixtures::makePoint(kNaN, 0, 0),
        fixtures::makePoint(1, 0, 0), fixtures::makePoint(0, kNaN, 0)},
       0.001,
       &isA<pcl::InitFailedException>},
      // Columns of 1 nm over a kilometre cannot be indexed.
      {{fixtures::makePoint(0, 0, 0), fixtures::makePoint(1000, 0, 0),
        fixtures::makePoint(0, 1000, 0), fixtures::makePoint(1000, 1000, 1)},
       1e-9,
       &isA<std::runtime_error>},
  };
  for (const Case& c : cases) {
    const PointCloudPtr cloud = cloudOf(c.points, false);
    const PointCloud original = *cloud;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures are closed after the catch, on either path, so the next case can open its own.
    try {
      GridFilter(cloud, c.cellSize);
      ADD_FAILURE() << "expected a failure";
    } catch (const std::exception& error) {
      EXPECT_TRUE(c.ofKind(error)) << error.what();
    }
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    expectSameCloud(*cloud, original);
  }
}

// ---------------------------------------------------------- passfilter2DGrid

TEST(PassFilter2DGrid, CloudOfTwoAndAHalfByThreeAndAHalfCellsGivesFourByFive) {
  // g = 1. Cell (0, 0) holds three points, (1.0, 1.5) lies on the border of
  // cells (0, 1) and (1, 1); every empty cell takes the three points nearest
  // to its centre at height 0.
  const PointCloudPtr cloud = cloudOf({
      fixtures::makePoint(0.0f, 0.0f, 0.5f),
      fixtures::makePoint(0.25f, 0.25f, 0.25f),
      fixtures::makePoint(0.75f, 0.25f, 0.75f),
      fixtures::makePoint(1.5f, 0.5f, 1.0f),
      fixtures::makePoint(1.0f, 1.5f, 1.5f),
      fixtures::makePoint(2.5f, 3.5f, 2.0f),
  });
  ::testing::internal::CaptureStderr();
  // The extent of 2.5 cells rounds up to 3 and one more makes 4 columns; 3.5 gives 5 rows in the
  // same way. The outermost cells can therefore be empty, as the last row is here.
  passfilter2DGrid(cloud, 1.0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "passfilter2DGrid start Cloud: 6\npassfilter2DGrid end Cloud: 20\n");
  ASSERT_EQ(cloud->width, 4u);
  ASSERT_EQ(cloud->height, 5u);
  EXPECT_FALSE(cloud->is_dense);

  // Divides in double and rounds to float once, so the results can be compared exactly. For the
  // empty cell centred on (2.5, 0.5, 0), the squared distances are 2 to the point of height 1.0,
  // 3.69 to 0.75 and 5.19 to 0.25, while the point of height 1.5 loses with 5.5. The value is
  // (0.25 + 0.75 + 1.0) / 3 = 0.667.
  auto nearest = [](double sum) { return static_cast<float>(sum / 3.0); };
  // Rows from y = 0.5 upwards; a cell's value is either the mean of its
  // points or the sum of its three neighbours' heights over 3.
  const float expected[5][4] = {
      {0.5f, 1.0f, nearest(0.25 + 0.75 + 1.0), nearest(0.75 + 1.0 + 1.5)},
      {1.5f, 1.5f, nearest(0.75 + 1.0 + 1.5), nearest(1.0 + 1.5 + 2.0)},
      {nearest(0.25 + 0.75 + 1.5), nearest(1.0 + 1.5 + 2.0), nearest(1.0 + 1.5 + 2.0),
       nearest(1.0 + 1.5 + 2.0)},
      // (0.5, 3.5): the far corner point (2.5, 3.5, 2) is nearer in the plane
      // than (0.25, 0.25, 0.25), which wins only by its low height.
      {nearest(0.25 + 1.5 + 2.0), nearest(1.0 + 1.5 + 2.0), 2.0f, nearest(1.0 + 1.5 + 2.0)},
      {nearest(1.0 + 1.5 + 2.0), nearest(1.0 + 1.5 + 2.0), nearest(1.0 + 1.5 + 2.0),
       nearest(1.0 + 1.5 + 2.0)},
  };
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 4; ++column) {
      const auto& p = cloud->at(column, row);
      EXPECT_EQ(p.x, column + 0.5f);
      EXPECT_EQ(p.y, row + 0.5f);
      EXPECT_EQ(p.z, expected[row][column]) << "column " << column << ", row " << row;
      // The cells carry the colour of a default point, not one taken from the cloud.
      EXPECT_EQ(p.rgba, pcl::PointXYZRGBA().rgba);
    }
  }
}

TEST(PassFilter2DGrid, FewerThanThreeNeighboursAreStillDividedByThree) {
  const PointCloudPtr cloud =
      cloudOf({fixtures::makePoint(0.0f, 0.0f, 1.5f), fixtures::makePoint(1.0f, 1.0f, 6.0f)});
  ::testing::internal::CaptureStderr();
  // An extent of 1 at 0.4 spans 2.5 cells, hence 4 x 4, and the point at (1, 1) falls into cell 2.
  // An empty cell finds just two neighbours and gets (1.5 + 6) / 3 = 2.5, not their mean 3.75.
  passfilter2DGrid(cloud, 0.4);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(cloud->width, 4u);
  ASSERT_EQ(cloud->height, 4u);
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      const float z = cloud->at(column, row).z;
      if (column == 0 && row == 0) {
        EXPECT_EQ(z, 1.5f);
      } else if (column == 2 && row == 2) {
        EXPECT_EQ(z, 6.0f);
      } else {
        EXPECT_EQ(z, 2.5f) << "column " << column << ", row " << row;
      }
    }
  }
}

TEST(PassFilter2DGrid, CloudWithoutAFinitePointComesBackEmpty) {
  for (const PointCloudPtr& cloud :
       {cloudOf({}), cloudOf({fixtures::makePoint(kNaN, kNaN, kNaN),
                              fixtures::makePoint(1.0f, kNaN, 0.0f)},
                             false)}) {
    const std::size_t count = cloud->size();
    ::testing::internal::CaptureStderr();
    passfilter2DGrid(cloud, 0.001);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "passfilter2DGrid start Cloud: " + std::to_string(count) +
                  "\npassfilter2DGrid end Cloud: 0\n");
    EXPECT_TRUE(cloud->empty());
    EXPECT_EQ(cloud->width, 0u);
    EXPECT_EQ(cloud->height, 1u);
  }
}

// One refused call: the cloud and cell size, the exception type it must raise, and a fragment its
// message must contain.
struct RefusalCase {
  std::string name;
  std::vector<pcl::PointXYZRGBA> points;
  double cellSize;
  bool (*ofKind)(const std::exception&);
  std::string text;
};

// GoogleTest finds this overload through the namespace of the type, so it has to stay beside the
// struct. Without it, a failing case would be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PassFilter2DGridRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PassFilter2DGridRefusal, ThrowsAndLeavesTheCloudAlone) {
  const RefusalCase& c = GetParam();
  const PointCloudPtr cloud = cloudOf(c.points);
  const PointCloud original = *cloud;
  ::testing::internal::CaptureStderr();
  try {
    passfilter2DGrid(cloud, c.cellSize);
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::exception& error) {
    EXPECT_TRUE(c.ofKind(error)) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
  }
  ::testing::internal::GetCapturedStderr();
  expectSameCloud(*cloud, original);
}

const pcl::PointXYZRGBA kOrigin = fixtures::makePoint(0, 0, 0);

// PCL's access by column and row throws on a cloud of height 1, which is why a single row and a
// single point are refused with its message. The 1e6 x 1e6 case asks for about 1e12 cells. In the
// infinity case, cloudOf marks the cloud dense, so the flag promises finite points that the data
// does not hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassFilter2DGridRefusal,
    ::testing::Values(
        RefusalCase{"SingleRow",
                    {kOrigin, fixtures::makePoint(0.5f, 0, 1), fixtures::makePoint(2.0f, 0, 2)},
                    0.5,
                    &isA<pcl::UnorganizedPointCloudException>,
                    "Can't use 2D indexing with an unorganized point cloud"},
        RefusalCase{"SinglePoint", {fixtures::makePoint(1, 2, 3)}, 0.5,
                    &isA<pcl::UnorganizedPointCloudException>,
                    "Can't use 2D indexing with an unorganized point cloud"},
        RefusalCase{"MoreCellsThanAnIntCounts",
                    {kOrigin, fixtures::makePoint(1e6f, 1e6f, 0)},
                    1.0,
                    &isA<std::runtime_error>,
                    "more than 2^31 cells"},
        RefusalCase{"ZeroCellSize", {kOrigin, fixtures::makePoint(1, 1, 0)}, 0.0,
                    &isA<std::invalid_argument>, "positive finite"},
        RefusalCase{"NegativeCellSize", {kOrigin, fixtures::makePoint(1, 1, 0)}, -1.0,
                    &isA<std::invalid_argument>, "positive finite"},
        RefusalCase{"NaNCellSize",
                    {kOrigin, fixtures::makePoint(1, 1, 0)},
                    std::numeric_limits<double>::quiet_NaN(),
                    &isA<std::invalid_argument>,
                    "positive finite"},
        RefusalCase{"DenseCloudWithInfinity",
                    {kOrigin, fixtures::makePoint(std::numeric_limits<float>::infinity(), 1, 0)},
                    1.0,
                    &isA<std::invalid_argument>,
                    "non-finite"}),
    fixtures::CaseName());

TEST(PassFilter2DGrid, GridBeyondMemoryIsRefused) {
  // 46000 x 46000 cells stay below 2^31 but need about 95 GiB.
  const double bytes = 46000.0 * 46000.0 * 48.0;
  // 46000 squared is 2.116e9, just under 2^31 = 2.147e9, so the cell-count refusal does not fire
  // first. Where the memory would suffice the call would really build the grid, so the test is
  // skipped.
  if (kelvora::detail::fitsInMemory(bytes)) GTEST_SKIP() << "this machine could hold the grid";
  const PointCloudPtr cloud = cloudOf({kOrigin, fixtures::makePoint(45999.0f, 45999.0f, 0)});
  const PointCloud original = *cloud;
  ::testing::internal::CaptureStderr();
  try {
    passfilter2DGrid(cloud, 1.0);
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not enough memory for a grid of 46000 x 46000 cells"),
              std::string::npos)
        << error.what();
  }
  ::testing::internal::GetCapturedStderr();
  expectSameCloud(*cloud, original);
}

// ------------------------------------------- bucketed grid vs per-cell cuts

PointCloudPtr uniformCloud(int count, double x0, double y0, double width, double depth,
                           double heightRms, unsigned seed) {
  // The seed fixes the cloud for one build. Other compilers may order the draws inside the
  // makePoint call differently, but the tests compare two results on the same cloud, so no exact
  // coordinate matters.
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> h(0.0, heightRms);
  std::vector<pcl::PointXYZRGBA> points;
  for (int i = 0; i < count; ++i) {
    points.push_back(fixtures::makePoint(static_cast<float>(x0 + width * u(engine)),
                                         static_cast<float>(y0 + depth * u(engine)),
                                         static_cast<float>(h(engine))));
  }
  return cloudOf(points);
}

// Points exactly on the single-precision cell limits (and one step to either
// side), far from the origin where rounding makes neighbouring limits differ.
PointCloudPtr borderCloud(double g, unsigned seed) {
  std::mt19937 engine(seed);
  const float minX = 12.345f, minY = -7.891f;
  const int cells = 10;
  auto limits = [&](float origin) {
    std::vector<float> values;
    for (int j = 0; j < cells; ++j) {
      const double start = j * g + origin;
      // The end of one cell and the start of the next are the same number on paper, but can round
      // to different floats this far from the origin. Both are taken, each with its two
      // neighbouring floats: 10 cells x 2 limits x 3 = 60 values per axis.
      for (float v : {static_cast<float>(start), static_cast<float>(start + g)}) {
        values.push_back(v);
        values.push_back(std::nextafter(v, -INFINITY));
        values.push_back(std::nextafter(v, INFINITY));
      }
    }
    return values;
  };
  const std::vector<float> xs = limits(minX), ys = limits(minY);
  std::uniform_int_distribution<std::size_t> pickX(0, xs.size() - 1), pickY(0, ys.size() - 1);
  std::uniform_real_distribution<float> z(-0.001f, 0.001f);
  // Guarantees that the cloud's minimum is exactly this corner, so the filter lays its limits
  // where the lambda computed them.
  std::vector<pcl::PointXYZRGBA> points = {fixtures::makePoint(minX, minY, 0.0f)};
  for (int i = 0; i < 600; ++i) {
    // The first limit minus one float step lies below the corner; unclamped, it would shift the
    // whole grid.
    points.push_back(fixtures::makePoint(std::max(xs[pickX(engine)], minX),
                                         std::max(ys[pickY(engine)], minY), z(engine)));
  }
  return cloudOf(points);
}

// A third of the points lose a coordinate, and two lie beyond the height band.
PointCloudPtr cloudWithInvalidPoints(unsigned seed) {
  PointCloudPtr cloud = uniformCloud(1500, -0.01, 0.02, 0.02, 0.015, 0.0002, seed);
  for (std::size_t i = 0; i < cloud->size(); i += 3) {
    auto& p = cloud->points[i];
    // The loop visits every third point, so i = 0 loses x, 3 loses y, 6 loses z, 9 loses all
    // three, and 12 starts again.
    switch ((i / 3) % 4) {
      case 0: p.x = kNaN; break;
      case 1: p.y = kNaN; break;
      case 2: p.z = kNaN; break;
      default: p.x = p.y = p.z = kNaN; break;
    }
  }
  // Indices 1 and 2 are skipped by the loop above, so these two are finite and drop out by their
  // height alone.
  cloud->points[1].z = 20000.0f;
  cloud->points[2].z = -15000.0f;
  cloud->is_dense = false;
  return cloud;
}

struct ComparisonCase {
  std::string name;
  std::function<PointCloudPtr()> make;
  double cellSize;
};

void PrintTo(const ComparisonCase& c, std::ostream* os) { *os << c.name; }

class BucketedGridMatchesPerCellCuts : public ::testing::TestWithParam<ComparisonCase> {};

TEST_P(BucketedGridMatchesPerCellCuts, CellForCell) {
  const ComparisonCase& c = GetParam();
  const PointCloudPtr cloud = c.make();
  const PointCloudPtr expected = literalGrid(cloud, c.cellSize);
  const PointCloudPtr actual = fastGrid(cloud, c.cellSize);
  // Float sums depend on the order of addition, so a bit-for-bit match also ties the fast grid to
  // adding a cell's points in the same order.
  expectSameCloud(*actual, *expected);
}

// Each case strains one property of the bucketing. In the sparse one, 40 points meet several
// hundred cells, so most take the nearest-neighbour value. Near x = 1000, floats are about 6e-5
// apart, so cells of 1e-5 have limits that collapse onto one another.
INSTANTIATE_TEST_SUITE_P(
    Cases, BucketedGridMatchesPerCellCuts,
    ::testing::Values(
        ComparisonCase{"DenseUniform",
                       [] { return uniformCloud(3000, 0.0, 0.0, 0.03, 0.03, 0.0001, 1); }, 0.001},
        ComparisonCase{"PointsOnCellBorders", [] { return borderCloud(0.001, 2); }, 0.001},
        ComparisonCase{"BinaryCellsOnExactBorders",
                       [] {
                         std::vector<pcl::PointXYZRGBA> points;
                         for (int i = 0; i <= 16; ++i) {
                           // Steps of 0.125 with cells of 0.25 are exact in binary, so every
                           // second i lies right on a limit, as x = -2.75 for i = 2, and belongs
                           // to the cells on both sides. The varying step in j makes the occupancy
                           // uneven: 13, 7 or 5 points.
                           for (int j = 0; j <= 12; j += (i % 3) + 1) {
                             points.push_back(fixtures::makePoint(-3.0f + 0.125f * i,
                                                                  -1.0f - 0.125f * j,
                                                                  0.01f * ((i * 7 + j * 3) % 11)));
                           }
                         }
                         return cloudOf(points);
                       },
                       0.25},
        ComparisonCase{"SparseMostlyEmptyCells",
                       [] { return uniformCloud(40, 0.1, 0.2, 0.05, 0.05, 0.001, 3); }, 0.002},
        ComparisonCase{"NonDenseWithInvalidPoints", [] { return cloudWithInvalidPoints(4); },
                       0.001},
        ComparisonCase{"CellsFinerThanTheFloatSpacing",
                       [] { return uniformCloud(60, 1000.0, -500.0, 2e-4, 2e-4, 0.001, 5); },
                       1e-5},
        ComparisonCase{"SingleColumn",
                       [] {
                         PointCloudPtr cloud = uniformCloud(50, 0.0, 0.0, 0.0, 0.01, 0.001, 6);
                         // Zero extent in x gives a grid one column wide but many rows high, which
                         // is accepted, unlike a single row.
                         for (auto& p : cloud->points) p.x = 0.25f;
                         return cloud;
                       },
                       0.001},
        ComparisonCase{"NegativeCornerOddCellSize",
                       [] { return uniformCloud(800, -0.02, -0.01, 0.013, 0.009, 0.0005, 7); },
                       0.0007}),
    fixtures::CaseName());

TEST(PassFilter2DGrid, SameGridOnOneAndTwoThreads) {
  const PointCloudPtr cloud = cloudWithInvalidPoints(8);
  PointCloudPtr one, two;
  {
    // A limit holds while its object lives, and the smallest active one wins. Without the separate
    // blocks, the second run would also be held to one thread and the comparison would prove
    // nothing.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = fastGrid(cloud, 0.0005);
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    two = fastGrid(cloud, 0.0005);
  }
  expectSameCloud(*two, *one);
}

}  // namespace
