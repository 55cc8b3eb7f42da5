/*
 * Chooses the options of a profile, checks a run and sends it to the grid or the mesh-variogram
 * pipeline. The checks go from options to point count, request and coordinates, and the first
 * failure throws before a pipeline starts. Afterwards handOverProfile gives the caller a profile
 * record with its own distance map.
 */
#include "pipeline/analysis_pipeline.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "pipeline/request_checks.h"
#include "pipeline/working_cloud.h"

namespace kelvora::detail {

AnalysisOptions defaultOptions(std::int32_t profile) {
  AnalysisOptions options{};
  // The legacy profile is the value-initialized record, so a new option's zero value must mean the
  // legacy behaviour.
  if (profile == KV_PROFILE_LEGACY) return options;
  if (profile != KV_PROFILE_MEASURED) {
    throw std::invalid_argument("Kelvora analysis options: unknown profile " +
                                std::to_string(profile) + " (0 legacy, 1 measured)");
  }
  options.profile = KV_PROFILE_MEASURED;
  options.mesher = KV_MESHER_HEIGHT_FIELD;
  options.frame = KV_FRAME_FOOTPRINT;
  options.fill = KV_FILL_HARMONIC;
  options.statistics = KV_STATISTICS_MEASURED_CELLS;
  options.form = KV_FORM_WITHOUT_HOLES;
  return options;
}

void runAnalysis(const double* points, std::uint64_t count, AnalysisRun& run) {
  checkAnalysisOptions(run.choices, count);
  // Too few points is what a caller hears first, whatever its request says.
  if (count < kMinimumPointCount) {
    throw std::runtime_error("Kelvora native core requires at least 20 points");
  }
  checkAnalysisRequest(run.request);
  // A lattice marks its cells without a measurement with NaN.
  requireUsableCoordinates(points, count, run.lattice());
  if (run.request.useGridMethod != 0) {
    runGridPipeline(points, count, run);
  } else {
    runMeshPipeline(points, count, run);
  }
}

void handOverProfile(const AnalysisRun& run, ProfileReport& profile) {
  profile = run.profile;
  // The assignment copied the run's pointer too; clearing it keeps the record from sharing an
  // array and leaves null for an empty map.
  profile.distanceMapCount = 0;
  profile.distanceMap = nullptr;
  const std::vector<double>& map = run.mesh.distanceMap;
  if (map.empty()) return;
  profile.distanceMapCount = map.size() / 2;
  profile.distanceMap = new double[map.size()];
  std::copy(map.begin(), map.end(), profile.distanceMap);
}

}  // namespace kelvora::detail
