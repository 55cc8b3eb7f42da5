#include "files/output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kelvora::detail {
namespace {

// umask() can only be read by setting it, which races with threads creating
// files; the kernel also reports it in /proc/self/status.
mode_t readUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 6, "Umask:") == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The folder part of `path` with its separator ("" for a bare name).
std::string folderPrefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string namePart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 0, or the errno of the failed write.
int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whether the target is a stream to write as it is. A device or FIFO named
// by the user is; so are the system's links to streams (/dev/stdout leads
// into /proc). Any other symlink is replaced, never followed.
bool isStreamTarget(const std::string& target) {
  struct stat entry {};
  if (::lstat(target.c_str(), &entry) != 0) return false;
  if (!S_ISLNK(entry.st_mode)) return !S_ISREG(entry.st_mode) && !S_ISDIR(entry.st_mode);
  std::string absolute = target;
  if (!startsWith(target, "/")) {
    char folder[4096];
    if (::getcwd(folder, sizeof folder) == nullptr) return false;
    absolute = std::string(folder) + "/" + target;
  }
  return startsWith(absolute, "/dev/") || startsWith(absolute, "/proc/");
}

}  // namespace

mode_t newFileMode() {
  static const mode_t mode = 0666 & ~readUmask();
  return mode;
}

std::string cannotWriteText(const std::string& path, int error) {
  return "cannot write " + path + ": " + std::strerror(error);
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  // A stream the user names (/dev/null, /dev/stdout, a FIFO) is written as it
  // is: renaming onto it would replace the device. Block devices never are.
  if (isStreamTarget(target_)) {
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && S_ISBLK(existing.st_mode)) {
      throw std::runtime_error("cannot write " + target_ + ": it is a block device");
    }
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + target_);
    return;
  }
  std::string pattern = folderPrefix(target_) + namePart(target_) + ".partial-XXXXXX";
  newFileMode();  // read before the first file of the run exists
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + target_);
  temporary_ = pattern;
  // mkstemp creates the file private; the user's umask decides, as for any
  // file the user creates.
  if (::fchmod(fd_, newFileMode()) != 0) fail(errno);
}

OutputFile::~OutputFile() {
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::fail(int error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  done_ = true;
  throw std::system_error(error, std::generic_category(), "cannot write " + target_);
}

void OutputFile::write(const char* data, std::size_t size) {
  if (done_) throw std::logic_error("write after the file was finished: " + target_);
  if (const int error = writeAll(fd_, data, size); error != 0) fail(error);
}

void OutputFile::commit() {
  if (done_) throw std::logic_error("file finished twice: " + target_);
  // Close reports errors that a network or quota-limited file system defers.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  if (temporary_.empty()) {  // a stream, written in place
    done_ = true;
    return;
  }
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
  done_ = true;
}

void OutputFile::keep() noexcept {
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  done_ = true;
}

void writeFileReplacing(const std::string& path, const std::string& bytes) {
  OutputFile file(path);
  file.write(bytes);
  file.commit();
}

void writeThroughMemory(const std::string& path, std::size_t expectedBytes,
                        const std::function<void(const std::string& memoryPath)>& writeTo) {
  const int memory = ::memfd_create("kelvora-output", MFD_CLOEXEC);
  if (memory < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{memory};
  // Created before the writer runs, so a folder that cannot take the file
  // is named with its reason rather than after the work.
  OutputFile file(path);
  try {
    writeTo("/proc/self/fd/" + std::to_string(memory));
  } catch (const std::exception& error) {
    // The writer names only its own step; asking for the room it needed
    // gives the system's reason (a file size limit, memory).
    const int reason = ::posix_fallocate(memory, 0, static_cast<off_t>(expectedBytes));
    if (reason != 0) throw std::system_error(reason, std::generic_category(), "cannot write " + path);
    throw std::runtime_error("cannot write " + path + ": " + error.what());
  }
  std::vector<char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(memory, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    if (got == 0) break;
    file.write(buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  file.commit();
}

}  // namespace kelvora::detail
