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

namespace {

using kelvora::detail::progressOut;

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
  const Eigen::Vector3f axis = pca.getEigenVectors().col(2);
  Vector3 normal(axis.x(), axis.y(), axis.z());
  Vector3 measuredSum(0.0, 0.0, 0.0);
  for (const auto& p : measured) measuredSum = measuredSum + p.second;
  if (normal * measuredSum < 0.0) normal = -normal;
  return normal;
}

// The per-lag outputs must hold lagCount entries; a shorter vector from a
// caller is grown rather than written past.
void growToLagCount(std::vector<double>& values, int lagCount) {
  if (lagCount > 0 && values.size() < static_cast<std::size_t>(lagCount)) {
    values.resize(static_cast<std::size_t>(lagCount), 0.0);
  }
}

void storeStatistic(std::vector<double>& sumVec, std::vector<double>& CtrVec, double sum,
                    double count) {
  if (!CtrVec.empty()) CtrVec[0] = count;
  if (!sumVec.empty()) sumVec[0] = sum;
}

double arithmeticMeanHeight(const std::vector<double>& d, std::vector<double>& sumVec,
                            std::vector<double>& CtrVec) {
  const kelvora::detail::HeightMoments moments = kelvora::detail::heightMoments(d);
  storeStatistic(sumVec, CtrVec, moments.absSum, static_cast<double>(moments.count));
  return moments.sa() * 1000000.0;
}

double rootMeanSquareHeight(const std::vector<double>& d, std::vector<double>& sumVec,
                            std::vector<double>& CtrVec) {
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

// The form choice of a run, and where to record what the form was (null for
// the exported stage, which keeps the advancing-front form).
struct FormChoice {
  bool withoutHoles = false;
  kelvora::detail::FormTrace* trace = nullptr;
};

// The name arguments the exported form stages take and do not read.
std::string unusedName() { return std::string(); }

// The advancing-front form, or with `withoutHoles` the triangulation in the
// points' plane where they are a height field, else the advancing-front form
// with its holes closed.
SurfaceMesh reconstructForm(OrientedPoints& meshPoints, int runIndex, const FormChoice& choice) {
  if (!choice.withoutHoles) {
    return createDenseMesh(SurfaceMesh(), meshPoints, runIndex, unusedName(), unusedName());
  }
  std::optional<SurfaceMesh> heightField = kelvora::detail::heightFieldForm(meshPoints);
  SurfaceMesh form = heightField
                         ? std::move(*heightField)
                         : createDenseMesh(SurfaceMesh(), meshPoints, runIndex, unusedName(),
                                           unusedName());
  const std::size_t closed = kelvora::detail::closeHoles(form);
  if (choice.trace != nullptr) {
    choice.trace->heightField = choice.trace->heightField || heightField.has_value();
    choice.trace->closedHoles += closed;
  }
  return form;
}

SurfaceMesh buildForm(OrientedPoints& meshPoints, OrientedPoints& distancePoints,
                      bool useBezierMesh, bool useGaussGridMesh, int runIndex, double remeshSize,
                      double longCutOff, double shortCutOff, const FormChoice& choice,
                      kelvora::detail::DiagnosticsSink* diagnostics) {
  if (useBezierMesh) {
    createMeshBezier(meshPoints, runIndex, unusedName(), unusedName(), remeshSize);
    return SurfaceMesh();
  }
  if (useGaussGridMesh) {
    PointCloudPtr measured(new PointCloud);
    measured->reserve(distancePoints.size());
    for (const auto& p : distancePoints) measured->push_back(cloudPointOf(p));
    SurfaceMesh form = kelvora::detail::gaussGridForm(meshPoints, measured, SurfaceMesh(),
                                                      runIndex, longCutOff, shortCutOff,
                                                      diagnostics);
    const Vector3 normal = gaussFormNormal(meshPoints, distancePoints);
    distancePoints.clear();
    distancePoints.reserve(measured->size());
    for (const auto& p : measured->points) {
      distancePoints.emplace_back(Point3(p.x, p.y, p.z), normal);
    }
    return form;
  }
  SurfaceMesh form = reconstructForm(meshPoints, runIndex, choice);
  SurfaceMesh remeshed = remesh(form, runIndex, remeshSize, unusedName(), unusedName(), false);
  if (choice.trace != nullptr) {
    choice.trace->meshPoints += meshPoints.size();
    choice.trace->facets += remeshed.size_of_facets();
  }
  return remeshed;
}

// Kept points (valid distances) whose closest point on `form` lies on the rim
// of a hole inside it; the holes are added to the trace's count.
std::size_t countKeptNearHoles(SurfaceMesh& form, const FormTree& tree,
                               const OrientedPoints& points, const std::vector<double>& distances,
                               kelvora::detail::FormTrace& trace) {
  const kelvora::detail::HoleBorderTest rims(form);
  trace.holes += rims.holes();
  if (rims.holes() == 0 || tree.empty()) return 0;
  std::vector<unsigned char> nearHole(points.size(), 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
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
  PointCloud file = projections;
  for (std::size_t i = 0; i < file.size(); ++i) file[i].z = static_cast<float>(distances[i]);
  return file;
}

}  // namespace

namespace {

// globalMeshingVariogram's work, with the form chosen by `choice`.
int globalMeshing(PointCloudPtr& cloud, OrientedPoints& meshPoints,
                  OrientedPoints& distancePoints, bool useBezierMesh, int runIndex,
                  double remeshSize, std::vector<double>& pointDistances,
                  std::vector<double>& pointVariogram, std::vector<double>& variogram,
                  std::vector<double>& sumVec, std::vector<double>& CtrVec, int lagCount,
                  double lagWidth, bool& incomplete,
                  std::vector<double>& roughness, bool useLocalGauss, bool useGaussGridMesh,
                  int parameterSelector, bool computeAll, double longCutOff, double shortCutOff,
                  const FormChoice& choice, kelvora::detail::DiagnosticsSink* diagnostics) {
  progressOut() << "globalMeshingVariogram start" << std::endl;
  const auto start = std::chrono::steady_clock::now();
  growToLagCount(variogram, lagCount);
  growToLagCount(sumVec, lagCount);
  growToLagCount(CtrVec, lagCount);

  PointCloudPtr distanceCloud(new PointCloud);
  std::vector<double> distanceValues(distancePoints.size(), 1.0);

  if (useLocalGauss) {
    for (const auto& p : distancePoints) distanceCloud->push_back(cloudPointOf(p));
    std::vector<double> unused;
    pointVariogram = calcDistFromLocalGauss(
        distancePoints, distanceCloud, distanceValues, distancePoints.size(), unused, unused,
        unused, lagCount, lagWidth, unusedName(), unusedName(), runIndex, shortCutOff,
        longCutOff);
    pointDistances = distanceValues;
  } else {
    incomplete = true;
    SurfaceMesh form = buildForm(meshPoints, distancePoints, useBezierMesh, useGaussGridMesh,
                                 runIndex, remeshSize, longCutOff, shortCutOff, choice,
                                 diagnostics);
    distanceValues.assign(distancePoints.size(), 1.0);
    const std::size_t count = distancePoints.size();

    FormTree tree(faces(form).first, faces(form).second, form);
    if (!tree.empty()) tree.accelerate_distance_queries();

    cloud->clear();
    for (const auto& p : distancePoints) {
      distanceCloud->push_back(cloudPointOf(p));
      cloud->push_back(cloudPointOf(p));
    }

    kelvora::detail::parallelDistances(distanceValues, distancePoints, distanceCloud, &tree, count,
                                       diagnostics);
    if (choice.trace != nullptr) {
      choice.trace->keptNearHole +=
          countKeptNearHoles(form, tree, distancePoints, distanceValues, *choice.trace);
    }
    // The sink writes the file while the kept points' variogram runs.
    if (diagnostics != nullptr && diagnostics->wantsDistances()) {
      diagnostics->distances(runIndex, distanceFileCloud(*distanceCloud, distanceValues));
    }
    colorPcBasedOnDist(distanceValues, cloud, unusedName(), 1);

    cloud->clear();
    const OrientedPoints measured = std::move(distancePoints);
    distancePoints.clear();
    const PointCloud projections = *distanceCloud;
    distanceCloud->clear();
    for (std::size_t i = 0; i < projections.size(); ++i) {
      const double d = distanceValues[i];
      if (!isValidDistance(d)) continue;
      distanceCloud->push_back(projections[i]);
      pointDistances.push_back(d);
      distancePoints.push_back(measured[i]);
      cloud->push_back(cloudPointOf(measured[i]));
    }
    colorPcBasedOnDist(pointDistances, cloud, unusedName(), 2);
    if (diagnostics != nullptr) diagnostics->keptPoints(*distanceCloud);
  }

  double sa = 0.0;
  double sq = 0.0;
  double svr = 0.0;
  if (parameterSelector == 0 || computeAll) sa = arithmeticMeanHeight(pointDistances, sumVec, CtrVec);
  if (parameterSelector == 1 || computeAll) sq = rootMeanSquareHeight(pointDistances, sumVec, CtrVec);
  if (parameterSelector == 2 || computeAll) {
    svr = calcVariogramFromPCParallel(pointVariogram, distanceCloud, pointDistances, variogram,
                                      sumVec, CtrVec, lagCount, lagWidth) *
          1000.0;
  }

  if (diagnostics != nullptr) diagnostics->finishWrites();

  progressOut() << "SaSqSvr.size(): " << roughness.size() << std::endl;
  progressOut() << "sq: " << sq << std::endl;
  roughness.push_back(sa);
  roughness.push_back(sq);
  roughness.push_back(svr);
  progressOut() << "Sa: " << roughness[0] << std::endl;
  progressOut() << "Sq: " << roughness[1] << std::endl;
  progressOut() << "Svr: " << roughness[2] << std::endl;

  incomplete = false;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  progressOut() << "Time for code execution globalMeshingVariogram= "
                << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000
                << "[ms]" << std::endl;
  return 0;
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
  return globalMeshing(cloud, meshPoints, distancePoints, useBezierMesh, runIndex, remeshSize,
                       pointDistances, pointVariogram, variogram, sumVec, CtrVec, lagCount,
                       lagWidth, incomplete, roughness, useLocalGauss, useGaussGridMesh,
                       parameterSelector, computeAll, longCutOff, shortCutOff, FormChoice{},
                       &diagnostics);
}

namespace kelvora::detail {

void globalMeshingOfRun(PointCloudPtr& runCloud, RunLists& lists, MeshMethodRun& run) {
  MeshMethodSettings& s = run.settings;
  globalMeshing(runCloud, lists.meshPoints, lists.distancePoints, s.useBezierMesh, lists.runIndex,
                s.remeshSize, lists.pointDistances, lists.pointValues, run.variogram,
                lists.classSums, lists.classPairs, s.lagCount, s.lagWidth, run.incomplete,
                run.roughness, s.useLocalGauss, s.useGaussGridMesh, s.parameterSelector,
                s.computeAll, s.longCutOff, s.shortCutOff,
                FormChoice{s.formWithoutHoles, &run.form}, s.diagnostics);
}

}  // namespace kelvora::detail
