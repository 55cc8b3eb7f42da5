// Areal parameter set on generated band-passed grids of 250, 500 and 1000
// cells a side at 0.2 mm, with every cell taking part (on all threads and on
// one) and with a masked hole.
// The complexity fit checks that the call grows as n log n in the cell count.
// Every benchmark checks its result once.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "grid/areal_parameters.h"

namespace {

constexpr double kStep = 0.0002;  // 0.2 mm
constexpr double kPi = 3.14159265358979323846;

// Roughness of a few micrometres around zero: two oblique waves and noise;
// fixed seed.
std::vector<double> benchGrid(int n) {
  std::mt19937 rng(2024);
  std::normal_distribution<double> noise(0.0, 1.5e-6);
  std::vector<double> z(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double x = i * kStep, y = j * kStep;
      z[static_cast<std::size_t>(j) * n + i] = 4e-6 * std::sin(2.0 * kPi * (x + 0.4 * y) / 0.0021) +
                                               2e-6 * std::cos(2.0 * kPi * (y - 0.2 * x) / 0.0063) +
                                               noise(rng);
    }
  }
  return z;
}

// A central hole of a tenth of the area, as left by hole filling.
std::vector<std::uint8_t> benchMask(int n) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(n) * n, 1);
  const int a = n * 35 / 100, b = n * 65 / 100;
  for (int j = a; j < b; ++j) {
    for (int i = a; i < b; ++i) mask[static_cast<std::size_t>(j) * n + i] = 0;
  }
  return mask;
}

const std::vector<double>& cachedGrid(int n) {
  static std::vector<std::pair<int, std::vector<double>>> cache;
  for (const auto& entry : cache) {
    if (entry.first == n) return entry.second;
  }
  cache.emplace_back(n, benchGrid(n));
  return cache.back().second;
}

bool plausible(const kelvora::detail::ArealParameters& p) {
  return p.sqUm > 3.0 && p.sqUm < 5.0 && std::isfinite(p.salMm) && std::isfinite(p.stdDegrees) &&
         std::isfinite(p.skUm) && p.sdq > 0.0;
}

void run(benchmark::State& state, bool masked) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double>& z = cachedGrid(n);
  const std::vector<std::uint8_t> mask = masked ? benchMask(n) : std::vector<std::uint8_t>();
  if (!plausible(kelvora::detail::computeArealParameters(z, n, n, kStep, mask))) {
    state.SkipWithError("implausible parameters");
    return;
  }
  for (auto _ : state) {
    auto p = kelvora::detail::computeArealParameters(z, n, n, kStep, mask);
    benchmark::DoNotOptimize(p);
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(n) * n);
  state.counters["cells"] = static_cast<double>(n) * n;
}

void BM_ArealParameters(benchmark::State& state) { run(state, false); }
// The same on one thread: the serial cost, and the parallel gain by contrast.
void BM_ArealParametersOneThread(benchmark::State& state) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  run(state, false);
}
void BM_ArealParametersMasked(benchmark::State& state) { run(state, true); }

}  // namespace

// 250^2, 500^2 and 1000^2 cells, with the n log n fit.
void gridSizes(benchmark::internal::Benchmark* b) {
  b->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
  b->Complexity(benchmark::oNLogN);
}

BENCHMARK(BM_ArealParameters)->Apply(gridSizes);
BENCHMARK(BM_ArealParametersOneThread)->Apply(gridSizes);
BENCHMARK(BM_ArealParametersMasked)->Apply(gridSizes);

BENCHMARK_MAIN();
