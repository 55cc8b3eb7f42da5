/*
 * Runs prepareVariogramCalculation on a small synthetic patch and checks its return value,
 * accumulated outputs and printed text. Driver owns the clouds and vectors that the function
 * fills, so repeated calls on one Driver show what is appended and what is replaced. Tests that
 * use Driver::call first enter a temporary working directory. The remaining test calls the
 * function directly, because the helper itself cannot take a negative lag count.
 */
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

// Sets KELVORA_LEGACY_DIAGNOSTICS for one test (unset with nullptr).
class ScopedLegacySwitch {
 public:
  explicit ScopedLegacySwitch(const char* value) {
    // The old value is copied into a string at once, since the pointer from getenv may no longer
    // be valid after setenv or unsetenv.
    if (const char* old = std::getenv(kName)) previous_ = old, hadValue_ = true;
    if (value) setenv(kName, value, 1); else unsetenv(kName);
  }
  ~ScopedLegacySwitch() {
    if (hadValue_) setenv(kName, previous_.c_str(), 1); else unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "KELVORA_LEGACY_DIAGNOSTICS";
  std::string previous_;
  // Tells a variable that was set to an empty string from one that was not set, so the destructor
  // restores the right state.
  bool hadValue_ = false;
};

// A 20 x 16 mm rough patch in metres, as the C interface hands it over.
PointCloudPtr roughPatch() {
  return fixtures::scatteredSurface(81, 65, 0.00025, [](double x, double y) {
    return 0.00001 * std::sin(2.0 * M_PI * x / 0.0007) * std::cos(2.0 * M_PI * y / 0.0011);
  });
}

// The variogram is reset on each call, while resultCloud, history, distances and roughness keep
// growing across calls on the same object.
struct Driver {
  PointCloudPtr cloud = roughPatch();
  PointCloudPtr resultCloud{new PointCloud};
  std::vector<double> variogram;
  std::vector<std::vector<double>> history;
  std::vector<double> localValues;
  std::vector<double> distances;
  std::vector<double> roughness;
  bool incomplete = false;
  std::string out;

  int call(int lagCount, double lagWidth, bool global = true) {
    std::string outputDir, outputName;
    pcl::PointXYZRGBA reference = makeCloudPoint(0.0f, 0.0f, -1.0f);
    auto start = std::chrono::steady_clock::now();
    // A negative lagCount would turn into a huge size and throw std::length_error right here,
    // before the tested function is reached.
    variogram.assign(static_cast<std::size_t>(lagCount), 0.0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = prepareVariogramCalculation(
        cloud, resultCloud, outputDir, outputName, false, false, false, 0.0002, 0.001, reference,
        global, false, 0.005, start, variogram, lagCount, lagWidth, history, localValues,
        distances, incomplete, false, false, roughness, 2, true, 0.008, 0.0008);
    // Stderr is captured only to keep it out of the test log; the tests inspect stdout through
    // out.
    testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
    return result;
  }
};

TEST(VariogramDriver, PoolsTheRunIntoThePerLagVariogramAndAccumulatesAcrossCalls) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory inside(temp.path());
  Driver driver;
  ASSERT_EQ(driver.call(4, 0.0005), 0);
  EXPECT_FALSE(driver.incomplete);
  // Each call appends three roughness values and one history row, so the second call below brings
  // them to six and two.
  ASSERT_EQ(driver.roughness.size(), 3u);
  ASSERT_EQ(driver.history.size(), 1u);
  for (double v : driver.variogram) EXPECT_TRUE(std::isfinite(v));
  const std::size_t firstDistances = driver.distances.size();
  EXPECT_GT(firstDistances, 0u);
  EXPECT_EQ(driver.resultCloud->size(), driver.cloud->size());
  EXPECT_NE(driver.out.find("prepareVariogramCalculation end"), std::string::npos);

  // The second run gets a freshly built patch of the same shape, so it does not depend on what the
  // first run left in the cloud.
  driver.cloud = roughPatch();
  ASSERT_EQ(driver.call(4, 0.0005), 0);
  EXPECT_EQ(driver.roughness.size(), 6u);
  EXPECT_EQ(driver.history.size(), 2u);
  EXPECT_GT(driver.distances.size(), firstDistances);
  EXPECT_EQ(driver.resultCloud->size(), 2 * driver.cloud->size());
}

TEST(VariogramDriver, LagClassesBeyondThePairsEndAsNotANumber) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory inside(temp.path());
  Driver driver;
  // The variogram range stops at 1 m, but the first class of 0.25 m holds
  // every pair of a 20 mm patch: the others have none.
  ASSERT_EQ(driver.call(4, 0.25), 0);
  EXPECT_TRUE(std::isfinite(driver.variogram[0]));
  // An empty class ends as NaN here, unlike in the local stage, which leaves zero and prints a
  // warning.
  for (int m = 1; m < 4; ++m) EXPECT_TRUE(std::isnan(driver.variogram[m])) << m;
}

TEST(VariogramDriver, WithoutLagsNothingIsCombined) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory inside(temp.path());
  Driver driver;
  EXPECT_EQ(driver.call(0, 0.0005), 0);
  EXPECT_TRUE(driver.variogram.empty());
  EXPECT_FALSE(driver.incomplete);
}

TEST(VariogramDriver, NegativeLagCountFailsBeforeAnyStage) {
  Driver driver;
  std::string outputDir, outputName;
  pcl::PointXYZRGBA reference = makeCloudPoint(0.0f, 0.0f, 0.0f);
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  // Called directly because Driver::call would throw the same exception type while sizing its
  // vector, and the test would then pass without reaching the function.
  EXPECT_THROW(prepareVariogramCalculation(driver.cloud, driver.resultCloud, outputDir, outputName,
                                           false, false, false, 0.0002, 0.001, reference, true,
                                           false, 0.005, start, driver.variogram, -1, 0.0005,
                                           driver.history, driver.localValues, driver.distances,
                                           driver.incomplete, false, false, driver.roughness, 2,
                                           true, 0.008, 0.0008),
               std::length_error);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("clusterPrepNoCluster"), std::string::npos);
  // The flag must be set even though the call ends in an exception.
  EXPECT_TRUE(driver.incomplete);
}

TEST(VariogramDriver, LegacySwitchPrintsThePreparedCountsOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool printed;
  };
  // "11" and "1 " both begin with the accepted value, so they rule out a prefix comparison or a
  // numeric parse.
  for (const Case& c : {Case{"1", true}, Case{"11", false}, Case{"1 ", false}, Case{"0", false},
                        Case{nullptr, false}}) {
    fixtures::TempDir temp;
    fixtures::ScopedWorkingDirectory inside(temp.path());
    // Set before the call and restored at the end of each iteration, so one case does not affect
    // the next.
    ScopedLegacySwitch legacy(c.value);
    Driver driver;
    driver.call(2, 0.0005);
    EXPECT_EQ(driver.out.find("[legacy] prep_distance_points: ") != std::string::npos, c.printed)
        << (c.value ? c.value : "unset");
    EXPECT_EQ(driver.out.find("[legacy] prep_mesh_points: ") != std::string::npos, c.printed);
  }
}

}  // namespace
