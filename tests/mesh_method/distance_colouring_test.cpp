/*
 * Tests the colouring of a cloud by signed distance, where the hue gives the sign and the mix with
 * green gives the size relative to the largest magnitude. Most tests build a grey cloud, pass it
 * with its values through colour(), and then look at the printed text and the colour words,
 * including channels that must stay as they were. The staged overload and createMeshBezier are
 * held to printing their lines and changing nothing.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

using fixtures::makePoint;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Lets GoogleTest print readable triples when an Rgb comparison fails.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Rgb rgbOf(const pcl::PointXYZRGBA& p) { return {p.r, p.g, p.b}; }

// A cloud of n points along x with half-transparent grey colour words, so that
// untouched channels show.
PointCloudPtr greyCloud(std::size_t n) {
  PointCloudPtr cloud(new PointCloud);
  for (std::size_t k = 0; k < n; ++k) {
    pcl::PointXYZRGBA p = makePoint(static_cast<float>(k) * 0.001f, 0.5f, -0.25f);
    p.rgba = 0x80404040u;
    cloud->push_back(p);
  }
  return cloud;
}

// Takes the values by copy, so braced lists can be passed and the caller's vector stays as it is.
// The cloud is coloured in place.
std::string colour(std::vector<double> values, PointCloudPtr& cloud) {
  testing::internal::CaptureStdout();
  colorPcBasedOnDist(values, cloud);
  return testing::internal::GetCapturedStdout();
}

struct ColourCase {
  std::string name;
  std::vector<double> values;
  std::vector<Rgb> expected;  // one per point: the cloud has expected.size() points
};

class Colouring : public testing::TestWithParam<ColourCase> {};

TEST_P(Colouring, ColoursScaledByTheLargestMagnitude) {
  const ColourCase& c = GetParam();
  PointCloudPtr cloud = greyCloud(c.expected.size());
  // Copies the points themselves, not the pointer, so it still holds the old coordinates after
  // colouring.
  const PointCloud before = *cloud;
  EXPECT_EQ(colour(c.values, cloud), "colorDist start\ncolorDist end\n");
  ASSERT_EQ(cloud->size(), c.expected.size());
  for (std::size_t k = 0; k < c.expected.size(); ++k) {
    EXPECT_EQ(rgbOf(cloud->points[k]), c.expected[k]) << "point " << k;
    EXPECT_EQ(cloud->points[k].a, 0x80) << "point " << k;
    EXPECT_EQ(cloud->points[k].x, before.points[k].x);
    EXPECT_EQ(cloud->points[k].z, before.points[k].z);
    // The fourth float of the point's coordinate block has to survive as well.
    EXPECT_EQ(cloud->points[k].data[3], before.points[k].data[3]);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Values, Colouring,
    testing::Values(
        // Blue at the largest negative value, green at zero, half red.
        ColourCase{"BlueGreenHalfRed", {-2.0, 0.0, 1.0}, {{0, 0, 255}, {0, 255, 0}, {127, 128, 0}}},
        ColourCase{"AllZeroIsGreen", {0.0, 0.0}, {{0, 255, 0}, {0, 255, 0}}},
        // A NaN value is green and does not disturb the scale of the others.
        ColourCase{"NaNIsGreen", {kNaN, 4.0, -1.0}, {{0, 255, 0}, {255, 0, 0}, {0, 192, 63}}},
        // Values beyond the cloud still set the scale.
        ColourCase{"ScaleFromEveryValue", {1.0, -4.0}, {{63, 192, 0}}}),
    fixtures::CaseName());

TEST(Colouring, EmptyCloudOnlyPrints) {
  PointCloudPtr cloud(new PointCloud);
  EXPECT_EQ(colour({}, cloud), "colorDist start\ncolorDist end\n");
  EXPECT_TRUE(cloud->empty());
}

TEST(Colouring, SameColoursOnOneAndTwoThreads) {
  const std::size_t n = 5000;
  std::vector<double> values(n);
  // A sine gives both signs and many magnitudes, so red, green and blue mixes all occur.
  for (std::size_t k = 0; k < n; ++k) values[k] = std::sin(0.37 * static_cast<double>(k)) * 1e-5;
  PointCloudPtr one = greyCloud(n);
  PointCloudPtr two = greyCloud(n);
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    colour(values, one);
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    colour(values, two);
  }
  for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(one->points[k].rgba, two->points[k].rgba) << k;
}

TEST(Colouring, RefusesFewerValuesThanPoints) {
  PointCloudPtr cloud = greyCloud(3);
  std::vector<double> values{1.0, 2.0};
  testing::internal::CaptureStdout();
  try {
    colorPcBasedOnDist(values, cloud);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("only 2 values"), std::string::npos) << e.what();
  }
  // A null cloud is refused with the same exception type as too few values.
  PointCloudPtr none;
  EXPECT_THROW(colorPcBasedOnDist(values, none), std::invalid_argument);
  testing::internal::GetCapturedStdout();
  // The refused call must not have coloured the points that did have a value.
  EXPECT_EQ(cloud->points[0].rgba, 0x80404040u);
}

TEST(Colouring, StagedOverloadLeavesTheCloudAndWritesNothing) {
  fixtures::TempDir dir;
  PointCloudPtr cloud = greyCloud(4);
  std::vector<double> values{-1.0, 0.0, 0.5, 1.0};
  for (int stage : {1, 2}) {
    testing::internal::CaptureStdout();
    colorPcBasedOnDist(values, cloud, dir.file("scan"), stage);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "colorDist start\ncolorDist end\n");
  }
  for (const auto& p : cloud->points) EXPECT_EQ(p.rgba, 0x80404040u);
  // The directory was handed over as the output location, so any file written there would be
  // found.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(BezierForm, IsDisabled) {
  OrientedPoints points{{Point3(0, 0, 0), Vector3(0, 0, 1)}};
  testing::internal::CaptureStdout();
  createMeshBezier(points, 3, "out/", "name", 0.001);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "createMeshBezier (disabled)\n");
  // The points go in as a non-const vector, so their number is checked afterwards too.
  EXPECT_EQ(points.size(), 1u);
}

}  // namespace
