// Edge detection on a generated two-face block: two rough 150 mm x 150 mm
// faces folded at a right angle, 500 x 500 points each at 0.3 mm (500 000
// points, about 700 in each 4.5 mm neighbourhood), on 1 and 2 threads.
// Every run checks its colours once against a one-thread run; the kd-tree
// build, which runs on one thread, is timed on its own.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <tbb/global_control.h>

#include "bench_support.h"
#include "sections/sections.h"
#include "kelvora/cluster.h"

namespace {

constexpr int kAlong = 500;
constexpr double kStep = 0.0003;

const PointCloud& block() {
  static const PointCloud cloud = [] {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> noise(-2e-5, 2e-5);
    PointCloud c;
    for (int face = 0; face < 2; ++face) {
      for (int j = 0; j < kAlong; ++j) {
        for (int i = 1; i <= kAlong; ++i) {
          const auto along = static_cast<float>(i * kStep);
          const auto y = static_cast<float>(j * kStep);
          const auto h = static_cast<float>(noise(rng));
          c.push_back(face == 0 ? makeCloudPoint(along, y, h) : makeCloudPoint(h, y, along));
        }
      }
    }
    return c;
  }();
  return cloud;
}

std::vector<std::uint32_t> colours(const PointCloud& cloud) {
  std::vector<std::uint32_t> words;
  words.reserve(cloud.size());
  for (const auto& p : cloud) words.push_back(p.rgba);
  return words;
}

const std::vector<std::uint32_t>& oneThreadColours() {
  static const std::vector<std::uint32_t> words = [] {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    PointCloudPtr cloud(new PointCloud(block()));
    bench::QuietProgress quiet;
    EdgeDetection(cloud, "");
    return colours(*cloud);
  }();
  return words;
}

void BM_EdgeDetection(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::vector<std::uint32_t>& reference = oneThreadColours();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(threads));
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    PointCloudPtr cloud(new PointCloud(block()));
    state.ResumeTiming();
    {
      bench::QuietProgress quiet;
      EdgeDetection(cloud, "");
    }
    if (!checked) {
      state.PauseTiming();
      if (colours(*cloud) != reference) {
        state.SkipWithError("colours differ from the one-thread run");
      }
      std::size_t edges = 0;
      for (const std::uint32_t w : reference) edges += w == 0x00C0C0C0u ? 1 : 0;
      state.counters["edge_points"] = static_cast<double>(edges);
      checked = true;
      state.ResumeTiming();
    }
  }
  state.counters["points"] = static_cast<double>(block().size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block().size()));
}

BENCHMARK(BM_EdgeDetection)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The serial part of the edge detection: the kd-tree over the cloud.
void BM_EdgeDetectionTree(benchmark::State& state) {
  PointCloudPtr cloud(new PointCloud(block()));
  for (auto _ : state) {
    pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree(false);
    tree.setInputCloud(cloud);
    benchmark::DoNotOptimize(tree);
  }
  state.counters["points"] = static_cast<double>(cloud->size());
}

BENCHMARK(BM_EdgeDetectionTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
