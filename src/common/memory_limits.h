// Refusing work arrays that could never fit, before a dependency or the
// allocator turns them into an endless swap or a crash.
#ifndef KELVORA_COMMON_MEMORY_LIMITS_H
#define KELVORA_COMMON_MEMORY_LIMITS_H

#include <unistd.h>

#include <limits>
#include <string>

namespace kelvora::detail {

// Installed memory of the machine; "unlimited" when the system cannot tell.
inline double physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return std::numeric_limits<double>::max();
  return static_cast<double>(pages) * static_cast<double>(pageSize);
}

inline std::string gibibytes(double bytes) {
  return std::to_string(bytes / (1024.0 * 1024.0 * 1024.0)) + " GiB";
}

// True when `bytes` (a double, so products of huge counts cannot wrap) is a
// finite amount that the machine's memory could hold.
inline bool fitsInMemory(double bytes) { return bytes <= physicalMemoryBytes(); }

}  // namespace kelvora::detail

#endif
