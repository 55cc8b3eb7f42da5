// Progress lines routed to a host callback: whole lines, from any thread,
// and nothing on standard output or standard error meanwhile.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "common/progress.h"
#include "kelvora/kelvora.h"

namespace {

// Appends to lines happen under the mutex because callbacks can overlap. The tests read lines
// without locking, which holds only once the writers have finished, as after parallel_for has
// returned.
struct Collected {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
};

// The user pointer must be the address of a live Collected. emplace_back builds a std::string from
// line, so the stored text no longer depends on the caller's buffer.
void collect(int stream, const char* line, void* user) {
  auto* collected = static_cast<Collected*>(user);
  std::lock_guard<std::mutex> lock(collected->mutex);
  collected->lines.emplace_back(stream, line);
}

// Installs the collecting callback for the lifetime of the object.
class ScopedCallback {
 public:
  // Only the address is registered, so the Collected has to be declared before this object: it
  // then outlives the destructor that takes the callback away.
  explicit ScopedCallback(Collected& collected) { kv_set_progress_callback(collect, &collected); }
  ~ScopedCallback() { kv_set_progress_callback(nullptr, nullptr); }
  // A copy would unregister the callback when it died, while the original was still in scope.
  ScopedCallback(const ScopedCallback&) = delete;
  ScopedCallback& operator=(const ScopedCallback&) = delete;
};

// x runs fastest and each point takes three consecutive doubles, so wavyPatch(60, 50) returns 9000
// values for 3000 points.
std::vector<double> wavyPatch(int nx, int ny) {
  std::vector<double> points;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      points.push_back(0.2 * i);
      points.push_back(0.2 * j);
      points.push_back(0.01 * std::sin(0.7 * i) * std::cos(0.3 * j));
    }
  }
  return points;
}

bool contains(const std::vector<std::pair<int, std::string>>& lines, int stream,
              const std::string& text) {
  // Stream and text must both match exactly, so a fragment, two lines run together or a line on
  // the wrong stream is not found.
  return std::find(lines.begin(), lines.end(), std::make_pair(stream, text)) != lines.end();
}

TEST(ProgressCallback, ReceivesTheAnalysisLinesAndNothingReachesStdout) {
  const std::vector<double> points = wavyPatch(60, 50);
  AnalysisRequest request;
  std::memset(&request, 0, sizeof request);
  request.gridSpacing = 0.0002;
  request.lagCount = 4;
  request.lagWidth = 0.0005;
  request.longCutOff = 0.008;
  request.shortCutOff = 0.0008;
  request.useGridMethod = 1;
  AnalysisResult result;

  Collected collected;
  std::string out, err;
  {
    ScopedCallback callback(collected);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = kv_analyze_points(points.data(), points.size() / 3, &request, &result);
    // Both captures end before the assertion, because a failing ASSERT_EQ returns from the test at
    // once and would leave the streams captured.
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << kv_last_error();
    kv_free_result(&result);
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  const auto& lines = collected.lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::make_pair(1, std::string("CenterPointCloudAndAdjustUnits start ")));
  EXPECT_EQ(lines.back(), std::make_pair(1, std::string("roughnessCalculation End")));
  for (const char* text : {"createDenseGridPointCloud Start  ", "Start  cropPointCloud",
                           "fillHolesInGrid end  ", "Svr parallel for end"}) {
    EXPECT_TRUE(contains(lines, 1, text)) << text;
  }
  for (const auto& [stream, line] : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

TEST(ProgressCallback, LinesFromWorkerThreadsArriveWhole) {
  constexpr int kLines = 400;
  Collected collected;
  {
    ScopedCallback callback(collected);
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    // A grain size of 1 lets the range split down to single lines, so neighbours can be written by
    // different threads at the same time.
    tbb::parallel_for(tbb::blocked_range<int>(0, kLines, 1), [](const tbb::blocked_range<int>& r) {
      for (int k = r.begin(); k != r.end(); ++k) {
        // Written in pieces, so an unbuffered stream would interleave them.
        std::ostream& out = k % 2 == 0 ? kelvora::detail::progressOut()
                                       : kelvora::detail::progressErr();
        out << "line " << k << " part a";
        out << " part b" << std::flush;
        out << " end" << std::endl;
      }
    });
  }
  // 400 entries, together with 400 different texts each found below, leave no room for a duplicate
  // or a fragment.
  ASSERT_EQ(collected.lines.size(), static_cast<std::size_t>(kLines));
  for (int k = 0; k < kLines; ++k) {
    const int stream = k % 2 == 0 ? 1 : 2;
    EXPECT_TRUE(contains(collected.lines, stream,
                         "line " + std::to_string(k) + " part a part b end"))
        << k;
  }
}

TEST(ProgressCallback, NullRestoresStandardOutputAndError) {
  Collected collected;
  // Registered by hand instead of through ScopedCallback, since the reset by null is itself what
  // is tested.
  kv_set_progress_callback(collect, &collected);
  kv_set_progress_callback(nullptr, nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  kelvora::detail::progressOut() << "to stdout" << std::endl;
  kelvora::detail::progressErr() << "to stderr" << std::endl;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to stdout\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
  EXPECT_TRUE(collected.lines.empty());
}

TEST(ErrorLineRecorder, KeepsTheThreadsLastErrorLineAndStillDeliversIt) {
  Collected collected;
  ScopedCallback callback(collected);
  std::string reason;
  {
    kelvora::detail::ErrorLineRecorder recorder;
    kelvora::detail::progressErr() << "loader: first trouble" << std::endl;
    kelvora::detail::progressOut() << "an ordinary line" << std::endl;
    kelvora::detail::progressErr() << "loader: Not a PLY file: a.ply" << std::endl;
    kelvora::detail::progressErr() << std::endl;  // empty lines are not kept
    EXPECT_EQ(recorder.lastLine(), "loader: Not a PLY file: a.ply");
    // The reason drops the text up to the first colon only: "loader: " goes, while the colon after
    // "PLY file" stays.
    reason = recorder.lastReason();
  }
  EXPECT_EQ(reason, "Not a PLY file: a.ply");
  EXPECT_TRUE(contains(collected.lines, 2, "loader: first trouble"));
  EXPECT_TRUE(contains(collected.lines, 1, "an ordinary line"));

  // Without a recorder nothing is kept, and a line from another thread never
  // reaches this thread's recorder.
  kelvora::detail::ErrorLineRecorder later;
  // Joining first means the other thread has written its line before the recorder is read;
  // otherwise an empty result could just mean that it had not run yet.
  std::thread([] { kelvora::detail::progressErr() << "elsewhere: trouble" << std::endl; }).join();
  EXPECT_EQ(later.lastLine(), "");
  EXPECT_EQ(later.lastReason(), "");
}

}  // namespace
