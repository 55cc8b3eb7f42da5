/*
 * Builds a form mesh from a smoothed grid of the mesh points and cuts the measured cloud to the
 * area that grid covers. gaussGridForm turns both clouds into the mesh points' principal axes,
 * resamples the mesh points, has smoothGridInterior filter them, turns both clouds back and meshes
 * the grid points. The order matters: smoothing reads cells by column and row, and the cut needs
 * both clouds in the same rotated frame. The functions outside the namespace forward to these two.
 */
#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "common/diagnostics_sink.h"
#include "common/gaussian_kernel.h"
#include "common/progress.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"
#include "kelvora/grid.h"
#include "kelvora/variogram.h"
#include "mesh_method/mesh_method.h"
#include "mesh_method/remeshing.h"

namespace {

using kelvora::detail::progressOut;

// Cell size of the form grid (metres); it follows no parameter.
constexpr double kFormGridStep = 0.001;

bool isProbedCell(int column, int row) {
  return (column == 21 || column == 22) && (row == 21 || row == 22);
}

}  // namespace

// Replaces `grid` by its smoothed interior and cuts `cloud` to the bounding box of that interior.
// `grid` must come in organised, and both kernels need at least 2h + 1 rows and columns.
void kelvora::detail::smoothGridInterior(PointCloudPtr& grid, Eigen::MatrixXf KA,
                                         Eigen::MatrixXf KB, PointCloudPtr& cloud, int k) {
  progressOut() << "applyFilterKernelToPc start" << std::endl;
  const int width = static_cast<int>(grid->width);
  const int height = static_cast<int>(grid->height);
  // Half width of the window: k = 5 gives h = 2 and a window of 5 cells, while an even k = 4 gives
  // h = 1, so only 3 by 3 kernel entries are read.
  const int h = (k - 1) / 2;
  // A second cloud, because every window needs the unsmoothed heights of its neighbours. push_back
  // leaves it as a single row, so `grid` is no longer organised once it is overwritten.
  PointCloudPtr smoothed(new PointCloud);
  smoothed->is_dense = true;

  // Only cells with a full window are visited: 10 by 8 cells with h = 2 give 6 by 4 = 24 points.
  for (int c = h; c < width - h; ++c) {
    for (int r = h; r < height - h; ++r) {
      double s = 0.0;
      for (int i = 0; i <= 2 * h; ++i) {
        for (int j = 0; j <= 2 * h; ++j) {
          const float z = grid->at(c - h + i, r - h + j).z;
          // The weights are deliberately not renormalised.
          const float term = (1.0f - KB(i, j)) * KA(i, j) * z;
          // With KA = 0.1, KB = 0.02 and z = 0.5 the term is 0.98 * 0.1 * 0.5 = 0.049.
          s += static_cast<double>(term);
        }
      }
      const pcl::PointXYZRGBA& centre = grid->at(c, r);
      smoothed->push_back(makeCloudPoint(centre.x, centre.y, static_cast<float>(s)));
      if (isProbedCell(c, r)) {
        progressOut() << "w: " << s << std::endl;
        progressOut() << "z: " << centre.z << std::endl;
      }
    }
  }

  float minX = std::numeric_limits<float>::max();
  float minY = std::numeric_limits<float>::max();
  float maxX = -std::numeric_limits<float>::max();
  float maxY = -std::numeric_limits<float>::max();
  for (const auto& p : smoothed->points) {
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
    maxX = std::max(maxX, p.x);
    maxY = std::max(maxY, p.y);
  }
  // `cloud` is both input and output, so the caller's own cloud loses the points outside the box.
  kelvora::detail::keepPointsInBox(minX, maxX, minY, maxY, -10.0, 10.0, cloud, cloud);

  *grid = *smoothed;
  progressOut() << "applyFilterKernelToPc end" << std::endl;
}

void applyFilterKernelToPc(PointCloudPtr& grid, Eigen::MatrixXf KA, Eigen::MatrixXf KB,
                           PointCloudPtr& cloud, int k) {
  kelvora::detail::smoothGridInterior(grid, std::move(KA), std::move(KB), cloud, k);
}

SurfaceMesh gcreateGaussGridMesh(OrientedPoints& meshPoints, PointCloudPtr& cloud,
                                 SurfaceMesh mesh, int /*runIndex*/, std::string outputDir,
                                 std::string outputName, double longCutOff, double shortCutOff) {
  kelvora::detail::DiagnosticsSink diagnostics =
      kelvora::detail::DiagnosticsSink::legacy(outputDir, outputName);
  return kelvora::detail::gaussGridForm(meshPoints, cloud, std::move(mesh), longCutOff, shortCutOff,
                                        &diagnostics);
}

SurfaceMesh kelvora::detail::gaussGridForm(OrientedPoints& meshPoints, PointCloudPtr& cloud,
                                           SurfaceMesh mesh, double longCutOff, double shortCutOff,
                                           DiagnosticsSink* diagnostics) {
  const bool stageFiles = diagnostics != nullptr && diagnostics->wantsStageFiles();
  progressOut() << "gcreateGaussGridMesh start" << std::endl;
  PointCloudPtr grid(new PointCloud);
  grid->reserve(meshPoints.size());
  for (const auto& p : meshPoints) {
    grid->push_back(makeCloudPoint(static_cast<float>(p.first.x()),
                                   static_cast<float>(p.first.y()),
                                   static_cast<float>(p.first.z())));
  }

  // One rotation, taken from the mesh points, serves both clouds and keeps them aligned; each
  // cloud's own centroid is kept for the way back.
  const Eigen::Matrix3f rotation = kelvora::detail::principalAxes(grid);
  const Eigen::Vector4f gridCentroid = kelvora::detail::rotateAndZeroMeanHeight(grid, rotation);
  const Eigen::Vector4f cloudCentroid = kelvora::detail::rotateAndZeroMeanHeight(cloud, rotation);

  kelvora::detail::resampleOnCellGrid(grid, kFormGridStep);
  if (stageFiles) diagnostics->stageCloud("03_gaussian_grid.pcd", grid);

  const int k = kelvora::detail::kernelSizeFromWeightWalk(longCutOff);
  const Eigen::MatrixXf shortKernel =
      kelvora::detail::referenceGaussKernel(Eigen::MatrixXf(k, k), shortCutOff, k);
  const Eigen::MatrixXf longKernel =
      kelvora::detail::referenceGaussKernel(Eigen::MatrixXf(k, k), longCutOff, k);
  kelvora::detail::smoothGridInterior(grid, shortKernel, longKernel, cloud, k);
  if (stageFiles) diagnostics->stageCloud("04_gaussian_filtered.pcd", grid);

  kelvora::detail::undoRotateAndZeroMeanHeight(grid, rotation, gridCentroid);
  kelvora::detail::undoRotateAndZeroMeanHeight(cloud, rotation, cloudCentroid);

  OrientedPoints gridPoints;
  gridPoints.reserve(grid->size());
  for (const auto& p : grid->points) {
    // Grid points have no normal, so a zero vector fills the pair; a caller that needs a direction
    // must find it separately.
    gridPoints.emplace_back(Point3(p.x, p.y, p.z), Vector3(0.0, 0.0, 0.0));
  }
  mesh = denseForm(mesh, gridPoints);

  if (stageFiles) {
    diagnostics->stageMesh("05_gaussian_mesh.off", mesh);
    progressOut() << "[legacy] gaussian_mesh_vertices: " << mesh.size_of_vertices()
                  << ", faces: " << mesh.size_of_facets() << std::endl;
  }
  progressOut() << "gcreateGaussGridMesh done" << std::endl;
  return mesh;
}
