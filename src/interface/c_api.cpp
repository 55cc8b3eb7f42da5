/*
 * Exposes the analysis as C functions that return 0 or 1 and keep exceptions inside. The three
 * kv_analyze entries differ only in the records they require and the options they pass; all run
 * analyzeWithOptionsGuarded, which zeroes the records, runs the pipeline and hands over the
 * arrays. On failure it releases everything handed out and returns 1, with the reason in the
 * calling thread's error text. On success the host owns the arrays and gives them back through the
 * matching kv_free function.
 */
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/progress.h"
#include "interface/c_boundary.h"
#include "pipeline/analysis_pipeline.h"
#include "kelvora/kelvora.h"

namespace {

using kelvora::detail::setThreadErrorText;

// The guarded body of every analysis entry; `report`, `profile` and
// `parameters` may be null. kv_analyze_points and kv_analyze_points_report
// run it with the legacy profile's options, which is their own sequence.
int32_t analyzeWithOptionsGuarded(const double* points, std::uint64_t count,
                                  const AnalysisRequest& request, const AnalysisOptions& options,
                                  AnalysisResult* result, EvaluationReport* report,
                                  ProfileReport* profile, SurfaceParameters* parameters) {
  const auto start = std::chrono::steady_clock::now();
  // The records are zeroed before the guarded part, so the clean-up meets either null or an array
  // from this run. Arrays left over from an earlier run are not released here; the host has to
  // free them before it reuses a record.
  std::memset(result, 0, sizeof(AnalysisResult));
  if (report != nullptr) std::memset(report, 0, sizeof(EvaluationReport));
  if (profile != nullptr) std::memset(profile, 0, sizeof(ProfileReport));
  if (parameters != nullptr) std::memset(parameters, 0, sizeof(SurfaceParameters));
  // The parameters need the grid's shape and its filled cells.
  EvaluationReport ownReport{};
  // The host's report is used if there is one. Without it, ownReport steps in when parameters are
  // wanted, and otherwise `used` is null. So `used` is never null where the parameters are
  // computed.
  EvaluationReport* used = report != nullptr || parameters == nullptr ? report : &ownReport;
  return kelvora::detail::guardedCall(
      [&] {
        kelvora::detail::AnalysisRun run(request, options, *result, used);
        kelvora::detail::runAnalysis(points, count, run);
        if (profile != nullptr) kelvora::detail::handOverProfile(run, *profile);
        if (parameters != nullptr) {
          kelvora::detail::computeSurfaceParameters(request, run.gridStep, options, *result,
                                                    *used, *parameters);
        }
        // ownReport's arrays are needed only up to this point, and no host can free them. When the
        // host gave its own report, ownReport is still all zero and this does nothing.
        kv_free_report(&ownReport);
        if (report != nullptr) {
          report->secondsTotal =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
      },
      [&] {
        // The free functions accept null, so the optional records need no test here. `parameters`
        // is only cleared, as it has no free function.
        kv_free_result(result);
        kv_free_report(report);
        kv_free_report(&ownReport);
        kv_free_profile_report(profile);
        if (parameters != nullptr) std::memset(parameters, 0, sizeof(SurfaceParameters));
      });
}

}  // namespace

extern "C" {

int32_t kv_default_options(int32_t profile, AnalysisOptions* options) {
  if (options == nullptr) {
    setThreadErrorText("Invalid native API arguments");
    return 1;
  }
  // The record is assigned only after defaultOptions has returned, so a profile it refuses by
  // throwing leaves `options` unchanged.
  return kelvora::detail::guardedCall(
      [&] { *options = kelvora::detail::defaultOptions(profile); }, [] {});
}

int32_t kv_analyze_points_options(const double* points, uint64_t count,
                                  const AnalysisRequest* request, const AnalysisOptions* options,
                                  AnalysisResult* result, EvaluationReport* report,
                                  ProfileReport* profileReport, SurfaceParameters* parameters) {
  // `report`, `profileReport` and `parameters` are missing from the required list because each may
  // be null.
  if (!kelvora::detail::acceptPointArguments(points, count, {result, request, options})) {
    return 1;
  }
  return analyzeWithOptionsGuarded(points, count, *request, *options, result, report,
                                   profileReport, parameters);
}

int32_t kv_analyze_points(const double* points, uint64_t count, const AnalysisRequest* request,
                          AnalysisResult* result) {
  if (!kelvora::detail::acceptPointArguments(points, count, {result, request})) return 1;
  return analyzeWithOptionsGuarded(points, count, *request, AnalysisOptions{}, result, nullptr,
                                   nullptr, nullptr);
}

int32_t kv_analyze_points_report(const double* points, uint64_t count,
                                 const AnalysisRequest* request, AnalysisResult* result,
                                 EvaluationReport* report) {
  if (!kelvora::detail::acceptPointArguments(points, count, {result, request, report})) {
    return 1;
  }
  return analyzeWithOptionsGuarded(points, count, *request, AnalysisOptions{}, result, report,
                                   nullptr, nullptr);
}

// The pointer refers to the thread's own string and holds only until the next failure on this
// thread changes it. A successful call does not clear the text, so it means something only right
// after a status of 1.
const char* kv_last_error(void) { return kelvora::detail::threadErrorText().c_str(); }

void kv_free_profile_report(ProfileReport* profileReport) {
  if (profileReport == nullptr) return;
  delete[] profileReport->distanceMap;
  std::memset(profileReport, 0, sizeof(ProfileReport));
}

// Zeroing the record after the deletes lets a host call this twice, since delete[] on null does
// nothing.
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
