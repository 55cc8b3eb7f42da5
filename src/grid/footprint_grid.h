// Height grids evaluated over their footprint: every measured cell takes
// part, nothing is cropped to a rectangle or filled in.
#ifndef KELVORA_GRID_FOOTPRINT_GRID_H
#define KELVORA_GRID_FOOTPRINT_GRID_H

#include <optional>

#include "grid/grid_trace.h"
#include "kelvora/types.h"

namespace kelvora::detail {

// Drops the border lines of a sampled grid that hold no measured cell (the
// missing-height marker everywhere) and records in `trace` the lattice, the
// sampled cells, the lines dropped and, as its filled cells, the cells
// without a measurement. Throws std::runtime_error when no cell was sampled.
void trimToFootprint(PointCloudPtr& grid, DenseGridTrace& trace);

// The pitch of an organised lattice (in its own unit) whose rows run along x
// and columns along y with the same spacing (within 1 %), from the median
// spacing of neighbouring measured points; nothing for another lattice.
std::optional<double> latticePitch(const PointCloud& lattice);

// Subtracts the least-squares plane z = a + b x + c y of the finite points
// vertically: the points keep their x and y.
void subtractPlaneVertically(PointCloud& cloud);

// The lattice as a grid of its own pixels (pitch `pitch`): cells without a
// measurement get the missing-height marker and the x, y of their node.
PointCloudPtr latticeAsGrid(const PointCloud& lattice, double pitch);

}  // namespace kelvora::detail

#endif
