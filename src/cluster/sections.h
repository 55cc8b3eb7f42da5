// Internals of the section analysis that the C entry and the tests reach
// beyond the exported stages.
#ifndef KELVORA_CLUSTER_SECTIONS_H
#define KELVORA_CLUSTER_SECTIONS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>

#include "kelvora/types.h"
#include "variogram/pooled_variogram.h"

namespace kelvora::detail {

// Surface variation below which no point is an edge, whatever the spread:
// over the 4.5 mm neighbourhood a face with +-50 um roughness stays near 1e-4,
// a bend of 10 mm radius reaches about 0.007, one of 5 mm radius about 0.03,
// and a right-angled fold about 0.11.
constexpr double kEdgeVariationFloor = 0.01;

// Each point's surface variation over its edge-detection neighbourhood, in
// point order; computed on the pool, identical at any thread count.
std::vector<double> surfaceVariations(const PointCloudPtr& cloud);

// min + 6/256 of the spread, the step rounded to single precision.
double edgeThreshold(double smallest, double largest);

// DetermineEdgesAndCluster that also hands back, when `surfaceIndices` is not
// null, the indices into the caller's original cloud of the points that carry
// the surface mark, in point order: point k of `sectionCloud` is original
// point (*surfaceIndices)[k] when edge points are removed.
void determineSections(PointCloudPtr& cloud, std::string& name, PointCloudPtr& sectionCloud,
                       bool keepEdgePoints, std::vector<pcl::PointIndices>& clusters,
                       std::vector<int>* surfaceIndices);

// What each finished section contributed to the pooled values.
struct SectionRuns {
  std::vector<std::vector<double>> sumVecList;  // per section: per-lag sums
  std::vector<std::vector<double>> CtrVecList;  // per section: per-lag pair counts
  std::vector<std::size_t> keptPoints;          // per section: points with a valid distance
};

// RoughnessCalcCluster; when `runs` is not null it receives each section's
// own sums, counters and kept point count.
int roughnessOfSections(
    std::vector<pcl::PointIndices>& clusters, PointCloudPtr& cloud, std::string& outputDir,
    std::string& outputName, bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
    double gridFilterSize, double meshVoxelSize, pcl::PointXYZRGBA& referencePoint,
    bool useGlobalMeshing, bool useBezierMesh, double remeshSize,
    std::chrono::steady_clock::time_point& startTime, std::vector<double>& variogram,
    int lagCount, double lagWidth, std::vector<std::vector<double>>& variogramHistory,
    PointCloudPtr& resultCloud, std::vector<double>& localValues, std::vector<double>& distances,
    bool& incomplete, bool useLocalGauss, bool useGaussGridMesh, std::vector<double>& roughness,
    int parameterSelector, bool computeAll, double longCutOff, double shortCutOff,
    SectionRuns* runs);


// Svr of pooled per-lag values: 1000 times their mean over lagCount classes,
// a class without pairs counting as 0, as within one run.
double pooledSvr(const std::vector<double>& variogram, int lagCount);

}  // namespace kelvora::detail

#endif
