#include "interface/mesh_dispatch.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "interface/request_checks.h"
#include "kelvora/variogram.h"

namespace kelvora::detail {

void runMeshVariogramMethod(PointCloudPtr& cloud, pcl::PointXYZRGBA& centroid,
                            const AnalysisRequest& request, std::vector<double>& variogram,
                            std::vector<double>& pointValues, RoughnessTriple& roughness) {
  // Refused before the normals are estimated, which is the expensive part.
  requirePositiveLength(request.meshVoxelSize, "meshVoxelSize");
  requirePositiveLength(request.remeshSize, "remeshSize");
  if (request.lagCount > 0) requirePositiveLength(request.lagWidth, "lagWidth");

  PointCloudPtr resultCloud(new PointCloud);
  std::vector<std::vector<double>> variogramHistory;
  std::vector<double> localValues;
  bool incomplete = false;
  auto startTime = std::chrono::steady_clock::now();
  // Empty: the files the method writes land in the working directory.
  std::string outputDir;
  std::string outputName;

  const int status = prepareVariogramCalculation(
      cloud, resultCloud, outputDir, outputName, request.removeOutliers != 0, false, false,
      request.gridSpacing, request.meshVoxelSize, centroid, true, false, request.remeshSize,
      startTime, variogram, request.lagCount, request.lagWidth, variogramHistory, localValues,
      pointValues, incomplete, false, false, roughness, 2, true, request.longCutOff,
      request.shortCutOff);
  if (status != 0 || incomplete || roughness.size() < 3) {
    throw std::runtime_error("Kelvora roughness calculation failed");
  }
  // Without a single valid distance Sa and Sq would be 0 / 0.
  if (pointValues.empty()) {
    throw std::runtime_error(
        "Kelvora mesh-variogram method kept no point with a valid distance to the form (all " +
        std::to_string(cloud->size()) +
        " points lie beyond its border); check the scan or use the grid method");
  }
}

}  // namespace kelvora::detail
