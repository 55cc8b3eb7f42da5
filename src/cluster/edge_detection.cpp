/*
 * Splits a point cloud into clusters after marking the points where the surface bends sharply.
 * DetermineEdgesAndCluster drives the work: it copies the cloud, lets EdgeDetection colour the
 * copy, picks surface points by their red channel and hands the resulting section cloud to
 * clusterPc. Colour is the sole carrier of the edge decision between those steps. The cluster
 * indices count into the section cloud, so outputClusterCommandLine needs a cloud with that same
 * point order.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Eigenvalues>
#include <pcl/filters/extract_indices.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/progress.h"
#include "kelvora/cluster.h"

namespace {

using kelvora::detail::progressOut;

// In the cloud's own length unit; 0.0045 is 4.5 mm when coordinates are in metres.
constexpr float kEdgeRadius = 0.0045f;
constexpr std::size_t kFewestRadiusNeighbours = 8;  // more than 7
constexpr int kFallbackNeighbours = 120;
// The red byte here is 0xF0 = 240 and in kEdgeMark 0xC0 = 192. DetermineEdgesAndCluster tells them
// apart with r > 238, so changing either mark means checking that test.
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
    // Subtracting the mean before multiplying keeps the products small, which preserves float
    // precision when the cloud lies far from the origin.
    const float dx = p.x - mx, dy = p.y - my, dz = p.z - mz;
    xx += dx * dx;
    xy += dx * dy;
    xz += dx * dz;
    yy += dy * dy;
    yz += dy * dz;
    zz += dz * dz;
  }
  const float d = k - 1.0f;
  Eigen::Matrix3f covariance;
  covariance << xx / d, xy / d, xz / d, xy / d, yy / d, yz / d, xz / d, yz / d, zz / d;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(covariance, Eigen::EigenvaluesOnly);
  const Eigen::Vector3f l = solver.eigenvalues();  // ascending
  const double smallest = l(0);
  // Ranges from 0 for a perfect plane to 1/3 for equal spread in all directions, apart from
  // rounding; eigenvalues 1, 4 and 5 give 0.1. The common divisor k - 1 cancels in this ratio.
  return smallest / (smallest + static_cast<double>(l(1)) + static_cast<double>(l(2)));
}

}  // namespace

// Overwrites the colour of every point in the caller's cloud, since the pointer is copied but the
// points are not.
void EdgeDetection(PointCloudPtr cloud, std::string /*name*/) {
  const std::size_t n = cloud->size();
  progressOut() << "EdgeDetection Start cloud:" << n << std::endl;
  std::vector<double> variation(n, 0.0);
  if (n > 0) {
    // The sums do not depend on the order of the neighbours beyond rounding,
    // and an unsorted search returns them in the same order on every run.
    pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree(false);
    tree.setInputCloud(cloud);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        // Declared per range, so each task has its own buffers and reuses them
                        // between points. Tasks share only the tree, which they just query, and
                        // write separate elements of variation.
                        std::vector<int> neighbours;
                        std::vector<float> squaredDistances;
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          const auto& p = (*cloud)[i];
                          tree.radiusSearch(p, kEdgeRadius, neighbours, squaredDistances);
                          // The count includes the query point itself. In sparse regions the
                          // nearest points replace the radius result, however far away they lie.
                          if (neighbours.size() < kFewestRadiusNeighbours) {
                            tree.nearestKSearch(p, kFallbackNeighbours, neighbours,
                                                squaredDistances);
                          }
                          variation[i] = surfaceVariation(*cloud, neighbours);
                        }
                      });
  }

  double largest = 0.0;
  // A ratio of at most about 1/3 is below n for any non-empty cloud, so the first real value
  // replaces this start. NaN fails both comparisons and leaves the range untouched.
  double smallest = static_cast<double>(n);
  for (const double s : variation) {
    if (s > largest) largest = s;
    if (s < smallest) smallest = s;
  }
  const float step = static_cast<float>((largest - smallest) * (1.0 / 256.0));
  // With variations from 0 to 0.256 the step is 0.001 and the threshold 0.006.
  const double threshold = smallest + static_cast<double>(step * 6.0f);

  std::size_t edges = 0;
  for (std::size_t i = 0; i < n; ++i) {
    (*cloud)[i].rgba = kSurfaceMark;
    // The strict comparison leaves a cloud of equal variations without edges, because the
    // threshold then equals that value.
    if (variation[i] > threshold) {
      (*cloud)[i].rgba = kEdgeMark;
      ++edges;
    }
  }
  progressOut() << "EdgeDetection End  Number of Edge points  is :" << edges << std::endl;
}

// Groups points linked by gaps of up to 0.001 and drops groups outside the size limits. Results
// are appended, so entries already in clusters stay.
void clusterPc(PointCloudPtr& cloud, std::vector<pcl::PointIndices>& clusters) {
  progressOut() << "clusterCloud start" << std::endl;
  pcl::search::KdTree<pcl::PointXYZRGBA>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZRGBA>);
  pcl::EuclideanClusterExtraction<pcl::PointXYZRGBA> extraction;
  extraction.setClusterTolerance(0.001);
  extraction.setMinClusterSize(5000);
  extraction.setMaxClusterSize(10000000);
  extraction.setSearchMethod(tree);
  extraction.setInputCloud(cloud);
  std::vector<pcl::PointIndices> found;
  extraction.extract(found);
  clusters.insert(clusters.end(), found.begin(), found.end());
  progressOut() << "clusterCloud end" << std::endl;
}

void DetermineEdgesAndCluster(PointCloudPtr& cloud, std::string& name,
                              PointCloudPtr& sectionCloud, bool keepEdgePoints,
                              std::vector<pcl::PointIndices>& clusters) {
  progressOut() << "DetermineEdgesAndCluster start" << std::endl;
  // A deep copy, so the caller's points keep their colours until the result is assigned back
  // below.
  PointCloudPtr work(new PointCloud(*cloud));
  EdgeDetection(work, name);
  pcl::PointIndices::Ptr surface(new pcl::PointIndices);
  for (std::size_t i = 0; i < work->size(); ++i) {
    if ((*work)[i].r > 238) surface->indices.push_back(static_cast<int>(i));
  }
  *sectionCloud = *work;
  // When edge points are kept, the section cloud is the whole recoloured copy and edges do not
  // separate clusters.
  if (!keepEdgePoints) {
    pcl::ExtractIndices<pcl::PointXYZRGBA> extract;
    extract.setInputCloud(work);
    extract.setIndices(surface);
    extract.setNegative(false);
    extract.filter(*sectionCloud);
  }
  // An empty section leaves the caller's cloud as it was; otherwise both clouds now match, and the
  // cluster indices fit either one.
  if (!sectionCloud->empty()) *cloud = *sectionCloud;
  clusterPc(sectionCloud, clusters);
  progressOut() << "DetermineEdgesAndCluster end. Number of clusters: " << clusters.size()
                << std::endl;
}

// Reports the size of each cluster on the progress stream. The indices are used without a range
// check, so they must come from clustering this cloud.
void outputClusterCommandLine(std::vector<pcl::PointIndices>& clusters, PointCloudPtr cloud) {
  progressOut() << "outputClusterCommandLine start" << std::endl;
  for (const auto& cluster : clusters) {
    PointCloud part;
    part.reserve(cluster.indices.size());
    for (const int index : cluster.indices) part.push_back((*cloud)[static_cast<std::size_t>(index)]);
    part.width = static_cast<std::uint32_t>(part.size());
    part.height = 1;
    part.is_dense = true;
    progressOut() << "outputClusterCommandLine PointCloud representing the Cluster: "
                  << part.size() << " data points." << std::endl;
  }
  progressOut() << "outputClusterCommandLine end" << std::endl;
}
