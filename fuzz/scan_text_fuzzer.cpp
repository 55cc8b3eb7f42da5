// Any bytes as a text scan: the reader returns points or throws
// std::runtime_error, and never reads out of bounds or hangs.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "files/scan_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const kelvora::detail::ScanPoints scan = kelvora::detail::readTextScan(in, "fuzz.txt");
    if (scan.xyz.size() % 3 != 0) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
