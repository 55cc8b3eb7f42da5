/*
 * Turns the library's progress lines into log lines, messages on standard error and the name of
 * the stage shown to the user. The library calls route with a line; route finds the live capture
 * through activeCapture and, holding its mutex_, passes the line to the output or the error
 * handler, which may change stage_. On a terminal, a ticker thread takes the same mutex_ to redraw
 * the stage and the elapsed time. The constructor publishes the capture before installing the
 * callback, and finish takes down the callback, the pointer, the thread and the display in that
 * order.
 */
#include "progress_capture.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelvora/kelvora.h"
#include "output_files.h"

namespace cli {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);
// The library's milestones of a long call: shown even without --verbose.
const std::string kMilestone = "Milestone: ";

// The capture the library's lines go to; one at a time.
std::atomic<ProgressCapture*> activeCapture{nullptr};

// write may take only part of the text, so the loop moves on by what was accepted and retries when
// a signal interrupts it. After another failure the rest is dropped.
void writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void writeToStderr(const std::string& text) { writeAll(STDERR_FILENO, text); }

// A few stages mark their start and end on the error stream ("passfilter
// start Cloud: 608"); they are stage lines like those on standard output.
bool isStageMarker(const std::string& line) {
  // Needs a name before the first space: "passfilter start Cloud: 608" leaves "start Cloud: 608",
  // which counts, while a line saying "starting" after the name does not.
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string::npos) return false;
  const std::string rest = line.substr(space + 1);
  return rest.compare(0, 6, "start ") == 0 || rest == "start" || rest.compare(0, 4, "end ") == 0 ||
         rest == "end";
}

// The library names its stages after its functions ("samplePointsFromMesh
// start size: 5120"); the display says what they do. A line of no stage
// here leaves the stage shown as it is.
std::string stageName(std::string line) {
  // Some stages say "Start  cropPointCloud".
  if (line.compare(0, 6, "Start ") == 0) line.erase(0, line.find_first_not_of(' ', 6));
  // The first matching row wins, so a longer name must stand above a shorter one that would also
  // match it.
  static const std::pair<const char*, const char*> kStages[] = {
      {"Reading scan file", "reading the scan"},
      {"LoadInputFromFile", "reading the scan"},
      {"loadAsciCloud", "reading the scan"},
      {"loading stlInput", "reading the scan"},
      {"CenterPointCloudAndAdjustUnits", "centring the scan"},
      {"StatOutlierRemoval", "removing outliers"},
      {"VoxelGridDownsample", "thinning the points"},
      {"PCAcalc", "levelling the scan"},
      {"transformPc", "levelling the scan"},
      {"cropPointCloud", "cropping the grid"},
      {"createDenseMesh", "meshing the surface"},
      {"denseMesh", "meshing the surface"},
      {"createMeshBezier", "meshing the surface"},
      {"deleteLargeTriangles", "meshing the surface"},
      {"samplePointsFromMesh", "sampling the height grid"},
      {"sampleHeightField", "sampling the height grid"},
      {"createDenseGridPointCloud", "sampling the height grid"},
      {"checkForMissingPoints", "finding holes"},
      {"fillHolesInGrid", "filling holes"},
      {"fillHolesHarmonically", "filling holes"},
      {"determineKernelSizeFromCutOff", "filtering (lambda_s, lambda_c)"},
      {"crateGaussFilterKernel", "filtering (lambda_s, lambda_c)"},
      {"applyFilterKernelToPc", "filtering (lambda_s, lambda_c)"},
      {"applyFilterCloud", "filtering (lambda_s, lambda_c)"},
      {"passfilter", "filtering (lambda_s, lambda_c)"},
      {"GridFilter", "filtering (lambda_s, lambda_c)"},
      {"filterSortLong", "filtering (lambda_s, lambda_c)"},
      {"roughnessCalculation", "computing Sa and Sq"},
      {"prepareVariogramCalculation", "computing the variogram"},
      {"CreateEvaluationLengthMatrix", "computing the variogram"},
      {"calcVariogramFromPCParallel", "computing the variogram"},
      {"Svr parallel", "computing the variogram"},
      {"estimateNormalsCGAL", "estimating normals"},
      {"checkNormalOrientation", "estimating normals"},
      {"globalMeshingVariogram", "building the form mesh"},
      {"gcreateGaussGridMesh", "building the form mesh"},
      {"remesh", "remeshing the form"},
      {"formRemoval", "distances to the form"},
      {"calcDistFromLocalGauss", "distances to the form"},
      {"ParallelDistance", "distances to the form"},
      {"DetermineEdgesAndCluster", "finding edges and sections"},
      {"EdgeDetection", "finding edges and sections"},
      {"clusterCloud", "finding edges and sections"},
      {"RoughnessCalcCluster", "measuring the sections"},
      {"createTable", "writing the results table"},
  };
  for (const auto& [prefix, name] : kStages) {
    const std::size_t length = std::strlen(prefix);
    // The whole function name: "remesh" is not "remeshAll", but
    // "passfilter" is "passfilter2D".
    if (line.compare(0, length, prefix) == 0 &&
        (line.size() == length || !std::islower(static_cast<unsigned char>(line[length])))) {
      return name;
    }
  }
  // Empty means no known stage; the handlers then keep the previous stage_.
  return {};
}

// Falls back to 80 columns when the size is unknown or reported as 0, so the result is at least 1
// and drawStatus can subtract 1 from it.
unsigned terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

ProgressCapture::ProgressCapture(const OutputSettings& output)
    : logged_(!output.logPath.empty()),
      statusLine_(stderrIsTerminal()),
      verbose_(output.verbose),
      start_(std::chrono::steady_clock::now()) {
  if (logged_) openRunLog(output.logPath);
  // Lines shown from here on go out through write, past the stdio buffers. Text still buffered
  // would otherwise appear after them.
  std::fflush(stdout);
  std::fflush(stderr);
  activeCapture.store(this);
  kv_set_progress_callback(&ProgressCapture::route, nullptr);
  // Started last, when the members the thread reads are initialised; stage_ and finished_ are
  // declared after ticker_.
  if (statusLine_) ticker_ = std::thread(&ProgressCapture::tick, this);
}

ProgressCapture::~ProgressCapture() { finish(); }

void ProgressCapture::setStage(const std::string& stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = stage;
}

// The first call does the work and later ones return early, so the destructor may follow an
// explicit call. mutex_ is not held while the callback is removed or the thread joined: route and
// tick both need it to complete.
void ProgressCapture::finish() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    // Set under mutex_, so the ticker cannot test the flag, miss the notification and then sleep
    // out its interval.
    finished_ = true;
  }
  // Once this returns the library delivers no more lines here.
  kv_set_progress_callback(nullptr, nullptr);
  activeCapture.store(nullptr);
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  // With the ticker joined, nothing can redraw the line after it is cleared.
  std::lock_guard<std::mutex> lock(mutex_);
  clearStatus();
}

// Stream 2 means standard error; other values are treated as standard output. Exceptions stop
// here, because the caller is library code.
void ProgressCapture::route(int stream, const char* line, void* /*unused*/) noexcept {
  try {
    ProgressCapture* capture = activeCapture.load();
    if (capture == nullptr) {
      // The newline is joined to the text first, so that a line normally goes out in one write and
      // lines from several threads are less likely to mix.
      writeAll(stream == 2 ? STDERR_FILENO : STDOUT_FILENO, std::string(line) + "\n");
      return;
    }
    std::lock_guard<std::mutex> lock(capture->mutex_);
    if (stream == 2) {
      capture->handleErrorLine(line);
    } else {
      capture->handleOutputLine(line);
    }
  } catch (...) {
    // A line that cannot be shown is no reason to stop the library's stage.
  }
}

void ProgressCapture::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!finished_) {
    drawStatus();
    // Waiting releases mutex_, which lets lines be handled between redraws. finish ends the wait
    // early.
    wake_.wait_for(lock, kRedraw, [this] { return finished_; });
  }
}

void ProgressCapture::writeToLog(const std::string& line) {
  if (logged_) writeRunLogLine(line);
}

void ProgressCapture::handleOutputLine(const std::string& line) {
  writeToLog(line);
  const bool milestone = line.compare(0, kMilestone.size(), kMilestone) == 0;
  // With a status line on screen nothing is printed here, even with verbose set. Otherwise verbose
  // prints the line unchanged, and without it "Milestone: Loading" becomes "kelvora: Loading".
  if (!statusLine_ && (verbose_ || milestone)) {
    writeToStderr(verbose_ ? line + "\n" : "kelvora: " + line.substr(kMilestone.size()) + "\n");
  }
  // A milestone's own text becomes the stage; other lines must match the table in stageName.
  const std::string stage = milestone ? line.substr(kMilestone.size()) : stageName(line);
  if (!stage.empty()) stage_ = stage;
}

void ProgressCapture::handleErrorLine(const std::string& line) {
  writeToLog(line);
  // Without verbose, a marker only updates the stage, even one the table does not know. With
  // verbose it is printed like a warning and leaves the stage alone.
  if (!verbose_ && isStageMarker(line)) {
    const std::string stage = stageName(line);
    if (!stage.empty()) stage_ = stage;
    return;
  }
  // Removes the status first, or the message would be written onto the end of it. The ticker draws
  // it again at its next turn.
  clearStatus();
  writeToStderr(line + "\n");
}

void ProgressCapture::drawStatus() {
  std::string stage = stage_;
  while (!stage.empty() && (stage.back() == ' ' || stage.back() == '\r')) stage.pop_back();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char elapsed[32];
  // The fixed width keeps the stage from shifting as time grows: 12.34 seconds gives "[  12.3 s]
  // ".
  std::snprintf(elapsed, sizeof elapsed, "[%6.1f s] ", seconds);
  std::string text = std::string("kelvora ") + elapsed + stage;
  const unsigned columns = terminalColumns(STDERR_FILENO);
  // Keeps the last column free, so 80 columns allow 79 bytes. A wrapped line would leave its first
  // row behind, since the erase sequence clears only the row the cursor is on.
  if (text.size() >= columns) text.resize(columns - 1);
  writeToStderr("\r\033[K" + text);
  statusShown_ = true;
}

void ProgressCapture::clearStatus() {
  // Without a drawn status no escape sequence is written, which keeps redirected error output
  // plain.
  if (!statusShown_) return;
  writeToStderr("\r\033[K");
  statusShown_ = false;
}

}  // namespace cli
