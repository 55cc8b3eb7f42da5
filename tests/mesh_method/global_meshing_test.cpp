/*
 * Runs globalMeshingVariogram on a synthetic flat form with a cosine surface over it and checks
 * the roughness values, the caller's lists, the files written and the printed text. StageRun owns
 * each list and flag the stage reads or changes, so a test sets fields first, runs call() once,
 * then inspects the same fields along with the captured output. With the default empty outputDir
 * the file names are relative, which is why tests that write there first enter a temporary
 * directory.
 */
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/variogram.h"
#include "support/file_settings.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

constexpr double kAmplitude = 0.00001;  // 10 um
// At the 0.5 mm column step the phase advances 225 degrees, so heights repeat every 8 columns (4
// mm, five wavelengths). The sampled |cos| is then 0.383 or 0.924 and never zero.
constexpr double kWavelength = 0.0008;

// A flat 20 x 20 mm form and a measured surface carrying a short-wave
// cosine over it, both with upward normals.
struct StageRun {
  OrientedPoints meshPoints;
  OrientedPoints distancePoints;
  PointCloudPtr cloud{new PointCloud};
  std::vector<double> pointDistances;
  std::vector<double> pointVariogram;
  // This list and the next two have four entries, in step with the 4 that call() passes after
  // them.
  std::vector<double> variogram = std::vector<double>(4, 0.0);
  std::vector<double> sumVec = std::vector<double>(4, 0.0);
  std::vector<double> CtrVec = std::vector<double>(4, 0.0);
  std::vector<double> roughness;
  // Ends up true when the stage throws and false after a run that completes.
  bool incomplete = false;
  double remeshSize = 0.005;
  std::string outputDir;
  std::string outputName;
  std::string out;
  std::string err;

  // The measured points are shifted by 0.25 mm in x and y, so they fall between the form's points.
  // Index 40 lands at 20.25 mm, past the form's edge at 20 mm.
  StageRun() {
    for (int j = 0; j <= 40; ++j) {
      for (int i = 0; i <= 40; ++i) {
        const double x = i * 0.0005, y = j * 0.0005;
        meshPoints.emplace_back(Point3(x, y, 0.0), Vector3(0, 0, 1));
        const double z = kAmplitude * std::cos(2.0 * M_PI * (x + 0.00025) / kWavelength);
        distancePoints.emplace_back(Point3(x + 0.00025, y + 0.00025, z), Vector3(0, 0, 1));
      }
    }
  }

  // The selector decides what is computed only when computeAll is false. Output is captured on
  // both the normal and the throwing path, so tests can read out and err after either.
  int call(int selector, bool computeAll, bool local = false, bool bezier = false) {
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = 0;
    try {
      result = globalMeshingVariogram(cloud, meshPoints, distancePoints, bezier, 0, outputDir,
                                      outputName, remeshSize, pointDistances, start, pointVariogram,
                                      variogram, sumVec, CtrVec, 4, 0.0005, incomplete, roughness,
                                      local, false, selector, computeAll, 0.008, 0.0008);
    } catch (...) {
      // Both captures must end before the rethrow: googletest allows one capturer per stream, and
      // one left open would abort the next call().
      out = testing::internal::GetCapturedStdout();
      err = testing::internal::GetCapturedStderr();
      throw;
    }
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return result;
  }
};

// The search resumes one character after each match, so overlapping matches count too.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(GlobalMeshing, DistancesToAFlatFormGiveTheCosineHeights) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory inside(temp.path());
  StageRun run;
  ASSERT_EQ(run.call(2, true), 0);
  EXPECT_FALSE(run.incomplete);
  ASSERT_EQ(run.roughness.size(), 3u);
  // The last row and column stand beyond the form's border and are dropped.
  ASSERT_EQ(run.pointDistances.size(), 40u * 40u);
  ASSERT_EQ(run.distancePoints.size(), run.pointDistances.size());
  double sumAbs = 0.0, sumSquares = 0.0;
  for (std::size_t i = 0; i < run.pointDistances.size(); ++i) {
    const double z = run.distancePoints[i].first.z();
    // Distances are signed: with upward normals, points below the form must come out negative,
    // like their z.
    ASSERT_NEAR(run.pointDistances[i], z, 1e-9) << i;
    sumAbs += std::fabs(z);
    sumSquares += z * z;
  }
  // The factor 1e6 turns metres into micrometres. The 40 kept columns are five whole repeats of
  // the heights, so the mean is about 6.53 um and the root mean square below 10 / sqrt(2) = 7.07
  // um.
  EXPECT_NEAR(run.roughness[0], sumAbs / 1600.0 * 1e6, 1e-3);
  EXPECT_NEAR(run.roughness[1], std::sqrt(sumSquares / 1600.0) * 1e6, 1e-3);
  EXPECT_GT(run.roughness[2], 0.0);
  EXPECT_EQ(run.cloud->size(), run.distancePoints.size());
  EXPECT_TRUE(fs::is_regular_file("globalMeshingVariogramDistance0.pcd"));
  EXPECT_FALSE(fs::exists("Variogram.pcd"));
  EXPECT_NE(run.out.find("Time for code execution globalMeshingVariogram= "), std::string::npos);
}

// Values that are not chosen stay exactly 0 but keep their place, so three entries are appended
// whatever the selector; 3 chooses none of them.
TEST(GlobalMeshing, SelectorComputesOnlyTheChosenValue) {
  struct Case {
    int selector;
    bool sa, sq, svr;
  };
  for (const Case& c : {Case{0, true, false, false}, Case{1, false, true, false},
                        Case{2, false, false, true}, Case{3, false, false, false}}) {
    fixtures::TempDir temp;
    fixtures::ScopedWorkingDirectory inside(temp.path());
    StageRun run;
    run.call(c.selector, false);
    ASSERT_EQ(run.roughness.size(), 3u);
    EXPECT_EQ(run.roughness[0] != 0.0, c.sa) << c.selector;
    EXPECT_EQ(run.roughness[1] != 0.0, c.sq) << c.selector;
    EXPECT_EQ(run.roughness[2] != 0.0, c.svr) << c.selector;
    EXPECT_EQ(count(run.out, "dist[j]: "), c.sq ? 10u : 0u) << c.selector;
    EXPECT_EQ(count(run.out, "calcVariogramFromPCParallel start"), c.svr ? 1u : 0u);
    if (c.selector == 0) {
      // For selector 0 the first bins carry the sum of absolute distances in metres and the number
      // of points, so their quotient is the mean.
      EXPECT_DOUBLE_EQ(run.CtrVec[0], static_cast<double>(run.pointDistances.size()));
      EXPECT_NEAR(run.sumVec[0] / run.CtrVec[0] * 1e6, run.roughness[0], 1e-9);
    }
    if (c.selector == 2) {
      EXPECT_EQ(count(run.out, "sq: "), 1u);
    }
  }
}

// The printed values are the ones already in the list, not those this call appends behind them.
TEST(GlobalMeshing, AppendsBehindEarlierValuesAndPrintsTheFirstThree) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory inside(temp.path());
  StageRun run;
  run.roughness = {7.0, 8.0, 9.0};
  run.call(0, false);
  ASSERT_EQ(run.roughness.size(), 6u);
  EXPECT_NE(run.out.find("SaSqSvr.size(): 3\n"), std::string::npos);
  EXPECT_NE(run.out.find("Sa: 7\nSq: 8\nSvr: 9\n"), std::string::npos);
}

TEST(GlobalMeshing, SavedCloudsAddTheVariogramFile) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory inside(temp.path());
  fixtures::ScopedFileSettings save(true);
  StageRun run;
  // The name is put straight in front of the file name, without a separator.
  run.outputName = "scan";
  run.call(2, true);
  EXPECT_TRUE(fs::is_regular_file("scanglobalMeshingVariogramDistance0.pcd"));
  EXPECT_TRUE(fs::is_regular_file("scanVariogram.pcd"));
}

TEST(GlobalMeshing, AFolderThatCannotBeWrittenLosesTheFileNotTheRun) {
  StageRun run;
  run.outputDir = "/nonexistent-kelvora-folder/";
  ASSERT_EQ(run.call(2, true), 0);
  EXPECT_EQ(run.roughness.size(), 3u);
  EXPECT_NE(run.err.find("Kelvora could not write /nonexistent-kelvora-folder/"
                         "globalMeshingVariogramDistance0.pcd"),
            std::string::npos)
      << run.err;
}

// Here the points beyond the form's border stay too: all 41 x 41 = 1681 keep a distance, where the
// non-local run keeps 1600.
TEST(GlobalMeshing, LocalModeLeavesTheListsAndWritesNoFile) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory inside(temp.path());
  StageRun run;
  const std::size_t before = run.distancePoints.size();
  run.call(2, true, true);
  EXPECT_EQ(run.distancePoints.size(), before);
  EXPECT_TRUE(run.cloud->empty());
  EXPECT_EQ(run.pointDistances.size(), before);
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_FALSE(run.incomplete);
}

TEST(GlobalMeshing, FormWithoutATriangleIsRefusedClearly) {
  StageRun run;
  try {
    // The last argument, bezier, is what leads to the form without a triangle with these points.
    run.call(2, true, false, true);
    ADD_FAILURE() << "an empty form was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Kelvora"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(run.incomplete);
}

// The stage works on records of the caller's lists; a refusal half-way hands
// them back as the stage left them.
TEST(GlobalMeshing, ARefusedRemeshingLeavesTheCallersListsInPlace) {
  StageRun run;
  // A remeshing size of zero is what the stage refuses with invalid_argument.
  run.remeshSize = 0.0;
  run.roughness = {7.0, 8.0, 9.0};
  // Copies taken before the call, so the comparison covers every point and normal and their order,
  // not just the sizes.
  const OrientedPoints meshBefore = run.meshPoints;
  const OrientedPoints distanceBefore = run.distancePoints;
  EXPECT_THROW(run.call(2, true), std::invalid_argument);
  EXPECT_TRUE(run.incomplete);
  EXPECT_EQ(run.meshPoints, meshBefore);
  EXPECT_EQ(run.distancePoints, distanceBefore);
  EXPECT_EQ(run.roughness, (std::vector<double>{7.0, 8.0, 9.0}));
  EXPECT_EQ(run.variogram.size(), 4u);
  EXPECT_EQ(run.sumVec.size(), 4u);
  EXPECT_EQ(run.CtrVec.size(), 4u);
  // The refusal comes before any distance has been stored.
  EXPECT_TRUE(run.pointDistances.empty());
}

}  // namespace
