// Lengths in error texts. The stages work in metres, where std::to_string's
// six decimals turn a 0.05 mm step into "0.000050" and anything finer into
// zero; texts give millimetres with six significant digits instead.
#ifndef KELVORA_COMMON_LENGTH_TEXT_H
#define KELVORA_COMMON_LENGTH_TEXT_H

#include <cstdio>
#include <string>

#include "common/units.h"

namespace kelvora::detail {

// "0.2 mm" for 0.0002 (metres); "nan mm", "inf mm" for non-finite values.
inline std::string millimetres(double metres) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6g mm", metres * units::kMetresToMillimetres);
  return text;
}

}  // namespace kelvora::detail

#endif
