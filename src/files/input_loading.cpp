#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <pcl/PCLPointCloud2.h>
#include <pcl/common/io.h>
#include <pcl/console/print.h>
#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>
#include <pcl/io/vtk_lib_io.h>
#include <vtkObject.h>
#include <vtksys/SystemTools.hxx>

#include "kelvora/input_loading.h"
#include "common/progress.h"
#include "files/scan_readers.h"

// The PCL and VTK readers trust the headers of the files they read: an empty or
// foreign PCD crashes PCDReader, a PCD declaring more points than it holds makes
// it allocate (and zero) the declared size, and VTK turns arbitrary bytes into an
// STL mesh. Each file is therefore checked for a plausible header and a data size
// that matches it before a reader sees it; a failed check is a load failure.

namespace {

using ByteCount = std::uint64_t;
using kelvora::detail::requireMemory;
using kelvora::detail::ScanPoints;

// Header lines are short; a "header" this long is not one.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// LZF expands at most about 90-fold, so a compressed block declaring more than
// this many times its own size cannot be genuine.
constexpr ByteCount kMaxLzfExpansion = 128;
constexpr ByteCount kStlHeaderBytes = 84;
constexpr ByteCount kStlFacetBytes = 50;
// Enough of an STL file to see its first line and the keyword after it.
constexpr std::size_t kStlProbeBytes = 4096;

// The checks throw the cause alone; the legacy loader adds the path behind it
// and the scan entry puts the file's name in front.
std::runtime_error unreadable(const std::string& cause) { return std::runtime_error(cause); }

std::string inQuotes(const std::string& text) {
  return "\"" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "\"";
}

std::string joined(const std::vector<std::string>& words, const char* separator = ", ") {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

std::string bytesText(ByteCount bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

ByteCount regularFileSize(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) throw unreadable("No such file");
  if (!std::filesystem::is_regular_file(status)) throw unreadable("Not a regular file");
  const ByteCount size = std::filesystem::file_size(path, error);
  if (error) throw unreadable("Cannot read the size of the file");
  if (size == 0) throw unreadable("Empty file");
  return size;
}

ByteCount littleEndian32(const unsigned char* bytes) {
  return ByteCount(bytes[0]) | ByteCount(bytes[1]) << 8 | ByteCount(bytes[2]) << 16 |
         ByteCount(bytes[3]) << 24;
}

// a * b <= limit without overflowing.
bool productAtMost(ByteCount a, ByteCount b, ByteCount limit) {
  return b == 0 || a <= limit / b;
}

std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

ByteCount parseCount(const std::string& text, const std::string& what) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw unreadable("Malformed " + what + " " + inQuotes(text));
  }
  return std::stoull(text);
}

// Reads text lines from the start of a file until `isLast` accepts one. Returns
// the words of each non-blank line and sets `headerBytes` to the offset behind
// the last and `headerLines` to the number of lines up to it.
template <typename IsLast>
std::vector<std::vector<std::string>> readHeaderLines(const std::string& path,
                                                      const std::string& format,
                                                      ByteCount& headerBytes,
                                                      ByteCount& headerLines, IsLast isLast) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw unreadable("Cannot open the file");
  std::vector<std::vector<std::string>> lines;
  headerBytes = 0;
  headerLines = 0;
  for (std::string line; std::getline(in, line);) {
    headerBytes += line.size() + 1;
    ++headerLines;
    if (headerBytes > kMaxHeaderBytes) break;
    std::vector<std::string> words = splitWords(line);
    if (words.empty() && !line.empty() && format == "PCD") {
      // PCDReader skips empty lines but crashes on one of blanks or a lone CR.
      throw unreadable("PCD header with a line of only blanks (line " +
                       std::to_string(headerLines) + ")");
    }
    if (words.empty()) continue;
    lines.push_back(std::move(words));
    if (isLast(lines.back())) return lines;
  }
  throw unreadable("No complete " + format + " header");
}

// The coordinates a cloud needs; a missing one would be read as 0 everywhere.
void requireCoordinates(const std::vector<std::string>& names, const std::string& format,
                        const std::string& kind) {
  std::vector<std::string> missing;
  for (const char* axis : {"x", "y", "z"}) {
    if (std::find(names.begin(), names.end(), axis) == names.end()) missing.push_back(axis);
  }
  if (missing.empty()) return;
  throw unreadable("The " + format + " file has no " + joined(missing, " or ") +
                   " coordinate: its " + kind + " are " +
                   (names.empty() ? std::string("none") : joined(names)));
}

// A compressed PCD block starts with its compressed and uncompressed sizes.
// PCDReader checks the decompressed size against the second, but unpacks as
// many bytes as the header's fields declare.
bool compressedBlockFits(const std::string& path, ByteCount headerBytes, ByteCount dataBytes,
                         ByteCount points, ByteCount pointBytes) {
  if (dataBytes < 8) return false;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(headerBytes));
  unsigned char sizes[8];
  if (!in.read(reinterpret_cast<char*>(sizes), sizeof sizes)) return false;
  const ByteCount compressed = littleEndian32(sizes);
  const ByteCount uncompressed = littleEndian32(sizes + 4);
  return compressed <= dataBytes - 8 && compressed * kMaxLzfExpansion >= uncompressed &&
         productAtMost(points, pointBytes, uncompressed) && points * pointBytes == uncompressed;
}

// PCDReader goes on taking lines after DATA as header lines while they are
// empty, comments or VERSION, or start with another header word (it compares
// prefixes), and crashes on a redefinition there or on a line of blanks:
// data starting so is refused.
void requireDataUnlikeHeader(const std::string& path, ByteCount headerBytes) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(headerBytes));
  const auto blank = [](char b) {
    return b == ' ' || b == '\t' || b == '\r' || b == '\v' || b == '\f';
  };
  for (char c = '\n'; in.get(c);) {
    if (c == '\n') continue;  // an empty line
    while (blank(c) && in.get(c)) {
    }
    if (!in || c == '\n') throw unreadable("PCD data starting with a line of only blanks");
    std::string start(1, c);
    while (start.size() < 9 && in.get(c) && c != '\n') start.push_back(c);
    const auto startsWith = [&](const char* word) {
      return start.compare(0, std::strlen(word), word) == 0;
    };
    for (const char* word : {"FIELDS", "COLUMNS", "SIZE", "TYPE", "COUNT", "WIDTH", "HEIGHT",
                             "VIEWPOINT", "POINTS", "DATA"}) {
      if (startsWith(word)) {
        throw unreadable("PCD data starting like a header line (" + inQuotes(start) +
                         "): the reader would take it for one");
      }
    }
    if (!startsWith("#") && !startsWith("VERSION")) return;
    // The reader skips such a line and looks at the next.
    while (c != '\n' && in.get(c)) {
    }
  }
}

struct PcdHeader {
  std::vector<std::string> fields, types;
  std::vector<ByteCount> sizes, counts;
  ByteCount points = 0, pointBytes = 0, valuesPerPoint = 0;
  ByteCount headerBytes = 0, headerLines = 0;
  std::string dataKind;
};

// PCD: FIELDS, SIZE, TYPE (and COUNT) must agree, and the data behind the
// header must be able to hold the declared points.
PcdHeader requirePlausiblePcd(const std::string& path) {
  const ByteCount fileSize = regularFileSize(path);
  PcdHeader header;
  const auto lines = readHeaderLines(path, "PCD", header.headerBytes, header.headerLines,
                                     [](const auto& words) { return words[0] == "DATA"; });

  std::vector<std::string> sizes, counts;
  ByteCount width = 0, height = 1, points = 0;
  bool hasPoints = false, hasWidth = false;
  std::set<std::string> keysSeen;
  for (const auto& words : lines) {
    if (words[0][0] == '#') continue;
    const std::vector<std::string> values(words.begin() + 1, words.end());
    const std::string& key = words[0];
    // PCDReader acts on every line in turn, so a second SIZE or WIDTH line
    // would size its buffers from values this check never saw.
    if (!keysSeen.insert(key == "COLUMNS" ? "FIELDS" : key).second) {
      throw unreadable("PCD header with more than one " + key + " line");
    }
    if (key == "FIELDS" || key == "COLUMNS") header.fields = values;
    else if (key == "SIZE") sizes = values;
    else if (key == "TYPE") header.types = values;
    else if (key == "COUNT") counts = values;
    else if (key == "WIDTH" && !values.empty()) {
      width = parseCount(values[0], "PCD width");
      hasWidth = true;
    }
    else if (key == "HEIGHT" && !values.empty()) height = parseCount(values[0], "PCD height");
    else if (key == "POINTS" && !values.empty()) {
      points = parseCount(values[0], "PCD point count");
      hasPoints = true;
    } else if (key == "DATA" && !values.empty()) header.dataKind = values[0];
    else if (key != "VERSION" && key != "VIEWPOINT") {
      // PCDReader crashes on lines it does not know.
      throw unreadable("PCD header with an unknown line " + inQuotes(key));
    }
  }
  // PCDReader reads garbage for the size of a header without WIDTH.
  if (!hasWidth) throw unreadable("PCD header without WIDTH");
  if (!productAtMost(width, height, std::numeric_limits<std::uint32_t>::max())) {
    throw unreadable("PCD size out of range: " + std::to_string(width) + " x " +
                     std::to_string(height) + " points");
  }
  if (hasPoints && points != width * height) {
    throw unreadable("PCD header declaring " + std::to_string(points) + " POINTS, but WIDTH x " +
                     "HEIGHT " + std::to_string(width) + " x " + std::to_string(height));
  }
  points = width * height;
  header.points = points;
  const auto& fields = header.fields;
  if (fields.empty()) throw unreadable("PCD header without FIELDS");
  if (sizes.size() != fields.size() || header.types.size() != fields.size() ||
      (!counts.empty() && counts.size() != fields.size())) {
    throw unreadable("PCD header with inconsistent FIELDS, SIZE, TYPE and COUNT (" +
                     std::to_string(fields.size()) + " fields, " + std::to_string(sizes.size()) +
                     " sizes, " + std::to_string(header.types.size()) + " types, " +
                     std::to_string(counts.size()) + " counts)");
  }

  for (std::size_t f = 0; f < fields.size(); ++f) {
    const ByteCount size = parseCount(sizes[f], "PCD field size");
    const ByteCount count = counts.empty() ? 1 : parseCount(counts[f], "PCD field count");
    const std::string& type = header.types[f];
    if ((size != 1 && size != 2 && size != 4 && size != 8) ||
        (type != "I" && type != "U" && type != "F") || count == 0 || count > (1u << 20) ||
        (type == "F" && size != 4 && size != 8)) {
      throw unreadable("PCD header with an unsupported field layout (field " + inQuotes(fields[f]) +
                       ": SIZE " + sizes[f] + ", TYPE " + type + ")");
    }
    header.sizes.push_back(size);
    header.counts.push_back(count);
    header.pointBytes += size * count;
    header.valuesPerPoint += count;
  }

  requireDataUnlikeHeader(path, header.headerBytes);
  const ByteCount dataBytes = fileSize > header.headerBytes ? fileSize - header.headerBytes : 0;
  const std::string declared = "the header declares " + std::to_string(points) + " points";
  if (header.dataKind == "binary") {
    if (!productAtMost(points, header.pointBytes, dataBytes)) {
      throw unreadable("Truncated PCD file: " + declared + " of " +
                       bytesText(header.pointBytes) + " (" +
                       (productAtMost(points, header.pointBytes,
                                      std::numeric_limits<ByteCount>::max())
                            ? bytesText(points * header.pointBytes)
                            : std::string("more than 2^64 bytes")) +
                       "), but the file holds " + bytesText(dataBytes) + " after its header");
    }
  } else if (header.dataKind == "binary_compressed") {
    if (!compressedBlockFits(path, header.headerBytes, dataBytes, points, header.pointBytes)) {
      throw unreadable("Truncated or corrupt compressed PCD file: " + declared + " of " +
                       bytesText(header.pointBytes) + ", which its " + bytesText(dataBytes) +
                       " of compressed data do not hold");
    }
  } else if (header.dataKind == "ascii") {
    // Every value takes at least one character and one separator.
    if (!productAtMost(points, 2 * header.valuesPerPoint, dataBytes + 1)) {
      throw unreadable("Truncated PCD file: " + declared + " of " +
                       std::to_string(header.valuesPerPoint) + " values, but the file holds " +
                       bytesText(dataBytes) + " of text after its header");
    }
  } else {
    throw unreadable("PCD header with unknown DATA " + inQuotes(header.dataKind) +
                     " (expected ascii, binary or binary_compressed)");
  }
  // The reader's blob, a single-precision copy of the coordinates, the cloud
  // and the scan entry's two arrays of doubles.
  requireMemory(static_cast<double>(points) * (2.0 * header.pointBytes + 12 + 32 + 48),
                std::to_string(points) + " PCD points");
  return header;
}

// One value of an ASCII PCD as PCDReader will store it: a word that is no
// number, or no whole number in range for an integer field, would silently
// become 0 or a wrapped value there.
bool pcdValueFits(const std::string& word, const std::string& type, ByteCount size) {
  std::string_view text(word);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  double value = 0.0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (stop != text.data() + text.size() || text.empty()) return false;
  if (type == "F") return error == std::errc() || error == std::errc::result_out_of_range;
  if (error != std::errc() || !std::isfinite(value) || value != std::floor(value)) return false;
  const double bits = 8.0 * static_cast<double>(size);
  return type == "U" ? value >= 0 && value < std::exp2(bits)
                     : value >= -std::exp2(bits - 1) && value < std::exp2(bits - 1);
}

// PCDReader turns a word it cannot parse into 0, and takes as many points as
// the header declares, whatever the lines hold: every data line is checked here.
void requireNumericAsciiPcd(const std::string& path, const PcdHeader& header) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(header.headerBytes));
  ByteCount lineNumber = header.headerLines, points = 0;
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    words.clear();
    // The reader's own separators.
    for (std::size_t k = 0; k < line.size();) {
      const std::size_t start = line.find_first_not_of(" \t\r", k);
      if (start == std::string::npos) break;
      const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
      words.push_back(line.substr(start, end - start));
      k = end;
    }
    if (words.empty()) continue;
    const std::string where = "line " + std::to_string(lineNumber) + " of the PCD file";
    if (points == header.points) {
      throw unreadable("More data than the header declares: " + where + " follows the " +
                       std::to_string(header.points) + " points");
    }
    if (words.size() != header.valuesPerPoint) {
      throw unreadable("Malformed " + where + ": " + std::to_string(words.size()) +
                       " values where the header declares " +
                       std::to_string(header.valuesPerPoint) + " per point");
    }
    std::size_t w = 0;
    for (std::size_t f = 0; f < header.fields.size(); ++f) {
      for (ByteCount c = 0; c < header.counts[f]; ++c, ++w) {
        if (!pcdValueFits(words[w], header.types[f], header.sizes[f])) {
          throw unreadable("Malformed " + where + ": " + inQuotes(words[w]) +
                           " is not a number of the field " + inQuotes(header.fields[f]) +
                           " (TYPE " + header.types[f] + ", SIZE " +
                           std::to_string(header.sizes[f]) + ")");
        }
      }
    }
    ++points;
  }
  if (in.bad()) throw unreadable("Read error in the PCD file");
  if (points < header.points) {
    throw unreadable("Truncated PCD file: the header declares " + std::to_string(header.points) +
                     " points, but the file holds " + std::to_string(points));
  }
}

ByteCount plyScalarBytes(const std::string& type) {
  if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
  if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
  if (type == "int" || type == "uint" || type == "int32" || type == "uint32" || type == "float" ||
      type == "float32") {
    return 4;
  }
  if (type == "double" || type == "float64") return 8;
  return 0;
}

// PLYReader packs vertex colours as one word: it adds the word at "red" and
// moves past it at "blue". Any other combination of the colour bytes shifts
// the following properties out of place, which aborts the reader or makes it
// write past the point.
class VertexColourCheck {
 public:
  void add(const std::string& element, const std::string& type, const std::string& name) {
    if (element != "vertex" || (type != "uchar" && type != "uint8")) return;
    if (name == "red" || name == "diffuse_red") {
      ++reds_;
      if (blues_ > 0) ordered_ = false;
    } else if (name == "blue" || name == "diffuse_blue") {
      ++blues_;
    }
  }
  bool consistent() const { return reds_ == blues_ && reds_ <= 1 && ordered_; }

 private:
  int reds_ = 0, blues_ = 0;
  bool ordered_ = true;
};

struct PlyProperty {
  std::string name, type;
  std::string countType;  // set for a list: the type of its length
};

struct PlyElement {
  std::string name;
  ByteCount count = 0;
  std::vector<PlyProperty> properties;
};

struct PlyHeader {
  std::vector<std::string> vertexProperties;  // the scalar ones, in order
  ByteCount vertices = 0, vertexBytes = 0;
  bool ascii = false;
  ByteCount headerBytes = 0, headerLines = 0;
  std::vector<PlyElement> elements;
};

// PLY: the least number of bytes the declared elements need must be present.
PlyHeader requirePlausiblePly(const std::string& path) {
  const ByteCount fileSize = regularFileSize(path);
  {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    std::getline(in, magic);
    if (magic != "ply" && magic != "ply\r") {
      throw unreadable("Not a PLY file (its first line is not \"ply\")");
    }
  }
  PlyHeader header;
  ByteCount& headerBytes = header.headerBytes;
  const auto lines = readHeaderLines(path, "PLY", headerBytes, header.headerLines,
                                     [](const auto& words) { return words[0] == "end_header"; });

  bool ascii = false, hasFormat = false;
  std::string element;
  VertexColourCheck colours;
  ByteCount minimumBytes = 0, elementCount = 0, elementBytes = 0;
  const auto closeElement = [&] {
    if (elementCount > 0 && elementBytes == 0) {
      throw unreadable("PLY element " + inQuotes(element) + " without properties");
    }
    if (!productAtMost(elementCount, elementBytes, std::numeric_limits<ByteCount>::max() / 2) ||
        minimumBytes + elementCount * elementBytes < minimumBytes) {
      throw unreadable("PLY element count out of range: " + std::to_string(elementCount) + " " +
                       element + " elements");
    }
    if (element == "vertex") header.vertexBytes = elementBytes;
    minimumBytes += elementCount * elementBytes;
    elementCount = elementBytes = 0;
  };
  for (const auto& words : lines) {
    if (words[0] == "format" && words.size() >= 2) {
      hasFormat = true;
      ascii = words[1] == "ascii";
      if (!ascii && words[1] != "binary_little_endian" && words[1] != "binary_big_endian") {
        throw unreadable("PLY file with unknown format " + inQuotes(words[1]));
      }
    } else if (words[0] == "element" && words.size() >= 3) {
      closeElement();
      element = words[1];
      elementCount = parseCount(words[2], "PLY element count");
      if (element == "vertex") header.vertices = elementCount;
      header.elements.push_back({element, elementCount, {}});
    } else if (words[0] == "property" && words.size() >= 3 &&
               words.size() >= (words[1] == "list" ? 5u : 3u)) {
      if (element.empty()) throw unreadable("PLY property before any element");
      // PLYReader aborts the process on most lists among the vertex's properties.
      if (words[1] == "list" && element == "vertex") {
        throw unreadable("PLY vertex element with a list property (" + inQuotes(words[4]) +
                         "): not supported");
      }
      // A list needs at least its length; a scalar its size (ASCII: a digit and a separator).
      const std::string& type = words[1] == "list" ? words[2] : words[1];
      const ByteCount bytes = plyScalarBytes(type);
      if (bytes == 0) throw unreadable("PLY property of unknown type " + inQuotes(type));
      elementBytes += ascii ? 2 : bytes;
      if (words[1] == "list") {
        if (plyScalarBytes(words[3]) == 0) {
          throw unreadable("PLY property of unknown type " + inQuotes(words[3]));
        }
        header.elements.back().properties.push_back({words[4], words[3], words[2]});
      } else {
        header.elements.back().properties.push_back({words[2], words[1], ""});
      }
      if (words[1] != "list") {
        colours.add(element, type, words[2]);
        if (element == "vertex") header.vertexProperties.push_back(words[2]);
      }
    } else if (words[0] != "ply" && words[0] != "comment" && words[0] != "obj_info" &&
               words[0] != "end_header") {
      // A line the reader skips or takes otherwise would put the properties
      // after it in another element than the one checked here.
      throw unreadable("PLY header with an unknown or incomplete line " +
                       inQuotes(joined(words, " ")));
    }
  }
  if (!colours.consistent()) {
    throw unreadable("PLY vertex colours other than one red, green, blue group");
  }
  header.ascii = ascii;
  closeElement();
  if (!hasFormat) throw unreadable("PLY header without format");
  const ByteCount dataBytes = fileSize > headerBytes ? fileSize - headerBytes : 0;
  const ByteCount slack = ascii ? 1 : 0;
  if (minimumBytes > dataBytes + slack) {
    throw unreadable("Truncated PLY file: the header declares elements of at least " +
                     bytesText(minimumBytes) + (ascii ? " of text" : "") +
                     ", but the file holds " + bytesText(dataBytes) + " after its header");
  }
  // The reader's blob (at most one double per property), a single-precision
  // copy of the coordinates, the cloud and the scan entry's two arrays.
  const double propertyCount = static_cast<double>(header.vertexProperties.size());
  requireMemory(static_cast<double>(header.vertices) * (2.0 * 8 * propertyCount + 12 + 32 + 48),
                std::to_string(header.vertices) + " PLY vertices");
  return header;
}

// A PLY scalar type as the PCD value check knows it: F, I or U and a size.
bool plyValueFits(const std::string& word, const std::string& type) {
  const ByteCount size = plyScalarBytes(type);
  const bool real = type == "float" || type == "float32" || type == "double" || type == "float64";
  const bool unsignedType = type[0] == 'u';
  return pcdValueFits(word, real ? "F" : unsignedType ? "U" : "I", size);
}

// PLYReader's text parser turns a word it cannot parse into a point without
// a measurement, which would be dropped unnoticed: every value of every
// element is checked here, one element instance a line.
void requireNumericAsciiPly(const std::string& path, const PlyHeader& header) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(header.headerBytes));
  ByteCount lineNumber = header.headerLines;
  std::string line;
  for (const PlyElement& element : header.elements) {
    for (ByteCount instance = 0; instance < element.count;) {
      if (!std::getline(in, line)) {
        throw unreadable("Truncated PLY file: the header declares " +
                         std::to_string(element.count) + " " + element.name +
                         " elements, but the file ends after " + std::to_string(instance));
      }
      ++lineNumber;
      const std::vector<std::string> words = splitWords(line);
      if (words.empty()) continue;
      const std::string where = "line " + std::to_string(lineNumber) + " of the PLY file";
      std::size_t w = 0;
      const auto take = [&](const std::string& type,
                            const std::string& property) -> const std::string& {
        if (w == words.size()) {
          throw unreadable("Malformed " + where + ": too few values for the " + element.name +
                           " element (no value for " + inQuotes(property) + ")");
        }
        if (!plyValueFits(words[w], type)) {
          throw unreadable("Malformed " + where + ": " + inQuotes(words[w]) +
                           " is not a number of the property " + inQuotes(property) + " (" +
                           type + ")");
        }
        return words[w++];
      };
      for (const PlyProperty& property : element.properties) {
        if (property.countType.empty()) {
          take(property.type, property.name);
          continue;
        }
        const std::string& text = take(property.countType, property.name);
        ByteCount length = 0;
        const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (error != std::errc() || stop != text.data() + text.size()) {
          throw unreadable("Malformed " + where + ": " + inQuotes(text) +
                           " is not the length of the list " + inQuotes(property.name));
        }
        for (ByteCount k = 0; k < length; ++k) take(property.type, property.name);
      }
      if (w != words.size()) {
        throw unreadable("Malformed " + where + ": " + std::to_string(words.size()) +
                         " values, more than the " + std::to_string(w) + " the " + element.name +
                         " element declares");
      }
      ++instance;
    }
  }
}

bool startsWithWord(std::string_view text, std::string_view word) {
  return text.substr(0, word.size()) == word &&
         (text.size() == word.size() ||
          std::isspace(static_cast<unsigned char>(text[word.size()])) != 0);
}

// STL: a binary file is 84 bytes of header and count, then 50 bytes per facet;
// a text file starts with "solid". Binary files often start with "solid" too,
// so the size decides first: a file holding exactly its declared facets is
// binary. Otherwise a text file must read as text, with "facet" or "endsolid"
// after its first line. The mesh reader makes its own guess from the first
// bytes and would read the other kind as garbage, so it must agree.
void requirePlausibleStl(const std::string& path) {
  const ByteCount fileSize = regularFileSize(path);
  std::ifstream in(path, std::ios::binary);
  std::string head(kStlProbeBytes, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));

  const ByteCount facets =
      fileSize >= kStlHeaderBytes
          ? littleEndian32(reinterpret_cast<const unsigned char*>(head.data() + 80))
          : 0;
  const ByteCount declaredBytes = kStlHeaderBytes + facets * kStlFacetBytes;
  const bool looksBinaryToReader =
      vtksys::SystemTools::DetectFileType(path.c_str()) == vtksys::SystemTools::FileTypeBinary;
  // The mesh, its cloud, and the scan entry's arrays: three corners a facet,
  // and a facet takes at least 50 bytes of the file, as binary or as text.
  requireMemory(static_cast<double>(fileSize / kStlFacetBytes) * 3 * 128, "the STL facets");
  if (fileSize >= kStlHeaderBytes && facets > 0 && declaredBytes == fileSize) {
    if (!looksBinaryToReader) {
      throw unreadable("Binary STL file whose first bytes look like text: the mesh reader would "
                       "misread it");
    }
    return;
  }

  const std::size_t start = head.find_first_not_of(" \t\r\n");
  const bool startsSolid =
      start != std::string::npos && startsWithWord(std::string_view(head).substr(start), "solid");
  const bool text = std::none_of(head.begin(), head.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' &&
           byte != '\v';
  });
  if (startsSolid && text) {
    const std::size_t lineEnd = head.find_first_of("\r\n", start);
    const std::size_t next =
        lineEnd == std::string::npos ? lineEnd : head.find_first_not_of(" \t\r\n\f\v", lineEnd);
    const std::string_view rest =
        next == std::string::npos ? std::string_view() : std::string_view(head).substr(next);
    if (!startsWithWord(rest, "facet") && !startsWithWord(rest, "endsolid")) {
      throw unreadable("Malformed text STL file: its \"solid\" line is not followed by "
                       "\"facet\" or \"endsolid\"");
    }
    if (looksBinaryToReader) {
      throw unreadable("Text STL file whose first 256 bytes hold more than 5% bytes outside "
                       "ASCII: the mesh reader would read it as binary");
    }
    return;
  }
  if (fileSize >= kStlHeaderBytes && facets > 0) {
    throw unreadable((fileSize < declaredBytes ? "Truncated binary STL file: the header declares "
                                               : "Binary STL file with data past its facets: "
                                                 "the header declares ") +
                     std::to_string(facets) + " facets, " + bytesText(declaredBytes) +
                     " with the header, but the file holds " + bytesText(fileSize));
  }
  throw unreadable("Not an STL file: neither text starting with \"solid\" nor a binary file of "
                   "84 bytes of header and 50 per facet (" + bytesText(fileSize) + ")");
}

// Refuses a blob whose data cannot hold width x height points: the conversion
// would read past its end.
void requireConsistentBlob(const pcl::PCLPointCloud2& blob) {
  const ByteCount rowBytes = ByteCount(blob.point_step) * blob.width;
  const bool hasPoints = ByteCount(blob.width) * blob.height > 0;
  if ((hasPoints && blob.point_step == 0) || rowBytes > blob.row_step ||
      !productAtMost(blob.row_step, blob.height, blob.data.size())) {
    throw unreadable("Point data smaller than its declared size");
  }
}

// One value of a numeric field, widened from whatever type the file stored.
double fieldValue(const std::uint8_t* at, std::uint8_t datatype) {
  const auto read = [at](auto value) {
    std::memcpy(&value, at, sizeof value);
    return static_cast<double>(value);
  };
  switch (datatype) {
    case pcl::PCLPointField::INT8: return read(std::int8_t{});
    case pcl::PCLPointField::UINT8: return read(std::uint8_t{});
    case pcl::PCLPointField::INT16: return read(std::int16_t{});
    case pcl::PCLPointField::UINT16: return read(std::uint16_t{});
    case pcl::PCLPointField::INT32: return read(std::int32_t{});
    case pcl::PCLPointField::UINT32: return read(std::uint32_t{});
    case pcl::PCLPointField::FLOAT32: return read(float{});
    case pcl::PCLPointField::FLOAT64: return read(double{});
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

constexpr const char* kCoordinateNames[] = {"x", "y", "z"};

// The point conversion maps a field only when its type matches the point's
// (single precision for x, y, z): coordinates stored as doubles or integers
// would be left at zero. Such fields are converted to single precision and
// appended behind each point's bytes, and the original fields dropped from
// the list, so every stored type reads alike. Returns false when the
// coordinates are already single precision.
bool singlePrecisionCoordinates(const pcl::PCLPointCloud2& blob, pcl::PCLPointCloud2& converted) {
  const pcl::PCLPointField* coordinates[3] = {nullptr, nullptr, nullptr};
  bool needed = false;
  for (const auto& field : blob.fields) {
    for (int axis = 0; axis < 3; ++axis) {
      if (field.name != kCoordinateNames[axis]) continue;
      coordinates[axis] = &field;
      needed = needed || field.datatype != pcl::PCLPointField::FLOAT32;
    }
  }
  if (!needed) return false;
  const std::uint32_t oldStep = blob.point_step;
  for (const pcl::PCLPointField* field : coordinates) {
    if (field == nullptr) continue;
    const std::size_t size = pcl::getFieldSize(field->datatype);
    if (size == 0 || ByteCount(field->offset) + size > oldStep) {
      throw unreadable("Coordinate field outside the point's bytes");
    }
  }
  converted.header = blob.header;
  converted.width = blob.width;
  converted.height = blob.height;
  converted.is_bigendian = blob.is_bigendian;
  converted.is_dense = blob.is_dense;
  converted.point_step = oldStep + 3 * sizeof(float);
  converted.row_step = converted.point_step * blob.width;
  for (const auto& field : blob.fields) {
    if (field.name != "x" && field.name != "y" && field.name != "z") {
      converted.fields.push_back(field);
    }
  }
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    pcl::PCLPointField field;
    field.name = kCoordinateNames[axis];
    field.offset = oldStep + axis * static_cast<std::uint32_t>(sizeof(float));
    field.datatype = pcl::PCLPointField::FLOAT32;
    field.count = 1;
    converted.fields.push_back(field);
  }
  const std::size_t points = std::size_t(blob.width) * blob.height;
  converted.data.resize(points * converted.point_step);
  for (std::size_t row = 0; row < blob.height; ++row) {
    for (std::size_t column = 0; column < blob.width; ++column) {
      const std::uint8_t* from = blob.data.data() + row * blob.row_step + column * oldStep;
      std::uint8_t* to = converted.data.data() + (row * blob.width + column) * converted.point_step;
      std::memcpy(to, from, oldStep);
      for (int axis = 0; axis < 3; ++axis) {
        const pcl::PCLPointField* field = coordinates[axis];
        const float value =
            field == nullptr ? 0.0f : static_cast<float>(fieldValue(from + field->offset,
                                                                     field->datatype));
        std::memcpy(to + oldStep + axis * sizeof(float), &value, sizeof value);
      }
    }
  }
  return true;
}

// Replaces the cloud's content only once the whole conversion has succeeded.
void replaceCloudFromBlob(const pcl::PCLPointCloud2& blob, PointCloud& cloud) {
  requireConsistentBlob(blob);
  PointCloud converted;
  pcl::PCLPointCloud2 singlePrecision;
  const bool hasPoints = ByteCount(blob.width) * blob.height > 0;
  if (hasPoints && singlePrecisionCoordinates(blob, singlePrecision)) {
    pcl::fromPCLPointCloud2(singlePrecision, converted);
  } else if (hasPoints) {
    pcl::fromPCLPointCloud2(blob, converted);
  } else {
    // The conversion takes the address of the first point even when there is none.
    converted.header = blob.header;
    converted.width = blob.width;
    converted.height = blob.height;
    converted.is_dense = blob.is_dense == 1;
  }
  converted.sensor_origin_ = cloud.sensor_origin_;
  converted.sensor_orientation_ = cloud.sensor_orientation_;
  cloud.swap(converted);
}

// "[pcl::PCDReader::read] Invalid data!\n" as "Invalid data!": the reader's
// own name is no cause.
std::string readerText(std::string text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? std::string("no reason given") : text;
}

// Reads a PCD or PLY file; true when the cloud was filled.
template <typename Reader>
bool loadBlobFile(const std::string& path, PointCloud& cloud, bool negativeOnly,
                  const char* format) {
  pcl::PCLPointCloud2 blob;
  Eigen::Vector4f origin;
  Eigen::Quaternionf orientation;
  int version = 0;
  Reader reader;
  int status = 0;
  try {
    status = reader.read(path, blob, origin, orientation, version, 0);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw unreadable(std::string("The ") + format + " reader failed: " + readerText(error.what()));
  }
  if (negativeOnly ? status < 0 : status != 0) return false;
  replaceCloudFromBlob(blob, cloud);
  cloud.sensor_origin_ = origin;
  cloud.sensor_orientation_ = orientation;
  return true;
}

bool loadStlFile(const std::string& path, PointCloud& cloud, pcl::PolygonMesh& mesh) {
  requirePlausibleStl(path);
  pcl::PolygonMesh loaded;
  pcl::io::loadPolygonFileSTL(path, loaded);
  // VTK reports a malformed file only by producing no vertices.
  if (ByteCount(loaded.cloud.width) * loaded.cloud.height == 0) {
    throw unreadable("No vertices in the STL file: the mesh reader found no complete facet (a "
                     "malformed or cut text STL, or a word where a number belongs)");
  }
  replaceCloudFromBlob(loaded.cloud, cloud);
  mesh = std::move(loaded);
  return true;
}

void printLoadResult(bool loaded, const std::string& path) {
  kelvora::detail::progressOut() << (loaded ? "Loaded point cloud " : "Error loading point cloud ")
                                 << path << std::endl
                                 << std::endl;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// PCL's readers and conversions print their own lines ("Failed to find match
// for field 'rgba'") straight to the standard streams, past the progress sink
// the host chose, and so does VTK's STL reader. While any read runs they are
// silenced; a failed read is reported through this file's own texts. The
// levels are process-wide, so the first of concurrent reads lowers them and
// the last one restores them.
class QuietPclConsole {
 public:
  QuietPclConsole() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().readers++ == 0) {
      state().saved = pcl::console::getVerbosityLevel();
      pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
      state().savedVtk = vtkObject::GetGlobalWarningDisplay();
      vtkObject::GlobalWarningDisplayOff();
    }
  }
  ~QuietPclConsole() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (--state().readers == 0) {
      pcl::console::setVerbosityLevel(state().saved);
      vtkObject::SetGlobalWarningDisplay(state().savedVtk);
    }
  }
  QuietPclConsole(const QuietPclConsole&) = delete;
  QuietPclConsole& operator=(const QuietPclConsole&) = delete;

 private:
  struct State {
    std::mutex mutex;
    int readers = 0;
    pcl::console::VERBOSITY_LEVEL saved = pcl::console::L_INFO;
    int savedVtk = 1;
  };
  static State& state() {
    static State shared;
    return shared;
  }
};

// How far a read goes beyond what the PCL loaders need to stay safe.
enum class Checks {
  Legacy,  // LoadInputFromFile: a failure is reported on the progress streams
  Scan,    // the scan entry: x, y and z required, ASCII PCD values checked, failures thrown
};

// The body of LoadInputFromFile, with its progress lines. With Checks::Scan a
// failure is rethrown once its lines are written.
bool loadInput(const std::string& extension, const std::string& path, PointCloudPtr& cloud,
               pcl::PolygonMesh* mesh, bool stlFlag, Checks checks) {
  kelvora::detail::progressOut() << "LoadInputFromFile start " << std::endl;
  if (!cloud) cloud.reset(new PointCloud);

  const bool pcd = extension == ".pcd";
  const bool ply = extension == ".ply";
  const bool ascii = extension == ".asc" || extension == ".txt";
  const bool stl = extension == ".stl";
  const bool scan = checks == Checks::Scan;
  const QuietPclConsole quiet;
  try {
    if (pcd) {
      const PcdHeader header = requirePlausiblePcd(path);
      if (scan) {
        requireCoordinates(header.fields, "PCD", "fields");
        if (header.dataKind == "ascii") requireNumericAsciiPcd(path, header);
      }
      const bool loaded = loadBlobFile<pcl::PCDReader>(path, *cloud, false, "PCD");
      if (scan && !loaded) throw unreadable("The PCD reader refused the file's header or data");
      printLoadResult(loaded, path);
    } else if (ply) {
      const PlyHeader header = requirePlausiblePly(path);
      if (scan) {
        requireCoordinates(header.vertexProperties, "PLY", "vertex properties");
        if (header.ascii) requireNumericAsciiPly(path, header);
      }
      const bool loaded = loadBlobFile<pcl::PLYReader>(path, *cloud, true, "PLY");
      if (scan && !loaded) throw unreadable("The PLY reader refused the file's header or data");
      printLoadResult(loaded, path);
    } else if (ascii) {
      loadAsciCloud(path, cloud);
      printLoadResult(true, path);
    } else if (stl) {
      pcl::PolygonMesh unused;
      loadStlFile(path, *cloud, mesh ? *mesh : unused);
      kelvora::detail::progressOut() << "Loaded stl " << path << std::endl << std::endl;
      kelvora::detail::progressOut() << "loading   stlInput: " << 1 << std::endl;
      stlFlag = true;
    }
  } catch (const std::exception& error) {
    if (!scan) {
      kelvora::detail::progressErr() << "LoadInputFromFile: " << error.what() << ": " << path
                                     << std::endl;
    }
    printLoadResult(false, path);
    if (scan) {
      kelvora::detail::progressOut() << "LoadInputFromFile end " << std::endl;
      throw;
    }
  } catch (...) {
    printLoadResult(false, path);
    if (scan) {
      kelvora::detail::progressOut() << "LoadInputFromFile end " << std::endl;
      throw;
    }
  }

  kelvora::detail::progressOut() << "LoadInputFromFile end " << std::endl;
  return stlFlag;
}

}  // namespace

namespace kelvora::detail {

ScanPoints readPclScanFile(const std::string& path, const std::string& extension,
                           bool keepLattice) {
  if (extension != ".pcd" && extension != ".ply" && extension != ".stl") {
    throw std::invalid_argument("readPclScanFile reads .pcd, .ply and .stl files, not " +
                                extension);
  }
  PointCloudPtr cloud(new PointCloud);
  try {
    loadInput(extension, path, cloud, nullptr, false, Checks::Scan);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw std::runtime_error("Kelvora cannot read scan file '" + path +
                             "': no points could be read: " + error.what());
  }

  ScanPoints scan;
  scan.xyz.reserve(cloud->size() * 3);
  const bool lattice = keepLattice && cloud->height > 1 &&
                       std::size_t(cloud->width) * cloud->height == cloud->size();
  for (const auto& p : cloud->points) {
    // Organised clouds mark pixels without a return with NaN.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      ++scan.skipped;
      if (lattice) scan.xyz.insert(scan.xyz.end(), 3, std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    scan.xyz.insert(scan.xyz.end(), {double(p.x), double(p.y), double(p.z)});
  }
  if (lattice) {
    scan.columns = cloud->width;
    scan.rows = cloud->height;
  }
  return scan;
}

}  // namespace kelvora::detail

bool LoadInputFromFile(std::string& extension, std::string& path, PointCloudPtr& cloud,
                       boost::shared_ptr<pcl::PolygonMesh> mesh, bool stlFlag) {
  return loadInput(extension, path, cloud, mesh.get(), stlFlag, Checks::Legacy);
}

int loadAsciCloud(std::string path, PointCloudPtr cloud) {
  kelvora::detail::progressOut() << "loadAsciCloud Start" << std::endl;
  kelvora::detail::progressOut() << path << std::endl;
  if (!cloud) throw std::invalid_argument("loadAsciCloud needs a cloud to append to");

  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "r"));
  if (!in) {
    kelvora::detail::progressOut() << "ERROR: failed to open file: " << path << std::endl;
    return 0;
  }

  // Every turn either appends a point (and so consumes input) or ends the read:
  // at the end of the file, in an incomplete last group, or at a token that is
  // not a number, which fscanf would never get past.
  float x, y, z, ignored1, ignored2, ignored3;
  while (std::fscanf(in.get(), "%f %f %f %f %f %f", &x, &y, &z, &ignored1, &ignored2,
                     &ignored3) == 6) {
    cloud->points.push_back(makeCloudPoint(x, y, z));
    cloud->width = static_cast<std::uint32_t>(cloud->points.size());
    cloud->height = 1;
  }
  if (std::ferror(in.get())) {
    kelvora::detail::progressErr() << "loadAsciCloud: read error in " << path << std::endl;
  } else if (!std::feof(in.get())) {
    kelvora::detail::progressErr()
        << "loadAsciCloud: stopped at a value that is not a number in " << path << std::endl;
  }
  in.reset();

  kelvora::detail::progressOut() << "loadAsciCloud End  Loaded cloud with " << cloud->size()
                                 << " points." << std::endl;
  return 1;
}
