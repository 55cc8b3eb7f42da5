#include <cmath>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <pcl/common/centroid.h>
#include <pcl/common/common.h>
#include <pcl/kdtree/kdtree_flann.h>

#include "bench_support.h"
#include "kelvora/conditioning.h"
#include "support/per_cell_grid.h"
#include "synthetic/synthetic_surface.h"

namespace {

// One million points of a wavy 50 mm x 50 mm patch at 0.05 mm, in millimetres.
PointCloudPtr millionPointPatch() {
  PointCloudPtr cloud(new PointCloud);
  const int side = 1000;
  cloud->points.reserve(static_cast<std::size_t>(side) * side);
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      cloud->points.push_back(makeCloudPoint(
          0.05f * i, 0.05f * j, 0.02f * std::sin(0.05f * i) + 0.01f * std::cos(0.03f * j)));
    }
  }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  cloud->is_dense = true;
  return cloud;
}

void BM_CentreAndThinMillionPoints(benchmark::State& state) {
  const PointCloudPtr source = millionPointPatch();
  std::size_t thinned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PointCloudPtr cloud(new PointCloud(*source));
    state.ResumeTiming();
    pcl::PointXYZRGBA centroid;
    CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
    VoxelGridDownsample(cloud, 0.0002);
    thinned = cloud->size();
  }
  // 0.05 mm spacing in 0.2 mm voxels: about 16 points per voxel.
  if (thinned < 55000 || thinned > 70000) state.SkipWithError("unexpected thinned size");
  state.counters["points_after"] = static_cast<double>(thinned);
}
BENCHMARK(BM_CentreAndThinMillionPoints)->Unit(benchmark::kMillisecond);

// ---- Grid of cell heights ----------------------------------------------------

// About 60,000 points of a rough cast-like 50 mm x 50 mm patch with a ragged
// outline and two holes (so some cells borrow their height), in metres.
const PointCloudPtr& roughPatchInMetres() {
  static const PointCloudPtr cloud = [] {
    synthetic::SurfaceRecipe recipe = synthetic::castLikeSurface(50.0, 50.0, 0.19);
    recipe.offset = {{0.0, 0.0, 0.0}};
    const std::vector<double> xyz = synthetic::generateSurface(recipe);
    PointCloudPtr points(new PointCloud);
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
      points->points.push_back(makeCloudPoint(static_cast<float>(xyz[i] * 0.001),
                                              static_cast<float>(xyz[i + 1] * 0.001),
                                              static_cast<float>(xyz[i + 2] * 0.001)));
    }
    points->width = static_cast<std::uint32_t>(points->points.size());
    points->height = 1;
    points->is_dense = true;
    return points;
  }();
  return cloud;
}

constexpr double kGridCell = 0.001;  // 1 mm


bool sameGrid(const PointCloud& a, const PointCloud& b) {
  if (a.width != b.width || a.height != b.height || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(a.points[i].data, b.points[i].data, 3 * sizeof(float)) != 0) return false;
  }
  return true;
}

PointCloudPtr bucketedGrid(const PointCloudPtr& source) {
  PointCloudPtr cloud(new PointCloud(*source));
  passfilter2DGrid(cloud, kGridCell);
  return cloud;
}

void BM_Grid2DBucketed(benchmark::State& state) {
  const PointCloudPtr& source = roughPatchInMetres();
  bench::QuietProgress quiet;
  PointCloudPtr grid;
  for (auto _ : state) {
    state.PauseTiming();  // the grid replaces the cloud in place
    grid.reset(new PointCloud(*source));
    state.ResumeTiming();
    passfilter2DGrid(grid, kGridCell);
    benchmark::DoNotOptimize(grid->points.data());
  }
  // Check once: a 50 x 50 mm patch at 1 mm gives about 51 x 51 cells.
  if (grid->width < 48 || grid->width > 53 || grid->height < 48 || grid->height > 53) {
    state.SkipWithError("unexpected grid size");
  }
  state.counters["points"] = static_cast<double>(source->size());
  state.counters["cells"] = static_cast<double>(grid->size());
}
BENCHMARK(BM_Grid2DBucketed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Grid2DPerCell(benchmark::State& state) {
  const PointCloudPtr& source = roughPatchInMetres();
  bench::QuietProgress quiet;
  PointCloudPtr grid;
  for (auto _ : state) {
    grid = fixtures::perCellGrid(source, kGridCell);
    benchmark::DoNotOptimize(grid->points.data());
  }
  // Check once: the bucketed grid is the same cell for cell, bit for bit.
  if (!sameGrid(*bucketedGrid(source), *grid)) state.SkipWithError("bucketed grid differs");
  state.counters["points"] = static_cast<double>(source->size());
  state.counters["cells"] = static_cast<double>(grid->size());
}
BENCHMARK(BM_Grid2DPerCell)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
