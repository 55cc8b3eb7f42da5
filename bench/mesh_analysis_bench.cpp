// The mesh-variogram method end to end on the analysis benchmarks' scan: the
// whole C call, its stages run one by one, the normal estimation of the
// distance points alone, which the method cannot do without, and the ratio of
// the call to that estimation.
//
// Run it on its own (it is its own program) so that peak_rss_MB is this
// method's peak and not the grid method's, and from a scratch folder: the
// C call leaves its distance file in the working directory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "analysis_scan.h"
#include "bench_support.h"
#include "kelvora/conditioning.h"
#include "kelvora/kelvora.h"
#include "kelvora/variogram.h"

namespace {

using bench::cloudOf;
using bench::millionPointScan;
using bench::peakResidentMegabytes;

using bench::kGridStep;
using bench::kLagCount;
using bench::kLagWidth;

constexpr double kMeshVoxel = 0.001;
constexpr double kRemesh = 0.005;

AnalysisRequest meshRequest() {
  AnalysisRequest request = bench::analysisRequest(false);
  request.meshVoxelSize = kMeshVoxel;
  request.remeshSize = kRemesh;
  return request;
}

struct Outcome {
  double sa = 0.0, sq = 0.0, svr = 0.0;
  std::vector<double> variogram;
  // Where the call's time went, from its evaluation report.
  double secondsConditioning = 0.0, secondsMethod = 0.0, secondsTotal = 0.0;
};

Outcome analyse(const std::vector<double>& points) {
  const AnalysisRequest request = meshRequest();
  AnalysisResult result{};
  EvaluationReport report{};
  if (kv_analyze_points_report(points.data(), points.size() / 3, &request, &result, &report) !=
      0) {
    throw std::runtime_error(kv_last_error());
  }
  Outcome outcome{result.sa,
                  result.sq,
                  result.svr,
                  std::vector<double>(result.variogram, result.variogram + result.variogramCount),
                  report.secondsCentring + report.secondsThinning,
                  report.secondsMeshVariogram,
                  report.secondsTotal};
  kv_free_result(&result);
  kv_free_report(&report);
  return outcome;
}

bool sameBits(const Outcome& a, const Outcome& b) {
  return std::memcmp(&a.sa, &b.sa, sizeof a.sa) == 0 &&
         std::memcmp(&a.sq, &b.sq, sizeof a.sq) == 0 &&
         std::memcmp(&a.svr, &b.svr, sizeof a.svr) == 0 && a.variogram.size() == b.variogram.size() &&
         std::memcmp(a.variogram.data(), b.variogram.data(),
                     a.variogram.size() * sizeof(double)) == 0;
}

void BM_MeshMethodThroughCInterface(benchmark::State& state) {
  const std::vector<double>& points = millionPointScan();
  const int threads = static_cast<int>(state.range(0));
  bench::QuietProgress quiet;
  Outcome outcome;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    for (auto _ : state) {
      try {
        outcome = analyse(points);
      } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
      }
    }
  }
  if (!(std::isfinite(outcome.sa) && outcome.sa > 1.0 && outcome.sa < 100.0)) {
    state.SkipWithError("Sa outside the surface's range");
    return;
  }
  // The method's meshes and reductions are deterministic: one thread gives
  // the same bits, and so does a second call.
  Outcome single;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    single = analyse(points);
  }
  if (!sameBits(single, outcome)) state.SkipWithError("results differ from the one-thread run");
  state.counters["input_points"] = static_cast<double>(points.size() / 3);
  state.counters["Sa_um"] = outcome.sa;
  state.counters["Svr_um"] = outcome.svr;
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
  state.counters["conditioning_ms"] = 1000.0 * outcome.secondsConditioning;
  state.counters["method_ms"] = 1000.0 * outcome.secondsMethod;
  state.counters["call_ms"] = 1000.0 * outcome.secondsTotal;
}
BENCHMARK(BM_MeshMethodThroughCInterface)
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The conditioned cloud the method starts from: centred, in metres, thinned
// to the grid step as the C interface does before dispatching.
PointCloudPtr conditionedCloud(pcl::PointXYZRGBA& centroid) {
  PointCloudPtr cloud = cloudOf(millionPointScan());
  CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
  VoxelGridDownsample(cloud, kGridStep);
  return cloud;
}

// The driver's stages by hand with a clock around each.
void BM_MeshMethodStageShares(benchmark::State& state) {
  bench::StageClock clock({"centring", "thinning", "prep", "form", "distances", "variogram"});
  bench::QuietProgress quiet;
  for (auto _ : state) {
    PointCloudPtr cloud = cloudOf(millionPointScan());
    clock.start();
    pcl::PointXYZRGBA centroid;
    CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
    clock.lap();
    VoxelGridDownsample(cloud, kGridStep);
    clock.lap();
    OrientedPoints meshPoints, distancePoints;
    std::string noDir, noName;
    Prep(cloud, centroid, meshPoints, distancePoints, 0, noDir, noName, false, false, false,
         kGridStep, kMeshVoxel);
    clock.lap();
    SurfaceMesh dense = createDenseMesh(SurfaceMesh(), meshPoints, 0, "", "");
    SurfaceMesh form = remesh(dense, 0, kRemesh, "", "", false);
    clock.lap();
    FormTree tree(faces(form).first, faces(form).second, form);
    tree.accelerate_distance_queries();
    std::vector<double> distances(distancePoints.size(), 1.0);
    PointCloudPtr distanceCloud(new PointCloud);
    for (const auto& p : distancePoints) {
      distanceCloud->push_back(makeCloudPoint(static_cast<float>(p.first.x()),
                                              static_cast<float>(p.first.y()),
                                              static_cast<float>(p.first.z())));
    }
    ParallelDistance(distances, distancePoints, distanceCloud, &tree, distancePoints.size());
    clock.lap();
    PointCloudPtr valid(new PointCloud);
    std::vector<double> validDistances;
    for (std::size_t i = 0; i < distances.size(); ++i) {
      if (distances[i] == 1.0 || distances[i] == -1.0) continue;
      valid->push_back(distanceCloud->points[i]);
      validDistances.push_back(distances[i]);
    }
    std::vector<double> pointVariogram;
    std::vector<double> variogram(kLagCount), sums(kLagCount), counts(kLagCount);
    calcVariogramFromPCParallel(pointVariogram, valid, validDistances, variogram, sums, counts,
                                kLagCount, kLagWidth);
    clock.lap();
    state.counters["distance_points"] = static_cast<double>(distancePoints.size());
    state.counters["form_faces"] = static_cast<double>(form.size_of_facets());
  }
  clock.report(state);
}
BENCHMARK(BM_MeshMethodStageShares)->Unit(benchmark::kMillisecond)->Iterations(2);

// The baseline: normal estimation with orientation of the distance points
// (the whole conditioned cloud), nothing else.
class DistancePointNormals {
 public:
  DistancePointNormals() {
    const PointCloudPtr cloud = conditionedCloud(centroid_);
    positions_.reserve(cloud->size());
    for (const auto& p : cloud->points) {
      positions_.emplace_back(Point3(p.x, p.y, p.z), Vector3(0.0, 0.0, 0.0));
    }
  }

  void estimateAndOrient() const {
    OrientedPoints points = positions_;
    estimateNormalsCGAL(points);
    checkNormalOrientation(points, centroid_);
    benchmark::DoNotOptimize(points.data());
  }

  std::size_t size() const { return positions_.size(); }

 private:
  pcl::PointXYZRGBA centroid_;
  OrientedPoints positions_;
};

void BM_DistancePointNormalsAlone(benchmark::State& state) {
  bench::QuietProgress quiet;
  const DistancePointNormals normals;
  for (auto _ : state) normals.estimateAndOrient();
  state.counters["points"] = static_cast<double>(normals.size());
}
BENCHMARK(BM_DistancePointNormalsAlone)->Unit(benchmark::kMillisecond)->Iterations(2);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The whole call against the baseline, one right after the other in every
// iteration: on a shared machine the speed drifts over seconds, and a ratio of
// neighbouring runs follows the method rather than the drift.
void BM_MeshCallOverNormalsAlone(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<double>& points = millionPointScan();
  bench::QuietProgress quiet;
  const DistancePointNormals normals;
  std::vector<double> callMs, normalsMs, ratios;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    normals.estimateAndOrient();
    const Clock::time_point between = Clock::now();
    try {
      analyse(points);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    const Clock::time_point end = Clock::now();
    normalsMs.push_back(std::chrono::duration<double, std::milli>(between - start).count());
    callMs.push_back(std::chrono::duration<double, std::milli>(end - between).count());
    ratios.push_back(callMs.back() / normalsMs.back());
  }
  state.counters["call_ms_median"] = median(callMs);
  state.counters["normals_ms_median"] = median(normalsMs);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_MeshCallOverNormalsAlone)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
