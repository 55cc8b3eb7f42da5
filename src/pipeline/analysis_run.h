// The record one analysis carries from its C entry through every step: what
// was asked (the request's lengths, the profile's choices), where
// intermediate results go, and what comes out. The steps take it by
// reference and read their settings by name.
#ifndef KELVORA_PIPELINE_ANALYSIS_RUN_H
#define KELVORA_PIPELINE_ANALYSIS_RUN_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/diagnostics_sink.h"
#include "grid/grid_trace.h"
#include "kelvora/kelvora.h"
#include "mesh_method/mesh_method.h"

namespace kelvora::detail {

// What the grid method did besides its values; only gathered for a report.
struct GridMethodTrace {
  DenseGridTrace grid;
  std::vector<double> pairsPerClass;
  double secondsFiltering = 0.0;
  double secondsRoughness = 0.0;
};

// What the mesh-variogram method did besides its values.
struct MeshMethodOutcome {
  FormTrace form;
  std::size_t thinnedPoints = 0;  // the points the method started from
  // x, y (mm) of each kept point in the plane of least squares through them,
  // in the order of the result's point values.
  std::vector<double> distanceMap;
};

struct AnalysisRun {
  // `result` (and `report` when not null) are zeroed by the caller; the
  // options' folder is only borrowed for the call.
  AnalysisRun(const AnalysisRequest& request, const AnalysisOptions& options,
              AnalysisResult& result, EvaluationReport* report)
      : request(request),
        choices(options),
        diagnostics(DiagnosticsSink::forHost(options.diagnosticsDir)),
        gridStep(request.gridSpacing),
        result(result),
        report(report) {
    choices.diagnosticsDir = nullptr;
    profile.options = choices;
  }

  // ---- What was asked ----
  const AnalysisRequest& request;  // lengths in metres
  AnalysisOptions choices;         // mesher, frame, fill, statistics, form, spikes, lattice
  DiagnosticsSink diagnostics;     // writes nothing unless the host gave a folder

  bool lattice() const { return choices.latticeColumns != 0; }
  // A lattice triangulated as it is, by the height-field mesher.
  bool latticeMeshed() const { return lattice() && choices.mesher == KV_MESHER_HEIGHT_FIELD; }
  bool formWithoutHoles() const { return choices.form == KV_FORM_WITHOUT_HOLES; }
  // The measured-cells statistics evaluate the whole footprint: the grid is
  // not cropped or filled, and the band-pass runs over measured cells only.
  bool footprintEvaluation() const {
    return choices.statistics == KV_STATISTICS_MEASURED_CELLS;
  }
  // The mesh-variogram method, and the grid method with every choice of the
  // legacy profile, run kv_analyze_points' own conditioning: the points
  // rounded to single precision, centred and thinned in cubic voxels.
  bool legacyConditioning() const {
    return request.useGridMethod == 0 ||
           (choices.mesher == KV_MESHER_ADVANCING_FRONT && choices.frame == KV_FRAME_PRINCIPAL &&
            choices.fill == KV_FILL_LINES && choices.statistics == KV_STATISTICS_ALL_CELLS &&
            choices.removeSpikes == 0);
  }

  // ---- What the steps decide ----
  // The step of the evaluated grid (metres): the request's, or the pitch of a
  // lattice evaluated on its own pixels.
  double gridStep;
  bool ownPitch = false;     // the lattice's own pixels are the grid
  bool latticeKept = false;  // the lattice is meshed or evaluated as it is

  // ---- What comes out ----
  AnalysisResult& result;
  EvaluationReport* report;  // null: no report asked for
  ProfileReport profile{};   // always filled; the entry hands it on when asked
  GridMethodTrace gridTrace;
  MeshMethodOutcome mesh;
  double secondsCentring = 0.0;
  double secondsThinning = 0.0;
  std::size_t thinnedPointCount = 0;
};

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kelvora::detail

#endif
