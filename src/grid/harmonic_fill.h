// Filling the missing cells of a height grid from the measured cells around
// them.
#ifndef KELVORA_GRID_HARMONIC_FILL_H
#define KELVORA_GRID_HARMONIC_FILL_H

#include <cstdint>
#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

// Gives every cell holding the missing-height marker the harmonic (Laplace)
// interpolation of the known cells around it: each filled height is the mean
// of its four neighbours inside the grid, so no filled height leaves the range
// of the known heights on the hole's rim. `filledCells`, when not null, is
// replaced by one flag per cell, 1 where a height was filled. Throws
// std::runtime_error when a group of missing cells touches no known cell.
void fillHolesHarmonically(PointCloud& grid, std::vector<std::uint8_t>* filledCells);

}  // namespace kelvora::detail

#endif
