/*
 * Checks the CSV results table that createResultTable writes, and its console messages. A Table
 * holds one valid set of arguments; a test changes the fields it cares about, puts the gage
 * options in place with a ScopedGageSettings object before write runs, and then reads the file
 * back or looks at what is in the folder. The cases range from the full layout and file naming to
 * quoting, rejected input and targets that cannot be written.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/results_table.h"
#include "support/file_settings.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One table call with the values of a short two-lag run.
struct Table {
  std::string outputDir;
  std::string outputName = "part7";
  std::vector<std::vector<double>> sections;
  int lagCount = 2;
  std::vector<double> variogram{0.011, 0.013};
  // The table prints these as Sa, Sq and Svr in this order, and reportedIndex picks the one
  // repeated as the reported value: index 2 gives 12.
  std::vector<double> roughness{1.5, 2.5, 12.0};
  int reportedIndex = 2;

  // The literals reappear in the expected table, for instance 0.0003 as Downsample and 1234 as the
  // point cloud size. The value of `unused` has no row there.
  void write() {
    double unused = 0.0;
    createResultTable(outputDir, outputName, sections, 0.0003, 0.001, lagCount, 0.0005, 0.005,
                      variogram, unused, 4.25, 1234, roughness, reportedIndex);
  }
};

TEST(ResultsTable, WritesTheWholeTableWithOneColumnPerSection) {
  fixtures::TempDir temp;
  fixtures::ScopedGageSettings gage(false, "", "99", "Z", "1");
  Table table;
  table.outputDir = temp.path().string() + "/";
  // An inner vector is one section and becomes a column, so 0.01 and 0.02 stand below each other
  // under section 1. The last row is the mean over the lags: (0.01 + 0.02) / 2 = 0.015 and (0.03 +
  // 0.05) / 2 = 0.04.
  table.sections = {{0.01, 0.02}, {0.03, 0.05}};
  testing::internal::CaptureStdout();
  table.write();
  const std::string progress = testing::internal::GetCapturedStdout();

  EXPECT_EQ(readFile(temp.file("part7Results.csv")),
            "part7\n"
            "Downsample:,0.0003\n"
            "Downsample Mesh:,0.001\n"
            "PointsOnVariogram:,2\n"
            "Span:,0.0005\n"
            "Target_edge_length:,0.005\n"
            "Execution Time:,4.25\n"
            "Point Cloud Size:,1234\n"
            "Sa:,1.5\n"
            "Sq:,2.5\n"
            "Svr:,12\n"
            "Reported Roughness Value:,12\n"
            "Overall Roughness \n"
            "Svr[0],0.011\n"
            "Svr[1],0.013\n"
            "Svr [mm]:,12\n"
            "\n"
            "Individual Roughness of sections #\n"
            ",1,2\n"
            "Svr[0],0.01,0.03\n"
            "Svr[1],0.02,0.05\n"
            "Svr [mm]:,0.015,0.04");
  EXPECT_EQ(progress,
            "createTable start\n"
            "Operator: 99 Casting: Z Run: 1 GageRR: 0\n"
            "Svr[mm]: 12\n"
            " \n"
            " \n"
            "createTable end\n");
}

TEST(ResultsTable, WithoutLagsTheSectionMeansAreNotANumber) {
  fixtures::TempDir temp;
  fixtures::ScopedGageSettings gage(false, "", "99", "Z", "1");
  Table table;
  table.outputDir = temp.path().string() + "/";
  // The variogram still has two values, so lagCount and not the vector's size decides how many Svr
  // rows appear; none is left between the heading and the result.
  table.lagCount = 0;
  table.sections = {{}};
  table.write();
  const std::string text = readFile(temp.file("part7Results.csv"));
  EXPECT_NE(text.find("Overall Roughness \nSvr [mm]:,12\n"), std::string::npos);
  // 0 / 0: the stream's text for that NaN ("nan" or "-nan" by its sign bit).
  const std::string last = text.substr(text.rfind('\n') + 1);
  EXPECT_TRUE(last == "Svr [mm]:,nan" || last == "Svr [mm]:,-nan") << last;

  // Without sections there is no column, so the last line is the bare label. This second write
  // replaces the first file.
  table.sections.clear();
  table.write();
  const std::string noSections = readFile(temp.file("part7Results.csv"));
  EXPECT_EQ(noSections.substr(noSections.rfind('\n') + 1), "Svr [mm]:");
}

TEST(ResultsTable, GageStudyFileIsNamedFromTheLabelsInItsFolder) {
  fixtures::TempDir temp;
  fs::create_directories(temp.path() / "gage");
  // The labels 3, B and 2 become O3, CB and R2 in the file name. With the flag set, the table goes
  // to the gage folder and not to outputDir.
  fixtures::ScopedGageSettings gage(true, temp.file("gage"), "3", "B", "2");
  Table table;
  table.outputDir = temp.path().string() + "/";
  testing::internal::CaptureStdout();
  table.write();
  const std::string progress = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(temp.path() / "gage" / "Gage_Results_O3_CB_R2.csv"));
  EXPECT_FALSE(fs::exists(temp.path() / "part7Results.csv"));
  EXPECT_NE(progress.find("GageRR: 1\nwithin if\n"), std::string::npos);
}

TEST(ResultsTable, GageLabelsThatCouldLeaveTheFolderAreRefused) {
  // The label with a zero byte needs its length given, because a std::string built from a bare
  // literal ends at that byte.
  const std::vector<std::string> unsafe = {"../x", "a/b", "a\\b", "..", "x\ny",
                                           std::string("a\0b", 3), "tab\there", "del\x7f"};
  for (const std::string& label : unsafe) {
    fixtures::TempDir temp;
    fixtures::ScopedGageSettings gage(true, temp.path().string(), "1", label, "2");
    Table table;
    table.outputDir = temp.path().string() + "/";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    table.write();
    testing::internal::GetCapturedStdout();
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("Gage R&R label Casting"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(temp.path())) << "label " << label;
    EXPECT_FALSE(fs::exists(temp.path().parent_path() / "x")) << "label " << label;
  }
}

TEST(ResultsTable, RunNamesThatWouldShiftColumnsAreQuoted) {
  struct Case {
    std::string name;
    std::string firstLine;
  };
  for (const Case& c : {Case{"plain name", "plain name"}, Case{"a,b", "\"a,b\""},
                        Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
                        Case{"two\nlines", "\"two\nlines\""}}) {
    fixtures::TempDir temp;
    fixtures::ScopedGageSettings gage(false, "", "99", "Z", "1");
    Table table;
    table.outputDir = temp.path().string() + "/";
    table.outputName = c.name;
    table.write();
    const std::string text = readFile(temp.file(c.name + "Results.csv"));
    // One character more than the first line is compared, so the line end must follow directly.
    // Splitting at line ends would not work for the name that contains one. A quote inside a
    // quoted field is doubled, as usual in CSV.
    EXPECT_EQ(text.substr(0, c.firstLine.size() + 1), c.firstLine + "\n") << c.name;
  }
}

TEST(ResultsTable, InputThatWouldBeReadOutOfRangeIsRefusedBeforeWriting) {
  struct Case {
    const char* what;
    void (*spoil)(Table&);
  };
  // The valid base is two lags, three roughness values and index 2. The entries step just over a
  // limit: index 3 is one past the end, and a single variogram or section value is one short.
  // `what` must appear in the exception text.
  const Case cases[] = {
      {"reportedIndex", [](Table& t) { t.reportedIndex = 3; }},
      {"reportedIndex", [](Table& t) { t.reportedIndex = -1; }},
      {"variogram", [](Table& t) { t.variogram.resize(1); }},
      {"section", [](Table& t) { t.sections = {{0.1}}; }},
      {"roughness", [](Table& t) { t.roughness.resize(2); }},
  };
  for (const Case& c : cases) {
    fixtures::TempDir temp;
    fixtures::ScopedGageSettings gage(false, "", "99", "Z", "1");
    Table table;
    table.outputDir = temp.path().string() + "/";
    c.spoil(table);
    try {
      table.write();
      // This failure is not fatal, so the folder is still checked for leftovers below.
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(temp.path())) << c.what;
  }
}

TEST(ResultsTable, UnwritableFolderLosesTheFileSilently) {
  fixtures::ScopedGageSettings gage(false, "", "99", "Z", "1");
  Table table;
  table.outputDir = "/nonexistent-kelvora-folder/";
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(table.write());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("createTable end"), std::string::npos);
}

TEST(ResultsTable, TableThatCannotBeWrittenLeavesNothingAndSaysWhy) {
  fixtures::TempDir temp;
  fixtures::ScopedGageSettings gage(false, "", "99", "Z", "1");
  Table table;
  table.outputDir = temp.path().string() + "/";
  const fs::path target = temp.path() / "part7Results.csv";
  fs::create_directory(target);  // the table cannot replace a folder
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(table.write());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Kelvora results table: cannot write " + target.string() +
                     ": Is a directory"),
            std::string::npos)
      << err;
  // Listing the folder catches leftovers under another name, such as a temporary file. Only the
  // folder that blocks the table may be there, still empty.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"part7Results.csv"});
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
