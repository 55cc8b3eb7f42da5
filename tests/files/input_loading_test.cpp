/*
 * Tests for LoadInputFromFile and loadAsciCloud, the two functions that turn a file on disk into a
 * point cloud. Small builders assemble PCD, PLY and STL bytes in memory, some with a declared
 * count that can differ from the data present. writeFile puts them in a temporary folder, and load
 * runs the loader with its console output captured. The tests then compare the cloud with the
 * expected points, or check that a sentinel point placed there beforehand is still alone.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <pcl/console/print.h>
#include <pcl/io/pcd_io.h>

#include "kelvora/input_loading.h"
#include "support/fixtures.h"

namespace {

using fixtures::makePoint;

// The stream is a temporary, so the file is flushed and closed at the end of the statement and can
// be read at once. An existing file is truncated, which the truncation test needs when it rewrites
// one path.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The byte count follows from the deduced type: a float adds 4 bytes, a double 8. Bytes go out in
// memory order, so the fixtures that claim little-endian data hold only on a little-endian host.
template <typename T>
void append(std::string& bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.append(raw, sizeof(T));
}

struct Xyz {
  float x, y, z;
};

const std::vector<Xyz> kThreePoints = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, {7.5f, 8.5f, 9.5f}};

// The count goes into both WIDTH and POINTS so that they agree, and a count that is too large
// conflicts only with the data. The viewpoint starts with 10 20 30 for the sensor origin test.
std::string pcdHeader(std::size_t points, const std::string& data) {
  const std::string n = std::to_string(points);
  return "VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " + n +
         "\nHEIGHT 1\nVIEWPOINT 10 20 30 1 0 0 0\nPOINTS " + n + "\nDATA " + data + "\n";
}

// `declared` is what the header promises and may exceed the points given. A point takes 12 bytes,
// so three points declared as 100 leave 36 bytes where 1200 are announced.
std::string binaryPcd(const std::vector<Xyz>& points, std::size_t declared) {
  std::string bytes = pcdHeader(declared, "binary");
  for (const Xyz& p : points) {
    append(bytes, p.x);
    append(bytes, p.y);
    append(bytes, p.z);
  }
  return bytes;
}

std::string asciiPcd(const std::vector<Xyz>& points) {
  std::string bytes = pcdHeader(points.size(), "ascii");
  for (const Xyz& p : points) {
    bytes += std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + "\n";
  }
  return bytes;
}

// Vertices x, y, z and, behind them, a zero byte for each extra uchar property.
std::string binaryPly(const std::vector<Xyz>& points, std::size_t declared,
                      const std::vector<std::string>& ucharProperties = {}) {
  std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                      std::to_string(declared) +
                      "\nproperty float x\nproperty float y\nproperty float z\n";
  for (const std::string& name : ucharProperties) bytes += "property uchar " + name + "\n";
  bytes += "end_header\n";
  for (const Xyz& p : points) {
    append(bytes, p.x);
    append(bytes, p.y);
    append(bytes, p.z);
    bytes.append(ucharProperties.size(), '\0');
  }
  return bytes;
}

// Reverses the memory order, which gives big-endian data on a little-endian host. The unsigned
// index is tested before it is decremented: for a float the body sees 3, 2, 1, 0 and never a
// wrapped value.
template <typename T>
void appendBigEndian(std::string& bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  for (std::size_t k = sizeof(T); k-- > 0;) bytes.push_back(raw[k]);
}

// The three points as a scanner exporting coloured vertices writes them:
// coordinates of `type` (float or double) in `format`, then red, green, blue.
std::string colouredPly(const std::string& format, const std::string& type) {
  std::string bytes = "ply\nformat " + format + " 1.0\nelement vertex 3\n";
  for (const char* axis : {"x", "y", "z"}) bytes += "property " + type + " " + axis + "\n";
  bytes += "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
  for (const Xyz& p : kThreePoints) {
    for (const float value : {p.x, p.y, p.z}) {
      if (format == "ascii") {
        bytes += std::to_string(value) + " ";
      } else if (type == "float") {
        format == "binary_big_endian" ? appendBigEndian(bytes, value) : append(bytes, value);
      } else {
        // The append helpers size their output by the argument's type, so the value must be
        // widened first to yield the 8 bytes that "property double" declares.
        const double wide = value;
        format == "binary_big_endian" ? appendBigEndian(bytes, wide) : append(bytes, wide);
      }
    }
    if (format == "ascii") {
      bytes += "200 100 50\n";
    } else {
      bytes += "\xc8\x64\x32";
    }
  }
  return bytes;
}

// Binary STL: facets declared in the header, each given by its three corners.
std::string binaryStl(const std::vector<std::vector<Xyz>>& facets, std::uint32_t declared) {
  // A binary STL is an 80-byte header, a 4-byte count and 50 bytes for a facet: 12 for the normal,
  // 36 for three corners and 2 for the attribute. Two facets give 80 + 4 + 100 = 184 bytes.
  std::string bytes(80, '\0');
  append(bytes, declared);
  for (const auto& corners : facets) {
    for (float n : {0.0f, 0.0f, 1.0f}) append(bytes, n);
    for (const Xyz& p : corners) {
      append(bytes, p.x);
      append(bytes, p.y);
      append(bytes, p.z);
    }
    // The type matters: a plain 0 would be an int, append four bytes and shift the facets behind
    // it.
    append(bytes, std::uint16_t{0});
  }
  return bytes;
}

// A genuine LZF-compressed PCD, as PCL writes it.
std::string compressedPcd(const std::vector<Xyz>& points, const fixtures::TempDir& tmp) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  for (const Xyz& p : points) cloud.push_back(pcl::PointXYZ(p.x, p.y, p.z));
  const std::string path = tmp.file("written_by_pcl.pcd");
  pcl::io::savePCDFileBinaryCompressed(path, cloud);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the first match only. It throws when there is none, so a case cannot run on content that
// was silently left as it was.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
  return text.replace(at, from.size(), to);
}

// Bytes without a digit, sign or letter: nothing a number reader could take.
std::string binaryNoise(std::size_t size) {
  std::string bytes;
  // 37 has no common factor with 128, so 128 bytes in a row take the values 0x80 to 0xff once
  // each: 0x80, 0xa5, 0xca and so on.
  for (std::size_t k = 0; k < size; ++k) bytes.push_back(static_cast<char>(0x80 + (k * 37) % 128));
  return bytes;
}

PointCloudPtr cloudWithSentinel() {
  PointCloudPtr cloud(new PointCloud);
  cloud->push_back(makePoint(-1.0f, -2.0f, -3.0f));
  return cloud;
}

// The size rules out appended points and is tested first, so an empty cloud is not indexed. The
// coordinates rule out a single point that replaced the sentinel.
bool holdsOnlySentinel(const PointCloud& cloud) {
  return cloud.size() == 1 && cloud.points[0].x == -1.0f && cloud.points[0].z == -3.0f;
}

struct LoadOutcome {
  bool stl;
  std::string out;
};

// Both captures must start before the call and be collected after it, since GoogleTest permits one
// capture per stream at a time. Standard error is dropped to keep parser messages out of the test
// log. A call that omits the mesh gets a new one.
LoadOutcome load(std::string extension, std::string path, PointCloudPtr& cloud,
                 boost::shared_ptr<pcl::PolygonMesh> mesh = boost::make_shared<pcl::PolygonMesh>()) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool stl = LoadInputFromFile(extension, path, cloud, mesh, false);
  LoadOutcome outcome{stl, testing::internal::GetCapturedStdout()};
  testing::internal::GetCapturedStderr();
  return outcome;
}

// On a size mismatch ASSERT_EQ leaves just this function, which keeps the loop below from reading
// past the end; the calling test goes on with its next checks.
void expectPoints(const PointCloud& cloud, const std::vector<Xyz>& expected) {
  ASSERT_EQ(cloud.size(), expected.size());
  EXPECT_EQ(cloud.width, expected.size());
  if (!expected.empty()) {
    EXPECT_EQ(cloud.height, 1u);
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_FLOAT_EQ(cloud.points[k].x, expected[k].x) << k;
    EXPECT_FLOAT_EQ(cloud.points[k].y, expected[k].y) << k;
    EXPECT_FLOAT_EQ(cloud.points[k].z, expected[k].z) << k;
  }
}

// ---------------------------------------------------------------------------
// LoadInputFromFile

struct ReadableCase {
  const char* name;
  const char* extension;
  std::string content;
};

TEST(InputLoading, ReadsEachFormatAndReplacesTheCloud) {
  fixtures::TempDir tmp;
  const std::string asciiText = "1 2 3 0 0 0\n4 5 6 0 0 0\n7.5 8.5 9.5 0 0 0\n";
  const std::vector<ReadableCase> cases = {
      {"ascii_pcd", ".pcd", asciiPcd(kThreePoints)},
      {"binary_pcd", ".pcd", binaryPcd(kThreePoints, 3)},
      {"compressed_pcd", ".pcd", compressedPcd(kThreePoints, tmp)},
      {"binary_ply", ".ply", binaryPly(kThreePoints, 3)},
      {"coloured_ply", ".ply", binaryPly(kThreePoints, 3, {"red", "green", "blue", "alpha"})},
      {"ascii_float_ply", ".ply", colouredPly("ascii", "float")},
      {"ascii_double_ply", ".ply", colouredPly("ascii", "double")},
      {"little_endian_double_ply", ".ply", colouredPly("binary_little_endian", "double")},
      {"big_endian_float_ply", ".ply", colouredPly("binary_big_endian", "float")},
      {"big_endian_double_ply", ".ply", colouredPly("binary_big_endian", "double")},
      {"ascii_double_pcd", ".pcd",
       replaced(replaced(asciiPcd(kThreePoints), "SIZE 4 4 4", "SIZE 8 8 8"), "1.000000 2",
                "1.000000000000 2")},
      {"asc", ".asc", asciiText},
      {"txt", ".txt", asciiText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file(std::string(c.name) + c.extension);
    writeFile(path, c.content);
    // The extension is a const char*, so one side is made a std::string to compare text and not
    // addresses. Text loading appends, so those cases start with an empty cloud; the others start
    // with the sentinel, which must be gone afterwards.
    const bool ascii = c.extension == std::string(".asc") || c.extension == std::string(".txt");
    PointCloudPtr cloud = ascii ? PointCloudPtr(new PointCloud) : cloudWithSentinel();
    const LoadOutcome outcome = load(c.extension, path, cloud);
    EXPECT_FALSE(outcome.stl);
    expectPoints(*cloud, kThreePoints);
    const std::string loaded = "Loaded point cloud " + path + "\n\n";
    const std::string asciiLines = "loadAsciCloud Start\n" + path +
                                   "\nloadAsciCloud End  Loaded cloud with 3 points.\n";
    EXPECT_EQ(outcome.out, "LoadInputFromFile start \n" + (ascii ? asciiLines : "") + loaded +
                               "LoadInputFromFile end \n");
  }
}

TEST(InputLoading, PcdTakesTheSensorOriginFromTheFile) {
  fixtures::TempDir tmp;
  const std::string path = tmp.file("origin.pcd");
  writeFile(path, asciiPcd(kThreePoints));
  PointCloudPtr cloud(new PointCloud);
  load(".pcd", path, cloud);
  EXPECT_FLOAT_EQ(cloud->sensor_origin_.x(), 10.0f);
  EXPECT_FLOAT_EQ(cloud->sensor_origin_.z(), 30.0f);
}

TEST(InputLoading, StlVerticesBecomeTheCloudAndTheMeshIsKept) {
  fixtures::TempDir tmp;
  const std::string path = tmp.file("two_facets.stl");
  // Two identical facets bring six corners but three distinct positions, so the cloud must have
  // three points while the mesh keeps two polygons.
  writeFile(path, binaryStl({kThreePoints, kThreePoints}, 2));
  PointCloudPtr cloud = cloudWithSentinel();
  auto mesh = boost::make_shared<pcl::PolygonMesh>();
  const LoadOutcome outcome = load(".stl", path, cloud, mesh);
  EXPECT_TRUE(outcome.stl);
  expectPoints(*cloud, kThreePoints);  // shared corners are merged
  EXPECT_EQ(mesh->polygons.size(), 2u);
  EXPECT_EQ(outcome.out, "LoadInputFromFile start \nLoaded stl " + path +
                             "\n\nloading   stlInput: 1\nLoadInputFromFile end \n");

  PointCloudPtr again(new PointCloud);
  EXPECT_TRUE(load(".stl", path, again, nullptr).stl) << "a null mesh handle is tolerated";
  EXPECT_EQ(again->size(), 3u);
}

// The file holds a valid PLY throughout, so the extension passed in alone decides the result. The
// output has neither a "Loaded" nor an "Error" line.
TEST(InputLoading, UnknownOrCapitalExtensionsLoadNothing) {
  fixtures::TempDir tmp;
  const std::string path = tmp.file("scan.PLY");
  writeFile(path, binaryPly(kThreePoints, 3));
  for (const char* extension : {".PLY", ".Pcd", ".TXT", ".xyz", ""}) {
    SCOPED_TRACE(extension);
    PointCloudPtr cloud = cloudWithSentinel();
    const LoadOutcome outcome = load(extension, path, cloud);
    EXPECT_FALSE(outcome.stl);
    EXPECT_TRUE(holdsOnlySentinel(*cloud));
    EXPECT_EQ(outcome.out, "LoadInputFromFile start \nLoadInputFromFile end \n");
  }
}

struct BrokenCase {
  const char* name;
  const char* extension;
  std::string content;
  bool exists;  // false: no file at all
};

TEST(InputLoading, BrokenFilesLeaveTheCloudUnchanged) {
  fixtures::TempDir tmp;
  // 100 points of 12 bytes make the 1200 written as the uncompressed size, and 30 is the true
  // length of the noise that follows. The sizes are consistent, so what is wrong is the compressed
  // stream itself.
  std::string compressed = pcdHeader(100, "binary_compressed");
  append(compressed, std::uint32_t{30});
  append(compressed, std::uint32_t{1200});
  compressed += binaryNoise(30);
  // The huge counts go beyond 32-bit arithmetic: 2000000000 points of 12 bytes are 24 billion
  // bytes, and 4000000000 does not fit a signed 32-bit count. COUNT 1 1 19 makes a point 21
  // floats, 84 bytes, against the 12 that were compressed. The STL starting with "solid" declares
  // four facets, 284 bytes, and holds 184.
  const std::vector<BrokenCase> cases = {
      {"missing_pcd", ".pcd", "", false},
      {"missing_ply", ".ply", "", false},
      {"missing_stl", ".stl", "", false},
      {"empty_pcd", ".pcd", "", true},
      {"empty_ply", ".ply", "", true},
      {"empty_stl", ".stl", "", true},
      {"noise_pcd", ".pcd", binaryNoise(500), true},
      {"noise_ply", ".ply", binaryNoise(500), true},
      {"noise_stl", ".stl", binaryNoise(500), true},
      {"text_stl", ".stl", "1 2 3 4 5 6\n", true},
      {"junk_ascii_stl", ".stl", "solid x\n facet normal 0 0 1\n vertex 1 2\n", true},
      {"truncated_pcd", ".pcd", binaryPcd(kThreePoints, 100), true},
      {"huge_count_pcd", ".pcd", binaryPcd(kThreePoints, 2000000000), true},
      {"truncated_ascii_pcd", ".pcd", pcdHeader(100, "ascii") + "1 2 3\n", true},
      {"corrupt_compressed_pcd", ".pcd", compressed, true},
      {"header_only_pcd", ".pcd", "VERSION .7\nFIELDS x y z\n", true},
      {"unknown_pcd_header_line", ".pcd",
       replaced(binaryPcd(kThreePoints, 3), "VERSION", "XERSION"), true},
      {"compressed_pcd_with_more_fields_than_data", ".pcd",
       replaced(compressedPcd(kThreePoints, tmp), "COUNT 1 1 1", "COUNT 1 1 19"), true},
      {"ply_colour_bytes_out_of_place", ".ply",
       binaryPly(kThreePoints, 3, {"green", "blue", "quality"}), true},
      {"truncated_ply", ".ply", binaryPly(kThreePoints, 100), true},
      {"huge_count_ply", ".ply", binaryPly(kThreePoints, 4000000000u), true},
      {"ply_without_properties", ".ply",
       "ply\nformat ascii 1.0\nelement vertex 1000000000\nend_header\n", true},
      {"truncated_stl", ".stl", binaryStl({kThreePoints}, 1000), true},
      {"stl_without_facets", ".stl", binaryStl({}, 0), true},
      // Binary exporters often start the header with "solid" too.
      {"half_binary_stl_starting_with_solid", ".stl",
       replaced(binaryStl({kThreePoints, kThreePoints}, 4), std::string(5, '\0'), "solid"), true},
      {"ply_with_a_vertex_list", ".ply",
       replaced(binaryPly(kThreePoints, 3), "end_header", "property list uchar int n\nend_header"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file(std::string(c.name) + c.extension);
    if (c.exists) writeFile(path, c.content);
    PointCloudPtr cloud = cloudWithSentinel();
    const LoadOutcome outcome = load(c.extension, path, cloud);
    EXPECT_FALSE(outcome.stl);
    EXPECT_TRUE(holdsOnlySentinel(*cloud));
    EXPECT_NE(outcome.out.find("Error loading point cloud " + path + "\n\n"), std::string::npos)
        << outcome.out;
  }
}

TEST(InputLoading, ADirectoryIsNotAFile) {
  fixtures::TempDir tmp;
  const std::string path = tmp.file("folder.pcd");
  // The path exists and has a known extension, so a check for existence alone would let it through
  // to the parser.
  std::filesystem::create_directories(path);
  PointCloudPtr cloud = cloudWithSentinel();
  const LoadOutcome outcome = load(".pcd", path, cloud);
  EXPECT_TRUE(holdsOnlySentinel(*cloud));
  EXPECT_NE(outcome.out.find("Error loading point cloud "), std::string::npos);
}

// Every strict prefix of a valid binary file is a truncated file: it must be
// refused as a whole, never half read or crashed on.
TEST(InputLoading, EveryTruncationOfABinaryFileIsRefused) {
  fixtures::TempDir tmp;
  // PCL's verbosity is global to the process, so it is saved here and put back at the end.
  // L_ALWAYS is the lowest level and mutes the warnings and errors that hundreds of broken files
  // would cause.
  const auto verbosity = pcl::console::getVerbosityLevel();
  pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
  const std::vector<ReadableCase> cases = {
      {"pcd", ".pcd", binaryPcd(kThreePoints, 3)},
      {"compressed_pcd", ".pcd", compressedPcd(kThreePoints, tmp)},
      {"ply", ".ply", binaryPly(kThreePoints, 3, {"red", "green", "blue"})},
      {"stl", ".stl", binaryStl({kThreePoints, kThreePoints}, 2)},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.file(std::string("cut") + c.extension);
    // Runs from the empty file to one byte short of the full content, which is left out because it
    // would load.
    for (std::size_t size = 0; size < c.content.size(); ++size) {
      SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(size) + " bytes");
      writeFile(path, c.content.substr(0, size));
      PointCloudPtr cloud = cloudWithSentinel();
      load(c.extension, path, cloud);
      ASSERT_TRUE(holdsOnlySentinel(*cloud));
    }
  }
  pcl::console::setVerbosityLevel(verbosity);
}

// ---------------------------------------------------------------------------
// loadAsciCloud

struct AsciiCase {
  const char* name;
  std::string content;
  std::vector<Xyz> expected;
};

TEST(AsciiCloud, ReadsGroupsOfSixNumbers) {
  fixtures::TempDir tmp;
  // Line ends count as plain white space: four lines of three numbers are two groups of six,
  // giving 1 2 3 and 7 8 9. Only a complete group yields a point, so nine numbers give one.
  // Reading ends at the first thing that is no number and does not resume behind it.
  const std::vector<AsciiCase> cases = {
      {"six_per_line", "1 2 3 4 5 6\n7 8 9 10 11 12\n", {{1, 2, 3}, {7, 8, 9}}},
      {"three_per_line_pairs_lines", "1 2 3\n4 5 6\n7 8 9\n10 11 12\n", {{1, 2, 3}, {7, 8, 9}}},
      {"incomplete_last_group_dropped", "1 2 3 4 5 6\n7 8 9\n", {{1, 2, 3}}},
      {"tabs_and_no_final_line_end", "1.5\t-2\t3e-3\t4\t5\t6", {{1.5f, -2.0f, 0.003f}}},
      {"colours_ignored", "1 2 3 255 128 64\n", {{1, 2, 3}}},
      {"empty", "", {}},
      {"only_white_space", " \n\t\n", {}},
      {"stops_at_a_word", "1 2 3 4 5 6\nabc 7 8 9 10 11 12\n", {{1, 2, 3}}},
      {"stops_inside_a_group", "1 2 3 4 x 6 7 8 9 10 11 12\n", {}},
      {"binary_bytes", binaryNoise(4096), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file(std::string(c.name) + ".txt");
    writeFile(path, c.content);
    PointCloudPtr cloud(new PointCloud);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = loadAsciCloud(path, cloud);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The status says that the file could be opened, not that it held points: empty and binary
    // content must return 1 too.
    EXPECT_EQ(status, 1);
    expectPoints(*cloud, c.expected);
    for (const auto& p : cloud->points) {
      // Alpha is the top byte, 255, and the colour bytes are 0. Numbers four to six do not reach
      // the colour, even when they look like one as in "255 128 64".
      EXPECT_EQ(p.rgba, 0xff000000u) << "opaque black";
      EXPECT_EQ(p.data[3], 1.0f);
    }
    EXPECT_EQ(out, "loadAsciCloud Start\n" + path + "\nloadAsciCloud End  Loaded cloud with " +
                       std::to_string(c.expected.size()) + " points.\n");
  }
}

TEST(AsciiCloud, AppendsBehindExistingPoints) {
  fixtures::TempDir tmp;
  const std::string path = tmp.file("more.asc");
  writeFile(path, "1 2 3 4 5 6\n");
  PointCloudPtr cloud = cloudWithSentinel();
  testing::internal::CaptureStdout();
  loadAsciCloud(path, cloud);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(cloud->size(), 2u);
  EXPECT_EQ(cloud->width, 2u);
  EXPECT_EQ(cloud->points[0].x, -1.0f);
  EXPECT_EQ(cloud->points[1].x, 1.0f);
  // The message gives the size of the whole cloud, here the sentinel plus one, not the number of
  // points read.
  EXPECT_NE(out.find("Loaded cloud with 2 points."), std::string::npos);
}

TEST(AsciiCloud, MissingFileIsReportedAndLoadsNothing) {
  fixtures::TempDir tmp;
  const std::string path = tmp.file("absent.txt");
  PointCloudPtr cloud = cloudWithSentinel();
  testing::internal::CaptureStdout();
  EXPECT_EQ(loadAsciCloud(path, cloud), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "loadAsciCloud Start\n" + path + "\nERROR: failed to open file: " + path + "\n");
  EXPECT_TRUE(holdsOnlySentinel(*cloud));

  // The loader still announces the (empty) load.
  const LoadOutcome outcome = load(".txt", path, cloud);
  EXPECT_TRUE(holdsOnlySentinel(*cloud));
  EXPECT_NE(outcome.out.find("Loaded point cloud " + path + "\n\n"), std::string::npos);
}

}  // namespace
