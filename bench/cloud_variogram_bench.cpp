// Global cloud variogram: calcVariogramFromPCParallel against a loop over
// PCL's sorted kd-tree radius search doing the same per-point work, on a rough
// 50 mm x 50 mm surface of 60,025 points (in metres) with 10 lag classes of
// 0.5 mm (about 1,900 neighbours per point), at 1 and 2 threads. Each
// benchmark checks its per-lag values against the other once.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "common/progress.h"
#include "bench_support.h"
#include "kelvora/variogram.h"
#include "synthetic/synthetic_surface.h"

namespace {

constexpr int kLagCount = 10;
constexpr double kLagWidth = 0.0005;  // 0.5 mm

struct Surface {
  PointCloudPtr cloud;
  std::vector<double> heights;  // metres, one per point
};

// Random roughness of 12 um RMS over 0.8 .. 8 mm wavelengths plus 2 um noise
// on a jittered 0.204 mm lattice; heights double as the per-point values.
const Surface& roughSurface() {
  static const Surface surface = [] {
    synthetic::SurfaceRecipe recipe;
    recipe.sizeX = 50.0;
    recipe.sizeY = 50.0;
    recipe.spacing = 50.0 / 245.0;
    recipe.jitter = 0.3;
    recipe.randomRms = 0.012;
    recipe.randomWavelengthMin = 0.8;
    recipe.randomWavelengthMax = 8.0;
    recipe.noiseRms = 0.002;
    recipe.seed = 4242;
    const std::vector<double> mm = synthetic::generateSurface(recipe);
    Surface s;
    s.cloud.reset(new PointCloud);
    for (std::size_t k = 0; k < synthetic::pointCount(mm); ++k) {
      const double x = mm[3 * k] * 0.001, y = mm[3 * k + 1] * 0.001, z = mm[3 * k + 2] * 0.001;
      s.cloud->push_back(
          makeCloudPoint(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)));
      s.heights.push_back(static_cast<double>(static_cast<float>(z)));
    }
    return s;
  }();
  return surface;
}

struct Result {
  double value = 0.0;
  std::vector<double> pointVariogram;
  std::vector<double> variogram = std::vector<double>(kLagCount, 0.0);
  std::vector<double> sumVec = std::vector<double>(kLagCount, 0.0);
  std::vector<double> CtrVec = std::vector<double>(kLagCount, 0.0);
};

Result fastVariogram(const Surface& s) {
  Result r;
  bench::QuietProgress quiet;
  r.value = calcVariogramFromPCParallel(r.pointVariogram, s.cloud, s.heights, r.variogram,
                                        r.sumVec, r.CtrVec, kLagCount, kLagWidth);
  return r;
}

// The straightforward form: a sorted kd-tree radius search per point, the
// point skipped by index, per-point rows of class sums and counts filled in a
// parallel loop, class totals in point order afterwards.
Result sortedKdTreeVariogram(const Surface& s) {
  const PointCloud& cloud = *s.cloud;
  const std::size_t n = cloud.size();
  const std::size_t columns = kLagCount + 1;
  std::vector<double> sums(n * columns, 0.0), counts(n * columns, 0.0);
  Result r;
  r.pointVariogram.assign(n, 0.0);
  pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree(true);
  tree.setInputCloud(s.cloud);
  const double range = static_cast<float>(kLagCount * kLagWidth);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& block) {
    pcl::Indices neighbours;
    std::vector<float> squared;
    for (std::size_t i = block.begin(); i != block.end(); ++i) {
      double* rowSums = sums.data() + i * columns;
      double* rowCounts = counts.data() + i * columns;
      tree.radiusSearch(cloud.points[i], range, neighbours, squared);
      for (std::size_t t = 0; t < neighbours.size(); ++t) {
        const std::size_t j = static_cast<std::size_t>(neighbours[t]);
        if (j == i) continue;
        const float d = std::sqrt(squared[t]);
        const double q = std::floor(static_cast<double>(d) / kLagWidth);
        const std::size_t c = q < kLagCount ? static_cast<std::size_t>(q) : kLagCount;
        const double h = (s.heights[i] - s.heights[j]) * 1000.0;
        rowSums[c] += h * h;
        rowCounts[c] += 1.0;
      }
      double total = 0.0;
      int used = 0;
      for (int l = 0; l < kLagCount; ++l) {
        if (rowCounts[l] > 0.0) {
          total += std::sqrt((1.0 / (2.0 * rowCounts[l])) * rowSums[l]);
          ++used;
        }
      }
      r.pointVariogram[i] = total / used;
    }
  });
  double total = 0.0;
  for (int l = 0; l < kLagCount; ++l) {
    for (std::size_t i = 0; i < n; ++i) {
      r.sumVec[l] += sums[i * columns + l];
      r.CtrVec[l] += counts[i * columns + l];
    }
    if (r.CtrVec[l] > 0.0) r.variogram[l] = std::sqrt((1.0 / (2.0 * r.CtrVec[l])) * r.sumVec[l]);
    total += r.variogram[l];
  }
  r.value = total / kLagCount;
  return r;
}

// Pair counts must agree exactly; sums and values may differ only through the
// order of the additions within a point's row.
void compare(benchmark::State& state, const Result& fast, const Result& sorted) {
  double worst = 0.0;
  bool identical = true;
  for (int l = 0; l < kLagCount; ++l) {
    if (fast.CtrVec[l] != sorted.CtrVec[l]) {
      state.SkipWithError("the two searches found different pairs");
      return;
    }
    for (const auto& [a, b] : {std::pair{fast.sumVec[l], sorted.sumVec[l]},
                               std::pair{fast.variogram[l], sorted.variogram[l]}}) {
      identical = identical && a == b;
      worst = std::max(worst, std::fabs(a - b) / std::fabs(b));
    }
  }
  worst = std::max(worst, std::fabs(fast.value - sorted.value) / std::fabs(sorted.value));
  double pairs = 0.0;
  for (double k : fast.CtrVec) pairs += k;
  state.counters["maxRelDiff"] = worst;
  state.counters["identicalBits"] = identical ? 1.0 : 0.0;
  state.counters["neighboursPerPoint"] = pairs / static_cast<double>(fast.pointVariogram.size());
  if (!(worst <= 1e-12)) state.SkipWithError("per-lag values differ beyond summation order");
}

void BM_CloudVariogram(benchmark::State& state) {
  const Surface& s = roughSurface();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(state.range(0)));
  Result r;
  for (auto _ : state) {
    r = fastVariogram(s);
    benchmark::DoNotOptimize(r.value);
  }
  compare(state, r, sortedKdTreeVariogram(s));
  state.counters["points"] = static_cast<double>(s.cloud->size());
}

void BM_SortedKdTreeLoop(benchmark::State& state) {
  const Surface& s = roughSurface();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(state.range(0)));
  Result r;
  for (auto _ : state) {
    r = sortedKdTreeVariogram(s);
    benchmark::DoNotOptimize(r.value);
  }
  compare(state, fastVariogram(s), r);
  state.counters["points"] = static_cast<double>(s.cloud->size());
}

}  // namespace

BENCHMARK(BM_CloudVariogram)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SortedKdTreeLoop)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
