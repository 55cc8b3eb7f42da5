// One analysis: the checks every entry makes, then the grid method or the
// mesh-variogram method on the record.
#ifndef KELVORA_PIPELINE_ANALYSIS_PIPELINE_H
#define KELVORA_PIPELINE_ANALYSIS_PIPELINE_H

#include <cstdint>

#include "kelvora/kelvora.h"
#include "pipeline/analysis_run.h"

namespace kelvora::detail {

// The options of `profile`; throws std::invalid_argument for an unknown one.
AnalysisOptions defaultOptions(std::int32_t profile);

// Analyses `count` points (x, y, z millimetres) as `run` asks, filling its
// result, report and profile. With the legacy choices and no lattice this is
// kv_analyze_points' own sequence. Throws on any failure; arrays already
// attached to the records are then the caller's to release.
void runAnalysis(const double* points, std::uint64_t count, AnalysisRun& run);

// The run's profile record, with its own copy of the distance map.
void handOverProfile(const AnalysisRun& run, ProfileReport& profile);

// The grid method on the run (after the checks).
void runGridPipeline(const double* points, std::uint64_t count, AnalysisRun& run);

// The mesh-variogram method on the run (after the checks).
void runMeshPipeline(const double* points, std::uint64_t count, AnalysisRun& run);

// The areal parameters of a finished analysis, from its result and report
// (the grid, of step `gridStep` metres, and its filled cells); the
// mesh-variogram method's distances give the height parameters only.
void computeSurfaceParameters(const AnalysisRequest& request, double gridStep,
                              const AnalysisOptions& options,
                              const AnalysisResult& result, const EvaluationReport& report,
                              SurfaceParameters& parameters);

}  // namespace kelvora::detail

#endif
