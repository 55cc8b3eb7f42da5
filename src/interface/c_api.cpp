#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "interface/analysis_driver.h"
#include "interface/c_boundary.h"
#include "kelvora/kelvora.h"

namespace {

using kelvora::detail::runAnalysis;
using kelvora::detail::setThreadErrorText;

constexpr std::uint64_t kMinimumPointCount = 20;

// x, y, z rounded to single precision.
PointCloudPtr makeWorkingCloud(const double* points, std::uint64_t count) {
  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    cloud->points.push_back(makeCloudPoint(static_cast<float>(points[3 * k]),
                                           static_cast<float>(points[3 * k + 1]),
                                           static_cast<float>(points[3 * k + 2])));
  }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  cloud->is_dense = true;
  return cloud;
}

// Non-finite coordinates (including doubles beyond the float range) lead to
// undefined behaviour in the geometry libraries, so they never reach a stage.
void requireFiniteCoordinates(const PointCloud& cloud) {
  for (const auto& p : cloud.points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      throw std::runtime_error("Kelvora native core requires finite coordinates");
    }
  }
}

void analyze(const double* points, std::uint64_t count, const AnalysisRequest& request,
             AnalysisResult& result) {
  PointCloudPtr cloud = makeWorkingCloud(points, count);
  if (cloud->size() < kMinimumPointCount) {
    throw std::runtime_error("Kelvora native core requires at least 20 points");
  }
  requireFiniteCoordinates(*cloud);
  runAnalysis(cloud, count, request, result);
}

}  // namespace

extern "C" {

int32_t kv_analyze_points(const double* points, uint64_t count, const AnalysisRequest* request,
                          AnalysisResult* result) {
  if (result == nullptr || (points == nullptr && count != 0) || request == nullptr) {
    setThreadErrorText("Invalid native API arguments");
    return 1;
  }
  std::memset(result, 0, sizeof(AnalysisResult));
  return kelvora::detail::guardedCall([&] { analyze(points, count, *request, *result); },
                                      [&] { kv_free_result(result); });
}

const char* kv_last_error(void) { return kelvora::detail::threadErrorText().c_str(); }

void kv_free_result(AnalysisResult* result) {
  if (result == nullptr) return;
  delete[] result->variogram;
  delete[] result->variogramFlags;
  delete[] result->pointValues;
  std::memset(result, 0, sizeof(AnalysisResult));
}

}  // extern "C"
