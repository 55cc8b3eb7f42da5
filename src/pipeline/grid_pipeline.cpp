// The grid method: conditioning, a height grid over the levelled points, the
// band-pass and the statistics, each step taking its choice from the run.
#include <chrono>
#include <stdexcept>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <pcl/common/io.h>

#include "common/units.h"
#include "grid/band_pass.h"
#include "grid/footprint_grid.h"
#include "grid/grid_trace.h"
#include "grid/height_field.h"
#include "grid/masked_band_pass.h"
#include "grid/measured_statistics.h"
#include "grid/mesh_sampling.h"
#include "pipeline/analysis_pipeline.h"
#include "pipeline/cloud_conditioning.h"
#include "pipeline/request_checks.h"
#include "pipeline/run_records.h"

namespace kelvora::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The height grid of the levelled, thinned cloud, meshed by the chosen
// mesher, sampled, cropped and filled by the chosen fill.
PointCloudPtr measuredHeightGrid(PointCloudPtr& cloud, double pointSpacing, AnalysisRun& run) {
  DenseGridTrace& trace = run.gridTrace.grid;
  // The step the conditioning settled on, not necessarily the requested one: for a request of 0.1
  // mm on a lattice with a pitch of 0.1005 mm, the ratio is within 1 % and the grid runs at 0.1005
  // mm.
  const double spacing = run.gridStep;
  std::vector<double> gridInfo;
  auto start = Clock::now();
  // A lattice at its own pitch is its grid; a mesh is sampled on a copy.
  PointCloudPtr grid;
  // Own pitch is only ever set when the footprint is evaluated, so this branch never reaches
  // finishSampledGrid with an empty gridInfo.
  if (run.ownPitch) {
    grid = latticeAsGrid(*cloud, spacing);
  } else {
    grid.reset(new PointCloud);
    // The sampling works on the copy, while the mesh is built from the untouched cloud.
    pcl::copyPointCloud(*cloud, *grid);
    if (run.choices.mesher == KV_MESHER_HEIGHT_FIELD) {
      const double bound = heightFieldEdgeBound(pointSpacing);
      // A lattice asked for at a coarser step in the footprint evaluation has lost its unmeasured
      // pixels and with them its rows and columns, so it is triangulated like a scattered scan.
      const HeightFieldMesh mesh = run.latticeKept ? latticeHeightField(*cloud, bound)
                                                   : delaunayHeightField(*cloud, bound);
      run.profile.triangleCount = mesh.triangles.size();
      run.profile.droppedTriangleCount = mesh.droppedTriangles;
      run.profile.edgeBound = bound * units::kMetresToMillimetres;
      trace.secondsMeshing = secondsSince(start);
      // The clock restarts so that meshing and sampling are reported apart; on a lattice's own
      // pixels the sampling time covers the whole conversion.
      start = Clock::now();
      sampleHeightField(grid, mesh, spacing, gridInfo);
    } else {
      const SurfaceMesh mesh = denseMesh(cloud, &run.diagnostics);
      trace.secondsMeshing = secondsSince(start);
      start = Clock::now();
      sampleMeshOntoGrid(grid, mesh, spacing, gridInfo);
    }
  }
  trace.secondsSampling = secondsSince(start);
  if (run.footprintEvaluation()) {
    start = Clock::now();
    // On this path no earlier step here receives the trace, whose filledCells the masked band-pass
    // and the statistics read later; it therefore has to run before both.
    trimToFootprint(grid, trace);
    trace.secondsCropping = secondsSince(start);
  } else {
    // Any fill choice other than the harmonic one passes false here.
    finishSampledGrid(grid, gridInfo, run.choices.fill == KV_FILL_HARMONIC, &trace);
  }
  return grid;
}

// Sa, Sq (micrometres), Svr and the variogram over the cells the chosen
// statistics take.
RoughnessTriple gridStatistics(PointCloudPtr& grid, AnalysisRun& run,
                               std::vector<double>& variogram) {
  const AnalysisRequest& request = run.request;
  GridMethodTrace& trace = run.gridTrace;
  RoughnessTriple roughness;
  if (run.choices.statistics == KV_STATISTICS_MEASURED_CELLS) {
    const MeasuredStatistics stats =
        measuredStatistics(*grid, measuredCells(trace.grid.filledCells), run.gridStep,
                           request.lagCount, request.lagWidth);
    // The factors differ because Sa and Sq arrive in metres but Svr in millimetres: 0.000002 m and
    // 0.002 mm both become 2 micrometres.
    roughness = {stats.sa * units::kMetresToMicrometres, stats.sq * units::kMetresToMicrometres,
                 stats.svr * units::kMillimetresToMicrometres};
    variogram = stats.variogram;
    trace.pairsPerClass = stats.pairsPerClass;
    run.profile.statisticsCellCount = stats.cellCount;
  } else {
    roughnessWithPairCounts(grid, run.gridStep, request.lagCount, request.lagWidth,
                            variogram, roughness, 2, true, &trace.pairsPerClass);
    // Here the count is the whole grid, filled cells included, whereas the branch above reports
    // only the cells its statistics took.
    run.profile.statisticsCellCount = grid->size();
  }
  if (roughness.size() < 3) throw std::runtime_error("Kelvora grid roughness calculation failed");
  return roughness;
}

}  // namespace

// Conditions the points, builds the height grid, filters it and computes the statistics, all on
// one grid object that each step changes in place. Afterwards the heights and figures go to the
// result, and to the report when one was asked for.
void runGridPipeline(const double* points, std::uint64_t count, AnalysisRun& run) {
  const AnalysisRequest& request = run.request;
  // Runs on the raw points, before the conditioning and meshing spend any time on a request that
  // cannot be met.
  requireFeasibleGrid(points, count, request);

  PointCloudPtr grid;
  if (run.legacyConditioning()) {
    pcl::PointXYZRGBA centroid;
    // The centroid is required by the shared conditioning but not used again here. This path
    // leaves run.gridStep at the requested spacing, so the grid built below and the later steps
    // agree on the step.
    grid = legacyConditionedCloud(points, count, run, centroid);
    // Levels the thinned points, meshes them by advancing fronts, fills by lines.
    buildDenseGrid(grid, request.gridSpacing, boost::shared_ptr<pcl::PolygonMesh>(), false,
                   &run.gridTrace.grid, &run.diagnostics);
  } else {
    double pointSpacing = 0.0;
    PointCloudPtr cloud = measuredConditionedCloud(points, count, run, pointSpacing);
    grid = measuredHeightGrid(cloud, pointSpacing, run);
  }

  auto start = Clock::now();
  if (run.footprintEvaluation()) {
    // Uses the same cell mask as the measured-cells statistics, so filter and statistics agree on
    // which cells count as measured.
    maskedBandPass(*grid, measuredCells(run.gridTrace.grid.filledCells), run.gridStep,
                   request.shortCutOff, request.longCutOff);
  } else {
    bandPassGrid(grid, run.gridStep, request.shortCutOff, request.longCutOff);
  }
  run.gridTrace.secondsFiltering = secondsSince(start);

  start = Clock::now();
  std::vector<double> variogram(static_cast<std::size_t>(request.lagCount), 0.0);
  // Must follow the band-pass, since the statistics are taken from the filtered heights in the
  // grid.
  const RoughnessTriple roughness = gridStatistics(grid, run, variogram);
  run.gridTrace.secondsRoughness = secondsSince(start);

  std::vector<double> pointValues;
  pointValues.reserve(grid->size());
  // Filtered heights, in the order of the grid's points.
  for (const auto& p : grid->points) pointValues.push_back(static_cast<double>(p.z));
  fillResult(count, grid->size(), roughness, variogram, pointValues, run.result);
  if (run.report != nullptr) {
    // Comes after the last timing is stored, because the report functions read the run's records
    // as they stand.
    fillConditioningReport(run, *run.report);
    fillGridReport(run.gridTrace, *grid, run.gridStep, !run.footprintEvaluation(), *run.report);
  }
}

}  // namespace kelvora::detail
