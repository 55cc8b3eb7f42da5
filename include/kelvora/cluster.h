// Cutting a scan into surface sections at its edges, and the roughness of
// the sections. Clouds are in metres.
#ifndef KELVORA_CLUSTER_H
#define KELVORA_CLUSTER_H

#include <chrono>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>

#include "kelvora/export.h"
#include "kelvora/types.h"

// ---- Edges and clusters ----------------------------------------------------

// Colours every point by its surface variation over a 4.5 mm neighbourhood
// (its 120 nearest neighbours where the radius holds 7 points or fewer):
// 0xFFF0E68C for surface points, 0x00C0C0C0 for edge points, whose variation
// exceeds min + 6/256 of the spread and 0.01 (so that a scan without an edge
// keeps all its points). The per-point work runs on the pool and
// gives the same colours at any thread count. Throws std::invalid_argument
// for a null cloud or a point with a coordinate that is not finite.
KV_EXPORT void EdgeDetection(PointCloudPtr cloud, std::string name);

// Euclidean clusters (1 mm tolerance, 5,000 to 10,000,000 points), largest
// first, appended to `clusters`.
KV_EXPORT void clusterPc(PointCloudPtr& cloud, std::vector<pcl::PointIndices>& clusters);

// Edge detection on a copy of `cloud`, then (unless `keepEdgePoints`) the
// edge points removed; `sectionCloud` and, when not empty, `cloud` receive the
// result, and `clusters` its clusters (indices into both).
KV_EXPORT void DetermineEdgesAndCluster(PointCloudPtr& cloud, std::string& name,
                                        PointCloudPtr& sectionCloud, bool keepEdgePoints,
                                        std::vector<pcl::PointIndices>& clusters);

// Prints the size of every cluster.
KV_EXPORT void outputClusterCommandLine(std::vector<pcl::PointIndices>& clusters,
                                        PointCloudPtr cloud);

// ---- Section roughness -----------------------------------------------------

// The mesh-variogram method run once per cluster of `cloud` (metres), pooled
// at the end. What was in `roughness` on entry stays in front; behind it come
// the pooled triple, Sa and Sq over the kept distances of all sections (each
// section weighs with its points), Svr = 1000 x the mean of the pooled
// per-lag values sqrt(sum S / (2 sum C)) over lagCount classes (a class
// without pairs counts 0), a value not selected being 0; then, with the
// global meshing stage, each section's own triple in cluster order. The
// indices 0 to 2 of a vector passed in empty thus report the whole scan.
// `variogram` holds the pooled per-lag values (NaN for a class without
// pairs) when Svr was selected, else the last section's; `variogramHistory`
// receives each section's own per-lag values. Throws std::invalid_argument
// for Sa or Sq with the local variogram stage, which measures no distances,
// and for an empty `clusters` (nothing to pool); `incomplete` is then left
// true and nothing else changes. Returns 0, or the global stage's result
// when it left `incomplete` set.
KV_EXPORT int RoughnessCalcCluster(
    std::vector<pcl::PointIndices>& clusters, PointCloudPtr& cloud, std::string& outputDir,
    std::string& outputName, bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
    double gridFilterSize, double meshVoxelSize, pcl::PointXYZRGBA& referencePoint,
    bool useGlobalMeshing, bool useBezierMesh, double remeshSize,
    std::chrono::steady_clock::time_point& startTime, std::vector<double>& variogram,
    int lagCount, double lagWidth, std::vector<std::vector<double>>& variogramHistory,
    PointCloudPtr& resultCloud, std::vector<double>& localValues, std::vector<double>& distances,
    bool& incomplete, bool useLocalGauss, bool useGaussGridMesh, std::vector<double>& roughness,
    int parameterSelector, bool computeAll, double longCutOff, double shortCutOff);

// Prep for one cluster: the cluster's points of `source` are cleaned into
// `clusterCloud` and turned into distance and mesh points with normals. With
// `suppressGridFilter` the edge-marked points are dropped. Throws
// std::out_of_range for a cluster index outside `source`, and what Prep
// throws (a voxel size that is not usable, normals that cannot be oriented).
KV_EXPORT void clusterPrep(int runIndex, std::vector<pcl::PointIndices>::iterator& cluster,
                           PointCloudPtr& source, std::string& outputDir,
                           std::string& outputName, bool removeOutliers, bool applyGridFilter,
                           bool suppressGridFilter, double gridFilterSize,
                           PointCloudPtr& clusterCloud, OrientedPoints& distancePoints,
                           double meshVoxelSize, OrientedPoints& meshPoints,
                           const pcl::PointXYZRGBA& referencePoint);

// Red, blue or green by sign where values[i] > 2 * threshold, else green.
// Throws std::invalid_argument when `values` or `signs` is shorter than the
// cloud.
KV_EXPORT void colorPcBasedOnAbnormalities(std::vector<double>& values, PointCloudPtr& cloud,
                                           double threshold, std::vector<double>& signs,
                                           int abnormalitySelection);

// Keeps one point per occupied grid cell of `cellSize`, in the original
// relative order. Throws std::invalid_argument for a cell size that is not
// positive and finite.
KV_EXPORT void downsampleCGAL(OrientedPoints& points, double cellSize);

#endif
