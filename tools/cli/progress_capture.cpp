#include "progress_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "output_files.h"

namespace cli {
namespace {

constexpr int kRedrawMilliseconds = 100;
// The library's milestones of a long call: shown even without --verbose.
const std::string kMilestone = "Milestone: ";

std::system_error systemError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

void flushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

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

// Moves `fd` to the write end of a new pipe; returns the read end and keeps a
// duplicate of the original descriptor in `saved`.
int redirectIntoPipe(int fd, int& saved) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw systemError("cannot create a pipe");
  saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(ends[1], fd) < 0) {
    const auto error = systemError("cannot redirect output");
    if (saved >= 0) ::close(saved);
    saved = -1;
    ::close(ends[0]);
    ::close(ends[1]);
    throw error;
  }
  ::close(ends[1]);
  return ends[0];
}

// Splits what arrives on a pipe into lines.
class LineSplitter {
 public:
  template <typename OnLine>
  void feed(const char* data, std::size_t size, OnLine onLine) {
    pending_.append(data, size);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      onLine(pending_.substr(start, end - start));
    }
    pending_.erase(0, start);
  }
  template <typename OnLine>
  void close(OnLine onLine) {
    if (!pending_.empty()) onLine(pending_);
    pending_.clear();
  }

 private:
  std::string pending_;
};

// A few stages mark their start and end on the error stream ("passfilter
// start Cloud: 608"); they are stage lines like those on standard output.
bool isStageMarker(const std::string& line) {
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string::npos) return false;
  const std::string rest = line.substr(space + 1);
  return rest.compare(0, 6, "start ") == 0 || rest == "start" || rest.compare(0, 4, "end ") == 0 ||
         rest == "end";
}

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
  flushStandardStreams();
  outputPipe_ = redirectIntoPipe(STDOUT_FILENO, savedStdout_);
  try {
    // Anything the library writes to standard error would break the display,
    // and some of its stage lines go there too.
    if (statusLine_ || !verbose_) errorPipe_ = redirectIntoPipe(STDERR_FILENO, savedStderr_);
    reader_ = std::thread(&ProgressCapture::forwardLines, this);
  } catch (...) {
    restoreDescriptors();
    throw;
  }
}

ProgressCapture::~ProgressCapture() { finish(); }

void ProgressCapture::setStage(const std::string& stage) {
  std::lock_guard<std::mutex> lock(stageMutex_);
  stage_ = stage;
}

void ProgressCapture::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  restoreDescriptors();  // closes the pipes' write ends: the reader sees their end
  if (reader_.joinable()) reader_.join();
  for (int* fd : {&outputPipe_, &errorPipe_, &savedStdout_, &savedStderr_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ProgressCapture::restoreDescriptors() noexcept {
  flushStandardStreams();
  if (savedStdout_ >= 0) ::dup2(savedStdout_, STDOUT_FILENO);
  if (savedStderr_ >= 0) ::dup2(savedStderr_, STDERR_FILENO);
  if (reader_.joinable()) return;  // the reader still needs the saved descriptors
  for (int* fd : {&outputPipe_, &errorPipe_, &savedStdout_, &savedStderr_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ProgressCapture::forwardLines() {
  LineSplitter outputLines, errorLines;
  bool outputOpen = outputPipe_ >= 0;
  bool errorOpen = errorPipe_ >= 0;
  auto lastDraw = std::chrono::steady_clock::time_point{};
  char buffer[4096];
  while (outputOpen || errorOpen) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen) fds[count++] = {outputPipe_, POLLIN, 0};
    if (errorOpen) fds[count++] = {errorPipe_, POLLIN, 0};
    const int ready = ::poll(fds, count, statusLine_ ? kRedrawMilliseconds : -1);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const bool isOutput = fds[k].fd == outputPipe_;
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (isOutput) {
        const auto onLine = [this](const std::string& line) { handleOutputLine(line); };
        if (got > 0) {
          outputLines.feed(buffer, static_cast<std::size_t>(got), onLine);
        } else {
          outputLines.close(onLine);
          outputOpen = false;
        }
      } else {
        const auto onLine = [this](const std::string& line) { handleErrorLine(line); };
        if (got > 0) {
          errorLines.feed(buffer, static_cast<std::size_t>(got), onLine);
        } else {
          errorLines.close(onLine);
          errorOpen = false;
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (statusLine_ && now - lastDraw >= std::chrono::milliseconds(kRedrawMilliseconds)) {
      drawStatus();
      lastDraw = now;
    }
  }
  clearStatus();
}

void ProgressCapture::writeToLog(const std::string& line) {
  if (logged_) writeRunLogLine(line);
}

void ProgressCapture::handleOutputLine(const std::string& line) {
  writeToLog(line);
  if (!statusLine_ && (verbose_ || line.compare(0, kMilestone.size(), kMilestone) == 0)) {
    writeToStderr(verbose_ ? line + "\n" : "kelvora: " + line.substr(kMilestone.size()) + "\n");
  }
  if (line.find_first_not_of(" \t\r") != std::string::npos) setStage(line);
}

void ProgressCapture::handleErrorLine(const std::string& line) {
  writeToLog(line);
  if (!verbose_ && isStageMarker(line)) {
    setStage(line);
    return;
  }
  clearStatus();
  writeToStderr(line + "\n");
}

void ProgressCapture::drawStatus() {
  std::string stage;
  {
    std::lock_guard<std::mutex> lock(stageMutex_);
    stage = stage_;
  }
  while (!stage.empty() && (stage.back() == ' ' || stage.back() == '\r')) stage.pop_back();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "[%6.1f s] ", seconds);
  std::string text = std::string("kelvora ") + elapsed + stage;
  const unsigned columns = terminalColumns(savedStderr_ >= 0 ? savedStderr_ : STDERR_FILENO);
  if (text.size() >= columns) text.resize(columns - 1);
  writeToStderr("\r\033[K" + text);
  statusShown_ = true;
}

void ProgressCapture::clearStatus() {
  if (!statusShown_) return;
  writeToStderr("\r\033[K");
  statusShown_ = false;
}

void ProgressCapture::writeToStderr(const std::string& text) {
  writeAll(savedStderr_ >= 0 ? savedStderr_ : STDERR_FILENO, text);
}

}  // namespace cli
