#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/kelvora.h"
#include "support/analysis_records.h"
#include "support/fixtures.h"

namespace {

using fixtures::TempDir;

AnalysisRequest gridRequest(double stepMm) {
  AnalysisRequest request;
  std::memset(&request, 0, sizeof request);
  request.gridSpacing = stepMm * 1e-3;
  request.lagCount = 5;
  request.lagWidth = 2.0 * stepMm * 1e-3;
  request.shortCutOff = 2.5 * stepMm * 1e-3;
  request.longCutOff = 25.0 * stepMm * 1e-3;
  request.useGridMethod = 1;
  return request;
}

AnalysisOptions optionsOf(int profile) {
  AnalysisOptions options;
  EXPECT_EQ(kv_default_options(profile, &options), 0) << kv_last_error();
  return options;
}

using Analysis = fixtures::AnalysisRecords;

// Runs the options entry with the progress lines kept off the test's output.
void analyse(const std::vector<double>& points, const AnalysisRequest& request,
             const AnalysisOptions& options, Analysis& out) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  out.status = kv_analyze_points_options(points.data(), points.size() / 3, &request, &options,
                                         &out.result, &out.report, &out.profile,
                                         &out.parameters);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  if (out.status != 0) out.error = kv_last_error();
}

// Lattice of n x n points `spacing` mm apart, heights in mm.
template <typename Height>
std::vector<double> latticePoints(int n, double spacing, Height height) {
  std::vector<double> points;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double x = i * spacing, y = j * spacing;
      points.insert(points.end(), {x, y, height(x, y)});
    }
  }
  return points;
}

TEST(Profiles, DefaultOptionsNameEachChoice) {
  const AnalysisOptions legacy = optionsOf(KV_PROFILE_LEGACY);
  EXPECT_TRUE(fixtures::allBytesZero(legacy));
  const AnalysisOptions measured = optionsOf(KV_PROFILE_MEASURED);
  EXPECT_EQ(measured.profile, KV_PROFILE_MEASURED);
  EXPECT_EQ(measured.mesher, KV_MESHER_HEIGHT_FIELD);
  EXPECT_EQ(measured.frame, KV_FRAME_FOOTPRINT);
  EXPECT_EQ(measured.fill, KV_FILL_HARMONIC);
  EXPECT_EQ(measured.statistics, KV_STATISTICS_MEASURED_CELLS);
  EXPECT_EQ(measured.removeSpikes, 0);
  AnalysisOptions unknown;
  EXPECT_EQ(kv_default_options(7, &unknown), 1);
  EXPECT_NE(std::string(kv_last_error()).find("unknown profile 7"), std::string::npos);
}

struct RefusedCase {
  const char* name;
  void (*spoil)(AnalysisOptions&);
  const char* text;
};

class RefusedOptions : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptions, FailWithTheirReasonAndZeroedRecords) {
  const std::vector<double> points = latticePoints(10, 0.1, [](double, double) { return 0.0; });
  AnalysisOptions options = optionsOf(KV_PROFILE_MEASURED);
  GetParam().spoil(options);
  Analysis run;
  std::memset(&run.profile, 0x5a, sizeof run.profile);
  std::memset(&run.parameters, 0x5a, sizeof run.parameters);
  analyse(points, gridRequest(0.1), options, run);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.error.find(GetParam().text), std::string::npos) << run.error;
  EXPECT_TRUE(fixtures::allBytesZero(run.result));
  EXPECT_TRUE(fixtures::allBytesZero(run.profile));
  EXPECT_TRUE(fixtures::allBytesZero(run.parameters));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOptions,
    ::testing::Values(
        RefusedCase{"unknownMesher", [](AnalysisOptions& o) { o.mesher = 2; }, "mesher must be 0 or 1"},
        RefusedCase{"unknownFill", [](AnalysisOptions& o) { o.fill = -1; }, "fill must be 0 or 1"},
        RefusedCase{"latticeOfTheWrongSize",
                    [](AnalysisOptions& o) {
                      o.latticeColumns = 10;
                      o.latticeRows = 11;
                    },
                    "does not match the 100 points"},
        RefusedCase{"latticeWithoutRows", [](AnalysisOptions& o) { o.latticeColumns = 100; },
                    "does not match"}),
    fixtures::CaseName());

TEST(Profiles, NullOptionsAreAnArgumentError) {
  const std::vector<double> points(60, 0.0);
  const AnalysisRequest request = gridRequest(0.1);
  AnalysisResult result;
  EXPECT_EQ(kv_analyze_points_options(points.data(), 20, &request, nullptr, &result, nullptr,
                                      nullptr, nullptr),
            1);
  EXPECT_STREQ(kv_last_error(), "Invalid native API arguments");
}

// Heights that change by more than the point spacing between neighbours: the
// advancing-front mesh leaves holes all over it; the height field none.
TEST(Profiles, SteepRoughFieldIsMeasuredWithoutFilling) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> rough(-0.1, 0.1);
  const std::vector<double> points =
      latticePoints(60, 0.05, [&](double, double) { return rough(rng); });
  Analysis legacy, measured;
  analyse(points, gridRequest(0.05), optionsOf(KV_PROFILE_LEGACY), legacy);
  analyse(points, gridRequest(0.05), optionsOf(KV_PROFILE_MEASURED), measured);
  ASSERT_EQ(legacy.status, 0) << legacy.error;
  ASSERT_EQ(measured.status, 0) << measured.error;
  EXPECT_GT(legacy.report.filledShare, 0.05);
  EXPECT_EQ(measured.report.filledCellCount, 0u);
  EXPECT_GE(measured.report.evaluatedShare, 0.95);
  EXPECT_EQ(measured.profile.statisticsCellCount, measured.result.pointValueCount);
}

class TurnedRectangle : public ::testing::TestWithParam<double> {};

// A 12 mm x 8 mm rectangle of points turned in its plane and tilted keeps at
// least 95 % of its area in the evaluated grid.
TEST_P(TurnedRectangle, KeepsItsArea) {
  const double turn = GetParam() * M_PI / 180.0, tilt = 0.1;
  std::vector<double> points;
  for (int j = 0; j <= 160; ++j) {
    for (int i = 0; i <= 240; ++i) {
      const double u = i * 0.05, v = j * 0.05;
      const double x = std::cos(turn) * u - std::sin(turn) * v;
      const double y = std::sin(turn) * u + std::cos(turn) * v;
      const double z = 0.002 * std::sin(7.0 * u) * std::cos(5.0 * v);
      points.insert(points.end(), {std::cos(tilt) * x + std::sin(tilt) * z, y,
                                   -std::sin(tilt) * x + std::cos(tilt) * z});
    }
  }
  Analysis run;
  analyse(points, gridRequest(0.1), optionsOf(KV_PROFILE_MEASURED), run);
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_GE(run.report.evaluatedShare, 0.95);
  EXPECT_GE(run.report.evaluatedArea, 0.95 * 12.0 * 8.0);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnedRectangle, ::testing::Values(0.0, 30.0, 45.0));

// Reflections off a cast surface: 0.5 % of the points lifted by 2 mm.
TEST(Profiles, SpikesAreRemovedOnlyWhenAsked) {
  std::mt19937 rng(9);
  std::normal_distribution<double> rough(0.0, 0.004);
  const std::vector<double> clean = latticePoints(100, 0.1, [&](double x, double y) {
    return 0.01 * std::sin(1.3 * x) * std::cos(0.9 * y) + rough(rng);
  });
  std::vector<double> spiked = clean;
  std::uniform_int_distribution<std::size_t> pick(0, clean.size() / 3 - 1);
  for (int k = 0; k < 50; ++k) spiked[3 * pick(rng) + 2] += 2.0;

  const AnalysisRequest request = gridRequest(0.2);
  AnalysisOptions options = optionsOf(KV_PROFILE_MEASURED);
  Analysis reference, kept, removed;
  analyse(clean, request, options, reference);
  analyse(spiked, request, options, kept);
  options.removeSpikes = 1;
  analyse(spiked, request, options, removed);
  for (const Analysis* run : {&reference, &kept, &removed}) ASSERT_EQ(run->status, 0) << run->error;
  EXPECT_GE(removed.profile.spikeCount, 45u);
  EXPECT_EQ(kept.profile.spikeCount, 0u);
  EXPECT_GT(kept.result.sq, 1.5 * reference.result.sq);
  for (const auto value : {&AnalysisResult::sa, &AnalysisResult::sq, &AnalysisResult::svr}) {
    EXPECT_NEAR(removed.result.*value, reference.result.*value, 0.05 * reference.result.*value);
  }
}

struct PlacementCase {
  const char* name;
  int profile;
  int useGridMethod;
  double tolerance;  // relative
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

// The same scan 10^6 mm from the origin: moved back in double precision
// before the points become single precision, it gives the values of the scan
// at the origin up to the rounding of its coordinates.
TEST_P(Placement, ResultDoesNotDependOnWhereTheScanLies) {
  std::vector<double> points =
      latticePoints(80, 0.1, [](double x, double y) { return 0.005 * std::sin(2.1 * x + y); });
  // Off the lattice, so no point sits on a thinning cell's edge, where the
  // last bit of a coordinate would decide its cell.
  for (std::size_t k = 0; k < points.size(); k += 3) {
    points[k] += 0.021 * std::sin(0.37 * double(k));
    points[k + 1] += 0.019 * std::cos(0.53 * double(k));
  }
  AnalysisRequest request = gridRequest(0.2);
  request.useGridMethod = GetParam().useGridMethod;
  request.meshVoxelSize = 0.001;
  request.remeshSize = 0.002;
  const TempDir folder;  // the mesh method leaves its distance file here
  const fixtures::ScopedWorkingDirectory inFolder(folder.path());
  Analysis near, far;
  analyse(points, request, optionsOf(GetParam().profile), near);
  for (double& value : points) value += 1.0e6;
  analyse(points, request, optionsOf(GetParam().profile), far);
  ASSERT_EQ(near.status, 0) << near.error;
  ASSERT_EQ(far.status, 0) << far.error;
  const double tolerance = GetParam().tolerance;
  EXPECT_NEAR(far.result.sa, near.result.sa, tolerance * near.result.sa);
  EXPECT_NEAR(far.result.sq, near.result.sq, tolerance * near.result.sq);
  EXPECT_NEAR(far.result.svr, near.result.svr, tolerance * near.result.svr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(PlacementCase{"measuredGrid", KV_PROFILE_MEASURED, 1, 1e-6},
                      PlacementCase{"legacyGrid", KV_PROFILE_LEGACY, 1, 1e-3},
                      PlacementCase{"mesh", KV_PROFILE_MEASURED, 0, 1e-3}),
    fixtures::CaseName());

// A lattice with a missing point, on a grid coarser than its pitch, is
// triangulated cell by cell where the statistics take every cell.
TEST(Profiles, LatticeInputIsMeshedAsItIs) {
  std::vector<double> points =
      latticePoints(40, 0.05, [](double x, double y) { return 0.003 * std::cos(3.0 * x - y); });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t missing = 20 * 40 + 20;
  points[3 * missing] = points[3 * missing + 1] = points[3 * missing + 2] = nan;
  AnalysisOptions options = optionsOf(KV_PROFILE_MEASURED);
  options.latticeColumns = options.latticeRows = 40;
  options.statistics = KV_STATISTICS_ALL_CELLS;
  Analysis run;
  analyse(points, gridRequest(0.1), options, run);
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.profile.latticeMeshed, 1);
  EXPECT_EQ(run.profile.measuredPointCount, 1599u);
  EXPECT_EQ(run.profile.triangleCount, 2u * (39 * 39 - 4));
  EXPECT_GT(run.report.filledCellCount, 0u);  // the missing point's cells
  EXPECT_EQ(run.profile.statisticsCellCount, run.result.pointValueCount);

  // Evaluating the footprint, the lattice's points on a coarser grid are
  // thinned and meshed like any scan's, so the same points without their
  // lattice give the same values.
  options.statistics = KV_STATISTICS_MEASURED_CELLS;
  Analysis asLattice, asPoints;
  analyse(points, gridRequest(0.1), options, asLattice);
  std::vector<double> measuredPoints;
  for (std::size_t k = 0; k < points.size(); k += 3) {
    if (k != 3 * missing) measuredPoints.insert(measuredPoints.end(), &points[k], &points[k] + 3);
  }
  AnalysisOptions scatteredOptions = optionsOf(KV_PROFILE_MEASURED);
  analyse(measuredPoints, gridRequest(0.1), scatteredOptions, asPoints);
  ASSERT_EQ(asLattice.status, 0) << asLattice.error;
  ASSERT_EQ(asPoints.status, 0) << asPoints.error;
  EXPECT_EQ(asLattice.profile.latticeMeshed, 0);
  EXPECT_EQ(asLattice.result.sa, asPoints.result.sa);
  EXPECT_EQ(asLattice.result.sq, asPoints.result.sq);
  EXPECT_EQ(asLattice.parameters.sdq, asPoints.parameters.sdq);

  // Meshed by advancing fronts, the lattice's measured points are scattered
  // points: the missing one is left out, not refused.
  options.mesher = KV_MESHER_ADVANCING_FRONT;
  Analysis scattered;
  analyse(points, gridRequest(0.05), options, scattered);
  ASSERT_EQ(scattered.status, 0) << scattered.error;
  EXPECT_EQ(scattered.profile.latticeMeshed, 0);
  EXPECT_EQ(scattered.profile.measuredPointCount, 1599u);
}

// A lattice at its own pitch is evaluated over every measured pixel, whatever
// the footprint's outline: a 1 µm sine of 0.1 mm wavelength comes back with
// Sa = 2 A / pi and Sq = A / sqrt 2 over a disc and an L, and a tilt changes
// nothing (the plane is subtracted vertically, the pixels stay).
struct FootprintCase {
  const char* name;
  bool (*measured)(double x, double y);  // mm, over a 2 x 2 mm square
  double tilt;                           // mm per mm, along x and half of it along y
};

class Footprint : public ::testing::TestWithParam<FootprintCase> {};

TEST_P(Footprint, EveryMeasuredPixelTakesPart) {
  constexpr double kPitch = 0.01, kAmplitude = 0.001, kWave = 0.1;
  const FootprintCase& c = GetParam();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::size_t measuredCount = 0;
  const auto scan = [&](double tilt) {
    std::vector<double> points;
    measuredCount = 0;
    for (int j = 0; j < 200; ++j) {
      for (int i = 0; i < 200; ++i) {
        const double x = i * kPitch, y = j * kPitch;
        if (!c.measured(x, y)) {
          points.insert(points.end(), {nan, nan, nan});
          continue;
        }
        ++measuredCount;
        points.insert(points.end(), {x, y, kAmplitude * std::sin(2.0 * M_PI * x / kWave) +
                                               tilt * (x + 0.5 * y)});
      }
    }
    return points;
  };
  AnalysisRequest request = gridRequest(kPitch);
  request.shortCutOff = 0.0025e-3;
  request.longCutOff = 0.8e-3;
  AnalysisOptions options = optionsOf(KV_PROFILE_MEASURED);
  options.latticeColumns = options.latticeRows = 200;
  Analysis run;
  analyse(scan(c.tilt), request, options, run);
  ASSERT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(run.profile.statisticsCellCount, measuredCount);
  EXPECT_NEAR(run.report.gridStep, kPitch, 1e-6 * kPitch);  // the pitch, from the points
  EXPECT_EQ(run.report.evaluatedShare, 1.0);
  EXPECT_NEAR(run.report.evaluatedArea, measuredCount * kPitch * kPitch, 1e-5);
  // Near the rim the L-filter's mean line follows the sine a little.
  EXPECT_NEAR(run.result.sa, 2.0 / M_PI, 0.04 * 2.0 / M_PI);
  EXPECT_NEAR(run.result.sq, std::sqrt(0.5), 0.04 * std::sqrt(0.5));
  EXPECT_NEAR(run.parameters.sdq, 2.0 * M_PI * kAmplitude / kWave / std::sqrt(2.0), 0.05 * 0.044);
  if (c.tilt == 0.0) return;
  // The same pixels, the same heights, but for the rounding of the tilted ones.
  Analysis level;
  analyse(scan(0.0), request, options, level);
  ASSERT_EQ(level.status, 0) << level.error;
  ASSERT_EQ(run.result.pointValueCount, level.result.pointValueCount);
  for (std::size_t k = 0; k < run.result.pointValueCount; ++k) {
    ASSERT_NEAR(run.result.pointValues[k], level.result.pointValues[k], 1e-7) << k;
  }
}

bool disc(double x, double y) { return std::hypot(x - 1.0, y - 1.0) < 0.9; }
bool lShape(double x, double y) { return x < 0.8 || y < 0.8; }
bool square(double, double) { return true; }

INSTANTIATE_TEST_SUITE_P(Shapes, Footprint,
                         ::testing::Values(FootprintCase{"disc", disc, 0.0},
                                           FootprintCase{"lShape", lShape, 0.0},
                                           FootprintCase{"tiltedLShape", lShape, 0.05},
                                           FootprintCase{"tiltedSquare", square, 0.03}),
                         fixtures::CaseName());

// The same scattered scan in millimetres and scaled by 1000 (a terrain in
// metres read as millimetres), with settings scaled alike, gives the same
// values scaled by 1000: no bound that decides which points take part is an
// absolute length.
TEST(Profiles, ScaledScanGivesScaledValues) {
  const auto scan = [&](double spacing) {
    std::mt19937 same(11);
    std::uniform_real_distribution<double> shift(-0.2, 0.2);
    std::vector<double> points;
    for (int j = 0; j < 60; ++j) {
      for (int i = 0; i < 60; ++i) {
        const double u = i + shift(same), v = j + shift(same);
        points.insert(points.end(), {u * spacing, v * spacing,
                                     0.3 * spacing * std::sin(0.4 * u) * std::cos(0.3 * v)});
      }
    }
    return points;
  };
  const auto requestFor = [](double spacing) {
    AnalysisRequest request = gridRequest(2.0 * spacing);
    request.shortCutOff = 5e-3 * spacing;
    request.longCutOff = 40e-3 * spacing;
    request.lagWidth = 3e-3 * spacing;
    return request;
  };
  Analysis small, large;
  analyse(scan(0.75e-3), requestFor(0.75e-3), optionsOf(KV_PROFILE_MEASURED), small);
  analyse(scan(0.75e3), requestFor(0.75e3), optionsOf(KV_PROFILE_MEASURED), large);
  ASSERT_EQ(small.status, 0) << small.error;
  ASSERT_EQ(large.status, 0) << large.error;
  EXPECT_EQ(small.profile.triangleCount, large.profile.triangleCount);
  EXPECT_EQ(small.result.pointValueCount, large.result.pointValueCount);
  for (const auto value : {&AnalysisResult::sa, &AnalysisResult::sq, &AnalysisResult::svr}) {
    EXPECT_NEAR(large.result.*value, 1e6 * small.result.*value, 1e-4 * large.result.*value);
  }
}

// The areal parameters come with the analysis: the grid's Sa and Sq agree
// with the result's, filled cells stay out in the measured profile, and the
// mesh-variogram method gives the height parameters of its distances only.
TEST(Profiles, SurfaceParametersComeWithEveryMethod) {
  const std::vector<double> points = latticePoints(
      60, 0.1, [](double x, double y) { return 0.004 * std::cos(2.0 * M_PI * x / 1.5) + 0.0 * y; });
  const TempDir folder;
  const fixtures::ScopedWorkingDirectory inFolder(folder.path());
  AnalysisRequest request = gridRequest(0.1);
  request.longCutOff = 0.004;  // keeps the 1.5 mm wave
  Analysis grid;
  analyse(points, request, optionsOf(KV_PROFILE_MEASURED), grid);
  ASSERT_EQ(grid.status, 0) << grid.error;
  const SurfaceParameters& p = grid.parameters;
  EXPECT_NEAR(p.sa, grid.result.sa, 1e-9 * grid.result.sa);
  EXPECT_NEAR(p.sq, grid.result.sq, 1e-9 * grid.result.sq);
  EXPECT_EQ(p.cellCount, grid.profile.statisticsCellCount);
  EXPECT_NEAR(p.sz, p.sp + p.sv, 1e-9);
  EXPECT_NEAR(p.sku, 1.5, 0.15);  // a cosine
  EXPECT_TRUE(std::isfinite(p.sdq) && std::isfinite(p.sdr) && std::isfinite(p.sk));
  EXPECT_EQ(p.materialRatioCurve[0], p.sp);
  EXPECT_NEAR(std::remainder(p.stdDegrees, 180.0), 0.0, 2.0);  // varies along x

  request.useGridMethod = 0;
  request.meshVoxelSize = 0.001;
  request.remeshSize = 0.002;
  Analysis mesh;
  analyse(points, request, optionsOf(KV_PROFILE_MEASURED), mesh);
  ASSERT_EQ(mesh.status, 0) << mesh.error;
  EXPECT_NEAR(mesh.parameters.sq, mesh.result.sq, 1e-6 * mesh.result.sq);
  EXPECT_EQ(mesh.parameters.cellCount, mesh.result.pointValueCount);
  EXPECT_TRUE(std::isfinite(mesh.parameters.sku));
  for (const double notForScatteredPoints :
       {mesh.parameters.sdq, mesh.parameters.sal, mesh.parameters.stdDegrees, mesh.parameters.sk,
        mesh.parameters.vmp, mesh.parameters.materialRatioCurve[50]}) {
    EXPECT_TRUE(std::isnan(notForScatteredPoints));
  }
}

// The legacy profile is kv_analyze_points itself.
TEST(Profiles, LegacyProfileGivesTheBitsOfTheLegacyEntry) {
  const std::vector<double> points = latticePoints(
      50, 0.1, [](double x, double y) { return 0.01 * std::sin(0.7 * x / 0.1) * std::cos(y); });
  const AnalysisRequest request = gridRequest(0.2);
  Analysis profiled;
  analyse(points, request, optionsOf(KV_PROFILE_LEGACY), profiled);
  ASSERT_EQ(profiled.status, 0) << profiled.error;
  AnalysisResult legacy;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(kv_analyze_points(points.data(), points.size() / 3, &request, &legacy), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(legacy.sa, profiled.result.sa);
  EXPECT_EQ(legacy.sq, profiled.result.sq);
  EXPECT_EQ(legacy.svr, profiled.result.svr);
  ASSERT_EQ(legacy.pointValueCount, profiled.result.pointValueCount);
  EXPECT_EQ(std::memcmp(legacy.pointValues, profiled.result.pointValues,
                        legacy.pointValueCount * sizeof(double)),
            0);
  kv_free_result(&legacy);
}

}  // namespace

// ---- Intermediate files --------------------------------------------------------

namespace {

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

template <typename T>
bool sameBits(const T* a, const T* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0;
}

// Sa, Sq, Svr, the variogram and every point value, bit for bit.
void expectSameResult(const AnalysisResult& a, const AnalysisResult& b) {
  EXPECT_TRUE(sameBits(&a.sa, &b.sa, 3));
  ASSERT_EQ(a.variogramCount, b.variogramCount);
  EXPECT_TRUE(sameBits(a.variogram, b.variogram, a.variogramCount));
  ASSERT_EQ(a.pointValueCount, b.pointValueCount);
  EXPECT_TRUE(sameBits(a.pointValues, b.pointValues, a.pointValueCount));
}

}  // namespace

// The C entries write nothing into the working directory; a diagnostics
// folder, created when missing, receives the distance file, and asking for it
// changes no result.
TEST(Diagnostics, TheMeshMethodWritesOnlyIntoTheFolderItIsGiven) {
  const std::vector<double> points = latticePoints(
      50, 0.1, [](double x, double y) { return 0.004 * std::cos(2.0 * M_PI * x / 0.7) + 0.01 * y; });
  AnalysisRequest request = gridRequest(0.1);
  request.useGridMethod = 0;
  request.meshVoxelSize = 0.001;
  request.remeshSize = 0.002;
  const TempDir work;
  const fixtures::ScopedWorkingDirectory inside(work.path());

  Analysis oldest;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  oldest.status = kv_analyze_points(points.data(), points.size() / 3, &request, &oldest.result);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(oldest.status, 0) << kv_last_error();
  for (const int profile : {KV_PROFILE_LEGACY, KV_PROFILE_MEASURED}) {
    SCOPED_TRACE(profile);
    Analysis quiet, kept;
    analyse(points, request, optionsOf(profile), quiet);
    ASSERT_EQ(quiet.status, 0) << quiet.error;
    EXPECT_EQ(namesIn(work.path()), std::vector<std::string>{});

    const std::string folder = (work.path() / "diagnostics" / std::to_string(profile)).string();
    AnalysisOptions options = optionsOf(profile);
    options.diagnosticsDir = folder.c_str();
    analyse(points, request, options, kept);
    ASSERT_EQ(kept.status, 0) << kept.error;
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"globalMeshingVariogramDistance0.pcd"});
    EXPECT_EQ(kept.profile.options.diagnosticsDir, nullptr);
    expectSameResult(quiet.result, kept.result);
    if (profile == KV_PROFILE_LEGACY) expectSameResult(oldest.result, kept.result);
    std::filesystem::remove_all(work.path() / "diagnostics");
  }
}
