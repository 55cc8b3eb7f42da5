// Files the tool writes for the user stay whole: a table replaces the old one
// only once it is complete, and a file that cannot be written is removed and
// reported with the system's reason.
#ifndef KELVORA_CLI_OUTPUT_FILES_H
#define KELVORA_CLI_OUTPUT_FILES_H

#include <cstdio>
#include <string>

namespace cli {

// "cannot write 'PATH': <the reason errno gives>".
std::string cannotWrite(const std::string& path, int error);

// A table written row by row, flushed after each row, under PATH.partial;
// finish() renames it to PATH, so an older table stays whole until the new
// one is. Until then SIGINT and SIGTERM say on standard error where the rows
// written so far are, and end the tool with the signal. A table left
// unfinished by an error is kept under its partial name, and said so.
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
  std::string partial_;
  std::FILE* file_ = nullptr;
  int slot_ = -1;  // in the interruption notices
};

}  // namespace cli

#endif
