// Point-to-form distances: ParallelDistance on 1 and 2 threads over a wavy
// form mesh of 2 x 160 x 160 triangles on a 50 mm patch, with 50 000 and
// 200 000 measured points scattered around it (about 10 um of roughness).
// Every benchmark checks its result once against a one-thread run.
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "bench_support.h"
#include "kelvora/settings.h"
#include "kelvora/variogram.h"

namespace {

constexpr double kPatch = 0.05;  // 50 mm
constexpr int kCells = 160;

double formHeight(double x, double y) {
  return 2e-4 * std::sin(2.0 * M_PI * x / 0.031) * std::cos(2.0 * M_PI * y / 0.023);
}

struct Form {
  SurfaceMesh mesh;
  std::unique_ptr<FormTree> tree;
};

const Form& benchForm() {
  static const std::unique_ptr<Form> form = [] {
    std::vector<Point3> points;
    std::vector<std::array<std::size_t, 3>> facets;
    const auto at = [](int i, int j) { return static_cast<std::size_t>(j) * (kCells + 1) + i; };
    for (int j = 0; j <= kCells; ++j) {
      for (int i = 0; i <= kCells; ++i) {
        const double x = kPatch * i / kCells, y = kPatch * j / kCells;
        points.emplace_back(x, y, formHeight(x, y));
      }
    }
    for (int j = 0; j < kCells; ++j) {
      for (int i = 0; i < kCells; ++i) {
        facets.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
        facets.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
      }
    }
    auto f = std::make_unique<Form>();
    CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, f->mesh);
    f->tree = std::make_unique<FormTree>(faces(f->mesh).first, faces(f->mesh).second, f->mesh);
    f->tree->accelerate_distance_queries();
    return f;
  }();
  return *form;
}

// Fixed seed; normals lean a little about +z like estimated ones.
OrientedPoints benchPoints(std::size_t count) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> xy(0.0, kPatch);
  std::normal_distribution<double> rough(0.0, 1e-5);
  std::normal_distribution<double> lean(0.0, 0.05);
  OrientedPoints points;
  points.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double x = xy(rng), y = xy(rng);
    points.emplace_back(Point3(x, y, formHeight(x, y) + rough(rng)),
                        Vector3(lean(rng), lean(rng), 1.0));
  }
  return points;
}

PointCloudPtr cloudFor(const OrientedPoints& points) {
  PointCloudPtr cloud(new PointCloud);
  cloud->points.resize(points.size());
  cloud->width = static_cast<std::uint32_t>(points.size());
  cloud->height = 1;
  return cloud;
}

// CPU time of all threads of the process: on a machine shared with other work
// the wall time of a two-thread run depends on how much of the second core is
// free, while the CPU time shows whether the loop itself does extra work.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::vector<double> distancesOn(const OrientedPoints& points, PointCloudPtr cloud) {
  std::vector<double> distances(points.size(), 1.0);
  ParallelDistance(distances, points, cloud, benchForm().tree.get(), points.size());
  return distances;
}

void BM_ParallelDistance(benchmark::State& state) {
  const OrientedPoints points = benchPoints(static_cast<std::size_t>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  bench::QuietProgress quiet;
  benchForm();
  PointCloudPtr cloud = cloudFor(points);
  std::vector<double> distances;
  double cpu = 0.0;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    for (auto _ : state) {
      const double before = processCpuSeconds();
      distances = distancesOn(points, cloud);
      cpu += processCpuSeconds() - before;
      benchmark::DoNotOptimize(distances.data());
    }
  }
  state.counters["processCpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
  // Check once: the same bits as on one thread, and roughness-sized values.
  std::vector<double> single;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    single = distancesOn(points, cloudFor(points));
  }
  if (std::memcmp(single.data(), distances.data(), distances.size() * sizeof(double)) != 0) {
    state.SkipWithError("distances differ from the one-thread run");
  }
  double sumSquares = 0.0;
  for (double d : distances) sumSquares += d * d;
  const double rms = std::sqrt(sumSquares / static_cast<double>(distances.size()));
  if (!(rms > 5e-6 && rms < 2e-5)) state.SkipWithError("distances are not the roughness");
  state.counters["rms_um"] = rms * 1e6;
  state.counters["points"] = static_cast<double>(points.size());
}

BENCHMARK(BM_ParallelDistance)
    ->Args({50000, 1})
    ->Args({50000, 2})
    ->Args({200000, 1})
    ->Args({200000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
