/*
 * Turns a scan's points into roughness values, either by the legacy sequence or by a grid pipeline
 * whose steps the options choose, and derives areal parameters from a finished result. The grid
 * path centres the points, levels them, optionally removes spikes, thins, meshes and samples,
 * crops, fills holes, band-passes the heights and takes the statistics. The order matters, since
 * each stage works on the cloud or grid the one before it left. A trace and a profile record
 * travel along and collect counts and timings. Points come in as millimetres, the cloud is in
 * metres, and the profile's lengths go out in millimetres.
 */
#include "pipeline/profile_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/common/io.h>

#include "common/planar_buckets.h"
#include "conditioning/plane_frame.h"
#include "conditioning/planar_thinning.h"
#include "conditioning/spikes.h"
#include "grid/areal_parameters.h"
#include "grid/grid_trace.h"
#include "grid/harmonic_fill.h"
#include "grid/height_field.h"
#include "grid/measured_statistics.h"
#include "grid/mesh_sampling.h"
#include "pipeline/analysis_driver.h"
#include "pipeline/request_checks.h"
#include "pipeline/working_cloud.h"
#include "kelvora/conditioning.h"
#include "kelvora/grid.h"

namespace {

using kelvora::detail::isFinitePoint;
using kelvora::detail::kMinimumPointCount;
using kelvora::detail::PlaneFrame;
using kelvora::detail::secondsSince;
using Clock = std::chrono::steady_clock;

constexpr double kMillimetresToMetres = 0.001;
constexpr double kMetresToMillimetres = 1000.0;

// The later branches compare a choice with one constant and treat every other value as the
// alternative. Without this check a fill of 2 would silently run the line fill.
void requireChoice(std::int32_t value, const char* name) {
  if (value != 0 && value != 1) {
    throw std::invalid_argument(std::string("Kelvora analysis options: ") + name +
                                " must be 0 or 1, got " + std::to_string(value));
  }
}

// Columns and rows must both be zero (no lattice) or both be set. The division comes first so that
// the product is formed only when it cannot exceed the count. For 12 points, 4 x 3 passes (4 <= 12
// / 3 and 4 * 3 = 12), 5 x 3 fails at the division and 3 x 3 fails at the product. The first
// comparison also keeps a zero row count from reaching the division.
void checkOptions(const AnalysisOptions& options, std::uint64_t count) {
  requireChoice(options.profile, "profile");
  requireChoice(options.mesher, "mesher");
  requireChoice(options.frame, "frame");
  requireChoice(options.fill, "fill");
  requireChoice(options.statistics, "statistics");
  requireChoice(options.form, "form");
  const bool columns = options.latticeColumns != 0;
  const bool rows = options.latticeRows != 0;
  if (columns != rows ||
      (columns && (options.latticeColumns > count / options.latticeRows ||
                   options.latticeColumns * options.latticeRows != count))) {
    throw std::invalid_argument(
        "Kelvora analysis options: a lattice of " + std::to_string(options.latticeColumns) +
        " x " + std::to_string(options.latticeRows) + " points does not match the " +
        std::to_string(count) + " points given");
  }
}

// The form is not tested because it matters to the mesh-variogram method alone, which takes the
// legacy sequence whatever this returns.
bool legacyChoices(const AnalysisOptions& options) {
  return options.mesher == KV_MESHER_ADVANCING_FRONT && options.frame == KV_FRAME_PRINCIPAL &&
         options.fill == KV_FILL_LINES && options.statistics == KV_STATISTICS_ALL_CELLS &&
         options.removeSpikes == 0;
}

// Centred on the mean of the finite points and converted to metres in double
// precision, then rounded to single precision: the same scan gives the same
// cloud wherever it lies. A lattice keeps its shape, points without a
// measurement as NaN; otherwise every point must be finite.
PointCloudPtr centredCloud(const double* points, std::uint64_t count, bool keepLattice,
                           std::uint64_t columns, std::uint64_t rows, std::uint64_t& measured) {
  const auto finite = [&](std::uint64_t k) {
    return std::isfinite(points[3 * k]) && std::isfinite(points[3 * k + 1]) &&
           std::isfinite(points[3 * k + 2]);
  };
  double centre[3] = {0.0, 0.0, 0.0};
  measured = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    // One non-finite coordinate leaves out the whole point, so the three sums share the same
    // divisor.
    if (!finite(k)) continue;
    for (int a = 0; a < 3; ++a) centre[a] += points[3 * k + a];
    ++measured;
  }
  // The minimum applies to measured points, not to lattice cells, and testing it here also keeps
  // the division by `measured` away from zero.
  if (measured < kMinimumPointCount) {
    throw std::runtime_error("Kelvora native core requires at least 20 points");
  }
  if (!keepLattice && measured != count) {
    throw std::runtime_error("Kelvora native core requires finite coordinates");
  }
  for (double& c : centre) c /= static_cast<double>(measured);

  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(count);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::uint64_t k = 0; k < count; ++k) {
    if (!finite(k)) {
      cloud->points.push_back(makeCloudPoint(nan, nan, nan));
      continue;
    }
    float xyz[3];
    for (int a = 0; a < 3; ++a) {
      // The centre is subtracted before the cast because single precision is too coarse far from
      // the origin. Near 500000 mm neighbouring floats lie about 0.03 mm apart, so an offset of
      // 0.012 mm would vanish; subtracted first, it survives as 0.000012 m.
      xyz[a] = static_cast<float>((points[3 * k + a] - centre[a]) * kMillimetresToMetres);
    }
    cloud->points.push_back(makeCloudPoint(xyz[0], xyz[1], xyz[2]));
  }
  // Width and height make the cloud organised, with point k in column k % columns and row k /
  // columns. This holds only because the loop above pushes a NaN point for a missing cell instead
  // of skipping it. Clearing is_dense tells PCL that such points may occur.
  if (keepLattice) {
    cloud->width = static_cast<std::uint32_t>(columns);
    cloud->height = static_cast<std::uint32_t>(rows);
    cloud->is_dense = false;
  } else {
    cloud->width = static_cast<std::uint32_t>(cloud->points.size());
    cloud->height = 1;
    cloud->is_dense = true;
  }
  return cloud;
}

// Levels the cloud in the frame the options ask for.
void level(PointCloudPtr& cloud, const AnalysisOptions& options, bool lattice,
           ProfileReport& profile) {
  // Only the footprint frame reports a turn and a flip; with the principal frame these profile
  // fields keep the zeros they started with. A second call, after spike removal, overwrites what
  // the first one reported.
  if (options.frame == KV_FRAME_FOOTPRINT) {
    const PlaneFrame frame = kelvora::detail::footprintPlaneFrame(*cloud);
    kelvora::detail::moveIntoFrame(*cloud, frame);
    profile.inPlaneTurn = frame.inPlaneTurnDegrees;
    profile.normalFlipped = frame.normalFlipped ? 1 : 0;
  } else if (lattice) {
    kelvora::detail::moveIntoFrame(*cloud, kelvora::detail::principalPlaneFrame(*cloud));
  } else {
    formRemovalPlane(cloud);
  }
}

// The grid and its gridInfo belong together: sampling, cropping and the line fill take both, so
// one must not be replaced without the other.
struct ProfiledGrid {
  PointCloudPtr grid;
  std::vector<double> gridInfo;
};

// The height grid of the levelled cloud, sampled, cropped and filled.
ProfiledGrid buildGrid(PointCloudPtr& cloud, double spacing, double pointSpacing,
                       const AnalysisOptions& options, bool lattice,
                       kelvora::detail::GridMethodTrace& trace, ProfileReport& profile,
                       const kelvora::detail::DiagnosticsSink& diagnostics) {
  ProfiledGrid out;
  out.grid.reset(new PointCloud);
  // The samplers get a copy to turn into the grid, since `cloud` itself is still needed as the
  // mesher's input.
  pcl::copyPointCloud(*cloud, *out.grid);
  auto start = Clock::now();
  if (options.mesher == KV_MESHER_HEIGHT_FIELD) {
    // The bound follows the spacing of the points actually meshed, measured after thinning, and
    // not the grid step.
    const double bound = kelvora::detail::heightFieldEdgeBound(pointSpacing);
    const kelvora::detail::HeightFieldMesh mesh =
        lattice ? kelvora::detail::latticeHeightField(*cloud, bound)
                : kelvora::detail::delaunayHeightField(*cloud, bound);
    profile.triangleCount = mesh.triangles.size();
    profile.droppedTriangleCount = mesh.droppedTriangles;
    profile.edgeBound = bound * kMetresToMillimetres;
    trace.grid.secondsMeshing = secondsSince(start);
    start = Clock::now();
    kelvora::detail::sampleHeightField(out.grid, mesh, spacing, out.gridInfo);
  } else {
    const SurfaceMesh mesh = kelvora::detail::denseMesh(cloud, &diagnostics);
    trace.grid.secondsMeshing = secondsSince(start);
    start = Clock::now();
    kelvora::detail::sampleMeshOntoGrid(out.grid, mesh, spacing, out.gridInfo);
  }
  trace.grid.secondsSampling = secondsSince(start);
  // These are the dimensions before cropping, and the sampled cells are counted before the fill
  // adds heights. Moving these lines below either stage would change what the report says.
  trace.grid.latticeColumns = out.grid->width;
  trace.grid.latticeRows = out.grid->height;
  trace.grid.sampledCells = kelvora::detail::countSampledCells(*out.grid);

  start = Clock::now();
  kelvora::detail::cropGrid(out.grid, out.gridInfo, &trace.grid.crop);
  trace.grid.secondsCropping = secondsSince(start);

  start = Clock::now();
  // Both fills record their cells in the same flags, which later separate measured from filled
  // cells. The fill comes after the crop so that the flags match the final grid cell for cell; a
  // later step that drops or reorders cells would break that match.
  if (options.fill == KV_FILL_HARMONIC) {
    kelvora::detail::fillHolesHarmonically(*out.grid, &trace.grid.filledCells);
  } else {
    kelvora::detail::fillGridHoles(out.grid, out.gridInfo, &trace.grid.filledCells);
  }
  trace.grid.secondsHoleFilling = secondsSince(start);
  return out;
}

// "A few hundred": fewer mesh points or form facets than this cannot follow
// a scan's form; the flat 2 x 1.5 mm scan with 1 mm voxels had 12 facets.
constexpr std::size_t kFewestFormElements = 300;
// The mesh points a suggested voxel aims at (a form of about twice as many
// facets when the remeshing length matches the voxel; the grid step then has
// to be at most half the voxel).
constexpr double kSuggestedFormPoints = 1000.0;

// A length rounded down to two significant digits.
double roundedDown(double length) {
  // The negated test also catches NaN, and it keeps zero and negative lengths away from the
  // logarithm. For 0.0547 the logarithm's floor is -2, so the unit is 0.001 and the result 0.054.
  if (!(length > 0.0)) return 0.0;
  const double unit = std::pow(10.0, std::floor(std::log10(length)) - 1.0);
  return std::floor(length / unit) * unit;
}

// Where the form has fewer than a few hundred points or facets, the mesh
// voxel (and remeshing length) that would give it about kSuggestedFormPoints
// points over the scan's footprint, in mm. The footprint is the thinned
// points' share of the plane, one grid step squared each.
double suggestedMeshVoxel(const AnalysisRequest& request,
                          const kelvora::detail::MeshMethodOutcome& mesh) {
  // Zero means that there is nothing to suggest. Both counts must reach the limit; a form with
  // enough points but too few facets still gets a suggestion.
  if (mesh.form.meshPoints >= kFewestFormElements && mesh.form.facets >= kFewestFormElements) {
    return 0.0;
  }
  const double footprint =
      static_cast<double>(mesh.thinnedPoints) * request.gridSpacing * request.gridSpacing;
  // Taking the root of the area per wanted point gives the voxel's side. With 30000 thinned points
  // and a step of 0.00001 m the footprint is 0.000003 square metres, the side about 0.0547 mm and
  // the suggestion 0.054 mm. Rounding down errs towards more points, not fewer.
  return roundedDown(std::sqrt(footprint / kSuggestedFormPoints) * kMetresToMillimetres);
}

void fillMeshProfile(const AnalysisRequest& request, const kelvora::detail::MeshMethodOutcome& mesh,
                     ProfileReport& profile) {
  profile.meshPointCount = mesh.form.meshPoints;
  profile.formFacetCount = mesh.form.facets;
  profile.formHoleCount = mesh.form.holes;
  profile.closedHoleCount = mesh.form.closedHoles;
  profile.keptNearHoleCount = mesh.form.keptNearHole;
  profile.formHeightField = mesh.form.heightField ? 1 : 0;
  profile.suggestedMeshVoxelSize = suggestedMeshVoxel(request, mesh);
}

// kv_analyze_points' own sequence; a lattice's cells without a measurement
// are left out first. The mesh-variogram method builds the form `options`
// choose; `mesh` receives what it did.
void runLegacySequence(const double* points, std::uint64_t count, bool lattice,
                       const AnalysisRequest& request, const AnalysisOptions& options,
                       AnalysisResult& result, EvaluationReport* report, ProfileReport& profile,
                       kelvora::detail::MeshMethodOutcome& mesh,
                       kelvora::detail::DiagnosticsSink& diagnostics) {
  // Stays empty without a lattice, where the caller's array is used directly. It must live until
  // the analysis returns, because `used` points into it.
  std::vector<double> finite;
  if (lattice) {
    finite.reserve(3 * count);
    for (std::uint64_t k = 0; k < count; ++k) {
      const double* p = points + 3 * k;
      if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
        finite.insert(finite.end(), p, p + 3);
      }
    }
  }
  const double* used = lattice ? finite.data() : points;
  const std::uint64_t usedCount = lattice ? finite.size() / 3 : count;
  mesh.formWithoutHoles = options.form == KV_FORM_WITHOUT_HOLES;
  // Both counts are passed: the points really used and the number the caller gave. For the grid
  // method the outcome pointer is null, so `mesh` keeps its empty distance map and the caller
  // attaches none to the profile.
  kelvora::detail::analyzeLegacyPoints(used, usedCount, count, request, result, report,
                                       request.useGridMethod == 0 ? &mesh : nullptr,
                                       &diagnostics);
  if (request.useGridMethod == 0) fillMeshProfile(request, mesh, profile);
  profile.measuredPointCount = usedCount;
  profile.statisticsCellCount = result.pointValueCount;
}

}  // namespace

namespace kelvora::detail {

// The legacy profile is simply the zeroed record, so it depends on the legacy choices having the
// value 0. The measured profile leaves spike removal and the lattice shape at zero; a caller who
// wants them sets them afterwards.
AnalysisOptions defaultOptions(std::int32_t profile) {
  AnalysisOptions options{};
  if (profile == KV_PROFILE_LEGACY) return options;
  if (profile != KV_PROFILE_MEASURED) {
    throw std::invalid_argument("Kelvora analysis options: unknown profile " +
                                std::to_string(profile) + " (0 legacy, 1 measured)");
  }
  options.profile = KV_PROFILE_MEASURED;
  options.mesher = KV_MESHER_HEIGHT_FIELD;
  options.frame = KV_FRAME_FOOTPRINT;
  options.fill = KV_FILL_HARMONIC;
  options.statistics = KV_STATISTICS_MEASURED_CELLS;
  options.form = KV_FORM_WITHOUT_HOLES;
  return options;
}

// Input is checked before anything large is built, and then one of two paths runs. `profile` is
// filled locally and copied out late, so a failure in an analysis stage leaves the caller's
// profile untouched, while the result and report may already be partly filled.
void runProfiledAnalysis(const double* points, std::uint64_t count, const AnalysisRequest& request,
                         const AnalysisOptions& options, AnalysisResult& result,
                         EvaluationReport* report, ProfileReport* profileOut) {
  checkOptions(options, count);
  // Too few points is what a caller hears first, whatever its request says.
  if (count < kMinimumPointCount) {
    throw std::runtime_error("Kelvora native core requires at least 20 points");
  }
  // Must precede the variogram's allocation below, which is sized from lagCount; this check holds
  // it between 1 and 10000.
  checkAnalysisRequest(request);
  ProfileReport profile{};
  profile.options = options;
  // The host's string is only borrowed for the call.
  profile.options.diagnosticsDir = nullptr;
  DiagnosticsSink diagnostics = DiagnosticsSink::forHost(options.diagnosticsDir);
  const bool lattice = options.latticeColumns != 0;
  // Only the height-field mesher uses the lattice's neighbourhood. With the other mesher the shape
  // still lets NaN cells pass the coordinate check, but the points are then handled as a plain
  // list.
  const bool latticeMeshed = lattice && options.mesher == KV_MESHER_HEIGHT_FIELD;
  // A lattice marks its cells without a measurement with NaN.
  requireUsableCoordinates(points, count, lattice);
  // The mesh-variogram method always goes this way. The grid method does so only when its choices
  // are the legacy ones; a single different choice, such as the harmonic fill, takes the staged
  // path below.
  if (request.useGridMethod == 0 || (legacyChoices(options) && !latticeMeshed)) {
    MeshMethodOutcome mesh;
    runLegacySequence(points, count, lattice, request, options, result, report, profile, mesh,
                      diagnostics);
    if (profileOut != nullptr) {
      *profileOut = profile;
      // The record is assigned before the map is attached, since the assignment would overwrite
      // the pointer. The map holds two values per entry, so 40 doubles give a count of 20. The
      // array comes from new[] and passes to the caller.
      if (!mesh.distanceMap.empty()) {
        profileOut->distanceMapCount = mesh.distanceMap.size() / 2;
        profileOut->distanceMap = new double[mesh.distanceMap.size()];
        std::copy(mesh.distanceMap.begin(), mesh.distanceMap.end(), profileOut->distanceMap);
      }
    }
    return;
  }

  requireGridParameters(request);
  // The estimate uses the raw points in millimetres, before levelling. Its fmin and fmax pass over
  // NaN, so a lattice's unmeasured cells do not disturb the bounding box. A step of 0.01 mm over 2
  // x 1.5 mm gives about 30000 cells, far below the limit of 20 million.
  requireFeasibleGrid(points, count, request);
  std::vector<double> variogram(static_cast<std::size_t>(request.lagCount), 0.0);
  GridMethodTrace trace;

  auto start = Clock::now();
  std::uint64_t measured = 0;
  PointCloudPtr cloud = centredCloud(points, count, latticeMeshed, options.latticeColumns,
                                     options.latticeRows, measured);
  profile.measuredPointCount = measured;
  const double secondsCentring = secondsSince(start);
  start = Clock::now();
  level(cloud, options, latticeMeshed, profile);
  trace.grid.secondsLevelling = secondsSince(start);
  if (options.removeSpikes != 0) {
    start = Clock::now();
    // Runs after levelling because the spacing is measured in the plane. The time recorded for
    // spikes includes the second levelling, which the levelling time leaves out.
    profile.spikeCount = removeSpikes(*cloud, medianPlanarSpacing(*cloud), latticeMeshed);
    // The spikes pulled the plane towards them; fit it again without them.
    if (profile.spikeCount > 0) level(cloud, options, latticeMeshed, profile);
    profile.secondsSpikes = secondsSince(start);
  }
  // A lattice is meshed as it is; other scans are thinned in the plane, one
  // point per grid cell.
  start = Clock::now();
  // Thinning also needs the levelled cloud, as its cells lie in the plane. The median spacing
  // below is taken afterwards, so it describes the points that remain.
  if (!latticeMeshed) thinInPlane(*cloud, request.gridSpacing);
  const double secondsThinning = secondsSince(start);
  std::size_t thinned = 0;
  // Counts finite points instead of taking the cloud's size, because a meshed lattice still
  // carries its NaN cells.
  for (const auto& p : cloud->points) thinned += isFinitePoint(p) ? 1 : 0;
  const double pointSpacing = medianPlanarSpacing(*cloud);
  profile.pointSpacing = pointSpacing * kMetresToMillimetres;
  profile.latticeMeshed = latticeMeshed ? 1 : 0;

  ProfiledGrid built = buildGrid(cloud, request.gridSpacing, pointSpacing, options,
                                 latticeMeshed, trace, profile, diagnostics);
  PointCloudPtr& grid = built.grid;

  start = Clock::now();
  // The filter sees the filled heights too; with the measured-cell statistics the filled cells
  // shape the filtered surface but are left out of the statistics.
  filterShortLong(grid, request.gridSpacing, false, std::string(), std::string(),
                  static_cast<float>(request.shortCutOff), static_cast<float>(request.longCutOff));
  trace.secondsFiltering = secondsSince(start);

  start = Clock::now();
  RoughnessTriple roughness;
  if (options.statistics == KV_STATISTICS_MEASURED_CELLS) {
    const MeasuredStatistics stats =
        measuredStatistics(*grid, measuredCells(trace.grid.filledCells), request.gridSpacing,
                           request.lagCount, request.lagWidth);
    // Sa and Sq are scaled by 1000000 but Svr by 1000, so the three must not share one factor.
    roughness = {stats.sa * 1000000.0, stats.sq * 1000000.0, stats.svr * 1000.0};
    variogram = stats.variogram;
    trace.pairsPerClass = stats.pairsPerClass;
    profile.statisticsCellCount = stats.cellCount;
  } else {
    // This branch writes into the variogram already sized to lagCount, while the other replaces
    // the vector. Filled cells count here, hence the full grid size as the cell count.
    roughnessWithPairCounts(grid, request.gridSpacing, request.lagCount, request.lagWidth,
                            variogram, roughness, 2, true, &trace.pairsPerClass);
    profile.statisticsCellCount = grid->size();
  }
  trace.secondsRoughness = secondsSince(start);

  std::vector<double> pointValues;
  pointValues.reserve(grid->size());
  // One height per cell in grid order, filled cells included. computeSurfaceParameters relies on
  // this when it matches the values with the report's dimensions and fill flags.
  for (const auto& p : grid->points) pointValues.push_back(static_cast<double>(p.z));
  fillResult(count, grid->size(), roughness, variogram, pointValues, result);
  if (report != nullptr) {
    report->thinnedPointCount = thinned;
    report->secondsCentring = secondsCentring;
    report->secondsThinning = secondsThinning;
    fillGridReport(trace, *grid, request.gridSpacing, *report);
  }
  if (profileOut != nullptr) *profileOut = profile;
}

// Reads the filtered heights back from the result, so it must run after a successful analysis with
// the same request and options.
void computeSurfaceParameters(const AnalysisRequest& request, const AnalysisOptions& options,
                              const AnalysisResult& result, const EvaluationReport& report,
                              SurfaceParameters& parameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> heights(result.pointValues, result.pointValues + result.pointValueCount);
  // Scales a copy; the result keeps its millimetre values.
  for (double& h : heights) h *= kMillimetresToMetres;
  // The heights count as a grid only if columns times rows equals their number, as 201 x 151 does
  // for 30351 values. Requiring a positive column count keeps an empty report with no heights from
  // passing as 0 = 0.
  const bool grid = request.useGridMethod != 0 && report.gridColumns > 0 &&
                    report.gridColumns * report.gridRows == heights.size();
  std::vector<std::uint8_t> measured;
  // The mask stays empty for the all-cells statistics, and also when the report's flags do not
  // match the heights in number.
  if (grid && options.statistics == KV_STATISTICS_MEASURED_CELLS &&
      report.cellFlagCount == heights.size()) {
    measured = measuredCells(std::vector<std::uint8_t>(
        report.filledCells, report.filledCells + report.cellFlagCount));
  }
  // Without a grid the values go in as one row with a step of 1.0. That step has no physical
  // meaning, which is acceptable only because the results that depend on position are replaced by
  // NaN below.
  const ArealParameters a =
      grid ? computeArealParameters(heights, static_cast<int>(report.gridColumns),
                                    static_cast<int>(report.gridRows), request.gridSpacing,
                                    measured)
           : computeArealParameters(heights, static_cast<int>(heights.size()), 1, 1.0);
  std::memset(&parameters, 0, sizeof parameters);
  parameters.sa = a.saUm;
  parameters.sq = a.sqUm;
  parameters.sp = a.spUm;
  parameters.sv = a.svUm;
  parameters.sz = a.szUm;
  parameters.ssk = a.ssk;
  parameters.sku = a.sku;
  parameters.cellCount = a.cellCount;
  // The distances of scattered points have no grid: the height parameters
  // are all they give.
  const auto onGrid = [&](double value) { return grid ? value : nan; };
  parameters.sdq = onGrid(a.sdq);
  parameters.sdr = onGrid(a.sdrPercent);
  parameters.sal = onGrid(a.salMm);
  parameters.str = onGrid(a.str);
  // An integer flag cannot hold NaN, so without a grid it is 0; read it together with `str`.
  parameters.strIsUpperBound = grid && a.strIsUpperBound ? 1 : 0;
  parameters.stdDegrees = onGrid(a.stdDegrees);
  parameters.sk = onGrid(a.skUm);
  parameters.spk = onGrid(a.spkUm);
  parameters.svk = onGrid(a.svkUm);
  parameters.smr1 = onGrid(a.smr1Percent);
  parameters.smr2 = onGrid(a.smr2Percent);
  parameters.vmp = onGrid(a.vmpUm3PerUm2);
  parameters.vmc = onGrid(a.vmcUm3PerUm2);
  parameters.vvc = onGrid(a.vvcUm3PerUm2);
  parameters.vvv = onGrid(a.vvvUm3PerUm2);
  constexpr std::size_t kSamples = sizeof parameters.materialRatioCurve / sizeof(double);
  for (std::size_t k = 0; k < kSamples; ++k) {
    // The size test guards the index: a curve with another number of samples gives NaN throughout
    // instead of a partly filled array.
    parameters.materialRatioCurve[k] =
        grid && a.materialRatioCurveUm.size() == kSamples ? a.materialRatioCurveUm[k] : nan;
  }
}

}  // namespace kelvora::detail
