#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "files/scan_readers.h"
#include "files/x3p_builder.h"
#include "support/fixtures.h"

namespace {

using kelvora::detail::readX3pScanBuffer;
using kelvora::detail::ScanPoints;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ScanPoints readArchive(const std::string& bytes) {
  return readX3pScanBuffer(bytes.data(), bytes.size(), "test.x3p");
}

std::string archive(const x3p::Grid& grid, const std::string& data,
                    std::vector<x3p::Entry> extra = {}) {
  extra.push_back({"main.xml", x3p::mainXml(grid)});
  extra.push_back({"bindata/data.bin", data});
  return x3p::zipArchive(extra);
}

struct TypeCase {
  std::string name;
  std::string dataType;
  std::string incrementZ;  // metres per stored unit
  std::string offsetZ;
  std::vector<double> stored;
  std::vector<double> heightsMm;
};

class X3pDataTypes : public ::testing::TestWithParam<TypeCase> {};

// Cell (i, j) lies at offset + index * increment, x running fastest; heights
// are offset + increment * stored value; everything comes out in millimetres.
TEST_P(X3pDataTypes, GridCellsBecomePointsInMillimetres) {
  const TypeCase& c = GetParam();
  x3p::Grid grid;
  grid.dataType = c.dataType;
  grid.incrementZ = c.incrementZ;
  grid.offsetZ = c.offsetZ;
  const ScanPoints scan = readArchive(archive(grid, x3p::heights(c.dataType, c.stored)));
  ASSERT_EQ(scan.count(), 6u);
  EXPECT_EQ(scan.skipped, 0u);
  for (std::size_t cell = 0; cell < 6; ++cell) {
    const double i = static_cast<double>(cell % 3), j = static_cast<double>(cell / 3);
    EXPECT_DOUBLE_EQ(scan.xyz[3 * cell], (0.5e-3 + i * 1e-6) * 1000.0) << cell;
    EXPECT_DOUBLE_EQ(scan.xyz[3 * cell + 1], j * 2e-6 * 1000.0) << cell;
    // Float32 heights carry single precision.
    EXPECT_NEAR(scan.xyz[3 * cell + 2], c.heightsMm[cell], 1e-7 * std::abs(c.heightsMm[cell]))
        << cell;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, X3pDataTypes,
    ::testing::Values(
        TypeCase{"Int16", "I", "1e-8", "", {-32768, -1, 0, 1, 2, 32767},
                 {-32768e-5, -1e-5, 0, 1e-5, 2e-5, 32767e-5}},
        TypeCase{"Int32", "L", "1e-9", "2e-6", {-2147483647, -1, 0, 1, 1000, 2147483647},
                 {-2147483647e-6 + 2e-3, -1e-6 + 2e-3, 2e-3, 1e-6 + 2e-3, 1e-3 + 2e-3,
                  2147483647e-6 + 2e-3}},
        TypeCase{"Float32", "F", "", "", {-1.5e-6, 0, 2.5e-6, 1e-5, -3e-5, 7.25e-6},
                 {-1.5e-3, 0, 2.5e-3, 1e-2, -3e-2, 7.25e-3}},
        TypeCase{"Float64EmptyIncrementAndOffset", "D", "", "",
                 {-1.5e-6, 0, 2.5e-6, 1e-5, -3e-5, 7.25e-6},
                 {-1.5e-3, 0, 2.5e-3, 1e-2, -3e-2, 7.25e-3}}),
    fixtures::CaseName());

TEST(X3pReader, SkipsNonFiniteHeightsWithoutAValidityMask) {
  const x3p::Grid grid;
  const ScanPoints scan =
      readArchive(archive(grid, x3p::heights("D", {1e-6, kNaN, 3e-6, INFINITY, kNaN, 6e-6})));
  EXPECT_EQ(scan.count(), 3u);
  EXPECT_EQ(scan.skipped, 3u);
  EXPECT_DOUBLE_EQ(scan.xyz[2], 1e-3);
  EXPECT_DOUBLE_EQ(scan.xyz[5], 3e-3);
  EXPECT_DOUBLE_EQ(scan.xyz[8], 6e-3);
  EXPECT_DOUBLE_EQ(scan.xyz[6], (0.5e-3 + 2e-6) * 1000.0);  // cell (2, 1)
  EXPECT_DOUBLE_EQ(scan.xyz[7], 2e-3);
}

// Integer heights have no NaN: the validity bits alone mark missing cells.
TEST(X3pReader, ValidityBitsExcludeCells) {
  x3p::Grid grid;
  grid.sizeX = 5;
  grid.sizeY = 2;  // 10 cells: two bytes of bits
  grid.dataType = "I";
  grid.validLink = "bindata/valid.bin";
  // Cells 0, 2, 3, 9 valid: bits 0, 2, 3 of byte 0 and bit 1 of byte 1.
  const std::string bits = {char(0b00001101), char(0b00000010)};
  const ScanPoints scan =
      readArchive(archive(grid, x3p::heights("I", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}),
                          {{"bindata/valid.bin", bits}}));
  ASSERT_EQ(scan.count(), 4u);
  EXPECT_EQ(scan.skipped, 6u);
  const std::vector<double> heights = {scan.xyz[2], scan.xyz[5], scan.xyz[8], scan.xyz[11]};
  EXPECT_EQ(heights, (std::vector<double>{10e3, 12e3, 13e3, 19e3}));  // increment 1 m
}

// Archiving tools wrap everything in a folder and add macOS resource forks;
// some writers use an unprefixed root element.
TEST(X3pReader, FindsMainXmlInsideOneFolder) {
  x3p::Grid grid;
  grid.root = "ISO5436";
  grid.offsetX = "";
  const std::string bytes = x3p::zipArchive({
      {"__MACOSX/land/._main.xml", "resource fork"},
      {"__MACOSX/land/main.xml", "not xml"},
      {"land/main.xml", x3p::mainXml(grid)},
      {"land/bindata/data.bin", x3p::heights("D", {1, 2, 3, 4, 5, 6})},
  });
  const ScanPoints scan = readArchive(bytes);
  ASSERT_EQ(scan.count(), 6u);
  EXPECT_DOUBLE_EQ(scan.xyz[0], 0.0);
  EXPECT_DOUBLE_EQ(scan.xyz[17], 6000.0);
}

struct RefusalCase {
  std::string name;
  std::string archive;
  std::string message;  // a part of the error text
};

RefusalCase refusal(const std::string& name, const x3p::Grid& grid, const std::string& data,
                    const std::string& message, std::vector<x3p::Entry> extra = {}) {
  return {name, archive(grid, data, std::move(extra)), message};
}

x3p::Grid withType(const std::string& type) {
  x3p::Grid grid;
  grid.dataType = type;
  return grid;
}

x3p::Grid withValidLink() {
  x3p::Grid grid;
  grid.validLink = "bindata/valid.bin";
  return grid;
}

x3p::Grid huge() {
  x3p::Grid grid;
  grid.sizeX = 4000000000;
  grid.sizeY = 4000000000;
  return grid;
}

x3p::Grid sizedZ(std::uint64_t sizeZ) {
  x3p::Grid grid;
  grid.sizeZ = sizeZ;
  return grid;
}

x3p::Grid absoluteX() {
  x3p::Grid grid;
  grid.axisTypeX = "A";
  return grid;
}

x3p::Grid incrementX(const std::string& text) {
  x3p::Grid grid;
  grid.incrementX = text;
  return grid;
}

x3p::Grid linkedTo(const std::string& link) {
  x3p::Grid grid;
  grid.dataLink = link;
  return grid;
}

const std::string kSixDoubles = x3p::heights("D", {1, 2, 3, 4, 5, 6});

std::vector<RefusalCase> refusalCases() {
  std::string dataList = x3p::mainXml(x3p::Grid());
  dataList.insert(dataList.find("<DataLink>"), "<DataList><Datum>1</Datum></DataList>");
  return {
      refusal("TruncatedBinary", x3p::Grid(), kSixDoubles.substr(0, 40),
              "'bindata/data.bin' holds 40 bytes, but a 3 x 2 grid of 8-byte heights needs 48"),
      refusal("OversizedBinary", x3p::Grid(), kSixDoubles + std::string(8, '\0'),
              "holds 56 bytes, but a 3 x 2 grid"),
      refusal("WrongDataTypeSize", withType("F"), kSixDoubles,
              "holds 48 bytes, but a 3 x 2 grid of 4-byte heights needs 24"),
      refusal("UnknownDataType", withType("Q"), kSixDoubles, "unknown data type 'Q'"),
      refusal("ValidityBitsOfTheWrongSize", withValidLink(), kSixDoubles,
              "'bindata/valid.bin' holds 3 bytes; 6 validity bits need 1",
              {{"bindata/valid.bin", "abc"}}),
      refusal("MissingValidityBits", withValidLink(), kSixDoubles,
              "no entry 'bindata/valid.bin'"),
      refusal("MissingData", linkedTo("bindata/other.bin"), kSixDoubles,
              "no entry 'bindata/other.bin'"),
      // The entry's size refuses a forged grid before anything is sized by it.
      refusal("GridBeyondItsEntry", huge(), kSixDoubles,
              "holds 48 bytes, but a 4000000000 x 4000000000 grid of 8-byte heights needs"),
      refusal("Layers", sizedZ(2), kSixDoubles, "SizeZ 1"),
      refusal("AbsoluteXAxis", absoluteX(), kSixDoubles, "absolute axes"),
      refusal("IncrementThatIsNotANumber", incrementX("1e-6m"), kSixDoubles,
              "CX increment '1e-6m' is not a finite number"),
      refusal("ZeroIncrement", incrementX("0"), kSixDoubles, "increments must be positive"),
      {"HeightsInsideTheXml",
       x3p::zipArchive({{"main.xml", dataList}, {"bindata/data.bin", kSixDoubles}}),
       "(DataList) are not supported"},
      {"NotXml", x3p::zipArchive({{"main.xml", "<Record1>"}, {"bindata/data.bin", kSixDoubles}}),
       "main.xml is not well-formed XML"},
      {"OtherXml",
       x3p::zipArchive({{"main.xml", "<svg><Record1/></svg>"}, {"bindata/data.bin", kSixDoubles}}),
       "does not describe an ISO 5436-2 data set"},
      {"NoMainXml", x3p::zipArchive({{"bindata/data.bin", kSixDoubles}}), "no main.xml"},
      {"TwoMainXml",
       x3p::zipArchive({{"a/main.xml", x3p::mainXml(x3p::Grid())},
                        {"b/main.xml", x3p::mainXml(x3p::Grid())}}),
       "more than one main.xml"},
      {"NotAZip", "PK\x03\x04 but nothing else", "not a readable zip archive"},
  };
}

class X3pRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(X3pRefuses, WithAClearText) {
  const RefusalCase& c = GetParam();
  try {
    readArchive(c.archive);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("Kelvora X3P file 'test.x3p': ", 0), 0u) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Malformed, X3pRefuses, ::testing::ValuesIn(refusalCases()),
                         fixtures::CaseName());

// A zip directory that declares the size the grid needs for an entry that
// unpacks to 16 MiB: reading stops one byte past the declared size.
TEST(X3pReader, RefusesADeflateBombWhoseDirectoryLies) {
  x3p::Grid grid;
  grid.sizeX = 4;
  grid.sizeY = 4;  // 16 doubles: 128 bytes
  std::string bytes = archive(grid, std::string(16u << 20, '\0'));
  ASSERT_LT(bytes.size(), 1u << 20);  // deflate packs the zeros into little
  x3p::forgeDeclaredSize(bytes, "bindata/data.bin", 128);
  try {
    readArchive(bytes);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("unpacks to more than the 128 bytes the grid needs"),
              std::string::npos)
        << error.what();
  }
}

// A 1 MB archive declaring a 16384 x 16384 grid of doubles: refused by the
// size of its entry, before any array is sized by the grid.
TEST(X3pReader, RefusesAHugeDeclaredGridBeforeAllocating) {
  x3p::Grid grid;
  grid.sizeX = 16384;
  grid.sizeY = 16384;
  const std::string bytes = archive(grid, std::string(1000000, '\0'));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  try {
    readArchive(bytes);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("'bindata/data.bin' holds 1000000 bytes, but a 16384 "
                                             "x 16384 grid of 8-byte heights needs 2147483648"),
              std::string::npos)
        << error.what();
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes of peak growth";
}

// A directory claiming the data a grid beyond memory needs: refused with the
// figures, before the entry is unpacked.
TEST(X3pReader, RefusesAGridBeyondMemoryWithTheFigures) {
  x3p::Grid grid;
  grid.dataType = "I";
  grid.sizeX = 65535;
  grid.sizeY = 32768;  // 2^31 cells of 2 bytes: the most a 32-bit entry size declares
  std::string bytes = archive(grid, kSixDoubles);
  x3p::forgeDeclaredSize(bytes, "bindata/data.bin", 65535u * 32768u * 2u);
  try {
    readArchive(bytes);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not enough memory for the points of a 65535 x 32768 "
                                             "grid: "),
              std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find(" GB needed, "), std::string::npos) << error.what();
  }
}

// The directory declares the grid's size, but the stream ends early.
TEST(X3pReader, RefusesAnEntryThatUnpacksToLessThanDeclared) {
  std::string bytes = archive(x3p::Grid(), kSixDoubles.substr(0, 40));
  x3p::forgeDeclaredSize(bytes, "bindata/data.bin", 48);
  try {
    readArchive(bytes);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.find("is truncated") != std::string::npos ||
                text.find("cannot be unpacked") != std::string::npos)
        << text;
  }
}

// md5checksum.hex holds main.xml's MD5 in hex, perhaps followed by the name.
// A digest that disagrees is a warning naming the file; the heights are read
// all the same. No checksum file is no warning.
struct ChecksumCase {
  std::string name;
  bool withChecksum;
  bool correct;
  bool upperCase;
  std::string after;  // what follows the digest
};

class X3pChecksum : public ::testing::TestWithParam<ChecksumCase> {};

std::string md5Hex(const std::string& bytes, bool upperCase) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) {
    char pair[3];
    std::snprintf(pair, sizeof pair, upperCase ? "%02X" : "%02x", digest[k]);
    hex += pair;
  }
  return hex;
}

TEST_P(X3pChecksum, DisagreementIsAWarningNamingTheFile) {
  const ChecksumCase& c = GetParam();
  const x3p::Grid grid;
  const std::string xml = x3p::mainXml(grid);
  std::vector<x3p::Entry> entries = {{"main.xml", xml},
                                     {"bindata/data.bin", x3p::heights("D", {1, 2, 3, 4, 5, 6})}};
  if (c.withChecksum) {
    const std::string digest = md5Hex(c.correct ? xml : xml + " ", c.upperCase);
    entries.push_back({"md5checksum.hex", digest + c.after});
  }
  const ScanPoints scan = readArchive(x3p::zipArchive(entries));
  EXPECT_EQ(scan.count(), 6u);
  if (c.withChecksum && !c.correct) {
    ASSERT_EQ(scan.warnings.size(), 1u);
    EXPECT_NE(scan.warnings[0].find("X3P file 'test.x3p'"), std::string::npos) << scan.warnings[0];
    EXPECT_NE(scan.warnings[0].find("main.xml does not match its checksum in md5checksum.hex"),
              std::string::npos)
        << scan.warnings[0];
    EXPECT_NE(scan.warnings[0].find(md5Hex(xml, false)), std::string::npos) << scan.warnings[0];
  } else {
    EXPECT_TRUE(scan.warnings.empty()) << scan.warnings[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Digests, X3pChecksum,
    ::testing::Values(ChecksumCase{"Absent", false, false, false, ""},
                      ChecksumCase{"WithName", true, true, false, " *main.xml\n"},
                      ChecksumCase{"UpperCaseBare", true, true, true, ""},
                      ChecksumCase{"WrongWithName", true, false, false, " *main.xml\n"},
                      ChecksumCase{"WrongBare", true, false, false, ""}),
    fixtures::CaseName());

// Public measurements kept beside the repository; skipped when absent.
std::filesystem::path scanData() {
  if (const char* configured = std::getenv("KELVORA_SCAN_DATA")) return configured;
  return std::filesystem::path(KELVORA_SOURCE_DIR).parent_path() / "shared" / "data";
}

struct SampleCase {
  std::string name;
  std::string file;
  std::uint64_t sizeX, sizeY;
  double incrementX, incrementY;  // metres, from main.xml
  std::uint64_t validCells;       // cells with a finite height
};

class X3pSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(X3pSamples, MatchTheirGridDescription) {
  const SampleCase& c = GetParam();
  const std::filesystem::path path = scanData() / "x3p" / c.file;
  if (!std::filesystem::is_regular_file(path)) GTEST_SKIP() << path << " is not available";
  const ScanPoints scan = kelvora::detail::readX3pScanFile(path.string());
  // Each carries an md5checksum.hex that matches its main.xml.
  EXPECT_TRUE(scan.warnings.empty()) << scan.warnings.front();
  EXPECT_EQ(scan.count() + scan.skipped, c.sizeX * c.sizeY);
  EXPECT_EQ(scan.count(), c.validCells);

  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  double minZ = INFINITY, maxZ = -INFINITY;
  for (std::size_t k = 0; k < scan.xyz.size(); k += 3) {
    minX = std::min(minX, scan.xyz[k]);
    maxX = std::max(maxX, scan.xyz[k]);
    minY = std::min(minY, scan.xyz[k + 1]);
    maxY = std::max(maxY, scan.xyz[k + 1]);
    minZ = std::min(minZ, scan.xyz[k + 2]);
    maxZ = std::max(maxZ, scan.xyz[k + 2]);
  }
  // Invalid cells can only shorten the extent, never lengthen it.
  const double extentX = double(c.sizeX - 1) * c.incrementX * 1000.0;
  const double extentY = double(c.sizeY - 1) * c.incrementY * 1000.0;
  EXPECT_LE(maxX - minX, extentX * (1 + 1e-12));
  EXPECT_LE(maxY - minY, extentY * (1 + 1e-12));
  EXPECT_GT(maxX - minX, 0.95 * extentX);
  EXPECT_GT(maxY - minY, 0.95 * extentY);
  // Heights of these surfaces stay within a tenth of a millimetre.
  EXPECT_LT(maxZ - minZ, 0.2);
  EXPECT_GT(maxZ - minZ, 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Public, X3pSamples,
    ::testing::Values(SampleCase{"Rubber", "KautschukInfiniteFocus.x3p", 860, 634,
                                 0.000002279984215, 0.000002279794519, 539944},
                      SampleCase{"Ski", "SkiInfiniteFocus.x3p", 1197, 940, 0.000003678887926,
                                 0.000003680270397, 1120908},
                      SampleCase{"BulletLand", "sample-land.x3p", 918, 256, 2.58e-06, 2.58e-06,
                                 209716}),
    fixtures::CaseName());

}  // namespace
