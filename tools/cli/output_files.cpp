#include "output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace cli {
namespace {

// What the signal handler prints, prepared beforehand: a handler may only
// call async-signal-safe functions.
constexpr int kSlots = 4;
constexpr std::size_t kNoticeBytes = 4096;
char notices[kSlots][kNoticeBytes];
std::atomic<bool> noticeSet[kSlots];
std::mutex slotMutex;
int openTables = 0;
// Standard error as it was when the first table opened: while a scan runs,
// the progress capture has descriptor 2 read by a thread that dies with us.
std::atomic<int> noticeFd{-1};
struct sigaction previousInterrupt, previousTerminate;

extern "C" void onInterruption(int signal) {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!noticeSet[slot].load()) continue;
    const char* text = notices[slot];
    const int fd = noticeFd.load();
    ssize_t ignored = ::write(fd >= 0 ? fd : STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

int takeSlot(const std::string& notice) {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (noticeSet[slot].load()) continue;
    std::snprintf(notices[slot], kNoticeBytes, "%s", notice.c_str());
    noticeSet[slot].store(true);
    if (openTables++ == 0) {
      noticeFd.store(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
      struct sigaction action {};
      action.sa_handler = onInterruption;
      sigemptyset(&action.sa_mask);
      sigaction(SIGINT, &action, &previousInterrupt);
      sigaction(SIGTERM, &action, &previousTerminate);
    }
    return slot;
  }
  return -1;  // more tables than slots: no notice for this one
}

void releaseSlot(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(slotMutex);
  noticeSet[slot].store(false);
  if (--openTables == 0) {
    sigaction(SIGINT, &previousInterrupt, nullptr);
    sigaction(SIGTERM, &previousTerminate, nullptr);
    const int fd = noticeFd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

std::string cannotWrite(const std::string& path, int error) {
  return "cannot write '" + path + "': " + std::strerror(error);
}

ReplacingFile::ReplacingFile(const std::string& path) : path_(path) {
  if (path_.empty()) return;
  partial_ = path_ + ".partial";
  file_ = std::fopen(partial_.c_str(), "wb");
  if (file_ == nullptr) throw std::runtime_error(cannotWrite(partial_, errno));
  slot_ = takeSlot("\nkelvora: interrupted: " + path_ + " is left as it was; the rows of the " +
                   "scans finished so far are in " + partial_ + "\n");
}

ReplacingFile::~ReplacingFile() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  releaseSlot(slot_);
  std::cerr << "kelvora: " << path_ << " is left as it was; the rows written so far are in "
            << partial_ << std::endl;
}

void ReplacingFile::write(const std::string& text) {
  if (file_ == nullptr) return;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() ||
      std::fflush(file_) != 0) {
    throw std::runtime_error(cannotWrite(partial_, errno));
  }
}

void ReplacingFile::finish() {
  if (file_ == nullptr) return;
  std::FILE* file = file_;
  file_ = nullptr;
  releaseSlot(slot_);
  const bool closed = std::fclose(file) == 0;
  const int error = errno;
  if (!closed || std::rename(partial_.c_str(), path_.c_str()) != 0) {
    const std::string reason = cannotWrite(path_, closed ? errno : error);
    throw std::runtime_error(reason + " (the rows are in " + partial_ + ")");
  }
}

}  // namespace cli
