// Keeps standard output for results: while a capture is alive, everything the
// library writes to file descriptor 1 (its stage lines) goes to the log file,
// and with --verbose to standard error; otherwise it is dropped, so that
// standard error holds warnings and errors only. On a terminal, standard
// error shows a one-line display of the latest stage line and the elapsed
// time.
#ifndef KELVORA_CLI_PROGRESS_CAPTURE_H
#define KELVORA_CLI_PROGRESS_CAPTURE_H

#include <chrono>
#include <cstdio>
#include <memory>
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

  // The tool's own stage, shown until the library prints its next line.
  void setStage(const std::string& stage);

  // Restores standard output (and standard error) and waits until every
  // captured line is written. Safe to call more than once.
  void finish() noexcept;

 private:
  void forwardLines();
  void handleOutputLine(const std::string& line);
  void handleErrorLine(const std::string& line);
  void drawStatus();
  void clearStatus();
  void writeToStderr(const std::string& text);
  void restoreDescriptors() noexcept;

  void writeToLog(const std::string& line);

  const bool logged_;
  const bool statusLine_;
  const bool verbose_;
  const std::chrono::steady_clock::time_point start_;
  int savedStdout_ = -1;
  int savedStderr_ = -1;  // only while standard error is captured (status line)
  int outputPipe_ = -1;   // read ends
  int errorPipe_ = -1;
  std::thread reader_;
  std::mutex stageMutex_;
  std::string stage_;
  bool statusShown_ = false;
  bool finished_ = false;
};

// Whether standard error is a terminal that can show the one-line display.
bool stderrIsTerminal();

}  // namespace cli

#endif
