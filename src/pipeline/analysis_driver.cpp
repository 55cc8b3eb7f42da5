/*
 * Runs one analysis from raw points to the filled result and report. The points are copied into a
 * working cloud, centred and thinned, and then either turned into a height grid or handed to the
 * mesh-variogram method. Both branches end with a variogram, point values and roughness values,
 * which fillResult scales and copies out. The cloud is shared state that the stages work on in
 * turn, so their order matters and its size is read at two different moments. Timings, pair counts
 * and cell flags are gathered on the side and reach the report when the caller passed one.
 */
#include "pipeline/analysis_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/height_moments.h"
#include "common/length_text.h"
#include "conditioning/planar_thinning.h"
#include "conditioning/plane_frame.h"
#include "grid/grid_trace.h"
#include "kelvora/conditioning.h"
#include "pipeline/mesh_dispatch.h"
#include "pipeline/request_checks.h"
#include "pipeline/working_cloud.h"
#include "kelvora/grid.h"


namespace {

using kelvora::detail::requirePositiveLength;

using kelvora::detail::requireGridParameters;
using kelvora::detail::secondsSince;

using kelvora::detail::GridMethodTrace;

// Each stage takes the cloud the previous one left: buildDenseGrid makes it the grid, the filter
// works on that grid, and the roughness is computed from the filtered cloud. A null trace switches
// off the timings and the gathering of pair counts.
void runLegacyGridMethod(PointCloudPtr& cloud, const AnalysisRequest& request,
                   std::vector<double>& variogram, std::vector<double>& pointValues,
                   RoughnessTriple& roughness, GridMethodTrace* trace,
                   const kelvora::detail::DiagnosticsSink* diagnostics) {
  requireGridParameters(request);
  kelvora::detail::buildDenseGrid(cloud, request.gridSpacing,
                                  boost::shared_ptr<pcl::PolygonMesh>(), false,
                                  trace != nullptr ? &trace->grid : nullptr, diagnostics);
  auto start = std::chrono::steady_clock::now();
  filterShortLong(cloud, request.gridSpacing, false, std::string(), std::string(),
                  static_cast<float>(request.shortCutOff), static_cast<float>(request.longCutOff));
  if (trace != nullptr) trace->secondsFiltering = secondsSince(start);
  start = std::chrono::steady_clock::now();
  kelvora::detail::roughnessWithPairCounts(cloud, request.gridSpacing, request.lagCount,
                                           request.lagWidth, variogram, roughness, 2, true,
                                           trace != nullptr ? &trace->pairsPerClass : nullptr);
  if (trace != nullptr) trace->secondsRoughness = secondsSince(start);
  // fillResult reads roughness[0] to roughness[2] without a check of its own, so a shorter answer
  // has to stop here.
  if (roughness.size() < 3) {
    throw std::runtime_error("Kelvora grid roughness calculation failed");
  }
  // Read after the filtering, so these are filtered heights, in metres. They are appended, which
  // needs pointValues to arrive empty.
  pointValues.reserve(cloud->size());
  for (const auto& p : cloud->points) pointValues.push_back(static_cast<double>(p.z));
}

}  // namespace

namespace kelvora::detail {

// A roughness value of exactly zero is recomputed from the point values (metres)
// and reported in micrometres.
void replaceZeroHeightValues(const std::vector<double>& pointValues, double& sa, double& sq) {
  // One zero is enough to replace both values: sa = 0 with sq = 3 recomputes the pair, so that
  // both come from the same moments. Without point values the zeros stay.
  if ((sa != 0.0 && sq != 0.0) || pointValues.empty()) return;
  const HeightMoments moments = heightMoments(pointValues);
  sa = moments.sa() * 1000000.0;
  sq = moments.sq() * 1000000.0;
}

// The array passes to the caller, who must release it with delete[]. Empty input still gives a
// non-null pointer, to an array without elements.
template <typename T>
T* newScaledArray(const std::vector<double>& values, double factor) {
  T* array = new T[values.size()];
  for (std::size_t k = 0; k < values.size(); ++k) array[k] = static_cast<T>(values[k] * factor);
  return array;
}

constexpr double kMetresToMillimetres = 1000.0;

// The grid part of a report. Cell counts are exact; areas follow from them
// and the step, so a host can check one against the other.
void fillGridReport(const GridMethodTrace& trace, const PointCloud& grid, double gridSpacing,
                    EvaluationReport& report) {
  const double stepMm = gridSpacing * kMetresToMillimetres;
  const double cellArea = stepMm * stepMm;
  // Widened before the multiplication, because PCL keeps width and height in 32 bits and their
  // product could wrap. The size check that follows also keeps cells - filled from going below
  // zero and the flag copy within its buffer.
  const std::size_t cells = static_cast<std::size_t>(grid.width) * grid.height;
  if (trace.grid.filledCells.size() != cells) {
    throw std::logic_error("Kelvora report: hole filling flagged " +
                           std::to_string(trace.grid.filledCells.size()) +
                           " cells but the grid has " + std::to_string(cells));
  }
  std::size_t filled = 0;
  for (std::uint8_t flag : trace.grid.filledCells) filled += flag != 0 ? 1 : 0;

  report.gridColumns = grid.width;
  report.gridRows = grid.height;
  report.gridStep = stepMm;
  // The extent counts whole cells, not the distance between the outer cell centres: 200 columns of
  // 0.5 mm give 100 mm, not 99.5 mm.
  report.gridExtentX = static_cast<double>(grid.width) * stepMm;
  report.gridExtentY = static_cast<double>(grid.height) * stepMm;
  report.evaluatedArea = static_cast<double>(cells) * cellArea;
  report.latticeColumns = trace.grid.latticeColumns;
  report.latticeRows = trace.grid.latticeRows;
  report.sampledCellCount = trace.grid.sampledCells;
  report.footprintArea = static_cast<double>(trace.grid.sampledCells) * cellArea;
  // Unfilled cells of the final grid over the sampled cells: 100 cells with 10 filled, against 120
  // sampled, give 90 / 120 = 0.75. Without sampled cells the share is 0 instead of a division by
  // zero.
  report.evaluatedShare =
      trace.grid.sampledCells > 0
          ? static_cast<double>(cells - filled) / static_cast<double>(trace.grid.sampledCells)
          : 0.0;
  report.croppedColumns = trace.grid.crop.droppedColumns;
  report.croppedRows = trace.grid.crop.droppedRows;
  report.filledCellCount = filled;
  report.filledShare = cells > 0 ? static_cast<double>(filled) / static_cast<double>(cells) : 0.0;
  report.secondsLevelling = trace.grid.secondsLevelling;
  report.secondsMeshing = trace.grid.secondsMeshing;
  report.secondsSampling = trace.grid.secondsSampling;
  report.secondsCropping = trace.grid.secondsCropping;
  report.secondsHoleFilling = trace.grid.secondsHoleFilling;
  report.secondsFiltering = trace.secondsFiltering;
  report.secondsRoughness = trace.secondsRoughness;

  report.cellFlagCount = cells;
  // Attached to the report at once, so that if the next allocation throws, the caller finds this
  // array in the record and can release it.
  report.filledCells = new std::uint8_t[cells];
  std::copy(trace.grid.filledCells.begin(), trace.grid.filledCells.end(), report.filledCells);
  report.lagCount = trace.pairsPerClass.size();
  report.lagPairCounts = new double[trace.pairsPerClass.size()];
  std::copy(trace.pairsPerClass.begin(), trace.pairsPerClass.end(), report.lagPairCounts);
}

void fillResult(std::uint64_t inputPointCount, std::size_t cloudPointCount,
                const RoughnessTriple& roughness, const std::vector<double>& variogram,
                const std::vector<double>& pointValues, AnalysisResult& result) {
  double sa = roughness[0];
  double sq = roughness[1];
  const double svr = roughness[2];
  replaceZeroHeightValues(pointValues, sa, sq);

  result.sa = sa;
  result.sq = sq;
  result.svr = svr;
  result.inputPointCount = inputPointCount;
  result.cloudPointCount = cloudPointCount;
  result.variogramCount = variogram.size();
  // Variogram and point values go from metres to millimetres here, while sa, sq and svr are
  // already in micrometres and pass unscaled.
  result.variogram = newScaledArray<double>(variogram, 1000.0);
  result.variogramFlags = new std::int64_t[variogram.size()];
  for (std::size_t k = 0; k < variogram.size(); ++k) result.variogramFlags[k] = 1;
  result.pointValueCount = pointValues.size();
  result.pointValues = newScaledArray<double>(pointValues, 1000.0);
}

// x, y (mm) of the points in their plane of least squares, the plane's
// axes taken as close to the scan's own x and y as the plane allows, so a
// face lying in the x-y plane keeps its coordinates.
std::vector<double> planarMap(const PointCloud& cloud) {
  std::vector<double> map;
  if (cloud.empty()) return map;
  // Fewer than three points span no plane: they keep the scan's own x and y.
  PlaneFrame frame;
  if (cloud.size() >= 3) {
    frame = principalPlaneFrame(cloud);
  } else {
    for (const auto& p : cloud.points) frame.origin += Eigen::Vector3d(p.x, p.y, p.z);
    frame.origin /= static_cast<double>(cloud.size());
  }
  const Eigen::Vector3d mean = frame.origin;
  Eigen::Vector3d normal = frame.axes.row(2).transpose();
  // The sign of a fitted normal is arbitrary. Turning it towards positive z keeps the map from
  // being mirrored: with normal (0, 0, 1) the axes come out as the scan's own x and y, with (0, 0,
  // -1) the y axis would be reversed.
  if (normal.z() < 0.0) normal = -normal;
  Eigen::Vector3d xAxis = Eigen::Vector3d::UnitX() - normal.x() * normal;
  // A normal along x leaves nothing of the x axis in the plane, and normalizing that remainder
  // would be meaningless. For normal (1, 0, 0) the map therefore uses the scan's y as its first
  // axis and z as its second.
  if (xAxis.norm() < 1e-6) xAxis = Eigen::Vector3d::UnitY() - normal.y() * normal;
  xAxis.normalize();
  const Eigen::Vector3d yAxis = normal.cross(xAxis);
  // Two values per point, x then y, in cloud order; handOverProfile relies on this when it halves
  // the size to get the point count.
  map.reserve(2 * cloud.size());
  for (const auto& p : cloud.points) {
    const Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - mean;
    map.push_back(d.dot(xAxis) * kMetresToMillimetres);
    map.push_back(d.dot(yAxis) * kMetresToMillimetres);
  }
  return map;
}

// Per lag class, the pairs of every run of the method.
std::vector<double> pooledPairs(const MeshMethodRun& run) {
  // A negative lag count gives an empty vector. Runs with fewer classes add to the classes they
  // have, and surplus classes are ignored.
  std::vector<double> pairs(static_cast<std::size_t>(std::max(run.settings.lagCount, 0)), 0.0);
  for (const auto& runPairs : run.classPairsPerRun) {
    for (std::size_t m = 0; m < pairs.size() && m < runPairs.size(); ++m) pairs[m] += runPairs[m];
  }
  return pairs;
}

void runAnalysis(PointCloudPtr& cloud, std::uint64_t inputPointCount,
                 const AnalysisRequest& request, AnalysisResult& result,
                 EvaluationReport* report, MeshMethodOutcome* mesh,
                 DiagnosticsSink* diagnostics) {
  // Checked for both methods, since the thinning uses the spacing before the method is chosen.
  requirePositiveLength(request.gridSpacing, "gridSpacing");

  auto start = std::chrono::steady_clock::now();
  pcl::PointXYZRGBA centroid = makeCloudPoint(0.0f, 0.0f, 0.0f);
  CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
  const double secondsCentring = secondsSince(start);
  start = std::chrono::steady_clock::now();
  // The form without holes takes points thinned in their plane, so that a
  // face lying on a voxel layer is not split by height.
  if (mesh != nullptr && mesh->formWithoutHoles) {
    thinInPrincipalPlane(*cloud, request.gridSpacing);
  } else {
    VoxelGridDownsample(cloud, request.gridSpacing);
  }
  const double secondsThinning = secondsSince(start);
  // Taken before the method runs, because the grid method replaces the thinned points with grid
  // cells; the later cloud->size() is the count after the method.
  const std::size_t thinnedPointCount = cloud->size();

  // A negative lagCount fails here with the vector's length error.
  std::vector<double> variogram(static_cast<std::size_t>(request.lagCount), 0.0);
  std::vector<double> pointValues;
  RoughnessTriple roughness;

  // Declared outside the branch because fillGridReport needs it after fillResult.
  GridMethodTrace gridTrace;
  if (request.useGridMethod != 0) {
    runLegacyGridMethod(cloud, request, variogram, pointValues, roughness,
                  report != nullptr ? &gridTrace : nullptr, diagnostics);
  } else {
    start = std::chrono::steady_clock::now();
    MeshMethodRun run = runMeshVariogramMethod(cloud, centroid, request,
                                               mesh != nullptr && mesh->formWithoutHoles,
                                               diagnostics);
    if (report != nullptr) {
      const std::vector<double> pairs = pooledPairs(run);
      report->lagCount = pairs.size();
      report->lagPairCounts = new double[pairs.size()];
      std::copy(pairs.begin(), pairs.end(), report->lagPairCounts);
    }
    if (mesh != nullptr) {
      mesh->thinnedPoints = thinnedPointCount;
      mesh->form = run.form;
      // Mapped after the method has run, so that the map follows the cloud whose size the result
      // reports.
      mesh->distanceMap = planarMap(*cloud);
    }
    variogram = std::move(run.variogram);
    pointValues = std::move(run.distances);
    roughness = std::move(run.roughness);
    if (report != nullptr) report->secondsMeshVariogram = secondsSince(start);
  }

  fillResult(inputPointCount, cloud->size(), roughness, variogram, pointValues, result);

  if (report != nullptr) {
    report->thinnedPointCount = thinnedPointCount;
    report->secondsCentring = secondsCentring;
    report->secondsThinning = secondsThinning;
    // By now the cloud is the evaluated grid, whose width and height must agree with the flags in
    // the trace.
    if (request.useGridMethod != 0) fillGridReport(gridTrace, *cloud, request.gridSpacing, *report);
  }
}

void analyzeLegacyPoints(const double* points, std::uint64_t count, std::uint64_t inputPointCount,
                         const AnalysisRequest& request, AnalysisResult& result,
                         EvaluationReport* report, MeshMethodOutcome* mesh,
                         DiagnosticsSink* diagnostics) {
  // The coordinates are checked before the grid's feasibility is judged from them, and both come
  // before any conditioning work.
  PointCloudPtr cloud = checkedWorkingCloud(points, count);
  requireFeasibleGrid(points, count, request);
  runAnalysis(cloud, inputPointCount, request, result, report, mesh, diagnostics);
}

}  // namespace kelvora::detail
