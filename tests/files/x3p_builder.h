// Small X3P archives made in memory, for the reader's tests.
#ifndef KELVORA_TESTS_FILES_X3P_BUILDER_H
#define KELVORA_TESTS_FILES_X3P_BUILDER_H

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <zip.h>

namespace x3p {

struct Entry {
  std::string name;
  std::string bytes;
};

// A zip archive of the entries as bytes, deflated or stored.
inline std::string zipArchive(const std::vector<Entry>& entries, bool deflate = true) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("zip buffer");
  zip_source_keep(buffer);
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip open");
  for (const Entry& entry : entries) {
    zip_source_t* data = zip_source_buffer(zip, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index =
        data == nullptr ? -1 : zip_file_add(zip, entry.name.c_str(), data, ZIP_FL_OVERWRITE);
    if (index < 0 || zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                                              deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
      throw std::runtime_error("zip add " + entry.name);
    }
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip close");

  std::string bytes;
  zip_stat_t stat;
  if (zip_source_open(buffer) != 0 || zip_source_stat(buffer, &stat) != 0) {
    throw std::runtime_error("zip read back");
  }
  bytes.resize(stat.size);
  if (zip_source_read(buffer, bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
    throw std::runtime_error("zip read back");
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// Sets the uncompressed size that the local header and the central directory
// record of `name` declare, leaving the compressed data as it is.
inline void forgeDeclaredSize(std::string& archive, const std::string& name, std::uint32_t size) {
  const auto patch = [&](const char* signature, std::size_t nameLengthAt, std::size_t nameAt,
                         std::size_t sizeAt) {
    bool found = false;
    for (std::size_t at = archive.find(signature, 0, 4); at != std::string::npos;
         at = archive.find(signature, at + 4, 4)) {
      const auto length = static_cast<std::size_t>(
          static_cast<unsigned char>(archive[at + nameLengthAt]) |
          static_cast<unsigned char>(archive[at + nameLengthAt + 1]) << 8);
      if (archive.compare(at + nameAt, length, name) != 0 || length != name.size()) continue;
      for (int k = 0; k < 4; ++k) archive[at + sizeAt + k] = static_cast<char>(size >> (8 * k));
      found = true;
    }
    if (!found) throw std::runtime_error("no zip record for " + name);
  };
  patch("PK\x03\x04", 26, 30, 22);  // local file header
  patch("PK\x01\x02", 28, 46, 24);  // central directory record
}

struct Grid {
  std::uint64_t sizeX = 3;
  std::uint64_t sizeY = 2;
  std::uint64_t sizeZ = 1;
  std::string dataType = "D";  // I, L, F or D
  std::string incrementX = "1e-6";
  std::string incrementY = "2e-6";
  std::string offsetX = "0.5e-3";
  std::string offsetY = "0";
  std::string incrementZ;  // empty: no element
  std::string offsetZ;
  std::string axisTypeX = "I";
  std::string root = "p:ISO5436_2 xmlns:p=\"http://www.opengps.eu/2008/ISO5436_2\"";
  std::string dataLink = "bindata/data.bin";
  std::string validLink;  // empty: no validity bits
};

inline std::string optional(const char* tag, const std::string& value) {
  return value.empty() ? std::string() : "<" + std::string(tag) + ">" + value + "</" + tag + ">";
}

inline std::string mainXml(const Grid& g) {
  const std::string rootName = g.root.substr(0, g.root.find(' '));
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + g.root +
         ">\n<Record1><Revision>ISO5436 - 2000</Revision><FeatureType>SUR</FeatureType><Axes>"
         "<CX><AxisType>" + g.axisTypeX + "</AxisType><DataType>D</DataType><Increment>" +
         g.incrementX + "</Increment><Offset>" + g.offsetX +
         "</Offset></CX>"
         "<CY><AxisType>I</AxisType><DataType>D</DataType><Increment>" + g.incrementY +
         "</Increment><Offset>" + g.offsetY +
         "</Offset></CY>"
         "<CZ><AxisType>A</AxisType><DataType>" + g.dataType + "</DataType>" +
         optional("Increment", g.incrementZ) + optional("Offset", g.offsetZ) +
         "</CZ></Axes></Record1>\n"
         "<Record3><MatrixDimension><SizeX>" + std::to_string(g.sizeX) + "</SizeX><SizeY>" +
         std::to_string(g.sizeY) + "</SizeY><SizeZ>" + std::to_string(g.sizeZ) +
         "</SizeZ></MatrixDimension><DataLink><PointDataLink>" + g.dataLink +
         "</PointDataLink>" + optional("ValidPointsLink", g.validLink) +
         "</DataLink></Record3>\n<Record4><ChecksumFile>md5checksum.hex</ChecksumFile></Record4>\n"
         "</" + rootName + ">\n";
}

// Heights in the layout of the data type, little-endian.
inline std::string heights(const std::string& dataType, const std::vector<double>& values) {
  std::string bytes;
  const auto put = [&bytes](const void* value, std::size_t size) {
    bytes.append(static_cast<const char*>(value), size);
  };
  for (const double v : values) {
    if (dataType == "I") {
      const auto x = static_cast<std::int16_t>(v);
      put(&x, sizeof x);
    } else if (dataType == "L") {
      const auto x = static_cast<std::int32_t>(v);
      put(&x, sizeof x);
    } else if (dataType == "F") {
      const auto x = static_cast<float>(v);
      put(&x, sizeof x);
    } else {
      put(&v, sizeof v);
    }
  }
  return bytes;
}

}  // namespace x3p

#endif
