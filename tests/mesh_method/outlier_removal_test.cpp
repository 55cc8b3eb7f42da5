#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/conditioning.h"
#include "support/fixtures.h"

namespace {

using fixtures::makePoint;

bool holdsPoint(const PointCloud& cloud, float x, float y, float z) {
  return std::any_of(cloud.points.begin(), cloud.points.end(),
                     [&](const pcl::PointXYZRGBA& p) { return p.x == x && p.y == y && p.z == z; });
}

// 20 x 20 points 1 mm apart in z = 0, unorganised.
PointCloudPtr flatPatch() {
  PointCloudPtr cloud = fixtures::flatGrid(20, 20, 0.001);
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  return cloud;
}

TEST(StatOutlierRemoval, DropsExactlyTheLiftedPoint) {
  PointCloudPtr cloud = flatPatch();
  cloud->push_back(makePoint(0.0095f, 0.0095f, 0.01f));
  const PointCloudPtr caller = cloud;

  ::testing::internal::CaptureStdout();
  StatOutlierRemoval(cloud);
  const std::string output = ::testing::internal::GetCapturedStdout();

  // Filtered in place: the caller's handle sees the result.
  EXPECT_EQ(caller->size(), 400u);
  EXPECT_FALSE(holdsPoint(*caller, 0.0095f, 0.0095f, 0.01f));
  EXPECT_EQ(output, "StatOutlierRemoval Start cloud: 401\nStatOutlierRemoval End cloud: 400\n");
}

TEST(StatOutlierRemoval, ASecondCallJudgesByTheThinnedCloud) {
  // The far spike inflates the spread of the mean distances so much that the
  // moderately lifted point passes the first time; without the spike the
  // threshold tightens and the second call drops it.
  PointCloudPtr cloud = flatPatch();
  cloud->push_back(makePoint(0.0105f, 0.0105f, 1.0f));
  cloud->push_back(makePoint(0.0055f, 0.0055f, 0.05f));

  ::testing::internal::CaptureStdout();
  StatOutlierRemoval(cloud);
  EXPECT_EQ(cloud->size(), 401u);
  EXPECT_FALSE(holdsPoint(*cloud, 0.0105f, 0.0105f, 1.0f));
  EXPECT_TRUE(holdsPoint(*cloud, 0.0055f, 0.0055f, 0.05f));

  StatOutlierRemoval(cloud);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cloud->size(), 400u);
  EXPECT_FALSE(holdsPoint(*cloud, 0.0055f, 0.0055f, 0.05f));
  EXPECT_NE(output.find("StatOutlierRemoval End cloud: 401\nStatOutlierRemoval Start cloud: 401\n"
                        "StatOutlierRemoval End cloud: 400\n"),
            std::string::npos);
}

TEST(StatOutlierRemoval, OrganisedGridIsSearchedLikeAnyCloud) {
  // A height grid is organised; the camera-image neighbour search the filter
  // would pick for it does not apply to it.
  PointCloudPtr grid = fixtures::flatGrid(20, 20, 0.001);
  grid->points[210].z = 0.01f;
  const pcl::PointXYZRGBA lifted = grid->points[210];

  ::testing::internal::CaptureStdout();
  StatOutlierRemoval(grid);
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(grid->size(), 399u);
  EXPECT_EQ(grid->height, 1u);
  EXPECT_EQ(grid->width, 399u);
  EXPECT_FALSE(holdsPoint(*grid, lifted.x, lifted.y, lifted.z));
}

TEST(StatOutlierRemoval, KeepsCloudsTooSmallForStatistics) {
  // With six or fewer points the filter's neighbour lists come back short and
  // it would read beyond them.
  for (int count : {0, 1, 6}) {
    PointCloudPtr cloud(new PointCloud);
    for (int k = 0; k < count; ++k) {
      cloud->push_back(makePoint(0.001f * k, 0.0f, k == count - 1 ? 5.0f : 0.0f));
    }
    ::testing::internal::CaptureStdout();
    StatOutlierRemoval(cloud);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(cloud->size(), static_cast<std::size_t>(count));
    const std::string n = std::to_string(count);
    EXPECT_EQ(output, "StatOutlierRemoval Start cloud: " + n +
                          "\nStatOutlierRemoval End cloud: " + n + "\n");
  }
}

}  // namespace
