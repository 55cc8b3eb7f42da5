#include <cmath>
#include <cstddef>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include <CGAL/pca_estimate_normals.h>
#include <CGAL/property_map.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"
#include "mesh_method/normal_estimation.h"

namespace {

using fixtures::makePoint;

OrientedPoints orientedFrom(const PointCloud& cloud) {
  OrientedPoints points;
  for (const auto& p : cloud.points) {
    points.emplace_back(Point3(p.x, p.y, p.z), Vector3(0.0, 0.0, 0.0));
  }
  return points;
}

// A flat nx x ny patch of 1 mm spacing at height z, shifted by (x0, y0).
OrientedPoints flatPatch(int nx, int ny, double x0 = 0.0, double y0 = 0.0, double z = 0.0) {
  OrientedPoints points;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      points.emplace_back(Point3(x0 + 0.001 * i, y0 + 0.001 * j, z), Vector3(0.0, 0.0, 0.0));
    }
  }
  return points;
}

// A rough, wavy patch on a jittered lattice: normals vary from point to point.
OrientedPoints roughPatch(int side) {
  return orientedFrom(*fixtures::scatteredSurface(
      side, side, 0.0002,
      [](double x, double y) {
        return 2e-4 * std::sin(x / 0.003) * std::cos(y / 0.004) + 2e-5 * std::sin(x / 0.0003);
      },
      0.2, 11));
}

std::string quietly(const std::function<void()>& work) {
  ::testing::internal::CaptureStdout();
  work();
  return ::testing::internal::GetCapturedStdout();
}

bool sameBits(const OrientedPoints& a, const OrientedPoints& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || a[i].second != b[i].second) return false;
  }
  return true;
}

TEST(EstimateNormals, FlatGridGetsUnitNormalsOfOneSign) {
  OrientedPoints points = flatPatch(15, 12);
  const std::string output = quietly([&] { estimateNormalsCGAL(points); });

  ASSERT_EQ(points.size(), 180u);
  // The orientation starts from the highest point with its normal upwards.
  for (const auto& [position, normal] : points) {
    EXPECT_NEAR(normal.x(), 0.0, 1e-12);
    EXPECT_NEAR(normal.y(), 0.0, 1e-12);
    EXPECT_NEAR(normal.z(), 1.0, 1e-12);
  }
  EXPECT_EQ(
      output,
      "estimateNormalsCGAL start\n"
      "estimateNormalsCGAL end: points left after orienting point cloud (small is bad): 180\n");
}

TEST(EstimateNormals, FarLowerClusterIsRemoved) {
  // The small cluster lies beyond the 18-neighbour reach of the large one and
  // below it, so the orientation, spreading from the highest point, never
  // reaches it (36 of 436 points, 8 %).
  OrientedPoints points = flatPatch(20, 20);
  const OrientedPoints small = flatPatch(6, 6, 0.5, 0.5, -0.01);
  points.insert(points.end(), small.begin(), small.end());

  const std::string output = quietly([&] { estimateNormalsCGAL(points); });

  ASSERT_EQ(points.size(), 400u);
  for (const auto& point : points) EXPECT_LT(point.first.x(), 0.1);
  EXPECT_NE(output.find("(small is bad): 400\n"), std::string::npos);
}

TEST(EstimateNormals, SpikeAtTheEndOfTheListCutsOffTheSurface) {
  // The neighbour graph links a point only to neighbours later in the list.
  // The spike is the highest point, where the orientation starts, but none of
  // the surface points counts it among its neighbours, and it comes last: it
  // alone is oriented.
  OrientedPoints points = flatPatch(10, 10);
  points.emplace_back(Point3(0.0045, 0.0045, 0.05), Vector3(0.0, 0.0, 0.0));

  quietly([&] { estimateNormalsCGAL(points); });

  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].first.z(), 0.05);
}

TEST(EstimateNormals, PlaneFitsMatchTheSequentialEstimateAtAnyThreadCount) {
  const OrientedPoints source = roughPatch(60);

  OrientedPoints sequential = source;
  CGAL::pca_estimate_normals<CGAL::Sequential_tag>(
      sequential, 18,
      CGAL::parameters::point_map(CGAL::First_of_pair_property_map<OrientedPoints::value_type>())
          .normal_map(CGAL::Second_of_pair_property_map<OrientedPoints::value_type>()));

  for (int threads : {1, 2}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    OrientedPoints pooled = source;
    kelvora::detail::estimatePcaNormals(pooled);
    EXPECT_TRUE(sameBits(pooled, sequential)) << threads << " threads";
  }

  // And the whole estimate, orientation included, is the same either way.
  OrientedPoints one = source, two = source;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    quietly([&] { estimateNormalsCGAL(one); });
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    quietly([&] { estimateNormalsCGAL(two); });
  }
  EXPECT_EQ(one.size(), source.size());
  EXPECT_TRUE(sameBits(one, two));
}

TEST(EstimateNormals, EmptyListStaysEmpty) {
  OrientedPoints points;
  const std::string output = quietly([&] { estimateNormalsCGAL(points); });
  EXPECT_TRUE(points.empty());
  EXPECT_EQ(output,
            "estimateNormalsCGAL start\n"
            "estimateNormalsCGAL end: points left after orienting point cloud (small is bad): 0\n");
}

TEST(EstimateNormals, RefusesNonFinitePositions) {
  OrientedPoints points = flatPatch(5, 5);
  points[7].first = Point3(0.002, std::numeric_limits<double>::quiet_NaN(), 0.0);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(estimateNormalsCGAL(points), std::invalid_argument);
  ::testing::internal::GetCapturedStdout();
}

struct OrientationCase {
  const char* name;
  double normalZ;    // every normal starts as (0, 0, normalZ)
  float referenceZ;  // reference point (0.007, 0.005, referenceZ); the grid lies in z = 0
  double expectedZ;  // every normal afterwards
  const char* verdict;
};

class CheckOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(CheckOrientation, TurnsTheNormalsTowardsTheReferenceSideAsAWhole) {
  const OrientationCase& c = GetParam();
  OrientedPoints points = flatPatch(15, 11);
  for (auto& point : points) point.second = Vector3(0.0, 0.0, c.normalZ);

  const std::string output =
      quietly([&] { checkNormalOrientation(points, makePoint(0.007f, 0.005f, c.referenceZ)); });

  for (const auto& point : points) ASSERT_EQ(point.second, Vector3(0.0, 0.0, c.expectedZ));
  EXPECT_EQ(output, std::string("checkNormalOrientation start\ncheckNormalOrientation: ") +
                        c.verdict + "\ncheckNormalOrientation end\n");
}

const char* const kFlipped = "Normals were aligned.";
const char* const kLeft = "Normals are aligned correctly. NO action needed.";

INSTANTIATE_TEST_SUITE_P(
    EstimateNormals, CheckOrientation,
    ::testing::Values(OrientationCase{"DownwardsWithReferenceBelow", -1.0, -0.01f, 1.0, kFlipped},
                      OrientationCase{"UpwardsWithReferenceBelow", 1.0, -0.01f, 1.0, kLeft},
                      OrientationCase{"UpwardsWithReferenceAbove", 1.0, 0.01f, -1.0, kFlipped},
                      OrientationCase{"DownwardsWithReferenceInThePlane", -1.0, 0.0f, -1.0, kLeft},
                      OrientationCase{"UpwardsWithReferenceInThePlane", 1.0, 0.0f, 1.0, kLeft}),
    fixtures::CaseName());

TEST(EstimateNormals, CheckOrientationLeavesAnEmptyListAlone) {
  OrientedPoints points;
  const std::string output =
      quietly([&] { checkNormalOrientation(points, makePoint(0.0f, 0.0f, -1.0f)); });
  EXPECT_NE(output.find(kLeft), std::string::npos);
}

TEST(EstimateNormals, CheckOrientationFollowsTheMeanNormal) {
  // Two thirds point up, one third down: the mean points up, and with the
  // reference above the centroid all of them are turned.
  OrientedPoints points = flatPatch(9, 3);
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i].second = Vector3(0.0, 0.0, i % 3 == 0 ? -1.0 : 1.0);
  }
  quietly([&] { checkNormalOrientation(points, makePoint(0.0f, 0.0f, 1.0f)); });
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].second.z(), i % 3 == 0 ? 1.0 : -1.0);
  }
}

}  // namespace
