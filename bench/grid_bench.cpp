// Grid roughness mathematics: the separable band-pass filter against the
// direct 2-D convolution, and Svr against a per-cell window loop written
// straight from its definition, on generated height grids of 250, 500 and 1000
// cells a side at 0.2 mm. Every benchmark checks its result once.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "bench_support.h"
#include "kelvora/grid.h"

namespace {

constexpr double kStep = 0.0002;         // 0.2 mm
constexpr float kShortCutOff = 0.0008f;  // 0.8 mm
constexpr float kLongCutOff = 0.025f;    // 25 mm
// Ten classes of 0.5 mm reach 5 mm, or 25 cells each way; with the centre cell that makes the
// window 51 cells wide.
constexpr int kLagCount = 10;
constexpr double kLagWidth = 0.0005;  // 0.5 mm: a 51 x 51 window at 0.2 mm

// Roughness of about 10 um over millimetre waviness; fixed seed.
PointCloudPtr benchGrid(int n) {
  std::mt19937 rng(2024);
  std::normal_distribution<float> noise(0.0f, 3e-6f);
  PointCloudPtr cloud(new PointCloud);
  // Points are stored row by row, cell (i, j) at j * n + i. This has to agree with the width and
  // height set below, because perCellSvr reads cells through at(x, y).
  cloud->points.resize(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double x = i * kStep, y = j * kStep;
      auto& p = cloud->points[static_cast<std::size_t>(j) * n + i];
      p.x = static_cast<float>(x);
      p.y = static_cast<float>(y);
      // Waviness of 20 um amplitude, 31 mm long in x and 23 mm in y, carries an 8 um ripple and
      // the noise. The ripple repeats every 2.1 mm along x, between the two cut-offs, so the
      // band-pass should keep it while weakening the waviness.
      p.z = static_cast<float>(2e-5 * std::sin(2.0 * M_PI * x / 0.031) *
                                   std::cos(2.0 * M_PI * y / 0.023) +
                               8e-6 * std::sin(2.0 * M_PI * (x + 0.6 * y) / 0.0021)) +
            noise(rng);
      p.data[3] = 1.0f;
      p.rgba = 0xff000000u;
    }
  }
  cloud->width = static_cast<std::uint32_t>(n);
  cloud->height = static_cast<std::uint32_t>(n);
  cloud->is_dense = false;
  return cloud;
}

// Builds each size once and hands the same grid to every benchmark that asks for it. Callers must
// copy the grid before filtering, or later runs would start from filtered heights. The returned
// reference points into the vector, so a call with a new size can invalidate it.
const PointCloudPtr& cachedGrid(int n) {
  static std::vector<std::pair<int, PointCloudPtr>> cache;
  for (const auto& entry : cache) {
    if (entry.first == n) return entry.second;
  }
  cache.emplace_back(n, benchGrid(n));
  return cache.back().second;
}

// Copies the points themselves; copying only the pointer would leave both names on one cloud.
PointCloudPtr copyOf(const PointCloudPtr& cloud) { return PointCloudPtr(new PointCloud(*cloud)); }

// ---- Band-pass filter ----------------------------------------------------------

void separableBandPass(PointCloudPtr& cloud) {
  filterShortLong(cloud, kStep, false, "", "", kShortCutOff, kLongCutOff);
}

// The reference filterShortLong: two direct 2-D convolutions.
void directBandPass(PointCloudPtr& cloud) {
  // Both kernel sizes come from the cut-off and the grid step. The short kernel runs first and the
  // long one works on its output. The flag that is false for the short kernel and true for the
  // long one must match between building a kernel and applying it.
  const int nS = determineKernelSizeFromCutOff(kShortCutOff, static_cast<float>(kStep));
  const int nL = determineKernelSizeFromCutOff(kLongCutOff, static_cast<float>(kStep));
  const Eigen::MatrixXf kS =
      crateGaussFilterKernel(Eigen::MatrixXf(nS, nS), kShortCutOff, nS, false);
  const Eigen::MatrixXf kL = crateGaussFilterKernel(Eigen::MatrixXf(nL, nL), kLongCutOff, nL, true);
  applyGaussianFilterToCloud(cloud, kS, nS, false, false, "", "");
  applyGaussianFilterToCloud(cloud, kL, nL, true, false, "", "");
}

double maxDifference(const PointCloud& a, const PointCloud& b) {
  double worst = 0.0;
  // Compares heights by index, so b needs at least as many points as a, in the same order. The
  // result is in metres.
  for (std::size_t k = 0; k < a.size(); ++k) {
    worst = std::max(worst, std::fabs(static_cast<double>(a.points[k].z) - b.points[k].z));
  }
  return worst;
}

void BM_FilterShortLong(benchmark::State& state) {
  const PointCloudPtr& input = cachedGrid(static_cast<int>(state.range(0)));
  bench::QuietProgress quiet;
  PointCloudPtr out;
  for (auto _ : state) {
    state.PauseTiming();  // the filter works in place
    out = copyOf(input);
    state.ResumeTiming();
    separableBandPass(out);
    benchmark::DoNotOptimize(out->points.data());
  }
  // Check once: finite heights, waviness removed (RMS well below the input's).
  for (const auto& p : out->points) {
    if (!std::isfinite(p.z)) state.SkipWithError("non-finite filtered height");
  }
  PointCloudPtr in = copyOf(input);
  // The negated comparison also rejects a NaN on either side. Sq is given a copy of the input,
  // which keeps the cached grid out of its reach.
  if (!(Sq(out) < 0.8 * Sq(in))) state.SkipWithError("band-pass left the waviness");
  state.counters["cells"] = static_cast<double>(input->size());
}

void BM_FilterShortLongDirect(benchmark::State& state) {
  const PointCloudPtr& input = cachedGrid(static_cast<int>(state.range(0)));
  bench::QuietProgress quiet;
  PointCloudPtr last;
  for (auto _ : state) {
    state.PauseTiming();
    last = copyOf(input);
    state.ResumeTiming();
    directBandPass(last);
    benchmark::DoNotOptimize(last->points.data());
  }
  // Check once: the separable filter agrees within single-precision rounding.
  PointCloudPtr fast = copyOf(input);
  separableBandPass(fast);
  const double worst = maxDifference(*fast, *last);
  state.counters["maxDiff_m"] = worst;
  // The limit of 1e-9 m is one nanometre, against generated heights of some tens of micrometres.
  if (!(worst <= 1e-9)) state.SkipWithError("separable and direct band-pass differ");
}

// ---- Svr ---------------------------------------------------------------------

// Per-cell window loop straight from its definition (window clipped on both
// sides), parallel over columns, per-cell accumulators, defined reduction.
double perCellSvr(PointCloudPtr& cloud, double gridSpacing, int lagCount, double lagWidth,
                  std::vector<double>& variogram) {
  const Eigen::MatrixXf mask = CreateEvaluationLengthMatrix(gridSpacing, lagCount, lagWidth)[0];
  // Index of the window's centre cell: 51 rows give 25.5 - 0.5 = 25.
  const int c = static_cast<int>(static_cast<double>(mask.rows()) * 0.5 - 0.5);
  const int w = static_cast<int>(cloud->width);
  const int h = static_cast<int>(cloud->height);
  const std::size_t cells = static_cast<std::size_t>(w) * h;
  // One slot per lag class and cell, with all cells of class 0 first, then class 1 and so on. At n
  // = 250 and ten classes that is 625000 slots in each vector.
  std::vector<double> sums(static_cast<std::size_t>(lagCount) * cells);
  std::vector<double> counts(sums.size());
  const PointCloud& grid = *cloud;
  // Each task writes only the slots of its own columns, so the threads need no locks. Nothing is
  // added across cells until the serial loop at the end, which keeps the result independent of how
  // the columns are split.
  tbb::parallel_for(tbb::blocked_range<int>(0, w), [&](const tbb::blocked_range<int>& columns) {
    for (int x = columns.begin(); x != columns.end(); ++x) {
      for (int y = 0; y < h; ++y) {
        // Cells are numbered column by column here, unlike the row order of the cloud. The number
        // also fixes the order in which the reduction adds them.
        const std::size_t cell = static_cast<std::size_t>(x) * h + y;
        for (int k = 0; k < lagCount; ++k) {
          sums[k * cells + cell] = 0.0;
          counts[k * cells + cell] = 0.0;
        }
        // Clips the window to the grid. With c = 25, column x = 3 starts at j = 22, which is grid
        // column 0. In a grid 250 wide, x = 248 ends before j = 27, so the last column read is
        // 249.
        const int jStart = x < c ? c - x : 0;
        const int jEnd = std::min(2 * c + 1, c + w - x);
        const int kStart = y < c ? c - y : 0;
        const int kEnd = std::min(2 * c + 1, c + h - y);
        const pcl::PointXYZRGBA p = grid.at(x, y);
        for (int j = jStart; j < jEnd; ++j) {
          for (int k = kStart; k < kEnd; ++k) {
            // An entry of -1 in the mask takes that window position out of the sum.
            if (static_cast<int>(mask(j, k)) == -1) continue;
            const pcl::PointXYZRGBA q = grid.at(x + j - c, y + k - c);
            // A distance of 0.7 mm falls in class 1 with 0.5 mm classes; 5.1 mm gives class 10 and
            // is dropped.
            const int cls = static_cast<int>(std::floor(distance(p, q) / lagWidth));
            if (cls < 0 || cls >= lagCount) continue;
            // Metres become millimetres before squaring, so the variogram and Svr are in
            // millimetres. The benchmarks multiply by 1000 again to report micrometres.
            const float delta = (p.z - q.z) * 1000.0f;
            sums[cls * cells + cell] += static_cast<double>(delta * delta);
            counts[cls * cells + cell] += 1.0;
          }
        }
      }
    }
  });
  variogram.assign(static_cast<std::size_t>(lagCount), 0.0);
  double total = 0.0;
  for (int k = 0; k < lagCount; ++k) {
    float s = 0.0f, n = 0.0f;
    for (std::size_t cell = 0; cell < cells; ++cell) {
      // The running sum is rounded to single precision after every cell, so the order of the cells
      // affects the last digits. BM_SvrPerCell compares the values exactly; changing the order or
      // the types here can break that check.
      s = static_cast<float>(static_cast<double>(s) + sums[k * cells + cell]);
      n = static_cast<float>(static_cast<double>(n) + counts[k * cells + cell]);
    }
    // Square root of half the mean squared difference: s = 8 over n = 4 pairs gives sqrt(8 / 8) =
    // 1 mm. A class without pairs keeps 0 and still counts in the mean returned below.
    if (n > 0.0f) variogram[k] = static_cast<double>(std::sqrt((1.0f / (2.0f * n)) * s));
    total += variogram[k];
  }
  return total / lagCount;
}

void BM_Svr(benchmark::State& state) {
  PointCloudPtr grid = copyOf(cachedGrid(static_cast<int>(state.range(0))));
  const int threads = static_cast<int>(state.range(1));
  // The limit holds while this object lives, so it has to be created before the timed loop and
  // stay in scope through it.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(threads));
  bench::QuietProgress quiet;
  std::vector<double> variogram;
  double value = 0.0;
  for (auto _ : state) {
    value = Svr(grid, kStep, kLagCount, kLagWidth, variogram);
    benchmark::DoNotOptimize(value);
  }
  // Check once: every lag class received pairs and the value is positive.
  for (double v : variogram) {
    // An empty class would show up as 0; the negated test catches NaN too.
    if (!(v > 0.0)) state.SkipWithError("empty or invalid lag class");
  }
  state.counters["Svr_um"] = value * 1000.0;
}

void BM_SvrPerCell(benchmark::State& state) {
  PointCloudPtr grid = copyOf(cachedGrid(static_cast<int>(state.range(0))));
  bench::QuietProgress quiet;
  std::vector<double> variogram;
  double value = 0.0;
  for (auto _ : state) {
    value = perCellSvr(grid, kStep, kLagCount, kLagWidth, variogram);
    benchmark::DoNotOptimize(value);
  }
  // Check once: the fast Svr gives the same per-lag values.
  std::vector<double> fast;
  const double fastValue = Svr(grid, kStep, kLagCount, kLagWidth, fast);
  // Exact equality, with no tolerance, for every lag class. The overall mean is only reported, as
  // relDiff.
  if (fast != variogram) state.SkipWithError("fast Svr per-lag values differ");
  state.counters["relDiff"] = std::fabs(fastValue - value) / value;
  state.counters["Svr_um"] = value * 1000.0;
}

BENCHMARK(BM_FilterShortLong)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FilterShortLongDirect)
    ->Arg(250)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Each size runs with one and two threads, so the speed-up can be read from neighbouring rows.
BENCHMARK(BM_Svr)
    ->Args({250, 1})
    ->Args({250, 2})
    ->Args({500, 1})
    ->Args({500, 2})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->ArgNames({"n", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The window loop runs on several threads, so wall-clock time is reported; the main thread's CPU
// time would miss the other workers.
BENCHMARK(BM_SvrPerCell)
    ->Arg(250)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
