#include "interface/c_boundary.h"

#include "common/memory_limits.h"

namespace kelvora::detail {

std::string& threadErrorText() {
  thread_local std::string text;
  return text;
}

void setThreadErrorText(const char* text) noexcept {
  try {
    threadErrorText() = text;
  } catch (...) {
    threadErrorText().clear();
  }
}

namespace {

struct Translation {
  const char* raised;  // a part of the library's message
  const char* text;    // what the host reads instead
};

// Raised by the point cloud library's plane fit, its organised-cloud
// accessor and the standard containers, in places a scan's shape can reach.
constexpr Translation kTranslations[] = {
    {"number of points < 3",
     "Kelvora cannot fit a plane to the scan: fewer than 3 points remain after thinning on the "
     "grid step (the points coincide or lie on a line, or the grid step is larger than the "
     "scan)"},
    {"Can't use 2D indexing with an unorganized point cloud",
     "Kelvora cannot lay a height grid over the scan: it covers a single row of grid cells "
     "(the points lie on a line, or the grid step is larger than the scan's width)"},
};

// Parts of the std::length_error messages of containers asked to grow beyond
// what can be addressed ("vector::reserve", "cannot create std::vector larger
// than max_size()", "basic_string::_M_create").
constexpr const char* kContainerGrowth[] = {"vector::", "larger than max_size()",
                                            "basic_string::"};

std::string outOfMemoryText(const char* detail) {
  return std::string("Kelvora: not enough memory for the analysis (") + detail +
         "; the process may use " + readableBytes(usableMemoryBytes()) +
         ", the smaller of the machine's memory and its address-space limit)";
}

}  // namespace

std::string hostErrorText(const std::string& message) {
  for (const Translation& translation : kTranslations) {
    if (message.find(translation.raised) != std::string::npos) return translation.text;
  }
  for (const char* growth : kContainerGrowth) {
    if (message.find(growth) != std::string::npos) {
      return outOfMemoryText(
          "an array larger than any the process can address: a count in the request is "
          "negative or too large");
    }
  }
  return message;
}

void setOutOfMemoryText() noexcept {
  try {
    threadErrorText() = outOfMemoryText("an allocation failed");
  } catch (...) {
    setThreadErrorText("Kelvora: not enough memory for the analysis");
  }
}

void setThreadErrorFrom(const std::exception& error) noexcept {
  try {
    threadErrorText() = hostErrorText(error.what());
  } catch (...) {
    setThreadErrorText(error.what());
  }
}

bool acceptPointArguments(const double* points, std::uint64_t count,
                          std::initializer_list<const void*> required) noexcept {
  bool given = points != nullptr || count == 0;
  for (const void* record : required) given = given && record != nullptr;
  if (!given) setThreadErrorText("Invalid native API arguments");
  return given;
}

}  // namespace kelvora::detail
