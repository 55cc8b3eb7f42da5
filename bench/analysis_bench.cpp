// The grid method end to end on a one-million-point scan: the whole C call,
// and the same stages run one by one to show where the time goes.
#include <sys/resource.h>

#include <cmath>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <CGAL/Advancing_front_surface_reconstruction.h>
#include <benchmark/benchmark.h>

#include "analysis_scan.h"
#include "bench_support.h"
#include "grid/mesh_sampling.h"
#include "kelvora/conditioning.h"
#include "kelvora/grid.h"
#include "kelvora/kelvora.h"
#include "synthetic/synthetic_surface.h"

namespace {

using bench::cloudOf;
using bench::millionPointScan;
using bench::peakResidentMegabytes;

using kelvora::detail::sampleMeshOntoGrid;

using bench::kGridStep;
using bench::kLagCount;
using bench::kLagWidth;
using bench::kLongCutOff;
using bench::kShortCutOff;

// The timer covers only the C call and the short-lived progress silencer. The scan is a
// function-local static, so its first use builds it before the loop, outside the measured time.
void BM_GridMethodThroughCInterface(benchmark::State& state) {
  const std::vector<double>& points = millionPointScan();
  const AnalysisRequest request = bench::analysisRequest(true);
  AnalysisResult result{};
  for (auto _ : state) {
    bench::QuietProgress silence;
    if (kv_analyze_points(points.data(), points.size() / 3, &request, &result) != 0) {
      state.SkipWithError(kv_last_error());
      // Google Benchmark does not leave the loop by itself after SkipWithError, hence the explicit
      // return.
      return;
    }
    state.PauseTiming();
    // Sa has to be read before kv_free_result; both happen with the timer paused. The same result
    // struct then serves the next iteration.
    const bool plausible = std::isfinite(result.sa) && result.sa > 1.0 && result.sa < 100.0;
    kv_free_result(&result);
    state.ResumeTiming();
    if (!plausible) {
      state.SkipWithError("Sa outside the surface's range");
      return;
    }
  }
  state.counters["input_points"] = static_cast<double>(points.size() / 3);
  // A high-water mark for the whole process: it includes the scan itself and never falls between
  // benchmarks.
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
}
BENCHMARK(BM_GridMethodThroughCInterface)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs the driver's stages by hand with a clock around each.
void BM_GridMethodStageShares(benchmark::State& state) {
  const std::vector<double>& points = millionPointScan();
  // The names pair with the lap() calls below by position, seven of each. An extra lap() would
  // throw from the clock's bounds-checked at().
  bench::StageClock clock({"conditioning", "levelling", "reconstruction", "sampling", "crop_and_fill",
                            "band_pass", "roughness"});
  for (auto _ : state) {
    bench::QuietProgress silence;
    // The stages change the cloud in place, so each iteration needs a fresh one. It is built
    // before start(), which keeps it out of the stage shares though not out of the benchmark's own
    // time.
    PointCloudPtr cloud = cloudOf(points);
    clock.start();
    pcl::PointXYZRGBA centroid;
    // Must precede the thinning: the scan is in millimetres, while kGridStep is 0.0002 metres.
    CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
    VoxelGridDownsample(cloud, kGridStep);
    clock.lap();
    formRemovalPlane(cloud);
    clock.lap();
    SurfaceMesh mesh = denseMesh(cloud);
    clock.lap();
    std::vector<double> gridInfo;
    // gridInfo goes in empty here and is then handed to the cropping and hole filling, which
    // therefore have to follow.
    sampleMeshOntoGrid(cloud, mesh, kGridStep, gridInfo);
    clock.lap();
    cropPointCloud(cloud, gridInfo);
    fillHolesInGrid(cloud, gridInfo);
    clock.lap();
    filterShortLong(cloud, kGridStep, false, "", "", static_cast<float>(kShortCutOff),
                    static_cast<float>(kLongCutOff));
    clock.lap();
    std::vector<double> variogram;
    std::vector<double> roughness;
    roughnessCalculation(cloud, kGridStep, kLagCount, kLagWidth, variogram, roughness, 2, true);
    clock.lap();
  }
  clock.report(state);
  // Index 2 is "reconstruction" in the name list. Both figures are sums over all iterations, so
  // the ratio needs no division: 3 s in total with 2 s of reconstruction gives 0.5.
  const double reconstruction = clock.seconds(2);
  state.counters["rest_over_reconstruction"] = (clock.total() - reconstruction) / reconstruction;
}
BENCHMARK(BM_GridMethodStageShares)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline the method cannot avoid: the advancing-front reconstruction
// alone (same settings as the meshing stage) on the thinned, levelled scan.
void BM_AdvancingFrontReconstructionAlone(benchmark::State& state) {
  const std::vector<double>& points = millionPointScan();
  // Filled once, before timing. The inner scope releases the working cloud and restores progress
  // output before the loop starts.
  std::vector<Point3> positions;
  {
    bench::QuietProgress silence;
    PointCloudPtr cloud = cloudOf(points);
    pcl::PointXYZRGBA centroid;
    CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
    VoxelGridDownsample(cloud, kGridStep);
    formRemovalPlane(cloud);
    for (const auto& p : cloud->points) positions.emplace_back(p.x, p.y, p.z);
  }
  std::size_t facets = 0;
  for (auto _ : state) {
    // Declared inside the loop because back_inserter appends; a shared vector would add up the
    // facets of every iteration.
    std::vector<std::array<std::size_t, 3>> triangles;
    CGAL::advancing_front_surface_reconstruction(positions.begin(), positions.end(),
                                                 std::back_inserter(triangles), 20.0, 0.52);
    facets = triangles.size();
  }
  // An open triangulated surface has nearly two facets per point, about 120,000 for 60,000 points,
  // so fewer facets than points means much of the scan stayed unmeshed.
  if (facets < positions.size()) state.SkipWithError("too few facets");
  state.counters["points"] = static_cast<double>(positions.size());
  state.counters["facets"] = static_cast<double>(facets);
}
BENCHMARK(BM_AdvancingFrontReconstructionAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
