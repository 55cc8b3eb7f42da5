// Any bytes as a PCD, PLY or STL file (KELVORA_FUZZ_EXTENSION): the reader
// returns points or throws std::runtime_error, and never reads out of bounds,
// hangs or allocates what the bytes cannot justify. The loaders read paths, so
// each input is written to one file in a folder of this process's own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "files/scan_readers.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = [] {
    std::string folder = "/tmp/kelvora-fuzz-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) std::abort();
    return folder + "/input" KELVORA_FUZZ_EXTENSION;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  try {
    const kelvora::detail::ScanPoints scan =
        kelvora::detail::readPclScanFile(path, KELVORA_FUZZ_EXTENSION, true);
    if (scan.xyz.size() % 3 != 0) __builtin_trap();
    if (scan.columns > 0 && scan.columns * scan.rows != scan.count()) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
