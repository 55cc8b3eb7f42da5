#include "recipe_tables.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvora/kelvora.h"
#include "kelvora/results_table.h"
#include "progress_capture.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

fs::path folderOf(const fs::path& file) {
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// access() rather than trying a write: nothing is created before the run.
void requireWritableFolder(const fs::path& folder) {
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (!fs::exists(status)) throw std::runtime_error("folder " + quoted(folder) + " does not exist");
  if (!fs::is_directory(status)) throw std::runtime_error(quoted(folder) + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("folder " + quoted(folder) + " is not writable: " +
                             std::strerror(errno));
  }
}

void requireReplaceableFile(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (!fs::exists(status)) return;
  if (fs::is_directory(status)) throw std::runtime_error(quoted(file) + " is a folder");
  if (!fs::is_regular_file(status)) {
    throw std::runtime_error(quoted(file) + " is not a regular file");
  }
  if (::access(file.c_str(), W_OK) != 0) {
    throw std::runtime_error(quoted(file) + " is not writable: " + std::strerror(errno));
  }
}

// A folder that may still have to be created: its nearest existing ancestor
// must take the new folder.
void requireCreatableFolder(const fs::path& folder) {
  fs::path existing = fs::absolute(folder).lexically_normal();
  std::error_code error;
  while (!fs::exists(fs::status(existing, error)) && existing.has_parent_path() &&
         existing.parent_path() != existing) {
    existing = existing.parent_path();
  }
  requireWritableFolder(existing);
}

// A fresh, private folder beside the target, removed with whatever is left in it.
class StagingFolder {
 public:
  explicit StagingFolder(const fs::path& besideTarget) {
    std::string pattern = (besideTarget / ".kelvora-table-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot write into folder " + quoted(besideTarget) + ": " +
                               std::strerror(errno));
    }
    path_ = pattern;
  }
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string stemOf(const std::string& scanPath) {
  const std::string name = fs::path(scanPath).filename().string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The library's table writer stays silent towards its caller; the reason of
// a failed write comes as its line on the error stream ("Kelvora results
// table: cannot write PATH: No space left on device"), kept here while every
// line still goes to the progress capture.
class TableWriterReason {
 public:
  TableWriterReason() { kv_set_progress_callback(&TableWriterReason::receive, this); }
  // The lines go back to the progress capture, which took them before.
  ~TableWriterReason() { kv_set_progress_callback(&ProgressCapture::route, nullptr); }
  TableWriterReason(const TableWriterReason&) = delete;
  TableWriterReason& operator=(const TableWriterReason&) = delete;

  // The system's reason, "" when none was given.
  const std::string& reason() const { return reason_; }

 private:
  static void receive(int stream, const char* line, void* user) noexcept {
    try {
      const std::string text(line);
      static const std::string kPrefix = "Kelvora results table: cannot write ";
      if (stream == 2 && text.compare(0, kPrefix.size(), kPrefix) == 0) {
        const std::size_t colon = text.rfind(": ");
        if (colon != std::string::npos && colon >= kPrefix.size()) {
          static_cast<TableWriterReason*>(user)->reason_ = text.substr(colon + 2);
        }
      }
      ProgressCapture::route(stream, line, nullptr);
    } catch (...) {
      // A line that cannot be looked at is no reason to stop the run.
    }
  }

  std::string reason_;
};

// Returns the reason the library gave when it could not write the table.
std::string callCreateResultTable(const ResultTableLabels& labels, const fs::path& outputDir,
                                  const std::string& scanPath, const RecipeOutcome& outcome) {
  std::string dirText = outputDir.string() + "/";
  std::string name = stemOf(scanPath);
  std::vector<std::vector<double>> noSections;
  std::vector<double> variogram = outcome.variogramMm;
  double unused = 0.0;
  // The recipe leaves Sa and Sq uncomputed: NaN keeps them from reading as
  // measured zeros.
  std::vector<double> roughness = {outcome.report.saUm, outcome.report.sqUm,
                                   outcome.report.svrUm};
  const TableWriterReason reason;
  createResultTableWithLabels(labels, dirText, name, noSections, file_recipe::kFirstThinningM,
                    file_recipe::kMeshVoxelM, file_recipe::kLagCount, file_recipe::kLagWidthM,
                    file_recipe::kRemeshM, variogram, unused, outcome.seconds,
                    static_cast<int>(outcome.loadedPoints), roughness, 2);
  return reason.reason();
}

// The table's last line opens with "Svr [mm]:"; a file that stops before it
// was cut short.
bool isCompleteTable(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t lastLine = text.rfind('\n');
  return lastLine != std::string::npos && text.compare(lastLine + 1, 9, "Svr [mm]:") == 0;
}

void moveIntoPlace(const fs::path& produced, const fs::path& target, const char* what,
                   const std::string& reason) {
  if (!reason.empty()) {
    throw std::runtime_error(std::string("cannot write the ") + what + " " + quoted(target) +
                             ": " + reason);
  }
  if (!isCompleteTable(produced)) {
    throw std::runtime_error(std::string("the library did not write the ") + what + " " +
                             quoted(target));
  }
  std::error_code error;
  fs::rename(produced, target, error);
  if (error) {
    throw std::runtime_error(std::string("cannot write the ") + what + " " + quoted(target) +
                             ": " + error.message());
  }
}

void requireTableInput(const RecipeOutcome& outcome) {
  if (outcome.variogramMm.size() != static_cast<std::size_t>(file_recipe::kLagCount)) {
    throw std::runtime_error("the run did not report its per-lag variogram, so no table can be "
                             "written for it");
  }
}

}  // namespace

std::string gageRRFileName(const GageRRLabels& labels) {
  return "Gage_Results_O" + labels.operatorLabel + "_C" + labels.casting + "_R" + labels.run +
         ".csv";
}

void checkResultsTarget(const std::string& path) {
  const fs::path target(path);
  try {
    requireWritableFolder(folderOf(target));
    requireReplaceableFile(target);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("cannot write the results table " + quoted(target) + ": " +
                             error.what());
  }
}

void checkGageRRTarget(const std::string& folder, const GageRRLabels& labels) {
  const fs::path dir(folder.empty() ? "." : folder);
  try {
    std::error_code error;
    if (fs::exists(fs::status(dir, error))) {
      requireWritableFolder(dir);
      requireReplaceableFile(dir / gageRRFileName(labels));
    } else {
      requireCreatableFolder(dir);
    }
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("cannot write the Gage R&R file into " + quoted(dir) + ": " +
                             error.what());
  }
}

void writeResultsCsv(const std::string& path, const std::string& scanPath,
                     const RecipeOutcome& outcome) {
  requireTableInput(outcome);
  checkResultsTarget(path);  // the folder may have changed during the run
  const fs::path target(path);
  const StagingFolder staging(folderOf(target));
  const std::string reason =
      callCreateResultTable(ResultTableLabels{}, staging.path(), scanPath, outcome);
  moveIntoPlace(staging.path() / (stemOf(scanPath) + "Results.csv"), target, "results table",
                reason);
}

std::string writeGageRRFile(const std::string& folder, const GageRRLabels& labels,
                            const std::string& scanPath, const RecipeOutcome& outcome) {
  requireTableInput(outcome);
  const fs::path dir(folder.empty() ? "." : folder);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    throw std::runtime_error("cannot create the Gage R&R folder " + quoted(dir) + ": " +
                             error.message());
  }
  checkGageRRTarget(folder, labels);
  const fs::path target = dir / gageRRFileName(labels);
  const StagingFolder staging(dir);
  const ResultTableLabels tableLabels{true, labels.operatorLabel, labels.casting, labels.run,
                                      staging.path().string()};
  const std::string reason = callCreateResultTable(tableLabels, staging.path(), scanPath, outcome);
  moveIntoPlace(staging.path() / gageRRFileName(labels), target, "Gage R&R file", reason);
  return target.string();
}

}  // namespace cli
