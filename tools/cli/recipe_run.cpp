/*
 * Runs the library's fixed recipe on one scan file and turns its record into the tool's report.
 * runRecipe checks the scan and the output targets first, then starts a ProgressCapture and calls
 * runFileRecipe, which clears the old summary, times the library call and copies the variogram and
 * Svr into a RecipeOutcome. Optional result files are written from that outcome while the capture
 * is still alive. Warnings gather in one vector along the way and are printed after the capture
 * has finished, followed by the report on standard output.
 */
#include "recipe_run.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <pcl/console/print.h>

#include "common/units.h"
#include "kelvora/file_recipe.h"
#include "kelvora/kelvora.h"
#include "progress_capture.h"
#include "recipe_tables.h"
#include "report.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

using kelvora::units::kMetresToMillimetres;
using kelvora::units::kMillimetresToMicrometres;
constexpr const char* kRecipeName = "file";
// Used both to delete the old summary before a run and to look for the new one after it.
constexpr const char* kSummaryName = "summary.txt";

// The entry picks its loader by the exact extension.
constexpr const char* kRecipeExtensions[] = {".pcd", ".ply", ".asc", ".txt", ".stl"};
// Read by the configurable methods but not by the entry's loader.
constexpr const char* kOtherScanExtensions[] = {".xyz", ".csv", ".x3p"};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// File name, extension and stem as the entry splits them: the extension runs
// from the last dot on.
struct ScanName {
  std::string fileName;
  std::string extension;
  std::string stem;
};

// "part.a.ply" gives the extension ".ply" and the stem "part.a". Without a dot the extension is
// empty and the stem is the whole name.
ScanName splitName(const std::string& scanPath) {
  ScanName name;
  name.fileName = fs::path(scanPath).filename().string();
  const std::size_t dot = name.fileName.rfind('.');
  name.extension = dot == std::string::npos ? std::string() : name.fileName.substr(dot);
  name.stem = dot == std::string::npos ? name.fileName : name.fileName.substr(0, dot);
  return name;
}

// Compares exactly, including case, so ".PLY" does not match ".ply".
bool isOneOf(const std::string& text, const char* const* begin, const char* const* end) {
  return std::any_of(begin, end, [&](const char* item) { return text == item; });
}

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter for
  // bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Only an exact match passes. The lower-case form merely chooses the hint: "scan.PLY" is told to
// rename, "scan.XYZ" is pointed to the other methods, and an unknown extension gets the plain
// message.
void requireRecipeExtension(const std::string& scanPath) {
  const std::string extension = splitName(scanPath).extension;
  if (isOneOf(extension, std::begin(kRecipeExtensions), std::end(kRecipeExtensions))) return;
  const std::string lower = lowerCase(extension);
  std::string text = "the file recipe cannot read " + quoted(scanPath) + ": it reads .pcd, .ply, "
                     ".stl, .asc and .txt files, with the extension in lower case";
  if (isOneOf(lower, std::begin(kRecipeExtensions), std::end(kRecipeExtensions))) {
    text += "; rename the file to end in " + lower;
  } else if (isOneOf(lower, std::begin(kOtherScanExtensions), std::end(kOtherScanExtensions))) {
    text += "; --method grid or mesh reads " + lower + " files";
  }
  throw std::runtime_error(text);
}

// The entry's text loader takes six numbers per point; a file with three per
// line loads with every other line's coordinates thrown away.
std::string textLayoutWarning(const std::string& scanPath) {
  const std::string extension = splitName(scanPath).extension;
  if (extension != ".txt" && extension != ".asc") return {};
  std::ifstream in(scanPath);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream numbers(line);
    int count = 0;
    for (std::string token; numbers >> token;) ++count;
    // Blank lines are skipped, and the first line with content decides alone. Tokens are split at
    // white space and not checked to be numbers, so "1,2,3" counts as one.
    if (count == 0) continue;
    if (count == 6) return {};
    return "the file recipe reads six numbers per point (x y z and three it ignores), but the "
           "first line of " + quoted(scanPath) + " holds " + std::to_string(count) +
           ", so the numbers are regrouped across lines; --method grid or mesh reads 3 or more "
           "numbers per line";
  }
  // A file that cannot be opened or holds only blank lines gives no warning here; reading it is
  // left to the recipe.
  return {};
}

std::string failureText(const std::string& scanPath, const std::string& reason) {
  return "the file recipe failed on " + quoted(scanPath) + (reason.empty() ? "" : ": " + reason);
}

// Owns the arrays of the recipe's record until the end of the scope.
struct RecipeRecord {
  FileRecipeResult result{};
  RecipeRecord() = default;
  RecipeRecord(const RecipeRecord&) = delete;
  RecipeRecord& operator=(const RecipeRecord&) = delete;
  // Runs on a throw as well, so the record is released even after a failed run. result starts out
  // zeroed, which gives the release defined fields to look at.
  ~RecipeRecord() { kv_free_file_recipe_result(&result); }
};

// The per-lag rows of the run's record.
void setVariogram(const FileRecipeResult& result, RecipeOutcome& outcome) {
  const double widthMm = file_recipe::kLagWidthM * kMetresToMillimetres;
  for (std::uint64_t k = 0; k < result.lagCount; ++k) {
    // Computed from the index rather than by adding up widths, so rounding errors do not
    // accumulate. With a width of 0.5 mm, lag 3 would run from 1.5 to 2.0 mm.
    const double from = static_cast<double>(k) * widthMm;
    const double pairs = result.lagPairCounts[k];
    // A lag without pairs has no mean to report, so it is stored as 0; its pair count of 0 tells
    // it apart from a measured 0.
    const double valueUm = pairs > 0.0 ? result.variogram[k] : 0.0;
    outcome.report.variogram.push_back({from, from + widthMm, valueUm, pairs});
    // Both lists get one entry per lag and stay parallel. A value of 5 µm is stored here as 0.005
    // mm.
    outcome.variogramMm.push_back(valueUm / kMillimetresToMicrometres);
  }
}

// The summary is one of the files the recipe promises beside the scan.
void requireSummary(const std::string& diagnosticsDir, std::vector<std::string>& warnings) {
  const fs::path path = fs::path(diagnosticsDir) / kSummaryName;
  // The error_code form keeps a file system error from throwing: the results already exist, so a
  // missing summary is only a warning.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    warnings.push_back("the library did not write its summary " + quoted(path.string()));
  }
}

void printOutcome(const AnalysisReport& report, const OutputSettings& output) {
  if (output.json) {
    printJson(std::cout, report);
  } else {
    printTable(std::cout, report);
  }
}

}  // namespace

// These settings describe the run in the report and do not steer it: the library call receives
// only the scan path. The values come from the recipe's own constants in metres, so 0.001 m would
// show as 1 mm.
AnalysisSettings fileRecipeSettings() {
  AnalysisSettings settings;
  settings.method = Method::Mesh;
  settings.gridStepMm = file_recipe::kFirstThinningM * kMetresToMillimetres;
  settings.lagCount = file_recipe::kLagCount;
  settings.lagWidthMm = file_recipe::kLagWidthM * kMetresToMillimetres;
  settings.lambdaSMm = file_recipe::kShortCutOffM * kMetresToMillimetres;
  settings.lambdaCMm = file_recipe::kLongCutOffM * kMetresToMillimetres;
  settings.meshVoxelMm = file_recipe::kMeshVoxelM * kMetresToMillimetres;
  settings.remeshMm = file_recipe::kRemeshM * kMetresToMillimetres;
  settings.removeOutliers = false;
  return settings;
}

std::string recipeDiagnosticsDir(const std::string& scanPath) {
  std::string folder = fs::path(scanPath).parent_path().string();
  // The separator is added only when needed: "scans/part.ply" gives
  // "scans/part_legacy_diagnostics", and a bare "part.ply" gives a folder name relative to the
  // working directory. Scans that differ only in extension share one folder.
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + splitName(scanPath).stem + "_legacy_diagnostics";
}

void checkRecipeScan(const std::string& scanPath, std::vector<std::string>& warnings) {
  std::error_code error;
  // Follows symbolic links, so a link to a regular file is accepted.
  const fs::file_status status = fs::status(scanPath, error);
  if (!fs::exists(status)) {
    throw std::runtime_error("cannot read " + quoted(scanPath) + ": No such file");
  }
  if (fs::is_directory(status)) {
    throw std::runtime_error("cannot read " + quoted(scanPath) + ": it is a folder, not a scan");
  }
  if (!fs::is_regular_file(status)) {
    throw std::runtime_error("cannot read " + quoted(scanPath) + ": not a regular file");
  }
  requireRecipeExtension(scanPath);
  const fs::path parent = fs::path(scanPath).parent_path();
  // A bare file name has an empty parent, which access would reject; "." stands for the working
  // directory.
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  // Creating an entry in a folder takes both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("the file recipe writes its diagnostics beside the scan, but folder " +
                             quoted(folder.string()) + " is not writable: " +
                             std::strerror(errno) + "; copy the scan to a writable folder");
  }
  // An odd layout still loads, so it is a warning and does not stop the run.
  const std::string layout = textLayoutWarning(scanPath);
  if (!layout.empty()) warnings.push_back(layout);
}

RecipeOutcome runFileRecipe(const std::string& scanPath, std::vector<std::string>& warnings) {
  // The PCL readers warn about every field a file lacks; their errors still show.
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  const std::string diagnosticsDir = recipeDiagnosticsDir(scanPath);
  // A summary is written only by a successful run; one left by an earlier run
  // would otherwise pass for this run's.
  std::error_code ignored;
  // A summary that does not exist is the usual case and no error.
  fs::remove(fs::path(diagnosticsDir) / kSummaryName, ignored);

  RecipeOutcome outcome;
  // Declared before the call, so its destructor frees the arrays when the failure below throws.
  RecipeRecord record;
  const auto start = std::chrono::steady_clock::now();
  if (kv_run_file_recipe(scanPath.c_str(), &record.result) != 0) {
    throw std::runtime_error(failureText(scanPath, kv_last_error()));
  }
  // Taken right after the call, so the time covers the library's work and not the copying below.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  outcome.seconds = std::chrono::duration<double>(elapsed).count();
  const double svr = record.result.svr;
  outcome.loadedPoints = record.result.loadedPointCount;
  setVariogram(record.result, outcome);

  AnalysisReport& report = outcome.report;
  report.scanPath = scanPath;
  report.settings = fileRecipeSettings();
  report.recipe = RecipeDetails{kRecipeName, diagnosticsDir};
  // This recipe yields no Sa or Sq here; NaN keeps them from being read as a measured 0.
  report.saUm = std::numeric_limits<double>::quiet_NaN();
  report.sqUm = std::numeric_limits<double>::quiet_NaN();
  report.svrUm = svr;
  report.analysedPoints = record.result.analysedPointCount;
  requireSummary(diagnosticsDir, warnings);
  report.readPoints = outcome.loadedPoints;
  return outcome;
}

int runRecipe(const Command& command) {
  const RecipeOutputs& outputs = command.recipeOutputs;
  std::vector<std::string> warnings;
  checkRecipeScan(command.scanPath, warnings);
  // Output targets are checked before the run, so that a bad path does not cost a whole analysis.
  if (!outputs.resultsCsv.empty()) checkResultsTarget(outputs.resultsCsv);
  if (outputs.gageRR) checkGageRRTarget(outputs.gageRRDir, outputs.labels);

  // Captures the vector by reference, so warnings added during the run are included. Call it after
  // capture.finish, or the status line could be redrawn between the warnings.
  const auto printWarnings = [&warnings] {
    for (const std::string& warning : warnings) {
      std::cerr << "kelvora: warning: " << warning << "\n";
    }
    std::cerr.flush();
  };

  // Messages wait here until the display is gone, for the same reason as the warnings.
  std::vector<std::string> written;
  ProgressCapture capture(command.output);
  capture.setStage("Running the file recipe on " + command.scanPath);
  RecipeOutcome outcome;
  try {
    outcome = runFileRecipe(command.scanPath, warnings);
  } catch (...) {
    // A warning about the input often explains the failure that follows it.
    capture.finish();
    printWarnings();
    throw;
  }
  // The run has succeeded by now, so a failed write carries the Svr in its message and the result
  // is not lost with it. As the exception leaves, the capture's destructor restores the streams.
  try {
    if (!outputs.resultsCsv.empty()) {
      capture.setStage("Writing the results table");
      writeResultsCsv(outputs.resultsCsv, command.scanPath, outcome);
      written.push_back("results table written to " + outputs.resultsCsv);
    }
    if (outputs.gageRR) {
      capture.setStage("Writing the Gage R&R file");
      const std::string path =
          writeGageRRFile(outputs.gageRRDir, outputs.labels, command.scanPath, outcome);
      written.push_back("Gage R&R file written to " + path);
    }
  } catch (const std::runtime_error& error) {
    std::ostringstream svr;
    // Default stream formatting keeps six significant digits: 3.14159265 becomes 3.14159.
    svr << outcome.report.svrUm;
    throw std::runtime_error(std::string(error.what()) + " (the analysis itself finished, Svr " +
                             svr.str() + " µm)");
  }
  capture.finish();

  printWarnings();
  for (const std::string& line : written) std::cerr << "kelvora: " << line << "\n";
  // Flushed before the report, so on a shared terminal the messages stand above the results.
  std::cerr.flush();
  printOutcome(outcome.report, command.output);
  return 0;
}

}  // namespace cli
