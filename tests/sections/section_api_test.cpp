/*
 * Drives the C entry kv_analyze_sections from host-style input: coordinates in millimetres,
 * request lengths in metres. One test runs a folded two-face cloud through the full path and
 * cross-checks the per-point section indices, the section summaries and the pooled values against
 * each other, then releases the record. A parameterised suite feeds inputs that must fail with a
 * zeroed record and a matching error text. The last test passes null pointers, for which the
 * record must stay untouched. Records start filled with 0xCD, so a call that writes nothing cannot
 * pass for one that zeroes.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sections/section_fixtures.h"
#include "kelvora/kelvora.h"
#include "support/fixtures.h"

namespace {

AnalysisRequest meshRequest() {
  AnalysisRequest request;
  // Fields not set below stay zero, useGridMethod among them; the GridMethod case shows that 1 is
  // refused.
  std::memset(&request, 0, sizeof request);
  request.gridSpacing = 0.0002;
  request.meshVoxelSize = 0.001;
  request.remeshSize = 0.005;
  request.lagCount = 10;
  request.lagWidth = 0.0005;
  request.longCutOff = 0.025;
  request.shortCutOff = 0.001;
  return request;
}

// The cloud's points as the host's millimetre array.
std::vector<double> millimetres(const PointCloud& cloud) {
  std::vector<double> xyz;
  for (const auto& p : cloud) {
    // Interleaved x, y, z, so the point count passed to the entry is the array size divided by 3.
    xyz.insert(xyz.end(), {1000.0 * p.x, 1000.0 * p.y, 1000.0 * p.z});
  }
  return xyz;
}

TEST(SectionApi, TwoFacesGiveTwoSectionsAndEveryPointItsSection) {
  const int n = 140, m = 60;
  const PointCloudPtr block = sections::twoFaceBlock(n, m, 0.0005, 1e-5, 3e-5);
  const std::vector<double> points = millimetres(*block);
  const AnalysisRequest request = meshRequest();
  fixtures::TempDir dir;
  // Declared after dir, so it is destroyed first and the process has left the folder before it is
  // removed.
  fixtures::ScopedWorkingDirectory here(dir.path());
  SectionResult result = fixtures::filledWith<SectionResult>(0xCD);
  std::int32_t status = 1;
  sections::standardOutputOf(
      [&] { status = kv_analyze_sections(points.data(), block->size(), &request, &result); });
  ASSERT_EQ(status, 0) << kv_last_error();
  // The entry takes no folder for intermediate files, so it writes none.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  ASSERT_EQ(result.sectionCount, 2u);
  EXPECT_EQ(result.inputPointCount, block->size());
  ASSERT_EQ(result.variogramCount, 10u);
  // Recounts the members from the per-point indices, to compare with the reported pointCount and
  // edgePointCount.
  std::vector<std::uint64_t> members(2, 0);
  std::uint64_t outside = 0;
  for (std::size_t i = 0; i < block->size(); ++i) {
    const std::int32_t s = result.pointSections[i];
    if (s < 0) {
      ASSERT_EQ(s, -1);
      ++outside;
      continue;
    }
    ASSERT_LT(s, 2);
    ++members[static_cast<std::size_t>(s)];
  }
  EXPECT_EQ(outside, result.edgePointCount);
  EXPECT_GT(outside, 0u);
  // Points far from the fold belong to different sections on the two faces.
  const std::int32_t faceA = result.pointSections[n - 1];        // x = 70 mm, z = 0
  // Face B starts at index 8400; adding n - 1 = 139 picks the far end of its first row, 140 * 0.5
  // mm from the fold.
  const std::int32_t faceB = result.pointSections[n * m + n - 1];  // z = 70 mm, x = 0
  EXPECT_NE(faceA, faceB);
  for (std::size_t i = 0; i < block->size(); ++i) {
    const std::int32_t s = result.pointSections[i];
    if (s >= 0) {
      // Compares with the sampled indices rather than 0 and 1, because the section numbering does
      // not have to follow the face order.
      ASSERT_EQ(s, i < std::size_t(n * m) ? faceA : faceB) << i;
    }
  }
  for (std::size_t c = 0; c < 2; ++c) {
    const SectionSummary& s = result.sections[c];
    EXPECT_EQ(s.pointCount, members[c]);
    EXPECT_GT(s.evaluatedCount, 0u);
    EXPECT_LE(s.evaluatedCount, s.pointCount);
    EXPECT_GT(s.sa, 0.0);
    // For uniform noise of +-a the mean deviation is a/2 and the root mean square a/1.73, so Sq
    // must be strictly larger.
    EXPECT_GT(s.sq, s.sa);
    EXPECT_GT(s.svr, 0.0);
  }
  EXPECT_GE(result.sections[0].pointCount, result.sections[1].pointCount);
  // The +-30 um face is rougher; the pooled values lie between the sections'.
  const SectionSummary& a = result.sections[faceA];
  const SectionSummary& b = result.sections[faceB];
  // The raw noise differs by a factor of 3; asking for 2 leaves room for what filtering changes.
  EXPECT_GT(b.sa, 2.0 * a.sa);
  EXPECT_GT(result.sa, a.sa);
  EXPECT_LT(result.sa, b.sa);
  EXPECT_GT(result.svr, a.svr);
  EXPECT_LT(result.svr, b.svr);
  double mean = 0.0;
  for (std::size_t k = 0; k < result.variogramCount; ++k) mean += result.variogram[k];
  // The pooled svr is the plain mean of the ten lag classes, checked to a relative tolerance.
  EXPECT_NEAR(result.svr, mean / 10.0, 1e-9 * result.svr);

  kv_free_sections(&result);
  EXPECT_TRUE(fixtures::allBytesZero(result));
  // The first call left the record zeroed, so a repeated release must be harmless, as must a null
  // pointer.
  kv_free_sections(&result);
  kv_free_sections(nullptr);
}

struct SectionFailure {
  const char* name;
  std::vector<double> points;
  AnalysisRequest request;
  const char* text;
};

std::vector<double> roughFaceMillimetres(int nx, int ny) {
  return millimetres(*sections::twoFaceBlock(nx, ny, 0.0005, 1e-5, 1e-5));
}

// A plain function pointer, so only lambdas without captures fit.
AnalysisRequest requestWith(void (*change)(AnalysisRequest&)) {
  AnalysisRequest request = meshRequest();
  change(request);
  return request;
}

class SectionFailures : public ::testing::TestWithParam<SectionFailure> {};

TEST_P(SectionFailures, ZeroTheRecordAndReportTheText) {
  const SectionFailure& c = GetParam();
  SectionResult result = fixtures::filledWith<SectionResult>(0xCD);
  // Starts at the success value, so the check for 1 proves that the call reported failure.
  std::int32_t status = 0;
  ::testing::internal::CaptureStdout();
  status = kv_analyze_sections(c.points.data(), c.points.size() / 3, &c.request, &result);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  // Looks for a fragment only, so the wording around it may change.
  EXPECT_NE(std::string(kv_last_error()).find(c.text), std::string::npos) << kv_last_error();
  EXPECT_TRUE(fixtures::allBytesZero(result));
}

INSTANTIATE_TEST_SUITE_P(
    Sections, SectionFailures,
    ::testing::Values(
        SectionFailure{"GridMethod", roughFaceMillimetres(5, 5),
                       requestWith([](AnalysisRequest& r) { r.useGridMethod = 1; }),
                       "set useGridMethod to 0"},
        SectionFailure{"FewPoints", std::vector<double>(19 * 3, 1.0), meshRequest(),
                       "at least 20 points"},
        SectionFailure{"NotFinite",
                       [] {
                         auto p = roughFaceMillimetres(5, 5);
                         // Value 31 is the y of point 10 (3 * 10 + 1), so a single bad coordinate
                         // in the middle of 50 points must be found.
                         p[31] = std::numeric_limits<double>::infinity();
                         return p;
                       }(),
                       meshRequest(), "finite coordinates"},
        SectionFailure{"NegativeLags", roughFaceMillimetres(5, 5),
                       requestWith([](AnalysisRequest& r) { r.lagCount = -2; }),
                       "lagCount must be at least 1 lag class, got -2"},
        SectionFailure{"NoLags", roughFaceMillimetres(5, 5),
                       requestWith([](AnalysisRequest& r) { r.lagCount = 0; }),
                       "lagCount must be at least 1 lag class, got 0"},
        SectionFailure{"NoRemesh", roughFaceMillimetres(5, 5),
                       requestWith([](AnalysisRequest& r) { r.remeshSize = 0.0; }), "remeshSize"},
        // Two faces of 2450 points each: nothing reaches 5000 points.
        SectionFailure{"NoSection", roughFaceMillimetres(70, 35), meshRequest(),
                       "no surface section"}),
    fixtures::CaseName());

TEST(SectionApi, ArgumentErrorsLeaveTheRecordAlone) {
  const AnalysisRequest request = meshRequest();
  const double point[3] = {0.0, 0.0, 0.0};
  SectionResult result = fixtures::filledWith<SectionResult>(0xCD);
  EXPECT_EQ(kv_analyze_sections(nullptr, 3, &request, &result), 1);
  EXPECT_EQ(kv_analyze_sections(point, 1, nullptr, &result), 1);
  // With no record to write to, this call can only report; the byte check below therefore covers
  // the two calls before it.
  EXPECT_EQ(kv_analyze_sections(point, 1, &request, nullptr), 1);
  EXPECT_STREQ(kv_last_error(), "Invalid native API arguments");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&result);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof result, [](unsigned char b) { return b == 0xCD; }));
}

}  // namespace
