// Keeps standard output for results: while a capture is alive, the library's
// progress lines (kv_set_progress_callback) go to the log file, and with
// --verbose to standard error; otherwise they are dropped, so that standard
// error holds warnings and errors only. On a terminal, standard error shows a
// one-line display of the stage the library is in, named for a user, and the
// elapsed time.
#ifndef KELVORA_CLI_PROGRESS_CAPTURE_H
#define KELVORA_CLI_PROGRESS_CAPTURE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "options.h"

namespace cli {

class ProgressCapture {
 public:
  // `output.logPath` empty: no log. On a terminal the one-line display is
  // drawn instead of printing the lines on standard error. Every capture of
  // a run writes to the run's one log (output_files.h), which replaces the
  // old log only when the run ends.
  explicit ProgressCapture(const OutputSettings& output);
  ~ProgressCapture();
  ProgressCapture(const ProgressCapture&) = delete;
  ProgressCapture& operator=(const ProgressCapture&) = delete;

  // The tool's own stage, shown until the library enters its next one.
  void setStage(const std::string& stage);

  // Gives the library's lines back to standard output and standard error
  // and clears the display. Safe to call more than once.
  void finish() noexcept;

  // The progress callback a capture installs: hands a line to the capture
  // alive, or to the standard stream it was meant for when none is. A host
  // callback of the tool's own (the recipe's) passes its lines on here and
  // reinstalls it when done.
  static void route(int stream, const char* line, void* unused) noexcept;

 private:
  void handleOutputLine(const std::string& line);
  void handleErrorLine(const std::string& line);
  void tick();
  void drawStatus();
  void clearStatus();
  void writeToLog(const std::string& line);

  const bool logged_;
  const bool statusLine_;
  const bool verbose_;
  const std::chrono::steady_clock::time_point start_;
  // Guards the stage, the display and standard error: lines arrive on the
  // library's threads while the ticker redraws.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  std::string stage_;
  bool statusShown_ = false;
  bool finished_ = false;
};

// Whether standard error is a terminal that can show the one-line display.
bool stderrIsTerminal();

}  // namespace cli

#endif
