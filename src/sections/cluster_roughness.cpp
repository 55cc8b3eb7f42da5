/*
 * Evaluates roughness section by section and pools the sections into one result for the whole
 * scan. Each section's points are copied out by index, prepared into oriented mesh and distance
 * points, and evaluated; the distances and variogram sums gathered on the way give the pooled
 * values once the last section is done. The exported functions wrap these steps by packing their
 * long argument lists into settings and output pointers. Two independent helpers colour points by
 * the size and sign of their values and thin a list of oriented points to one per grid cell.
 */
#include <CGAL/grid_simplify_point_set.h>
#include <CGAL/property_map.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/height_moments.h"
#include "common/progress.h"
#include "kelvora/cluster.h"
#include "kelvora/variogram.h"
#include "mesh_method/cloud_preparation.h"
#include "mesh_method/lag_values.h"
#include "mesh_method/mesh_method.h"
#include "sections/sections.h"

namespace {

using kelvora::detail::progressOut;

const std::string kRule(71, '#');

// Sums over every section's kept distances, so pooled Sa and Sq weigh each
// section by its number of points.
struct DistanceSums {
  kelvora::detail::HeightMoments moments;

  void add(const std::vector<double>& distances) {
    for (const double d : distances) moments.add(d);
  }
};

void paint(pcl::PointXYZRGBA& p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  p.r = r;
  p.g = g;
  p.b = b;
}

}  // namespace

namespace kelvora::detail {

// Works through the sections in order with one set of lists, then inserts the pooled Sa, Sq and
// Svr. The requests are checked before the first section is touched, so a refused call adds
// nothing to the run's results. run.incomplete is cleared only at the very end, so an exception or
// an early return leaves it set.
void runMeshMethodOnSections(std::vector<pcl::PointIndices>& sections, PointCloudPtr& cloud,
                             MeshMethodRun& run) {
  MeshMethodSettings& s = run.settings;
  // Any refusal leaves the calculation marked as not finished.
  run.incomplete = true;
  // Selector 0 asks for Sa, 1 for Sq and 2 for Svr, while computeAll asks for all three. A value
  // that was not asked for is reported as 0.0 in the pooled triple, not as NaN.
  const bool wantSa = s.parameterSelector == 0 || s.computeAll;
  const bool wantSq = s.parameterSelector == 1 || s.computeAll;
  const bool wantSvr = s.parameterSelector == 2 || s.computeAll;
  if (!s.useGlobalMeshing && (wantSa || wantSq)) {
    throw std::invalid_argument(
        "Kelvora RoughnessCalcCluster: Sa and Sq need the global meshing stage; the local "
        "variogram stage measures no distances");
  }
  // Without a section the pooled values would be 0 / 0 and a caller reading
  // the triple would take them for a measurement.
  if (sections.empty()) {
    throw std::invalid_argument(
        "Kelvora RoughnessCalcCluster: no section to evaluate (every cluster of the scan had "
        "fewer than 5000 points, or the edge detection left none)");
  }
  if (!cloud) throw std::invalid_argument("Kelvora RoughnessCalcCluster: no cloud");
  progressOut() << "RoughnessCalcCluster start " << std::endl;
  PointCloudPtr sectionCloud(new PointCloud);
  RunLists lists(s.lagCount);
  DistanceSums sums;
  // Remembered before any section adds its values, because the vector may already hold entries. If
  // it holds 6 on entry, the pooled triple ends up at indices 6 to 8 and the earlier entries stay
  // where they are.
  const std::size_t pooledAt = run.roughness.size();

  for (auto section = sections.begin(); section != sections.end(); ++section) {
    progressOut() << kMilestoneMark << "section " << (section - sections.begin()) + 1 << " of "
                  << sections.size() << ": " << section->indices.size() << " points" << std::endl;
    lists.startRun();
    prepareSection(lists.runIndex, section, cloud, s.removeOutliers, s.applyGridFilter,
                   s.suppressGridFilter, s.gridFilterSize, sectionCloud, lists.distancePoints,
                   s.meshVoxelSize, lists.meshPoints, s.referencePoint);
    // Stopping here skips the pooling altogether: the roughness vector gets no pooled triple, and
    // the incomplete flag set at the start stays on.
    if (!evaluatePreparedRun(sectionCloud, lists, run)) return;
    // Distances are added only with global meshing. The check at the top has already refused Sa
    // and Sq without it, so these sums are never read while empty for that reason.
    if (s.useGlobalMeshing) sums.add(lists.pointDistances);
  }

  // The pooled triple goes in front of the sections' own triples, so that
  // indices 0 to 2 (from where the vector started) report the whole scan.
  std::vector<double> pooled(3, 0.0);
  // The distances are in metres and the results in micrometres: 0.0000025 m becomes 2.5.
  if (wantSa) pooled[0] = sums.moments.sa() * 1000000.0;
  if (wantSq) pooled[1] = sums.moments.sq() * 1000000.0;
  if (wantSvr && s.lagCount > 0) {
    // The variogram has to be pooled from the class sums and pair counts of the runs before
    // pooledSvr reads it. Without lag classes this is skipped and the third value stays 0.0.
    poolVariogram(run.classSumsPerRun, run.classPairsPerRun, s.lagCount, run.variogram);
    pooled[2] = pooledSvr(run.variogram, s.lagCount);
  }
  run.roughness.insert(run.roughness.begin() + static_cast<std::ptrdiff_t>(pooledAt),
                       pooled.begin(), pooled.end());
  run.incomplete = false;
  progressOut() << "RoughnessCalcCluster end " << std::endl;
}

}  // namespace kelvora::detail

int RoughnessCalcCluster(
    std::vector<pcl::PointIndices>& clusters, PointCloudPtr& cloud, std::string& outputDir,
    std::string& outputName, bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
    double gridFilterSize, double meshVoxelSize, pcl::PointXYZRGBA& referencePoint,
    bool useGlobalMeshing, bool useBezierMesh, double remeshSize,
    std::chrono::steady_clock::time_point& /*startTime*/, std::vector<double>& variogram,
    int lagCount, double lagWidth, std::vector<std::vector<double>>& variogramHistory,
    PointCloudPtr& resultCloud, std::vector<double>& localValues, std::vector<double>& distances,
    bool& incomplete, bool useLocalGauss, bool useGaussGridMesh, std::vector<double>& roughness,
    int parameterSelector, bool computeAll, double longCutOff, double shortCutOff) {
  // The settings hold only a pointer to this sink, so it must stay alive until runForExportedStage
  // has returned.
  kelvora::detail::DiagnosticsSink diagnostics =
      kelvora::detail::DiagnosticsSink::legacy(outputDir, outputName);
  kelvora::detail::MeshMethodSettings s;
  kelvora::detail::setExportedPreparationSettings(s, removeOutliers, applyGridFilter,
                                                  suppressGridFilter, gridFilterSize,
                                                  meshVoxelSize, referencePoint, useGlobalMeshing);
  kelvora::detail::setExportedVariogramSettings(s, useBezierMesh, remeshSize, lagCount, lagWidth,
                                                useLocalGauss, useGaussGridMesh,
                                                parameterSelector, computeAll, longCutOff,
                                                shortCutOff);
  s.diagnostics = &diagnostics;
  // The outputs are pointers to the caller's own variables, so they are valid only for the length
  // of this call.
  kelvora::detail::StageOutputs outputs;
  outputs.resultCloud = &resultCloud;
  outputs.variogram = &variogram;
  outputs.variogramHistory = &variogramHistory;
  outputs.localValues = &localValues;
  outputs.distances = &distances;
  outputs.roughness = &roughness;
  outputs.incomplete = &incomplete;
  // The stage runs through a callback that captures the clusters and the cloud by reference, so
  // both must stay untouched elsewhere until it returns.
  return kelvora::detail::runForExportedStage(
      std::move(s), outputs,
      [&](kelvora::detail::MeshMethodRun& run) {
        kelvora::detail::runMeshMethodOnSections(clusters, cloud, run);
      });
}

// Copies one section out of the source, settles the preparation steps and lets
// prepareOrientedPoints fill the two point lists. The source is only read. The receiving cloud is
// written last, so it keeps its old content if an index or a setting is refused.
void kelvora::detail::prepareSection(
    int runIndex, std::vector<pcl::PointIndices>::iterator& cluster, PointCloudPtr& source,
    bool removeOutliers, bool applyGridFilter, bool suppressGridFilter, double gridFilterSize,
    PointCloudPtr& clusterCloud, OrientedPoints& distancePoints, double meshVoxelSize,
    OrientedPoints& meshPoints, const pcl::PointXYZRGBA& referencePoint) {
  if (!source || !clusterCloud) {
    throw std::invalid_argument(
        "Kelvora clusterPrep: the source and the receiving cloud must "
        "both exist");
  }
  // Indices come from the host; one past the cloud would read foreign memory.
  const std::size_t available = source->size();
  PointCloudPtr working(new PointCloud);
  working->reserve(cluster->indices.size());
  for (const int index : cluster->indices) {
    if (index < 0 || static_cast<std::size_t>(index) >= available) {
      throw std::out_of_range("Kelvora clusterPrep: cluster index " + std::to_string(index) +
                              " outside a cloud of " + std::to_string(available) + " points");
    }
    working->push_back((*source)[static_cast<std::size_t>(index)]);
  }
  working->width = static_cast<std::uint32_t>(working->size());
  working->height = 1;
  // PCL takes this flag as a promise that every coordinate is finite, so the source has to be free
  // of NaN before its points are copied here.
  working->is_dense = true;

  kelvora::detail::PreparationSteps steps =
      kelvora::detail::preparationSteps(removeOutliers, applyGridFilter, suppressGridFilter,
                                        gridFilterSize, meshVoxelSize, "clusterPrep");
  // suppressGridFilter does two jobs: it goes into the filter choice above and also turns on the
  // dropping of edge-marked points.
  steps.dropEdgeMarkedPoints = suppressGridFilter;
  // The leaf is settled from the section's full set of points, before the preparation is given the
  // cloud.
  const float leaf = kelvora::detail::checkedMeshVoxelLeaf(*working, steps);

  auto& out = progressOut();
  out << kRule << std::endl;
  out << "clusterPrep start  j: " << runIndex << std::endl;
  // Afterwards the prepared points are moved into the existing receiving cloud, not into a new
  // one, so everyone who shares that handle sees them.
  kelvora::detail::prepareOrientedPoints(working, referencePoint, meshPoints, distancePoints, steps,
                                         leaf);
  *clusterCloud = std::move(*working);
  out << "clusterPrep end" << runIndex << std::endl;
  out << kRule << std::endl;
}

void clusterPrep(int runIndex, std::vector<pcl::PointIndices>::iterator& cluster,
                 PointCloudPtr& source, std::string& /*outputDir*/, std::string& /*outputName*/,
                 bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
                 double gridFilterSize, PointCloudPtr& clusterCloud, OrientedPoints& distancePoints,
                 double meshVoxelSize, OrientedPoints& meshPoints,
                 const pcl::PointXYZRGBA& referencePoint) {
  kelvora::detail::prepareSection(runIndex, cluster, source, removeOutliers, applyGridFilter,
                                  suppressGridFilter, gridFilterSize, clusterCloud, distancePoints,
                                  meshVoxelSize, meshPoints, referencePoint);
}

// Paints each point red for a large value with positive sign, blue for a large value with negative
// sign, and green otherwise. Selection 0 shows both colours, 1 only blue and 2 only red; with
// another number every point turns green. Earlier colours are overwritten.
void colorPcBasedOnAbnormalities(std::vector<double>& values, PointCloudPtr& cloud,
                                 double threshold, std::vector<double>& signs,
                                 int abnormalitySelection) {
  const std::size_t n = cloud->size();
  // Longer vectors are accepted and their surplus ignored. Shorter ones must be refused here,
  // because the loop below indexes without a check.
  if (values.size() < n || signs.size() < n) {
    throw std::invalid_argument(
        "Kelvora colorPcBasedOnAbnormalities: " + std::to_string(values.size()) + " values and " +
        std::to_string(signs.size()) + " signs for " + std::to_string(n) + " points");
  }
  progressOut() << "colorPcAbnormalities start" << std::endl;
  progressOut() << "colorPcAbnormalities:  abnormalitySelection: " << abnormalitySelection
                << std::endl;
  if (n > 0) {
    // Each step writes only its own point and reads shared data that nobody changes, so no locking
    // is needed.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            auto& p = (*cloud)[i];
            const double s = signs[i];
            // The limit is twice the threshold and strict: with a threshold of 1.5, a value of 3.0
            // stays green and 3.1 is marked. The value is compared without taking its magnitude,
            // so the direction has to come from signs. NaN fails the test and is painted green.
            const bool abnormal = values[i] > 2.0 * threshold;
            const bool red =
                abnormal && s > 0.0 && (abnormalitySelection == 0 || abnormalitySelection == 2);
            const bool blue =
                abnormal && s < 0.0 && (abnormalitySelection == 0 || abnormalitySelection == 1);
            if (red) {
              paint(p, 255, 0, 0);
            } else if (blue) {
              paint(p, 0, 0, 255);
            } else {
              paint(p, 0, 255, 0);
            }
          }
        });
  }
  progressOut() << "colorPcAbnormalities end" << std::endl;
}

// Keeps one point from each occupied cube of edge cellSize, together with its paired data and in
// the original order. The list is replaced only at the end, so an exception on the way leaves it
// unchanged.
void downsampleCGAL(OrientedPoints& points, double cellSize) {
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(cellSize > 0.0) || !std::isfinite(cellSize)) {
    throw std::invalid_argument(
        "Kelvora downsampleCGAL: the cell size must be a positive finite length, got " +
        std::to_string(cellSize));
  }
  // The positions travel with their list index, so that the survivors can be
  // put back into their original relative order.
  using IndexedPosition = std::pair<Point3, std::size_t>;
  std::vector<IndexedPosition> indexed;
  indexed.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) indexed.emplace_back(points[i].first, i);
  // CGAL reorders the range and returns the end of the part to keep; entries from there on are the
  // removed ones.
  const auto end = CGAL::grid_simplify_point_set(
      indexed, cellSize,
      CGAL::parameters::point_map(CGAL::First_of_pair_property_map<IndexedPosition>()));
  std::vector<std::size_t> order;
  order.reserve(static_cast<std::size_t>(end - indexed.begin()));
  for (auto it = indexed.begin(); it != end; ++it) order.push_back(it->second);
  // Survivors with the indices 7, 2, 5 are put back as 2, 5, 7.
  std::sort(order.begin(), order.end());
  OrientedPoints kept;
  kept.reserve(order.size());
  for (const std::size_t i : order) kept.push_back(points[i]);
  points.swap(kept);
}
