#include "scan_analysis.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Owns the arrays of a result record until the end of the scope.
class ResultRecord {
 public:
  ResultRecord() = default;
  ~ResultRecord() { kv_free_result(&result_); }
  ResultRecord(const ResultRecord&) = delete;
  ResultRecord& operator=(const ResultRecord&) = delete;
  AnalysisResult* get() { return &result_; }
  const AnalysisResult& operator*() const { return result_; }

 private:
  AnalysisResult result_{};
};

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
  LoadInputFromFile(extension, libraryPath, cloud, boost::make_shared<pcl::PolygonMesh>(), false);
  if (cloud->empty()) throw std::runtime_error("no points could be read from '" + path + "'");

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
  ResultRecord record;
  if (kv_analyze_points(points.data(), count, &request, record.get()) != 0) {
    throw std::runtime_error(std::string("analysis failed: ") + kv_last_error());
  }

  const AnalysisResult& result = *record;
  AnalysisReport report;
  report.settings = settings;
  report.readPoints = result.inputPointCount;
  report.analysedPoints = result.cloudPointCount;
  report.saUm = result.sa;
  report.sqUm = result.sq;
  report.svrUm = result.svr;
  for (std::uint64_t k = 0; k < result.variogramCount; ++k) {
    const double from = static_cast<double>(k) * settings.lagWidthMm;
    report.variogram.push_back({from, from + settings.lagWidthMm, result.variogram[k]});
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
