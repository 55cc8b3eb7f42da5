/*
 * Tests the last steps of a run: painting a cloud by its local variogram values, and
 * clusterFinish, which appends one run's cloud, per-class vectors and per-point values to the
 * caller's accumulated state. RunData stands for what one run delivers and Accumulated for what
 * the caller keeps between runs; finish() connects them and returns the printed text. Calling
 * finish() repeatedly on the same Accumulated is how the tests see runs add up. Painting happens
 * inside clusterFinish for selector 2 and comes before the append, so the colours reach the result
 * cloud.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

// Returns what `body` printed. If it throws, the capture is ended and its text dropped before the
// exception goes on, so that EXPECT_THROW can see it and a later capture can start.
std::string captured(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

PointCloudPtr cloudOf(std::size_t count, std::uint32_t rgba) {
  PointCloudPtr cloud(new PointCloud);
  for (std::size_t k = 0; k < count; ++k) {
    // The x coordinate encodes the index, which lets tests recognise a point after it was appended
    // elsewhere.
    auto p = fixtures::makePoint(0.001f * k, 0.0f, 0.0f);
    p.rgba = rgba;
    cloud->push_back(p);
  }
  return cloud;
}

// Masks out alpha, the top byte of the colour word.
std::uint32_t rgbOf(const pcl::PointXYZRGBA& p) { return p.rgba & 0x00ffffffu; }

struct ColourCase {
  const char* name;
  double v;
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

// Each case paints a single point. The table climbs from white at 0 through blue, green and orange
// to red, and is black at 0.2, at 0.25 and for infinity and NaN.
class ColourTable : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourTable, PaintsTheBandColourAndKeepsAlpha) {
  const ColourCase& c = GetParam();
  // The starting colour has a different value in each channel and a half-transparent alpha, so a
  // channel left unpainted or an overwritten alpha is noticed.
  PointCloudPtr cloud = cloudOf(1, 0x80010203u);
  std::vector<double> values{c.v};
  captured([&] { colorPcBasedOnLocalVariogram(values, cloud); });
  const auto& p = cloud->points[0];
  EXPECT_EQ(p.r, c.red);
  EXPECT_EQ(p.g, c.green);
  EXPECT_EQ(p.b, c.blue);
  EXPECT_EQ(p.a, 0x80);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values whose formula leaves 0..255 saturate rather than wrap around.
INSTANTIATE_TEST_SUITE_P(
    Bands, ColourTable,
    ::testing::Values(ColourCase{"zeroIsWhite", 0.0, 255, 255, 255},
                      ColourCase{"paleBlue", 0.01, 191, 191, 255},
                      ColourCase{"negativeStaysWhite", -0.01, 255, 255, 255},
                      ColourCase{"blueBandStart", 0.035, 0, 0, 255},
                      ColourCase{"blueToGreen", 0.0455, 0, 93, 161},
                      ColourCase{"greenBandStart", 0.05, 0, 255, 0},
                      ColourCase{"greenToYellow", 0.0605, 82, 255, 0},
                      ColourCase{"tenthIsOrange", 0.1, 255, 131, 0},
                      ColourCase{"yellowBandEnd", 0.135, 255, 0, 0},
                      ColourCase{"darkRed", 0.15, 182, 0, 0},
                      ColourCase{"pointTwoIsBlack", 0.2, 0, 0, 0},
                      ColourCase{"quarterIsBlack", 0.25, 0, 0, 0},
                      ColourCase{"nanIsBlack", kNaN, 0, 0, 0},
                      ColourCase{"infinityIsBlack", std::numeric_limits<double>::infinity(), 0,
                                 0, 0}),
    fixtures::CaseName());

TEST(LocalVariogramColours, OnlyPointsWithAValueArePainted) {
  // The local path hands over the cleaned cloud with fewer values than points.
  PointCloudPtr cloud = cloudOf(5, 0xff123456u);
  // Two values for five points: 0.0 paints white, 0.25 paints black, and points 2 to 4 must keep
  // their whole colour word.
  std::vector<double> values{0.0, 0.25};
  const std::string out = captured([&] { colorPcBasedOnLocalVariogram(values, cloud); });
  EXPECT_EQ(out, "colorPcVariogram start\ncolorPcVariogram end\n");
  EXPECT_EQ(rgbOf(cloud->points[0]), 0xffffffu);
  EXPECT_EQ(rgbOf(cloud->points[1]), 0x000000u);
  for (int k = 2; k < 5; ++k) EXPECT_EQ(cloud->points[k].rgba, 0xff123456u) << k;

  // The opposite mismatch, seven values for five points: the surplus is ignored and the call is
  // not refused.
  std::vector<double> more{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  captured([&] { colorPcBasedOnLocalVariogram(more, cloud); });
  for (const auto& p : cloud->points) EXPECT_EQ(p.rgba, 0xffffffffu);
}

TEST(LocalVariogramColours, EmptyCloudPrintsOnlyItsLinesAndNoCloudIsRefused) {
  PointCloudPtr empty(new PointCloud);
  // A value without a point is no error; a null cloud is.
  std::vector<double> values{0.1};
  EXPECT_EQ(captured([&] { colorPcBasedOnLocalVariogram(values, empty); }),
            "colorPcVariogram start\ncolorPcVariogram end\n");
  PointCloudPtr none;
  EXPECT_THROW(colorPcBasedOnLocalVariogram(values, none), std::invalid_argument);
}

TEST(LocalVariogramColours, SameColoursOnOneAndTwoThreads) {
  std::vector<double> values;
  // The values run from 0 to 2999 * 0.00008 = 0.2399, so they pass through the colour bands and
  // into the black end.
  for (int k = 0; k < 3000; ++k) values.push_back(0.00008 * k);
  std::vector<std::uint32_t> colours[2];
  for (int threads = 1; threads <= 2; ++threads) {
    // Created anew in each pass, so the limit of 1 is gone before the run with 2; of two live
    // limits the smaller would win.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    PointCloudPtr cloud = cloudOf(values.size(), 0xff000000u);
    captured([&] { colorPcBasedOnLocalVariogram(values, cloud); });
    for (const auto& p : cloud->points) colours[threads - 1].push_back(p.rgba);
  }
  EXPECT_EQ(colours[0], colours[1]);
}

// The caller's side of one or more runs.
struct Accumulated {
  // Starts as an empty cloud, not a null pointer, because a missing result cloud is refused.
  PointCloudPtr resultCloud{new PointCloud};
  std::vector<std::vector<double>> sumVecList, CtrVecList, variogramHistory;
  std::vector<double> localValues, distances;
  // Goes up by one with each finished run.
  int runIndex = 0;
};

struct RunData {
  PointCloudPtr cloud;
  std::vector<double> sumVec, CtrVec, variogram, pointVariogram, pointDistances;
};

// `base` makes runs distinguishable: 4.0 gives sumVec {4, 5}, CtrVec {8, 3}, variogram {0.4, 0}
// and distances from 4.0 upwards.
RunData runData(std::size_t points, double base) {
  RunData run;
  run.cloud = cloudOf(points, 0xff000000u);
  run.sumVec = {base, base + 1.0};
  run.CtrVec = {2.0 * base, 3.0};
  run.variogram = {base / 10.0, 0.0};
  for (std::size_t k = 0; k < points; ++k) {
    // Alternates between a value painted white and one painted black, so selector 2 turns even
    // points white and odd points black.
    run.pointVariogram.push_back(k % 2 == 0 ? 0.0 : 0.25);
    run.pointDistances.push_back(base + 0.001 * k);
  }
  return run;
}

// Passes the members of `acc` on directly, so what one call adds is still there for the next.
std::string finish(RunData& run, Accumulated& acc, int parameterSelector) {
  return captured([&] {
    clusterFinish(run.cloud, acc.resultCloud, acc.sumVecList, run.sumVec, acc.CtrVecList,
                  run.CtrVec, acc.variogramHistory, run.variogram, run.pointVariogram,
                  acc.runIndex, acc.localValues, acc.distances, run.pointDistances,
                  parameterSelector);
  });
}

TEST(ClusterFinish, TwoCallsAppendTwoRuns) {
  Accumulated acc;
  // A point already in the result shows that runs are appended behind it and do not replace it.
  acc.resultCloud->push_back(fixtures::makePoint(9.0f, 9.0f, 9.0f));
  acc.resultCloud->header.stamp = 5;
  acc.resultCloud->is_dense = true;
  RunData first = runData(3, 1.0);
  first.cloud->header.stamp = 9;
  first.cloud->is_dense = true;
  RunData second = runData(2, 4.0);
  // The stamps arrive as 5, 9, 7, and the result has to keep the largest, 9, not the last one.
  second.cloud->header.stamp = 7;
  // One run that is not dense is enough to make the combined cloud not dense, although the clouds
  // before it were.
  second.cloud->is_dense = false;

  finish(first, acc, 0);
  finish(second, acc, 0);

  EXPECT_EQ(acc.runIndex, 2);
  EXPECT_EQ(acc.sumVecList, (std::vector<std::vector<double>>{first.sumVec, second.sumVec}));
  EXPECT_EQ(acc.CtrVecList, (std::vector<std::vector<double>>{first.CtrVec, second.CtrVec}));
  EXPECT_EQ(acc.variogramHistory,
            (std::vector<std::vector<double>>{first.variogram, second.variogram}));
  std::vector<double> values = first.pointVariogram;
  values.insert(values.end(), second.pointVariogram.begin(), second.pointVariogram.end());
  EXPECT_EQ(acc.localValues, values);
  std::vector<double> distances = first.pointDistances;
  distances.insert(distances.end(), second.pointDistances.begin(), second.pointDistances.end());
  EXPECT_EQ(acc.distances, distances);

  const PointCloud& result = *acc.resultCloud;
  // One point from before, three from the first run and two from the second.
  ASSERT_EQ(result.size(), 6u);
  EXPECT_EQ(result.points[0].x, 9.0f);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(result.points[1 + k].x, first.cloud->points[k].x);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(result.points[4 + k].x, second.cloud->points[k].x);
  EXPECT_EQ(result.width, 6u);
  EXPECT_EQ(result.height, 1u);
  EXPECT_EQ(result.header.stamp, 9u);
  EXPECT_FALSE(result.is_dense);
}

TEST(ClusterFinish, SameCloudTwiceLandsTwiceAndAGridBecomesOneRow) {
  Accumulated acc;
  RunData run = runData(4, 1.0);
  // A 2 x 2 grid: after appending, its shape no longer describes the points, so the result must be
  // a single row of 8.
  run.cloud->width = 2;
  run.cloud->height = 2;
  finish(run, acc, 1);
  finish(run, acc, 1);
  ASSERT_EQ(acc.resultCloud->size(), 8u);
  EXPECT_EQ(acc.resultCloud->width, 8u);
  EXPECT_EQ(acc.resultCloud->height, 1u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(acc.resultCloud->points[k].x, run.cloud->points[k % 4].x);

  // A run appended to its own cloud doubles it.
  RunData self = runData(3, 1.0);
  Accumulated own;
  // Source and destination are now the same cloud. An append that read the source while it grew
  // could use invalidated iterators or never reach the end; the expected outcome is 2 * 3 = 6
  // points.
  own.resultCloud = self.cloud;
  finish(self, own, 0);
  ASSERT_EQ(self.cloud->size(), 6u);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(self.cloud->points[k].x, 0.001f * (k % 3));
}

struct SelectorCase {
  const char* name;
  int parameterSelector;
  bool paints;
};

class ClusterFinishSelector : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(ClusterFinishSelector, OnlyTwoPaintsTheCloud) {
  const SelectorCase& c = GetParam();
  Accumulated acc;
  RunData run = runData(4, 1.0);
  for (auto& p : run.cloud->points) p.rgba = 0xff123456u;
  const std::string out = finish(run, acc, c.parameterSelector);

  for (std::size_t k = 0; k < 4; ++k) {
    // White for the even points, whose value is 0.0, and black for the odd ones with 0.25; alpha
    // was 0xff and stays so.
    const std::uint32_t expected =
        !c.paints ? 0xff123456u : (k % 2 == 0 ? 0xffffffffu : 0xff000000u);
    EXPECT_EQ(run.cloud->points[k].rgba, expected) << k;
    // The result cloud must show the same colours, which holds only if painting comes before the
    // points are copied over.
    EXPECT_EQ(acc.resultCloud->points[k].rgba, expected) << k;
  }
  // The painting lines lie between the start and end lines of clusterFinish, since the colouring
  // is called from inside it.
  EXPECT_EQ(out, c.paints ? "clusterFinish start\ncolorPcVariogram start\ncolorPcVariogram end\n"
                            "clusterFinish end\n"
                          : "clusterFinish start\nclusterFinish end\n");
}

INSTANTIATE_TEST_SUITE_P(Selectors, ClusterFinishSelector,
                         ::testing::Values(SelectorCase{"zero", 0, false},
                                           SelectorCase{"one", 1, false},
                                           SelectorCase{"two", 2, true}),
                         fixtures::CaseName());

// Selector 2 asks for the longest path, painting included. The empty lists and the unchanged
// runIndex show that both clouds are checked before anything is appended.
TEST(ClusterFinish, MissingCloudChangesNothing) {
  for (int missing = 0; missing < 2; ++missing) {
    Accumulated acc;
    RunData run = runData(2, 1.0);
    if (missing == 0) run.cloud.reset();
    if (missing == 1) acc.resultCloud.reset();
    EXPECT_THROW(finish(run, acc, 2), std::invalid_argument);
    EXPECT_TRUE(acc.sumVecList.empty());
    EXPECT_TRUE(acc.localValues.empty());
    EXPECT_EQ(acc.runIndex, 0);
  }
}

}  // namespace
