/*
 * Measures the sections of a scan one after another and pools them into a single Sa, Sq, Svr
 * triple. The points of a section are copied out of the scan, cleaned and oriented, measured by
 * the global form stage or the local variogram stage, and then filed in the caller's lists. The
 * working vectors are shared by all sections, so a section has to be filed before the next one is
 * prepared. A normal return with `incomplete` false means that the pooled triple is in place.
 * Colouring points by a threshold and thinning oriented points stand apart from this path.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <CGAL/grid_simplify_point_set.h>
#include <CGAL/property_map.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cluster/sections.h"
#include "common/progress.h"
#include "kelvora/cluster.h"
#include "kelvora/variogram.h"
#include "variogram/cloud_preparation.h"

namespace {

using kelvora::detail::progressOut;

const std::string kRule(71, '#');

// Sums over every section's kept distances, so pooled Sa and Sq weigh each
// section by its number of points.
struct DistanceSums {
  // Sum of |d| in metres, the numerator of the pooled Sa.
  double absolute = 0.0;
  // Sum of d * d in square metres, from which the pooled Sq is taken.
  double squares = 0.0;
  // Number of distances added, held as a double so that the quotients need no cast.
  double count = 0.0;

  // Distances go in unfiltered, so a single NaN would turn both sums into NaN for the whole scan;
  // pass only distances that were kept.
  void add(const std::vector<double>& distances) {
    for (const double d : distances) {
      absolute += std::fabs(d);
      squares += d * d;
    }
    count += static_cast<double>(distances.size());
  }
};

// Sets the three colour channels and leaves alpha and the coordinates as they are.
void paint(pcl::PointXYZRGBA& p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  p.r = r;
  p.g = g;
  p.b = b;
}

}  // namespace

namespace kelvora::detail {

// Mean of the first lagCount classes, times 1000. A NaN class adds nothing to the sum but still
// counts in the divisor: 0.001, NaN and 0.003 give 0.004 / 3 * 1000, about 1.33, not 2. The vector
// must hold at least lagCount entries, and lagCount must be above 0, since 0 would divide 0 by 0.
double pooledSvr(const std::vector<double>& variogram, int lagCount) {
  double sum = 0.0;
  for (int m = 0; m < lagCount; ++m) {
    const double v = variogram[static_cast<std::size_t>(m)];
    if (!std::isnan(v)) sum += v;
  }
  return sum / static_cast<double>(lagCount) * 1000.0;
}

// Works on the caller's `roughness`, `localValues`, `distances`, `variogramHistory` and
// `resultCloud` by appending, so results of an earlier call stay in front. `runs` may be null;
// otherwise it receives the per-section sums, pair counts and point numbers, but only when every
// section has been evaluated.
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
    SectionRuns* runs) {
  // Any refusal leaves the calculation marked as not finished.
  incomplete = true;
  // The selector picks one parameter, 0 for Sa, 1 for Sq and 2 for Svr, and computeAll asks for
  // all three. A parameter not asked for stays 0 in the pooled triple.
  const bool wantSa = parameterSelector == 0 || computeAll;
  const bool wantSq = parameterSelector == 1 || computeAll;
  const bool wantSvr = parameterSelector == 2 || computeAll;
  // The local stage leaves pointDistances empty, so the distance count would stay 0 and the pooled
  // Sa and Sq would be 0 / 0.
  if (!useGlobalMeshing && (wantSa || wantSq)) {
    throw std::invalid_argument(
        "Kelvora RoughnessCalcCluster: Sa and Sq need the global meshing stage; the local "
        "variogram stage measures no distances");
  }
  // Without a section the pooled values would be 0 / 0 and a caller reading
  // the triple would take them for a measurement.
  if (clusters.empty()) {
    throw std::invalid_argument(
        "Kelvora RoughnessCalcCluster: no section to evaluate (every cluster of the scan had "
        "fewer than 5000 points, or the edge detection left none)");
  }
  if (!cloud) throw std::invalid_argument("Kelvora RoughnessCalcCluster: no cloud");
  progressOut() << "RoughnessCalcCluster start " << std::endl;
  PointCloudPtr clusterCloud(new PointCloud);
  // A negative lagCount fails here with the vector's length error.
  std::vector<double> sumVec(static_cast<std::size_t>(lagCount), 0.0);
  std::vector<double> CtrVec(static_cast<std::size_t>(lagCount), 0.0);
  std::vector<std::vector<double>> sumVecList;
  std::vector<std::vector<double>> CtrVecList;
  OrientedPoints meshPoints;
  OrientedPoints distancePoints;
  std::vector<double> pointVariogram;
  std::vector<double> pointDistances;
  DistanceSums sums;
  std::vector<std::size_t> kept;
  // Start of this call's entries in `roughness`. It is kept as an index because the global stage
  // appends a triple per section, which may reallocate the vector and would invalidate an
  // iterator.
  const std::size_t pooledAt = roughness.size();
  incomplete = true;
  int runIndex = 0;

  for (auto cluster = clusters.begin(); cluster != clusters.end(); ++cluster) {
    progressOut() << kelvora::detail::kMilestoneMark << "section "
                  << (cluster - clusters.begin()) + 1 << " of " << clusters.size() << ": "
                  << cluster->indices.size() << " points" << std::endl;
    // Leftovers of the previous section must not reach this one: the preparation fills the two
    // point lists, and clusterFinish appends the other two vectors to the caller's results.
    meshPoints.clear();
    distancePoints.clear();
    pointVariogram.clear();
    pointDistances.clear();
    clusterPrep(runIndex, cluster, cloud, outputDir, outputName, removeOutliers, applyGridFilter,
                suppressGridFilter, gridFilterSize, clusterCloud, distancePoints, meshVoxelSize,
                meshPoints, referencePoint);
    if (useGlobalMeshing) {
      const int result = globalMeshingVariogram(
          clusterCloud, meshPoints, distancePoints, useBezierMesh, runIndex, outputDir,
          outputName, remeshSize, pointDistances, startTime, pointVariogram, variogram, sumVec,
          CtrVec, lagCount, lagWidth, incomplete, roughness, useLocalGauss, useGaussGridMesh,
          parameterSelector, computeAll, longCutOff, shortCutOff);
      // Stops at the first section the global stage does not finish. Sections filed before it stay
      // in the caller's lists, but no pooled triple is inserted and `runs` is not filled.
      if (incomplete) return result;
      sums.add(pointDistances);
      // Here the number kept is that of the valid distances; in the local branch it is that of the
      // prepared points, as no distance is measured there.
      kept.push_back(pointDistances.size());
    } else {
      pointVariogram = calcVariogramFromPCParallel_local(distancePoints, variogram, sumVec,
                                                         CtrVec, lagCount, lagWidth, false);
      kept.push_back(distancePoints.size());
    }
    // Copies the section's sums and counts into the lists that the pooling reads later, and
    // increments runIndex for the next section.
    clusterFinish(clusterCloud, resultCloud, sumVecList, sumVec, CtrVecList, CtrVec,
                  variogramHistory, variogram, pointVariogram, runIndex, localValues, distances,
                  pointDistances, parameterSelector);
  }

  // The pooled triple goes in front of the sections' own triples, so that
  // indices 0 to 2 (from where the vector started) report the whole scan.
  std::vector<double> pooled(3, 0.0);
  // Pooling weighs points, not sections. With distances 0.001 and -0.001 m in one section and
  // 0.004 m in another, Sa is 0.006 / 3 = 0.002 m, or 2000 micrometres, whereas the mean of the
  // two section values would be 2500. The factor 1000000 turns metres into micrometres.
  if (wantSa) pooled[0] = sums.absolute / sums.count * 1000000.0;
  // The root is taken after pooling the squares: the same three distances give sqrt(0.000018 / 3),
  // about 0.00245 m or 2449 micrometres.
  if (wantSq) pooled[1] = std::sqrt(sums.squares / sums.count) * 1000000.0;
  // Svr is rebuilt from the class sums and pair counts of all sections, not averaged from their
  // Svr values. `variogram` held the last section's classes until here and now receives the pooled
  // ones. With lagCount 0 there is no class to average and Svr stays 0.
  if (wantSvr && lagCount > 0) {
    poolVariogram(sumVecList, CtrVecList, lagCount, variogram);
    pooled[2] = pooledSvr(variogram, lagCount);
  }
  roughness.insert(roughness.begin() + static_cast<std::ptrdiff_t>(pooledAt), pooled.begin(),
                   pooled.end());

  if (runs != nullptr) {
    runs->sumVecList = sumVecList;
    runs->CtrVecList = CtrVecList;
    runs->keptPoints = kept;
  }
  incomplete = false;
  progressOut() << "RoughnessCalcCluster end " << std::endl;
  return 0;
}

}  // namespace kelvora::detail

// Runs the evaluation without asking for the per-section records, hence the null last argument.
int RoughnessCalcCluster(
    std::vector<pcl::PointIndices>& clusters, PointCloudPtr& cloud, std::string& outputDir,
    std::string& outputName, bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
    double gridFilterSize, double meshVoxelSize, pcl::PointXYZRGBA& referencePoint,
    bool useGlobalMeshing, bool useBezierMesh, double remeshSize,
    std::chrono::steady_clock::time_point& startTime, std::vector<double>& variogram,
    int lagCount, double lagWidth, std::vector<std::vector<double>>& variogramHistory,
    PointCloudPtr& resultCloud, std::vector<double>& localValues, std::vector<double>& distances,
    bool& incomplete, bool useLocalGauss, bool useGaussGridMesh, std::vector<double>& roughness,
    int parameterSelector, bool computeAll, double longCutOff, double shortCutOff) {
  return kelvora::detail::roughnessOfSections(
      clusters, cloud, outputDir, outputName, removeOutliers, applyGridFilter,
      suppressGridFilter, gridFilterSize, meshVoxelSize, referencePoint, useGlobalMeshing,
      useBezierMesh, remeshSize, startTime, variogram, lagCount, lagWidth, variogramHistory,
      resultCloud, localValues, distances, incomplete, useLocalGauss, useGaussGridMesh, roughness,
      parameterSelector, computeAll, longCutOff, shortCutOff, nullptr);
}

// Works on a copy of the section's points, so `source` is only read. `clusterCloud` gets its new
// content at the very end, and an exception on the way leaves it as it was. An index listed twice
// yields the point twice.
void clusterPrep(int runIndex, std::vector<pcl::PointIndices>::iterator& cluster,
                 PointCloudPtr& source, std::string& /*outputDir*/, std::string& /*outputName*/,
                 bool removeOutliers, bool applyGridFilter, bool suppressGridFilter,
                 double gridFilterSize, PointCloudPtr& clusterCloud,
                 OrientedPoints& distancePoints, double meshVoxelSize,
                 OrientedPoints& meshPoints, const pcl::PointXYZRGBA& referencePoint) {
  if (!source || !clusterCloud) {
    throw std::invalid_argument("Kelvora clusterPrep: the source and the receiving cloud must "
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
  working->is_dense = true;

  kelvora::detail::PreparationSteps steps;
  steps.removeOutliers = removeOutliers;
  steps.applyGridFilter = applyGridFilter;
  steps.suppressGridFilter = suppressGridFilter;
  // One flag drives two steps: suppressing the grid filter also asks for the edge-marked points to
  // be dropped.
  steps.dropEdgeMarkedPoints = suppressGridFilter;
  steps.gridFilterSize = gridFilterSize;
  steps.meshVoxelSize = meshVoxelSize;
  steps.stage = "clusterPrep";
  // Needs the copied points, because the voxel size is checked against this section and not the
  // whole scan. It comes before the preparation, so an unsuitable size is refused before the
  // costly work starts.
  const float leaf = kelvora::detail::checkedMeshVoxelLeaf(*working, steps);

  auto& out = progressOut();
  out << kRule << std::endl;
  out << "clusterPrep start  j: " << runIndex << std::endl;
  kelvora::detail::prepareOrientedPoints(working, referencePoint, meshPoints, distancePoints,
                                         steps, leaf);
  *clusterCloud = std::move(*working);
  out << "clusterPrep end" << runIndex << std::endl;
  out << kRule << std::endl;
}

// Paints every point red, blue or green, overwriting its earlier colour. Selection 0 shows both
// signs, 1 only the negative ones in blue, 2 only the positive ones in red; with another number
// all points turn green. A sign of 0 gives green too.
void colorPcBasedOnAbnormalities(std::vector<double>& values, PointCloudPtr& cloud,
                                 double threshold, std::vector<double>& signs,
                                 int abnormalitySelection) {
  const std::size_t n = cloud->size();
  if (values.size() < n || signs.size() < n) {
    throw std::invalid_argument("Kelvora colorPcBasedOnAbnormalities: " +
                                std::to_string(values.size()) + " values and " +
                                std::to_string(signs.size()) + " signs for " + std::to_string(n) +
                                " points");
  }
  progressOut() << "colorPcAbnormalities start" << std::endl;
  progressOut() << "colorPcAbnormalities:  abnormalitySelection: " << abnormalitySelection
                << std::endl;
  if (n > 0) {
    // Each pass of the loop writes only its own point and just reads the two vectors, so the
    // threads need no lock.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          auto& p = (*cloud)[i];
                          const double s = signs[i];
                          // The limit is twice the threshold and is itself not abnormal: with
                          // threshold 0.5, a value of 1.0 stays green and 1.2 counts. A NaN value
                          // fails the comparison and also ends up green.
                          const bool abnormal = values[i] > 2.0 * threshold;
                          const bool red = abnormal && s > 0.0 &&
                                           (abnormalitySelection == 0 || abnormalitySelection == 2);
                          const bool blue = abnormal && s < 0.0 &&
                                            (abnormalitySelection == 0 || abnormalitySelection == 1);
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

// Thins the list to one point per occupied cubic cell. Survivors are original entries with their
// own position and normal, not averages.
void downsampleCGAL(OrientedPoints& points, double cellSize) {
  // The negated comparison also catches NaN, which `cellSize <= 0.0` would let through.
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
  // CGAL packs the survivors at the front and returns the end of that range; what follows it is to
  // be discarded.
  const auto end = CGAL::grid_simplify_point_set(
      indexed, cellSize,
      CGAL::parameters::point_map(CGAL::First_of_pair_property_map<IndexedPosition>()));
  std::vector<std::size_t> order;
  order.reserve(static_cast<std::size_t>(end - indexed.begin()));
  for (auto it = indexed.begin(); it != end; ++it) order.push_back(it->second);
  // The survivors need not come back in list order; indices 4, 0, 2 become 0, 2, 4 here.
  std::sort(order.begin(), order.end());
  OrientedPoints kept;
  kept.reserve(order.size());
  for (const std::size_t i : order) kept.push_back(points[i]);
  // `points` is untouched until this swap, so an exception further up leaves the caller's list
  // whole.
  points.swap(kept);
}
