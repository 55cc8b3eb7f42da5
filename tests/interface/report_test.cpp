// kv_analyze_points_report: the same analysis as kv_analyze_points, plus a
// record of what was evaluated.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/kelvora.h"
#include "support/fixtures.h"

namespace {

constexpr double kStepMm = 0.2;

// A flat-ish lattice patch in millimetres at the grid step, with the points of
// a round hole left out. The hole lies well inside, so cropping keeps it and
// hole filling has to supply its cells. `heightJitter` scales each height by
// 1 + heightJitter * n, n one of -2 ... 2 in a fixed pattern: a change of a few
// units in the last place of the single-precision heights, of the kind
// another processor's libm makes in their sines and cosines.
std::vector<double> patchWithHole(int nx, int ny, double holeRadiusMm, double heightJitter = 0.0) {
  const double cx = 0.5 * (nx - 1) * kStepMm, cy = 0.5 * (ny - 1) * kStepMm;
  std::vector<double> points;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const double x = i * kStepMm, y = j * kStepMm;
      if (std::hypot(x - cx, y - cy) < holeRadiusMm) continue;
      points.push_back(x);
      points.push_back(y);
      points.push_back(0.004 * std::sin(2.1 * x) * std::cos(1.3 * y) *
                       (1.0 + heightJitter * ((i * 7 + j * 13) % 5 - 2)));
    }
  }
  return points;
}

AnalysisRequest gridRequest() {
  AnalysisRequest request;
  std::memset(&request, 0, sizeof request);
  request.gridSpacing = kStepMm / 1000.0;
  request.lagCount = 6;
  request.lagWidth = 0.0005;
  request.longCutOff = 0.008;
  request.shortCutOff = 0.0008;
  request.useGridMethod = 1;
  return request;
}

struct Analyses {
  AnalysisResult plain{};
  AnalysisResult withReport{};
  EvaluationReport report{};
  ~Analyses() {
    kv_free_result(&plain);
    kv_free_result(&withReport);
    kv_free_report(&report);
  }
};

struct HoleCase {
  const char* name;
  int32_t profile;      // KV_PROFILE_*
  double heightJitter;  // see patchWithHole
};

class HoleInAKnownPatch : public ::testing::TestWithParam<HoleCase> {};

// The report flags every filled cell and the punched hole is among them. The
// legacy profile's advancing front may leave a stray gap of its own elsewhere:
// on this lattice many candidate triangles tie, and a change of a few units in
// the last place of the heights decides which one is taken (the jittered case
// leaves one such cell 43 cells from the hole). The height-field mesher of the
// measured profile leaves no gap but the hole.
TEST_P(HoleInAKnownPatch, IsReportedCellByCell) {
  const HoleCase& c = GetParam();
  const double holeRadiusMm = 1.5;
  const std::vector<double> points = patchWithHole(120, 90, holeRadiusMm, c.heightJitter);
  const std::uint64_t count = points.size() / 3;
  const AnalysisRequest request = gridRequest();
  Analyses a;
  ::testing::internal::CaptureStdout();
  if (c.profile == KV_PROFILE_LEGACY) {
    ASSERT_EQ(kv_analyze_points(points.data(), count, &request, &a.plain), 0) << kv_last_error();
    ASSERT_EQ(kv_analyze_points_report(points.data(), count, &request, &a.withReport, &a.report),
              0)
        << kv_last_error();
  } else {
    AnalysisOptions options;
    ASSERT_EQ(kv_default_options(c.profile, &options), 0);
    ASSERT_EQ(kv_analyze_points_options(points.data(), count, &request, &options, &a.withReport,
                                        &a.report, nullptr, nullptr),
              0)
        << kv_last_error();
  }
  ::testing::internal::GetCapturedStdout();

  const AnalysisResult& r = a.withReport;
  if (c.profile == KV_PROFILE_LEGACY) {
    // Exactly the analysis of kv_analyze_points.
    const AnalysisResult& p = a.plain;
    EXPECT_EQ(r.sa, p.sa);
    EXPECT_EQ(r.sq, p.sq);
    EXPECT_EQ(r.svr, p.svr);
    EXPECT_EQ(r.cloudPointCount, p.cloudPointCount);
    ASSERT_EQ(r.pointValueCount, p.pointValueCount);
    EXPECT_EQ(std::memcmp(r.pointValues, p.pointValues, p.pointValueCount * sizeof(double)), 0);
    ASSERT_EQ(r.variogramCount, p.variogramCount);
    EXPECT_EQ(std::memcmp(r.variogram, p.variogram, p.variogramCount * sizeof(double)), 0);
  }

  const EvaluationReport& e = a.report;
  // The grid the point values are drawn on.
  EXPECT_EQ(e.gridColumns * e.gridRows, r.pointValueCount);
  EXPECT_EQ(e.cellFlagCount, r.pointValueCount);
  EXPECT_DOUBLE_EQ(e.gridStep, kStepMm);
  EXPECT_DOUBLE_EQ(e.gridExtentX, e.gridColumns * kStepMm);
  EXPECT_DOUBLE_EQ(e.gridExtentY, e.gridRows * kStepMm);
  // The legacy profile evaluates every cell of its grid, the measured one the
  // measured cells.
  const double evaluatedCells = c.profile == KV_PROFILE_LEGACY
                                    ? static_cast<double>(r.pointValueCount)
                                    : static_cast<double>(r.pointValueCount - e.filledCellCount);
  EXPECT_NEAR(e.evaluatedArea, evaluatedCells * kStepMm * kStepMm, 1e-9 * e.evaluatedArea);
  EXPECT_GE(e.latticeColumns, e.gridColumns);
  EXPECT_GE(e.latticeRows, e.gridRows);
  EXPECT_EQ(e.latticeColumns - e.gridColumns, e.croppedColumns);
  EXPECT_EQ(e.latticeRows - e.gridRows, e.croppedRows);

  // Every flag is 0 or 1 and they add up to the count.
  std::vector<double> columns, rows;
  for (std::uint64_t k = 0; k < e.cellFlagCount; ++k) {
    ASSERT_LE(e.filledCells[k], 1u);
    if (e.filledCells[k] == 0) continue;
    columns.push_back(static_cast<double>(k % e.gridColumns));
    rows.push_back(static_cast<double>(k / e.gridColumns));
  }
  const std::uint64_t flagged = columns.size();
  ASSERT_GT(flagged, 0u);
  EXPECT_EQ(flagged, e.filledCellCount);
  EXPECT_DOUBLE_EQ(e.filledShare, static_cast<double>(flagged) / r.pointValueCount);

  // The hole: its centre is the median of the flagged cells, which a stray
  // cell elsewhere barely moves. Every cell well inside it is flagged, and
  // the flagged cells around it cover about pi r^2.
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double ci = median(columns), cj = median(rows);
  const double radiusCells = holeRadiusMm / kStepMm;
  std::uint64_t flaggedNearHole = 0;
  for (std::uint64_t k = 0; k < e.cellFlagCount; ++k) {
    const double d = std::hypot(static_cast<double>(k % e.gridColumns) - ci,
                                static_cast<double>(k / e.gridColumns) - cj);
    if (d < radiusCells - 1.5) {
      EXPECT_EQ(e.filledCells[k], 1u) << "cell " << k << " inside the hole";
    }
    if (e.filledCells[k] == 0) continue;
    if (d < radiusCells + 2.0) {
      ++flaggedNearHole;
    } else if (c.profile == KV_PROFILE_MEASURED) {
      ADD_FAILURE() << "cell " << k << " flagged " << d << " cells from the hole's centre";
    }
  }
  const double holeCells = M_PI * radiusCells * radiusCells;
  EXPECT_GT(static_cast<double>(flaggedNearHole), 0.7 * holeCells);
  EXPECT_LT(static_cast<double>(flaggedNearHole), 1.3 * holeCells);

  // The footprint is the measured lattice cells; what was evaluated of it
  // excludes the filled cells.
  EXPECT_NEAR(e.footprintArea, e.sampledCellCount * kStepMm * kStepMm, 1e-9);
  EXPECT_DOUBLE_EQ(e.evaluatedShare,
                   static_cast<double>(r.pointValueCount - flagged) / e.sampledCellCount);
  EXPECT_GT(e.evaluatedShare, 0.9);
  EXPECT_LE(e.evaluatedShare, 1.0);

  EXPECT_GT(e.thinnedPointCount, 0u);
  EXPECT_LE(e.thinnedPointCount, count);
  ASSERT_EQ(e.lagCount, static_cast<std::uint64_t>(request.lagCount));
  for (std::uint64_t k = 0; k < e.lagCount; ++k) EXPECT_GT(e.lagPairCounts[k], 0.0) << k;

  const double stages[] = {e.secondsCentring,   e.secondsThinning,   e.secondsLevelling,
                           e.secondsMeshing,    e.secondsSampling,   e.secondsCropping,
                           e.secondsHoleFilling, e.secondsFiltering, e.secondsRoughness};
  double sum = 0.0;
  for (double s : stages) {
    EXPECT_GE(s, 0.0);
    sum += s;
  }
  EXPECT_GE(e.secondsTotal, sum);
  EXPECT_EQ(e.secondsMeshVariogram, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    AnalysisReport, HoleInAKnownPatch,
    ::testing::Values(HoleCase{"Legacy", KV_PROFILE_LEGACY, 0.0},
                      HoleCase{"LegacyJitteredHeights", KV_PROFILE_LEGACY, 1e-6},
                      HoleCase{"Measured", KV_PROFILE_MEASURED, 0.0},
                      HoleCase{"MeasuredJitteredHeights", KV_PROFILE_MEASURED, 1e-6}),
    fixtures::CaseName());

TEST(AnalysisReport, NullReportIsAnArgumentError) {
  const std::vector<double> points = patchWithHole(6, 6, 0.0);
  const AnalysisRequest request = gridRequest();
  AnalysisResult result;
  std::memset(&result, 0xAB, sizeof result);
  const AnalysisResult before = result;
  EXPECT_EQ(kv_analyze_points_report(points.data(), 36, &request, &result, nullptr), 1);
  EXPECT_STREQ(kv_last_error(), "Invalid native API arguments");
  EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0);
}

TEST(AnalysisReport, FailureZeroesBothRecordsAndFreeingIsIdempotent) {
  const std::vector<double> points = patchWithHole(6, 6, 0.0);
  AnalysisRequest request = gridRequest();
  request.useGridMethod = 0;  // without a mesh voxel size: refused
  AnalysisResult result;
  EvaluationReport report;
  std::memset(&result, 0xAB, sizeof result);
  std::memset(&report, 0xAB, sizeof report);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(kv_analyze_points_report(points.data(), 36, &request, &result, &report), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fixtures::allBytesZero(result));
  EXPECT_TRUE(fixtures::allBytesZero(report));
  kv_free_report(nullptr);
  kv_free_report(&report);
  kv_free_report(&report);
  EXPECT_TRUE(fixtures::allBytesZero(report));
}

}  // namespace
