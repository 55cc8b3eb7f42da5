#include "pipeline/mesh_dispatch.h"

#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>

#include "pipeline/request_checks.h"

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
  // The caller decides what the run may write.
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

std::string millimetres(double metres) {
  std::ostringstream text;
  text << metres * 1000.0 << " mm";
  return text.str();
}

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

}  // namespace

MeshMethodRun runMeshVariogramMethod(PointCloudPtr& cloud, const pcl::PointXYZRGBA& centroid,
                                     const AnalysisRequest& request, bool formWithoutHoles,
                                     DiagnosticsSink* diagnostics) {
  // Refused before the normals are estimated, which is the expensive part.
  requirePositiveLength(request.meshVoxelSize, "meshVoxelSize");
  requirePositiveLength(request.remeshSize, "remeshSize");
  if (request.lagCount > 0) requirePositiveLength(request.lagWidth, "lagWidth");

  const std::size_t thinnedPoints = cloud->size();
  MeshMethodRun run;
  run.settings = meshSettingsOf(request, centroid);
  run.settings.formWithoutHoles = formWithoutHoles;
  run.settings.diagnostics = diagnostics;
  run.variogram.assign(static_cast<std::size_t>(request.lagCount), 0.0);
  runMeshMethod(cloud, run);
  if (run.incomplete || run.roughness.size() < 3) {
    throw std::runtime_error("Kelvora roughness calculation failed");
  }
  // Without a single valid distance Sa and Sq would be 0 / 0.
  if (run.distances.empty()) {
    throw std::runtime_error(
        "Kelvora mesh-variogram method kept no point with a valid distance to the form (all " +
        std::to_string(cloud->size()) +
        " points lie beyond its border); check the scan or use the grid method");
  }
  requireEnoughKeptPoints(run.distances.size(), thinnedPoints, request);
  return run;
}

}  // namespace kelvora::detail
