/*
 * Runs a variogram calculation on a point cloud, from a flat argument list to pooled per-lag
 * values. The entry point packs its arguments into a settings object and a set of output pointers,
 * then hands runMeshMethod on as a callback. That function prepares the cloud, evaluates it by
 * global meshing or by local heights, files the sums and pair counts per lag, and pools them. The
 * order matters: pooling reads the per-run lists, so filing has to come first. The incomplete flag
 * in the run object carries failure between the steps.
 */
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/diagnostics_sink.h"
#include "common/progress.h"
#include "common/units.h"
#include "kelvora/variogram.h"
#include "mesh_method/cloud_preparation.h"
#include "mesh_method/lag_values.h"
#include "mesh_method/mesh_method.h"

using kelvora::detail::progressOut;

namespace kelvora::detail {

RunLists::RunLists(int lagCount)
    // A negative lagCount fails here with the vector's length error.
    : classSums(static_cast<std::size_t>(lagCount), 0.0),
      classPairs(static_cast<std::size_t>(lagCount), 0.0) {}

// Empties the four point lists but leaves classSums and classPairs as they are; those get their
// zeros from the constructor.
void RunLists::startRun() {
  meshPoints.clear();
  distancePoints.clear();
  pointValues.clear();
  pointDistances.clear();
}

// Returns false when global meshing leaves the run incomplete; nothing is then filed and
// keptPointsPerRun gets no entry, so the per-run lists stay in step.
bool evaluatePreparedRun(PointCloudPtr& runCloud, RunLists& lists, MeshMethodRun& run) {
  MeshMethodSettings& s = run.settings;
  if (s.useGlobalMeshing) {
    globalMeshingOfRun(runCloud, lists, run);
    // The flag arrives as true from runMeshMethod, so the run goes on only if globalMeshingOfRun
    // has cleared it.
    if (run.incomplete) return false;
    run.keptPointsPerRun.push_back(lists.pointDistances.size());
  } else {
    lists.pointValues = localHeightVariogram(lists.distancePoints, run.variogram, lists.classSums,
                                             lists.classPairs, s.lagCount, s.lagWidth);
    // This branch leaves pointDistances empty, so the kept points are counted from distancePoints
    // instead.
    run.keptPointsPerRun.push_back(lists.distancePoints.size());
  }
  kelvora::detail::fileRunResults(runCloud, run.resultCloud, run.classSumsPerRun, lists.classSums,
                                  run.classPairsPerRun, lists.classPairs, run.variogramHistory,
                                  run.variogram, lists.pointValues, lists.runIndex, run.localValues,
                                  run.distances, lists.pointDistances, s.parameterSelector);
  return true;
}

void runMeshMethod(PointCloudPtr& cloud, MeshMethodRun& run) {
  MeshMethodSettings& s = run.settings;
  progressOut() << "prepareVariogramCalculation start" << std::endl;
  // Set before any work, so that an exception during preparation or the early return below leaves
  // the run marked incomplete.
  run.incomplete = true;
  RunLists lists(s.lagCount);
  lists.startRun();
  prepareCloud(cloud, s.referencePoint, lists.meshPoints, lists.distancePoints, 0, s.removeOutliers,
               s.applyGridFilter, s.suppressGridFilter, s.gridFilterSize, s.meshVoxelSize);
  // The sink is optional here: a null pointer just skips these size lines.
  if (s.diagnostics != nullptr && s.diagnostics->wantsStageFiles()) {
    progressOut() << "[legacy] prep_distance_points: " << lists.distancePoints.size() << std::endl;
    progressOut() << "[legacy] prep_mesh_points: " << lists.meshPoints.size() << std::endl;
  }
  if (!evaluatePreparedRun(cloud, lists, run)) return;
  poolVariogram(run.classSumsPerRun, run.classPairsPerRun, s.lagCount, run.variogram);
  run.incomplete = false;
  progressOut() << "prepareVariogramCalculation end" << std::endl;
}

// Every run's per-lag sums and counters are pooled lag by lag; a class
// without pairs ends as NaN (0 / 0).
void poolVariogram(const std::vector<std::vector<double>>& classSumsPerRun,
                   const std::vector<std::vector<double>>& classPairsPerRun, int lagCount,
                   std::vector<double>& variogram) {
  // Only grows the vector: with five entries and a lagCount of 3, entries 3 and 4 keep their old
  // values. Testing lagCount first keeps a negative count from turning into a huge size in the
  // cast.
  if (lagCount > 0 && variogram.size() < static_cast<std::size_t>(lagCount)) {
    variogram.resize(static_cast<std::size_t>(lagCount), 0.0);
  }
  for (int m = 0; m < lagCount; ++m) {
    double sum = 0.0;
    double count = 0.0;
    // Needs a counter list for each list of sums, and at least lagCount entries in both. Sums of 6
    // and 10 with 3 and 1 pairs reach lagValue as 16 and 4, so a run weighs in by its number of
    // pairs.
    for (std::size_t j = 0; j < classSumsPerRun.size(); ++j) {
      sum += classSumsPerRun[j][static_cast<std::size_t>(m)];
      count += classPairsPerRun[j][static_cast<std::size_t>(m)];
    }
    variogram[static_cast<std::size_t>(m)] = lagValue(sum, count);
  }
}

// Mean of the lag values, scaled by the unit factor. A lagCount of 0 gives NaN (0 / 0).
double pooledSvr(const std::vector<double>& variogram, int lagCount) {
  double sum = 0.0;
  for (int m = 0; m < lagCount; ++m) {
    const double v = variogram[static_cast<std::size_t>(m)];
    // One NaN would turn the whole sum into NaN. A skipped class still counts in the divisor: 2,
    // NaN and 4 give 6 / 3 = 2 before scaling.
    if (!std::isnan(v)) sum += v;
  }
  return sum / static_cast<double>(lagCount) * kelvora::units::kMillimetresToMicrometres;
}

// bool, int and double convert into each other silently, so swapped arguments still compile; keep
// this order in step with the call in prepareVariogramCalculation.
void setExportedVariogramSettings(MeshMethodSettings& s, bool useBezierMesh, double remeshSize,
                                  int lagCount, double lagWidth, bool useLocalGauss,
                                  bool useGaussGridMesh, int parameterSelector, bool computeAll,
                                  double longCutOff, double shortCutOff) {
  s.useBezierMesh = useBezierMesh;
  s.remeshSize = remeshSize;
  s.lagCount = lagCount;
  s.lagWidth = lagWidth;
  s.useLocalGauss = useLocalGauss;
  s.useGaussGridMesh = useGaussGridMesh;
  s.parameterSelector = parameterSelector;
  s.computeAll = computeAll;
  s.longCutOff = longCutOff;
  s.shortCutOff = shortCutOff;
}

// Counterpart of setExportedVariogramSettings; useGlobalMeshing, set here, picks the branch in
// evaluatePreparedRun. Neither setter touches the diagnostics pointer, which the caller has to set
// itself.
void setExportedPreparationSettings(MeshMethodSettings& s, bool removeOutliers,
                                    bool applyGridFilter, bool suppressGridFilter,
                                    double gridFilterSize, double meshVoxelSize,
                                    const pcl::PointXYZRGBA& referencePoint,
                                    bool useGlobalMeshing) {
  s.removeOutliers = removeOutliers;
  s.applyGridFilter = applyGridFilter;
  s.suppressGridFilter = suppressGridFilter;
  s.gridFilterSize = gridFilterSize;
  s.meshVoxelSize = meshVoxelSize;
  s.referencePoint = referencePoint;
  s.useGlobalMeshing = useGlobalMeshing;
}

}  // namespace kelvora::detail

int prepareVariogramCalculation(
    PointCloudPtr& cloud, PointCloudPtr& resultCloud, std::string& outputDir,
    std::string& outputName, bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
    double gridFilterSize, double meshVoxelSize, pcl::PointXYZRGBA& referencePoint,
    bool useGlobalMeshing, bool useBezierMesh, double remeshSize,
    std::chrono::steady_clock::time_point& /*startTime*/, std::vector<double>& variogram,
    int lagCount, double lagWidth, std::vector<std::vector<double>>& variogramHistory,
    std::vector<double>& localValues, std::vector<double>& distances, bool& incomplete,
    bool useLocalGauss, bool useGaussGridMesh, std::vector<double>& roughness,
    int parameterSelector, bool computeAll, double longCutOff, double shortCutOff) {
  kelvora::detail::DiagnosticsSink diagnostics =
      kelvora::detail::DiagnosticsSink::legacy(outputDir, outputName);
  kelvora::detail::MeshMethodSettings s;
  kelvora::detail::setExportedPreparationSettings(s, removeOutliers, applyGridFilter,
                                                  suppressGridFilter, gridFilterSize,
                                                  meshVoxelSize, referencePoint, useGlobalMeshing);
  kelvora::detail::setExportedVariogramSettings(s, useBezierMesh, remeshSize, lagCount, lagWidth,
                                                useLocalGauss, useGaussGridMesh,
                                                parameterSelector, computeAll, longCutOff,
                                                shortCutOff);
  // Points to a local object, so the settings must not be used after this function returns, even
  // though they are moved on below.
  s.diagnostics = &diagnostics;
  kelvora::detail::StageOutputs outputs;
  outputs.resultCloud = &resultCloud;
  outputs.variogram = &variogram;
  outputs.variogramHistory = &variogramHistory;
  outputs.localValues = &localValues;
  outputs.distances = &distances;
  outputs.roughness = &roughness;
  outputs.incomplete = &incomplete;
  // The callback holds the caller's cloud by reference, so preparation and evaluation work on that
  // same pointer.
  return kelvora::detail::runForExportedStage(
      std::move(s), outputs,
      [&](kelvora::detail::MeshMethodRun& run) { kelvora::detail::runMeshMethod(cloud, run); });
}
