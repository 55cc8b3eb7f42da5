/*
 * Exercises kv_read_scan from the caller's side: small scan files are written to a temporary
 * folder, read through the C interface and judged by their coordinates, skipped count, error text
 * or printed lines. String builders produce PLY, PCD and STL content whose header can disagree
 * with its data, and a table of such cases drives one parameterised test. The readScan helper
 * carries out the successful and failing reads alike and takes over the release of the array, so
 * the tests handle plain vectors. Only the null-argument test calls the interface directly.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

#include "files/x3p_builder.h"
#include "kelvora/kelvora.h"
#include "support/fixtures.h"

namespace {

// Outcome of one read. xyz is filled only on success and error only on failure; status starts at
// -1, which is neither of the values 0 and 1 that the tests expect from the call.
struct ScanRead {
  int32_t status = -1;
  std::vector<double> xyz;
  std::uint64_t skipped = 0;
  std::string error;
};

// kv_read_scan, copying the array out and releasing it.
ScanRead readScan(const std::string& path, double unitScaleToMm = 1.0) {
  ScanRead read;
  double* points = reinterpret_cast<double*>(0x1);  // must be reset by the call
  // Starts at a value other than zero, so that the check for 0 after a failure shows that the call
  // wrote it.
  std::uint64_t count = 7;
  read.status = kv_read_scan(path.c_str(), unitScaleToMm, &points, &count, &read.skipped);
  if (read.status == 0) {
    // count is in points, not doubles: 2 points mean 6 values to copy.
    read.xyz.assign(points, points + 3 * count);
  } else {
    // A failed read must hand back no array and a count of zero, whatever the variables held
    // before. As every failure case passes through here, this is checked for each of them.
    EXPECT_EQ(points, nullptr);
    EXPECT_EQ(count, 0u);
    read.error = kv_last_error();
  }
  // Reached after a failure too, where points is expected to be null; freeing null is part of the
  // interface's contract, as the null-argument test also checks. The values in read are copies and
  // outlive the array.
  kv_free_points(points);
  return read;
}

void writeText(const std::string& path, const std::string& text) {
  // Binary mode keeps the bytes as given, without newline translation, which the byte counts in
  // the expected messages rely on. The temporary stream is destroyed at the end of the statement,
  // so the file is closed before it is read.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadScan, NullArgumentsAreRefusedBeforeAnythingRuns) {
  double* points = nullptr;
  std::uint64_t count = 0;
  // Each of the three calls leaves out one required argument: the path, the array or the count. No
  // scan.xyz is created, so the argument text, rather than one about a missing file, shows that
  // the check comes before any file access.
  EXPECT_EQ(kv_read_scan(nullptr, 1.0, &points, &count, nullptr), 1);
  EXPECT_STREQ(kv_last_error(), "Invalid native API arguments");
  EXPECT_EQ(kv_read_scan("scan.xyz", 1.0, nullptr, &count, nullptr), 1);
  EXPECT_EQ(kv_read_scan("scan.xyz", 1.0, &points, nullptr, nullptr), 1);
  EXPECT_STREQ(kv_last_error(), "Invalid native API arguments");
  kv_free_points(nullptr);
}

// Little-endian bytes of a value, as binary PLY, PCD and STL files hold them.
template <typename T>
std::string bytesOf(T value) {
  // memcpy takes the bytes in the host's own order, so the result is little-endian only on a
  // little-endian machine.
  std::string bytes(sizeof value, '\0');
  std::memcpy(&bytes[0], &value, sizeof value);
  return bytes;
}

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int k = 0; k < times; ++k) all += text;
  return all;
}

// Changes the first occurrence only. A missing pattern throws, because the case would otherwise go
// on with an undamaged file and no longer test what its name says.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
  return text.replace(at, from.size(), to);
}

// Four points of x, y and a third field named `third`.
std::string asciiPly(const std::string& third) {
  return "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
         "property float " + third +
         "\nend_header\n0.0 0.0 1.0\n1.0 0.0 2.0\n0.0 1.0 3.0\n1.0 1.0 4.0\n";
}

std::string asciiPcd(const std::string& fields, const std::string& rows, int points = 4) {
  return "VERSION .7\nFIELDS " + fields + "\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " +
         std::to_string(points) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " +
         std::to_string(points) + "\nDATA ascii\n" + rows;
}

// Matches the default of four declared points, so a case using it is broken only in what it
// changes on purpose.
const std::string kFourRows = "0 0 1\n1 0 2\n0 1 3\n1 1 4\n";

// Declares one number of points and writes another. A point is three floats of 4 bytes, so
// binaryPcd(4, 2) announces 48 bytes and holds 24, the two numbers its failure message has to
// name.
std::string binaryPcd(int declared, int present) {
  std::string bytes = "VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " +
                      std::to_string(declared) + "\nHEIGHT 1\nPOINTS " +
                      std::to_string(declared) + "\nDATA binary\n";
  for (int k = 0; k < 3 * present; ++k) bytes += bytesOf(float(k));
  return bytes;
}

// The PLY counterpart of binaryPcd, with the same 12 bytes for each vertex: binaryPly(4, 2) again
// announces 48 bytes and holds 24.
std::string binaryPly(int declared, int present) {
  std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                      std::to_string(declared) +
                      "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  for (int k = 0; k < 3 * present; ++k) bytes += bytesOf(float(k));
  return bytes;
}

// A binary STL whose header starts with "solid", as many exporters write it,
// declaring `declared` facets and holding the first `present`.
std::string binaryStl(std::uint32_t declared, std::uint32_t present) {
  std::string bytes = "solid written as binary";
  // The header of a binary STL is exactly 80 bytes, followed by a 4-byte facet count. The data
  // therefore starts at byte 84, whatever the length of the opening text.
  bytes.resize(80, ' ');
  bytes += bytesOf(declared);
  for (std::uint32_t facet = 0; facet < present; ++facet) {
    const float z = 0.1f * static_cast<float>(facet);
    // Twelve floats for each facet: the normal, then three corners, of which the first is raised
    // by z so that the facets differ.
    for (float v : {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, z, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}) {
      bytes += bytesOf(v);
    }
    // The two attribute bytes bring a facet to 50 bytes. binaryStl(8, 4) thus holds 84 + 4 * 50 =
    // 284 bytes, where its header calls for 84 + 8 * 50 = 484.
    bytes += std::string(2, '\0');
  }
  return bytes;
}

// One file that must be refused. message is looked for inside the error text, not compared with
// the whole of it, so a case can give just the part that matters.
struct FailureCase {
  std::string name;
  std::string file;  // created with `content` unless empty
  std::string content;
  double scale;
  std::string message;
};

class ReadScanFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReadScanFails, WithNoArrayAndAClearText) {
  const FailureCase& c = GetParam();
  fixtures::TempDir dir;
  // The file name selects the setup. The folder gets the extension of a readable type, so the
  // refusal has to come from its being a folder. Every other name except missing.csv is written
  // even when content is empty, because EmptyText needs a file of zero bytes that exists.
  if (c.file == "folder.xyz") std::filesystem::create_directory(dir.file(c.file));
  else if (c.file != "missing.csv") writeText(dir.file(c.file), c.content);
  const ScanRead read = readScan(dir.file(c.file), c.scale);
  EXPECT_EQ(read.status, 1);
  EXPECT_NE(read.error.find(c.message), std::string::npos) << read.error;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadScanFails,
    ::testing::Values(
        FailureCase{"MissingFile", "missing.csv", "", 1.0, "No such file"},
        FailureCase{"Folder", "folder.xyz", "", 1.0, "it is a folder"},
        FailureCase{"UnknownExtension", "scan.obj", "v 1 2 3\n", 1.0,
                    "unsupported file type '.obj'"},
        FailureCase{"MalformedLine", "scan.xyz", "1 2 3\n4 5\n", 1.0, "line 2: 2 columns"},
        FailureCase{"EmptyText", "scan.txt", "", 1.0, "no points"},
        FailureCase{"OnlyNonFinitePoints", "scan.csv", "nan,1,2\n", 1.0,
                    "no point with finite coordinates"},
        FailureCase{"GarbagePly", "scan.ply", "not a ply file", 1.0, "no points"},
        FailureCase{"GarbagePlyNamesTheReason", "scan.ply", "not a ply file", 1.0,
                    "no points could be read: Not a PLY file"},
        // Broken files the PCL loaders would read as good data.
        FailureCase{"PlyWithoutZ", "scan.ply", asciiPly("height"), 1.0,
                    "The PLY file has no z coordinate: its vertex properties are x, y, height"},
        FailureCase{"PcdWithoutZ", "scan.pcd", asciiPcd("x y height", kFourRows), 1.0,
                    "The PCD file has no z coordinate: its fields are x, y, height"},
        FailureCase{"PcdWithoutXAndZ", "scan.pcd", asciiPcd("u y v", kFourRows), 1.0,
                    "The PCD file has no x or z coordinate"},
        FailureCase{"WordInAsciiPcd", "scan.pcd",
                    asciiPcd("x y z", "0 0 1\n1 abc 2\n0 1 3\n1 1 4\n"), 1.0,
                    "Malformed line 12 of the PCD file: \"abc\" is not a number of the field "
                    "\"y\""},
        FailureCase{"NumberWithTrailingTextInAsciiPcd", "scan.pcd",
                    asciiPcd("x y z", "0 0 1\n1 0 2mm\n0 1 3\n1 1 4\n"), 1.0,
                    "line 12 of the PCD file: \"2mm\" is not a number"},
        FailureCase{"ShortLineInAsciiPcd", "scan.pcd",
                    asciiPcd("x y z", "0.0 0.0 1.0\n1.0 0.0\n0.0 1.0 3.0\n1.0 1.0 4.0\n"), 1.0,
                    "Malformed line 12 of the PCD file: 2 values where the header declares 3"},
        FailureCase{"AsciiPcdWithFewerPointsThanDeclared", "scan.pcd",
                    asciiPcd("x y z", "0.0 0.0 1.0\n1.0 0.0 2.0\n0.0 1.0 3.0\n", 4), 1.0,
                    "the header declares 4 points, but the file holds 3"},
        FailureCase{"AsciiPcdWithMorePointsThanDeclared", "scan.pcd",
                    asciiPcd("x y z", kFourRows + "5 5 5\n"), 1.0,
                    "line 15 of the PCD file follows the 4 points"},
        FailureCase{"AsciiPcdFarShorterThanDeclared", "scan.pcd",
                    asciiPcd("x y z", "0 0 1\n", 4), 1.0,
                    "Truncated PCD file: the header declares 4 points of 3 values, but the file "
                    "holds 6 bytes of text after its header"},
        FailureCase{"BlankHeaderLineInPcd", "scan.pcd",
                    "VERSION .7\n \r\n" + asciiPcd("x y z", kFourRows).substr(11), 1.0,
                    "PCD header with a line of only blanks (line 2)"},
        FailureCase{"PcdWithoutWidth", "scan.pcd",
                    "VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nDATA binary\n" +
                        std::string(24, 'x'),
                    1.0, "PCD header without WIDTH"},
        // The reader would size a buffer from the second SIZE line's 4e33.
        FailureCase{"PcdWithARepeatedHeaderLine", "scan.pcd",
                    replaced(asciiPcd("x y z", kFourRows), "TYPE",
                             "SIZE 8 4 4222222222222222222222222222222222\nTYPE"),
                    1.0, "PCD header with more than one SIZE line"},
        FailureCase{"PcdPointsOtherThanWidthTimesHeight", "scan.pcd",
                    replaced(asciiPcd("x y z", kFourRows), "POINTS 4", "POINTS 3"), 1.0,
                    "PCD header declaring 3 POINTS, but WIDTH x HEIGHT 4 x 1"},
        FailureCase{"BinaryPcdDataStartingLikeAHeaderLine", "scan.pcd",
                    replaced(binaryPcd(2, 2), "DATA binary\n", "DATA binary\nFIELDS x\n"), 1.0,
                    "PCD data starting like a header line (\"FIELDS x\"): the reader would take "
                    "it for one"},
        FailureCase{"TruncatedBinaryPcd", "scan.pcd", binaryPcd(4, 2), 1.0,
                    "Truncated PCD file: the header declares 4 points of 12 bytes (48 bytes), "
                    "but the file holds 24 bytes after its header"},
        FailureCase{"TruncatedBinaryPly", "scan.ply", binaryPly(4, 2), 1.0,
                    "Truncated PLY file: the header declares elements of at least 48 bytes, but "
                    "the file holds 24 bytes after its header"},
        FailureCase{"WordInAsciiPly", "scan.ply",
                    replaced(asciiPly("z"), "1.0 0.0 2.0\n", "1.0 zero 2.0\n"), 1.0,
                    "Malformed line 9 of the PLY file: \"zero\" is not a number of the property "
                    "\"y\" (float)"},
        FailureCase{"ShortLineInAsciiPly", "scan.ply",
                    replaced(asciiPly("z"), "1.0 0.0 2.0\n", "1.0 0.0\n"), 1.0,
                    "Malformed line 9 of the PLY file: too few values for the vertex element"},
        FailureCase{"AsciiPlyWithFewerVerticesThanDeclared", "scan.ply",
                    replaced(asciiPly("z"), "1.0 1.0 4.0\n", ""), 1.0,
                    "the header declares 4 vertex elements, but the file ends after 3"},
        // Headers that abort PLYReader or that it reads otherwise than checked.
        FailureCase{"PlyVertexListProperty", "scan.ply",
                    "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                    "property float z\nproperty list uchar int idx\nend_header\n0 0 0 1 5\n",
                    1.0, "PLY vertex element with a list property (\"idx\"): not supported"},
        FailureCase{"PlyUnknownHeaderLine", "scan.ply",
                    "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                    "property float z\nelem^nt face 1\nend_header\n0 0 0\n",
                    1.0, "PLY header with an unknown or incomplete line \"elem^nt face 1\""},
        FailureCase{"HalfABinaryStlStartingWithSolid", "scan.stl", binaryStl(8, 4), 1.0,
                    "Truncated binary STL file: the header declares 8 facets, 484 bytes with the "
                    "header, but the file holds 284 bytes"},
        FailureCase{"BinaryStlWithTrailingBytes", "scan.stl", binaryStl(2, 3), 1.0,
                    "Binary STL file with data past its facets: the header declares 2 facets"},
        FailureCase{"TextStlWithoutFacets", "scan.stl", "solid x\nvertex 1 2 3\n", 1.0,
                    "its \"solid\" line is not followed by \"facet\" or \"endsolid\""},
        // The mesh reader guesses text or binary from the first 256 bytes.
        FailureCase{"TextStlTheMeshReaderTakesForBinary", "scan.stl",
                    "solid " + repeated("\xC3\xA9", 20) +
                        "\nfacet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n"
                        "  vertex 0 1 0\n endloop\nendfacet\nendsolid\n",
                    1.0,
                    "more than 5% bytes outside ASCII: the mesh reader would read it as binary"},
        FailureCase{"BinaryStlTheMeshReaderTakesForText", "scan.stl",
                    binaryStl(0, 0).substr(0, 80) + bytesOf(std::uint32_t{10}) +
                        repeated(std::string(50, 'A'), 10),
                    1.0, "Binary STL file whose first bytes look like text"},
        FailureCase{"NeitherTextNorBinaryStl", "scan.stl", "1 2 3\n", 1.0,
                    "Not an STL file"},
        FailureCase{"NotAnX3p", "scan.x3p", "not a zip", 1.0, "not a readable zip archive"},
        FailureCase{"ZeroScale", "scan.xyz", "1 2 3\n", 0.0, "unit scale"},
        FailureCase{"NegativeScale", "scan.xyz", "1 2 3\n", -1.0, "unit scale"},
        FailureCase{"NaNScale", "scan.xyz", "1 2 3\n", kNaN, "unit scale"},
        FailureCase{"InfiniteScale", "scan.xyz", "1 2 3\n", kInf, "unit scale"}),
    fixtures::CaseName());

TEST(ReadScan, ScalesTextCoordinatesToMillimetres) {
  fixtures::TempDir dir;
  const std::string path = dir.file("SCAN.XYZ");  // extensions match in any case
  // The row of column names is passed over without being counted, while the nan row counts as
  // skipped. That leaves two points and a skipped count of 1.
  writeText(path, "x y z\n0.001 0.002 0.5\nnan 0 0\n0.25 -1 2e-6\n");
  const ScanRead metres = readScan(path, 1000.0);
  ASSERT_EQ(metres.status, 0) << metres.error;
  EXPECT_EQ(metres.xyz, (std::vector<double>{1.0, 2.0, 500.0, 250.0, -1000.0, 2e-3}));
  EXPECT_EQ(metres.skipped, 1u);
  const ScanRead inches = readScan(path, 25.4);
  ASSERT_EQ(inches.status, 0);
  // Index 3 is the x of the second point kept, since the nan row takes no place in the array: 0.25
  // * 25.4 = 6.35.
  EXPECT_DOUBLE_EQ(inches.xyz[3], 0.25 * 25.4);
}

// The library's loadAsciCloud reads .asc in groups of six numbers; the scan
// entry reads the lines' columns, so three columns are three coordinates.
TEST(ReadScan, AscFilesAreReadByColumns) {
  fixtures::TempDir dir;
  const std::string path = dir.file("scan.asc");
  // Taken in groups of six, these numbers would form a single group; read by columns, they have to
  // give two points.
  writeText(path, "1 2 3\n4 5 6\n");
  const ScanRead read = readScan(path);
  ASSERT_EQ(read.status, 0) << read.error;
  EXPECT_EQ(read.xyz, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

// Organised PCD clouds mark missing pixels with NaN; they are counted, not passed on.
TEST(ReadScan, PcdPixelsWithoutAReturnAreSkipped) {
  fixtures::TempDir dir;
  pcl::PointCloud<pcl::PointXYZ> cloud(2, 2);
  // Tells PCL that the cloud may hold points that are not finite. at takes column, then row, and
  // the cloud is stored row by row, so the two valid pixels are expected in the order 0.5, 1.5.
  cloud.is_dense = false;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cloud.at(0, 0) = pcl::PointXYZ(0.5f, 1.0f, 2.0f);
  cloud.at(1, 0) = pcl::PointXYZ(nan, nan, nan);
  cloud.at(0, 1) = pcl::PointXYZ(1.5f, 1.0f, 2.0f);
  cloud.at(1, 1) = pcl::PointXYZ(nan, nan, nan);
  const std::string path = dir.file("scan.pcd");
  ASSERT_EQ(pcl::io::savePCDFileBinary(path, cloud), 0);
  const ScanRead read = readScan(path, 1000.0);
  ASSERT_EQ(read.status, 0) << read.error;
  EXPECT_EQ(read.skipped, 2u);
  // The exact comparison works because 0.5, 1, 1.5 and 2 have exact float values, and their
  // products with 1000 are exact too.
  EXPECT_EQ(read.xyz, (std::vector<double>{500, 1000, 2000, 1500, 1000, 2000}));
}

// A scale that carries a coordinate past the range of doubles leaves the
// point out, counted with the others that have no finite coordinates.
TEST(ReadScan, PointsTheScaleOverflowsAreSkipped) {
  fixtures::TempDir dir;
  const std::string path = dir.file("scan.xyz");
  // The largest double is about 1.8e308, so 1e306 * 1000 becomes infinite, with either sign. One
  // such coordinate drops the whole point, and the points around it keep their order.
  writeText(path, "1 2 3\n1e306 0 0\n4 5 6\n0 0 -1e306\n");
  const ScanRead read = readScan(path, 1000.0);
  ASSERT_EQ(read.status, 0) << read.error;
  EXPECT_EQ(read.xyz, (std::vector<double>{1000, 2000, 3000, 4000, 5000, 6000}));
  EXPECT_EQ(read.skipped, 2u);
  // The file's only point overflows here, 1e300 * 1e10 being 1e310. With nothing left the read has
  // to fail, not succeed with an empty array.
  writeText(path, "1e300 0 0\n");
  const ScanRead none = readScan(path, 1e10);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.error.find("no point with finite coordinates"), std::string::npos) << none.error;
}

// PCL's conversion warns about the colour word a plain x, y, z file lacks;
// nothing of it may reach the standard streams past the progress sink.
TEST(ReadScan, PclPrintsNothingOfItsOwn) {
  fixtures::TempDir dir;
  pcl::PointCloud<pcl::PointXYZ> cloud;
  for (int k = 0; k < 3; ++k) cloud.push_back(pcl::PointXYZ(k, 2.0f * k, 1.0f));
  const std::string path = dir.file("scan.pcd");
  ASSERT_EQ(pcl::io::savePCDFileBinary(path, cloud), 0);
  // Both streams are captured and released before the first assertion, so a failing one cannot
  // leave them captured. The standard output is thrown away; only the error stream is searched for
  // PCL's warning.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const ScanRead read = readScan(path);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(read.status, 0) << read.error;
  // Three points of three coordinates: the read went through the conversion, so the missing
  // warning is not due to a file that was never loaded.
  EXPECT_EQ(read.xyz.size(), 9u);
  EXPECT_EQ(err.find("Failed to find match"), std::string::npos) << err;
}

// X3P files record metres; the scale for unit-less files does not apply.
TEST(ReadScan, X3pIgnoresTheUnitScale) {
  fixtures::TempDir dir;
  const std::string path = dir.file("scan.X3P");
  const x3p::Grid grid;
  writeText(path, x3p::zipArchive({{"main.xml", x3p::mainXml(grid)},
                                   {"bindata/data.bin", x3p::heights("D", {1, 2, 3, 4, 5, 6})}}));
  const ScanRead asIs = readScan(path, 1.0);
  const ScanRead scaled = readScan(path, 1000.0);
  ASSERT_EQ(asIs.status, 0) << asIs.error;
  // The status of the scaled read needs no check of its own: had it failed, its xyz would be empty
  // and differ from the points of the first read.
  EXPECT_EQ(asIs.xyz, scaled.xyz);
  // Index 2 is the z of the first point. Its stored height of 1 metre has to come out as 1000
  // millimetres, even though the scale passed was 1.
  EXPECT_DOUBLE_EQ(asIs.xyz[2], 1000.0);
}

TEST(ReadScan, PrintsWhatItReads) {
  fixtures::TempDir dir;
  const std::string path = dir.file("scan.csv");
  // The nan in the last row leaves 2 points read and 1 skipped, the numbers the second printed
  // line must carry.
  writeText(path, "1,2,3\n4,5,6\n7,nan,9\n");
  testing::internal::CaptureStdout();
  const ScanRead read = readScan(path);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(read.status, 0);
  // No callback is installed, so the progress lines go to the standard output. The newline in the
  // pattern checks that the line ends right after the path.
  EXPECT_NE(out.find("Reading scan file " + path + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Read 2 points (1 without a measurement skipped) from " + path + "\n"),
            std::string::npos)
      << out;
}

}  // namespace
