/*
 * Checks the roughness evaluation of a scan that consists of several sections, from the pooling
 * arithmetic up to a complete run. A folded block is evaluated once, on first use, and three tests
 * compare its pooled values with the sums, counters and distances each section left behind. The
 * refusal tests pass in settings or cluster lists that cannot be evaluated and look at what the
 * call has touched by then. The remaining tests drive cluster preparation, colouring and grid
 * thinning on small clouds whose results can be counted by hand.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "sections/section_fixtures.h"
#include "mesh_method/lag_values.h"
#include "sections/sections.h"
#include "kelvora/cluster.h"
#include "support/fixtures.h"

namespace {

using fixtures::makePoint;

const std::string kRule = std::string(71, '#') + "\n";

// ---- Pooling ----------------------------------------------------------------

TEST(PoolVariogram, EachLagUsesTheSummedSumsAndCounters) {
  // The outer index is the run, the inner one the lag. Lag 1 pools to 8 over 2 pairs, so sqrt(8 /
  // (2 * 2)) = sqrt(2). Lag 2 has no pair in either run, and 0 / 0 gives NaN, which keeps an empty
  // lag apart from a smooth one.
  const std::vector<std::vector<double>> sums{{2.0, 8.0, 0.0}, {6.0, 0.0, 0.0}};
  const std::vector<std::vector<double>> counts{{1.0, 2.0, 0.0}, {3.0, 0.0, 0.0}};
  std::vector<double> variogram{9.0};  // shorter than the lag count: grows
  kelvora::detail::poolVariogram(sums, counts, 3, variogram);
  ASSERT_EQ(variogram.size(), 3u);
  EXPECT_DOUBLE_EQ(variogram[0], 1.0);  // sqrt(8 / (2 * 4))
  EXPECT_DOUBLE_EQ(variogram[1], std::sqrt(2.0));
  EXPECT_TRUE(std::isnan(variogram[2]));
  // A class without pairs counts as 0 and still divides, as within one run.
  EXPECT_DOUBLE_EQ(kelvora::detail::pooledSvr(variogram, 3),
                   1000.0 * (1.0 + std::sqrt(2.0)) / 3.0);
}

// ---- Two sections of a folded block -------------------------------------------

struct BlockRun {
  PointCloudPtr cloud;
  std::vector<pcl::PointIndices> clusters;
  kelvora::detail::MeshMethodRun run;
  std::string out;
};

constexpr int kLags = 10;

// One expensive run shared by the tests below: faces of +-10 um and +-30 um.
const BlockRun& blockRun() {
  // A local static is initialised on the first call and then kept, so whichever test comes first
  // pays for the run. Callers share one object and must only read it.
  static const BlockRun run = [] {
    BlockRun r;
    r.cloud = sections::twoFaceBlock(140, 60, 0.0005, 1e-5, 3e-5);
    PointCloudPtr section(new PointCloud);
    std::string name = "block";
    // Sectioning has to come before the run: it fills the clusters and takes the edge points out
    // of r.cloud, and the indices in r.clusters refer to that reduced cloud.
    sections::standardOutputOf(
        [&] { DetermineEdgesAndCluster(r.cloud, name, section, false, r.clusters); });
    kelvora::detail::MeshMethodSettings& settings = r.run.settings;
    settings.gridFilterSize = 0.001;
    settings.meshVoxelSize = 0.001;
    settings.referencePoint = makePoint(0.05f, 0.015f, 0.05f);
    settings.remeshSize = 0.005;
    // Ten lags of 0.5 mm span 5 mm, short against the 70 x 30 mm of a face, so every lag finds
    // pairs in both sections. The pooling test relies on that when it divides by the counters.
    settings.lagCount = kLags;
    settings.lagWidth = 0.0005;
    settings.longCutOff = 0.025;
    settings.shortCutOff = 0.001;
    r.run.variogram.assign(kLags, 0.0);
    r.run.roughness = {-7.0};  // a value already there stays in front
    r.out = sections::standardOutputOf(
        [&] { kelvora::detail::runMeshMethodOnSections(r.clusters, r.cloud, r.run); });
    return r;
  }();
  return run;
}

TEST(RoughnessCalcCluster, TwoSectionsRunAndArePooled) {
  const BlockRun& r = blockRun();
  ASSERT_EQ(r.clusters.size(), 2u);
  EXPECT_FALSE(r.run.incomplete);
  ASSERT_EQ(r.run.classSumsPerRun.size(), 2u);
  ASSERT_EQ(r.run.classPairsPerRun.size(), 2u);
  EXPECT_EQ(r.out.rfind("RoughnessCalcCluster start \n", 0), 0u);
  EXPECT_NE(r.out.find(kRule + "clusterPrep start  j: 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("clusterPrep end1\n" + kRule), std::string::npos);
  const std::string last = "RoughnessCalcCluster end \n";
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

TEST(RoughnessCalcCluster, EachPooledLagValueUsesBothSectionsSumsAndCounters) {
  const BlockRun& r = blockRun();
  ASSERT_EQ(r.run.classSumsPerRun.size(), 2u);
  ASSERT_EQ(r.run.variogramHistory.size(), 2u);
  for (std::size_t m = 0; m < kLags; ++m) {
    const double s0 = r.run.classSumsPerRun[0][m], s1 = r.run.classSumsPerRun[1][m];
    const double c0 = r.run.classPairsPerRun[0][m], c1 = r.run.classPairsPerRun[1][m];
    ASSERT_GT(c0, 0.0);
    ASSERT_GT(c1, 0.0);
    // Pooling adds sums and counters first and takes the root last. With sums 2 and 24 over 1 and
    // 3 pairs, the sections alone give 1 and 2, while the pool gives sqrt(26 / 8) = 1.80 and not
    // the average 1.5.
    EXPECT_DOUBLE_EQ(r.run.variogram[m], std::sqrt(s0 + s1) / std::sqrt(2.0 * (c0 + c1))) << m;
    // The history keeps each section's own values.
    EXPECT_DOUBLE_EQ(r.run.variogramHistory[0][m], std::sqrt(s0 / (2.0 * c0))) << m;
    EXPECT_DOUBLE_EQ(r.run.variogramHistory[1][m], std::sqrt(s1 / (2.0 * c1))) << m;
    // The squared pooled value is the pair-weighted mean of the two squared section values, so it
    // lies strictly between them when they differ. Using a single section would make it equal to
    // one of them.
    EXPECT_GT(r.run.variogram[m], std::min(r.run.variogramHistory[0][m], r.run.variogramHistory[1][m]));
    EXPECT_LT(r.run.variogram[m], std::max(r.run.variogramHistory[0][m], r.run.variogramHistory[1][m]));
  }
}

TEST(RoughnessCalcCluster, ReportsThePooledTripleBeforeEachSectionsOwn) {
  const BlockRun& r = blockRun();
  // -7 was there before; then the pooled Sa, Sq, Svr; then one triple per
  // section in cluster order.
  ASSERT_EQ(r.run.roughness.size(), 1u + 3u + 2u * 3u);
  EXPECT_EQ(r.run.roughness[0], -7.0);
  // Of the ten values, index 0 is the old entry, 1 to 3 are the pooled triple, 4 to 6 the first
  // section and 7 to 9 the second.
  const double* pooled = &r.run.roughness[1];
  const double* own[2] = {&r.run.roughness[4], &r.run.roughness[7]};

  const double mean = std::accumulate(r.run.variogram.begin(), r.run.variogram.end(), 0.0) / kLags;
  EXPECT_DOUBLE_EQ(pooled[2], 1000.0 * mean);
  EXPECT_GT(pooled[2], std::min(own[0][2], own[1][2]));
  EXPECT_LT(pooled[2], std::max(own[0][2], own[1][2]));

  // Sa and Sq over all kept distances: each section weighs with its points.
  const double k0 = static_cast<double>(r.run.keptPointsPerRun[0]);
  const double k1 = static_cast<double>(r.run.keptPointsPerRun[1]);
  ASSERT_EQ(r.run.distances.size(), r.run.keptPointsPerRun[0] + r.run.keptPointsPerRun[1]);
  // A mean of absolute values combines linearly: 5 over 100 points and 20 over 300 points give
  // (500 + 6000) / 400 = 16.25. Sq is a root mean square, so there the squares are combined and
  // the pooled value is squared for the comparison.
  EXPECT_NEAR(pooled[0], (own[0][0] * k0 + own[1][0] * k1) / (k0 + k1), 1e-9 * pooled[0]);
  EXPECT_NEAR(pooled[1] * pooled[1],
              (own[0][1] * own[0][1] * k0 + own[1][1] * own[1][1] * k1) / (k0 + k1),
              1e-9 * pooled[1] * pooled[1]);
  double absolute = 0.0;
  for (const double d : r.run.distances) absolute += std::fabs(d);
  // The distances are in metres and Sa is in micrometres, hence 1e6. This check uses the raw list
  // and not the sections' own values.
  EXPECT_NEAR(pooled[0], absolute / (k0 + k1) * 1e6, 1e-9 * pooled[0]);

  // The +-30 um face is the rougher section, whichever cluster it is.
  const double sa[2] = {own[0][0], own[1][0]};
  EXPECT_GT(std::max(sa[0], sa[1]), 2.0 * std::min(sa[0], sa[1]));
}

// ---- Refusals -------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  bool useGlobalMeshing;
  int parameterSelector;
  bool computeAll;
  bool noClusters;
  // Part of the expected message. It tells the two reasons for refusing apart, since both throw
  // the same exception type.
  const char* text;
};

class RoughnessCalcClusterRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RoughnessCalcClusterRefusal, LeavesTheOutputsAlone) {
  const RefusalCase& c = GetParam();
  PointCloudPtr cloud = sections::twoFaceBlock(10, 10, 0.0005, 0.0, 0.0);
  std::vector<pcl::PointIndices> clusters(c.noClusters ? 0 : 1);
  if (!c.noClusters) {
    clusters[0].indices.resize(cloud->size());
    std::iota(clusters[0].indices.begin(), clusters[0].indices.end(), 0);
  }
  std::string dir, name;
  pcl::PointXYZRGBA reference = makePoint(0.0f, 0.0f, 1.0f);
  auto start = std::chrono::steady_clock::now();
  std::vector<double> variogram(3, 0.0), localValues, distances;
  std::vector<std::vector<double>> history;
  PointCloudPtr resultCloud(new PointCloud);
  std::vector<double> roughness;  // the local stage would append nothing here
  // Unlike the outputs checked along with it, this flag must change: a refused call has to leave
  // it true.
  bool incomplete = false;
  std::string what;
  // The exception is caught inside the captured call so that text printed before it is still
  // returned. If nothing is thrown, the message stays empty and the search for c.text fails. The
  // empty output expected below means that the refusal comes before the start line.
  const std::string out = sections::standardOutputOf([&] {
    try {
      RoughnessCalcCluster(clusters, cloud, dir, name, false, false, false, 0.001, 0.001,
                           reference, c.useGlobalMeshing, false, 0.005, start, variogram, 3,
                           0.0005, history, resultCloud, localValues, distances, incomplete,
                           false, false, roughness, c.parameterSelector, c.computeAll, 0.025,
                           0.001);
    } catch (const std::invalid_argument& error) {
      what = error.what();
    }
  });
  EXPECT_NE(what.find(c.text), std::string::npos) << what;
  EXPECT_EQ(what.rfind("Kelvora ", 0), 0u);
  EXPECT_TRUE(roughness.empty());
  EXPECT_EQ(variogram, std::vector<double>(3, 0.0));
  EXPECT_TRUE(history.empty());
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(out, "");
}

// The last case has global meshing switched on, so the first condition is met and only the empty
// cluster list is left to refuse.
INSTANTIATE_TEST_SUITE_P(
    Sections, RoughnessCalcClusterRefusal,
    ::testing::Values(
        RefusalCase{"localSa", false, 0, false, false, "Sa and Sq need the global meshing"},
        RefusalCase{"localSq", false, 1, false, false, "Sa and Sq need the global meshing"},
        RefusalCase{"localAll", false, 2, true, false, "Sa and Sq need the global meshing"},
        RefusalCase{"noSection", true, 2, true, true, "no section to evaluate"}),
    fixtures::CaseName());

// ---- clusterPrep ------------------------------------------------------------------

TEST(ClusterPrep, TakesTheClustersPointsAndDropsEdgeMarkedOnesWhenSuppressing) {
  // A flat 20 x 12 patch at 1 mm; every fifth point carries the edge mark.
  PointCloudPtr source(new PointCloud);
  for (int j = 0; j < 12; ++j) {
    for (int i = 0; i < 20; ++i) {
      auto p = makePoint(0.001f * i, 0.001f * j, 0.0f);
      // 20 * j is a multiple of 5, so the marks form the columns i = 0, 5, 10 and 15. The ten rows
      // of the cluster hold 200 points with 4 marked in each row, which leaves 160 when they are
      // suppressed.
      p.rgba = (i + 20 * j) % 5 == 0 ? 0x00C0C0C0u : 0xFFF0E68Cu;
      source->push_back(p);
    }
  }
  const PointCloud original = *source;
  std::vector<pcl::PointIndices> clusters(1);
  for (int k = 0; k < 200; ++k) clusters[0].indices.push_back(k);  // rows 0 to 9
  auto cluster = clusters.begin();
  const pcl::PointXYZRGBA reference = makePoint(0.0f, 0.0f, -1.0f);
  std::string dir, name;

  for (const bool suppress : {false, true}) {
    PointCloudPtr clusterCloud(new PointCloud);
    OrientedPoints distancePoints, meshPoints;
    const std::string out = sections::standardOutputOf([&] {
      // The 0.4 mm in front of meshPoints is smaller than the 1 mm spacing, so thinning removes
      // nothing and all three outputs must have the same size.
      clusterPrep(3, cluster, source, dir, name, false, false, suppress, 0.002, clusterCloud,
                  distancePoints, 0.0004, meshPoints, reference);
    });
    const std::size_t expected = suppress ? 160u : 200u;
    EXPECT_EQ(clusterCloud->size(), expected);
    EXPECT_EQ(distancePoints.size(), expected);
    EXPECT_EQ(meshPoints.size(), expected);  // each point in its own voxel
    for (const auto& p : *clusterCloud) {
      if (suppress) {
        EXPECT_EQ(p.rgba, 0xFFF0E68Cu);
      }
      // Row 9 is at 9 mm and row 10 at 10 mm, so this limit shows that no point outside the index
      // list came in.
      EXPECT_LT(p.y, 0.0095f);
    }
    EXPECT_EQ(out.rfind(kRule + "clusterPrep start  j: 3\n", 0), 0u);
    const std::string end = "\nclusterPrep end3\n" + kRule;
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
  }
  ASSERT_EQ(source->size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ((*source)[i].rgba, original[i].rgba);
}

TEST(ClusterPrep, RefusesAnIndexOutsideTheSource) {
  PointCloudPtr source = sections::twoFaceBlock(10, 10, 0.001, 0.0, 0.0);
  std::vector<pcl::PointIndices> clusters(1);
  // The cloud has 2 x 10 x 10 = 200 points, so 200 is the first index past the end. The valid
  // indices before it must not leave anything in distancePoints.
  clusters[0].indices = {0, 1, 200};
  auto cluster = clusters.begin();
  PointCloudPtr clusterCloud(new PointCloud);
  OrientedPoints distancePoints, meshPoints;
  std::string dir, name;
  EXPECT_THROW(clusterPrep(0, cluster, source, dir, name, false, false, false, 0.001, clusterCloud,
                           distancePoints, 0.001, meshPoints, makePoint(0.0f, 0.0f, 1.0f)),
               std::out_of_range);
  EXPECT_TRUE(distancePoints.empty());
}

// ---- Colouring by abnormalities -----------------------------------------------------

struct AbnormalityCase {
  const char* name;
  // 0 colours both signs, 1 only the negative one, 2 only the positive one and 3 neither.
  int selection;
  // Colour of a point above twice the threshold with sign +1, -1, 0.
  std::uint32_t positive, negative, zero;
};

constexpr std::uint32_t kRed = 0xFF0000u, kGreen = 0x00FF00u, kBlue = 0x0000FFu;

class Abnormalities : public ::testing::TestWithParam<AbnormalityCase> {};

TEST_P(Abnormalities, ColourBySignAboveTwiceTheThreshold) {
  const AbnormalityCase& c = GetParam();
  PointCloudPtr cloud(new PointCloud);
  // Three points above twice the threshold (0.5), three at or below it.
  std::vector<double> values{0.6, 0.6, 0.6, 0.5, 0.5, 0.1};
  // The same signs occur on both sides of the limit, so green in the second half is due to the
  // value alone. 0.25 and 0.5 are exact in binary, so 0.5 sits precisely on the limit and shows
  // that the comparison is strict.
  std::vector<double> signs{1.0, -1.0, 0.0, 1.0, -1.0, 0.0};
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto p = makePoint(0.0f, 0.0f, 0.0f);
    // The start colour is none of the three results, so a skipped point would be noticed, and the
    // unusual alpha reveals a write to the whole word.
    p.rgba = 0x7F123456u;
    cloud->push_back(p);
  }
  const std::string out = sections::standardOutputOf(
      [&] { colorPcBasedOnAbnormalities(values, cloud, 0.25, signs, c.selection); });
  const std::vector<std::uint32_t> expected{c.positive, c.negative, c.zero,
                                            kGreen,     kGreen,     kGreen};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*cloud)[i].rgba, 0x7F000000u | expected[i]) << i;  // alpha kept
  }
  EXPECT_EQ(out, "colorPcAbnormalities start\ncolorPcAbnormalities:  abnormalitySelection: " +
                     std::to_string(c.selection) + "\ncolorPcAbnormalities end\n");
}

INSTANTIATE_TEST_SUITE_P(Sections, Abnormalities,
                         ::testing::Values(AbnormalityCase{"both", 0, kRed, kBlue, kGreen},
                                           AbnormalityCase{"below", 1, kGreen, kBlue, kGreen},
                                           AbnormalityCase{"above", 2, kRed, kGreen, kGreen},
                                           AbnormalityCase{"none", 3, kGreen, kGreen, kGreen}),
                         fixtures::CaseName());

TEST(Abnormalities, RefuseTooFewValuesOrSigns) {
  PointCloudPtr cloud = sections::twoFaceBlock(2, 2, 0.001, 0.0, 0.0);
  std::vector<double> values(8, 1.0), signs(7, 1.0);
  EXPECT_THROW(colorPcBasedOnAbnormalities(values, cloud, 0.1, signs, 0), std::invalid_argument);
}

// ---- Grid thinning of oriented points --------------------------------------------------

TEST(DownsampleCGAL, KeepsOnePointPerCellInTheOriginalOrder) {
  // 1 mm cells; the points visit the cells in a scrambled order, several per
  // cell, each carrying its list position in the normal.
  OrientedPoints points;
  std::set<std::tuple<int, int, int>> cells;
  for (int k = 0; k < 60; ++k) {
    // cx depends on k modulo 5 and cy on k modulo 4, so the pairs repeat after 20 steps: 20 cells
    // with three points each. The offset follows k modulo 4 as well, so the points of one cell
    // coincide and only their normals tell them apart.
    const int cx = (k * 7) % 5, cy = (k * 3) % 4;
    const double offset = 0.0001 + 0.0002 * (k % 4);
    points.emplace_back(Point3(0.001 * cx + offset, 0.001 * cy + offset, 0.0005),
                        Vector3(static_cast<double>(k), 0.0, 1.0));
    cells.emplace(cx, cy, 0);
  }
  downsampleCGAL(points, 0.001);
  ASSERT_EQ(points.size(), cells.size());
  std::set<std::tuple<int, int, int>> seen;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i].first;
    seen.emplace(static_cast<int>(std::floor(p.x() / 0.001)),
                 static_cast<int>(std::floor(p.y() / 0.001)), 0);
    if (i > 0) {
      // A strictly rising list position in the normals means that the survivors kept their order
      // and none appears twice.
      EXPECT_LT(points[i - 1].second.x(), points[i].second.x());
    }
  }
  EXPECT_EQ(seen, cells);
  EXPECT_THROW(downsampleCGAL(points, 0.0), std::invalid_argument);
  EXPECT_THROW(downsampleCGAL(points, std::numeric_limits<double>::infinity()),
               std::invalid_argument);
}

}  // namespace
