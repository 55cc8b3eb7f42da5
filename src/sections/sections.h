// Internals of the section analysis that the C entry and the tests reach
// beyond the exported stages.
#ifndef KELVORA_SECTIONS_SECTIONS_H
#define KELVORA_SECTIONS_SECTIONS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>

#include "kelvora/types.h"
#include "mesh_method/mesh_method.h"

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

// The mesh-variogram method once per section of `cloud`, pooled at the end
// (RoughnessCalcCluster's work on a record): the pooled triple goes in front
// of the sections' own triples in `run.roughness`, Sa and Sq over every
// section's kept distances (each section weighs with its points), Svr the mean
// of the pooled per-lag values. Throws std::invalid_argument for Sa or Sq with
// the local stage and for an empty `sections`, before changing anything.
void runMeshMethodOnSections(std::vector<pcl::PointIndices>& sections, PointCloudPtr& cloud,
                             MeshMethodRun& run);

// Euclidean clusters (1 mm tolerance, 5,000 to 10,000,000 points), largest
// first, appended to `clusters` (clusterPc).
void euclideanClusters(PointCloudPtr& cloud, std::vector<pcl::PointIndices>& clusters);

// Colours every point by its surface variation: surface or edge mark
// (EdgeDetection).
void markEdgePoints(PointCloudPtr cloud);

// One cluster of `source` cleaned into `clusterCloud` and turned into
// oriented distance and mesh points (clusterPrep); with `suppressGridFilter`
// the edge-marked points are dropped.
void prepareSection(int runIndex, std::vector<pcl::PointIndices>::iterator& cluster,
                    PointCloudPtr& source, bool removeOutliers, bool applyGridFilter,
                    bool suppressGridFilter, double gridFilterSize, PointCloudPtr& clusterCloud,
                    OrientedPoints& distancePoints, double meshVoxelSize,
                    OrientedPoints& meshPoints, const pcl::PointXYZRGBA& referencePoint);

}  // namespace kelvora::detail

#endif
