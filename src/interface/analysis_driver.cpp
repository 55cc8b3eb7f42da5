/*
 * Conditions a point cloud, measures its roughness by one of two methods and fills the C result
 * record. runAnalysis centres and thins the cloud, then useGridMethod selects the grid method or
 * the mesh-variogram method. Both branches deliver through the same three containers: variogram,
 * pointValues and roughness. Lengths stay in metres until the end, where the arrays are scaled by
 * 1000 into new[] storage that the result owns. Failures leave as exceptions, for the C boundary
 * to translate.
 */
#include "interface/analysis_driver.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvora/conditioning.h"
#include "interface/mesh_dispatch.h"
#include "interface/request_checks.h"
#include "kelvora/grid.h"

namespace {

using kelvora::detail::requirePositiveLength;

// Lengths the grid method divides by or sizes kernels and windows from.
void requireGridParameters(const AnalysisRequest& request) {
  requirePositiveLength(request.shortCutOff, "shortCutOff");
  requirePositiveLength(request.longCutOff, "longCutOff");
  if (request.lagCount > 0) requirePositiveLength(request.lagWidth, "lagWidth");
}

// The order matters: the cloud is gridded, then filtered between the cut-offs, then measured, each
// stage working on what the one before left in `cloud`. The point values are the z heights that
// remain at the end.
void runGridMethod(PointCloudPtr& cloud, const AnalysisRequest& request,
                   std::vector<double>& variogram, std::vector<double>& pointValues,
                   RoughnessTriple& roughness) {
  requireGridParameters(request);
  createDenseGridPointCloud(cloud, request.gridSpacing, boost::shared_ptr<pcl::PolygonMesh>(),
                            false);
  filterShortLong(cloud, request.gridSpacing, false, std::string(), std::string(),
                  static_cast<float>(request.shortCutOff), static_cast<float>(request.longCutOff));
  roughnessCalculation(cloud, request.gridSpacing, request.lagCount, request.lagWidth, variogram,
                       roughness, 2, true);
  if (roughness.size() < 3) {
    throw std::runtime_error("Kelvora grid roughness calculation failed");
  }
  pointValues.reserve(cloud->size());
  for (const auto& p : cloud->points) pointValues.push_back(static_cast<double>(p.z));
}

// A roughness value of exactly zero is recomputed from the point values (metres)
// and reported in micrometres.
void replaceZeroHeightValues(const std::vector<double>& pointValues, double& sa, double& sq) {
  // One zero is enough to recompute both values. For heights of 0.001 and -0.003 m, sa becomes
  // 2000 and sq about 2236 micrometres.
  if ((sa != 0.0 && sq != 0.0) || pointValues.empty()) return;
  double sumAbs = 0.0;
  double sumSquares = 0.0;
  for (double v : pointValues) {
    sumAbs += std::fabs(v);
    sumSquares += v * v;
  }
  const double n = static_cast<double>(pointValues.size());
  sa = (sumAbs / n) * 1000000.0;
  sq = std::sqrt(sumSquares / n) * 1000000.0;
}

// The array comes from new[] and must be released with delete[], as kv_free_result does. Empty
// input still gives a non-null array of length zero.
template <typename T>
T* newScaledArray(const std::vector<double>& values, double factor) {
  T* array = new T[values.size()];
  for (std::size_t k = 0; k < values.size(); ++k) array[k] = static_cast<T>(values[k] * factor);
  return array;
}

}  // namespace

namespace kelvora::detail {

void runAnalysis(PointCloudPtr& cloud, std::uint64_t inputPointCount,
                 const AnalysisRequest& request, AnalysisResult& result) {
  // Checked first because the thinning below already uses this length as its cell size.
  requirePositiveLength(request.gridSpacing, "gridSpacing");

  pcl::PointXYZRGBA centroid = makeCloudPoint(0.0f, 0.0f, 0.0f);
  CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
  VoxelGridDownsample(cloud, request.gridSpacing);

  // A negative lagCount fails here with the vector's length error.
  std::vector<double> variogram(static_cast<std::size_t>(request.lagCount), 0.0);
  std::vector<double> pointValues;
  RoughnessTriple roughness;

  if (request.useGridMethod != 0) {
    runGridMethod(cloud, request, variogram, pointValues, roughness);
  } else {
    runMeshVariogramMethod(cloud, centroid, request, variogram, pointValues, roughness);
  }

  // Reading three entries relies on each method having thrown if it produced fewer.
  double sa = roughness[0];
  double sq = roughness[1];
  const double svr = roughness[2];
  replaceZeroHeightValues(pointValues, sa, sq);

  result.sa = sa;
  result.sq = sq;
  result.svr = svr;
  result.inputPointCount = inputPointCount;
  result.cloudPointCount = cloud->size();
  result.variogramCount = variogram.size();
  // Each array is attached to `result` as soon as it exists, so if a later allocation throws, the
  // caller can still release the earlier ones.
  result.variogram = newScaledArray<double>(variogram, 1000.0);
  result.variogramFlags = new std::int64_t[variogram.size()];
  for (std::size_t k = 0; k < variogram.size(); ++k) result.variogramFlags[k] = 1;
  result.pointValueCount = pointValues.size();
  result.pointValues = newScaledArray<double>(pointValues, 1000.0);
}

}  // namespace kelvora::detail
