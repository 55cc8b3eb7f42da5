// Any bytes as an X3P archive: the reader returns points or throws
// std::runtime_error, and never reads out of bounds or unpacks without bound.
//
// The first byte chooses how the rest is used. Even: the bytes are the
// archive, which exercises the zip layer. Odd: the bytes are main.xml, a NUL,
// then the height entry, optionally followed by "VALID:" and the validity
// entry, packed into a fresh archive here. Mutated archive bytes mostly fail
// the zip checksums, so without the second mode the XML and the grid checks
// would hardly be reached.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/files/x3p_builder.h"
#include "files/scan_readers.h"

namespace {

std::string packedArchive(std::string_view input) {
  const std::size_t cut = input.find('\0');
  std::vector<x3p::Entry> entries{{"main.xml", std::string(input.substr(0, cut))}};
  if (cut != std::string_view::npos) {
    std::string_view data = input.substr(cut + 1);
    const std::size_t valid = data.find("VALID:");
    if (valid != std::string_view::npos) {
      entries.push_back({"bindata/valid.bin", std::string(data.substr(valid + 6))});
      data = data.substr(0, valid);
    }
    entries.push_back({"bindata/data.bin", std::string(data)});
  }
  // Stored, not deflated: packing is per input, and deflate's set-up would
  // cost more than the reading under test.
  return x3p::zipArchive(entries, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool packed = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const std::string archive = packed ? packedArchive(input) : std::string(input);
    const kelvora::detail::ScanPoints scan =
        kelvora::detail::readX3pScanBuffer(archive.data(), archive.size(), "fuzz.x3p");
    if (scan.xyz.size() % 3 != 0) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
