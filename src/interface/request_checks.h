// Checks on the request's lengths, made before any stage divides by them or
// sizes a window from them.
#ifndef KELVORA_INTERFACE_REQUEST_CHECKS_H
#define KELVORA_INTERFACE_REQUEST_CHECKS_H

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/length_text.h"
#include "kelvora/kelvora.h"

namespace kelvora::detail {

inline void requirePositiveLength(double value, const char* name) {
  if (!(value > 0.0) || !std::isfinite(value)) {
    throw std::invalid_argument(std::string("Kelvora request field ") + name +
                                " must be a positive finite length in metres, got " +
                                millimetres(value));
  }
}

// Lengths the grid method divides by or sizes kernels and windows from.
inline void requireGridParameters(const AnalysisRequest& request) {
  requirePositiveLength(request.shortCutOff, "shortCutOff");
  requirePositiveLength(request.longCutOff, "longCutOff");
  if (request.lagCount > 0) requirePositiveLength(request.lagWidth, "lagWidth");
}

}  // namespace kelvora::detail

#endif
