// Pictures of analysis results. The Python package draws them
// (python -m kelvora.plot), so the tool and Python hosts share one drawing;
// the tool hands the results over in a temporary JSON-lines file.
//
// The interpreter is $KELVORA_PYTHON, else /usr/bin/python3. The package is
// looked up in $KELVORA_PYTHONPATH, then in the installed tree beside the
// tool (share/kelvora/python), then in the source tree the tool was built from.
#ifndef KELVORA_CLI_PICTURES_H
#define KELVORA_CLI_PICTURES_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "output_files.h"

#include "scan_analysis.h"

namespace cli {

// Throws std::runtime_error naming what is missing when Python, the kelvora
// package or matplotlib cannot be used, so that a long run fails before its
// analyses rather than after them.
void checkPictureSupport();

// Throws std::runtime_error with the reason when the picture of one scan
// could not be written to `plotArgument` (a file whose folder is missing or
// not writable), so that the analysis is not run in vain.
void checkPictureTarget(const std::string& plotArgument);

// Where the picture of one scan goes: `plotArgument` itself, or
// "<scan file name>.png" inside it when it is a folder.
std::string picturePath(const std::string& plotArgument, const std::string& scanPath);

// Collects results, then has one Python process draw them all.
class PictureJob {
 public:
  // Throws std::runtime_error when no temporary file can be created.
  PictureJob();
  ~PictureJob();  // removes the temporary file
  PictureJob(const PictureJob&) = delete;
  PictureJob& operator=(const PictureJob&) = delete;

  void add(const AnalysisReport& report, const std::string& pngPath);
  std::size_t size() const { return count_; }

  // Draws every picture added; throws std::runtime_error with Python's own
  // message when drawing fails.
  void draw();

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<InterruptionGuard> guard_;  // removes the file if the tool is ended
  std::size_t count_ = 0;
};

// Draws one result at once; prints where the picture went on standard error.
void drawPicture(const AnalysisReport& report, const std::string& pngPath);

}  // namespace cli

#endif
