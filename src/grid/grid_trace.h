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

// Euclidean distance of two mesh points (distance).
double pointDistance(Point3 p, Point3 q);

// Appends the m * n index pairs of an m x n table in clockwise spiral order
// (spiralOrder).
void appendSpiralOrder(std::vector<std::vector<int>>& order, int m, int n);

// Whether any cell holds a height in the missing-height band; prints the count
// (checkForMissingPoints).
bool gridHasMissingHeights(PointCloudPtr& cloud);

// Height for the marker cell (i, j) from the runs of four known heights beside
// it, or the marker when none is usable (checkProximityPoint).
double extrapolatedHeightAt(PointCloudPtr& cloud, std::vector<double>& gridInfo, int i, int j);

// Appends the priority of each of the four directions from cell (i, j); note
// the argument order, row j before column i (determinePriorities).
void directionPriorities(PointCloudPtr& cloud, int j, int i, std::vector<double>& gridInfo,
                         std::vector<int>& priorities);

// Least-squares line through four heights (h4 farthest), evaluated one step
// beyond h1; the marker when not finite (interpolateZvalueBasedOnSurroundings).
double extrapolateRunOfFour(double h4, double h3, double h2, double h1);

// Whether none of the four heights is the missing-height marker
// (checkIfNoNeighborsAreMissing).
bool noHeightIsMissing(double a, double b, double c, double d);

}  // namespace kelvora::detail

#endif
