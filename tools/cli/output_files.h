// Files the tool writes for the user stay whole: each goes through
// kelvora::detail::OutputFile (an exclusive temporary beside the target,
// renamed into place), an older file stays whole until the new one is, and a
// file that cannot be written is removed and reported with the system's
// reason. No output may be an input of the same run or another output.
#ifndef KELVORA_CLI_OUTPUT_FILES_H
#define KELVORA_CLI_OUTPUT_FILES_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/output_file.h"
#include "options.h"

namespace cli {

// "cannot write 'PATH': <the reason errno gives>".
std::string cannotWrite(const std::string& path, int error);

// While alive, SIGINT and SIGTERM end the tool only after `temporary` is
// dealt with: with a notice, the notice is printed and the file kept (rows
// the user may want); without one, the file is removed.
class InterruptionGuard {
 public:
  explicit InterruptionGuard(const std::string& temporary, const std::string& notice = "");
  ~InterruptionGuard();
  InterruptionGuard(const InterruptionGuard&) = delete;
  InterruptionGuard& operator=(const InterruptionGuard&) = delete;

 private:
  int slot_ = -1;
};

// A child that SIGINT or SIGTERM to the tool is passed on to, so that it can
// clean up too; -1: none.
void setChildToSignal(pid_t child);

// A whole file through an OutputFile that a signal removes; throws
// std::runtime_error "cannot write 'PATH': reason".
class WholeFile {
 public:
  explicit WholeFile(const std::string& path);
  void write(const char* data, std::size_t size);
  void write(const std::string& text) { write(text.data(), text.size()); }
  void commit();

 private:
  std::string path_;
  std::unique_ptr<kelvora::detail::OutputFile> file_;
  std::unique_ptr<InterruptionGuard> guard_;
};

// A table written row by row under an exclusive temporary beside PATH;
// finish() renames it to PATH, so an older table stays whole until the new
// one is. Until then SIGINT and SIGTERM say on standard error where the rows
// written so far are, and end the tool with the signal. A table left
// unfinished by another error is kept under its temporary name, and said so;
// one whose own write failed is removed.
class ReplacingFile {
 public:
  explicit ReplacingFile(const std::string& path);  // empty: writes nothing
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  void write(const std::string& text);  // throws std::runtime_error with the reason
  void finish();                        // throws std::runtime_error with the reason

 private:
  std::string path_;
  std::unique_ptr<kelvora::detail::OutputFile> file_;
  std::unique_ptr<InterruptionGuard> guard_;
};

// The run's --log file: one temporary for the whole run, renamed onto the
// log only by finishRunLog(), so an older log stays whole when the run is
// killed or its log cannot be written.
void openRunLog(const std::string& path);  // once per run; throws "cannot write log file 'x': ..."
void writeRunLogLine(const std::string& line);  // a failure is kept for finishRunLog()
// Renames the log into place; returns why the log could not be written, or
// "" when it was (or none was asked for).
std::string finishRunLog();

// Refuses (UsageError, exit status 2) a command whose outputs include one of
// its inputs or name one file twice; `inputs` are the scan files it reads.
void checkOutputsAgainstInputs(const Command& command, const std::vector<std::string>& inputs);

}  // namespace cli

#endif
