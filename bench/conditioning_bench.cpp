#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvora/conditioning.h"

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

}  // namespace

BENCHMARK_MAIN();
