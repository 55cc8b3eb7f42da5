#include "settings_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "kelvora/settings_advice.h"
#include "scan_analysis.h"

namespace cli {
namespace {

// Grid steps the library accepts, mm: outside them a grid has no cell or more
// cells than any number can count.
constexpr double kSmallestGridStepMm = 1e-6;
constexpr double kLargestGridStepMm = 1e6;
// Coordinates larger than this (mm) lose everything of a roughness in the
// library's single-precision grid, and their squares overflow.
constexpr double kCoordinateLimitMm = 1e30;
constexpr int kMaximumLagCount = 10000;

std::string mm(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.4g mm", value);
  return text;
}

std::string number(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The texts of an advice list, which is released.
std::vector<std::string> adviceTexts(std::int32_t status, KvAdviceList& advice) {
  if (status != 0) throw std::runtime_error(kv_last_error());
  std::vector<std::string> texts;
  for (std::uint64_t k = 0; k < advice.count; ++k) texts.emplace_back(advice.items[k].text);
  kv_free_advice(&advice);
  return texts;
}

// Points with a coordinate that is infinite or larger than
// kCoordinateLimitMm in size; NaN marks an unmeasured point of a lattice.
std::size_t outOfRangeCount(const std::vector<double>& points) {
  std::size_t far = 0;
  for (std::size_t k = 0; k + 2 < points.size(); k += 3) {
    bool out = false;
    for (std::size_t a = 0; a < 3; ++a) {
      out = out || std::isinf(points[k + a]) || std::fabs(points[k + a]) > kCoordinateLimitMm;
    }
    far += out ? 1 : 0;
  }
  return far;
}

}  // namespace

void checkSettings(const std::vector<double>& points, const AnalysisSettings& s) {
  if (s.lagCount < 1) {
    throw UsageError("invalid value '" + std::to_string(s.lagCount) +
                     "' for --lag-count: expected a whole number from 1 to " +
                     std::to_string(kMaximumLagCount));
  }
  if (!(s.gridStepMm >= kSmallestGridStepMm && s.gridStepMm <= kLargestGridStepMm)) {
    throw UsageError("the grid step of " + mm(s.gridStepMm) +
                     " is outside the accepted range: it must be a finite length from " +
                     mm(kSmallestGridStepMm) + " to " + mm(kLargestGridStepMm));
  }
  const std::size_t far = outOfRangeCount(points);
  // The scan's fault, not the command line's: no usage hint (exit status 1).
  if (far > 0) {
    throw std::runtime_error(std::to_string(far) + " of the " + std::to_string(points.size() / 3) +
                     " points " + (far == 1 ? "has" : "have") +
                     " a coordinate that is infinite or larger than " +
                     number("%.0e", kCoordinateLimitMm) +
                     " mm in size: such coordinates are out of range; remove those points "
                     "from the scan");
  }
}

std::vector<std::string> settingsWarnings(const std::vector<double>& points,
                                          const AnalysisSettings& s) {
  checkSettings(points, s);
  const AnalysisRequest request = makeRequest(s);
  KvAdviceList advice{};
  const std::int32_t status =
      kv_check_settings(points.data(), points.size() / 3, &request, s.cutOffsGiven ? 1 : 0, &advice);
  return adviceTexts(status, advice);
}

std::vector<std::string> formWarnings(const AnalysisReport& report) {
  if (!report.profile) return {};
  const AnalysisRequest request = makeRequest(report.settings);
  AnalysisResult result{};
  result.pointValueCount = report.keptPoints;
  KvAdviceList advice{};
  const std::int32_t status = kv_check_form(&request, &result, &*report.profile, &advice);
  return adviceTexts(status, advice);
}

std::string unitsWarning(const std::vector<double>& points, const std::string& unitName) {
  KvAdviceList advice{};
  const std::int32_t status =
      kv_check_units(points.data(), points.size() / 3, unitName.c_str(), &advice);
  const std::vector<std::string> texts = adviceTexts(status, advice);
  return texts.empty() ? std::string() : texts.front();
}

}  // namespace cli
