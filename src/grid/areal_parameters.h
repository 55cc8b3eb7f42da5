// Areal texture parameters of an evaluated height grid: height, hybrid,
// spatial, material-ratio and volume parameters, computed from the heights
// alone (standard library, Eigen and oneTBB only).
//
// Grid layout: `columns` x `rows` cells stored row by row, cell (i, j) at
// j * columns + i. x runs along the column index i, y along the row index j,
// both with the same step. Heights are in metres and are taken as they come:
// they are expected to be band-passed already (mean near zero), and nothing is
// re-centred, so every parameter (including Ssk, Sku and the autocorrelation)
// refers to the zero of the given heights.
//
// Mask: one byte per cell, nonzero = the cell takes part (a measured cell). An
// empty mask means every cell takes part. Cells that do not take part are
// ignored entirely; their heights may be anything, NaN included.
//
// Undefined parameters are NaN. Which ones and when:
//  - everything when no cell takes part (the material-ratio curve is then
//    empty);
//  - Ssk and Sku when Sq is zero;
//  - Sdq and Sdr when no grid square has all four corners taking part;
//  - Sal, Str and Std when the grid has fewer than kMinSpatialCells cells along
//    x or y, or when every taking-part height is zero;
//  - Sal and Str when the autocorrelation does not fall to 0.2 within the
//    usable lag range in any direction, or the range is too short to settle
//    the fastest decay (see below);
//  - Sk, Spk, Svk, Smr1, Smr2 when fewer than two cells take part.
//
// Discretisation and conventions:
//  - Sa, Sq, Sp, Sv, Sz, Ssk, Sku over the taking-part cells; Sv = -min z, so
//    a surface below its zero has a positive Sv; Sz = Sp + Sv.
//  - Sdq and Sdr per grid square whose four corners take part: the gradient at
//    the square's centre, (dz/dx, dz/dy) = the mean of the two forward
//    differences along each axis. Sdq = sqrt(mean |grad z|^2); Sdr =
//    100 * mean(sqrt(1 + |grad z|^2) - 1), the extra area of the surface over
//    its projected area. Both are exact for a plane and symmetric in x and y
//    (no diagonal is preferred). Sdq is the dimensionless slope (m/m).
//  - Autocorrelation R(t): the sum of z(p) z(p + t) over the pairs of
//    taking-part cells at lag t, divided by the number of such pairs, divided
//    by the same at lag zero. Computed by FFT on a grid zero-padded to at least
//    n + n/2 cells per axis, which keeps the lags used (up to n/2, below) free
//    of wrap-around; the pair counts come from the FFT of the mask in the same
//    transform.
//  - Usable lag range: |tx| <= columns / 2, |ty| <= rows / 2 cells, and at
//    least one eighth of the lag-zero pair count at each lag used. Along each
//    of 360 directions (0.5 degrees apart over a half turn; R is symmetric
//    about the origin) R is interpolated bilinearly every quarter cell from
//    the origin until it first falls to 0.2; the crossing is interpolated
//    linearly between the two samples.
//  - A direction whose usable range ends before R falls to 0.2 is
//    unresolved: its decay length is only known to exceed that range.
//  - Sal = the shortest decay length (mm). NaN if no direction decays, or if
//    an unresolved direction's range is shorter than that length (that
//    direction might decay faster still: a grid too short or too narrow).
//  - Str = Sal / the longest decay length, an unresolved direction counting
//    with its range. With unresolved directions Str is an upper bound (near
//    zero for a lay much longer than the fastest decay, e.g. a cosine) and
//    strIsUpperBound is set. NaN when Sal is NaN.
//  - Std = the direction of the maximum of the angular power spectrum: the
//    power |Z(f)|^2 of the (zero-padded) spectrum of the masked heights summed
//    in 0.5-degree sectors over the frequency disc up to the Nyquist frequency
//    (zero frequency excluded), each sample spread evenly over the angle its
//    frequency cell subtends (so the axes, where the lattice has a sample at
//    every radius, are not favoured); the largest sector is refined to the
//    power-weighted mean direction of the sectors within 8 degrees of it
//    (lays closer than that are not told apart). The angle is measured
//    counter-clockwise from +x towards +y, in [0, 180) degrees, and is the
//    direction in which the heights vary most (for z = cos(2 pi x / L) it is
//    0, perpendicular to the lay).
//  - Material ratio curve: the taking-part heights sorted from the highest
//    down; the k-th of n (k = 0 first) stands at material ratio (k + 0.5) / n,
//    linear between these and constant beyond the first and last. Sampled at
//    curveSamples ratios 0, 1 / (curveSamples - 1), ..., 1: the first sample
//    is Sp, the last -Sv.
//  - Equivalent straight line: among the secants of the curve spanning 40 %
//    of material ratio and starting at a cell's ratio (k + 0.5) / n, the one of
//    least gradient (the first one on ties). Its heights at 0 % and 100 % bound
//    the core: Sk = their difference; Smr1 = the share of cells strictly above
//    the upper bound; Smr2 = the share of cells at or above the lower bound;
//    Spk = 2 * (peak area above the upper bound) / Smr1 (zero when Smr1 is
//    zero), Svk = 2 * (valley area below the lower bound) / (1 - Smr2) (zero
//    when Smr2 is 100 %), the areas per unit material ratio being the means
//    over cells of max(z - c, 0) and max(c - z, 0).
//  - Volumes at p = 10 %, q = 80 % with the heights c(p), c(q) from the curve:
//    Vm(r) = mean max(z - c(r), 0), Vv(r) = mean max(c(r) - z, 0); Vmp =
//    Vm(p), Vmc = Vm(q) - Vm(p), Vvc = Vv(p) - Vv(q), Vvv = Vv(q). Volume per
//    unit area, in um^3/um^2 (= um = ml/m^2).
//
// Output units: heights and volumes in micrometres, lengths in millimetres,
// Sdr, Smr1 and Smr2 in percent, angles in degrees.
//
// Threads: the FFT passes and the per-row loops run on oneTBB; every sum is
// taken over fixed row blocks and the blocks added in order on the calling
// thread, so the result has the same bits for any number of threads.
//
// Cost: O(n log n) in the number of cells n (the FFTs and the sort).
#ifndef KELVORA_GRID_AREAL_PARAMETERS_H
#define KELVORA_GRID_AREAL_PARAMETERS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelvora::detail {

// Below this many cells along x or y the spatial parameters are NaN: the
// usable lag range (half the grid) would be under four cells.
constexpr int kMinSpatialCells = 8;

constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

// Default number of samples of the material-ratio curve (every 1 %).
constexpr int kDefaultMaterialRatioSamples = 101;

// Every parameter starts undefined (NaN).
struct ArealParameters {
  // Height parameters.
  double saUm = kUndefined;
  double sqUm = kUndefined;
  double spUm = kUndefined;
  double svUm = kUndefined;
  double szUm = kUndefined;
  double ssk = kUndefined;
  double sku = kUndefined;
  // Hybrid parameters.
  double sdq = kUndefined;
  double sdrPercent = kUndefined;
  // Spatial parameters.
  double salMm = kUndefined;
  double str = kUndefined;
  bool strIsUpperBound = false;
  double stdDegrees = kUndefined;
  // Material-ratio (core) parameters.
  double skUm = kUndefined;
  double spkUm = kUndefined;
  double svkUm = kUndefined;
  double smr1Percent = kUndefined;
  double smr2Percent = kUndefined;
  // Volume parameters at p = 10 %, q = 80 %.
  double vmpUm3PerUm2 = kUndefined;
  double vmcUm3PerUm2 = kUndefined;
  double vvcUm3PerUm2 = kUndefined;
  double vvvUm3PerUm2 = kUndefined;
  // Heights (um) of the material-ratio curve at equally spaced ratios from 0
  // to 100 %.
  std::vector<double> materialRatioCurveUm;
  // Number of taking-part cells and of grid squares used for Sdq and Sdr.
  std::size_t cellCount = 0;
  std::size_t squareCount = 0;
};

// Computes the parameter set described above. Throws std::invalid_argument
// when columns or rows is below 1, heights does not hold columns * rows
// values, the mask is neither empty nor of that size, step is not a positive
// finite number, curveSamples is below 2, or a taking-part height is not
// finite; std::bad_alloc when the padded transform does not fit in memory.
ArealParameters computeArealParameters(const std::vector<double>& heights, int columns, int rows,
                                       double step, const std::vector<std::uint8_t>& mask = {},
                                       int curveSamples = kDefaultMaterialRatioSamples);

}  // namespace kelvora::detail

#endif
