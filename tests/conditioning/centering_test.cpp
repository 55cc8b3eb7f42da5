/*
 * Checks how a cloud is centred, scaled to metres and thinned on voxels, using a few hand-placed
 * points whose results can be worked out on paper. Each centring test passes in a centroid preset
 * to a recognisable value, which shows whether the call wrote to it. Standard output is captured
 * where the progress lines are compared or would clutter the test log.
 */
#include <string>

#include <gtest/gtest.h>

#include "kelvora/conditioning.h"
#include "support/fixtures.h"

namespace {

using fixtures::makePoint;

PointCloudPtr cloudOf(std::initializer_list<pcl::PointXYZRGBA> points) {
  PointCloudPtr cloud(new PointCloud);
  for (const auto& p : points) cloud->push_back(p);
  return cloud;
}

// Centred clouds have a centroid near zero, so 7, 8, 9 can be left over only if nothing was
// written; the empty-cloud test relies on that.
pcl::PointXYZRGBA untouchedCentroid() { return makePoint(7.0f, 8.0f, 9.0f); }

struct UnitCase {
  const char* name;
  bool inMillimetres;
  bool inInches;
  float expectedX;  // of the point at +1 from the centroid, in metres
};

class CenteringUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(CenteringUnits, CentresThenScales) {
  const UnitCase& c = GetParam();
  // The centroid is x = 2000, which puts the points at -1 and +1 before scaling. Centring has to
  // come first: scaled to 2.001 first, a float is spaced about 2.4e-7, too coarse for the 0.001
  // expected after subtraction.
  PointCloudPtr cloud = cloudOf({makePoint(1999.0f, 5.0f, 5.0f), makePoint(2001.0f, 5.0f, 5.0f)});
  pcl::PointXYZRGBA centroid = untouchedCentroid();
  CenterPointCloudAndAdjustUnits(cloud, centroid, c.inMillimetres, c.inInches);
  EXPECT_FLOAT_EQ(cloud->points[1].x, c.expectedX);
  EXPECT_FLOAT_EQ(cloud->points[0].x, -c.expectedX);
  EXPECT_FLOAT_EQ(cloud->points[1].y, 0.0f);
  // The centroid reported is that of the centred, scaled cloud.
  EXPECT_NEAR(centroid.x, 0.0f, 1e-6f);
  EXPECT_EQ(cloud->points[0].rgba, 0xff000000u);
}

// The flags are independent, so both can be set; millimetres then win, giving 0.001 and not
// 0.0254.
INSTANTIATE_TEST_SUITE_P(Conditioning, CenteringUnits,
                         ::testing::Values(UnitCase{"Millimetres", true, false, 0.001f},
                                           UnitCase{"Inches", false, true, 0.0254f},
                                           UnitCase{"BothFlagsMillimetresWin", true, true, 0.001f},
                                           UnitCase{"NoScaling", false, false, 1.0f}),
                         fixtures::CaseName());

TEST(Conditioning, IdenticalPointsEndAtTheOrigin) {
  PointCloudPtr cloud(new PointCloud);
  // The sum 500 / 5 is exactly 100, so the differences are exact zeros and no tolerance is needed.
  for (int k = 0; k < 5; ++k) cloud->push_back(makePoint(100.0f, 200.0f, 300.0f));
  pcl::PointXYZRGBA centroid = untouchedCentroid();
  CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
  for (const auto& p : cloud->points) {
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 0.0f);
    EXPECT_EQ(p.z, 0.0f);
  }
  EXPECT_EQ(centroid.x, 0.0f);
  EXPECT_EQ(centroid.z, 0.0f);
}

TEST(Conditioning, MillimetreExtremesBecomeMinusOneAndOneMetre) {
  // The centre is 2000 mm, so each point ends 1000 mm, or 1 m, away from it.
  PointCloudPtr cloud = cloudOf({makePoint(1000.0f, 0.0f, 0.0f), makePoint(3000.0f, 0.0f, 0.0f)});
  pcl::PointXYZRGBA centroid = untouchedCentroid();
  CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
  EXPECT_FLOAT_EQ(cloud->points[0].x, -1.0f);
  EXPECT_FLOAT_EQ(cloud->points[1].x, 1.0f);
}

TEST(Conditioning, EmptyCloudLeavesTheCentroidAsPassed) {
  PointCloudPtr cloud(new PointCloud);
  pcl::PointXYZRGBA centroid = untouchedCentroid();
  ::testing::internal::CaptureStdout();
  CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
  VoxelGridDownsample(cloud, 0.001);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(centroid.x, 7.0f);
  EXPECT_EQ(centroid.z, 9.0f);
  EXPECT_TRUE(cloud->empty());
  // Compared in full, so the blank after "start" and "end" is part of the expected text.
  EXPECT_EQ(output,
            "CenterPointCloudAndAdjustUnits start \nCenterPointCloudAndAdjustUnits end \n"
            "VoxelGridDownsample start cloud->size(): 0\nVoxelGridDownsample end "
            "cloud->size(): 0\n");
}

TEST(Conditioning, VoxelCellsAreAlignedToMultiplesOfTheLeaf) {
  // Both points share the cell [0, 0.001) and average to one point; a third in
  // the next cell stays apart.
  PointCloudPtr cloud = cloudOf({makePoint(0.0001f, 0.0f, 0.0f), makePoint(0.0003f, 0.0f, 0.0f),
                                 makePoint(0.0011f, 0.0f, 0.0f)});
  ::testing::internal::CaptureStdout();
  VoxelGridDownsample(cloud, 0.001);
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(cloud->size(), 2u);
  std::vector<float> xs{cloud->points[0].x, cloud->points[1].x};
  // Sorted because the test does not rely on the order in which voxels come out.
  std::sort(xs.begin(), xs.end());
  EXPECT_FLOAT_EQ(xs[0], 0.0002f);
  EXPECT_FLOAT_EQ(xs[1], 0.0011f);
  EXPECT_NE(output.find("VoxelGridDownsample start cloud->size(): 3\n"), std::string::npos);
  EXPECT_NE(output.find("VoxelGridDownsample end cloud->size(): 2\n"), std::string::npos);
}

TEST(Conditioning, VoxelGridRefusesLeavesItCannotHandle) {
  PointCloudPtr spread = cloudOf({makePoint(-5.0f, -5.0f, -5.0f), makePoint(5.0f, 5.0f, 5.0f)});
  // A 10 m extent at 0.2 mm needs 50,000 cells per axis, 1.25e14 in all, far beyond a 32-bit voxel
  // index.
  EXPECT_THROW(VoxelGridDownsample(spread, 0.0002), std::runtime_error);
  EXPECT_THROW(VoxelGridDownsample(spread, 0.0), std::invalid_argument);
  EXPECT_THROW(VoxelGridDownsample(spread, std::nan("")), std::invalid_argument);
  EXPECT_EQ(spread->size(), 2u);
}

}  // namespace
