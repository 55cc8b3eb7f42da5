// The mesh-variogram method's form as the C entry builds it: the legacy
// advancing-front form with its holes, the form without holes, and the figures
// a host needs to tell when the settings cannot describe a scan.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/kelvora.h"
#include "support/analysis_records.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

AnalysisRequest meshRequest(double meshVoxel = 0.001, double remesh = 0.001) {
  AnalysisRequest request;
  std::memset(&request, 0, sizeof request);
  request.gridSpacing = 0.0002;
  request.meshVoxelSize = meshVoxel;
  request.remeshSize = remesh;
  request.lagCount = 10;
  request.lagWidth = 0.0005;
  request.shortCutOff = 0.00025;
  request.longCutOff = 0.008;
  request.useGridMethod = 0;
  return request;
}

using MeshAnalysis = fixtures::AnalysisRecords;

void analyse(const std::vector<double>& points, int profile, MeshAnalysis& out,
             const AnalysisRequest& request = meshRequest()) {
  AnalysisOptions options;
  ASSERT_EQ(kv_default_options(profile, &options), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  out.status = kv_analyze_points_options(points.data(), points.size() / 3, &request, &options,
                                         &out.result, &out.report, &out.profile, nullptr);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  if (out.status != 0) out.error = kv_last_error();
}

// A flat face of `sideMm` at 0.05 mm spacing carrying uniform +-10 um noise,
// turned by `tiltDegrees` about the x axis (mm).
std::vector<double> noisyFace(double sideMm, double tiltDegrees) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> noise(-0.010, 0.010);
  const double tilt = tiltDegrees * kPi / 180.0;
  const int n = static_cast<int>(sideMm / 0.05) + 1;
  std::vector<double> points;
  points.reserve(3 * static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double y = 0.05 * j;
      const double z = noise(rng);
      points.push_back(0.05 * i);
      points.push_back(y * std::cos(tilt) - z * std::sin(tilt));
      points.push_back(y * std::sin(tilt) + z * std::cos(tilt));
    }
  }
  return points;
}

// In the x-y plane the face lies on a voxel layer and its centroids are
// nearly coplanar: the advancing-front form folds and leaves holes there, and
// points next to a hole take their distance to its rim (hundreds of
// micrometres). The form without holes must measure the face as it does
// tilted, and as the noise left after thinning: 16 points of 0.05 mm per
// 0.2 mm cell average the uniform noise (sigma 10 / sqrt(3) um) to
// sigma / 4 = 1.443 um, with Sa = sqrt(2 / pi) of that for the near-normal
// mean.
TEST(MeshForm, FlatFaceMeasuresItsNoiseInAndOutOfThePlane) {
  const double sqOfThinnedNoise = 10.0 / std::sqrt(3.0) / 4.0;
  const double saOfThinnedNoise = sqOfThinnedNoise * std::sqrt(2.0 / kPi);
  MeshAnalysis inPlane, tilted;
  analyse(noisyFace(20.0, 0.0), KV_PROFILE_MEASURED, inPlane);
  analyse(noisyFace(20.0, 1.0), KV_PROFILE_MEASURED, tilted);
  ASSERT_EQ(inPlane.status, 0) << inPlane.error;
  ASSERT_EQ(tilted.status, 0) << tilted.error;
  for (const MeshAnalysis* measured : {&inPlane, &tilted}) {
    EXPECT_EQ(measured->profile.formHoleCount, 0u);
    EXPECT_EQ(measured->profile.keptNearHoleCount, 0u);
    EXPECT_EQ(measured->profile.formHeightField, 1);
    EXPECT_EQ(measured->profile.suggestedMeshVoxelSize, 0.0);  // 400 mm^2 at 1 mm voxels
    EXPECT_NEAR(measured->result.sq, sqOfThinnedNoise, 0.10 * sqOfThinnedNoise);
    EXPECT_NEAR(measured->result.sa, saOfThinnedNoise, 0.10 * saOfThinnedNoise);
  }
  EXPECT_NEAR(inPlane.result.sq, tilted.result.sq, 0.05 * tilted.result.sq);
  EXPECT_NEAR(inPlane.result.sa, tilted.result.sa, 0.05 * tilted.result.sa);
}

// A rough patch with a round hole punched into its points: the advancing-front
// form keeps the hole and the report counts the kept points beside it; the
// form without holes bridges it.
TEST(MeshForm, PunchedHoleIsCountedByTheLegacyFormAndBridgedByTheMeasuredOne) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> jitter(-0.02, 0.02);
  std::vector<double> points;
  for (int j = 0; j <= 160; ++j) {
    for (int i = 0; i <= 160; ++i) {
      const double x = 0.1 * i + jitter(rng);
      const double y = 0.1 * j + jitter(rng);
      if (std::hypot(x - 8.0, y - 8.0) < 3.0) continue;
      const double z = 0.003 * (std::sin(2.3 * x + 0.4) * std::cos(1.7 * y + 1.1) +
                                0.5 * std::sin(5.1 * x + 3.7 * y + 2.0));
      points.insert(points.end(), {x, y, z});
    }
  }
  const AnalysisRequest request = meshRequest(0.0005, 0.001);
  MeshAnalysis legacy, measured;
  analyse(points, KV_PROFILE_LEGACY, legacy, request);
  analyse(points, KV_PROFILE_MEASURED, measured, request);
  ASSERT_EQ(legacy.status, 0) << legacy.error;
  ASSERT_EQ(measured.status, 0) << measured.error;
  EXPECT_GE(legacy.profile.formHoleCount, 1u);  // the punched one; the advancing front may leave others
  EXPECT_GT(legacy.profile.keptNearHoleCount, 0u);
  EXPECT_EQ(legacy.profile.closedHoleCount, 0u);
  EXPECT_EQ(measured.profile.formHoleCount, 0u);
  EXPECT_EQ(measured.profile.keptNearHoleCount, 0u);
}

// The report carries the method's own pair counts and a distance map of its
// kept points, in the order of their distances.
TEST(MeshForm, ReportCarriesPairCountsAndTheDistanceMap) {
  MeshAnalysis run;
  analyse(noisyFace(8.0, 1.0), KV_PROFILE_MEASURED, run);
  ASSERT_EQ(run.status, 0) << run.error;
  ASSERT_EQ(run.report.lagCount, 10u);
  for (std::size_t m = 0; m < run.report.lagCount; ++m) {
    EXPECT_GT(run.report.lagPairCounts[m], 0.0) << m;
  }
  ASSERT_EQ(run.profile.distanceMapCount, run.result.pointValueCount);
  double lowX = 1e9, highX = -1e9, lowY = 1e9, highY = -1e9;
  for (std::size_t k = 0; k < run.profile.distanceMapCount; ++k) {
    lowX = std::fmin(lowX, run.profile.distanceMap[2 * k]);
    highX = std::fmax(highX, run.profile.distanceMap[2 * k]);
    lowY = std::fmin(lowY, run.profile.distanceMap[2 * k + 1]);
    highY = std::fmax(highY, run.profile.distanceMap[2 * k + 1]);
  }
  // Kept points stay inside the 8 mm face, at most a border strip short of it.
  EXPECT_NEAR(highX - lowX, 8.0, 1.5);
  EXPECT_NEAR(highY - lowY, 8.0, 1.5);
  EXPECT_GT(run.profile.meshPointCount, 0u);
}

// A 2 x 1.5 mm scan with 1 mm mesh voxels leaves a form of a handful of
// facets: the report says so and suggests a voxel that gives about a
// thousand points.
TEST(MeshForm, SettingsTooCoarseForTheScanAreReportedWithASuggestion) {
  std::vector<double> points;
  for (int j = 0; j <= 75; ++j) {
    for (int i = 0; i <= 100; ++i) {
      points.insert(points.end(), {0.02 * i, 0.02 * j, 0.002 * std::sin(0.3 * i + 0.2 * j)});
    }
  }
  MeshAnalysis run;
  analyse(points, KV_PROFILE_MEASURED, run);
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_LT(run.profile.formFacetCount, 300u);
  EXPECT_GT(run.profile.suggestedMeshVoxelSize, 0.03);
  EXPECT_LT(run.profile.suggestedMeshVoxelSize, 0.1);  // sqrt(3 mm^2 / 1000) = 0.055 mm
}

// The first `count` points of the public bunny scan (metres) in millimetres,
// or none when the scans are not beside the repository.
std::vector<double> bunnyPiece(std::size_t count) {
  const char* overridden = std::getenv("KELVORA_SCAN_DATA");
  const std::filesystem::path data = overridden != nullptr
                                         ? std::filesystem::path(overridden)
                                         : std::filesystem::path(KELVORA_SOURCE_DIR) / ".." /
                                               "shared" / "data";
  std::ifstream in(data / "pcl" / "bunny.pcd");
  std::vector<double> points;
  std::string line;
  while (std::getline(in, line) && line.rfind("DATA", 0) != 0) {
  }
  double x = 0.0, y = 0.0, z = 0.0;
  while (points.size() < 3 * count && std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> x >> y >> z) points.insert(points.end(), {1000.0 * x, 1000.0 * y, 1000.0 * z});
  }
  if (points.size() < 3 * count) points.clear();
  return points;
}

// A few hundred points of the bunny leave an advancing-front form with a
// vertex whose facets fold flat onto each other; the remeshing's relaxation
// once moved it onto a neighbour and the process died. The form is remeshed
// without relaxation now, with either form, profile and remesh length.
TEST(MeshForm, BunnyPieceWhoseFormFoldsFlatIsMeasured) {
  const std::tuple<std::size_t, double, int> cases[] = {
      {349, 0.002, KV_PROFILE_LEGACY},
      {351, 0.004, KV_PROFILE_MEASURED},
      {353, 0.002, KV_PROFILE_MEASURED}};
  for (const auto& [count, remesh, profile] : cases) {
    const std::vector<double> points = bunnyPiece(count);
    if (points.empty()) GTEST_SKIP() << "the public bunny scan is not beside the repository";
    MeshAnalysis run;
    analyse(points, profile, run, meshRequest(0.001, remesh));
    ASSERT_EQ(run.status, 0) << count << " points, remesh " << remesh << ": " << run.error;
    EXPECT_GT(run.profile.formFacetCount, 0u);
    EXPECT_TRUE(std::isfinite(run.result.sa) && std::isfinite(run.result.sq));
  }
}

// A result resting on a handful of points is refused with the counts and a
// remedy, through the legacy C entry as through the profiles.
TEST(MeshForm, TooFewKeptPointsAreRefusedWithTheirCount) {
  AnalysisRequest coarse = meshRequest();
  coarse.gridSpacing = 0.004;  // an 8 mm face thinned to 3 x 3 points
  const std::vector<double> face = noisyFace(8.0, 1.0);
  MeshAnalysis measured;
  analyse(face, KV_PROFILE_MEASURED, measured, coarse);
  AnalysisResult legacy;
  ::testing::internal::CaptureStdout();
  const int legacyStatus = kv_analyze_points(face.data(), face.size() / 3, &coarse, &legacy);
  ::testing::internal::GetCapturedStdout();
  const std::string legacyError = legacyStatus != 0 ? kv_last_error() : "";
  kv_free_result(&legacy);
  for (const std::string& error : {measured.error, legacyError}) {
    EXPECT_NE(error.find("Kelvora mesh-variogram method kept only "), std::string::npos) << error;
    EXPECT_NE(error.find("points with a distance to the form; it needs at least 20"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("finer grid step"), std::string::npos) << error;
  }
  EXPECT_NE(measured.status, 0);
  EXPECT_NE(legacyStatus, 0);
}

}  // namespace
