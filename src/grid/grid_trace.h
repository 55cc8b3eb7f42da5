// Internal entries of the grid stages that also say what they did: which
// cells hole filling invented, how many border lines cropping dropped, how
// many pairs each lag class had, how long each step took. The exported stages
// call these with no trace and behave exactly as before.
#ifndef KELVORA_GRID_GRID_TRACE_H
#define KELVORA_GRID_GRID_TRACE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <pcl/PolygonMesh.h>

#include "kelvora/types.h"

namespace kelvora::detail {

struct CropTrace {
  std::size_t droppedColumns = 0;  // lines i = const removed
  std::size_t droppedRows = 0;     // lines j = const removed
};

struct DenseGridTrace {
  std::size_t latticeColumns = 0;  // lattice laid over the footprint, before cropping
  std::size_t latticeRows = 0;
  std::size_t sampledCells = 0;  // lattice cells where the probe met the surface
  CropTrace crop;
  // One entry per cell of the final grid, in point order: 1 where hole
  // filling supplied the height.
  std::vector<std::uint8_t> filledCells;
  double secondsLevelling = 0.0;
  double secondsMeshing = 0.0;
  double secondsSampling = 0.0;
  double secondsCropping = 0.0;
  double secondsHoleFilling = 0.0;
};

class DiagnosticsSink;

// createDenseGridPointCloud; fills `trace` when it is not null and hands its
// mesh to `diagnostics` when that is not null.
void buildDenseGrid(PointCloudPtr& cloud, double spacing,
                    const boost::shared_ptr<pcl::PolygonMesh>& triangulation, bool useGivenMesh,
                    DenseGridTrace* trace, const DiagnosticsSink* diagnostics);

// denseMesh handing its mesh to `diagnostics` (may be null) as "denseGrid.off".
SurfaceMesh denseMesh(PointCloudPtr& cloud, const DiagnosticsSink* diagnostics);

// What follows sampling: records the lattice in `trace` (may be null), crops
// the border lines without a height and fills the holes, by the harmonic
// fill or else by lines (fillHolesInGrid).
void finishSampledGrid(PointCloudPtr& grid, std::vector<double>& gridInfo, bool harmonicFill,
                       DenseGridTrace* trace);

// Cells of a sampled lattice that hold a height (not the missing-height marker).
std::size_t countSampledCells(const PointCloud& grid);

// One flag per cell, 1 where `filledCells` (hole filling's flags) is 0.
inline std::vector<std::uint8_t> measuredCells(const std::vector<std::uint8_t>& filledCells) {
  std::vector<std::uint8_t> measured(filledCells.size());
  for (std::size_t k = 0; k < measured.size(); ++k) measured[k] = filledCells[k] == 0 ? 1 : 0;
  return measured;
}

// cropPointCloud; fills `trace` when it is not null.
void cropGrid(PointCloudPtr& cloud, std::vector<double>& gridInfo, CropTrace* trace);

// Cells that cropPointCloud would keep of an nx x ny table of cells (cell
// (i, j) at j * nx + i, non-zero where the surface was found); 0 when the crop
// would leave nothing. Prints nothing.
std::size_t cropKeptCells(const std::vector<std::uint8_t>& occupied, int nx, int ny);

// fillHolesInGrid; when `filledCells` is not null it is replaced by one flag
// per cell, in point order, 1 for every cell that held the missing-height
// marker and got a height.
void fillGridHoles(PointCloudPtr& cloud, std::vector<double>& gridInfo,
                   std::vector<std::uint8_t>* filledCells);

// roughnessCalculation; when `pairsPerClass` is not null it is replaced by the
// number of point pairs each lag class had (only where Svr is computed).
void roughnessWithPairCounts(PointCloudPtr& cloud, double gridSpacing, int lagCount,
                             double lagWidth, std::vector<double>& variogram,
                             std::vector<double>& roughness, int parameterSelector,
                             bool computeAll, std::vector<double>* pairsPerClass);

// Svr; when `pairsPerClass` is not null it is replaced by the pair count of
// each lag class, as the reduction formed it.
double svrWithPairCounts(PointCloudPtr& cloud, double gridSpacing, int lagCount, double lagWidth,
                         std::vector<double>& variogram, std::vector<double>* pairsPerClass);

}  // namespace kelvora::detail

#endif
