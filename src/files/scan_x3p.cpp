#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <pugixml.hpp>
#include <zip.h>

#include "common/units.h"
#include "common/memory_limits.h"
#include "files/scan_readers.h"

// An X3P file is a zip archive holding main.xml, which describes the grid and
// names the binary entries of heights and, optionally, of the validity bits.
// Everything in it is outside input: the sizes the XML declares are only
// believed once the zip directory agrees, and no entry is unpacked beyond the
// size the grid needs, so a forged directory or a deflate bomb costs at most
// one read buffer.

namespace kelvora::detail {
namespace {

using kelvora::units::kMetresToMillimetres;
// The metadata of a binary-linked X3P is a few kilobytes.
constexpr zip_uint64_t kMaxXmlBytes = 16u << 20;
constexpr std::size_t kReadChunkBytes = 1u << 20;
// md5checksum.hex holds one digest and perhaps the file's name.
constexpr zip_uint64_t kMaxChecksumBytes = 4096;
// Grid sides are stored as 32-bit counts by the writers; larger ones are forged.
constexpr std::uint64_t kMaxGridSide = std::numeric_limits<std::uint32_t>::max();

class X3pError : public std::runtime_error {
 public:
  X3pError(const std::string& name, const std::string& what)
      : std::runtime_error("Kelvora X3P file '" + name + "': " + what) {}
};

// ---------------------------------------------------------------- zip access

struct ZipDiscard {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

// Owns a zip_error_t for the calls that report through one.
class ZipErrorText {
 public:
  ZipErrorText() { zip_error_init(&error_); }
  ~ZipErrorText() { zip_error_fini(&error_); }
  ZipErrorText(const ZipErrorText&) = delete;
  ZipErrorText& operator=(const ZipErrorText&) = delete;
  zip_error_t* get() { return &error_; }
  std::string text() { return zip_error_strerror(&error_); }

 private:
  zip_error_t error_;
};

// Takes over `source` (also when opening fails).
ZipHandle openArchive(zip_source_t* source, const std::string& name, ZipErrorText& error) {
  if (source == nullptr) throw X3pError(name, "cannot be opened: " + error.text());
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, error.get());
  if (zip == nullptr) {
    zip_source_free(source);
    throw X3pError(name, "not a readable zip archive: " + error.text());
  }
  return ZipHandle(zip);
}

struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  zip_uint64_t declaredSize = 0;
};

Entry statEntry(zip_t* zip, zip_uint64_t index, const std::string& entryName,
                const std::string& name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    throw X3pError(name, "the size of '" + entryName + "' cannot be read: " + zip_strerror(zip));
  }
  return {index, entryName, stat.size};
}

Entry findEntry(zip_t* zip, const std::string& entryName, const std::string& name) {
  const zip_int64_t index = zip_name_locate(zip, entryName.c_str(), 0);
  if (index < 0) throw X3pError(name, "the archive has no entry '" + entryName + "'");
  return statEntry(zip, static_cast<zip_uint64_t>(index), entryName, name);
}

// main.xml sits at the top of the archive, or, when an archiving tool added a
// folder around everything, inside one folder; the resource forks macOS adds
// under "__MACOSX/" are not X3P content.
Entry findMainXml(zip_t* zip, const std::string& name) {
  const zip_int64_t top = zip_name_locate(zip, "main.xml", 0);
  if (top >= 0) return statEntry(zip, static_cast<zip_uint64_t>(top), "main.xml", name);
  const zip_int64_t entries = zip_get_num_entries(zip, 0);
  std::vector<std::pair<zip_uint64_t, std::string>> found;
  for (zip_int64_t k = 0; k < entries; ++k) {
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(k), 0);
    if (raw == nullptr) continue;
    const std::string_view entry(raw);
    const std::size_t slash = entry.find('/');
    if (slash != std::string_view::npos && entry.substr(slash + 1) == "main.xml" &&
        entry.substr(0, slash) != "__MACOSX") {
      found.emplace_back(static_cast<zip_uint64_t>(k), std::string(entry));
    }
  }
  if (found.empty()) throw X3pError(name, "no main.xml in the archive");
  if (found.size() > 1) throw X3pError(name, "more than one main.xml in the archive");
  return statEntry(zip, found[0].first, found[0].second, name);
}

// Unpacks exactly `expected` bytes of an entry whose directory size has been
// checked, handing them on in chunks, and refuses an entry that ends early or
// would unpack to more: the directory's sizes may lie, the stream decides.
template <typename Consume>
void unpackExactly(zip_t* zip, const Entry& entry, zip_uint64_t expected, const std::string& name,
                   Consume consume) {
  ZipFileHandle file(zip_fopen_index(zip, entry.index, 0));
  if (!file) {
    throw X3pError(name, "'" + entry.name + "' cannot be unpacked: " + zip_strerror(zip));
  }
  std::vector<unsigned char> chunk(
      static_cast<std::size_t>(std::min<zip_uint64_t>(expected, kReadChunkBytes)) + 1);
  zip_uint64_t done = 0;
  while (done < expected) {
    const zip_uint64_t want = std::min<zip_uint64_t>(expected - done, chunk.size() - 1);
    const zip_int64_t got = zip_fread(file.get(), chunk.data(), want);
    if (got < 0) {
      throw X3pError(name, "'" + entry.name + "' cannot be unpacked: " +
                               zip_file_strerror(file.get()));
    }
    if (got == 0) {
      throw X3pError(name, "'" + entry.name + "' is truncated: it unpacks to " +
                               std::to_string(done) + " bytes of the " +
                               std::to_string(expected) + " the grid needs");
    }
    consume(chunk.data(), static_cast<std::size_t>(got));
    done += static_cast<zip_uint64_t>(got);
  }
  // One byte more tells a complete entry from one that would go on; reaching
  // the end also makes libzip verify the entry's checksum.
  const zip_int64_t beyond = zip_fread(file.get(), chunk.data(), 1);
  if (beyond > 0) {
    throw X3pError(name, "'" + entry.name + "' unpacks to more than the " +
                             std::to_string(expected) + " bytes the grid needs");
  }
  if (beyond < 0) {
    throw X3pError(name, "'" + entry.name + "' is corrupt: " + zip_file_strerror(file.get()));
  }
}

std::string unpackText(zip_t* zip, const Entry& entry, const std::string& name) {
  if (entry.declaredSize > kMaxXmlBytes) {
    throw X3pError(name, "'" + entry.name + "' declares " + std::to_string(entry.declaredSize) +
                             " bytes; descriptions with the data inside the XML are not "
                             "supported");
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(entry.declaredSize));
  unpackExactly(zip, entry, entry.declaredSize, name,
                [&](const unsigned char* data, std::size_t n) {
                  text.append(reinterpret_cast<const char*>(data), n);
                });
  return text;
}

// ---------------------------------------------------------------- checksum

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("Kelvora cannot compute an MD5 digest");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) {
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 0xf];
  }
  return hex;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// md5checksum.hex beside main.xml holds main.xml's MD5 as hex, perhaps
// followed by " *main.xml". A file without one is fine; one that disagrees
// is worth a warning only: the heights are checked on their own, and
// writers are known to leave the digest of an earlier main.xml behind.
void checkMainXmlDigest(zip_t* zip, const std::string& folder, const std::string& xml,
                        const std::string& name, std::vector<std::string>& warnings) {
  const std::string entryName = folder + "md5checksum.hex";
  if (zip_name_locate(zip, entryName.c_str(), 0) < 0) return;
  const Entry entry = findEntry(zip, entryName, name);
  std::string stated;
  if (entry.declaredSize <= kMaxChecksumBytes) {
    std::string text;
    unpackExactly(zip, entry, entry.declaredSize, name,
                  [&](const unsigned char* data, std::size_t n) {
                    text.append(reinterpret_cast<const char*>(data), n);
                  });
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin != std::string::npos) {
      stated = text.substr(begin, text.find_first_of(" \t\r\n", begin) - begin);
    }
  }
  const std::string actual = md5Hex(xml);
  if (lowerCase(stated) == actual) return;
  warnings.push_back("X3P file '" + name + "': main.xml does not match its checksum in " +
                     entry.name + " (" + (stated.empty() ? std::string("no digest") : stated) +
                     "; main.xml's MD5 is " + actual + "); the file may be damaged");
}

// ---------------------------------------------------------------- main.xml

std::string_view localName(const pugi::xml_node& node) {
  const std::string_view full = node.name();
  const std::size_t colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// Canonical files qualify only the root; others qualify every element or none.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element && localName(node) == local) return node;
  }
  return pugi::xml_node();
}

pugi::xml_node requireChild(const pugi::xml_node& parent, std::string_view local,
                            const std::string& name) {
  const pugi::xml_node node = child(parent, local);
  if (!node) {
    throw X3pError(name, "main.xml has no <" + std::string(local) + "> in <" +
                             std::string(localName(parent)) + ">");
  }
  return node;
}

std::string_view trimmedText(const pugi::xml_node& node) {
  std::string_view text = node.child_value();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// pugixml's own conversions turn malformed text into 0; a grid built from a
// silent 0 would be wrong, so every number is parsed strictly.
double realOr(const pugi::xml_node& node, double fallback, const std::string& what,
              const std::string& name) {
  std::string_view text = trimmedText(node);
  if (text.empty()) return fallback;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || !std::isfinite(value)) {
    throw X3pError(name, what + " '" + std::string(trimmedText(node).substr(0, 40)) +
                             "' is not a finite number");
  }
  return value;
}

std::uint64_t count(const pugi::xml_node& node, const std::string& what, const std::string& name) {
  const std::string_view text = trimmedText(node);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > kMaxGridSide) {
    throw X3pError(name, what + " '" + std::string(text.substr(0, 40)) +
                             "' is not a grid size (a whole number up to " +
                             std::to_string(kMaxGridSide) + ")");
  }
  return value;
}

enum class HeightType { Int16, Int32, Float32, Float64 };

std::size_t bytesOf(HeightType type) {
  switch (type) {
    case HeightType::Int16:
      return 2;
    case HeightType::Int32:
    case HeightType::Float32:
      return 4;
    case HeightType::Float64:
      return 8;
  }
  return 0;
}

struct Axis {
  bool incremental = false;
  HeightType type = HeightType::Float64;
  double increment = 1.0;
  double offset = 0.0;
};

Axis readAxis(const pugi::xml_node& axes, std::string_view label, const std::string& name) {
  const pugi::xml_node node = requireChild(axes, label, name);
  const std::string what = std::string(label);
  Axis axis;
  const std::string_view axisType = trimmedText(requireChild(node, "AxisType", name));
  if (axisType != "I" && axisType != "A") {
    throw X3pError(name, what + " has the unknown axis type '" + std::string(axisType) + "'");
  }
  axis.incremental = axisType == "I";
  const pugi::xml_node dataType = child(node, "DataType");
  const std::string_view type = dataType ? trimmedText(dataType) : std::string_view("D");
  if (type == "I") axis.type = HeightType::Int16;
  else if (type == "L") axis.type = HeightType::Int32;
  else if (type == "F") axis.type = HeightType::Float32;
  else if (type == "D") axis.type = HeightType::Float64;
  else if (!axis.incremental) {
    throw X3pError(name, what + " has the unknown data type '" + std::string(type) +
                             "' (expected I, L, F or D)");
  }
  axis.increment = realOr(child(node, "Increment"), 1.0, what + " increment", name);
  axis.offset = realOr(child(node, "Offset"), 0.0, what + " offset", name);
  return axis;
}

struct Layout {
  Axis x, y, z;
  std::uint64_t sizeX = 0, sizeY = 0;
  std::string dataLink;
  std::string validLink;  // empty: no validity bits
};

Layout readLayout(const std::string& xml, const std::string& name) {
  pugi::xml_document document;
  // The default options expand no entities and load nothing from outside.
  const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    throw X3pError(name, std::string("main.xml is not well-formed XML: ") + parsed.description() +
                             " at byte " + std::to_string(parsed.offset));
  }
  const pugi::xml_node root = document.document_element();
  if (localName(root).substr(0, 7) != "ISO5436") {
    throw X3pError(name, "main.xml does not describe an ISO 5436-2 data set (root <" +
                             std::string(root.name()).substr(0, 40) + ">)");
  }

  const pugi::xml_node record1 = requireChild(root, "Record1", name);
  const std::string_view feature = trimmedText(requireChild(record1, "FeatureType", name));
  if (feature != "SUR" && feature != "PRF") {
    throw X3pError(name, "feature type '" + std::string(feature.substr(0, 40)) +
                             "' is not supported (expected SUR or PRF, a height map)");
  }
  const pugi::xml_node axes = requireChild(record1, "Axes", name);
  Layout layout;
  layout.x = readAxis(axes, "CX", name);
  layout.y = readAxis(axes, "CY", name);
  layout.z = readAxis(axes, "CZ", name);
  if (!layout.x.incremental || !layout.y.incremental) {
    throw X3pError(name, "x and y stored per point (absolute axes) are not supported; only "
                         "height maps with incremental x and y axes are");
  }
  if (layout.z.incremental) throw X3pError(name, "CZ must be an absolute axis");
  if (!(layout.x.increment > 0.0) || !(layout.y.increment > 0.0)) {
    throw X3pError(name, "the x and y increments must be positive");
  }
  if (layout.z.increment == 0.0) throw X3pError(name, "the z increment must not be 0");

  const pugi::xml_node record3 = requireChild(root, "Record3", name);
  const pugi::xml_node matrix = requireChild(record3, "MatrixDimension", name);
  layout.sizeX = count(requireChild(matrix, "SizeX", name), "SizeX", name);
  layout.sizeY = count(requireChild(matrix, "SizeY", name), "SizeY", name);
  const std::uint64_t sizeZ = count(requireChild(matrix, "SizeZ", name), "SizeZ", name);
  if (layout.sizeX == 0 || layout.sizeY == 0 || sizeZ != 1) {
    throw X3pError(name, "grid " + std::to_string(layout.sizeX) + " x " +
                             std::to_string(layout.sizeY) + " x " + std::to_string(sizeZ) +
                             ": a height map needs SizeX and SizeY of at least 1 and SizeZ 1");
  }
  if (child(record3, "DataList")) {
    throw X3pError(name, "heights listed inside main.xml (DataList) are not supported; only "
                         "heights in a binary entry (DataLink) are");
  }
  const pugi::xml_node link = requireChild(record3, "DataLink", name);
  layout.dataLink = std::string(trimmedText(requireChild(link, "PointDataLink", name)));
  if (layout.dataLink.empty()) throw X3pError(name, "PointDataLink names no entry");
  const pugi::xml_node valid = child(link, "ValidPointsLink");
  if (valid) layout.validLink = std::string(trimmedText(valid));
  return layout;
}

// ---------------------------------------------------------------- heights

// Little-endian regardless of the machine, as the format prescribes.
double decodeHeight(const unsigned char* bytes, HeightType type) {
  std::uint64_t raw = 0;
  const std::size_t n = bytesOf(type);
  for (std::size_t k = 0; k < n; ++k) raw |= std::uint64_t(bytes[k]) << (8 * k);
  switch (type) {
    case HeightType::Int16:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
    case HeightType::Int32:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    case HeightType::Float32: {
      const auto word = static_cast<std::uint32_t>(raw);
      float value;
      std::memcpy(&value, &word, sizeof value);
      return value;
    }
    case HeightType::Float64: {
      double value;
      std::memcpy(&value, &raw, sizeof value);
      return value;
    }
  }
  return 0.0;
}

// One bit per cell in cell order, least significant bit first, 1 = valid.
// Writers differ in whether a cell count divisible by 8 gets a spare byte, so
// either length is accepted; nothing shorter is.
std::vector<unsigned char> readValidityBits(zip_t* zip, const Layout& layout,
                                            const std::string& folder, std::uint64_t cells,
                                            const std::string& name) {
  const Entry entry = findEntry(zip, folder + layout.validLink, name);
  const std::uint64_t exact = (cells + 7) / 8;
  const std::uint64_t withSpare = cells / 8 + 1;
  if (entry.declaredSize != exact && entry.declaredSize != withSpare) {
    throw X3pError(name, "'" + entry.name + "' holds " + std::to_string(entry.declaredSize) +
                             " bytes; " + std::to_string(cells) + " validity bits need " +
                             std::to_string(exact));
  }
  std::vector<unsigned char> bits;
  bits.reserve(static_cast<std::size_t>(entry.declaredSize));
  unpackExactly(zip, entry, entry.declaredSize, name,
                [&](const unsigned char* data, std::size_t n) {
                  bits.insert(bits.end(), data, data + n);
                });
  return bits;
}

ScanPoints readArchive(zip_t* zip, const std::string& name, bool keepLattice) {
  const Entry mainXml = findMainXml(zip, name);
  const std::string folder = mainXml.name.substr(0, mainXml.name.size() - std::strlen("main.xml"));
  const std::string xml = unpackText(zip, mainXml, name);
  std::vector<std::string> warnings;
  checkMainXmlDigest(zip, folder, xml, name, warnings);
  const Layout layout = readLayout(xml, name);

  const std::uint64_t cells = layout.sizeX * layout.sizeY;  // both at most 2^32 - 1
  const std::size_t valueBytes = bytesOf(layout.z.type);
  const std::uint64_t expected = cells * valueBytes;  // below 2^67 / 2^3: no wrap
  const std::string grid = std::to_string(layout.sizeX) + " x " + std::to_string(layout.sizeY);

  // What the archive holds bounds the grid before anything is sized by it.
  const Entry data = findEntry(zip, folder + layout.dataLink, name);
  if (data.declaredSize != expected) {
    throw X3pError(name, "'" + data.name + "' holds " + std::to_string(data.declaredSize) +
                             " bytes, but a " + grid + " grid of " + std::to_string(valueBytes) +
                             "-byte heights needs " + std::to_string(expected));
  }
  // The points (three doubles per cell, with room for the vector to grow) and
  // the caller's copy of them must fit, whatever the archive claims.
  requireMemory(static_cast<double>(cells) * (3 * 3 * sizeof(double)),
                "the points of a " + grid + " grid");

  std::vector<unsigned char> validity;
  if (!layout.validLink.empty()) validity = readValidityBits(zip, layout, folder, cells, name);

  ScanPoints scan;
  // Grows with the data that really arrives, not with what the XML declares.
  scan.xyz.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cells, 1u << 20)) * 3);
  std::uint64_t cell = 0;
  unsigned char pending[8];
  std::size_t pendingBytes = 0;
  const auto addCell = [&](const unsigned char* bytes) {
    const double raw = decodeHeight(bytes, layout.z.type);
    const bool masked = !validity.empty() && (validity[cell / 8] & (1u << (cell % 8))) == 0;
    if (masked || !std::isfinite(raw)) {
      ++scan.skipped;
      if (keepLattice) scan.xyz.insert(scan.xyz.end(), 3, std::numeric_limits<double>::quiet_NaN());
    } else {
      const std::uint64_t i = cell % layout.sizeX;
      const std::uint64_t j = cell / layout.sizeX;
      const double x = layout.x.offset + static_cast<double>(i) * layout.x.increment;
      const double y = layout.y.offset + static_cast<double>(j) * layout.y.increment;
      const double z = layout.z.offset + layout.z.increment * raw;
      scan.xyz.push_back(x * kMetresToMillimetres);
      scan.xyz.push_back(y * kMetresToMillimetres);
      scan.xyz.push_back(z * kMetresToMillimetres);
    }
    ++cell;
  };
  unpackExactly(zip, data, expected, name, [&](const unsigned char* bytes, std::size_t n) {
    std::size_t k = 0;
    if (pendingBytes > 0) {  // a height split across two chunks
      const std::size_t take = std::min(valueBytes - pendingBytes, n);
      std::memcpy(pending + pendingBytes, bytes, take);
      pendingBytes += take;
      k = take;
      if (pendingBytes < valueBytes) return;
      addCell(pending);
      pendingBytes = 0;
    }
    for (; k + valueBytes <= n; k += valueBytes) addCell(bytes + k);
    pendingBytes = n - k;
    std::memcpy(pending, bytes + k, pendingBytes);
  });
  if (keepLattice) {
    scan.columns = layout.sizeX;
    scan.rows = layout.sizeY;
  }
  scan.warnings = std::move(warnings);
  return scan;
}

}  // namespace

ScanPoints readX3pScanFile(const std::string& path, bool keepLattice) {
  ZipErrorText error;
  ZipHandle zip =
      openArchive(zip_source_file_create(path.c_str(), 0, -1, error.get()), path, error);
  return readArchive(zip.get(), path, keepLattice);
}

ScanPoints readX3pScanBuffer(const void* data, std::size_t size, const std::string& name,
                             bool keepLattice) {
  ZipErrorText error;
  ZipHandle zip = openArchive(zip_source_buffer_create(data, size, 0, error.get()), name, error);
  return readArchive(zip.get(), name, keepLattice);
}

}  // namespace kelvora::detail
