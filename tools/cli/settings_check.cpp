#include "settings_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "scan_analysis.h"

namespace cli {
namespace {

// A grid step this many times finer than the scan's point spacing only
// interpolates between the points, at the square of the cost.
constexpr double kFineStepFactor = 4.0;
// Gaussian cut-offs of the usual series, mm: a suggested cut-off is one of them.
constexpr double kCutOffSeriesMm[] = {0.08, 0.25, 0.8, 2.5, 8.0, 25.0, 80.0, 250.0};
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

struct Footprint {
  double width = 0.0;
  double height = 0.0;
  double spacing = 0.0;  // about: assumes the points fill their box
};

std::string count(std::uint64_t number, const char* thing) {
  return std::to_string(number) + " " + thing + (number == 1 ? "" : "s");
}

Footprint footprintOf(const std::vector<double>& points) {
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  double ymin = xmin, ymax = -xmin;
  std::size_t count = 0;
  for (std::size_t k = 0; k + 2 < points.size(); k += 3) {
    if (!std::isfinite(points[k]) || !std::isfinite(points[k + 1])) continue;
    xmin = std::min(xmin, points[k]);
    xmax = std::max(xmax, points[k]);
    ymin = std::min(ymin, points[k + 1]);
    ymax = std::max(ymax, points[k + 1]);
    ++count;
  }
  Footprint f;
  if (count == 0) return f;
  f.width = xmax - xmin;
  f.height = ymax - ymin;
  if (f.width > 0.0 && f.height > 0.0) {
    f.spacing = std::sqrt(f.width * f.height / static_cast<double>(count));
  }
  return f;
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
  const Footprint f = footprintOf(points);
  const bool grid = s.method == Method::Grid;
  const double shorter = std::min(f.width, f.height);
  const std::string extent = mm(f.width) + " x " + mm(f.height);
  std::vector<std::string> warnings;
  if (!grid && s.cutOffsGiven) {
    warnings.push_back("the mesh method ignores the short- and long-wavelength cut-offs (λs and "
                       "λc): its form takes the place of the filters; they apply to the grid "
                       "method only");
  }
  if (grid && f.spacing > 0.0 && s.gridStepMm * kFineStepFactor < f.spacing) {
    const double cells = (f.width / s.gridStepMm + 1.0) * (f.height / s.gridStepMm + 1.0);
    warnings.push_back("the grid step of " + mm(s.gridStepMm) + " is " +
                       number("%.0f", f.spacing / s.gridStepMm) +
                       " times finer than the scan's point spacing of about " + mm(f.spacing) +
                       ": its " + number("%.3g", cells) +
                       " cells mostly interpolate between the points and cost time and memory; "
                       "a grid step of about " + mm(f.spacing) + " suits the scan");
  }
  if (grid && shorter > 0.0 && s.lambdaCMm > shorter) {
    double fitting = 0.0;
    for (const double cutOff : kCutOffSeriesMm) {
      if (cutOff <= shorter) fitting = cutOff;
    }
    const std::string suggestion = fitting > 0.0
                                       ? "a cut-off of " + mm(fitting) + " suits the scan"
                                       : "the scan is too small for any usual cut-off";
    warnings.push_back("the long-wavelength cut-off of " + mm(s.lambdaCMm) +
                       " is larger than the scan's extent of " + extent +
                       ": the filter cannot separate waviness from roughness; " + suggestion);
  }
  const double reach = s.lagCount * s.lagWidthMm;
  if (s.lagCount > 0 && shorter > 0.0 && reach > shorter) {
    warnings.push_back("the " + std::to_string(s.lagCount) + " lag classes of " +
                       mm(s.lagWidthMm) + " reach " + mm(reach) + ", beyond the scan's extent of " +
                       extent +
                       ": the longest classes have few or no point pairs and lower Svr; a lag "
                       "width of at most " + mm(shorter / s.lagCount) + " suits the scan");
  }
  return warnings;
}

std::vector<std::string> formWarnings(const AnalysisReport& report) {
  std::vector<std::string> warnings;
  if (!report.profile || report.settings.method != Method::Mesh) return warnings;
  const ProfileReport& p = *report.profile;
  const AnalysisSettings& s = report.settings;
  if (p.suggestedMeshVoxelSize > 0.0) {
    warnings.push_back("the mesh method's form has only " + count(p.meshPointCount, "mesh point") +
                       " and " + count(p.formFacetCount, "facet") + " with a mesh voxel of " +
                       mm(s.meshVoxelMm) + " and a remesh size of " + mm(s.remeshMm) +
                       ": too few to follow the scan's form; a mesh voxel and remesh size of "
                       "about " + mm(p.suggestedMeshVoxelSize) + " suit the scan" +
                       (s.gridStepMm > p.suggestedMeshVoxelSize / 2.0
                            ? ", with a grid step of at most " + mm(p.suggestedMeshVoxelSize / 2.0)
                            : std::string()));
  }
  if (p.keptNearHoleCount > 0) {
    warnings.push_back(std::to_string(p.keptNearHoleCount) + " of the " +
                       std::to_string(report.keptPoints) +
                       " kept points take their distance to the rim of a hole inside the form (" +
                       count(p.formHoleCount, "hole") +
                       " left open by the advancing-front form), not to the surface beneath it; "
                       "the measured profile's form without holes (--form without-holes) closes "
                       "them");
  }
  return warnings;
}

}  // namespace cli
