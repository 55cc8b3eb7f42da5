// The mesh-variogram method: kv_analyze_points' conditioning, then the
// method with the request's lengths and the run's form.
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/length_text.h"
#include "pipeline/analysis_pipeline.h"
#include "pipeline/cloud_conditioning.h"
#include "pipeline/mesh_settings.h"
#include "pipeline/run_records.h"

namespace kelvora::detail {

MeshMethodSettings meshSettingsOf(const AnalysisRequest& request,
                                  const pcl::PointXYZRGBA& centroid) {
  MeshMethodSettings settings;
  settings.removeOutliers = request.removeOutliers != 0;
  settings.gridFilterSize = request.gridSpacing;
  settings.meshVoxelSize = request.meshVoxelSize;
  settings.referencePoint = centroid;
  settings.useGlobalMeshing = true;
  settings.remeshSize = request.remeshSize;
  settings.lagCount = request.lagCount;
  settings.lagWidth = request.lagWidth;
  settings.parameterSelector = 2;
  settings.computeAll = true;
  settings.longCutOff = request.longCutOff;
  settings.shortCutOff = request.shortCutOff;
  settings.diagnostics = nullptr;
  return settings;
}

namespace {

// Sa, Sq and the variogram of fewer points say nothing about a surface: with
// n distances Sq has a relative standard error of about 1 / sqrt(2 n), 16 %
// at this count, and the variogram's lag classes share n (n - 1) / 2 pairs.
// The coarsest run the method is meant to measure, a 2 x 1.5 mm scan on 1 mm
// mesh voxels, keeps 40 points; a count of a few hundred would refuse it.
constexpr std::size_t kMinKeptPoints = 20;

void requireEnoughKeptPoints(std::size_t kept, std::size_t thinned,
                             const AnalysisRequest& request) {
  if (kept >= kMinKeptPoints) return;
  throw std::runtime_error(
      "Kelvora mesh-variogram method kept only " + std::to_string(kept) + " of " +
      std::to_string(thinned) +
      " points with a distance to the form; it needs at least " +
      std::to_string(kMinKeptPoints) +
      " for Sa, Sq and a variogram that describe the surface: the scan has too few distinct "
      "points, they lie on a line, or the grid step of " + millimetres(request.gridSpacing) +
      " or the mesh voxel of " + millimetres(request.meshVoxelSize) +
      " is too coarse for it; choose a finer grid step and mesh voxel, or a larger scan");
}

// The method on the conditioned cloud (metres); `cloud` ends as the kept
// points. Throws on any failure, including a run that kept too few points
// with a valid distance.
MeshMethodRun measuredMeshRun(PointCloudPtr& cloud, const pcl::PointXYZRGBA& centroid,
                              AnalysisRun& run) {
  const AnalysisRequest& request = run.request;
  MeshMethodRun method;
  method.settings = meshSettingsOf(request, centroid);
  method.settings.formWithoutHoles = run.formWithoutHoles();
  method.settings.diagnostics = &run.diagnostics;
  method.variogram.assign(static_cast<std::size_t>(request.lagCount), 0.0);
  runMeshMethod(cloud, method);
  if (method.incomplete || method.roughness.size() < 3) {
    throw std::runtime_error("Kelvora roughness calculation failed");
  }
  // Without a single valid distance Sa and Sq would be 0 / 0.
  if (method.distances.empty()) {
    throw std::runtime_error(
        "Kelvora mesh-variogram method kept no point with a valid distance to the form (all " +
        std::to_string(cloud->size()) +
        " points lie beyond its border); check the scan or use the grid method");
  }
  requireEnoughKeptPoints(method.distances.size(), run.thinnedPointCount, request);
  return method;
}

}  // namespace

void runMeshPipeline(const double* points, std::uint64_t count, AnalysisRun& run) {
  pcl::PointXYZRGBA centroid;
  PointCloudPtr cloud = legacyConditionedCloud(points, count, run, centroid);

  const auto start = std::chrono::steady_clock::now();
  MeshMethodRun method = measuredMeshRun(cloud, centroid, run);
  run.mesh.thinnedPoints = run.thinnedPointCount;
  run.mesh.form = method.form;
  run.mesh.distanceMap = planarMap(*cloud);
  const double secondsMethod = secondsSince(start);

  fillResult(count, cloud->size(), method.roughness, method.variogram, method.distances,
             run.result);
  if (run.report != nullptr) {
    const std::vector<double> pairs = pooledPairs(method);
    run.report->lagCount = pairs.size();
    run.report->lagPairCounts = new double[pairs.size()];
    std::copy(pairs.begin(), pairs.end(), run.report->lagPairCounts);
    run.report->secondsMeshVariogram = secondsMethod;
    fillConditioningReport(run, *run.report);
  }
  fillMeshProfile(run.request, run.mesh, run.profile);
  run.profile.statisticsCellCount = run.result.pointValueCount;
}

}  // namespace kelvora::detail
