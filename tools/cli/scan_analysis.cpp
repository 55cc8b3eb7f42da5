/*
 * Connects the command line's settings, held in millimetres, with the library's C-style calls and
 * gathers the outcome in an AnalysisReport. analyzeScan runs the whole path: read the points,
 * choose settings the user left open, collect warnings, analyse, complete the report. A non-zero
 * status from reading, default options or analysis becomes a std::runtime_error with the library's
 * own text, while a failed choice of settings is passed over. Arrays handed out by the library are
 * released at the end of a scope, so whatever the report needs is copied out before that. The
 * lattice size found while reading must travel with the points, as both the choice of settings and
 * the analysis take it.
 */
#include "scan_analysis.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <pcl/console/print.h>

#include "common/units.h"
#include "kelvora/settings_advice.h"
#include "settings_check.h"

namespace cli {
namespace {

using kelvora::units::kMillimetresToMetres;
using kelvora::units::kMillimetresToMicrometres;

// The result keeps its dot, so "part.X3P" gives ".x3p", and a path without an extension gives an
// empty string. The lambda takes unsigned char because std::tolower is undefined for negative char
// values.
std::string lowerCaseExtension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Owns an array from kv_read_scan.
struct ScanArrayFree {
  // The array comes from the library's allocator, so it has to go back through the library's own
  // function rather than delete[].
  void operator()(double* points) const { kv_free_points(points); }
};

// Owns the arrays of the result, report and profile records until the end
// of the scope.
class ResultRecords {
 public:
  ResultRecords() = default;
  // Also runs while an exception unwinds, so a failed analysis releases whatever the records hold
  // by then.
  ~ResultRecords() {
    kv_free_result(&result_);
    kv_free_report(&report_);
    kv_free_profile_report(&profile_);
  }
  // A copy would hold the same pointers, and both destructors would free them.
  ResultRecords(const ResultRecords&) = delete;
  ResultRecords& operator=(const ResultRecords&) = delete;
  AnalysisResult* result() { return &result_; }
  EvaluationReport* report() { return &report_; }
  ProfileReport* profile() { return &profile_; }

 private:
  // The empty braces zero the records, so the destructor does not pass on indeterminate pointers
  // if the analysis left them untouched.
  AnalysisResult result_{};
  EvaluationReport report_{};
  ProfileReport profile_{};
};

// The kept points' places and distances, when the library gave one place
// per distance.
std::optional<DistanceMap> distanceMapOf(const AnalysisResult& result,
                                         const ProfileReport& profile) {
  // Places and distances are paired by index, so differing counts would put distances at the wrong
  // points. In that case there is no map at all instead of a partial one.
  if (profile.distanceMap == nullptr || profile.distanceMapCount == 0 ||
      profile.distanceMapCount != result.pointValueCount) {
    return std::nullopt;
  }
  DistanceMap map;
  // The source holds x and y in turn, two numbers per point: 3 points copy 6 numbers beside 3
  // distances.
  map.xyMm.assign(profile.distanceMap, profile.distanceMap + 2 * profile.distanceMapCount);
  map.distancesUm.reserve(result.pointValueCount);
  for (std::uint64_t k = 0; k < result.pointValueCount; ++k) {
    map.distancesUm.push_back(result.pointValues[k] * kMillimetresToMicrometres);
  }
  return map;
}

// Filled heights are extrapolated from lines through four neighbours; set
// beside the measured range they show when the filling ran away.
void setHeightRanges(const AnalysisResult& result, const EvaluationReport& evaluated,
                     EvaluatedGrid& grid) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each range starts upside down so that the first height sets both ends. A range that met no
  // height stays upside down, fails the low <= high test below and leaves the grid's fields as
  // they were. Heights of -2, 5 and 9 µm with the last one flagged give measured -2 to 5 and
  // filled 9 to 9.
  double measured[2] = {inf, -inf}, filled[2] = {inf, -inf};
  // Without one flag per height the flags cannot be matched to cells, and every height then counts
  // as measured.
  const bool flagged = evaluated.cellFlagCount == result.pointValueCount;
  for (std::uint64_t k = 0; k < result.pointValueCount; ++k) {
    double* range = flagged && evaluated.filledCells[k] != 0 ? filled : measured;
    const double h = result.pointValues[k] * kMillimetresToMicrometres;
    // The order of the arguments matters: with a NaN height the comparison is false and std::min
    // and std::max return their first argument, so the range is kept.
    range[0] = std::min(range[0], h);
    range[1] = std::max(range[1], h);
  }
  if (measured[0] <= measured[1]) {
    grid.measuredMinUm = measured[0];
    grid.measuredMaxUm = measured[1];
  }
  if (filled[0] <= filled[1]) {
    grid.filledMinUm = filled[0];
    grid.filledMaxUm = filled[1];
  }
}

}  // namespace

// The library's request takes metres: a grid step of 0.05 mm is passed as 0.00005. lambda_c is the
// long cut-off and lambda_s the short one, so the two must not change places. The lag count
// carries no unit and goes through as it is.
AnalysisRequest makeRequest(const AnalysisSettings& settings) {
  AnalysisRequest request{};
  request.gridSpacing = settings.gridStepMm * kMillimetresToMetres;
  request.lagCount = settings.lagCount;
  request.lagWidth = settings.lagWidthMm * kMillimetresToMetres;
  request.longCutOff = settings.lambdaCMm * kMillimetresToMetres;
  request.shortCutOff = settings.lambdaSMm * kMillimetresToMetres;
  request.meshVoxelSize = settings.meshVoxelMm * kMillimetresToMetres;
  request.remeshSize = settings.remeshMm * kMillimetresToMetres;
  request.removeOutliers = settings.removeOutliers ? 1 : 0;
  request.useGridMethod = settings.method == Method::Grid ? 1 : 0;
  return request;
}

AnalysisOptions makeOptions(const AnalysisSettings& settings, const ScanLattice& lattice) {
  const GridChoices& c = settings.choices;
  AnalysisOptions options{};
  // The profile's defaults fill the record first and the user's choices go on top; the other way
  // round, the defaults would wipe them out. A negative choice means none was made, while 0 is a
  // real value and replaces the default.
  if (kv_default_options(c.profile, &options) != 0) throw std::runtime_error(kv_last_error());
  if (c.mesher >= 0) options.mesher = c.mesher;
  if (c.frame >= 0) options.frame = c.frame;
  if (c.fill >= 0) options.fill = c.fill;
  if (c.filled >= 0) options.statistics = c.filled;
  if (c.form >= 0) options.form = c.form;
  // Outlier removal turns into spike removal for the grid method; with the mesh method it reaches
  // the library through the request alone.
  options.removeSpikes = settings.method == Method::Grid && settings.removeOutliers ? 1 : 0;
  options.latticeColumns = lattice.columns;
  options.latticeRows = lattice.rows;
  // Borrowed: `settings` outlives the analysis call the record is made for.
  options.diagnosticsDir = settings.diagnosticsDir.empty() ? nullptr : settings.diagnosticsDir.c_str();
  return options;
}

// Has to be known before the scan is read, as it decides which reader is called. The options are
// built with an empty lattice just to see which mesher results from the profile and the user's
// override together.
bool readsLattice(const AnalysisSettings& settings) {
  return settings.method == Method::Grid &&
         makeOptions(settings, ScanLattice()).mesher == KV_MESHER_HEIGHT_FIELD;
}

std::vector<double> loadScanPoints(const std::string& path, const ScanUnits& units,
                                   std::uint64_t& skippedPoints, ScanLattice* lattice,
                                   std::vector<std::string>* warnings) {
  // The PCL readers warn about every field of the point type that a file
  // lacks, which for most scans is the colour; their errors still show.
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  double* raw = nullptr;
  std::uint64_t count = 0;
  const int status =
      lattice != nullptr
          ? kv_read_scan_lattice(path.c_str(), units.toMm, &raw, &count, &skippedPoints,
                                 &lattice->columns, &lattice->rows)
          : kv_read_scan(path.c_str(), units.toMm, &raw, &count, &skippedPoints);
  if (status != 0) throw std::runtime_error(kv_last_error());
  // Takes ownership before the warnings and the copy below, both of which may throw for lack of
  // memory.
  const std::unique_ptr<double[], ScanArrayFree> owned(raw);
  if (warnings != nullptr) {
    std::istringstream lines(kv_last_read_warnings());
    for (std::string line; std::getline(lines, line);) warnings->push_back(line);
  }
  // Three numbers per point, so count is tripled. The copy is complete before owned releases the
  // library's array.
  return std::vector<double>(raw, raw + 3 * count);
}

AnalysisReport analyzePoints(const std::vector<double>& points, const AnalysisSettings& settings,
                             const ScanLattice& lattice) {
  const AnalysisRequest request = makeRequest(settings);
  const AnalysisOptions options = makeOptions(settings, lattice);
  // Points are stored as x, y, z in a row, so 3000 numbers make 1000 points.
  const std::uint64_t count = points.size() / 3;
  ResultRecords records;
  SurfaceParameters parameters{};
  if (kv_analyze_points_options(points.data(), count, &request, &options, records.result(),
                                records.report(), records.profile(), &parameters) != 0) {
    throw std::runtime_error(std::string("analysis failed: ") + kv_last_error());
  }

  const AnalysisResult& result = *records.result();
  const EvaluationReport& evaluated = *records.report();
  AnalysisReport report;
  report.settings = settings;
  // The copy keeps the figures; the map is copied out and freed with the records.
  ProfileReport profile = *records.profile();
  // The plain copy shares its pointer with the record that ResultRecords is about to free.
  // Clearing it keeps a dangling pointer out of the report, and the map below is therefore read
  // from the original record.
  profile.distanceMap = nullptr;
  profile.distanceMapCount = 0;
  report.profile = profile;
  if (settings.method == Method::Mesh) report.distances = distanceMapOf(result, *records.profile());
  report.parameters = parameters;
  report.readPoints = profile.measuredPointCount;
  report.analysedPoints = result.cloudPointCount;
  // For the mesh method the point values are distances of the kept points; for the grid method the
  // same array holds cell heights, so it gives no such count.
  if (settings.method == Method::Mesh) report.keptPoints = result.pointValueCount;
  report.saUm = result.sa;
  report.sqUm = result.sq;
  report.svrUm = result.svr;
  for (std::uint64_t k = 0; k < result.variogramCount; ++k) {
    // Multiplying by the class number avoids the rounding error that repeated adding would build
    // up. At a width of 0.05 mm, class 3 runs from 0.15 to 0.2 mm.
    const double from = static_cast<double>(k) * settings.lagWidthMm;
    // A class beyond the reported pair counts gets 0 pairs, which both outputs show as a class
    // without pairs.
    const double pairs = k < evaluated.lagCount ? evaluated.lagPairCounts[k] : 0.0;
    report.variogram.push_back({from, from + settings.lagWidthMm, result.variogram[k], pairs});
  }
  // No columns means no grid was evaluated; report.grid then stays unset and the outputs skip its
  // section.
  if (evaluated.gridColumns > 0) {
    EvaluatedGrid grid;
    grid.columns = evaluated.gridColumns;
    grid.rows = evaluated.gridRows;
    grid.stepMm = evaluated.gridStep;
    grid.extentXMm = evaluated.gridExtentX;
    grid.extentYMm = evaluated.gridExtentY;
    grid.areaMm2 = evaluated.evaluatedArea;
    grid.footprintAreaMm2 = evaluated.footprintArea;
    grid.evaluatedShare = evaluated.evaluatedShare;
    grid.croppedColumns = evaluated.croppedColumns;
    grid.croppedRows = evaluated.croppedRows;
    grid.filledCells = evaluated.filledCellCount;
    grid.filledShare = evaluated.filledShare;
    // Read from the options the library returned, not from the settings, where a negative choice
    // says nothing about the profile's default.
    grid.filledInStatistics = profile.options.statistics == KV_STATISTICS_ALL_CELLS;
    setHeightRanges(result, evaluated, grid);
    // These heights stay in millimetres, unlike the ranges just set in micrometres. The flags are
    // copied when there is one per height; otherwise the list stays empty.
    grid.heightsMm.assign(result.pointValues, result.pointValues + result.pointValueCount);
    if (evaluated.cellFlagCount == result.pointValueCount) {
      grid.filled.assign(evaluated.filledCells, evaluated.filledCells + evaluated.cellFlagCount);
    }
    report.grid = grid;
  }
  return report;
}

void chooseMissingSettings(const std::vector<double>& points, const ScanLattice& lattice,
                           AnalysisSettings& s) {
  // A list that already has names shows that the choice was made, so a second call changes
  // nothing. The mesh method keeps its settings as they are.
  if (s.method != Method::Grid || !s.chosenFromScan.empty()) return;
  if (s.gridStepGiven && s.lambdaSGiven && s.lambdaCGiven && s.lagWidthGiven) return;
  KvChosenSettings chosen{};
  // A given length is passed along with its value, and 0 marks one the library is to choose.
  chosen.gridStep = s.gridStepGiven ? s.gridStepMm : 0.0;
  chosen.lambdaS = s.lambdaSGiven ? s.lambdaSMm : 0.0;
  chosen.lambdaC = s.lambdaCGiven ? s.lambdaCMm : 0.0;
  chosen.lagWidth = s.lagWidthGiven ? s.lagWidthMm : 0.0;
  // Points that span no area: the analysis says why.
  if (kv_choose_settings(points.data(), points.size() / 3, lattice.columns, lattice.rows,
                         s.lagCount, &chosen) != 0) {
    return;
  }
  // Overwrites what the user left open and records its name. With lambda_c given alone, the list
  // becomes grid step, lambda_s, lag width. The report prints these names and derives JSON keys
  // from them, so they are more than display text.
  const auto take = [&s](bool given, double& target, double value, const char* name) {
    if (given) return;
    target = value;
    s.chosenFromScan.push_back(name);
  };
  take(s.gridStepGiven, s.gridStepMm, chosen.gridStep, "grid step");
  take(s.lambdaSGiven, s.lambdaSMm, chosen.lambdaS, "lambda_s");
  take(s.lambdaCGiven, s.lambdaCMm, chosen.lambdaC, "lambda_c");
  take(s.lagWidthGiven, s.lagWidthMm, chosen.lagWidth, "lag width");
}

AnalysisReport analyzeScan(const std::string& path, const AnalysisSettings& given,
                           const ScanUnits& units, std::vector<std::string>* warnings) {
  if (units.given && lowerCaseExtension(path) == ".x3p" && warnings != nullptr) {
    warnings->push_back("--units " + units.name +
                        " is ignored: X3P files record their coordinates in metres");
  }
  std::uint64_t skipped = 0;
  ScanLattice lattice;
  // With a null lattice the plain reader is used and lattice keeps its default values, which then
  // go on to the steps below.
  const std::vector<double> points =
      loadScanPoints(path, units, skipped, readsLattice(given) ? &lattice : nullptr, warnings);
  AnalysisSettings settings = given;
  chooseMissingSettings(points, lattice, settings);
  // X3P files carry their own unit, so a doubt about the units option does not apply to them. The
  // text is kept, as it serves twice: as a warning now and as an addition to the message if the
  // analysis fails.
  const std::string footprint =
      lowerCaseExtension(path) == ".x3p" ? std::string() : unitsWarning(points, units.name);
  if (!footprint.empty() && warnings != nullptr) warnings->push_back(footprint);
  if (warnings != nullptr) {
    // Comes after the missing settings are chosen, so that the check sees the values the analysis
    // will use.
    for (std::string& warning : settingsWarnings(points, settings)) {
      warnings->push_back(std::move(warning));
    }
  }
  try {
    AnalysisReport report = analyzePoints(points, settings, lattice);
    report.scanPath = path;
    report.skippedPoints = skipped;
    if (warnings != nullptr) {
      // Needs the finished report, so these warnings follow the analysis and do not appear when it
      // fails.
      for (std::string& warning : formWarnings(report)) warnings->push_back(std::move(warning));
    }
    return report;
  } catch (const std::runtime_error& error) {
    // A wrong unit can be what made the analysis fail, so the doubt about the footprint goes into
    // the error itself and reaches the user even without a warnings list. With nothing to add, the
    // plain throw passes on the original exception.
    if (footprint.empty()) throw;
    throw std::runtime_error(std::string(error.what()) + " (" + footprint + ")");
  }
}

}  // namespace cli
