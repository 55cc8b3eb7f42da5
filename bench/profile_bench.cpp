// The grid method's two profiles on a generated rough scan with steep slopes:
// heights change by more than the point spacing from one point to the next.
//
//   BM_MeasuredProfile/N   the whole kv_analyze_points_options call on N
//                          points, with each stage's share from the report
//   BM_LegacyProfile/N     the same call with the legacy profile
//   BM_ProfileRatio        legacy / measured in the same run, at 0.25 M points
//
// The legacy profile's advancing-front meshing takes over twenty minutes on
// the 1 M-point scan, so its two benchmarks run only with
// KELVORA_BENCH_LEGACY set in the environment.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "kelvora/kelvora.h"

namespace {

constexpr double kSpacingMm = 0.01;

// n points on a jittered square lattice 0.01 mm apart: band-limited waves
// plus a random part of 0.02 mm RMS, so neighbours differ by about twice
// their spacing in height.
std::vector<double> steepScan(std::size_t n) {
  const auto side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(n))));
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> jitter(-0.2 * kSpacingMm, 0.2 * kSpacingMm);
  std::normal_distribution<double> rough(0.0, 0.02);
  std::vector<double> points;
  points.reserve(3 * static_cast<std::size_t>(side) * side);
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      const double x = i * kSpacingMm + jitter(rng), y = j * kSpacingMm + jitter(rng);
      const double z = 0.05 * std::sin(x / 0.37) * std::cos(y / 0.23) + rough(rng) + 0.01 * x;
      points.insert(points.end(), {x, y, z});
    }
  }
  return points;
}

AnalysisRequest request() {
  AnalysisRequest r;
  std::memset(&r, 0, sizeof r);
  r.gridSpacing = 2.0 * kSpacingMm * 1e-3;
  r.lagCount = 10;
  r.lagWidth = 0.04e-3;
  r.shortCutOff = 0.05e-3;
  r.longCutOff = 0.8e-3;
  r.useGridMethod = 1;
  return r;
}

struct Call {
  double seconds = 0.0;
  double sa = 0.0;
};

Call analyse(const std::vector<double>& points, int profile) {
  AnalysisOptions options;
  kv_default_options(profile, &options);
  const AnalysisRequest r = request();
  AnalysisResult result{};
  Call call;
  const auto start = std::chrono::steady_clock::now();
  if (kv_analyze_points_options(points.data(), points.size() / 3, &r, &options, &result, nullptr,
                                nullptr, nullptr) != 0) {
    throw std::runtime_error(kv_last_error());
  }
  call.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  call.sa = result.sa;
  kv_free_result(&result);
  return call;
}

void stageCounters(benchmark::State& state, const EvaluationReport& r) {
  const double total = r.secondsTotal;
  const std::pair<const char*, double> stages[] = {
      {"centring", r.secondsCentring},   {"levelling", r.secondsLevelling},
      {"thinning", r.secondsThinning},   {"meshing", r.secondsMeshing},
      {"sampling", r.secondsSampling},   {"cropping", r.secondsCropping},
      {"filling", r.secondsHoleFilling}, {"filtering", r.secondsFiltering},
      {"roughness", r.secondsRoughness}};
  for (const auto& [name, seconds] : stages) {
    state.counters[std::string(name) + "_share"] = seconds / total;
  }
  state.counters["total_ms"] = 1000.0 * total;
}

void runProfile(benchmark::State& state, int profile) {
  const bench::QuietProgress quiet;
  const std::vector<double> points = steepScan(static_cast<std::size_t>(state.range(0)));
  EvaluationReport last{};
  for (auto _ : state) {
    AnalysisOptions options;
    kv_default_options(profile, &options);
    const AnalysisRequest r = request();
    AnalysisResult result{};
    EvaluationReport report{};
    if (kv_analyze_points_options(points.data(), points.size() / 3, &r, &options, &result,
                                  &report, nullptr, nullptr) != 0) {
      state.SkipWithError(kv_last_error());
      break;
    }
    benchmark::DoNotOptimize(result.sa);
    last = report;
    last.filledCells = nullptr;
    last.lagPairCounts = nullptr;
    kv_free_result(&result);
    kv_free_report(&report);
  }
  stageCounters(state, last);
  state.counters["filled_share"] = last.filledShare;
  state.counters["points"] = static_cast<double>(points.size() / 3);
  state.counters["peak_MB"] = bench::peakResidentMegabytes();
}

void BM_MeasuredProfile(benchmark::State& state) { runProfile(state, KV_PROFILE_MEASURED); }
BENCHMARK(BM_MeasuredProfile)
    ->Arg(250000)
    ->Arg(1000000)
    ->Arg(4000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LegacyProfile(benchmark::State& state) { runProfile(state, KV_PROFILE_LEGACY); }

// Both profiles back to back on one scan: the speed-up in one run.
void BM_ProfileRatio(benchmark::State& state) {
  const bench::QuietProgress quiet;
  const std::vector<double> points = steepScan(static_cast<std::size_t>(state.range(0)));
  double ratio = 0.0;
  for (auto _ : state) {
    Call measured, legacy;
    try {
      measured = analyse(points, KV_PROFILE_MEASURED);
      legacy = analyse(points, KV_PROFILE_LEGACY);
    } catch (const std::runtime_error& error) {
      state.SkipWithError(error.what());
      break;
    }
    ratio = legacy.seconds / measured.seconds;
    state.counters["measured_s"] = measured.seconds;
    state.counters["legacy_s"] = legacy.seconds;
  }
  state.counters["legacy_over_measured"] = ratio;
}

// What the areal parameter set adds to the grid method's call on a grid of
// about 1000 x 1000 cells (grid step = point spacing), the two calls
// alternating so that drifts in the machine's speed hit both alike.
void BM_ParameterShare(benchmark::State& state) {
  const bench::QuietProgress quiet;
  const std::vector<double> points = steepScan(1000000);
  AnalysisRequest r = request();
  r.gridSpacing = kSpacingMm * 1e-3;
  AnalysisOptions options;
  kv_default_options(KV_PROFILE_MEASURED, &options);
  std::vector<double> ratios;
  double cells = 0.0;
  for (auto _ : state) {
    double seconds[2] = {0.0, 0.0};
    for (int withParameters = 0; withParameters < 2; ++withParameters) {
      AnalysisResult result{};
      SurfaceParameters parameters{};
      const auto start = std::chrono::steady_clock::now();
      if (kv_analyze_points_options(points.data(), points.size() / 3, &r, &options, &result,
                                    nullptr, nullptr, withParameters ? &parameters : nullptr) != 0) {
        state.SkipWithError(kv_last_error());
        return;
      }
      seconds[withParameters] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cells = static_cast<double>(result.pointValueCount);
      kv_free_result(&result);
    }
    ratios.push_back(seconds[1] / seconds[0]);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["with_over_without"] = ratios[ratios.size() / 2];
  state.counters["cells"] = cells;
}
BENCHMARK(BM_ParameterShare)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KELVORA_BENCH_LEGACY") != nullptr) {
    benchmark::RegisterBenchmark("BM_LegacyProfile", BM_LegacyProfile)
        ->Arg(1000000)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_ProfileRatio", BM_ProfileRatio)
        ->Arg(250000)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
