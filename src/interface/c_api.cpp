#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/progress.h"
#include "interface/analysis_driver.h"
#include "interface/c_boundary.h"
#include "interface/request_checks.h"
#include "interface/working_cloud.h"
#include "kelvora/kelvora.h"

namespace {

using kelvora::detail::makeWorkingCloud;
using kelvora::detail::requireFiniteCoordinates;
using kelvora::detail::runAnalysis;
using kelvora::detail::setThreadErrorText;

constexpr std::uint64_t kMinimumPointCount = 20;

void analyze(const double* points, std::uint64_t count, const AnalysisRequest& request,
             AnalysisResult& result, EvaluationReport* report) {
  kelvora::detail::checkAnalysisRequest(request);
  PointCloudPtr cloud = makeWorkingCloud(points, count);
  if (cloud->size() < kMinimumPointCount) {
    throw std::runtime_error("Kelvora native core requires at least 20 points");
  }
  requireFiniteCoordinates(*cloud);
  kelvora::detail::requireFeasibleGrid(points, count, request);
  try {
    runAnalysis(cloud, count, request, result, report);
  } catch (const std::length_error&) {
    // The stages refuse a negative count only when they size the per-lag
    // vector, after conditioning.
    if (request.lagCount >= 0) throw;
    throw std::invalid_argument("Kelvora request field lagCount must not be negative, got " +
                                std::to_string(request.lagCount) +
                                ": no per-lag vector can be created");
  }
}

// The guarded body of both analysis entries; `report` may be null.
int32_t analyzeGuarded(const double* points, std::uint64_t count, const AnalysisRequest& request,
                       AnalysisResult* result, EvaluationReport* report) {
  const auto start = std::chrono::steady_clock::now();
  std::memset(result, 0, sizeof(AnalysisResult));
  if (report != nullptr) std::memset(report, 0, sizeof(EvaluationReport));
  return kelvora::detail::guardedCall(
      [&] {
        analyze(points, count, request, *result, report);
        if (report != nullptr) {
          report->secondsTotal =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
      },
      [&] {
        kv_free_result(result);
        kv_free_report(report);
      });
}

}  // namespace

extern "C" {

int32_t kv_analyze_points(const double* points, uint64_t count, const AnalysisRequest* request,
                          AnalysisResult* result) {
  if (result == nullptr || (points == nullptr && count != 0) || request == nullptr) {
    setThreadErrorText("Invalid native API arguments");
    return 1;
  }
  return analyzeGuarded(points, count, *request, result, nullptr);
}

int32_t kv_analyze_points_report(const double* points, uint64_t count,
                                 const AnalysisRequest* request, AnalysisResult* result,
                                 EvaluationReport* report) {
  if (result == nullptr || (points == nullptr && count != 0) || request == nullptr ||
      report == nullptr) {
    setThreadErrorText("Invalid native API arguments");
    return 1;
  }
  return analyzeGuarded(points, count, *request, result, report);
}

const char* kv_last_error(void) { return kelvora::detail::threadErrorText().c_str(); }

void kv_free_result(AnalysisResult* result) {
  if (result == nullptr) return;
  delete[] result->variogram;
  delete[] result->variogramFlags;
  delete[] result->pointValues;
  std::memset(result, 0, sizeof(AnalysisResult));
}

void kv_free_report(EvaluationReport* report) {
  if (report == nullptr) return;
  delete[] report->filledCells;
  delete[] report->lagPairCounts;
  std::memset(report, 0, sizeof(EvaluationReport));
}

void kv_set_progress_callback(KvProgressCallback callback, void* user) {
  kelvora::detail::setProgressSink(callback, user);
}

}  // extern "C"
