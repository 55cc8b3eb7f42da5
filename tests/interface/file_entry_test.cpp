/*
 * Checks the file-based roughness calculation from input path to returned Svr, error text and
 * files left on disk. Each test works in a temporary folder, because the diagnostics are written
 * next to the input. Most calls go through a helper that silences stdout and hands back stderr, so
 * messages can be compared. The failure cases expect -1 and differ in how much they leave behind.
 * The strip and fracture tests also call the C entry on the same file and compare its status and
 * record with the first result.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kelvora/file_entry.h"
#include "kelvora/file_recipe.h"
#include "kelvora/kelvora.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as written, so the summary can be compared byte for byte. A file
// that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The public scans kept beside the repository (KELVORA_SCAN_DATA overrides).
fs::path scanData() {
  const char* overridden = std::getenv("KELVORA_SCAN_DATA");
  return overridden ? fs::path(overridden) : fs::path(KELVORA_SOURCE_DIR) / ".." / "shared" / "data";
}

// Both captures are ended before returning, since GoogleTest allows one active capture per stream.
// The previous content of error is replaced.
double runCapturingStderr(const std::string& path, std::string& error) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const double svr = calculateSurfaceRoughnessOfPointCloud(path);
  testing::internal::GetCapturedStdout();
  error = testing::internal::GetCapturedStderr();
  return svr;
}

TEST(FileEntry, MissingInputReturnsMinusOneAndCreatesNothing) {
  fixtures::TempDir temp;
  std::string error;
  EXPECT_EQ(runCapturingStderr(temp.file("absent.ply"), error), -1.0);
  // Compares the whole of stderr, so an additional warning would also fail here.
  EXPECT_EQ(error, "Input file does not exist: " + temp.file("absent.ply") + "\n");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(FileEntry, UnreadableInputLeavesOnlyTheEmptyDiagnosticsFolder) {
  fixtures::TempDir temp;
  // The extensions are matched exactly, so an upper-case one loads nothing.
  { std::ofstream(temp.file("scan.PLY")) << "ply\n"; }
  // A directory with a matching extension passes an existence check but cannot be read as a scan.
  fs::create_directories(temp.path() / "folder.ply");
  for (const char* name : {"scan.PLY", "folder.ply"}) {
    std::string error;
    EXPECT_EQ(runCapturingStderr(temp.file(name), error), -1.0) << name;
    // Searching from the end skips anything printed ahead of the final message.
    EXPECT_EQ(error.substr(error.rfind("Could not")),
              "Could not load input file: " + temp.file(name) + "\n");
  }
  // is_empty throws for a path that does not exist, so this also requires the folder to have been
  // created.
  EXPECT_TRUE(fs::is_empty(temp.path() / "scan_legacy_diagnostics"));
  EXPECT_TRUE(fs::is_empty(temp.path() / "folder_legacy_diagnostics"));
}

TEST(FileEntry, BareFileNameKeepsItsDiagnosticsInTheWorkingDirectory) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory inside(temp.path());
  { std::ofstream("scan.xyz") << "1 2 3\n"; }
  std::string error;
  // A single point is too little for a result, yet the diagnostics folder must already exist by
  // then. The bare name has no parent path to build that folder from.
  EXPECT_EQ(runCapturingStderr("scan.xyz", error), -1.0);
  EXPECT_TRUE(fs::is_directory(temp.path() / "scan_legacy_diagnostics"));
}

TEST(FileEntry, ScanWithoutPairsInTheLagClassesFailsInsteadOfReadingSmooth) {
  fixtures::TempDir temp;
  {
    // A strip 1 mm wide leaves no point pair in any lag class.
    std::ofstream scan(temp.file("strip.txt"));
    // 11 rows of 401 points, 0.1 mm apart, make a strip 40 mm long and 1 mm wide.
    for (int j = 0; j <= 10; ++j) {
      for (int i = 0; i <= 400; ++i) {
        scan << 0.1 * i << " " << 0.1 * j << " " << 0.01 * std::sin(0.9 * i + 0.4 * j)
             << " 0 0 0\n";
      }
    }
  }
  std::string error;
  EXPECT_EQ(runCapturingStderr(temp.file("strip.txt"), error), -1.0);
  EXPECT_NE(error.find("lies within the 10 lag classes"), std::string::npos) << error;
  // No summary may remain that could be mistaken for a finished run.
  EXPECT_FALSE(fs::exists(temp.path() / "strip_legacy_diagnostics" / "summary.txt"));

  // The C entry fails with the same reason and hands out nothing.
  FileRecipeResult record;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kv_run_file_recipe(temp.file("strip.txt").c_str(), &record), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string(kv_last_error()).find("lies within the 10 lag classes"), std::string::npos)
      << kv_last_error();
  // The record was never initialised here, so these values must have been set by the failing call.
  EXPECT_EQ(record.variogram, nullptr);
  EXPECT_EQ(record.lagCount, 0u);
}

TEST(FileEntry, MeasuredFractureSurfaceGivesAFiniteSvrAndItsRecord) {
  const fs::path scan = scanData() / "fracture" / "example_surface.stl";
  if (!fs::is_regular_file(scan)) GTEST_SKIP() << "no scan data at " << scan;
  fixtures::TempDir temp;
  // Working on a copy keeps the diagnostics out of the shared scan folder.
  fs::copy_file(scan, temp.path() / "surface.stl");
  std::string error;
  const double svr = runCapturingStderr(temp.file("surface.stl"), error);
  ASSERT_TRUE(std::isfinite(svr)) << error;
  EXPECT_GT(svr, 0.0);

  const fs::path folder = temp.path() / "surface_legacy_diagnostics";
  EXPECT_TRUE(fs::is_regular_file(folder / "01_centered.pcd"));
  EXPECT_TRUE(fs::is_regular_file(folder / "02_initial_voxel.pcd"));
  // This file lands beside the input with the scan's stem as prefix, not in the diagnostics
  // folder.
  EXPECT_TRUE(fs::is_regular_file(temp.path() / "surfaceglobalMeshingVariogramDistance0.pcd"));
  const std::string summary = readFile(folder / "summary.txt");
  // Everything ahead of "loaded=" must be the bare file name, without the temporary folder's path.
  EXPECT_EQ(summary.substr(0, summary.find("loaded=")), "input=surface.stl\n");
  EXPECT_NE(summary.find("\ndownsample=0.0003\nmesh_voxel=0.001\npoints_on_variogram=10\n"
                         "span=0.0005\nsvr_um="),
            std::string::npos)
      << summary;

  // The C entry hands over what the exported entry prints: the same Svr, the
  // mean of its per-lag values, and the pairs of every class.
  FileRecipeResult record;
  testing::internal::CaptureStdout();
  ASSERT_EQ(kv_run_file_recipe(temp.file("surface.stl").c_str(), &record), 0) << kv_last_error();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(record.svr, svr);
  ASSERT_EQ(record.lagCount, 10u);
  double sum = 0.0;
  for (int k = 0; k < 10; ++k) {
    EXPECT_GT(record.lagPairCounts[k], 0.0) << k;
    sum += record.variogram[k];
  }
  // The mean is recomputed here, so rounding gets a relative tolerance of 1e-9, unlike the exact
  // Svr match above.
  EXPECT_NEAR(sum / 10.0, svr, 1e-9 * svr);
  EXPECT_GT(record.analysedPointCount, 0u);
  EXPECT_GT(record.loadedPointCount, record.analysedPointCount);
  kv_free_file_recipe_result(&record);
  EXPECT_EQ(record.variogram, nullptr);
}

}  // namespace
