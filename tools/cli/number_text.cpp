/*
 * Renders JSON values and doubles as text through the JSON library's dump, except fixedText, which
 * uses snprintf for the terminal. shortestText sends a double through the same dump, which is what
 * keeps its digits equal to jsonText's.
 */
#include "number_text.h"

#include <cmath>
#include <cstdio>

namespace cli {

std::string jsonText(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string jsonMembersPerLine(const Json& value) {
  if (!value.is_object() || value.empty()) return jsonText(value);
  std::string text = "{";
  for (auto member = value.begin(); member != value.end(); ++member) {
    text += member == value.begin() ? "\n  " : ",\n  ";
    text += jsonText(member.key()) + ": ";
    const Json& inner = member.value();
    // Only the first element is looked at, so an array of numbers stays on one line.
    if (!inner.is_array() || inner.empty() || !inner.front().is_object()) {
      text += jsonText(inner);
      continue;
    }
    for (std::size_t k = 0; k < inner.size(); ++k) {
      text += (k == 0 ? "[\n    " : ",\n    ") + jsonText(inner[k]);
    }
    text += "\n  ]";
  }
  return text + "\n}";
}

std::string shortestText(double value) {
  if (!std::isfinite(value)) return "";
  return Json(value).dump();
}

std::string fixedText(double value, int decimals) {
  if (!std::isfinite(value)) return std::isnan(value) ? "n/a" : "inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

Json countJson(double count) {
  constexpr double kLargestExactWhole = 9007199254740992.0;  // 2^53
  // Whole 12.0 becomes 12, while 2.5 stays a double. NaN fails the comparisons and never reaches
  // the cast.
  if (std::fabs(count) <= kLargestExactWhole && count == std::floor(count)) {
    return Json(static_cast<std::int64_t>(count));
  }
  return Json(count);
}

}  // namespace cli
