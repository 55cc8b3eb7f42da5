// The sequence of stages behind one kv_analyze_points call.
#ifndef KELVORA_PIPELINE_ANALYSIS_DRIVER_H
#define KELVORA_PIPELINE_ANALYSIS_DRIVER_H

#include "kelvora/kelvora.h"
#include "kelvora/types.h"
#include "grid/grid_trace.h"
#include "mesh_method/mesh_method.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace kelvora::detail {

// What the grid method did besides its values; only gathered for a report.
struct GridMethodTrace {
  DenseGridTrace grid;
  std::vector<double> pairsPerClass;
  double secondsFiltering = 0.0;
  double secondsRoughness = 0.0;
};

// What the mesh-variogram method did besides its values; only gathered for a
// profile report.
struct MeshMethodOutcome {
  // The form without holes, from points thinned in their plane (else the
  // advancing-front form of points thinned in cubic voxels).
  bool formWithoutHoles = false;
  FormTrace form;
  std::size_t thinnedPoints = 0;  // the points the method started from
  // x, y (mm) of each kept point in the plane of least squares through them,
  // in the order of the result's point values.
  std::vector<double> distanceMap;
};

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The grid part of a report, from the trace and the evaluated grid (metres).
void fillGridReport(const GridMethodTrace& trace, const PointCloud& grid, double gridSpacing,
                    EvaluationReport& report);

// kv_analyze_points' body, once its caller checked the request: checks the
// points, copies them into the working cloud and runs runAnalysis. `inputPointCount` is what the
// result reports as the caller's count.
void analyzeLegacyPoints(const double* points, std::uint64_t count, std::uint64_t inputPointCount,
                         const AnalysisRequest& request, AnalysisResult& result,
                         EvaluationReport* report, MeshMethodOutcome* mesh = nullptr,
                         DiagnosticsSink* diagnostics = nullptr);

// Fills the result record from a method's outputs (metres; Sa, Sq, Svr in
// micrometres); an exact zero in Sa or Sq is recomputed from the point values.
void fillResult(std::uint64_t inputPointCount, std::size_t cloudPointCount,
                const RoughnessTriple& roughness, const std::vector<double>& variogram,
                const std::vector<double>& pointValues, AnalysisResult& result);

// Conditions `cloud`, runs the method the request selects and fills `result`
// (which the caller has zeroed) and, when they are not null, `report` (also
// zeroed; its secondsTotal is the caller's to set) and, for the
// mesh-variogram method, `mesh`, whose form choice it takes. The stages hand
// their intermediate results to `diagnostics` (null: nothing is written).
// Throws on any failure; arrays already attached to either record are then
// the caller's to release.
void runAnalysis(PointCloudPtr& cloud, std::uint64_t inputPointCount,
                 const AnalysisRequest& request, AnalysisResult& result,
                 EvaluationReport* report = nullptr, MeshMethodOutcome* mesh = nullptr,
                 DiagnosticsSink* diagnostics = nullptr);

}  // namespace kelvora::detail

#endif
