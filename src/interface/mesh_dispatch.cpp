/*
 * Runs the mesh-variogram method for one request. meshSettingsOf translates the request into the
 * method's settings, and runMeshVariogramMethod checks the lengths, runs the method on the cloud
 * and refuses a run without usable figures. The caller therefore gets either a complete
 * MeshMethodRun or an exception.
 */
#include "interface/mesh_dispatch.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "interface/request_checks.h"

namespace kelvora::detail {

// Lengths are passed on as given, without conversion, and integer flags become bools. `centroid`
// serves as the method's reference point.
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
  // Empty output names: the files the method writes land in the working directory.
  return settings;
}

MeshMethodRun runMeshVariogramMethod(PointCloudPtr& cloud, const pcl::PointXYZRGBA& centroid,
                                     const AnalysisRequest& request, bool formWithoutHoles) {
  // Refused before the normals are estimated, which is the expensive part.
  requirePositiveLength(request.meshVoxelSize, "meshVoxelSize");
  requirePositiveLength(request.remeshSize, "remeshSize");
  // With no lag classes the width goes unused, so a request with a lagCount of 0 may leave it at
  // zero.
  if (request.lagCount > 0) requirePositiveLength(request.lagWidth, "lagWidth");

  MeshMethodRun run;
  run.settings = meshSettingsOf(request, centroid);
  run.settings.formWithoutHoles = formWithoutHoles;
  // A negative lagCount turns into a huge size_t here and assign throws a length_error, before the
  // method starts.
  run.variogram.assign(static_cast<std::size_t>(request.lagCount), 0.0);
  runMeshMethod(cloud, run);
  // Callers read three roughness values by index, so a shorter list must not get past this point.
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
  return run;
}

}  // namespace kelvora::detail
