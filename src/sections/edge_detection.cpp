/*
 * Splits a scan into smooth sections by finding its folds and clustering what lies between them.
 * For each point the spread of its neighbourhood out of a plane is measured, and a threshold taken
 * from the whole scan's range turns that figure into one of two colour marks. The marks carry the
 * result to the next step: determineSections reads the red channel back, drops the edge points if
 * asked to, and groups the rest by distance. Marking therefore has to come before the selection,
 * and the selection before the clustering.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>
#include <pcl/filters/extract_indices.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "sections/sections.h"
#include "common/progress.h"
#include "kelvora/cluster.h"

namespace {

using kelvora::detail::progressOut;

constexpr float kEdgeRadius = 0.0045f;
constexpr std::size_t kFewestRadiusNeighbours = 8;  // more than 7
constexpr int kFallbackNeighbours = 120;
// The two marks must stay on either side of the red limit in determineSections: red is 0xF0 = 240
// here and 0xC0 = 192 in the edge mark, and the test there is r > 238.
constexpr std::uint32_t kSurfaceMark = 0xFFF0E68Cu;
constexpr std::uint32_t kEdgeMark = 0x00C0C0C0u;

// Surface variation of one neighbourhood, single-precision moments as the
// threshold was tuned on. A lone point gives NaN, which never marks an edge.
double surfaceVariation(const PointCloud& cloud, const std::vector<int>& neighbours) {
  const auto k = static_cast<float>(neighbours.size());
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;
  for (const int n : neighbours) {
    sx += cloud[static_cast<std::size_t>(n)].x;
    sy += cloud[static_cast<std::size_t>(n)].y;
    sz += cloud[static_cast<std::size_t>(n)].z;
  }
  const float mx = sx / k, my = sy / k, mz = sz / k;
  float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
  for (const int n : neighbours) {
    const auto& p = cloud[static_cast<std::size_t>(n)];
    const float dx = p.x - mx, dy = p.y - my, dz = p.z - mz;
    xx += dx * dx;
    xy += dx * dy;
    xz += dx * dz;
    yy += dy * dy;
    yz += dy * dz;
    zz += dz * dz;
  }
  // The divisor is one less than the number of neighbours, so a single neighbour makes it zero.
  const float d = k - 1.0f;
  Eigen::Matrix3f covariance;
  covariance << xx / d, xy / d, xz / d, xy / d, yy / d, yz / d, xz / d, yz / d, zz / d;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(covariance, Eigen::EigenvaluesOnly);
  const Eigen::Vector3f l = solver.eigenvalues();  // ascending
  const double smallest = l(0);
  return smallest / (smallest + static_cast<double>(l(1)) + static_cast<double>(l(2)));
}

// A non-finite coordinate makes the kd-tree searches undefined (PCL only
// asserts on it in debug builds).
void requireFinitePoints(const PointCloud& cloud) {
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const auto& p = cloud[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      throw std::invalid_argument("Kelvora EdgeDetection: point " + std::to_string(i) +
                                  " has a coordinate that is not finite");
    }
  }
}

}  // namespace

namespace kelvora::detail {

std::vector<double> surfaceVariations(const PointCloudPtr& cloud) {
  const std::size_t n = cloud->size();
  std::vector<double> variation(n, 0.0);
  if (n == 0) return variation;
  // Each point's sums run over its neighbours in the order the search
  // returns them. An unsorted search skips sorting every neighbourhood and
  // still returns the same order on every run, whatever the thread count.
  pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree(false);
  // The tree is built once before the parallel part, which then only searches it.
  tree.setInputCloud(cloud);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      // The search buffers belong to one task and are reused for its points;
                      // sharing them between tasks would mix up neighbourhoods.
                      std::vector<int> neighbours;
                      std::vector<float> squaredDistances;
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        const auto& p = (*cloud)[i];
                        tree.radiusSearch(p, kEdgeRadius, neighbours, squaredDistances);
                        // The search finds the query point itself too, so 8 hits mean 7 others.
                        // With fewer, the hits are replaced by the nearest 120 points, or by all
                        // points of a smaller cloud, however far away they lie.
                        if (neighbours.size() < kFewestRadiusNeighbours) {
                          tree.nearestKSearch(p, kFallbackNeighbours, neighbours,
                                              squaredDistances);
                        }
                        variation[i] = surfaceVariation(*cloud, neighbours);
                      }
                    });
  return variation;
}

double edgeThreshold(double smallest, double largest) {
  // The step of the spread is rounded to single precision on purpose: the
  // threshold was tuned with it.
  const float step = static_cast<float>((largest - smallest) * (1.0 / 256.0));
  return smallest + static_cast<double>(step * 6.0f);
}

}  // namespace kelvora::detail

// Recolours the points in place: the handle is passed by value, but it refers to the caller's
// cloud. Coordinates are checked first because the neighbour search relies on finite ones.
void kelvora::detail::markEdgePoints(PointCloudPtr cloud) {
  if (!cloud) throw std::invalid_argument("Kelvora EdgeDetection: no cloud");
  requireFinitePoints(*cloud);
  const std::size_t n = cloud->size();
  progressOut() << "EdgeDetection Start cloud:" << n << std::endl;
  const std::vector<double> variation = kelvora::detail::surfaceVariations(cloud);

  // NaN (a lone point) fails both comparisons and never marks an edge.
  double largest = 0.0;
  // A variation is about 1/3 at most, so starting at the point count lets the first valid value
  // take over.
  double smallest = static_cast<double>(n);
  for (const double s : variation) {
    if (s > largest) largest = s;
    if (s < smallest) smallest = s;
  }
  const double threshold = kelvora::detail::edgeThreshold(smallest, largest);

  // The threshold is relative to the spread of the variation, so on a scan
  // without an edge it would cut through the scatter of a rough face and tear
  // it into fragments. A fold needs a variation of its own as well.
  std::size_t edges = 0;
  // Each point gets one of the two marks, so any colour it had before is lost.
  for (std::size_t i = 0; i < n; ++i) {
    (*cloud)[i].rgba = kSurfaceMark;
    if (variation[i] > threshold && variation[i] > kelvora::detail::kEdgeVariationFloor) {
      (*cloud)[i].rgba = kEdgeMark;
      ++edges;
    }
  }
  progressOut() << "EdgeDetection End  Number of Edge points  is :" << edges << std::endl;
}

void EdgeDetection(PointCloudPtr cloud, std::string /*name*/) {
  kelvora::detail::markEdgePoints(cloud);
}

// Joins points that are linked by steps of at most 0.001 in the cloud's unit and appends the
// groups to clusters. Groups below 5000 or above 10000000 points are left out, so some points may
// belong to no cluster. The indices refer to the cloud passed in.
void kelvora::detail::euclideanClusters(PointCloudPtr& cloud,
                                        std::vector<pcl::PointIndices>& clusters) {
  if (!cloud) throw std::invalid_argument("Kelvora clusterPc: no cloud");
  progressOut() << "clusterCloud start" << std::endl;
  pcl::search::KdTree<pcl::PointXYZRGBA>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZRGBA>);
  pcl::EuclideanClusterExtraction<pcl::PointXYZRGBA> extraction;
  extraction.setClusterTolerance(0.001);
  extraction.setMinClusterSize(5000);
  extraction.setMaxClusterSize(10000000);
  extraction.setSearchMethod(tree);
  extraction.setInputCloud(cloud);
  // Collecting in a separate vector keeps the entries the caller already holds, in their place at
  // the front.
  std::vector<pcl::PointIndices> found;
  extraction.extract(found);
  clusters.insert(clusters.end(), found.begin(), found.end());
  progressOut() << "clusterCloud end" << std::endl;
}

void clusterPc(PointCloudPtr& cloud, std::vector<pcl::PointIndices>& clusters) {
  kelvora::detail::euclideanClusters(cloud, clusters);
}

namespace kelvora::detail {

// Marks the edges on a copy, selects the surface points, and clusters either those or, with
// keepEdgePoints, the whole marked cloud. Both cloud and sectionCloud are outputs, and clusters is
// appended to, not cleared.
void determineSections(PointCloudPtr& cloud, std::string& /*name*/, PointCloudPtr& sectionCloud,
                       bool keepEdgePoints, std::vector<pcl::PointIndices>& clusters,
                       std::vector<int>* surfaceIndices) {
  if (!cloud) throw std::invalid_argument("Kelvora DetermineEdgesAndCluster: no cloud");
  progressOut() << "DetermineEdgesAndCluster start" << std::endl;
  // Working on a copy leaves the caller's cloud unchanged if the marking throws.
  PointCloudPtr work(new PointCloud(*cloud));
  markEdgePoints(work);
  pcl::PointIndices::Ptr surface(new pcl::PointIndices);
  for (std::size_t i = 0; i < work->size(); ++i) {
    if ((*work)[i].r > 238) surface->indices.push_back(static_cast<int>(i));
  }
  // A caller may hand in an empty handle for the output.
  if (!sectionCloud) sectionCloud.reset(new PointCloud);
  *sectionCloud = *work;
  if (!keepEdgePoints) {
    pcl::ExtractIndices<pcl::PointXYZRGBA> extract;
    extract.setInputCloud(work);
    extract.setIndices(surface);
    extract.setNegative(false);
    extract.filter(*sectionCloud);
  }
  // The clusters index sectionCloud, so cloud is given the same points and the indices fit both.
  // If no surface point is left, cloud keeps its original points.
  if (!sectionCloud->empty()) *cloud = *sectionCloud;
  kelvora::detail::euclideanClusters(sectionCloud, clusters);
  progressOut() << "DetermineEdgesAndCluster end. Number of clusters: " << clusters.size()
                << std::endl;
  // The list holds positions in the cloud as it was passed in. If point 2 of 5 is an edge it is 0,
  // 1, 3, 4, so point 2 of the reduced section cloud was point 3. With keepEdgePoints the section
  // cloud is not reduced and this mapping does not apply.
  if (surfaceIndices != nullptr) *surfaceIndices = std::move(surface->indices);
}

}  // namespace kelvora::detail

void DetermineEdgesAndCluster(PointCloudPtr& cloud, std::string& name,
                              PointCloudPtr& sectionCloud, bool keepEdgePoints,
                              std::vector<pcl::PointIndices>& clusters) {
  kelvora::detail::determineSections(cloud, name, sectionCloud, keepEdgePoints, clusters, nullptr);
}

// Reports the size of each cluster after copying its points out of the cloud. An index outside the
// cloud throws, which ends the report after the clusters already written.
void outputClusterCommandLine(std::vector<pcl::PointIndices>& clusters, PointCloudPtr cloud) {
  if (!cloud) throw std::invalid_argument("Kelvora outputClusterCommandLine: no cloud");
  progressOut() << "outputClusterCommandLine start" << std::endl;
  for (const auto& cluster : clusters) {
    PointCloud part;
    part.reserve(cluster.indices.size());
    for (const int index : cluster.indices) {
      if (index < 0 || static_cast<std::size_t>(index) >= cloud->size()) {
        throw std::out_of_range("Kelvora outputClusterCommandLine: cluster index " +
                                std::to_string(index) + " outside a cloud of " +
                                std::to_string(cloud->size()) + " points");
      }
      part.push_back((*cloud)[static_cast<std::size_t>(index)]);
    }
    part.width = static_cast<std::uint32_t>(part.size());
    part.height = 1;
    part.is_dense = true;
    progressOut() << "outputClusterCommandLine PointCloud representing the Cluster: "
                  << part.size() << " data points." << std::endl;
  }
  progressOut() << "outputClusterCommandLine end" << std::endl;
}
