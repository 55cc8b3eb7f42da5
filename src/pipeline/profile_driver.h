// The grid method with the choices of an analysis profile.
#ifndef KELVORA_PIPELINE_PROFILE_DRIVER_H
#define KELVORA_PIPELINE_PROFILE_DRIVER_H

#include <cstdint>

#include "kelvora/kelvora.h"

namespace kelvora::detail {

// The options of `profile`; throws std::invalid_argument for an unknown one.
AnalysisOptions defaultOptions(std::int32_t profile);

// Analyses `count` points (x, y, z millimetres) with `options`, filling
// `result` and, when not null, `report` and `profile` (all three zeroed by the
// caller). With the legacy choices and no lattice this is kv_analyze_points'
// own sequence. Throws on any failure; arrays already attached to the records
// are then the caller's to release.
void runProfiledAnalysis(const double* points, std::uint64_t count, const AnalysisRequest& request,
                         const AnalysisOptions& options, AnalysisResult& result,
                         EvaluationReport* report, ProfileReport* profile);

// The areal parameters of a finished analysis, from its result and report
// (the grid and its filled cells); the mesh-variogram method's distances give
// the height parameters only.
void computeSurfaceParameters(const AnalysisRequest& request, const AnalysisOptions& options,
                              const AnalysisResult& result, const EvaluationReport& report,
                              SurfaceParameters& parameters);

}  // namespace kelvora::detail

#endif
