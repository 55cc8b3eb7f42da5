#include "scan_analysis.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <pcl/console/print.h>

#include "kelvora/files.h"

namespace cli {
namespace {

constexpr double kMillimetresToMetres = 0.001;
const char* const kScanExtensions[] = {".pcd", ".ply", ".stl", ".asc", ".txt"};

// The library matches extensions exactly; scanners write them in either case.
std::string lowerCaseExtension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

void requireReadableFile(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw std::runtime_error("cannot read scan file '" + path + "': it is a folder");
  }
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    throw std::runtime_error("cannot read scan file '" + path + "': " + std::strerror(errno));
  }
}

// Owns the arrays of a result and a report record until the end of the scope.
class ResultRecords {
 public:
  ResultRecords() = default;
  ~ResultRecords() {
    kv_free_result(&result_);
    kv_free_report(&report_);
  }
  ResultRecords(const ResultRecords&) = delete;
  ResultRecords& operator=(const ResultRecords&) = delete;
  AnalysisResult* result() { return &result_; }
  EvaluationReport* report() { return &report_; }

 private:
  AnalysisResult result_{};
  EvaluationReport report_{};
};

// While alive, the library's progress lines still reach standard output and
// standard error as before, and the last standard-error line is kept: the
// readers report why a file could not be read only there.
class ErrorLineTap {
 public:
  ErrorLineTap() { kv_set_progress_callback(&ErrorLineTap::forward, this); }
  ~ErrorLineTap() { kv_set_progress_callback(nullptr, nullptr); }
  ErrorLineTap(const ErrorLineTap&) = delete;
  ErrorLineTap& operator=(const ErrorLineTap&) = delete;

  // The last error line without the "stageName: " its stage put first.
  std::string lastReason() const {
    const std::size_t colon = lastError_.find(": ");
    const bool prefixed = colon != std::string::npos && colon > 0 &&
                          lastError_.find_first_of(" \t") > colon;
    return prefixed ? lastError_.substr(colon + 2) : lastError_;
  }

 private:
  static void forward(int stream, const char* line, void* user) {
    auto* tap = static_cast<ErrorLineTap*>(user);
    std::ostream& out = stream == 2 ? std::cerr : std::cout;
    out << line << std::endl;
    if (stream == 2 && line[0] != '\0') tap->lastError_ = line;
  }

  std::string lastError_;
};

// Filled heights are extrapolated from lines through four neighbours; set
// beside the measured range they show when the filling ran away.
void setHeightRanges(const AnalysisResult& result, const EvaluationReport& evaluated,
                     EvaluatedGrid& grid) {
  constexpr double kMillimetresToMicrometres = 1000.0;
  const double inf = std::numeric_limits<double>::infinity();
  double measured[2] = {inf, -inf}, filled[2] = {inf, -inf};
  const bool flagged = evaluated.cellFlagCount == result.pointValueCount;
  for (std::uint64_t k = 0; k < result.pointValueCount; ++k) {
    double* range = flagged && evaluated.filledCells[k] != 0 ? filled : measured;
    const double h = result.pointValues[k] * kMillimetresToMicrometres;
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

AnalysisRequest makeRequest(const AnalysisSettings& settings) {
  AnalysisRequest request{};
  request.gridSpacing = settings.gridStepMm * kMillimetresToMetres;
  request.lagCount = settings.lagCount;
  request.lagWidth = settings.lagWidthMm * kMillimetresToMetres;
  request.longCutOff = settings.lambdaCMm * kMillimetresToMetres;
  request.shortCutOff = settings.lambdaSMm * kMillimetresToMetres;
  request.useGridMethod = settings.method == Method::Grid ? 1 : 0;
  return request;
}

std::vector<double> loadScanPoints(const std::string& path, std::uint64_t& skippedPoints) {
  requireReadableFile(path);
  std::string extension = lowerCaseExtension(path);
  if (std::find(std::begin(kScanExtensions), std::end(kScanExtensions), extension) ==
      std::end(kScanExtensions)) {
    throw std::runtime_error("cannot read scan file '" + path + "': unsupported file type '" +
                             extension + "' (expected .pcd, .ply, .stl, .asc or .txt)");
  }

  // The readers warn about every field of the point type that a file lacks,
  // which for most scans is the colour; their errors still show.
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  PointCloudPtr cloud(new PointCloud);
  std::string libraryPath = path;
  std::string reason;
  {
    ErrorLineTap tap;
    LoadInputFromFile(extension, libraryPath, cloud, boost::make_shared<pcl::PolygonMesh>(),
                      false);
    reason = tap.lastReason();
  }
  if (cloud->empty()) {
    throw std::runtime_error("no points could be read from '" + path +
                             "': " + (reason.empty() ? "the file holds no points" : reason));
  }

  std::vector<double> points;
  points.reserve(cloud->size() * 3);
  skippedPoints = 0;
  for (const auto& p : cloud->points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      ++skippedPoints;
      continue;
    }
    points.push_back(p.x);
    points.push_back(p.y);
    points.push_back(p.z);
  }
  if (points.empty()) {
    throw std::runtime_error("no point with finite coordinates in '" + path + "'");
  }
  return points;
}

AnalysisReport analyzePoints(const std::vector<double>& points, const AnalysisSettings& settings) {
  const AnalysisRequest request = makeRequest(settings);
  const std::uint64_t count = points.size() / 3;
  ResultRecords records;
  if (kv_analyze_points_report(points.data(), count, &request, records.result(),
                               records.report()) != 0) {
    throw std::runtime_error(std::string("analysis failed: ") + kv_last_error());
  }

  const AnalysisResult& result = *records.result();
  const EvaluationReport& evaluated = *records.report();
  AnalysisReport report;
  report.settings = settings;
  report.readPoints = result.inputPointCount;
  report.analysedPoints = result.cloudPointCount;
  report.saUm = result.sa;
  report.sqUm = result.sq;
  report.svrUm = result.svr;
  for (std::uint64_t k = 0; k < result.variogramCount; ++k) {
    const double from = static_cast<double>(k) * settings.lagWidthMm;
    const double pairs = k < evaluated.lagCount ? evaluated.lagPairCounts[k] : 0.0;
    report.variogram.push_back({from, from + settings.lagWidthMm, result.variogram[k], pairs});
  }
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
    setHeightRanges(result, evaluated, grid);
    report.grid = grid;
  }
  return report;
}

AnalysisReport analyzeScan(const std::string& path, const AnalysisSettings& settings) {
  std::uint64_t skipped = 0;
  const std::vector<double> points = loadScanPoints(path, skipped);
  AnalysisReport report = analyzePoints(points, settings);
  report.scanPath = path;
  report.skippedPoints = skipped;
  return report;
}

}  // namespace cli
