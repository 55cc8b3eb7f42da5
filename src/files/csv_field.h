// One CSV field as the library's results table and the kelvora tool's
// tables write it; header-only, so the tool, which sees none of the
// library's hidden symbols, compiles it in too.
#ifndef KELVORA_FILES_CSV_FIELD_H
#define KELVORA_FILES_CSV_FIELD_H

#include <string>

namespace kelvora::detail {

// Standard CSV quoting, only where a field would otherwise shift the
// columns: in double quotes, inner quotes doubled, when it holds a comma, a
// quote or a line end; as it is otherwise.
inline std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace kelvora::detail

#endif
