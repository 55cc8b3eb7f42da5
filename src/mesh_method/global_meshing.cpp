/*
 * Measures how far points lie from a form surface and reduces the distances to three roughness
 * values. globalMeshing does the work: it either takes local Gaussian heights, or builds a form
 * with buildForm, gets the distances to it through a search tree and drops points without a valid
 * distance. Points, projections and distances are parallel lists, filtered together so that one
 * index means one point in all of them. globalMeshingVariogram moves a caller's separate vectors
 * into the run's records and back, while globalMeshingOfRun works on the records directly and also
 * has the form traced.
 */
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pcl/common/pca.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/diagnostics_sink.h"
#include "common/height_moments.h"
#include "common/progress.h"
#include "kelvora/variogram.h"
#include "mesh_method/form_holes.h"
#include "mesh_method/height_field_form.h"
#include "mesh_method/mesh_method.h"
#include "mesh_method/remeshing.h"

namespace {

using kelvora::detail::FormTrace;
using kelvora::detail::MeshMethodRun;
using kelvora::detail::MeshMethodSettings;
using kelvora::detail::progressOut;
using kelvora::detail::RunLists;

pcl::PointXYZRGBA cloudPointOf(const std::pair<Point3, Vector3>& oriented) {
  return makeCloudPoint(static_cast<float>(oriented.first.x()),
                        static_cast<float>(oriented.first.y()),
                        static_cast<float>(oriented.first.z()));
}

// 1.0 and -1.0 mark points without a valid distance; NaN counts as valid.
bool isValidDistance(double d) { return d != 1.0 && d != -1.0; }

// The points of the Gaussian grid form carry no normal of their own. The
// form's third principal axis stands in for it, turned towards the side the
// measured normals point to, so the distances keep their sign relative to the
// form and the border test still sees a direction.
Vector3 gaussFormNormal(const OrientedPoints& meshPoints, const OrientedPoints& measured) {
  PointCloudPtr cloud(new PointCloud);
  cloud->reserve(meshPoints.size());
  for (const auto& p : meshPoints) cloud->push_back(cloudPointOf(p));
  pcl::PCA<pcl::PointXYZRGBA> pca;
  pca.setInputCloud(cloud);
  // PCL orders the axes by falling variance, so column 2 is the direction in which the points
  // spread least.
  const Eigen::Vector3f axis = pca.getEigenVectors().col(2);
  Vector3 normal(axis.x(), axis.y(), axis.z());
  Vector3 measuredSum(0.0, 0.0, 0.0);
  for (const auto& p : measured) measuredSum = measuredSum + p.second;
  // A negative scalar product means the axis points against the measured normals. If those cancel
  // out to zero, the axis keeps the sign the PCA gave it.
  if (normal * measuredSum < 0.0) normal = -normal;
  return normal;
}

// The per-lag outputs must hold lagCount entries; a shorter vector from a
// caller is grown rather than written past.
void growToLagCount(std::vector<double>& values, int lagCount) {
  // The sign is tested before the cast, as a negative count would turn into a huge size. With
  // lagCount = 20 a vector of 5 gains 15 zeros, and one of 30 keeps its length.
  if (lagCount > 0 && values.size() < static_cast<std::size_t>(lagCount)) {
    values.resize(static_cast<std::size_t>(lagCount), 0.0);
  }
}

// Writes entry 0 only and leaves an empty vector alone. When both mean heights are computed, the
// root mean square's sum and count replace those of the arithmetic mean.
void storeStatistic(std::vector<double>& sumVec, std::vector<double>& CtrVec, double sum,
                    double count) {
  if (!CtrVec.empty()) CtrVec[0] = count;
  if (!sumVec.empty()) sumVec[0] = sum;
}

double arithmeticMeanHeight(const std::vector<double>& d, std::vector<double>& sumVec,
                            std::vector<double>& CtrVec) {
  const kelvora::detail::HeightMoments moments = kelvora::detail::heightMoments(d);
  storeStatistic(sumVec, CtrVec, moments.absSum, static_cast<double>(moments.count));
  // The factor turns metres into micrometres: 0.0000025 becomes 2.5.
  return moments.sa() * 1000000.0;
}

double rootMeanSquareHeight(const std::vector<double>& d, std::vector<double>& sumVec,
                            std::vector<double>& CtrVec) {
  // Only the first ten distances are printed; the moments below take in the whole vector.
  for (std::size_t j = 0; j < d.size() && j < 10; ++j) {
    progressOut() << "dist[j]: " << d[j] << "   pow(dist[j], 2): " << d[j] * d[j] << std::endl;
  }
  const kelvora::detail::HeightMoments moments = kelvora::detail::heightMoments(d);
  const double sum = moments.sum2;
  const double count = static_cast<double>(moments.count);
  storeStatistic(sumVec, CtrVec, sum, count);
  const double sq = moments.sq() * 1000000.0;
  progressOut() << "CtrVec[0]: " << count << std::endl;
  progressOut() << "sumVec[0]: " << sum << std::endl;
  progressOut() << "sq: " << sq << std::endl;
  return sq;
}

// The advancing-front form, or with `withoutHoles` the triangulation in the
// points' plane where they are a height field, else the advancing-front form
// with its holes closed; the closing is recorded in `trace` (may be null).
SurfaceMesh reconstructForm(OrientedPoints& meshPoints, bool withoutHoles, FormTrace* trace) {
  if (!withoutHoles) return kelvora::detail::denseForm(SurfaceMesh(), meshPoints);
  std::optional<SurfaceMesh> heightField = kelvora::detail::heightFieldForm(meshPoints);
  SurfaceMesh form = heightField ? std::move(*heightField)
                                 : kelvora::detail::denseForm(SurfaceMesh(), meshPoints);
  // Runs on either kind of form. heightFieldForm has already called closeHoles on its own result,
  // so for a height field this counts only holes closed by the second pass.
  const std::size_t closed = kelvora::detail::closeHoles(form);
  if (trace != nullptr) {
    // Moving the mesh out above leaves the optional engaged, so has_value() still tells which way
    // the form was built. The flag stays set once any run has set it.
    trace->heightField = trace->heightField || heightField.has_value();
    trace->closedHoles += closed;
  }
  return form;
}

// The form the run's settings ask for; the Gaussian grid form replaces the
// distance points by the smoothed measured points.
SurfaceMesh buildForm(RunLists& lists, const MeshMethodSettings& s, FormTrace* trace) {
  // Tested first, so this setting wins over the Gaussian grid. When the call returns, the form is
  // an empty mesh, which is why the code using the tree asks whether it is empty.
  if (s.useBezierMesh) {
    kelvora::detail::bezierFormDisabled();
    return SurfaceMesh();
  }
  if (s.useGaussGridMesh) {
    PointCloudPtr measured(new PointCloud);
    measured->reserve(lists.distancePoints.size());
    for (const auto& p : lists.distancePoints) measured->push_back(cloudPointOf(p));
    SurfaceMesh form = kelvora::detail::gaussGridForm(lists.meshPoints, measured, SurfaceMesh(),
                                                      s.longCutOff, s.shortCutOff,
                                                      s.diagnostics);
    // Must come before the clear() below, since the side of the normal is taken from the measured
    // normals in that list.
    const Vector3 normal = gaussFormNormal(lists.meshPoints, lists.distancePoints);
    lists.distancePoints.clear();
    lists.distancePoints.reserve(measured->size());
    // gaussGridForm has cut `measured` to the area of the smoothed grid, so the list can come out
    // shorter than it went in.
    for (const auto& p : measured->points) {
      lists.distancePoints.emplace_back(Point3(p.x, p.y, p.z), normal);
    }
    return form;
  }
  SurfaceMesh form = reconstructForm(lists.meshPoints, s.formWithoutHoles, trace);
  SurfaceMesh remeshed = kelvora::detail::remeshForm(form, s.remeshSize);
  if (trace != nullptr) {
    trace->meshPoints += lists.meshPoints.size();
    trace->facets += remeshed.size_of_facets();
  }
  return remeshed;
}

// Kept points (valid distances) whose closest point on `form` lies on the rim
// of a hole inside it; the holes are added to the trace's count.
std::size_t countKeptNearHoles(SurfaceMesh& form, const FormTree& tree,
                               const OrientedPoints& points, const std::vector<double>& distances,
                               FormTrace& trace) {
  // Building the test renumbers the ids of `form`, hence the non-const mesh. The facets themselves
  // stay, so the handles stored in `tree` still fit.
  const kelvora::detail::HoleBorderTest rims(form);
  trace.holes += rims.holes();
  if (rims.holes() == 0 || tree.empty()) return 0;
  // One byte per point lets the parallel tasks write their flags independently; std::vector<bool>
  // packs several flags into shared storage and would make these writes race.
  std::vector<unsigned char> nearHole(points.size(), 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        // distances[i] must belong to points[i], so this has to run on the
                        // unfiltered lists.
                        if (!isValidDistance(distances[i])) continue;
                        const auto closest = tree.closest_point_and_primitive(points[i].first);
                        nearHole[i] = rims.onHoleBorder(closest.first, closest.second) ? 1 : 0;
                      }
                    });
  std::size_t count = 0;
  for (const unsigned char flag : nearHole) count += flag;
  return count;
}

// The distance file holds the projections with z replaced by the distance.
PointCloud distanceFileCloud(const PointCloud& projections, const std::vector<double>& distances) {
  // Works on a copy, because the projections' own heights are still needed for the variogram.
  // `distances` must hold at least one entry per projection.
  PointCloud file = projections;
  for (std::size_t i = 0; i < file.size(); ++i) file[i].z = static_cast<float>(distances[i]);
  return file;
}

}  // namespace

namespace {

// globalMeshingVariogram's work on one run's lists with the run's settings;
// the form is recorded in `trace` (null: not recorded).
void globalMeshing(PointCloudPtr& cloud, RunLists& lists, MeshMethodRun& run, FormTrace* trace) {
  const MeshMethodSettings& s = run.settings;
  kelvora::detail::DiagnosticsSink* const diagnostics = s.diagnostics;
  OrientedPoints& distancePoints = lists.distancePoints;
  std::vector<double>& pointDistances = lists.pointDistances;
  progressOut() << "globalMeshingVariogram start" << std::endl;
  const auto start = std::chrono::steady_clock::now();
  growToLagCount(run.variogram, s.lagCount);
  growToLagCount(lists.classSums, s.lagCount);
  growToLagCount(lists.classPairs, s.lagCount);

  PointCloudPtr distanceCloud(new PointCloud);
  // 1.0 is a mark for "no valid distance", so a point whose entry is never written drops out in
  // the filter of the form branch.
  std::vector<double> distanceValues(distancePoints.size(), 1.0);

  if (s.useLocalGauss) {
    for (const auto& p : distancePoints) distanceCloud->push_back(cloudPointOf(p));
    lists.pointValues = kelvora::detail::localGaussHeights(
        distancePoints, distanceCloud, distanceValues, s.shortCutOff, s.longCutOff);
    // Replaces the whole list without filtering, unlike the form branch, which appends valid
    // distances only.
    pointDistances = distanceValues;
  } else {
    // Stays true if anything below throws, and is cleared only after the roughness values are
    // stored.
    run.incomplete = true;
    SurfaceMesh form = buildForm(lists, s, trace);
    // buildForm may have replaced distancePoints by a shorter list, so the distances are sized
    // anew before they are paired by index.
    distanceValues.assign(distancePoints.size(), 1.0);
    const std::size_t count = distancePoints.size();

    // The tree refers to the facets of `form`, so the mesh must stay alive and keep its facets
    // until the last query.
    FormTree tree(faces(form).first, faces(form).second, form);
    if (!tree.empty()) tree.accelerate_distance_queries();

    cloud->clear();
    for (const auto& p : distancePoints) {
      // One cloud point for each distance point, in the same order; after parallelDistances this
      // cloud is read as the projections.
      distanceCloud->push_back(cloudPointOf(p));
      cloud->push_back(cloudPointOf(p));
    }

    kelvora::detail::parallelDistances(distanceValues, distancePoints, distanceCloud, &tree, count,
                                       diagnostics);
    if (trace != nullptr) {
      // Needs the complete lists, so it stands before the filter below shortens distancePoints.
      trace->keptNearHole += countKeptNearHoles(form, tree, distancePoints, distanceValues, *trace);
    }
    // The sink writes the file while the kept points' variogram runs.
    if (diagnostics != nullptr && diagnostics->wantsDistances()) {
      // The sink gets a cloud of its own, so distanceCloud can be cleared and refilled while the
      // file is being written.
      diagnostics->distances(lists.runIndex, distanceFileCloud(*distanceCloud, distanceValues));
    }
    kelvora::detail::stagedColouringLines();

    cloud->clear();
    // Takes the points over so that distancePoints can be refilled with the kept ones; the clear()
    // brings the moved-from vector to a known empty state.
    const OrientedPoints measured = std::move(distancePoints);
    distancePoints.clear();
    const PointCloud projections = *distanceCloud;
    distanceCloud->clear();
    for (std::size_t i = 0; i < projections.size(); ++i) {
      const double d = distanceValues[i];
      // Skipping here keeps the lists in step: distances 0.0002, 1.0 and -0.0001 leave points 0
      // and 2 in the clouds, in distancePoints and in pointDistances.
      if (!isValidDistance(d)) continue;
      distanceCloud->push_back(projections[i]);
      // Appends, so pointDistances must come in empty for its indices to match those of
      // distanceCloud.
      pointDistances.push_back(d);
      distancePoints.push_back(measured[i]);
      cloud->push_back(cloudPointOf(measured[i]));
    }
    kelvora::detail::stagedColouringLines();
    if (diagnostics != nullptr) diagnostics->keptPoints(*distanceCloud);
  }

  double sa = 0.0;
  double sq = 0.0;
  double svr = 0.0;
  const int selector = s.parameterSelector;
  // Selector 0, 1 or 2 asks for one value and computeAll for all three. A value not asked for
  // stays 0.0 and is still stored, which keeps the positions fixed.
  if (selector == 0 || s.computeAll) {
    sa = arithmeticMeanHeight(pointDistances, lists.classSums, lists.classPairs);
  }
  if (selector == 1 || s.computeAll) {
    sq = rootMeanSquareHeight(pointDistances, lists.classSums, lists.classPairs);
  }
  if (selector == 2 || s.computeAll) {
    svr = kelvora::detail::globalHeightVariogram(lists.pointValues, distanceCloud, pointDistances,
                                                 run.variogram, lists.classSums, lists.classPairs,
                                                 s.lagCount, s.lagWidth) *
          1000.0;
  }

  // Waits until the statistics are done, so that the file writing can overlap with them.
  if (diagnostics != nullptr) diagnostics->finishWrites();

  std::vector<double>& roughness = run.roughness;
  progressOut() << "SaSqSvr.size(): " << roughness.size() << std::endl;
  progressOut() << "sq: " << sq << std::endl;
  // The three values are appended in a fixed order. The lines below print entries 0 to 2, which
  // are this run's values when the vector came in empty.
  roughness.push_back(sa);
  roughness.push_back(sq);
  roughness.push_back(svr);
  progressOut() << "Sa: " << roughness[0] << std::endl;
  progressOut() << "Sq: " << roughness[1] << std::endl;
  progressOut() << "Svr: " << roughness[2] << std::endl;

  run.incomplete = false;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The integer division drops fractions: 1999999 ns prints as 1 ms.
  progressOut() << "Time for code execution globalMeshingVariogram= "
                << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000
                << "[ms]" << std::endl;
}

}  // namespace

int globalMeshingVariogram(PointCloudPtr& cloud, OrientedPoints& meshPoints,
                           OrientedPoints& distancePoints, bool useBezierMesh, int runIndex,
                           std::string& outputDir, std::string& outputName, double remeshSize,
                           std::vector<double>& pointDistances,
                           std::chrono::steady_clock::time_point& /*startTime*/,
                           std::vector<double>& pointVariogram, std::vector<double>& variogram,
                           std::vector<double>& sumVec, std::vector<double>& CtrVec,
                           int lagCount, double lagWidth, bool& incomplete,
                           std::vector<double>& roughness, bool useLocalGauss,
                           bool useGaussGridMesh, int parameterSelector, bool computeAll,
                           double longCutOff, double shortCutOff) {
  kelvora::detail::DiagnosticsSink diagnostics =
      kelvora::detail::DiagnosticsSink::legacy(outputDir, outputName);
  MeshMethodRun run;
  MeshMethodSettings& s = run.settings;
  setExportedVariogramSettings(s, useBezierMesh, remeshSize, lagCount, lagWidth, useLocalGauss,
                               useGaussGridMesh, parameterSelector, computeAll, longCutOff,
                               shortCutOff);
  // `s` refers to run.settings, so this hands the sink to the run. The run only borrows it; the
  // sink must outlive the call to globalMeshing.
  s.diagnostics = &diagnostics;

  // The caller's lists are moved into the records and back, also when the
  // stage throws, so they end as the stage left them, as if it had worked on
  // them directly.
  RunLists lists(0);
  lists.meshPoints = std::move(meshPoints);
  lists.distancePoints = std::move(distancePoints);
  lists.pointDistances = std::move(pointDistances);
  lists.pointValues = std::move(pointVariogram);
  lists.classSums = std::move(sumVec);
  lists.classPairs = std::move(CtrVec);
  lists.runIndex = runIndex;
  run.variogram = std::move(variogram);
  run.roughness = std::move(roughness);
  run.incomplete = incomplete;
  // Captures by reference and moves the records out, so it is called once on either path, after
  // the stage has ended.
  const auto handBack = [&] {
    meshPoints = std::move(lists.meshPoints);
    distancePoints = std::move(lists.distancePoints);
    pointDistances = std::move(lists.pointDistances);
    pointVariogram = std::move(lists.pointValues);
    sumVec = std::move(lists.classSums);
    CtrVec = std::move(lists.classPairs);
    variogram = std::move(run.variogram);
    roughness = std::move(run.roughness);
    incomplete = run.incomplete;
  };
  try {
    // A null trace means that no form data is recorded and the search for points near holes is
    // skipped.
    globalMeshing(cloud, lists, run, nullptr);
  } catch (...) {
    handBack();
    throw;
  }
  handBack();
  // Errors leave as exceptions, so a normal return yields 0.
  return 0;
}

namespace kelvora::detail {

// The run brings its own settings and sink. The counts in run.form are added to, not reset, so
// repeated calls on one run sum up.
void globalMeshingOfRun(PointCloudPtr& runCloud, RunLists& lists, MeshMethodRun& run) {
  globalMeshing(runCloud, lists, run, &run.form);
}

}  // namespace kelvora::detail
