/*
 * Carries one cloud through a whole variogram analysis as a single run, then turns that run's
 * per-lag sums and pair counts into the final curve. Prep conditions the cloud and fills the mesh
 * and distance points, one of two branches is given the sums and counts to fill, clusterFinish
 * gets these with the still empty lists, and poolVariogram reads the lists last. The order is
 * fixed, because each stage takes what the one before left in the shared vectors.
 */
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "common/progress.h"
#include "files/diagnostics.h"
#include "kelvora/variogram.h"
#include "variogram/pooled_variogram.h"

using kelvora::detail::progressOut;

int prepareVariogramCalculation(
    PointCloudPtr& cloud, PointCloudPtr& resultCloud, std::string& outputDir,
    std::string& outputName, bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
    double gridFilterSize, double meshVoxelSize, pcl::PointXYZRGBA& referencePoint,
    bool useGlobalMeshing, bool useBezierMesh, double remeshSize,
    std::chrono::steady_clock::time_point& startTime, std::vector<double>& variogram,
    int lagCount, double lagWidth, std::vector<std::vector<double>>& variogramHistory,
    std::vector<double>& localValues, std::vector<double>& distances, bool& incomplete,
    bool useLocalGauss, bool useGaussGridMesh, std::vector<double>& roughness,
    int parameterSelector, bool computeAll, double longCutOff, double shortCutOff) {
  progressOut() << "prepareVariogramCalculation start" << std::endl;
  // Raised before any work, so an exception from Prep leaves the caller with true.
  incomplete = true;

  // A negative lagCount fails here with the vector's length error.
  std::vector<double> sumVec(static_cast<std::size_t>(lagCount), 0.0);
  std::vector<double> CtrVec(static_cast<std::size_t>(lagCount), 0.0);
  std::vector<std::vector<double>> sumVecList;
  std::vector<std::vector<double>> CtrVecList;
  OrientedPoints meshPoints;
  OrientedPoints distancePoints;
  std::vector<double> pointVariogram;
  std::vector<double> pointDistances;
  int runIndex = 0;

  // Prep works on copies and swaps at its end: if it throws, `cloud` is unchanged; once it
  // returns, `cloud` is the conditioned one.
  Prep(cloud, referencePoint, meshPoints, distancePoints, 0, outputDir, outputName,
       removeOutliers, applyGridFilter, suppressGridFilter, gridFilterSize, meshVoxelSize);
  if (kelvora::detail::legacyDiagnosticsEnabled()) {
    progressOut() << "[legacy] prep_distance_points: " << distancePoints.size() << std::endl;
    progressOut() << "[legacy] prep_mesh_points: " << meshPoints.size() << std::endl;
  }

  if (useGlobalMeshing) {
    globalMeshingVariogram(cloud, meshPoints, distancePoints, useBezierMesh, runIndex, outputDir,
                           outputName, remeshSize, pointDistances, startTime, pointVariogram,
                           variogram, sumVec, CtrVec, lagCount, lagWidth, incomplete, roughness,
                           useLocalGauss, useGaussGridMesh, parameterSelector, computeAll,
                           longCutOff, shortCutOff);
    // The flag is still true from the top unless the meshing stage cleared it. Leaving here skips
    // clusterFinish and the pooling, but `cloud` has already been replaced by Prep.
    if (incomplete) return -1;
  } else {
    // Works on the distance points alone, so `pointDistances` reaches clusterFinish empty.
    pointVariogram = calcVariogramFromPCParallel_local(distancePoints, variogram, sumVec, CtrVec,
                                                       lagCount, lagWidth, false);
  }

  clusterFinish(cloud, resultCloud, sumVecList, sumVec, CtrVecList, CtrVec, variogramHistory,
                variogram, pointVariogram, runIndex, localValues, distances, pointDistances,
                parameterSelector);
  // Overwrites the first lagCount values that the branch above may have put into `variogram`.
  kelvora::detail::poolVariogram(sumVecList, CtrVecList, lagCount, variogram);

  incomplete = false;
  progressOut() << "prepareVariogramCalculation end" << std::endl;
  return 0;
}

namespace kelvora::detail {

// Every run's per-lag sums and counters are pooled lag by lag; a class
// without pairs ends as NaN (0 / 0).
void poolVariogram(const std::vector<std::vector<double>>& sumVecList,
                   const std::vector<std::vector<double>>& CtrVecList, int lagCount,
                   std::vector<double>& variogram) {
  // Testing the sign first keeps a negative lagCount from becoming a huge size in the cast.
  if (lagCount > 0 && variogram.size() < static_cast<std::size_t>(lagCount)) {
    variogram.resize(static_cast<std::size_t>(lagCount), 0.0);
  }
  for (int m = 0; m < lagCount; ++m) {
    double sum = 0.0;
    double count = 0.0;
    for (std::size_t j = 0; j < sumVecList.size(); ++j) {
      sum += sumVecList[j][static_cast<std::size_t>(m)];
      count += CtrVecList[j][static_cast<std::size_t>(m)];
    }
    // Runs weigh by their pairs: sums 4 and 4 with counts 2 and 6 give sqrt(8 / 16) = 0.707, not
    // the mean 0.789 of the single curves.
    variogram[static_cast<std::size_t>(m)] = std::sqrt((1.0 / (2.0 * count)) * sum);
  }
}

}  // namespace kelvora::detail
