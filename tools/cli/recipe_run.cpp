#include "recipe_run.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

#include "kelvora/file_entry.h"
#include "kelvora/kelvora.h"
#include "progress_capture.h"
#include "recipe_tables.h"
#include "report.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr double kMetresToMillimetres = 1000.0;
constexpr double kMillimetresToMicrometres = 1000.0;
constexpr const char* kRecipeName = "file";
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

ScanName splitName(const std::string& scanPath) {
  ScanName name;
  name.fileName = fs::path(scanPath).filename().string();
  const std::size_t dot = name.fileName.rfind('.');
  name.extension = dot == std::string::npos ? std::string() : name.fileName.substr(dot);
  name.stem = dot == std::string::npos ? name.fileName : name.fileName.substr(0, dot);
  return name;
}

bool isOneOf(const std::string& text, const char* const* begin, const char* const* end) {
  return std::any_of(begin, end, [&](const char* item) { return text == item; });
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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
    if (count == 0) continue;
    if (count == 6) return {};
    return "the file recipe reads six numbers per point (x y z and three it ignores), but the "
           "first line of " + quoted(scanPath) + " holds " + std::to_string(count) +
           ", so the numbers are regrouped across lines; --method grid or mesh reads 3 or more "
           "numbers per line";
  }
  return {};
}

// One line of the entry's summary record, by key; empty when absent.
std::string summaryValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return {};
}

bool parseCount(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  value = parsed;
  return true;
}

// Listens to the entry's progress lines while it runs and hands every line on
// to the tool's progress capture. The entry returns nothing but Svr; its lines carry the rest:
// the loaded point count, the per-lag variogram ("var[l] = v", millimetres,
// six significant digits), the classes without pairs, and the reason of a
// failure, which is its last line on standard error.
class EntryProgress {
 public:
  enum class Lag { Unreported, Value, NoPairs };

  EntryProgress()
      : lags_(static_cast<std::size_t>(file_recipe::kLagCount), Lag::Unreported),
        values_(lags_.size(), 0.0) {
    kv_set_progress_callback(&EntryProgress::receive, this);
  }
  // The lines go back to the progress capture, which took them before.
  ~EntryProgress() { kv_set_progress_callback(&ProgressCapture::route, nullptr); }
  EntryProgress(const EntryProgress&) = delete;
  EntryProgress& operator=(const EntryProgress&) = delete;

  // Read these only after the entry returned: the library delivers lines one
  // at a time and none after the callback is removed, but not before.
  const std::vector<Lag>& lags() const { return lags_; }
  const std::vector<double>& valuesMm() const { return values_; }
  const std::string& lastErrorLine() const { return lastErrorLine_; }
  bool loadedKnown() const { return loadedKnown_; }
  std::uint64_t loaded() const { return loaded_; }

 private:
  // Must not throw: the library calls it from inside its stages.
  static void receive(int stream, const char* line, void* user) noexcept {
    try {
      static_cast<EntryProgress*>(user)->take(stream, line);
      ProgressCapture::route(stream, line, nullptr);
    } catch (...) {
      // A line that cannot be looked at or shown is still no reason to stop the run.
    }
  }

  void take(int stream, const std::string& line) {
    if (stream == 2) {
      // The entry ends every failure with the same closing line; the line
      // before it says why.
      static const std::string kClosing = "Legacy Kelvora calculation failed.";
      if (line == kClosing && !lastErrorLine_.empty()) return;
      if (line.find_first_not_of(" \t\r") != std::string::npos) lastErrorLine_ = line;
      return;
    }
    static const std::string kLoaded = "[legacy] loaded: ";
    static const std::string kNoPairs = "Warning: no point pairs were found for: ";
    if (line.compare(0, kLoaded.size(), kLoaded) == 0) {
      loadedKnown_ = parseCount(line.substr(kLoaded.size()), loaded_);
    } else if (line.compare(0, kNoPairs.size(), kNoPairs) == 0) {
      std::uint64_t lag = 0;
      if (parseCount(line.substr(kNoPairs.size()), lag) && lag < lags_.size()) {
        lags_[lag] = Lag::NoPairs;
        values_[lag] = 0.0;
      }
    } else if (line.compare(0, 4, "var[") == 0) {
      const std::size_t close = line.find("] = ", 4);
      std::uint64_t lag = 0;
      if (close == std::string::npos || !parseCount(line.substr(4, close - 4), lag) ||
          lag >= lags_.size()) {
        return;
      }
      const std::string number = line.substr(close + 4);
      char* end = nullptr;
      const double value = std::strtod(number.c_str(), &end);
      if (number.empty() || *end != '\0' || !std::isfinite(value)) return;
      lags_[lag] = Lag::Value;
      values_[lag] = value;
    }
  }

  std::vector<Lag> lags_;
  std::vector<double> values_;
  std::string lastErrorLine_;
  bool loadedKnown_ = false;
  std::uint64_t loaded_ = 0;
};

std::string failureText(const std::string& scanPath, const std::string& reason) {
  return "the file recipe failed on " + quoted(scanPath) + (reason.empty() ? "" : ": " + reason);
}

// Fills the per-lag rows from what the entry printed; leaves them empty when
// some class went unreported.
void setVariogram(const EntryProgress& progress, RecipeOutcome& outcome,
                  std::vector<std::string>& warnings) {
  const auto& lags = progress.lags();
  if (std::count(lags.begin(), lags.end(), EntryProgress::Lag::Unreported) > 0) {
    warnings.push_back("the run did not report its per-lag variogram; only Svr is shown");
    return;
  }
  const double widthMm = file_recipe::kLagWidthM * kMetresToMillimetres;
  for (std::size_t k = 0; k < lags.size(); ++k) {
    const double from = static_cast<double>(k) * widthMm;
    const bool noPairs = lags[k] == EntryProgress::Lag::NoPairs;
    const double pairs = noPairs ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    const double valueMm = progress.valuesMm()[k];
    const double valueUm = valueMm * kMillimetresToMicrometres;
    outcome.report.variogram.push_back({from, from + widthMm, valueUm, pairs});
    outcome.variogramMm.push_back(valueMm);
  }
}

// The summary holds the count of points that kept a height to the form.
void readSummary(const std::string& diagnosticsDir, RecipeOutcome& outcome,
                 std::vector<std::string>& warnings) {
  const fs::path path = fs::path(diagnosticsDir) / kSummaryName;
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  std::uint64_t analysed = 0;
  if (!in || !parseCount(summaryValue(text.str(), "initial_voxel"), analysed)) {
    warnings.push_back("the library did not write its summary " + quoted(path.string()));
    return;
  }
  outcome.report.analysedPoints = analysed;
  std::uint64_t loaded = 0;
  if (outcome.loadedPoints == 0 && parseCount(summaryValue(text.str(), "loaded"), loaded)) {
    outcome.loadedPoints = loaded;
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
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + splitName(scanPath).stem + "_legacy_diagnostics";
}

void checkRecipeScan(const std::string& scanPath, std::vector<std::string>& warnings) {
  std::error_code error;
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
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("the file recipe writes its diagnostics beside the scan, but folder " +
                             quoted(folder.string()) + " is not writable: " +
                             std::strerror(errno) + "; copy the scan to a writable folder");
  }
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
  fs::remove(fs::path(diagnosticsDir) / kSummaryName, ignored);

  RecipeOutcome outcome;
  double svr = 0.0;
  {
    EntryProgress progress;  // written by the library's callback while the entry runs
    const auto start = std::chrono::steady_clock::now();
    try {
      svr = calculateSurfaceRoughnessOfPointCloud(scanPath);
    } catch (const std::exception& error) {
      throw std::runtime_error(failureText(scanPath, error.what()));
    } catch (...) {
      throw std::runtime_error(failureText(scanPath, "unknown exception"));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    outcome.seconds = std::chrono::duration<double>(elapsed).count();
    // Svr is a mean of square roots: only a failed run gives a negative value.
    if (!(svr >= 0.0) || !std::isfinite(svr)) {
      throw std::runtime_error(failureText(scanPath, progress.lastErrorLine()));
    }
    if (progress.loadedKnown()) outcome.loadedPoints = progress.loaded();
    setVariogram(progress, outcome, warnings);
  }

  AnalysisReport& report = outcome.report;
  report.scanPath = scanPath;
  report.settings = fileRecipeSettings();
  report.recipe = RecipeDetails{kRecipeName, diagnosticsDir};
  report.saUm = std::numeric_limits<double>::quiet_NaN();
  report.sqUm = std::numeric_limits<double>::quiet_NaN();
  report.svrUm = svr;
  readSummary(diagnosticsDir, outcome, warnings);
  report.readPoints = outcome.loadedPoints;
  return outcome;
}

int runRecipe(const Command& command) {
  const RecipeOutputs& outputs = command.recipeOutputs;
  std::vector<std::string> warnings;
  checkRecipeScan(command.scanPath, warnings);
  if (!outputs.resultsCsv.empty()) checkResultsTarget(outputs.resultsCsv);
  if (outputs.gageRR) checkGageRRTarget(outputs.gageRRDir, outputs.labels);

  const auto printWarnings = [&warnings] {
    for (const std::string& warning : warnings) {
      std::cerr << "kelvora: warning: " << warning << "\n";
    }
    std::cerr.flush();
  };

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
    svr << outcome.report.svrUm;
    throw std::runtime_error(std::string(error.what()) + " (the analysis itself finished, Svr " +
                             svr.str() + " µm)");
  }
  capture.finish();

  printWarnings();
  for (const std::string& line : written) std::cerr << "kelvora: " << line << "\n";
  std::cerr.flush();
  printOutcome(outcome.report, command.output);
  return 0;
}

}  // namespace cli
