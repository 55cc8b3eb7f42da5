/*
 * Times the local variogram of a point cloud and the colouring of a cloud by such values, each on
 * its own generated data. The first benchmark builds a wavy patch, runs the calculation over it
 * and then checks that each lag class holds pairs and a finite positive value. The second feeds
 * made-up values straight to the colouring, so it does not depend on the first.
 */
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "kelvora/variogram.h"

namespace {

// side x side points of a tilted wavy patch, `spacing` metres apart.
OrientedPoints wavyPatch(int side, double spacing) {
  OrientedPoints points;
  points.reserve(static_cast<std::size_t>(side) * side);
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      // The shift is at most 0.2 spacings, so grid neighbours stay at least 0.6 spacings apart,
      // 0.3 mm at 0.5 mm. Sines instead of random numbers give the same patch on every run.
      const double x = i * spacing + 0.2 * spacing * std::sin(7.1 * j + 3.3 * i);
      const double y = j * spacing + 0.2 * spacing * std::cos(5.3 * i + 1.7 * j);
      const double z = 0.2 * x + 0.05 * y + 0.00002 * std::sin(3000.0 * x) * std::cos(2000.0 * y);
      points.emplace_back(Point3(x, y, z), Vector3(0.0, 0.0, 0.0));
    }
  }
  return points;
}

// The driver's lag classes (10 of 0.5 mm) on points 0.5 mm apart: about 310
// neighbours per point.
void BM_LocalVariogram(benchmark::State& state) {
  const OrientedPoints points = wavyPatch(static_cast<int>(state.range(0)), 0.0005);
  const int lagCount = 10;
  std::vector<double> variogram(lagCount), sumVec(lagCount), CtrVec(lagCount);
  std::vector<double> result;
  for (auto _ : state) {
    bench::QuietProgress quiet;
    result = calcVariogramFromPCParallel_local(points, variogram, sumVec, CtrVec, lagCount, 0.0005,
                                               false);
  }
  for (int m = 0; m < lagCount; ++m) {
    // Written as a negated comparison so that a NaN count fails as well.
    if (!(CtrVec[m] > 0.0) || !std::isfinite(variogram[m]) || variogram[m] <= 0.0) {
      state.SkipWithError("a lag class ended without pairs");
    }
  }
  state.counters["points"] = static_cast<double>(points.size());
  state.counters["pairs_per_point"] = [&] {
    double pairs = 0.0;
    for (double c : CtrVec) pairs += c;
    return pairs / static_cast<double>(points.size());
  }();
  // Items are points, not pairs, so the reported rate is points per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_LocalVariogram)->Arg(40)->Arg(80)->Arg(160)->Unit(benchmark::kMillisecond);

void BM_ColourByLocalVariogram(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  PointCloudPtr cloud(new PointCloud);
  std::vector<double> values(count);
  for (std::size_t k = 0; k < count; ++k) {
    cloud->push_back(makeCloudPoint(0.0f, 0.0f, 0.0f));
    // Values rise evenly from 0 to just under 0.25; k = 500000 of 1000000 gives 0.125.
    values[k] = 0.25 * static_cast<double>(k) / static_cast<double>(count);
  }
  for (auto _ : state) {
    bench::QuietProgress quiet;
    colorPcBasedOnLocalVariogram(values, cloud);
  }
  // Point 0 has the value 0, which must come out as opaque white.
  if (cloud->points[0].rgba != 0xffffffffu) state.SkipWithError("value 0 is not white");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_ColourByLocalVariogram)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
