#include "interface/c_boundary.h"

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

}  // namespace kelvora::detail
