// The dense-mesh form of the mesh-variogram method: advancing-front mesh of the
// thinned mesh points, then isotropic remeshing, on a cast-like 50 mm x 50 mm
// scan of about 60,000 points. The finer edge lengths show how the remeshing's
// time and memory grow with the number of faces it makes. Every benchmark
// checks its result once.
#include <sys/resource.h>

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "kelvora/conditioning.h"
#include "kelvora/variogram.h"
#include "synthetic/synthetic_surface.h"

namespace {

using bench::peakResidentMegabytes;

constexpr double kMeshVoxelSize = 0.001;  // 1 mm, the method's thinning of the mesh points
constexpr double kRemeshSize = 0.005;     // 5 mm, the method's default edge length

// 50 mm x 50 mm at 0.2 mm, less the outline and two holes: about 60,000
// points, centred, in metres and thinned twice on 1 mm voxels as the cloud
// preparation does. Normals point up: the scan is tilted by a few degrees only.
struct MeshPoints {
  std::size_t scanPoints = 0;
  OrientedPoints points;
};

const MeshPoints& meshPoints() {
  static const MeshPoints cached = [] {
    bench::QuietProgress silence;
    const std::vector<double> xyz =
        synthetic::generateSurface(synthetic::castLikeSurface(50.0, 50.0, 0.19));
    PointCloudPtr cloud(new PointCloud);
    for (std::size_t k = 0; k < xyz.size(); k += 3) {
      cloud->push_back(makeCloudPoint(static_cast<float>(xyz[k]), static_cast<float>(xyz[k + 1]),
                                      static_cast<float>(xyz[k + 2])));
    }
    MeshPoints result;
    result.scanPoints = cloud->size();
    pcl::PointXYZRGBA centroid;
    CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
    VoxelGridDownsample(cloud, kMeshVoxelSize);
    VoxelGridDownsample(cloud, kMeshVoxelSize);
    for (const auto& p : cloud->points) {
      result.points.emplace_back(Point3(p.x, p.y, p.z), Vector3(0, 0, 1));
    }
    return result;
  }();
  return cached;
}

// createDenseMesh + remesh at the given edge length, in micrometres (Arg).
void BM_DenseMeshAndRemesh(benchmark::State& state) {
  const double edge = static_cast<double>(state.range(0)) * 1e-6;
  const MeshPoints& input = meshPoints();
  std::size_t denseFacets = 0, remeshedFacets = 0;
  for (auto _ : state) {
    bench::QuietProgress silence;
    OrientedPoints points = input.points;
    SurfaceMesh mesh = createDenseMesh(SurfaceMesh(), points, 0, "", "");
    denseFacets = mesh.size_of_facets();
    const SurfaceMesh result = remesh(mesh, 0, edge, "", "", false);
    remeshedFacets = result.size_of_facets();
  }
  // A 50 mm square holds about 2.5e-3 / (sqrt(3) / 4 L^2) faces of side L.
  const double expected = 2.5e-3 / (std::sqrt(3.0) / 4.0 * edge * edge);
  if (denseFacets < input.points.size() ||
      !(remeshedFacets > 0.5 * expected && remeshedFacets < 2.0 * expected)) {
    state.SkipWithError("implausible facet counts");
    return;
  }
  state.counters["scan_points"] = static_cast<double>(input.scanPoints);
  state.counters["mesh_points"] = static_cast<double>(input.points.size());
  state.counters["dense_facets"] = static_cast<double>(denseFacets);
  state.counters["remeshed_facets"] = static_cast<double>(remeshedFacets);
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
}
BENCHMARK(BM_DenseMeshAndRemesh)
    ->Arg(static_cast<int>(kRemeshSize * 1e6))
    ->Arg(1000)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The reconstruction alone, for the share of the remeshing in the figure above.
void BM_CreateDenseMesh(benchmark::State& state) {
  const MeshPoints& input = meshPoints();
  std::size_t facets = 0;
  for (auto _ : state) {
    bench::QuietProgress silence;
    OrientedPoints points = input.points;
    facets = createDenseMesh(SurfaceMesh(), points, 0, "", "").size_of_facets();
  }
  if (facets < input.points.size()) state.SkipWithError("too few facets");
  state.counters["facets"] = static_cast<double>(facets);
}
BENCHMARK(BM_CreateDenseMesh)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
