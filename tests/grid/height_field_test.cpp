#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "conditioning/plane_frame.h"
#include "conditioning/spikes.h"
#include "grid/harmonic_fill.h"
#include "grid/height_field.h"
#include "grid/measured_statistics.h"
#include "support/fixtures.h"

namespace {

using fixtures::makeGrid;
using fixtures::makePoint;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Organised lattice of x = i * step, y = j * step, z = height.
PointCloudPtr lattice(int nx, int ny, double step) {
  return makeGrid(nx, ny, step, [](double x, double y) { return 0.001 * x + 0.0005 * y; });
}

TEST(HeightFieldMesh, LatticeGivesTwoTrianglesPerCellAndAMissingPointLeavesItsCellsOut) {
  PointCloudPtr cloud = lattice(5, 4, 0.001);
  EXPECT_EQ(kelvora::detail::latticeHeightField(*cloud, 1.0).triangles.size(), 2u * 4 * 3);

  const std::uint32_t missing = 1 * 5 + 2;  // (2, 1): inside, four cells around it
  cloud->points[missing].x = cloud->points[missing].y = cloud->points[missing].z = kNaN;
  const auto mesh = kelvora::detail::latticeHeightField(*cloud, 1.0);
  EXPECT_EQ(mesh.triangles.size(), 2u * (4 * 3 - 4));
  for (const auto& t : mesh.triangles) {
    EXPECT_TRUE(std::none_of(t.begin(), t.end(), [&](std::uint32_t k) { return k == missing; }));
  }
}

TEST(HeightFieldMesh, TrianglesLongerThanTheBoundAreDroppedAndCounted) {
  // Two patches 5 mm apart: the triangles bridging the gap are dropped.
  PointCloudPtr cloud(new PointCloud);
  for (int j = 0; j < 6; ++j) {
    for (int i = 0; i < 12; ++i) {
      const double x = i < 6 ? i * 0.0002 : 0.005 + i * 0.0002;
      cloud->points.push_back(makePoint(float(x), float(j * 0.0002), 0.0f));
    }
  }
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  const double spacing = kelvora::detail::medianPlanarSpacing(*cloud);
  EXPECT_NEAR(spacing, 0.0002, 1e-9);
  const auto mesh =
      kelvora::detail::delaunayHeightField(*cloud, kelvora::detail::heightFieldEdgeBound(spacing));
  EXPECT_GT(mesh.droppedTriangles, 0u);
  EXPECT_EQ(mesh.triangles.size(), 2u * 2 * 5 * 5);  // each patch: 5 x 5 cells
}

TEST(HeightFieldSampling, CellsOnSharedEdgesAndCornersTakeTheHeight) {
  // A tilted plane on a lattice the grid coincides with: every probe passes
  // through a vertex or an edge, and every cell gets the plane's height.
  PointCloudPtr cloud = lattice(9, 7, 0.001);
  const auto mesh = kelvora::detail::latticeHeightField(*cloud, 1.0);
  std::vector<double> gridInfo;
  kelvora::detail::sampleHeightField(cloud, mesh, 0.0005, gridInfo);
  // The lattice may reach one step past the points (its extent is taken in
  // single precision); those cells stay missing.
  std::size_t inside = 0;
  for (const auto& p : cloud->points) {
    if (p.x > 0.008 + 1e-7 || p.y > 0.006 + 1e-7) {
      EXPECT_EQ(p.z, kMissingHeight);
      continue;
    }
    ++inside;
    EXPECT_NEAR(p.z, 0.001 * p.x + 0.0005 * p.y, 1e-9) << p.x << ", " << p.y;
  }
  EXPECT_EQ(inside, 17u * 13u);
}

TEST(HarmonicFill, StaysWithinTheRimAroundADeepHole) {
  // A rough rim and a hole of 6 x 6 cells whose old heights were far below.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> rough(-2e-6, 2e-6);
  PointCloudPtr grid = makeGrid(20, 20, 0.0001, [&](double, double) { return rough(rng); });
  double low = 1.0, high = -1.0;
  for (int j = 7; j < 13; ++j) {
    for (int i = 7; i < 13; ++i) grid->at(i, j).z = kMissingHeight;
  }
  for (int j = 6; j < 14; ++j) {
    for (int i = 6; i < 14; ++i) {
      const float z = grid->at(i, j).z;
      if (z == kMissingHeight) continue;
      low = std::min(low, double(z));
      high = std::max(high, double(z));
    }
  }
  std::vector<std::uint8_t> filled;
  kelvora::detail::fillHolesHarmonically(*grid, &filled);
  EXPECT_EQ(std::count(filled.begin(), filled.end(), 1), 36);
  for (int j = 7; j < 13; ++j) {
    for (int i = 7; i < 13; ++i) {
      const float z = grid->at(i, j).z;
      EXPECT_GE(z, low);
      EXPECT_LE(z, high);
      // Harmonic: each filled height is the mean of its four neighbours.
      const double mean = (grid->at(i - 1, j).z + grid->at(i + 1, j).z + grid->at(i, j - 1).z +
                           grid->at(i, j + 1).z) / 4.0;
      EXPECT_NEAR(z, mean, 1e-12);
    }
  }
}

TEST(HarmonicFill, AGridWithoutAMeasuredCellIsRefused) {
  PointCloudPtr grid = fixtures::flatGrid(4, 4, 0.001, kMissingHeight);
  EXPECT_THROW(kelvora::detail::fillHolesHarmonically(*grid, nullptr), std::runtime_error);
}

TEST(MeasuredStatistics, FilledCellsStayOutOfSaSqAndSvr) {
  // Checkerboard of +-a; a block of wild heights flagged as filled must not count.
  const double a = 1e-6;
  PointCloudPtr grid = makeGrid(30, 30, 0.0001, [&](double x, double y) {
    return ((int(std::lround(x / 0.0001)) + int(std::lround(y / 0.0001))) % 2 == 0) ? a : -a;
  });
  std::vector<std::uint8_t> measured(grid->size(), 1);
  for (int j = 10; j < 15; ++j) {
    for (int i = 10; i < 15; ++i) {
      grid->at(i, j).z = 5e-4f;
      measured[static_cast<std::size_t>(j) * 30 + i] = 0;
    }
  }
  const auto stats = kelvora::detail::measuredStatistics(*grid, measured, 0.0001, 2, 0.0001);
  EXPECT_NEAR(stats.sa, a, 1e-12);
  EXPECT_NEAR(stats.sq, a, 1e-12);
  EXPECT_EQ(stats.cellCount, 900u - 25u);
  // Class 0 holds no pair (distances below one step); class 1 holds steps
  // of 1 and sqrt 2, whose differences are 2a and 0.
  EXPECT_EQ(stats.pairsPerClass[0], 0.0);
  EXPECT_GT(stats.pairsPerClass[1], 0.0);
  EXPECT_LT(stats.variogram[1] * 1000.0, 2.0 * a * 1e6);  // mm -> µm, below the wild heights
  EXPECT_NEAR(stats.svr, (stats.variogram[0] + stats.variogram[1]) / 2.0, 1e-15);

  // Pairs of measured cells only: direct count over the same grid.
  double pairs = 0.0;
  for (int j = 0; j < 30; ++j) {
    for (int i = 0; i < 30; ++i) {
      for (int dj = -1; dj <= 1; ++dj) {
        for (int di = -1; di <= 1; ++di) {
          const int ni = i + di, nj = j + dj;
          if ((di == 0 && dj == 0) || ni < 0 || nj < 0 || ni >= 30 || nj >= 30) continue;
          pairs += measured[std::size_t(j) * 30 + i] * measured[std::size_t(nj) * 30 + ni];
        }
      }
    }
  }
  EXPECT_EQ(stats.pairsPerClass[1], pairs);
}

TEST(MeasuredStatistics, SameBitsOnOneAndTwoThreads) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 1e-6);
  PointCloudPtr grid = makeGrid(120, 90, 0.0001, [&](double, double) { return noise(rng); });
  const auto run = [&](std::size_t threads) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    return kelvora::detail::measuredStatistics(*grid, {}, 0.0001, 8, 0.00025);
  };
  const auto one = run(1), two = run(2);
  EXPECT_EQ(one.svr, two.svr);
  EXPECT_EQ(one.variogram, two.variogram);
}

struct TurnCase {
  const char* name;
  double degrees;
};

class FootprintFrame : public ::testing::TestWithParam<TurnCase> {};

// A 10 mm x 4 mm rectangle turned in its plane and tilted comes back along the
// grid axes, with the turn measured from its own x axis.
TEST_P(FootprintFrame, TurnsTheRectangleOntoTheAxes) {
  const double turn = GetParam().degrees * M_PI / 180.0;
  PointCloudPtr cloud(new PointCloud);
  const double tilt = 0.2;
  for (int j = 0; j <= 40; ++j) {
    for (int i = 0; i <= 100; ++i) {
      const double u = i * 0.0001, v = j * 0.0001;
      const double x = std::cos(turn) * u - std::sin(turn) * v;
      const double y = std::sin(turn) * u + std::cos(turn) * v;
      // Tilted about y, so the plane's normal still points up.
      cloud->points.push_back(makePoint(float(std::cos(tilt) * x), float(y),
                                        float(-std::sin(tilt) * x + 1e-6 * std::sin(900.0 * u))));
    }
  }
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  const auto frame = kelvora::detail::footprintPlaneFrame(*cloud);
  EXPECT_GT(frame.axes(2, 2), 0.0);
  // At 45 degrees both turns of +-45 fit; either way the sides lie on the axes.
  const double off = std::remainder(frame.inPlaneTurnDegrees - GetParam().degrees, 90.0);
  EXPECT_NEAR(off, 0.0, 0.5);
  kelvora::detail::moveIntoFrame(*cloud, frame);
  float minX = 1, maxX = -1, minY = 1, maxY = -1;
  for (const auto& p : cloud->points) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  const float longer = std::max(maxX - minX, maxY - minY);
  const float shorter = std::min(maxX - minX, maxY - minY);
  EXPECT_NEAR(longer, 0.010, 1e-5);
  EXPECT_NEAR(shorter, 0.004, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Turns, FootprintFrame,
                         ::testing::Values(TurnCase{"none", 0.0}, TurnCase{"thirty", 30.0},
                                           TurnCase{"fortyFive", 45.0},
                                           TurnCase{"minusTwenty", -20.0}),
                         fixtures::CaseName());

TEST(FootprintFrame, HeightsKeepTheSignTheyHaveAlongTheScansZAxis) {
  // A bump, and the same surface seen from the other side (a pit): whichever
  // way the fitted normal comes out, heights are measured along the scan's z.
  for (const double sign : {1.0, -1.0}) {
    PointCloudPtr cloud = makeGrid(30, 30, 0.0001, [sign](double x, double y) {
      return std::hypot(x - 0.0015, y - 0.0015) < 0.0003 ? sign * 2e-5 : 0.0;
    });
    const auto frame = kelvora::detail::footprintPlaneFrame(*cloud);
    kelvora::detail::moveIntoFrame(*cloud, frame);
    float low = 1, high = -1;
    for (const auto& p : cloud->points) {
      low = std::min(low, p.z);
      high = std::max(high, p.z);
    }
    EXPECT_GT(sign * (high + low), 0.0) << "sign " << sign;  // the extreme keeps its side
    EXPECT_GT(frame.axes(2, 2), 0.99);
  }
}

TEST(Spikes, RemovedFromARoughPlaneAndCounted) {
  std::mt19937 rng(11);
  std::normal_distribution<double> rough(0.0, 3e-6);
  PointCloudPtr cloud = makeGrid(60, 60, 0.0001, [&](double, double) { return rough(rng); });
  cloud->height = 1;
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  const std::vector<std::size_t> lifted = {100, 777, 2048, 3333};
  for (std::size_t k : lifted) cloud->points[k].z += 0.002f;
  const double spacing = kelvora::detail::medianPlanarSpacing(*cloud);
  EXPECT_EQ(kelvora::detail::removeSpikes(*cloud, spacing, false), lifted.size());
  EXPECT_EQ(cloud->size(), 3600u - lifted.size());
  for (const auto& p : cloud->points) EXPECT_LT(std::fabs(p.z), 1e-4);
}

}  // namespace
