// Refusing work arrays that could never fit, before a dependency or the
// allocator turns them into an endless swap, a crash or a bare bad_alloc.
#ifndef KELVORA_COMMON_MEMORY_LIMITS_H
#define KELVORA_COMMON_MEMORY_LIMITS_H

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace kelvora::detail {

// Installed memory of the machine; "unlimited" when the system cannot tell.
inline double physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return std::numeric_limits<double>::max();
  return static_cast<double>(pages) * static_cast<double>(pageSize);
}

// The process's address-space limit (ulimit -v, a container's or a host's
// setrlimit); "unlimited" when none is set.
inline double addressSpaceLimitBytes() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<double>::max();
  }
  return static_cast<double>(limit.rlim_cur);
}

// The memory this process may use: the smaller of the machine's memory and
// its address-space limit. Beyond the first it swaps without end, beyond the
// second every allocation fails.
inline double usableMemoryBytes() {
  return std::min(physicalMemoryBytes(), addressSpaceLimitBytes());
}

// "812 bytes", "3.4 kB", "5.3 GB", "2.1e+04 TB": three significant digits
// at most, in decimal units.
inline std::string readableBytes(double bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
  char text[64];
  if (!(bytes >= 1000.0)) {
    std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    return text;
  }
  double value = bytes / 1000.0;
  int unit = 0;
  while (value >= 1000.0 && unit < 3) {
    value /= 1000.0;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.3g %s", value, kUnits[unit]);
  return text;
}

// True when `bytes` (a double, so products of huge counts cannot wrap) is a
// finite amount that the process may allocate (usableMemoryBytes).
inline bool fitsInMemory(double bytes) { return bytes <= usableMemoryBytes(); }

// The text of a refusal: "not enough memory for <what>: 5.3 GB needed,
// 1.2 GB available".
inline std::string notEnoughMemoryText(const std::string& what, double bytes) {
  return "not enough memory for " + what + ": " + readableBytes(bytes) + " needed, " +
         readableBytes(usableMemoryBytes()) + " available";
}

// Refuses, with std::runtime_error and notEnoughMemoryText, an allocation of
// `bytes` (everything a stage holds at once, copies included) that the
// process may not make.
inline void requireMemory(double bytes, const std::string& what) {
  if (!fitsInMemory(bytes)) throw std::runtime_error(notEnoughMemoryText(what, bytes));
}

}  // namespace kelvora::detail

#endif
