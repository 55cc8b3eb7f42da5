/*
 * Runs the analysis over a list of scans and turns each outcome into one row, written as a table
 * line or JSON line on standard output and as CSV and JSON lines to files. The scan arguments are
 * first expanded to a file list; then runBatch passes one file at a time through analyse, which
 * catches a failure and hands back a Row with either a report or an error text. The row formatters
 * each have a branch for a missing report. Settings from the first analysed scan carry over to
 * later ones, so file order matters.
 */
#include "batch.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <iterator>
#include <stdexcept>

#include "coverage.h"
#include "files/csv_field.h"
#include "number_text.h"
#include "output_files.h"
#include "pictures.h"
#include "progress_capture.h"
#include "report.h"
#include "scan_analysis.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Formats the scan readers know, by lower-case extension.
const char* const kScanExtensions[] = {".pcd", ".ply", ".stl", ".xyz", ".csv",
                                       ".txt", ".asc", ".x3p"};

// Outcome of one scan. Test `report`, not `error`, to tell success from failure: an exception's
// text may itself be empty.
struct Row {
  std::string file;
  std::optional<AnalysisReport> report;  // empty when the scan failed
  std::string error;
};

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values, so bytes above 127 have to pass through unsigned
  // char first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Looks at the last extension alone, in any case: "a.PLY" is accepted, "a.ply.bak" is not.
bool isScanFormat(const fs::path& path) {
  const std::string extension = lowerCase(path.extension().string());
  return std::find(std::begin(kScanExtensions), std::end(kScanExtensions), extension) !=
         std::end(kScanExtensions);
}

// The error_code overload does not throw, so a missing or unreadable path counts as "not a folder"
// and goes on as a scan file, to fail later in its own row.
bool isFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Identity of an existing file, to recognise it under another spelling.
std::string fileIdentity(const std::string& path) {
  std::error_code error;
  // weakly_canonical also takes a path whose last parts do not exist yet, as an output file may
  // not. When the lookup fails, the spelling as given is the identity, and then just equal
  // spellings match.
  const fs::path canonical = fs::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

// Pads to a width in characters; "µ" takes two bytes but one column.
std::string padLeft(const std::string& text, std::size_t width) {
  // Counts the bytes that do not continue a UTF-8 character (continuation bytes are 10xxxxxx). "Sa
  // µm" has 6 bytes but 5 columns, so a width of 11 adds 6 spaces.
  const auto columns = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  return columns >= width ? text : std::string(width - columns, ' ') + text;
}

// Rounds before choosing the unit, so no part reaches 60: 59.6 becomes 60 and prints "1 min 0 s".
// From an hour on the seconds are dropped: 3725 gives "1 h 2 min".
std::string duration(double seconds) {
  // The limit is 9.95 rather than 10 because from there one decimal would round up to "10.0 s";
  // those values print as "10 s".
  if (seconds < 9.95) return fixedText(seconds, 1) + " s";
  const long whole = std::lround(seconds);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

// A size that cannot be read counts as 0, so such a file adds nothing to the estimate instead of
// stopping the batch.
std::uintmax_t fileBytes(const std::string& path) {
  std::error_code error;
  const std::uintmax_t bytes = fs::file_size(path, error);
  return error ? 0 : bytes;
}

// Time left, from the time the scans analysed so far took. Scans of one
// batch differ mostly in their number of points, so the estimate goes by file
// size; a scan that fails usually fails fast, so it counts only while no scan
// has been analysed yet, and then by number.
class TimeLeft {
 public:
  // Sizes are read once, in list order; the indexes passed to scanDone and seconds refer to that
  // same list.
  explicit TimeLeft(const std::vector<std::string>& files) {
    for (const std::string& file : files) sizes_.push_back(fileBytes(file));
  }

  void scanDone(std::size_t index, double seconds, bool analysed) {
    if (analysed) {
      analysedSeconds_ += seconds;
      analysedBytes_ += sizes_[index];
    } else {
      failedSeconds_ += seconds;
      ++failed_;
    }
  }

  // Empty before the first scan has ended.
  std::optional<double> seconds(std::size_t nextIndex) const {
    // nextIndex must not exceed the number of files, or the unsigned subtraction wraps around.
    const double scansLeft = static_cast<double>(sizes_.size() - nextIndex);
    if (analysedBytes_ > 0) {
      // Seconds per analysed byte times the bytes from nextIndex on: 10 s for 20 MB with 60 MB
      // left gives 30 s. Testing the bytes, not the seconds, also keeps the division away from
      // zero when the analysed files had no known size.
      std::uintmax_t bytesLeft = 0;
      for (std::size_t k = nextIndex; k < sizes_.size(); ++k) bytesLeft += sizes_[k];
      return analysedSeconds_ * static_cast<double>(bytesLeft) /
             static_cast<double>(analysedBytes_);
    }
    // Mean time per failed scan times the scans left: two failures in 1 s with three scans left
    // give 1.5 s.
    if (failed_ > 0) return failedSeconds_ / static_cast<double>(failed_) * scansLeft;
    return std::nullopt;
  }

 private:
  std::vector<std::uintmax_t> sizes_;
  double analysedSeconds_ = 0.0;
  std::uintmax_t analysedBytes_ = 0;
  double failedSeconds_ = 0.0;
  std::size_t failed_ = 0;
};

// `index` counts from 0, so it is also the number of scans already ended, failures included: index
// 2 of 5 prints "scan 3 of 5" and "2 done". The time left covers the scan about to start.
std::string progressLine(std::size_t index, std::size_t total, std::size_t failed,
                         const std::string& file, const std::optional<double>& secondsLeft) {
  std::string line = "kelvora: scan " + std::to_string(index + 1) + " of " +
                     std::to_string(total) + ": " + file + " (" + std::to_string(index) + " done";
  if (failed > 0) line += ", " + std::to_string(failed) + " failed";
  line += secondsLeft ? ", about " + duration(*secondsLeft) + " left)"
                      : ", time left not known yet)";
  return line;
}

// ---- Rows on the terminal ----

constexpr std::size_t kIndexWidth = 4;
constexpr std::size_t kValueWidth = 11;
constexpr std::size_t kShareWidth = 10;

// The column order and widths here have to match tableRow, which pads its cells with the same
// constants.
std::string tableHeader(const AnalysisSettings& settings) {
  std::string text = "Method      " + std::string(methodName(settings.method)) + ", " +
                     std::to_string(settings.lagCount) + " lag classes\n";
  text += padLeft("#", kIndexWidth) + padLeft("Sa µm", kValueWidth) +
          padLeft("Sq µm", kValueWidth) + padLeft("Svr µm", kValueWidth) +
          padLeft("Area mm²", kValueWidth) + padLeft("Filled", kShareWidth) + "  Scan\n";
  return text;
}

std::string tableRow(std::size_t index, const Row& row) {
  std::string text = padLeft(std::to_string(index + 1), kIndexWidth);
  if (!row.report) {
    // Dashes for Sa, Sq, Svr and area; the filled share follows with its own width, so the file
    // name stays under "Scan".
    for (int k = 0; k < 4; ++k) text += padLeft("-", kValueWidth);
    return text + padLeft("-", kShareWidth) + "  " + row.file + "  error: " + row.error + "\n";
  }
  const AnalysisReport& r = *row.report;
  text += padLeft(fixedText(r.saUm, 3), kValueWidth) + padLeft(fixedText(r.sqUm, 3), kValueWidth) +
          padLeft(fixedText(r.svrUm, 3), kValueWidth);
  if (r.grid) {
    text += padLeft(fixedText(r.grid->areaMm2, 2), kValueWidth) +
            padLeft(fixedText(100.0 * r.grid->filledShare, 2) + " %", kShareWidth);
  } else {
    text += padLeft("-", kValueWidth) + padLeft("-", kShareWidth);
  }
  return text + "  " + row.file + "\n";
}

// ---- Rows as CSV ----

std::string csvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) line += ',';
    line += kelvora::detail::csvField(fields[k]);
  }
  return line + "\r\n";
}

// Defines the column order that csvRow fills by position: 17 fixed names, then one per lag class,
// then one per parameter field. A column added here needs its value at the same place there, and
// the two padding counts there adjusted.
std::string csvHeader(const AnalysisSettings& settings) {
  std::vector<std::string> names = {
      "file",          "error",          "method",           "sa_um",
      "sq_um",         "svr_um",         "points_read",      "points_skipped",
      "points_analysed", "grid_columns", "grid_rows",        "grid_step_mm",
      "evaluated_area_mm2", "footprint_area_mm2", "evaluated_share", "filled_cells",
      "filled_share"};
  for (int k = 0; k < settings.lagCount; ++k) names.push_back("lag_" + std::to_string(k) + "_um");
  for (const ParameterField& field : kParameterFields) names.push_back(field.key);
  return csvLine(names);
}

// A lag class without pairs stays empty, as it is null in JSON.
std::string csvRow(const Row& row, const AnalysisSettings& settings) {
  std::vector<std::string> fields = {row.file, row.error, methodName(settings.method)};
  // The lag count comes from the settings the header was written with, not from the report, so
  // every row has the header's width whatever the variogram's length.
  const std::size_t lagColumns = static_cast<std::size_t>(settings.lagCount);
  const std::size_t parameterColumns = std::size(kParameterFields);
  if (!row.report) {
    // The 14 empty fields stand for 3 roughness values, 3 point counts and 8 grid values; file,
    // error and method are already in place.
    fields.resize(fields.size() + 14 + lagColumns + parameterColumns);
    return csvLine(fields);
  }
  const AnalysisReport& r = *row.report;
  for (const double value : {r.saUm, r.sqUm, r.svrUm}) fields.push_back(shortestText(value));
  for (const std::uint64_t count : {r.readPoints, r.skippedPoints, r.analysedPoints}) {
    fields.push_back(std::to_string(count));
  }
  if (r.grid) {
    const EvaluatedGrid& g = *r.grid;
    fields.push_back(std::to_string(g.columns));
    fields.push_back(std::to_string(g.rows));
    for (const double value : {g.stepMm, g.areaMm2, g.footprintAreaMm2, g.evaluatedShare}) {
      fields.push_back(shortestText(value));
    }
    fields.push_back(std::to_string(g.filledCells));
    fields.push_back(shortestText(g.filledShare));
  } else {
    // One empty field for each of the 8 grid columns, so the lag classes after them do not shift
    // to the left.
    fields.resize(fields.size() + 8);
  }
  for (std::size_t k = 0; k < lagColumns; ++k) {
    // The size test comes first because a variogram may hold fewer classes than the header names.
    const bool valued = k < r.variogram.size() && r.variogram[k].pairs > 0.0;
    fields.push_back(valued ? shortestText(r.variogram[k].valueUm) : "");
  }
  for (const ParameterField& field : kParameterFields) {
    fields.push_back(r.parameters ? shortestText((*r.parameters).*field.member) : "");
  }
  return csvLine(fields);
}

// ---- Rows as JSON lines ----

// One scan per line: the file and its error first, then, for a scan that
// was analysed, the members of --json's object.
std::string jsonLine(const Row& row) {
  Json line = {{"file", row.file}, {"error", nullptr}};
  if (!row.report) {
    line["error"] = row.error;
  } else {
    Json members = reportJson(*row.report);
    // Assigns by key, so a report member called "file" or "error" would replace the one set above.
    for (auto& member : members.items()) line[member.key()] = std::move(member.value());
  }
  return jsonText(line) + "\n";
}

// ---- Output files ----

// The standard output shared with the library: results only when no
// progress capture holds it.
void writeResults(const std::string& text) {
  // The flush makes each row visible, also through a pipe, as soon as its scan ends.
  std::cout << text << std::flush;
}

// One picture per scan in the --plot folder, named after the scan file;
// files of the same name from different folders get a number.
class PictureNames {
 public:
  explicit PictureNames(std::string folder) : folder_(std::move(folder)) {}
  std::string next(const std::string& scanPath) {
    const std::string name = fs::path(scanPath).filename().string();
    std::string candidate = name + ".png";
    // Tries names until one is new to this run: a second "a.ply" gives "a.ply-2.png", the third
    // "a.ply-3.png". Keeping the scan's extension separates "a.ply" from "a.stl". Pictures already
    // in the folder are not looked at and do not change the numbering.
    for (int k = 2; !used_.insert(candidate).second; ++k) {
      candidate = name + "-" + std::to_string(k) + ".png";
    }
    return (fs::path(folder_) / candidate).string();
  }

 private:
  std::string folder_;
  std::set<std::string> used_;
};

std::string preparePictureFolder(const std::string& plotPath) {
  // With one scan --plot can name a picture file, so a .png path here is taken for that usage and
  // refused before a folder of that name is created.
  if (lowerCase(fs::path(plotPath).extension().string()) == ".png") {
    throw UsageError("with several scans, --plot names a folder for one picture per scan, not '" +
                     plotPath + "'");
  }
  std::error_code error;
  fs::create_directories(plotPath, error);
  // An existing folder is no error for create_directories; the second test makes sure that a
  // folder is really there.
  if (error || !isFolder(plotPath)) {
    throw std::runtime_error("cannot create picture folder '" + plotPath + "'" +
                             (error ? ": " + error.message() : std::string()));
  }
  return plotPath;
}

// Runs inside the progress capture: prints nothing itself.
Row analyse(const std::string& file, const Command& command, std::vector<std::string>& warnings) {
  Row row;
  row.file = file;
  AnalysisSettings settings = command.analysis;
  if (!settings.diagnosticsDir.empty()) {
    // Every scan writes files of the same names: each gets a folder of its own.
    settings.diagnosticsDir = (fs::path(settings.diagnosticsDir) / fs::path(file).filename()).string();
  }
  try {
    // `warnings` is filled through the pointer, so what was added before an exception is still
    // there for reportProblems.
    row.report = analyzeScan(file, settings, command.units, &warnings);
  } catch (const std::exception& error) {
    // Turning the exception into a row is what lets the batch go on; one not derived from
    // std::exception still ends the run.
    row.error = error.what();
  }
  if (row.report) {
    for (const std::string& warning : coverageWarnings(coverageOf(*row.report))) {
      warnings.push_back(warning);
    }
  }
  return row;
}

// After the scan's progress lines, each naming the file.
void reportProblems(const Row& row, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    std::cerr << "kelvora: warning: " << row.file << ": " << warning << "\n";
  }
  if (!row.report) std::cerr << "kelvora: error: " << row.file << ": " << row.error << "\n";
  std::cerr.flush();
}

}  // namespace

// A picture path alone does not make a batch, but --csv or --jsonl does, even with a single scan
// file. The folder test asks the file system, so the answer depends on what exists at the time of
// the call.
bool isBatch(const Command& command) {
  const BatchSettings& batch = command.batch;
  return batch.scanPaths.size() > 1 || !batch.glob.empty() || !batch.csvPath.empty() ||
         !batch.jsonlPath.empty() ||
         std::any_of(batch.scanPaths.begin(), batch.scanPaths.end(), isFolder);
}

std::vector<std::string> expandScanPaths(const std::vector<std::string>& arguments,
                                         const std::string& glob,
                                         const std::vector<std::string>& exclude) {
  if (!glob.empty() && std::none_of(arguments.begin(), arguments.end(), isFolder)) {
    throw UsageError("--glob '" + glob + "' needs a folder among the SCAN arguments");
  }
  std::set<std::string> excluded;
  for (const std::string& path : exclude) {
    // An output that was not asked for arrives as an empty path and has no identity to compare.
    if (!path.empty()) excluded.insert(fileIdentity(path));
  }
  std::vector<std::string> files;
  for (const std::string& argument : arguments) {
    // A file named outright is taken as it is: neither its extension, the pattern nor the
    // exclusions are applied. A file named twice is analysed twice.
    if (!isFolder(argument)) {
      files.push_back(argument);
      continue;
    }
    std::vector<std::string> found;
    std::error_code error;
    // Lists this folder alone, not its subfolders. A failing step sets `error` and ends the loop;
    // the test after it tells that apart from a normal end, so a partial list is not used.
    for (fs::directory_iterator entry(argument, error), end; !error && entry != end;
         entry.increment(error)) {
      std::error_code typeError;
      // An entry whose type cannot be read is skipped like a folder, without failing the listing.
      if (!entry->is_regular_file(typeError)) continue;
      const std::string name = entry->path().filename().string();
      // Hidden files only when the pattern names them.
      const bool matches = glob.empty() ? isScanFormat(entry->path()) && name[0] != '.'
                                        : ::fnmatch(glob.c_str(), name.c_str(), FNM_PERIOD) == 0;
      // Compared by identity, so results written into the scan folder by an earlier run are not
      // read as scans, however the output path is spelled.
      if (matches && excluded.count(fileIdentity(entry->path().string())) == 0) {
        found.push_back(entry->path().string());
      }
    }
    if (error) {
      throw std::runtime_error("cannot list folder '" + argument + "': " + error.message());
    }
    if (found.empty()) {
      throw std::runtime_error("folder '" + argument + "' holds no scan file" +
                               (glob.empty() ? std::string() : " matching '" + glob + "'"));
    }
    // Directory order is unspecified. Sorting makes the rows, and the scan that settles the shared
    // settings, the same on each run. The order is by characters: "s10.ply" comes before "s2.ply".
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

int runBatch(const Command& command) {
  const BatchSettings& batch = command.batch;
  const std::vector<std::string> files =
      expandScanPaths(batch.scanPaths, batch.glob, {batch.csvPath, batch.jsonlPath});
  std::optional<PictureNames> pictureNames;
  if (!batch.plotPath.empty()) {
    // Folder and picture support are checked ahead of the loop, so a problem with either ends the
    // run before scans have been analysed.
    pictureNames.emplace(preparePictureFolder(batch.plotPath));
    checkPictureSupport();
  }
  std::optional<PictureJob> pictures;
  if (pictureNames) pictures.emplace();
  // Files are opened before the first scan: a wrong path should not cost a run.
  ReplacingFile csv(batch.csvPath);
  ReplacingFile jsonl(batch.jsonlPath);
  csv.write(csvHeader(command.analysis));
  const bool jsonOnStdout = command.output.json;
  // JSON output has no heading, so that each line on standard output is one object.
  if (!jsonOnStdout) writeResults(tableHeader(command.analysis));

  // Settings not given are chosen from the first scan analysed and kept for
  // the others, so every row of the batch ran with the same settings.
  Command shared = command;
  TimeLeft timeLeft(files);
  std::size_t failed = 0;
  const Clock::time_point start = Clock::now();
  for (std::size_t index = 0; index < files.size(); ++index) {
    const std::string& file = files[index];
    std::cerr << progressLine(index, files.size(), failed, file, timeLeft.seconds(index))
              << std::endl;
    const Clock::time_point scanStart = Clock::now();
    std::vector<std::string> warnings;
    Row row;
    {
      // The inner block ends the capture before warnings and rows are printed; writeResults relies
      // on that.
      ProgressCapture capture(command.output);
      capture.setStage("Reading " + file);
      row = analyse(file, shared, warnings);
    }
    reportProblems(row, warnings);
    timeLeft.scanDone(index, std::chrono::duration<double>(Clock::now() - scanStart).count(),
                      row.report.has_value());
    if (!row.report) ++failed;
    // Failed scans leave the settings open, so the choice falls to the first scan that succeeds.
    // Once chosenFromScan is filled, later reports no longer replace them.
    if (row.report && shared.analysis.chosenFromScan.empty()) {
      shared.analysis = row.report->settings;
      // analyse works with a folder extended by the scan's name. Putting back the one from the
      // command keeps the next scan's folder from being nested inside this one's.
      shared.analysis.diagnosticsDir = command.analysis.diagnosticsDir;
    }

    writeResults(jsonOnStdout ? jsonLine(row) : tableRow(index, row));
    // Takes the command's settings rather than the shared ones, as the header did, so that columns
    // and heading agree.
    csv.write(csvRow(row, command.analysis));
    jsonl.write(jsonLine(row));
    // next() is called just for analysed scans, so a failed one uses up no picture name.
    if (pictures && row.report) pictures->add(*row.report, pictureNames->next(file));
  }
  // Reached only when the loop has run to its end; an exception leaves the function without
  // finishing either file.
  csv.finish();
  jsonl.finish();
  // Taken before the pictures are drawn, so the reported duration covers the scans but not the
  // drawing.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cerr << "kelvora: " << files.size() << (files.size() == 1 ? " scan" : " scans") << " in "
            << duration(seconds) << ": " << files.size() - failed << " analysed, " << failed
            << " failed" << std::endl;
  if (pictures && pictures->size() > 0) {
    pictures->draw();
    std::cerr << "kelvora: " << pictures->size()
              << (pictures->size() == 1 ? " picture" : " pictures") << " written to "
              << batch.plotPath << std::endl;
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace cli
