// One way to write a file for the user: into a fresh temporary created
// exclusively in the target's folder, renamed onto the target once whole.
// The target path itself is never opened, so a symlink planted there is
// replaced rather than followed, an older file stays whole until the new one
// is, and a failed write leaves nothing behind. A character device or FIFO
// at the target (/dev/null), or a system link to a stream (/dev/stdout), is
// written in place instead: a rename would replace the device. Shared by the library's writers and the kelvora tool (which compiles this file in too).
#ifndef KELVORA_FILES_OUTPUT_FILE_H
#define KELVORA_FILES_OUTPUT_FILE_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace kelvora::detail {

// The mode open(..., 0666) would give a new file under the process's umask,
// read once (without changing the umask) and kept.
mode_t newFileMode();

// "cannot write PATH: <the reason errno gives>".
std::string cannotWriteText(const std::string& path, int error);

class OutputFile {
 public:
  // Creates the temporary. Failures throw std::system_error (a
  // std::runtime_error) whose text is "cannot write TARGET: reason".
  explicit OutputFile(std::string target);
  ~OutputFile();  // removes the temporary unless committed or kept
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& target() const { return target_; }
  // Empty when the target is a stream written in place.
  const std::string& temporary() const { return temporary_; }

  // On failure the temporary is removed before the throw.
  void write(const char* data, std::size_t size);
  void write(const std::string& text) { write(text.data(), text.size()); }
  void commit();

  // Closes and leaves the temporary where it is (rows kept for the user).
  void keep() noexcept;

 private:
  void fail(int error);

  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool done_ = false;
};

// The whole file at once through an OutputFile.
void writeFileReplacing(const std::string& path, const std::string& bytes);

// For writers that only take a path (PCL's): runs `writeTo` on an in-memory
// file, then writes what it produced to `path` through an OutputFile, so the
// reason of a failure is the system's and no partial file stays.
// `expectedBytes`, about the size written, finds the reason when `writeTo`
// throws without one.
void writeThroughMemory(const std::string& path, std::size_t expectedBytes,
                        const std::function<void(const std::string& memoryPath)>& writeTo);

}  // namespace kelvora::detail

#endif
