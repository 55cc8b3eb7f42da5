/*
 * Exercises the C interface as a host would: it passes flat x, y, z arrays with a request, then
 * inspects the status, the error text and the result record. Table-driven cases cover the two ways
 * of failing, one that leaves the record untouched and one that zeroes it. Further tests cover
 * memory limits, releasing a result, and error texts kept per thread. The determinism tests
 * flatten a whole result into a vector of doubles and compare the bytes across thread counts and
 * repeated calls. Points are in millimetres while request lengths are in metres.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "interface/c_boundary.h"
#include "kelvora/kelvora.h"
#include "support/fixtures.h"

namespace {

// A small wavy patch in millimetres on a 0.5 mm lattice.
std::vector<double> patchPoints(int nx, int ny) {
  // x runs fastest, three values per point. With ny = 1 this is a single row, which the cases use
  // to hit exact point counts such as 19 and 20.
  std::vector<double> points;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      points.push_back(0.5 * i);
      points.push_back(0.5 * j);
      points.push_back(0.01 * std::sin(0.7 * i) * std::cos(0.3 * j));
    }
  }
  return points;
}

// The valid baseline that the failure cases change: a 0.2 mm step, 10 lag classes of 0.5 mm
// reaching 5 mm, and a band from 0.8 mm to 8 mm. The mesh lengths stay zero, so a case that
// switches to the mesh method has to set them itself.
AnalysisRequest gridRequest() {
  AnalysisRequest request;
  std::memset(&request, 0, sizeof request);
  request.gridSpacing = 0.0002;
  request.lagCount = 10;
  request.lagWidth = 0.0005;
  request.longCutOff = 0.008;
  request.shortCutOff = 0.0008;
  request.useGridMethod = 1;
  return request;
}

// Says which pointers are passed as null; count is passed as it stands, even when the points are
// null.
struct ArgumentCase {
  const char* name;
  bool nullPoints;
  std::uint64_t count;
  bool nullRequest;
  bool nullResult;
};

class InvalidArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Arguments that fail the first check return 1 before the record is written. The 0xAB fill makes a
// stray write visible, including one that merely zeroes the record. With a null result the
// comparison holds trivially, and the status and text carry the test.
TEST_P(InvalidArguments, FailWithoutTouchingTheRecord) {
  const ArgumentCase& c = GetParam();
  const std::vector<double> points = patchPoints(5, 5);
  const AnalysisRequest request = gridRequest();
  AnalysisResult result = fixtures::filledWith<AnalysisResult>(0xAB);
  const AnalysisResult before = result;

  const int status = kv_analyze_points(c.nullPoints ? nullptr : points.data(), c.count,
                                       c.nullRequest ? nullptr : &request,
                                       c.nullResult ? nullptr : &result);

  EXPECT_EQ(status, 1);
  EXPECT_STREQ(kv_last_error(), "Invalid native API arguments");
  EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0);
}

// Null points are refused here because the count is 25. Null points with a count of 0 pass this
// check and fail later as too few points, as NoPointsNullPointer below shows.
INSTANTIATE_TEST_SUITE_P(
    CApi, InvalidArguments,
    ::testing::Values(ArgumentCase{"NullResult", false, 25, false, true},
                      ArgumentCase{"NullPointsWithCount", true, 25, false, false},
                      ArgumentCase{"NullRequest", false, 25, true, false},
                      ArgumentCase{"AllNull", true, 25, true, true}),
    fixtures::CaseName());

// Shared by two suites that read expectedText differently: FailingAnalyses looks for it as a part
// of the message, while BadRequests requires the whole message to equal it.
struct FailureCase {
  const char* name;
  std::vector<double> points;
  AnalysisRequest request;
  std::string expectedText;
};

// Applies one change to the valid baseline, so that a case fails for the setting it alters and not
// for another.
template <typename Change>
AnalysisRequest gridRequestWith(Change change) {
  AnalysisRequest request = gridRequest();
  change(request);
  return request;
}

class FailingAnalyses : public ::testing::TestWithParam<FailureCase> {};

// Every failure past the argument check leaves an all-zero record and the text.
TEST_P(FailingAnalyses, ZeroTheRecordAndReportTheText) {
  const FailureCase& c = GetParam();
  // The nonzero fill proves that the zeros checked at the end were written by the call.
  AnalysisResult result = fixtures::filledWith<AnalysisResult>(0xCD);

  // data() of an empty vector need not be null, so the null pointer is passed explicitly.
  const int status = kv_analyze_points(c.points.empty() ? nullptr : c.points.data(),
                                       c.points.size() / 3, &c.request, &result);

  EXPECT_EQ(status, 1);
  EXPECT_NE(std::string(kv_last_error()).find(c.expectedText), std::string::npos)
      << kv_last_error();
  EXPECT_TRUE(fixtures::allBytesZero(result));
}

// n points along a straight line in the plane z = 0.
std::vector<double> linePoints(int n) {
  // Both x and y grow with k, so the points lie on a slanted line and not along a lattice row.
  std::vector<double> points;
  for (int k = 0; k < n; ++k) points.insert(points.end(), {0.1 * k, 0.05 * k, 0.0});
  return points;
}

// The index counts coordinates, not points: index 7 is the y of point 2, since 7 = 3 * 2 + 1. The
// vector is taken by value, so the caller's points stay as they were.
std::vector<double> withValueAt(std::vector<double> points, std::size_t index, double value) {
  points[index] = value;
  return points;
}

const std::string kTooFew = "Kelvora native core requires at least 20 points";
const std::string kNotFinite = "Kelvora native core requires finite coordinates";

// Several inputs sit at a limit: 19 points is one below the minimum, and 20 points with a bad lag
// count get past it. In CoincidentPoints, 60 equal values make 20 identical points, enough to
// reach the plane fit. The 0.03 mm advised for GridTooFine follows from pairs growing with the
// inverse fourth power of the step: tripling 0.01 mm divides 6.84e12 by 81, about 8.4e10 and under
// 1e11, whereas doubling it leaves about 4.3e11.
INSTANTIATE_TEST_SUITE_P(
    CApi, FailingAnalyses,
    ::testing::Values(
        FailureCase{"NoPointsNullPointer", {}, gridRequest(), kTooFew},
        FailureCase{"NineteenPoints", patchPoints(19, 1), gridRequest(), kTooFew},
        FailureCase{"NaNCoordinate", withValueAt(patchPoints(5, 5), 7, std::nan("")),
                    gridRequest(), kNotFinite},
        FailureCase{"InfiniteCoordinate",
                    withValueAt(patchPoints(5, 5), 2, std::numeric_limits<double>::infinity()),
                    gridRequest(), kNotFinite},
        FailureCase{"BeyondSinglePrecision", withValueAt(patchPoints(5, 5), 0, 1e300),
                    gridRequest(), kNotFinite},
        FailureCase{"NegativeLagCount", patchPoints(20, 1),
                    gridRequestWith([](AnalysisRequest& r) { r.lagCount = -1; }),
                    "lagCount must be at least 1 lag class, got -1"},
        // Messages of the geometry library become sentences about the scan.
        FailureCase{"CoincidentPoints", std::vector<double>(60, 1.5), gridRequest(),
                    "Kelvora cannot fit a plane to the scan: fewer than 3 points remain"},
        FailureCase{"FlatPointsOnALine", linePoints(50), gridRequest(),
                    "Kelvora cannot lay a height grid over the scan: it covers a single row"},
        FailureCase{"HugeLagCount", patchPoints(5, 5),
                    gridRequestWith([](AnalysisRequest& r) { r.lagCount = 1000000000; }),
                    "lagCount must be at most 10000 lag classes, got 1000000000"},
        FailureCase{"MeshMethodHugeLagCount", patchPoints(5, 5),
                    gridRequestWith([](AnalysisRequest& r) {
                      // The baseline leaves the mesh lengths at zero, which would be an error of
                      // its own, so they are made valid to leave the lag count as the sole fault.
                      r.useGridMethod = 0;
                      r.meshVoxelSize = 0.001;
                      r.remeshSize = 0.002;
                      // One above the largest accepted count.
                      r.lagCount = 10001;
                    }),
                    "lagCount must be at most 10000"},
        // 29.5 mm at 0.01 mm: 8.7 million cells, each paired with a window of 0.8 million.
        FailureCase{"GridTooFine", patchPoints(60, 60),
                    gridRequestWith([](AnalysisRequest& r) { r.gridSpacing = 0.00001; }),
                    "Kelvora refuses the grid: a grid step of 0.01 mm over the scan's 29.5 mm x "
                    "29.5 mm lays about 8.71e+06 cells, and Svr over lag classes up to 5 mm would "
                    "add up about 6.84e+12 point pairs; the grid method takes at most 2e+07 cells "
                    "and 1e+11 pairs, so use a grid step of at least 0.03 mm"},
        FailureCase{"ShortCutOffAboveLong", patchPoints(5, 5),
                    gridRequestWith([](AnalysisRequest& r) { r.shortCutOff = 0.01; }),
                    "shortCutOff (10 mm) must be smaller than the long-wavelength cut-off "
                    "longCutOff (8 mm)"},
        FailureCase{"EqualCutOffs", patchPoints(5, 5),
                    gridRequestWith([](AnalysisRequest& r) { r.shortCutOff = r.longCutOff; }),
                    "a band-pass without a band"},
        FailureCase{"ZeroGridSpacing", patchPoints(5, 5),
                    gridRequestWith([](AnalysisRequest& r) { r.gridSpacing = 0.0; }),
                    "gridSpacing must be a positive finite length"},
        FailureCase{"NaNCutOff", patchPoints(5, 5),
                    gridRequestWith([](AnalysisRequest& r) { r.longCutOff = std::nan(""); }),
                    "longCutOff must be a positive finite length"},
        FailureCase{"ZeroLagWidth", patchPoints(5, 5),
                    gridRequestWith([](AnalysisRequest& r) { r.lagWidth = 0.0; }),
                    "lagWidth must be a positive finite length"},
        FailureCase{"MeshMethodZeroRemeshSize", patchPoints(5, 5),
                    gridRequestWith([](AnalysisRequest& r) {
                      r.useGridMethod = 0;
                      r.meshVoxelSize = 0.001;
                      // The voxel size is valid, so the message has to name the remesh size.
                      r.remeshSize = 0.0;
                    }),
                    "remeshSize must be a positive finite length"}),
    fixtures::CaseName());

// Requests no analysis can run with, refused before anything is copied or
// conditioned, with a text naming what to change: the same through the
// legacy entry and the measured profile.
std::vector<FailureCase> badRequests() {
  // 5 x 5 points, which is where the "of the 25 points" in the texts comes from.
  const std::vector<double> patch = patchPoints(5, 5);
  const double infinity = std::numeric_limits<double>::infinity();
  const std::string lagCountText =
      "Kelvora request field lagCount must be at least 1 lag class, got ";
  const std::string gridStepText =
      "Kelvora request field gridSpacing must be a positive finite length from 1e-06 mm to "
      "1e+06 mm, got ";
  // Request lengths are in metres but the messages speak in millimetres: 5e-320 becomes 5e-317 mm,
  // and 2000.0 becomes 2e+06 mm. The first is positive and finite, so it is the lower bound that
  // refuses it. Coordinate indices are chosen to land in different points: 4 and 30 belong to
  // points 1 and 10, which gives a count of 2. The value -2e30 shows that the range applies to the
  // size of a coordinate, whatever its sign.
  return {
      {"ZeroLagCount", patch, gridRequestWith([](AnalysisRequest& r) { r.lagCount = 0; }),
       lagCountText + "0: Svr is the mean over the lag classes"},
      {"NegativeLagCount", patch, gridRequestWith([](AnalysisRequest& r) { r.lagCount = -3; }),
       lagCountText + "-3: Svr is the mean over the lag classes"},
      {"MeshMethodZeroLagCount", patch,
       gridRequestWith([](AnalysisRequest& r) {
         r.useGridMethod = 0;
         r.meshVoxelSize = 0.001;
         r.remeshSize = 0.002;
         r.lagCount = 0;
       }),
       lagCountText + "0: Svr is the mean over the lag classes"},
      {"DenormalGridStep", patch, gridRequestWith([](AnalysisRequest& r) { r.gridSpacing = 5e-320; }),
       gridStepText + "5e-317 mm"},
      {"NegativeGridStep", patch, gridRequestWith([](AnalysisRequest& r) { r.gridSpacing = -2e-4; }),
       gridStepText + "-0.2 mm"},
      {"GridStepOfTwoKilometres", patch,
       gridRequestWith([](AnalysisRequest& r) { r.gridSpacing = 2000.0; }),
       gridStepText + "2e+06 mm"},
      {"NegativeInfiniteCoordinate", withValueAt(patch, 3, -infinity), gridRequest(),
       "Kelvora native core requires finite coordinates: 1 of the 25 points has a coordinate "
       "that is not finite (NaN or infinite); remove those points from the scan"},
      {"CoordinatesBeyondRange", withValueAt(withValueAt(patch, 4, 1e39), 30, -2e30),
       gridRequest(),
       "Kelvora native core requires finite coordinates: 2 of the 25 points have a coordinate "
       "larger than 1e+30 mm in size, which is out of range; remove those points from the scan"},
      {"NaNAndBeyondRange", withValueAt(withValueAt(patch, 5, std::nan("")), 9, 1e31),
       gridRequest(),
       "Kelvora native core requires finite coordinates: 1 of the 25 points has a coordinate "
       "that is not finite (NaN or infinite); 1 of the 25 points has a coordinate larger than "
       "1e+30 mm in size, which is out of range; remove those points from the scan"},
  };
}

class BadRequests : public ::testing::TestWithParam<FailureCase> {};

// Captured standard output serves as the evidence of order: the conditioning stage's name must not
// appear in it, so the refusal came first.
TEST_P(BadRequests, AreRefusedBeforeConditioningWithTheirText) {
  const FailureCase& c = GetParam();
  // Both profiles must give the same text, so a check added to one path alone fails here.
  for (const int profile : {KV_PROFILE_LEGACY, KV_PROFILE_MEASURED}) {
    AnalysisOptions options;
    ASSERT_EQ(kv_default_options(profile, &options), 0);
    AnalysisResult result = fixtures::filledWith<AnalysisResult>(0xCD);
    ::testing::internal::CaptureStdout();
    const int status = kv_analyze_points_options(c.points.data(), c.points.size() / 3, &c.request,
                                                 &options, &result, nullptr, nullptr, nullptr);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1) << profile;
    // Compares the whole text, since one side is a std::string; a changed ending fails here,
    // though it could pass in FailingAnalyses.
    EXPECT_EQ(kv_last_error(), c.expectedText) << profile;
    EXPECT_TRUE(fixtures::allBytesZero(result));
    EXPECT_EQ(output.find("CenterPointCloudAndAdjustUnits"), std::string::npos) << output;
  }
}

INSTANTIATE_TEST_SUITE_P(CApi, BadRequests, ::testing::ValuesIn(badRequests()),
                         fixtures::CaseName());

// Throws inside guardedCall instead of exhausting real memory, and checks that the exception
// becomes status 1 with a readable text. The limit quoted after the processLimit words depends on
// the machine, so no figure is compared.
TEST(CApi, RunningOutOfMemoryReadsNotEnoughMemory) {
  const std::string processLimit = "; the process may use ";
  // An allocation that fails inside a stage.
  EXPECT_EQ(kelvora::detail::guardedCall([] { throw std::bad_alloc(); }, [] {}), 1);
  // rfind with position 0 can match just at the start, so this is a test for a prefix.
  EXPECT_EQ(std::string(kv_last_error()).rfind(
                "Kelvora: not enough memory for the analysis (an allocation failed" + processLimit,
                0),
            0u)
      << kv_last_error();
  // A container asked to grow beyond what can be addressed.
  EXPECT_EQ(kelvora::detail::guardedCall(
                [] { std::vector<double>().reserve(std::vector<double>().max_size() + 1); }, [] {}),
            1);
  // Asking for more than max_size() makes reserve throw std::length_error, not std::bad_alloc, so
  // this covers a second exception type that must also read as a lack of memory.
  const std::string grown = kv_last_error();
  EXPECT_NE(grown.find("not enough memory for the analysis (an array larger than any the "
                       "process can address"),
            std::string::npos)
      << grown;
  EXPECT_NE(grown.find(processLimit), std::string::npos) << grown;
}

// Under an address-space limit of 2 GB, lag classes whose accumulators need
// about 2.7 GB are refused with the figures, not left to the allocator. A child
// started afresh (no pool threads inherited) sets the limit.
TEST(CApiDeathTest, AnAddressSpaceLimitIsCountedAsTheMemoryAvailable) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer maps terabytes of shadow memory: no address-space limit
  // leaves it room to start the analysis.
  GTEST_SKIP() << "an address-space limit and AddressSanitizer do not mix";
#endif
  // This style runs the test binary again for the child instead of continuing in a plain fork,
  // which would lack the parent's pool threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<double> points = patchPoints(60, 60);
  // 10000 is the largest lag count the request check accepts, so the request gets as far as the
  // memory estimate.
  const AnalysisRequest request = gridRequestWith([](AnalysisRequest& r) { r.lagCount = 10000; });
  const auto analyse = [&] {
    // Set inside the lambda, which runs in the child, so the test process keeps its own limit. The
    // 2000000000 bytes are the "2 GB available" of the message.
    const rlimit limit{2000000000, 2000000000};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);
    AnalysisResult result;
    ::testing::internal::CaptureStdout();
    const int status = kv_analyze_points(points.data(), 3600, &request, &result);
    ::testing::internal::GetCapturedStdout();
    // EXPECT_EXIT matches its pattern against the child's standard error, so the text has to be
    // printed there.
    std::fprintf(stderr, "%s\n", kv_last_error());
    // The exit codes keep the outcomes apart: 1 for the expected refusal, 2 for any other status
    // and 3 when the limit could not be set. Only 1 passes.
    std::exit(status == 1 ? 1 : 2);
  };
  EXPECT_EXIT(analyse(), ::testing::ExitedWithCode(1),
              "not enough memory for Svr's per-cell accumulators of 10000 lag classes on a "
              "[0-9]+ x [0-9]+ grid: [0-9.]+ GB needed, 2 GB available");
}

// A successful call does not clear the thread's error text, so a host must go by the status and
// read the text only after a failure. The first call plants a known text for that purpose.
TEST(CApi, SuccessKeepsTheOldErrorTextAndFreeingIsIdempotent) {
  AnalysisResult result;
  const AnalysisRequest request = gridRequest();
  ASSERT_EQ(kv_analyze_points(nullptr, 0, &request, nullptr), 1);
  ASSERT_STREQ(kv_last_error(), "Invalid native API arguments");

  const std::vector<double> points = patchPoints(60, 60);
  ASSERT_EQ(kv_analyze_points(points.data(), 3600, &request, &result), 0) << kv_last_error();
  EXPECT_STREQ(kv_last_error(), "Invalid native API arguments");
  EXPECT_EQ(result.inputPointCount, 3600u);
  EXPECT_EQ(result.variogramCount, 10u);
  ASSERT_NE(result.variogramFlags, nullptr);
  // Each of the 10 lag classes is flagged 1, so none is left out on this patch.
  for (std::uint64_t k = 0; k < result.variogramCount; ++k) EXPECT_EQ(result.variogramFlags[k], 1);
  EXPECT_EQ(result.pointValueCount, result.cloudPointCount);

  // The first release leaves the record all zero, and the second must accept such a record and
  // leave it so. A null pointer is accepted as well.
  kv_free_result(&result);
  EXPECT_TRUE(fixtures::allBytesZero(result));
  kv_free_result(&result);
  EXPECT_TRUE(fixtures::allBytesZero(result));
  kv_free_result(nullptr);
}

// What the host sees of one call, every value as bits, at `threads` threads.
std::vector<double> resultBits(const std::vector<double>& points, const AnalysisRequest& request,
                               std::size_t threads) {
  // The cap on TBB's parallelism holds while this object lives, so it has to be declared before
  // the call and stay in scope during it.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  AnalysisResult result;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = kv_analyze_points(points.data(), points.size() / 3, &request, &result);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  // ASSERT_EQ cannot be used in a function that returns a value. If the call fails, the zeroed
  // record has zero counts, so the ranges below are empty.
  EXPECT_EQ(status, 0) << kv_last_error();
  std::vector<double> bits = {result.sa, result.sq, result.svr,
                              static_cast<double>(result.cloudPointCount)};
  // The arrays belong to the result, so they are copied before kv_free_result releases them.
  bits.insert(bits.end(), result.variogram, result.variogram + result.variogramCount);
  bits.insert(bits.end(), result.pointValues, result.pointValues + result.pointValueCount);
  kv_free_result(&result);
  return bits;
}

// Compares bytes, which is stricter than ==: 0.0 and -0.0 differ, while two NaNs with the same
// bits are equal. The sizes are compared first, so memcmp stays within both arrays.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Keeps the baseline's lag classes and cut-offs, and adds a 1 mm voxel and a 2 mm remesh size.
AnalysisRequest meshRequest() {
  AnalysisRequest request = gridRequest();
  request.useGridMethod = 0;
  request.meshVoxelSize = 0.001;
  request.remeshSize = 0.002;
  return request;
}

// The mesh-variogram method's meshes and reductions are deterministic, so
// the thread count and a repeated call change no bit of what the host sees.
TEST(CApi, MeshMethodGivesTheSameBitsOnOneAndTwoThreadsAndOnRepeat) {
  const std::vector<double> points = patchPoints(60, 60);
  const AnalysisRequest request = meshRequest();
  const std::vector<double> twoThreads = resultBits(points, request, 2);
  // Guards against a comparison of nearly empty results. The vector holds 4 scalars, 10 variogram
  // values and one value for each kept point, out of 3600 given.
  ASSERT_GT(twoThreads.size(), 3000u);  // most points keep a distance
  // Element 0 is sa; NaN or zero would otherwise pass as identical bits.
  EXPECT_TRUE(std::isfinite(twoThreads[0]) && twoThreads[0] > 0.0);
  for (const std::vector<double>& other : {resultBits(points, request, 1),
                                           resultBits(points, request, 2)}) {
    EXPECT_TRUE(sameBits(other, twoThreads));
  }
}

// A regular 0.1 mm lattice with heights of +-5 um from a fixed seed. Its
// surface reconstruction meets many equal priorities, which the allocator's
// addresses once decided: a call gave other bits after other calls had left
// the heap in another state.
std::vector<double> noisyLattice(int n, unsigned seed) {
  // A generator local to the call makes the heights depend on n and the seed alone, not on earlier
  // calls.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> height(-0.005, 0.005);
  std::vector<double> points;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) points.insert(points.end(), {0.1 * i, 0.1 * j, height(rng)});
  }
  return points;
}

// Runs each method once for reference, then 20 more times with an analysis of a different lattice
// before each repeat, so the heap is in a changed state.
TEST(CApi, RepeatedCallsGiveTheSameBitsWhateverRanBefore) {
  const std::vector<double> lattice = noisyLattice(120, 5);
  const std::vector<double> other = noisyLattice(90, 6);
  for (const AnalysisRequest& request : {gridRequest(), meshRequest()}) {
    SCOPED_TRACE(request.useGridMethod != 0 ? "grid method" : "mesh method");
    const std::vector<double> first = resultBits(lattice, request, 2);
    for (int repeat = 0; repeat < 20; ++repeat) {
      resultBits(other, request, 2);
      // Alternates between 1 and 2 threads, so the repeats also vary the thread count against the
      // reference taken with 2.
      EXPECT_TRUE(sameBits(resultBits(lattice, request, 1 + repeat % 2), first)) << repeat;
    }
  }
}

// The two threads fail in different ways, so a shared error text could show up as the wrong
// message in one of them.
TEST(CApi, EachThreadReadsItsOwnErrorText) {
  std::string first, second;
  std::thread a([&] {
    const AnalysisRequest request = gridRequest();
    AnalysisResult result;
    kv_analyze_points(nullptr, 0, &request, &result);
    // Copied inside the thread, because kv_last_error gives the text of the thread that calls it;
    // after the join the main thread could not ask for it.
    first = kv_last_error();
  });
  std::thread b([&] {
    kv_analyze_points(nullptr, 0, nullptr, nullptr);
    second = kv_last_error();
  });
  a.join();
  b.join();
  EXPECT_EQ(first, kTooFew);
  EXPECT_EQ(second, "Invalid native API arguments");
}

TEST(CApi, FreshThreadHasAnEmptyErrorText) {
  // The starting value differs from the expected empty string, so the test fails if the thread
  // never assigns it.
  std::string text = "unset";
  std::thread([&] { text = kv_last_error(); }).join();
  EXPECT_EQ(text, "");
}

}  // namespace
