// Checks on the request, made at the C entries before any stage divides by
// its lengths, sizes a window from them or allocates per lag class.
#ifndef KELVORA_PIPELINE_REQUEST_CHECKS_H
#define KELVORA_PIPELINE_REQUEST_CHECKS_H

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/length_text.h"
#include "common/units.h"
#include "kelvora/kelvora.h"

namespace kelvora::detail {

// The most lag classes a request may ask for. Both methods keep arrays of
// lagCount values (the mesh method several per point, the grid method one per
// cell and class), so the limit is checked before anything is sized from it;
// a variogram of 10,000 classes is already far finer than any scan resolves.
constexpr std::int32_t kMaximumLagCount = 10000;

inline void requirePositiveLength(double value, const char* name) {
  if (!(value > 0.0) || !std::isfinite(value)) {
    throw std::invalid_argument(std::string("Kelvora request field ") + name +
                                " must be a positive finite length in metres, got " +
                                millimetres(value));
  }
}

// The count's upper limit alone.
inline void requireLagCountWithinLimit(std::int32_t lagCount) {
  if (lagCount > kMaximumLagCount) {
    throw std::invalid_argument("Kelvora request field lagCount must be at most " +
                                std::to_string(kMaximumLagCount) + " lag classes, got " +
                                std::to_string(lagCount));
  }
}

// Svr is the mean over the lag classes: without one it is not a number, and a
// negative count sizes nothing.
inline void requireLagCount(std::int32_t lagCount) {
  if (lagCount < 1) {
    throw std::invalid_argument(
        "Kelvora request field lagCount must be at least 1 lag class, got " +
        std::to_string(lagCount) + ": Svr is the mean over the lag classes");
  }
  requireLagCountWithinLimit(lagCount);
}

// Grid steps (metres) the library accepts. Below the smallest a grid over any
// scan has more cells than a count can hold (and a denormal step divides to
// infinity); above the largest every scan is a single cell.
constexpr double kSmallestGridSpacing = 1e-9;
constexpr double kLargestGridSpacing = 1e3;

inline void requireGridSpacingInRange(double gridSpacing) {
  if (gridSpacing >= kSmallestGridSpacing && gridSpacing <= kLargestGridSpacing) return;
  char text[256];
  std::snprintf(text, sizeof text,
                "Kelvora request field gridSpacing must be a positive finite length from %.4g mm "
                "to %.4g mm, got %.4g mm",
                kSmallestGridSpacing * units::kMetresToMillimetres,
                kLargestGridSpacing * units::kMetresToMillimetres,
                gridSpacing * units::kMetresToMillimetres);
  throw std::invalid_argument(text);
}

// Coordinates (mm) larger than this lose everything of a roughness in single
// precision, and their squares and extents overflow.
constexpr double kLargestCoordinate = 1e30;

// Refuses points with a coordinate that is infinite, larger than
// kLargestCoordinate in size or (unless `unmeasuredAllowed`: a lattice marks
// its cells without a measurement so) NaN, saying how many there are.
inline void requireUsableCoordinates(const double* points, std::uint64_t count,
                                     bool unmeasuredAllowed) {
  std::uint64_t notFinite = 0;
  std::uint64_t tooLarge = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    bool nan = false, infinite = false, large = false;
    for (int a = 0; a < 3; ++a) {
      const double c = points[3 * k + a];
      nan = nan || std::isnan(c);
      infinite = infinite || std::isinf(c);
      large = large || std::fabs(c) > kLargestCoordinate;
    }
    if (infinite || (nan && !unmeasuredAllowed)) {
      ++notFinite;
    } else if (large && !nan) {
      ++tooLarge;
    }
  }
  if (notFinite == 0 && tooLarge == 0) return;
  const auto some = [count](std::uint64_t n, const char* what) {
    return std::to_string(n) + " of the " + std::to_string(count) + " points " +
           (n == 1 ? "has" : "have") + " a coordinate " + what;
  };
  std::string text = "Kelvora native core requires finite coordinates: ";
  if (notFinite > 0) text += some(notFinite, "that is not finite (NaN or infinite)") + "; ";
  if (tooLarge > 0) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.0e", kLargestCoordinate);
    text += some(tooLarge, "larger than ") + limit + " mm in size, which is out of range; ";
  }
  throw std::invalid_argument(text + "remove those points from the scan");
}

// The grid method band-passes the heights between the two cut-offs: with the
// short one at or above the long one no wavelength is left to measure.
inline void requireBand(const AnalysisRequest& request) {
  requirePositiveLength(request.shortCutOff, "shortCutOff");
  requirePositiveLength(request.longCutOff, "longCutOff");
  if (!(request.shortCutOff < request.longCutOff)) {
    throw std::invalid_argument(
        "Kelvora request: the short-wavelength cut-off shortCutOff (" +
        millimetres(request.shortCutOff) +
        ") must be smaller than the long-wavelength cut-off longCutOff (" +
        millimetres(request.longCutOff) + "); a band-pass without a band leaves no roughness");
  }
}

// The largest grid the grid method lays, and the most point pairs its Svr
// may add up. Beyond them a run would take hours or more memory than the
// machine has: a grid step twenty times finer than a scan's point spacing
// gives millions of cells, each paired with millions of neighbours.
constexpr double kMaximumGridCells = 20.0e6;
constexpr double kMaximumSvrPairs = 1.0e11;

// Refuses a grid-method request whose grid over the points (x, y, z in mm)
// would exceed those limits, estimated from the points' bounding box before
// anything is built, with a grid step that would fit.
inline void requireFeasibleGrid(const double* points, std::uint64_t count,
                                const AnalysisRequest& request) {
  if (request.useGridMethod == 0 || count == 0) return;
  requirePositiveLength(request.gridSpacing, "gridSpacing");
  double xmin = points[0], xmax = points[0], ymin = points[1], ymax = points[1];
  for (std::uint64_t k = 1; k < count; ++k) {
    xmin = std::fmin(xmin, points[3 * k]);
    xmax = std::fmax(xmax, points[3 * k]);
    ymin = std::fmin(ymin, points[3 * k + 1]);
    ymax = std::fmax(ymax, points[3 * k + 1]);
  }
  const double stepMm = request.gridSpacing * units::kMetresToMillimetres;
  const double cells = (std::floor((xmax - xmin) / stepMm) + 1.0) *
                       (std::floor((ymax - ymin) / stepMm) + 1.0);
  // No pair lies farther apart than the scan's diagonal, whatever the lags reach.
  const double reachMm = std::fmin(request.lagCount * request.lagWidth * units::kMetresToMillimetres,
                                   std::hypot(xmax - xmin, ymax - ymin));
  const double reachCells = reachMm / stepMm;
  const double pairs = cells * std::fmin(3.14159265358979 * reachCells * reachCells, cells);
  if (!(cells > kMaximumGridCells || pairs > kMaximumSvrPairs)) return;  // NaN: the stages refuse
  // Cells grow with the inverse square of the step, pairs at most with its fourth power.
  const double fitting = stepMm * std::fmax(std::sqrt(cells / kMaximumGridCells),
                                            std::pow(pairs / kMaximumSvrPairs, 0.25));
  // A suggestion beyond the accepted steps would only be refused in turn.
  const double largestStepMm = kLargestGridSpacing * units::kMetresToMillimetres;
  char advice[160];
  if (fitting * 1.05 <= largestStepMm) {
    std::snprintf(advice, sizeof advice, "use a grid step of at least %.2g mm", fitting * 1.05);
  } else {
    std::snprintf(advice, sizeof advice,
                  "no accepted grid step (at most %.4g mm) is coarse enough: check the scan's "
                  "units", largestStepMm);
  }
  char text[640];
  std::snprintf(text, sizeof text,
                "Kelvora refuses the grid: a grid step of %.4g mm over the scan's %.4g mm x "
                "%.4g mm lays about %.3g cells, and Svr over lag classes up to %.4g mm would add "
                "up about %.3g point pairs; the grid method takes at most %.3g cells and %.3g "
                "pairs, so %s",
                stepMm, xmax - xmin, ymax - ymin, cells, reachMm, pairs, kMaximumGridCells,
                kMaximumSvrPairs, advice);
  throw std::invalid_argument(text);
}

// What every analysis entry checks first, before it copies the points: the
// one place the request's counts and lengths are refused.
inline void checkAnalysisRequest(const AnalysisRequest& request) {
  requireLagCount(request.lagCount);
  requireGridSpacingInRange(request.gridSpacing);
  if (request.useGridMethod != 0) {
    requireBand(request);
  } else {
    requirePositiveLength(request.meshVoxelSize, "meshVoxelSize");
    requirePositiveLength(request.remeshSize, "remeshSize");
  }
  requirePositiveLength(request.lagWidth, "lagWidth");
}

// The section entry measures every section by the mesh-variogram method.
inline void checkSectionRequest(const AnalysisRequest& request) {
  if (request.useGridMethod != 0) {
    throw std::invalid_argument(
        "Kelvora sections are measured by the mesh-variogram method: set useGridMethod to 0");
  }
  checkAnalysisRequest(request);
}

inline void requireChoice(std::int32_t value, const char* name) {
  if (value != 0 && value != 1) {
    throw std::invalid_argument(std::string("Kelvora analysis options: ") + name +
                                " must be 0 or 1, got " + std::to_string(value));
  }
}

// The profile's choices, and a lattice shape that matches the `count` points.
inline void checkAnalysisOptions(const AnalysisOptions& options, std::uint64_t count) {
  requireChoice(options.profile, "profile");
  requireChoice(options.mesher, "mesher");
  requireChoice(options.frame, "frame");
  requireChoice(options.fill, "fill");
  requireChoice(options.statistics, "statistics");
  requireChoice(options.form, "form");
  const bool columns = options.latticeColumns != 0;
  const bool rows = options.latticeRows != 0;
  if (columns != rows ||
      (columns && (options.latticeColumns > count / options.latticeRows ||
                   options.latticeColumns * options.latticeRows != count))) {
    throw std::invalid_argument(
        "Kelvora analysis options: a lattice of " + std::to_string(options.latticeColumns) +
        " x " + std::to_string(options.latticeRows) + " points does not match the " +
        std::to_string(count) + " points given");
  }
}

}  // namespace kelvora::detail

#endif
