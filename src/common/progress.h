// Where the stages write their progress lines. Every stage prints through
// these two streams, never to std::cout or std::cerr directly, so that a host
// can take the lines over (kv_set_progress_callback).
//
// Each thread has its own pair of streams: a line is collected on the thread
// that writes it and handed on whole when its line end arrives, so lines from
// parallel loops never interleave mid-line. Text that has no line end yet when
// the thread ends is handed on as a line of its own.
#ifndef KELVORA_COMMON_PROGRESS_H
#define KELVORA_COMMON_PROGRESS_H

#include <ostream>
#include <string>

namespace kelvora::detail {

// Progress lines meant for standard output.
std::ostream& progressOut();

// Progress lines meant for standard error.
std::ostream& progressErr();

// Lines on progressOut() that start with this mark milestones of a long call
// (a section begun, the edges found) that a host shows its user even when it
// hides the stage lines; the rest of the line is a sentence.
constexpr const char* kMilestoneMark = "Milestone: ";

// Stream numbers handed to a progress sink.
constexpr int kProgressOut = 1;
constexpr int kProgressErr = 2;

// Receives one whole line (without its line end) of stream 1 or 2.
using ProgressSink = void (*)(int stream, const char* line, void* user);

// Routes every later line to `sink`; null restores standard output and
// standard error. Lines are delivered one at a time: when this returns, no
// delivery to the previous sink is still running.
void setProgressSink(ProgressSink sink, void* user) noexcept;

// While alive, keeps the last non-empty line the current thread writes to
// progressErr(); the lines are still delivered as usual. A stage that reports
// a failure only there can hand its reason on in an exception this way.
class ErrorLineRecorder {
 public:
  ErrorLineRecorder() noexcept;
  ~ErrorLineRecorder();
  ErrorLineRecorder(const ErrorLineRecorder&) = delete;
  ErrorLineRecorder& operator=(const ErrorLineRecorder&) = delete;

  const std::string& lastLine() const { return lastLine_; }
  // The last line without the "stageName: " its stage put first.
  std::string lastReason() const;

  // Called for each such line; used by the streams.
  void record(const std::string& line) noexcept;

 private:
  std::string lastLine_;
  ErrorLineRecorder* previous_;
};

}  // namespace kelvora::detail

#endif
