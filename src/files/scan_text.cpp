#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/scan_readers.h"

namespace kelvora::detail {
namespace {

// No scan row comes near this; a "line" this long is a binary file or a file
// without line ends, and holding it whole would only waste memory.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::size_t kReadBlockBytes = 1 << 16;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

enum class Separators { Blanks, Commas, Semicolons };

std::runtime_error lineError(const std::string& name, std::uint64_t line, const std::string& what) {
  return std::runtime_error("Kelvora text scan '" + name + "', line " + std::to_string(line) +
                            ": " + what);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool isComment(std::string_view line) {
  const char first = line.front();
  return first == '#' || first == '%' || first == '!' || line.substr(0, 2) == "//";
}

// A row's separators decide how every later row is split. Semicolons win over
// commas because spreadsheets that separate with semicolons do so to keep the
// comma free as the decimal mark.
Separators separatorsOf(std::string_view line) {
  if (line.find(';') != std::string_view::npos) return Separators::Semicolons;
  if (line.find(',') != std::string_view::npos) return Separators::Commas;
  return Separators::Blanks;
}

void splitFields(std::string_view line, Separators separators,
                 std::vector<std::string_view>& fields) {
  fields.clear();
  if (separators == Separators::Blanks) {
    std::size_t k = 0;
    while (k < line.size()) {
      while (k < line.size() && isBlank(line[k])) ++k;
      const std::size_t start = k;
      while (k < line.size() && !isBlank(line[k])) ++k;
      if (k > start) fields.push_back(line.substr(start, k - start));
    }
    return;
  }
  const char separator = separators == Separators::Semicolons ? ';' : ',';
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find(separator, start);
    fields.push_back(trim(line.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Exporters often close every row with a separator.
  if (fields.size() > 1 && fields.back().empty()) fields.pop_back();
}

// Locale-independent: a host that switched LC_NUMERIC must not change what a
// file means.
bool parseNumber(std::string_view field, bool decimalComma, double& value) {
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (!field.empty() && (field.front() == '-' || field.front() == '+')) return false;
  }
  if (field.empty()) return false;
  std::string withPoint;
  if (decimalComma && field.find(',') != std::string_view::npos) {
    withPoint.assign(field);
    for (char& c : withPoint) {
      if (c == ',') c = '.';
    }
    field = withPoint;
  }
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value);
  return error == std::errc() && stop == end;
}

// Splits a stream into lines, refusing overlong ones.
class LineReader {
 public:
  LineReader(std::istream& in, const std::string& name) : in_(in), name_(name) {}

  // A line ends at LF, CRLF or a lone CR (old Mac exports): the three are
  // one line end each.
  bool next(std::string_view& line) {
    for (;;) {
      const std::size_t end = buffer_.find_first_of("\r\n", start_);
      // A CR at the end of what is read so far may be the first half of a CRLF.
      const bool undecided = end != std::string::npos && buffer_[end] == '\r' &&
                             end + 1 == buffer_.size() && !in_.eof();
      if (end != std::string::npos && !undecided) {
        line = std::string_view(buffer_).substr(start_, end - start_);
        start_ = end + 1;
        if (buffer_[end] == '\r' && start_ < buffer_.size() && buffer_[start_] == '\n') ++start_;
        return countLine(line);
      }
      if (buffer_.size() - start_ > kMaxLineBytes) {
        throw lineError(name_, number_ + 1, "longer than 1 MiB: not a text scan");
      }
      if (!fill()) {
        if (start_ == buffer_.size()) return false;
        line = std::string_view(buffer_).substr(start_);
        start_ = buffer_.size();
        return countLine(line);
      }
    }
  }

  std::uint64_t number() const { return number_; }

 private:
  bool countLine(std::string_view line) {
    if (line.size() > kMaxLineBytes) {
      throw lineError(name_, number_ + 1, "longer than 1 MiB: not a text scan");
    }
    ++number_;
    return true;
  }

  bool fill() {
    if (in_.eof()) return false;
    buffer_.erase(0, start_);
    start_ = 0;
    const std::size_t kept = buffer_.size();
    buffer_.resize(kept + kReadBlockBytes);
    in_.read(&buffer_[kept], static_cast<std::streamsize>(kReadBlockBytes));
    const auto got = static_cast<std::size_t>(in_.gcount());
    buffer_.resize(kept + got);
    if (in_.bad()) throw std::runtime_error("Kelvora text scan '" + name_ + "': read error");
    return got > 0;
  }

  std::istream& in_;
  const std::string& name_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::uint64_t number_ = 0;
};

std::string columnsText(std::size_t columns) {
  return std::to_string(columns) + (columns == 1 ? " column" : " columns");
}

std::string columnCountError(std::size_t columns) {
  return columnsText(columns) +
         "; expected 3 (x y z), 4 (x y z and one value) or 6 and more (x y z and further "
         "values)";
}

}  // namespace

ScanPoints readTextScan(std::istream& in, const std::string& name) {
  LineReader lines(in, name);
  ScanPoints scan;
  std::vector<std::string_view> fields;
  std::size_t columns = 0;  // 0 until the first data line
  std::uint64_t firstDataLine = 0;
  Separators separators = Separators::Blanks;

  std::string_view raw;
  while (lines.next(raw)) {
    if (lines.number() == 1 && raw.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) {
      raw.remove_prefix(kUtf8ByteOrderMark.size());
    }
    const std::string_view line = trim(raw);
    if (line.empty() || isComment(line)) continue;

    double xyz[3];
    if (columns == 0) {
      const Separators own = separatorsOf(line);
      splitFields(line, own, fields);
      // Column titles, or a count or grid-size line ahead of the points.
      if (fields.size() < 3 || !parseNumber(fields[0], own == Separators::Semicolons, xyz[0])) {
        continue;
      }
      if (fields.size() == 5) throw lineError(name, lines.number(), columnCountError(5));
      separators = own;
      columns = fields.size();
      firstDataLine = lines.number();
    } else {
      splitFields(line, separators, fields);
      if (fields.size() != columns) {
        throw lineError(name, lines.number(),
                        columnsText(fields.size()) + ", but line " +
                            std::to_string(firstDataLine) + " has " + std::to_string(columns));
      }
    }

    for (int axis = 0; axis < 3; ++axis) {
      if (!parseNumber(fields[axis], separators == Separators::Semicolons, xyz[axis])) {
        throw lineError(name, lines.number(),
                        "'" + std::string(fields[axis].substr(0, 40)) + "' is not a number");
      }
    }
    if (!std::isfinite(xyz[0]) || !std::isfinite(xyz[1]) || !std::isfinite(xyz[2])) {
      ++scan.skipped;
      continue;
    }
    scan.xyz.insert(scan.xyz.end(), xyz, xyz + 3);
  }
  if (columns == 0) {
    throw std::runtime_error("Kelvora text scan '" + name +
                             "': no points (no line starts with three numbers)");
  }
  return scan;
}

ScanPoints readTextScanFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("Kelvora cannot open scan file '" + path +
                             "': " + std::strerror(errno));
  }
  return readTextScan(in, path);
}

}  // namespace kelvora::detail
