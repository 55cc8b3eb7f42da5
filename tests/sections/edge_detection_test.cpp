/*
 * Checks how a scan is cut into sections: each point gets a surface variation from its
 * neighbourhood, points above a threshold and a floor are marked as edge, and the rest is
 * clustered. Variation and threshold are compared with slower calculations written out here, which
 * also predict the colours of a small folded cloud. The section tests run the whole chain on
 * larger faces through one helper that copies the input, so results can be traced back to the
 * untouched original.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "sections/sections.h"
#include "sections/section_fixtures.h"
#include "kelvora/cluster.h"
#include "support/fixtures.h"

namespace {

using fixtures::makePoint;
using kelvora::detail::edgeThreshold;
using kelvora::detail::kEdgeVariationFloor;
using kelvora::detail::surfaceVariations;

// Packed colour words with alpha in the top byte: the surface word reads 240, 230, 140 with alpha
// 255, the edge word 192, 192, 192 with alpha 0.
constexpr std::uint32_t kSurface = 0xFFF0E68Cu;
constexpr std::uint32_t kEdge = 0x00C0C0C0u;

PointCloudPtr cloudOf(const std::vector<pcl::PointXYZRGBA>& points) {
  PointCloudPtr cloud(new PointCloud);
  for (const auto& p : points) cloud->push_back(p);
  return cloud;
}

// Surface variation in double precision over a brute-force neighbourhood:
// every point within 4.5 mm, or the 120 nearest when that holds 7 or fewer.
std::vector<double> referenceVariations(const PointCloud& cloud) {
  const std::size_t n = cloud.size();
  // The radius is first rounded to single precision and then widened, so it is the float value of
  // 4.5 mm and not the double one.
  const double r = static_cast<double>(0.0045f);
  std::vector<double> result(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<double, std::size_t>> byDistance;
    for (std::size_t j = 0; j < n; ++j) {
      const double dx = double(cloud[j].x) - cloud[i].x, dy = double(cloud[j].y) - cloud[i].y,
                   dz = double(cloud[j].z) - cloud[i].z;
      byDistance.emplace_back(dx * dx + dy * dy + dz * dz, j);
    }
    std::sort(byDistance.begin(), byDistance.end());
    std::size_t k = 0;
    while (k < n && byDistance[k].first <= r * r) ++k;
    // The count includes the point itself at distance 0, so 7 means six real neighbours. A cloud
    // with fewer than 120 points is then used as a whole.
    if (k <= 7) k = std::min<std::size_t>(120, n);
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (std::size_t a = 0; a < k; ++a) {
      const auto& p = cloud[byDistance[a].second];
      mean += Eigen::Vector3d(p.x, p.y, p.z);
    }
    mean /= static_cast<double>(k);
    Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
    for (std::size_t a = 0; a < k; ++a) {
      const auto& p = cloud[byDistance[a].second];
      const Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - mean;
      c += d * d.transpose();
    }
    c /= static_cast<double>(k) - 1.0;
    // The solver returns the eigenvalues in ascending order, so l(0) is the spread across the
    // best-fitting plane. Its share of the sum is 0 for a plane and at most 1/3. A single point
    // gives 0 / 0 and thus NaN.
    const Eigen::Vector3d l = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(c).eigenvalues();
    result[i] = l(0) / l.sum();
  }
  return result;
}

// Two 10 x 10 faces at 1 mm, folded at a right angle: 200 points.
PointCloudPtr smallFold() {
  // Points 0 to 99 lie on the face z = 0 and points 100 to 199 on x = 0, row by row. Counting i
  // from 1 leaves the fold line empty, so the faces share no point, and within a row the distance
  // from the fold grows from 1 to 10 mm.
  std::vector<pcl::PointXYZRGBA> points;
  for (int j = 0; j < 10; ++j) {
    for (int i = 1; i <= 10; ++i) points.push_back(makePoint(0.001f * i, 0.001f * j, 0.0f));
  }
  for (int j = 0; j < 10; ++j) {
    for (int i = 1; i <= 10; ++i) points.push_back(makePoint(0.0f, 0.001f * j, 0.001f * i));
  }
  return cloudOf(points);
}

// A rough face of nx x ny points at 0.5 mm, heights within +-10 um.
PointCloudPtr roughFace(int nx, int ny) {
  return fixtures::scatteredSurface(nx, ny, 0.0005, [](double x, double y) {
    return 1e-5 * std::sin(9173.0 * x + 3.0) * std::cos(7411.0 * y + 1.0);
  });
}

std::size_t countColour(const PointCloud& cloud, std::uint32_t colour) {
  return static_cast<std::size_t>(std::count_if(cloud.begin(), cloud.end(), [&](const auto& p) {
    return p.rgba == colour;
  }));
}

TEST(EdgeDetection, VariationFollowsTheDoublePrecisionReference) {
  const PointCloudPtr cloud = smallFold();
  const std::vector<double> fast = surfaceVariations(cloud);
  const std::vector<double> reference = referenceVariations(*cloud);
  ASSERT_EQ(fast.size(), reference.size());
  // Single-precision moments of millimetre offsets: about 1e-7 of the largest
  // eigenvalue, far below the 1e-5 allowed here.
  for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_NEAR(fast[i], reference[i], 1e-5) << i;
  // Without a clear fold in the data, the comparison above would also pass on values that are all
  // close to zero.
  EXPECT_GT(*std::max_element(fast.begin(), fast.end()), 0.05);
}

struct ThresholdCase {
  const char* name;
  double smallest;
  double largest;
};

class EdgeThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(EdgeThreshold, RoundsTheStepToSinglePrecision) {
  const ThresholdCase& c = GetParam();
  // The threshold lies six steps above the smallest variation, a step being 1/256 of the range.
  // For the fold case that is about 0.1234567 / 256 * 6 = 0.00289. Only the step is rounded to
  // float; the final sum is in double, so the results can be compared exactly.
  const float step = static_cast<float>((c.largest - c.smallest) * (1.0 / 256.0));
  const double expected = c.smallest + static_cast<double>(step * 6.0f);
  EXPECT_EQ(edgeThreshold(c.smallest, c.largest), expected);
  // The single-precision step is visible: all-double arithmetic gives another value.
  EXPECT_NE(edgeThreshold(c.smallest, c.largest),
            c.smallest + 6.0 * (c.largest - c.smallest) / 256.0);
}

// In the last case the largest value is below the smallest, so the step is negative: 7 - 6.9 / 256
// * 6 = 6.84. No variation can exceed 1/3, so such a threshold marks nothing.
INSTANTIATE_TEST_SUITE_P(
    Edges, EdgeThreshold,
    ::testing::Values(ThresholdCase{"fold", 1.3e-9, 0.1234567},
                      ThresholdCase{"rough", 2.0e-5, 3.3e-4},
                      // No variation at all: min starts at the point count.
                      ThresholdCase{"unset", 7.0, 0.1}),
    fixtures::CaseName());

TEST(EdgeDetection, MarksThePointsAboveThresholdAndFloorWithTheExactWords) {
  PointCloudPtr cloud = smallFold();
  const std::vector<double> reference = referenceVariations(*cloud);
  const double threshold =
      edgeThreshold(*std::min_element(reference.begin(), reference.end()),
                    *std::max_element(reference.begin(), reference.end()));
  const std::string out = sections::standardOutputOf([&] { EdgeDetection(cloud, "fold"); });

  std::size_t expectedEdges = 0;
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    const double s = reference[i];
    const bool edge = s > threshold && s > kEdgeVariationFloor;
    expectedEdges += edge ? 1 : 0;
    // Close to either limit, single and double precision may decide differently, so the colour of
    // such a point is not checked. The margin is ten times the 1e-5 agreement tested above. The
    // point has already been counted in expectedEdges, so the total still includes it.
    if (std::fabs(s - threshold) < 1e-4 || std::fabs(s - kEdgeVariationFloor) < 1e-4) continue;
    EXPECT_EQ((*cloud)[i].rgba, edge ? kEdge : kSurface) << i;
  }
  const std::size_t edges = countColour(*cloud, kEdge);
  EXPECT_EQ(edges + countColour(*cloud, kSurface), cloud->size());
  EXPECT_EQ(edges, expectedEdges);
  // Point 9 lies 10 mm from the fold, point 0 next to it.
  const auto& far = (*cloud)[9];
  EXPECT_EQ(std::vector<int>({far.r, far.g, far.b, far.a}), std::vector<int>({240, 230, 140, 255}));
  const auto& near = (*cloud)[0];
  EXPECT_EQ(std::vector<int>({near.r, near.g, near.b, near.a}),
            std::vector<int>({192, 192, 192, 0}));
  EXPECT_EQ(out, "EdgeDetection Start cloud:200\nEdgeDetection End  Number of Edge points  is :" +
                     std::to_string(edges) + "\n");
}

struct NeighbourCase {
  const char* name;
  int closePoints;  // coplanar points within 1 mm of point 0, point 0 included
  bool fallsBack;
};

class EdgeNeighbourhood : public ::testing::TestWithParam<NeighbourCase> {};

// Seven points in the radius are too few: the 120 nearest (here the whole
// cloud, with a tilted row 20 mm away) decide; eight are a neighbourhood.
TEST_P(EdgeNeighbourhood, FallsBackToTheNearestWhenTheRadiusHoldsSevenOrFewer) {
  const NeighbourCase& c = GetParam();
  std::vector<pcl::PointXYZRGBA> points{makePoint(0.0f, 0.0f, 0.0f)};
  for (int k = 1; k < c.closePoints; ++k) {
    // The points other than point 0 are spread evenly on a circle of 1 mm, all at z = 0, so this
    // neighbourhood on its own is a perfect plane.
    const double angle = 2.0 * M_PI * k / (c.closePoints - 1);
    points.push_back(makePoint(static_cast<float>(0.001 * std::cos(angle)),
                               static_cast<float>(0.001 * std::sin(angle)), 0.0f));
  }
  // These 20 points are far outside the 4.5 mm radius and rise in z. They can affect point 0 only
  // through the fallback, which then sees all 27 points and reports a clear variation.
  for (int k = 0; k < 20; ++k) points.push_back(makePoint(0.02f, 0.0005f * k, 0.001f * k));
  const PointCloudPtr cloud = cloudOf(points);
  const double sigma = surfaceVariations(cloud)[0];
  if (c.fallsBack) {
    EXPECT_NEAR(sigma, referenceVariations(*cloud)[0], 1e-5);
    EXPECT_GT(sigma, 1e-4);
  } else {
    EXPECT_LT(sigma, 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, EdgeNeighbourhood,
                         ::testing::Values(NeighbourCase{"seven", 7, true},
                                           NeighbourCase{"eight", 8, false}),
                         fixtures::CaseName());

TEST(EdgeDetection, SameVariationAndColoursAtOneAndTwoThreads) {
  const PointCloudPtr block = sections::twoFaceBlock(60, 40, 0.0005, 5e-6, 1e-5);
  const auto variations = sections::atOneAndTwoThreads([&] { return surfaceVariations(block); });
  EXPECT_EQ(variations.first, variations.second);
  const auto colours = sections::atOneAndTwoThreads([&] {
    // EdgeDetection colours its cloud in place, so each thread count gets a fresh copy and the
    // block stays as it was.
    PointCloudPtr copy(new PointCloud(*block));
    sections::standardOutputOf([&] { EdgeDetection(copy, ""); });
    std::vector<std::uint32_t> words;
    for (const auto& p : *copy) words.push_back(p.rgba);
    return words;
  });
  EXPECT_EQ(colours.first, colours.second);
}

TEST(EdgeDetection, LonePointAndEmptyCloudStaySurface) {
  PointCloudPtr lone = cloudOf({makePoint(0.1f, 0.2f, 0.3f)});
  // The variation of a lone point is NaN, and any comparison with NaN is false. The point
  // therefore passes neither limit and ends up with the surface colour.
  EXPECT_TRUE(std::isnan(surfaceVariations(lone)[0]));
  const std::string out = sections::standardOutputOf([&] { EdgeDetection(lone, ""); });
  EXPECT_EQ((*lone)[0].rgba, kSurface);
  EXPECT_EQ(out, "EdgeDetection Start cloud:1\nEdgeDetection End  Number of Edge points  is :0\n");

  PointCloudPtr empty(new PointCloud);
  EXPECT_NO_THROW(sections::standardOutputOf([&] { EdgeDetection(empty, ""); }));
}

TEST(EdgeDetection, RefusesCoordinatesThatAreNotFinite) {
  PointCloudPtr cloud = smallFold();
  (*cloud)[17].y = std::numeric_limits<float>::quiet_NaN();
  // Both a single NaN coordinate and a null cloud pointer are refused with the same exception
  // type.
  EXPECT_THROW(EdgeDetection(cloud, ""), std::invalid_argument);
  EXPECT_THROW(EdgeDetection(PointCloudPtr(), ""), std::invalid_argument);
}

// ---- Sections ----------------------------------------------------------------

struct Sections {
  PointCloudPtr cloud;
  PointCloudPtr sectionCloud{new PointCloud};
  std::vector<pcl::PointIndices> clusters;
  // For each point of sectionCloud, its index in the input cloud. The cluster indices refer to
  // sectionCloud, so they must go through this list to reach the original point.
  std::vector<int> surface;
  std::string out;
};

Sections determine(const PointCloudPtr& input, bool keepEdgePoints) {
  Sections s;
  // The call removes or recolours points of the cloud it is given, so it works on a copy and the
  // input stays available for comparison.
  s.cloud.reset(new PointCloud(*input));
  std::string name = "scan";
  s.out = sections::standardOutputOf([&] {
    kelvora::detail::determineSections(s.cloud, name, s.sectionCloud, keepEdgePoints, s.clusters,
                                       &s.surface);
  });
  return s;
}

TEST(DetermineEdgesAndCluster, SplitsTwoFacesAtTheirFold) {
  const int n = 140, m = 60;
  const PointCloudPtr block = sections::twoFaceBlock(n, m, 0.0005, 5e-6, 1e-5);
  const Sections s = determine(block, false);

  ASSERT_EQ(s.clusters.size(), 2u);
  EXPECT_EQ(s.cloud->size(), s.sectionCloud->size());
  EXPECT_EQ(countColour(*s.sectionCloud, kSurface), s.sectionCloud->size());
  ASSERT_EQ(s.surface.size(), s.sectionCloud->size());
  // Every section lies on one face, and the two faces give one section each.
  std::vector<int> faces;
  for (const auto& cluster : s.clusters) {
    EXPECT_GE(cluster.indices.size(), 5000u);
    // The first n * m = 8400 input points form one face and the rest the other. If surface maps
    // the first index of a cluster to 9000, for instance, the whole cluster must map to 8400 or
    // above.
    const int face = s.surface[static_cast<std::size_t>(cluster.indices[0])] < n * m ? 0 : 1;
    for (const int k : cluster.indices) {
      const int original = s.surface[static_cast<std::size_t>(k)];
      ASSERT_EQ(original < n * m ? 0 : 1, face);
      EXPECT_EQ((*s.sectionCloud)[static_cast<std::size_t>(k)].x, (*block)[original].x);
      EXPECT_EQ((*s.sectionCloud)[static_cast<std::size_t>(k)].z, (*block)[original].z);
    }
    faces.push_back(face);
  }
  EXPECT_NE(faces[0], faces[1]);
  // The removed points are the fold's band, and what is left of the two faces
  // is further apart than the clustering tolerance.
  std::vector<bool> kept(block->size(), false);
  for (const int original : s.surface) kept[static_cast<std::size_t>(original)] = true;
  std::size_t removed = 0;
  for (std::size_t i = 0; i < block->size(); ++i) {
    // The distance from the fold is x on the first face and z on the second. The two limits
    // overlap on purpose: every point within 1 mm must be gone and every point beyond 6.5 mm must
    // be kept, while in between either is accepted.
    const float along = i < static_cast<std::size_t>(n * m) ? (*block)[i].x : (*block)[i].z;
    if (kept[i]) {
      EXPECT_GT(along, 0.001f) << i;
    } else {
      EXPECT_LT(along, 0.0065f) << i;
      ++removed;
    }
  }
  EXPECT_GT(removed, 0u);
  EXPECT_NE(s.out.find("EdgeDetection End  Number of Edge points  is :" + std::to_string(removed) +
                       "\n"),
            std::string::npos);
  EXPECT_NE(s.out.find("DetermineEdgesAndCluster end. Number of clusters: 2\n"),
            std::string::npos);
  EXPECT_EQ(s.out.rfind("DetermineEdgesAndCluster start\nEdgeDetection Start cloud:16800\n", 0), 0u);
}

TEST(DetermineEdgesAndCluster, KeepingTheEdgePointsKeepsEveryPointColoured) {
  const PointCloudPtr block = sections::twoFaceBlock(140, 60, 0.0005, 5e-6, 1e-5);
  const Sections s = determine(block, true);
  ASSERT_EQ(s.cloud->size(), block->size());
  ASSERT_EQ(s.sectionCloud->size(), block->size());
  EXPECT_GT(countColour(*s.cloud, kEdge), 0u);
  EXPECT_EQ(countColour(*s.cloud, kEdge) + countColour(*s.cloud, kSurface), block->size());
  // Through the fold the faces stay connected.
  EXPECT_EQ(s.clusters.size(), 1u);
}

TEST(DetermineEdgesAndCluster, ARoughFaceWithoutEdgeIsOneWholeSection) {
  // The largest variation is always above a threshold taken from the range, however even the face
  // is. Zero edge points are therefore possible only because of the fixed floor, which keeps 10 um
  // of roughness from being marked.
  const PointCloudPtr face = roughFace(110, 60);
  const Sections s = determine(face, false);
  ASSERT_EQ(s.clusters.size(), 1u);
  EXPECT_EQ(s.clusters[0].indices.size(), face->size());
  EXPECT_NE(s.out.find("Number of Edge points  is :0\n"), std::string::npos);
}

TEST(DetermineEdgesAndCluster, FarOutliersAreRemovedAndTheFaceStaysWhole) {
  PointCloudPtr face = roughFace(110, 60);
  const std::size_t facePoints = face->size();
  // The outliers are 12, 15 and 20 mm off the face, so each is alone in its radius and is judged
  // with its 120 nearest, where it stands out of the plane. No face point has an outlier within
  // 4.5 mm, so only these three are marked.
  face->push_back(makePoint(0.01f, 0.01f, 0.012f));
  face->push_back(makePoint(0.03f, 0.02f, -0.015f));
  face->push_back(makePoint(0.05f, 0.005f, 0.02f));
  const Sections s = determine(face, false);
  ASSERT_EQ(s.clusters.size(), 1u);
  EXPECT_EQ(s.clusters[0].indices.size(), facePoints);
  EXPECT_EQ(s.sectionCloud->size(), facePoints);
  EXPECT_NE(s.out.find("Number of Edge points  is :3\n"), std::string::npos);
}

TEST(DetermineEdgesAndCluster, NoSectionWhenEveryPieceIsTooSmall) {
  // A whole face without edges, but 70 * 71 = 4970 is just under the 5000 points a section needs.
  const PointCloudPtr face = roughFace(70, 71);  // 4970 points
  const Sections s = determine(face, false);
  EXPECT_TRUE(s.clusters.empty());
  EXPECT_NE(s.out.find("DetermineEdgesAndCluster end. Number of clusters: 0\n"),
            std::string::npos);
}

TEST(ClusterPc, DropsClustersBelowFiveThousandPoints) {
  // Two flat patches 10 mm apart: 5000 points, and 4999 (one corner missing).
  PointCloudPtr cloud(new PointCloud);
  for (int patch = 0; patch < 2; ++patch) {
    for (int j = 0; j < 50; ++j) {
      for (int i = 0; i < 100; ++i) {
        // Leaving out one corner makes the second patch one point too small, while the first has
        // exactly 5000. Together they show that the minimum itself is still accepted.
        if (patch == 1 && i == 0 && j == 0) continue;
        cloud->push_back(makePoint(0.0005f * i, 0.0005f * j + 0.035f * patch, 0.0f));
      }
    }
  }
  std::vector<pcl::PointIndices> clusters;
  const std::string out = sections::standardOutputOf([&] { clusterPc(cloud, clusters); });
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].indices.size(), 5000u);
  // The first patch was added first and owns the indices 0 to 4999, so this proves which of the
  // two survived.
  EXPECT_LT(*std::max_element(clusters[0].indices.begin(), clusters[0].indices.end()), 5000);
  EXPECT_EQ(out, "clusterCloud start\nclusterCloud end\n");
}

TEST(OutputClusterCommandLine, PrintsEachSizeAndRefusesForeignIndices) {
  PointCloudPtr cloud = smallFold();
  std::vector<pcl::PointIndices> clusters(2);
  clusters[0].indices = {0, 1, 2};
  clusters[1].indices = {5};
  const std::string out =
      sections::standardOutputOf([&] { outputClusterCommandLine(clusters, cloud); });
  EXPECT_EQ(out,
            "outputClusterCommandLine start\n"
            "outputClusterCommandLine PointCloud representing the Cluster: 3 data points.\n"
            "outputClusterCommandLine PointCloud representing the Cluster: 1 data points.\n"
            "outputClusterCommandLine end\n");
  // The cloud has 200 points, so 200 is the first index past the end. The valid first cluster does
  // not prevent the refusal.
  clusters[1].indices = {200};
  EXPECT_THROW(sections::standardOutputOf([&] { outputClusterCommandLine(clusters, cloud); }),
               std::out_of_range);
}

}  // namespace
