#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "kelvora/grid.h"
#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

using fixtures::flatGrid;
using fixtures::makePoint;

constexpr double kLong = 0.025;
constexpr double kShort = 0.001;

struct Kernels {
  int k;
  Eigen::MatrixXf shortKernel;
  Eigen::MatrixXf longKernel;
};

Kernels fileRecipeKernels() {
  testing::internal::CaptureStdout();
  const int k = determineKernelSizeFromCutOffWithAccuracyCheck(kLong);
  Kernels kernels{k, crateGaussFilterKernel(Eigen::MatrixXf(k, k), kShort, k, true),
                  crateGaussFilterKernel(Eigen::MatrixXf(k, k), kLong, k, true)};
  testing::internal::GetCapturedStdout();
  return kernels;
}

// Runs the smoothing with the file recipe's kernels and returns its output.
std::string smooth(PointCloudPtr& grid, PointCloudPtr& measured) {
  const Kernels kernels = fileRecipeKernels();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  applyFilterKernelToPc(grid, kernels.shortKernel, kernels.longKernel, measured, kernels.k);
  testing::internal::GetCapturedStderr();
  return testing::internal::GetCapturedStdout();
}

TEST(GaussGridForm, FileRecipeSmoothsWithUnnormalisedWeightsAndDropsAThreeCellBorder) {
  EXPECT_EQ(fileRecipeKernels().k, 8);
  PointCloudPtr grid = flatGrid(12, 10, 0.001, 2.0);
  PointCloudPtr measured(new PointCloud);
  smooth(grid, measured);
  ASSERT_EQ(grid->size(), 6u * 4u);
  EXPECT_EQ(grid->height, 1u);
  for (const auto& p : grid->points) EXPECT_NEAR(p.z / 2.0, 0.9795, 5e-4);
  // Interior cells keep their own x and y: columns 3..8, rows 3..6.
  EXPECT_FLOAT_EQ(grid->points.front().x, 0.003f);
  EXPECT_FLOAT_EQ(grid->points.front().y, 0.003f);
  EXPECT_FLOAT_EQ(grid->points.back().x, 0.008f);
  EXPECT_FLOAT_EQ(grid->points.back().y, 0.006f);
}

TEST(GaussGridForm, MeasuredCloudIsCroppedToTheSmoothedCells) {
  // A 7 x 7 grid has a single smoothed cell, so only measured points exactly
  // at its centre survive.
  PointCloudPtr grid = flatGrid(7, 7, 0.001, 0.0);
  PointCloudPtr measured(new PointCloud);
  measured->push_back(makePoint(0.003f, 0.003f, 0.5f));
  measured->push_back(makePoint(0.003f, 0.0031f, 0.0f));
  measured->push_back(makePoint(0.003f, 0.003f, 11.0f));  // beyond the height limits
  smooth(grid, measured);
  ASSERT_EQ(grid->size(), 1u);
  ASSERT_EQ(measured->size(), 1u);
  EXPECT_FLOAT_EQ(measured->points[0].z, 0.5f);
}

TEST(GaussGridForm, ProbeLinesAppearOnlyForCellsTwentyOneAndTwentyTwoInTheSmoothedArea) {
  struct Case {
    int width;
    int height;
    std::size_t pairs;
  };
  for (const Case& c : {Case{24, 24, 0}, Case{25, 30, 2}, Case{26, 26, 4}}) {
    PointCloudPtr grid = flatGrid(c.width, c.height, 0.001, 1.0);
    PointCloudPtr measured(new PointCloud);
    const std::string out = smooth(grid, measured);
    std::size_t lines = 0;
    for (std::size_t at = out.find("\nw: "); at != std::string::npos; at = out.find("\nw: ", at + 1)) {
      ++lines;
      EXPECT_EQ(out.compare(out.find('\n', at + 1), 4, "\nz: "), 0);
    }
    EXPECT_EQ(lines, c.pairs) << c.width << " x " << c.height;
  }
}

TEST(GaussGridForm, FormOverAWavyPatchFollowsItsWavinessAndCropsTheScan) {
  // 40 x 30 mm of 0.5 mm points with a 20 mm waviness; the form grid is 1 mm.
  // (Not square, so that the principal axes lie along x and y.)
  PointCloudPtr surface = fixtures::makeGrid(81, 61, 0.0005, [](double x, double y) {
    return 0.0002 * std::sin(2.0 * M_PI * x / 0.02) + 0.0001 * std::cos(2.0 * M_PI * y / 0.02);
  });
  surface->height = 1;
  surface->width = static_cast<std::uint32_t>(surface->size());
  OrientedPoints meshPoints;
  for (const auto& p : surface->points) {
    meshPoints.emplace_back(Point3(p.x, p.y, p.z), Vector3(0, 0, 0));
  }
  PointCloudPtr measured(new PointCloud(*surface));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const SurfaceMesh form =
      gcreateGaussGridMesh(meshPoints, measured, SurfaceMesh(), 0, "", "", kLong, kShort);
  testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("gcreateGaussGridMesh start\n", 0), 0u);
  EXPECT_NE(out.find("gcreateGaussGridMesh done\n"), std::string::npos);
  // About 41 x 31 cells less a border of three on every side.
  EXPECT_GE(form.size_of_vertices(), 35u * 25u);
  EXPECT_LE(form.size_of_vertices(), 36u * 26u);
  EXPECT_GT(form.size_of_facets(), 0u);
  EXPECT_LT(measured->size(), surface->size());
  EXPECT_GT(measured->size(), surface->size() / 2);
  // The grid may gain a column or row from rounding, and its axes may point
  // either way: at least 1.5 mm of border goes on every side.
  for (const auto& p : measured->points) {
    ASSERT_GE(p.x, 0.0015f);
    ASSERT_LE(p.x, 0.0385f);
    ASSERT_GE(p.y, 0.0015f);
    ASSERT_LE(p.y, 0.0285f);
  }
}

}  // namespace
