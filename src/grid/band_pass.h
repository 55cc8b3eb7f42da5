// The grid's Gaussian band-pass, as the pipeline runs it; the exported
// filterShortLong forwards to it.
#ifndef KELVORA_GRID_BAND_PASS_H
#define KELVORA_GRID_BAND_PASS_H

#include "kelvora/types.h"

namespace kelvora::detail {

// Keeps the heights of the organised grid (step `gridSpacing`, metres)
// between the short and the long cut-off (metres); with `removeBorder` the
// cells within a kernel of the border are dropped. Throws before the grid
// changes when it cannot be filtered.
void bandPassGrid(PointCloudPtr& grid, double gridSpacing, double shortCutOff, double longCutOff,
                  bool removeBorder = false);

}  // namespace kelvora::detail

#endif
