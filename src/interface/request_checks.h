// Checks on the request, made at the C entries before any stage divides by
// its lengths, sizes a window from them or allocates per lag class.
#ifndef KELVORA_INTERFACE_REQUEST_CHECKS_H
#define KELVORA_INTERFACE_REQUEST_CHECKS_H

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/length_text.h"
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

// A negative count is left to the stages, which refuse it after conditioning.
inline void requireLagCountWithinLimit(std::int32_t lagCount) {
  if (lagCount > kMaximumLagCount) {
    throw std::invalid_argument("Kelvora request field lagCount must be at most " +
                                std::to_string(kMaximumLagCount) + " lag classes, got " +
                                std::to_string(lagCount));
  }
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

// What every analysis entry checks first, before it copies the points.
inline void checkAnalysisRequest(const AnalysisRequest& request) {
  requireLagCountWithinLimit(request.lagCount);
  if (request.useGridMethod != 0) requireBand(request);
}

}  // namespace kelvora::detail

#endif
