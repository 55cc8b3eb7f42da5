// Normals of the mesh-variogram method on 60,000 points of a rough 30 mm x
// 20 mm patch at 0.1 mm: the plane fits (on the oneTBB pool, at 1 and 2
// threads) and the orientation along the spanning tree (sequential), timed
// apart. Every benchmark checks its result once.
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "mesh_method/normal_estimation.h"

namespace {

// Waviness of 0.1 mm, roughness of about 10 um and scanner noise on a jittered
// lattice, in metres; fixed seed.
OrientedPoints roughPatch() {
  constexpr int kNx = 300, kNy = 200;
  constexpr double kStep = 0.0001;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> jitter(-0.3 * kStep, 0.3 * kStep);
  std::normal_distribution<double> noise(0.0, 2e-6);
  OrientedPoints points;
  points.reserve(static_cast<std::size_t>(kNx) * kNy);
  for (int j = 0; j < kNy; ++j) {
    for (int i = 0; i < kNx; ++i) {
      const double x = i * kStep + jitter(rng), y = j * kStep + jitter(rng);
      const double z = 1e-4 * std::sin(2.0 * M_PI * x / 0.02) * std::cos(2.0 * M_PI * y / 0.015) +
                       8e-6 * std::sin(2.0 * M_PI * (x + 0.7 * y) / 0.0012) +
                       6e-6 * std::cos(2.0 * M_PI * (0.4 * x - y) / 0.0009) + noise(rng);
      points.emplace_back(Point3(x, y, z), Vector3(0.0, 0.0, 0.0));
    }
  }
  return points;
}

const OrientedPoints& patch() {
  static const OrientedPoints points = roughPatch();
  return points;
}

void BM_PlaneFitNormals(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(state.range(0)));
  OrientedPoints points = patch();
  for (auto _ : state) {
    kelvora::detail::estimatePcaNormals(points);
    benchmark::ClobberMemory();
  }
  for (const auto& p : points) {
    if (std::fabs(p.second.squared_length() - 1.0) > 1e-9) {
      state.SkipWithError("normal of non-unit length");
      break;
    }
  }
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_PlaneFitNormals)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OrientNormals(benchmark::State& state) {
  OrientedPoints fitted = patch();
  kelvora::detail::estimatePcaNormals(fitted);
  std::size_t oriented = 0;
  for (auto _ : state) {
    state.PauseTiming();
    OrientedPoints points = fitted;
    state.ResumeTiming();
    oriented =
        static_cast<std::size_t>(kelvora::detail::orientNormalsAlongTree(points) - points.begin());
    state.PauseTiming();
    points.clear();
    points.shrink_to_fit();
    state.ResumeTiming();
  }
  if (oriented < fitted.size() * 99 / 100) state.SkipWithError("orientation lost points");
  state.counters["oriented"] = static_cast<double>(oriented);
}
BENCHMARK(BM_OrientNormals)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
