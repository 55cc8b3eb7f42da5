// Point spacing and spikes of a levelled height field.
#ifndef KELVORA_CONDITIONING_SPIKES_H
#define KELVORA_CONDITIONING_SPIKES_H

#include <cstddef>

#include "kelvora/types.h"

namespace kelvora::detail {

// Median distance (cloud units) from a finite point to its nearest other
// point in the plane (x, y), ignoring points that share their (x, y). Throws
// std::invalid_argument when no point has a neighbour.
double medianPlanarSpacing(const PointCloud& cloud);

// A point is a spike when its height departs from the median height of its
// neighbours within 3 x `spacing` in the plane by more than six times their
// robust scatter (1.4826 x the median absolute deviation), and by more than
// `spacing`. Points with fewer than six such neighbours are kept. Spikes are
// erased, or with `keepLattice` set to NaN so the lattice keeps its shape.
// Returns how many there were.
std::size_t removeSpikes(PointCloud& cloud, double spacing, bool keepLattice);

}  // namespace kelvora::detail

#endif
