#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/scan_readers.h"
#include "support/fixtures.h"

namespace {

using kelvora::detail::readTextScan;
using kelvora::detail::ScanPoints;

ScanPoints readText(const std::string& text) {
  std::istringstream in(text);
  return readTextScan(in, "scan.txt");
}

struct ReadCase {
  std::string name;
  std::string text;
  std::vector<double> xyz;
  std::uint64_t skipped;
};

class TextScanReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TextScanReads, TakesTheFirstThreeColumnsOfEveryDataLine) {
  const ReadCase& c = GetParam();
  const ScanPoints scan = readText(c.text);
  EXPECT_EQ(scan.xyz, c.xyz);
  EXPECT_EQ(scan.skipped, c.skipped);
}

const std::vector<double> kTwoPoints = {1.0, 2.0, 3.0, 4.5, -5.0, 6e-3};

INSTANTIATE_TEST_SUITE_P(
    Layouts, TextScanReads,
    ::testing::Values(
        ReadCase{"ThreeColumnsBlanks", "1 2 3\n4.5  -5 6e-3\n", kTwoPoints, 0},
        ReadCase{"FourColumnsTabs", "1\t2\t3\t0.7\n4.5\t-5\t6e-3\t0.1\n", kTwoPoints, 0},
        ReadCase{"SixColumnsWithHeaderAndComments",
                 "# exported by a scanner\nx y z nx ny nz\n1 2 3 0 0 1\n% note\n"
                 "4.5 -5 6e-3 0 0 1\n",
                 kTwoPoints, 0},
        ReadCase{"SevenColumnsWithTextAfterXyz", "1 2 3 0 0 1 red\n4.5 -5 6e-3 0 0 1 blue\n",
                 kTwoPoints, 0},
        ReadCase{"CommasWithHeaderAndCrLf", "X,Y,Z\r\n1, 2, 3\r\n4.5,-5,6e-3\r\n", kTwoPoints, 0},
        ReadCase{"CommasWithTrailingSeparator", "1,2,3,\n4.5,-5,6e-3,\n", kTwoPoints, 0},
        ReadCase{"SemicolonsWithDecimalCommas", "x;y;z\n1;2;3\n4,5;-5;0,006\n", kTwoPoints, 0},
        ReadCase{"SemicolonsWithDecimalPoints", "1;2;3;9\n4.5;-5;6e-3;9\n", kTwoPoints, 0},
        ReadCase{"PointCountLineAndByteOrderMark", "\xEF\xBB\xBF" "2\n1 2 3\n4.5 -5 6e-3",
                 kTwoPoints, 0},
        ReadCase{"PlusSignsAndBlankLines", "\n+1 +2 +3\n\n   \n4.5 -5 6E-3\n\n", kTwoPoints, 0},
        ReadCase{"CrLineEnds", "x y z\r1 2 3\r4.5 -5 6e-3\r", kTwoPoints, 0},
        ReadCase{"CrLineEndsWithoutAFinalOne", "1,2,3\r\r4.5,-5,6e-3", kTwoPoints, 0},
        ReadCase{"MixedLineEnds", "# a\r\n1 2 3\r4.5 -5 6e-3\n", kTwoPoints, 0},
        ReadCase{"NonFiniteCoordinatesAreSkipped", "1 2 3\nnan 1 1\n1 inf 1\n4.5 -5 6e-3\n",
                 kTwoPoints, 2}),
    fixtures::CaseName());

struct FailureCase {
  std::string name;
  std::string text;
  std::string message;  // a part of the error text
};

class TextScanRefuses : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TextScanRefuses, WithTheLineAndTheReason) {
  const FailureCase& c = GetParam();
  try {
    readText(c.text);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("Kelvora text scan 'scan.txt'", 0), 0u) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, TextScanRefuses,
    ::testing::Values(
        FailureCase{"WordInPlaceOfANumber", "1 2 3\n4 5 x\n", "line 2: 'x' is not a number"},
        FailureCase{"MissingColumn", "# c\n1 2 3\n4 5 6\n7 8\n",
                    "line 4: 2 columns, but line 2 has 3"},
        // A CR, a CRLF and a LF each end one line.
        FailureCase{"MissingColumnAfterCrAndCrLf", "# c\r1 2 3\r\n4 5 6\n7 8\r",
                    "line 4: 2 columns, but line 2 has 3"},
        FailureCase{"ExtraColumn", "1 2 3\n4 5 6 7\n", "line 2: 4 columns, but line 1 has 3"},
        FailureCase{"FiveColumns", "x y z a b\n1 2 3 4 5\n", "line 2: 5 columns; expected 3"},
        FailureCase{"HeaderAfterTheData", "1 2 3\nx y z\n", "line 2: 'x' is not a number"},
        FailureCase{"SeparatorChangesMidFile", "1,2,3\n4 5 6\n",
                    "line 2: 1 column, but line 1 has 3"},
        FailureCase{"DoubleSign", "1 2 3\n+-1 2 3\n", "line 2: '+-1' is not a number"},
        FailureCase{"EmptyCommaField", "1,,3\n", "line 1: '' is not a number"},
        FailureCase{"NumberBeyondDoubles", "1 2 1e999\n", "line 1: '1e999' is not a number"},
        FailureCase{"Empty", "", "no points"},
        FailureCase{"OnlyAHeader", "x y z\n# nothing measured\n", "no points"},
        FailureCase{"LineWithoutEnd", std::string(3u << 20, '7'), "line 1: longer than 1 MiB"}),
    fixtures::CaseName());

TEST(TextScanFile, ReadsAFileAndNamesAMissingOne) {
  fixtures::TempDir dir;
  const std::string path = dir.file("scan.csv");
  std::ofstream(path) << "x,y,z\n1,2,3\n4.5,-5,6e-3\n";
  EXPECT_EQ(kelvora::detail::readTextScanFile(path).xyz, kTwoPoints);
  try {
    kelvora::detail::readTextScanFile(dir.file("absent.csv"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot open scan file"), std::string::npos);
  }
}

// Rows that straddle the reader's internal blocks come out whole.
TEST(TextScanFile, LongFilesKeepEveryRow) {
  std::string text;
  std::vector<double> expected;
  for (int k = 0; k < 20000; ++k) {
    text += std::to_string(k) + ".25 " + std::to_string(-k) + " 0.5 1 1 1\n";
    expected.insert(expected.end(), {k + 0.25, -double(k), 0.5});
  }
  EXPECT_EQ(readText(text).xyz, expected);
}

// A CRLF split by the reader's 64 KiB blocks is still one line end.
TEST(TextScanFile, ACrLfAcrossTwoBlocksIsOneLineEnd) {
  std::string text = "#" + std::string(65534, 'c') + "\r\n";  // CR at byte 65535, LF at 65536
  text += "1 2 3\r\n4 5\r\n";
  try {
    readText(text);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("line 3: 2 columns, but line 2 has 3"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
