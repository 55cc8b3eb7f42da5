#include <cctype>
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
#include <string>
#include <utility>
#include <vector>

#include <pcl/PCLPointCloud2.h>
#include <pcl/common/io.h>
#include <pcl/console/print.h>
#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>
#include <pcl/io/vtk_lib_io.h>

#include "kelvora/input_loading.h"
#include "common/progress.h"

// The PCL and VTK readers trust the headers of the files they read: an empty or
// foreign PCD crashes PCDReader, a PCD declaring more points than it holds makes
// it allocate (and zero) the declared size, and VTK turns arbitrary bytes into an
// STL mesh. Each file is therefore checked for a plausible header and a data size
// that matches it before a reader sees it; a failed check is a load failure.

namespace {

using ByteCount = std::uint64_t;

// Header lines are short; a "header" this long is not one.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// LZF expands at most about 90-fold, so a compressed block declaring more than
// this many times its own size cannot be genuine.
constexpr ByteCount kMaxLzfExpansion = 128;
constexpr ByteCount kStlHeaderBytes = 84;
constexpr ByteCount kStlFacetBytes = 50;

std::runtime_error unreadable(const std::string& what, const std::string& path) {
  return std::runtime_error(what + ": " + path);
}

ByteCount regularFileSize(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) throw unreadable("No such file", path);
  if (!std::filesystem::is_regular_file(status)) throw unreadable("Not a regular file", path);
  const ByteCount size = std::filesystem::file_size(path, error);
  if (error) throw unreadable("Cannot read the size of the file", path);
  if (size == 0) throw unreadable("Empty file", path);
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

ByteCount parseCount(const std::string& text, const std::string& what, const std::string& path) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw unreadable("Malformed " + what + " \"" + text + "\"", path);
  }
  return std::stoull(text);
}

// Reads text lines from the start of a file until `isLast` accepts one. Returns
// the words of each non-blank line and sets `headerBytes` to the offset behind
// the last.
template <typename IsLast>
std::vector<std::vector<std::string>> readHeaderLines(const std::string& path,
                                                      const std::string& format,
                                                      ByteCount& headerBytes, IsLast isLast) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw unreadable("Cannot open the file", path);
  std::vector<std::vector<std::string>> lines;
  headerBytes = 0;
  for (std::string line; std::getline(in, line);) {
    headerBytes += line.size() + 1;
    if (headerBytes > kMaxHeaderBytes) break;
    std::vector<std::string> words = splitWords(line);
    if (words.empty()) continue;
    lines.push_back(std::move(words));
    if (isLast(lines.back())) return lines;
  }
  throw unreadable("No complete " + format + " header", path);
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

// PCD: FIELDS, SIZE, TYPE (and COUNT) must agree, and the data behind the
// header must be able to hold the declared points.
void requirePlausiblePcd(const std::string& path) {
  const ByteCount fileSize = regularFileSize(path);
  ByteCount headerBytes = 0;
  const auto lines = readHeaderLines(path, "PCD", headerBytes, [](const auto& words) {
    return words[0] == "DATA";
  });

  std::vector<std::string> fields, sizes, types, counts;
  ByteCount width = 0, height = 1, points = 0;
  bool hasPoints = false;
  std::string dataKind;
  for (const auto& words : lines) {
    if (words[0][0] == '#') continue;
    const std::vector<std::string> values(words.begin() + 1, words.end());
    const std::string& key = words[0];
    if (key == "FIELDS" || key == "COLUMNS") fields = values;
    else if (key == "SIZE") sizes = values;
    else if (key == "TYPE") types = values;
    else if (key == "COUNT") counts = values;
    else if (key == "WIDTH" && !values.empty()) width = parseCount(values[0], "PCD width", path);
    else if (key == "HEIGHT" && !values.empty()) height = parseCount(values[0], "PCD height", path);
    else if (key == "POINTS" && !values.empty()) {
      points = parseCount(values[0], "PCD point count", path);
      hasPoints = true;
    } else if (key == "DATA" && !values.empty()) dataKind = values[0];
    else if (key != "VERSION" && key != "VIEWPOINT") {
      // PCDReader crashes on lines it does not know.
      throw unreadable("PCD header with an unknown line \"" + key + "\"", path);
    }
  }
  if (!hasPoints) {
    if (!productAtMost(width, height, std::numeric_limits<std::uint32_t>::max())) {
      throw unreadable("PCD size out of range", path);
    }
    points = width * height;
  }
  if (fields.empty()) throw unreadable("PCD header without FIELDS", path);
  if (sizes.size() != fields.size() || types.size() != fields.size() ||
      (!counts.empty() && counts.size() != fields.size())) {
    throw unreadable("PCD header with inconsistent FIELDS, SIZE, TYPE and COUNT", path);
  }

  ByteCount pointBytes = 0, valuesPerPoint = 0;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const ByteCount size = parseCount(sizes[f], "PCD field size", path);
    const ByteCount count = counts.empty() ? 1 : parseCount(counts[f], "PCD field count", path);
    if ((size != 1 && size != 2 && size != 4 && size != 8) ||
        (types[f] != "I" && types[f] != "U" && types[f] != "F") || count == 0 ||
        count > (1u << 20)) {
      throw unreadable("PCD header with an unsupported field layout", path);
    }
    pointBytes += size * count;
    valuesPerPoint += count;
  }

  const ByteCount dataBytes = fileSize > headerBytes ? fileSize - headerBytes : 0;
  bool fits = false;
  if (dataKind == "binary") {
    fits = productAtMost(points, pointBytes, dataBytes);
  } else if (dataKind == "binary_compressed") {
    fits = compressedBlockFits(path, headerBytes, dataBytes, points, pointBytes);
  } else if (dataKind == "ascii") {
    // Every value takes at least one character and one separator.
    fits = productAtMost(points, 2 * valuesPerPoint, dataBytes + 1);
  } else {
    throw unreadable("PCD header with unknown DATA \"" + dataKind + "\"", path);
  }
  if (!fits) throw unreadable("Truncated PCD file: the header declares more points than it holds", path);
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

// PLY: the least number of bytes the declared elements need must be present.
void requirePlausiblePly(const std::string& path) {
  const ByteCount fileSize = regularFileSize(path);
  {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    std::getline(in, magic);
    if (magic != "ply" && magic != "ply\r") throw unreadable("Not a PLY file", path);
  }
  ByteCount headerBytes = 0;
  const auto lines = readHeaderLines(path, "PLY", headerBytes, [](const auto& words) {
    return words[0] == "end_header";
  });

  bool ascii = false, hasFormat = false;
  std::string element;
  VertexColourCheck colours;
  ByteCount minimumBytes = 0, elementCount = 0, elementBytes = 0;
  const auto closeElement = [&] {
    if (elementCount > 0 && elementBytes == 0) {
      throw unreadable("PLY element without properties", path);
    }
    if (!productAtMost(elementCount, elementBytes, std::numeric_limits<ByteCount>::max() / 2) ||
        minimumBytes + elementCount * elementBytes < minimumBytes) {
      throw unreadable("PLY element count out of range", path);
    }
    minimumBytes += elementCount * elementBytes;
    elementCount = elementBytes = 0;
  };
  for (const auto& words : lines) {
    if (words[0] == "format" && words.size() >= 2) {
      hasFormat = true;
      ascii = words[1] == "ascii";
      if (!ascii && words[1] != "binary_little_endian" && words[1] != "binary_big_endian") {
        throw unreadable("PLY file with unknown format \"" + words[1] + "\"", path);
      }
    } else if (words[0] == "element" && words.size() >= 3) {
      closeElement();
      element = words[1];
      elementCount = parseCount(words[2], "PLY element count", path);
    } else if (words[0] == "property" && words.size() >= 3) {
      // A list needs at least its length; a scalar its size (ASCII: a digit and a separator).
      const std::string& type = words[1] == "list" ? words[2] : words[1];
      const ByteCount bytes = plyScalarBytes(type);
      if (bytes == 0) throw unreadable("PLY property of unknown type \"" + type + "\"", path);
      elementBytes += ascii ? 2 : bytes;
      if (words[1] != "list") colours.add(element, type, words[2]);
    }
  }
  if (!colours.consistent()) {
    throw unreadable("PLY vertex colours other than one red, green, blue group", path);
  }
  closeElement();
  if (!hasFormat) throw unreadable("PLY header without format", path);
  const ByteCount dataBytes = fileSize > headerBytes ? fileSize - headerBytes : 0;
  const ByteCount slack = ascii ? 1 : 0;
  if (minimumBytes > dataBytes + slack) {
    throw unreadable("Truncated PLY file: the header declares more data than it holds", path);
  }
}

// STL: ASCII files start with "solid"; a binary file holds its declared facets.
void requirePlausibleStl(const std::string& path) {
  const ByteCount fileSize = regularFileSize(path);
  std::ifstream in(path, std::ios::binary);
  std::string head(kStlHeaderBytes, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));

  if (fileSize >= kStlHeaderBytes) {
    const ByteCount facets =
        littleEndian32(reinterpret_cast<const unsigned char*>(head.data() + 80));
    if (facets > 0 && kStlHeaderBytes + facets * kStlFacetBytes <= fileSize) return;
  }
  const std::size_t start = head.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && head.compare(start, 5, "solid") == 0) return;
  throw unreadable("Not an STL file, or a truncated one", path);
}

// Refuses a blob whose data cannot hold width x height points: the conversion
// would read past its end.
void requireConsistentBlob(const pcl::PCLPointCloud2& blob, const std::string& path) {
  const ByteCount rowBytes = ByteCount(blob.point_step) * blob.width;
  const bool hasPoints = ByteCount(blob.width) * blob.height > 0;
  if ((hasPoints && blob.point_step == 0) || rowBytes > blob.row_step ||
      !productAtMost(blob.row_step, blob.height, blob.data.size())) {
    throw unreadable("Point data smaller than its declared size", path);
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
bool singlePrecisionCoordinates(const pcl::PCLPointCloud2& blob, pcl::PCLPointCloud2& converted,
                                const std::string& path) {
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
      throw unreadable("Coordinate field outside the point's bytes", path);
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
void replaceCloudFromBlob(const pcl::PCLPointCloud2& blob, PointCloud& cloud,
                          const std::string& path) {
  requireConsistentBlob(blob, path);
  PointCloud converted;
  pcl::PCLPointCloud2 singlePrecision;
  const bool hasPoints = ByteCount(blob.width) * blob.height > 0;
  if (hasPoints && singlePrecisionCoordinates(blob, singlePrecision, path)) {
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

// Reads a PCD or PLY file; true when the cloud was filled.
template <typename Reader>
bool loadBlobFile(const std::string& path, PointCloud& cloud, bool negativeOnly) {
  pcl::PCLPointCloud2 blob;
  Eigen::Vector4f origin;
  Eigen::Quaternionf orientation;
  int version = 0;
  Reader reader;
  const int status = reader.read(path, blob, origin, orientation, version, 0);
  if (negativeOnly ? status < 0 : status != 0) return false;
  replaceCloudFromBlob(blob, cloud, path);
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
    throw unreadable("No vertices in the STL file", path);
  }
  replaceCloudFromBlob(loaded.cloud, cloud, path);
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
// the host chose. While any read runs they are silenced; a failed read is
// reported through this file's own texts. The level is process-wide, so the
// first of concurrent reads lowers it and the last one restores it.
class QuietPclConsole {
 public:
  QuietPclConsole() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().readers++ == 0) {
      state().saved = pcl::console::getVerbosityLevel();
      pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
    }
  }
  ~QuietPclConsole() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (--state().readers == 0) pcl::console::setVerbosityLevel(state().saved);
  }
  QuietPclConsole(const QuietPclConsole&) = delete;
  QuietPclConsole& operator=(const QuietPclConsole&) = delete;

 private:
  struct State {
    std::mutex mutex;
    int readers = 0;
    pcl::console::VERBOSITY_LEVEL saved = pcl::console::L_INFO;
  };
  static State& state() {
    static State shared;
    return shared;
  }
};

}  // namespace

bool LoadInputFromFile(std::string& extension, std::string& path, PointCloudPtr& cloud,
                       boost::shared_ptr<pcl::PolygonMesh> mesh, bool stlFlag) {
  kelvora::detail::progressOut() << "LoadInputFromFile start " << std::endl;
  if (!cloud) cloud.reset(new PointCloud);

  const bool pcd = extension == ".pcd";
  const bool ply = extension == ".ply";
  const bool ascii = extension == ".asc" || extension == ".txt";
  const bool stl = extension == ".stl";
  const QuietPclConsole quiet;
  try {
    if (pcd) {
      requirePlausiblePcd(path);
      printLoadResult(loadBlobFile<pcl::PCDReader>(path, *cloud, false), path);
    } else if (ply) {
      requirePlausiblePly(path);
      printLoadResult(loadBlobFile<pcl::PLYReader>(path, *cloud, true), path);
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
    kelvora::detail::progressErr() << "LoadInputFromFile: " << error.what() << std::endl;
    printLoadResult(false, path);
  } catch (...) {
    printLoadResult(false, path);
  }

  kelvora::detail::progressOut() << "LoadInputFromFile end " << std::endl;
  return stlFlag;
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
