#include "pipeline/run_records.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/height_moments.h"
#include "common/units.h"
#include "conditioning/plane_frame.h"

namespace kelvora::detail {

using units::kMetresToMicrometres;
using units::kMetresToMillimetres;

namespace {

// A roughness value of exactly zero is recomputed from the point values (metres)
// and reported in micrometres.
void replaceZeroHeightValues(const std::vector<double>& pointValues, double& sa, double& sq) {
  if ((sa != 0.0 && sq != 0.0) || pointValues.empty()) return;
  const HeightMoments moments = heightMoments(pointValues);
  sa = moments.sa() * kMetresToMicrometres;
  sq = moments.sq() * kMetresToMicrometres;
}

template <typename T>
T* newScaledArray(const std::vector<double>& values, double factor) {
  T* array = new T[values.size()];
  for (std::size_t k = 0; k < values.size(); ++k) array[k] = static_cast<T>(values[k] * factor);
  return array;
}

}  // namespace

// The grid part of a report. Cell counts are exact; areas follow from them
// and the step, so a host can check one against the other.
void fillGridReport(const GridMethodTrace& trace, const PointCloud& grid, double gridSpacing,
                    bool filledEvaluated, EvaluationReport& report) {
  const double stepMm = gridSpacing * kMetresToMillimetres;
  const double cellArea = stepMm * stepMm;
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
  report.gridExtentX = static_cast<double>(grid.width) * stepMm;
  report.gridExtentY = static_cast<double>(grid.height) * stepMm;
  // Cells left out of the statistics are not part of the evaluated area.
  report.evaluatedArea =
      static_cast<double>(filledEvaluated ? cells : cells - filled) * cellArea;
  report.latticeColumns = trace.grid.latticeColumns;
  report.latticeRows = trace.grid.latticeRows;
  report.sampledCellCount = trace.grid.sampledCells;
  report.footprintArea = static_cast<double>(trace.grid.sampledCells) * cellArea;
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
  result.variogram = newScaledArray<double>(variogram, kMetresToMillimetres);
  result.variogramFlags = new std::int64_t[variogram.size()];
  for (std::size_t k = 0; k < variogram.size(); ++k) result.variogramFlags[k] = 1;
  result.pointValueCount = pointValues.size();
  result.pointValues = newScaledArray<double>(pointValues, kMetresToMillimetres);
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
  if (normal.z() < 0.0) normal = -normal;
  Eigen::Vector3d xAxis = Eigen::Vector3d::UnitX() - normal.x() * normal;
  if (xAxis.norm() < 1e-6) xAxis = Eigen::Vector3d::UnitY() - normal.y() * normal;
  xAxis.normalize();
  const Eigen::Vector3d yAxis = normal.cross(xAxis);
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
  std::vector<double> pairs(static_cast<std::size_t>(std::max(run.settings.lagCount, 0)), 0.0);
  for (const auto& runPairs : run.classPairsPerRun) {
    for (std::size_t m = 0; m < pairs.size() && m < runPairs.size(); ++m) pairs[m] += runPairs[m];
  }
  return pairs;
}

void fillConditioningReport(const AnalysisRun& run, EvaluationReport& report) {
  report.thinnedPointCount = run.thinnedPointCount;
  report.secondsCentring = run.secondsCentring;
  report.secondsThinning = run.secondsThinning;
}

namespace {

// "A few hundred": fewer mesh points or form facets than this cannot follow
// a scan's form; the flat 2 x 1.5 mm scan with 1 mm voxels had 12 facets.
constexpr std::size_t kFewestFormElements = 300;
// The mesh points a suggested voxel aims at (a form of about twice as many
// facets when the remeshing length matches the voxel; the grid step then has
// to be at most half the voxel).
constexpr double kSuggestedFormPoints = 1000.0;

// A length rounded down to two significant digits.
double roundedDown(double length) {
  if (!(length > 0.0)) return 0.0;
  const double unit = std::pow(10.0, std::floor(std::log10(length)) - 1.0);
  return std::floor(length / unit) * unit;
}

// Where the form has fewer than a few hundred points or facets, the mesh
// voxel (and remeshing length) that would give it about kSuggestedFormPoints
// points over the scan's footprint, in mm. The footprint is the thinned
// points' share of the plane, one grid step squared each.
double suggestedMeshVoxel(const AnalysisRequest& request,
                          const MeshMethodOutcome& mesh) {
  if (mesh.form.meshPoints >= kFewestFormElements && mesh.form.facets >= kFewestFormElements) {
    return 0.0;
  }
  const double footprint =
      static_cast<double>(mesh.thinnedPoints) * request.gridSpacing * request.gridSpacing;
  return roundedDown(std::sqrt(footprint / kSuggestedFormPoints) * kMetresToMillimetres);
}

}  // namespace

void fillMeshProfile(const AnalysisRequest& request, const MeshMethodOutcome& mesh,
                     ProfileReport& profile) {
  profile.meshPointCount = mesh.form.meshPoints;
  profile.formFacetCount = mesh.form.facets;
  profile.formHoleCount = mesh.form.holes;
  profile.closedHoleCount = mesh.form.closedHoles;
  profile.keptNearHoleCount = mesh.form.keptNearHole;
  profile.formHeightField = mesh.form.heightField ? 1 : 0;
  profile.suggestedMeshVoxelSize = suggestedMeshVoxel(request, mesh);
}

}  // namespace kelvora::detail
