#include "common/progress.h"

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace kelvora::detail {
namespace {

struct SinkSlot {
  ProgressSink sink = nullptr;
  void* user = nullptr;
};

// Recursive so that a sink that prints through these streams itself, or that
// replaces the sink, does not deadlock on its own thread.
std::recursive_mutex& deliveryMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

SinkSlot& sinkSlot() {
  static SinkSlot slot;
  return slot;
}

// One line at a time, under the lock: a host sees whole lines in one order,
// and after setProgressSink returns the old sink is no longer called.
void deliver(int stream, const std::string& line) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(deliveryMutex());
    const SinkSlot slot = sinkSlot();
    if (slot.sink != nullptr) {
      slot.sink(stream, line.c_str(), slot.user);
      return;
    }
    std::ostream& out = stream == kProgressErr ? std::cerr : std::cout;
    out << line << '\n';
    out.flush();
  } catch (...) {
    // Progress output must never end an analysis.
  }
}

// The recorder of the current thread's standard-error lines, if any.
thread_local ErrorLineRecorder* activeRecorder = nullptr;

void recordErrorLine(const std::string& line) noexcept {
  if (activeRecorder != nullptr) activeRecorder->record(line);
}

// Collects the characters of one thread's stream until a line end.
class LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(int stream) : stream_(stream) {}
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() override {
    if (!pending_.empty()) deliver(stream_, pending_);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    put(traits_type::to_char_type(ch));
    return ch;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize k = 0; k < count; ++k) put(text[k]);
    return count;
  }

 private:
  void put(char ch) {
    if (ch != '\n') {
      pending_ += ch;
      return;
    }
    if (stream_ == kProgressErr && !pending_.empty()) recordErrorLine(pending_);
    deliver(stream_, pending_);
    pending_.clear();
  }

  const int stream_;
  std::string pending_;
};

// A stream with its own line buffer, one per thread and stream number.
class ProgressStream {
 public:
  explicit ProgressStream(int stream) : buffer_(stream), out_(&buffer_) {}
  std::ostream& stream() { return out_; }

 private:
  LineBuffer buffer_;
  std::ostream out_;
};

}  // namespace

ErrorLineRecorder::ErrorLineRecorder() noexcept : previous_(activeRecorder) {
  activeRecorder = this;
}

ErrorLineRecorder::~ErrorLineRecorder() { activeRecorder = previous_; }

void ErrorLineRecorder::record(const std::string& line) noexcept {
  try {
    lastLine_ = line;
  } catch (...) {
    lastLine_.clear();
  }
}

std::string ErrorLineRecorder::lastReason() const {
  const std::size_t colon = lastLine_.find(": ");
  const bool prefixed = colon != std::string::npos && colon > 0 &&
                        lastLine_.find_first_of(" \t") > colon;
  return prefixed ? lastLine_.substr(colon + 2) : lastLine_;
}

std::ostream& progressOut() {
  thread_local ProgressStream out(kProgressOut);
  return out.stream();
}

std::ostream& progressErr() {
  thread_local ProgressStream err(kProgressErr);
  return err.stream();
}

void setProgressSink(ProgressSink sink, void* user) noexcept {
  std::lock_guard<std::recursive_mutex> lock(deliveryMutex());
  sinkSlot() = SinkSlot{sink, user};
}

}  // namespace kelvora::detail
