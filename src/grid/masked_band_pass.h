// The band-pass of a height grid over its measured cells only. Each Gaussian
// filter is a normalised convolution: the weights exp(-pi (x / (alpha lambda))^2),
// alpha = sqrt(ln 2 / pi), of the measured cells in a window, renormalised to
// sum to one, as at the border of a full grid. So neither the outline of the
// footprint nor the heights put into its holes decide a value.
#ifndef KELVORA_GRID_MASKED_BAND_PASS_H
#define KELVORA_GRID_MASKED_BAND_PASS_H

#include <cstdint>
#include <vector>

#include "kelvora/types.h"

namespace kelvora::detail {

// The weights of a Gaussian filter of cut-off `cutOff` sampled every `step`
// (same unit) out to one cut-off on either side, and no further than `reach`
// samples; the middle one is 1.
std::vector<double> gaussianWeights(double cutOff, double step, int reach);

// Replaces the heights of the organised grid (step `step`, metres) by their
// roughness between the short and the long cut-off (metres): the heights
// S-filtered over the measured cells, less their L-filtered mean over the
// measured cells. `measured` holds one flag per cell in point order (non-zero:
// measured). Cells beyond both filters' reach of any measured cell get 0.
// Throws std::invalid_argument for a grid and mask that do not match.
void maskedBandPass(PointCloud& grid, const std::vector<std::uint8_t>& measured, double step,
                    double shortCutOff, double longCutOff);

}  // namespace kelvora::detail

#endif
