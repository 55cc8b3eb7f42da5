// Filling the host's records from what a method computed.
#ifndef KELVORA_PIPELINE_RUN_RECORDS_H
#define KELVORA_PIPELINE_RUN_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvora/kelvora.h"
#include "kelvora/types.h"
#include "pipeline/analysis_run.h"

namespace kelvora::detail {

// Fills the result record from a method's outputs (metres; Sa, Sq, Svr in
// micrometres); an exact zero in Sa or Sq is recomputed from the point values.
void fillResult(std::uint64_t inputPointCount, std::size_t cloudPointCount,
                const RoughnessTriple& roughness, const std::vector<double>& variogram,
                const std::vector<double>& pointValues, AnalysisResult& result);

// The grid part of a report, from the trace and the evaluated grid (metres);
// `filledEvaluated`: the statistics take the filled cells too.
void fillGridReport(const GridMethodTrace& trace, const PointCloud& grid, double gridSpacing,
                    bool filledEvaluated, EvaluationReport& report);

// The steps every report has: centring, thinning and the thinned points.
void fillConditioningReport(const AnalysisRun& run, EvaluationReport& report);

// The mesh-variogram method's part of the profile record.
void fillMeshProfile(const AnalysisRequest& request, const MeshMethodOutcome& mesh,
                     ProfileReport& profile);

// x, y (mm) of the points in their plane of least squares.
std::vector<double> planarMap(const PointCloud& cloud);

// Per lag class, the pairs of every run of the mesh method.
std::vector<double> pooledPairs(const MeshMethodRun& run);

}  // namespace kelvora::detail

#endif
