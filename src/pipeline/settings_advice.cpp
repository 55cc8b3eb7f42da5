#include "pipeline/settings_advice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "conditioning/spikes.h"
#include "common/units.h"
#include "grid/footprint_grid.h"
#include "kelvora/settings_advice.h"
#include "pipeline/working_cloud.h"

namespace kelvora::detail {
namespace {

using units::kMetresToMillimetres;

// A grid step this many times finer than the scan's point spacing only
// interpolates between the points, at the square of the cost.
constexpr double kFineStepFactor = 4.0;
// A grid step this many times the point spacing averages tens of points into
// each cell and loses the detail between them.
constexpr double kCoarseStepFactor = 5.0;
// Gaussian cut-offs of the usual series, mm: a suggested cut-off is one of them.
constexpr double kCutOffSeriesMm[] = {0.08, 0.25, 0.8, 2.5, 8.0, 25.0, 80.0, 250.0};
// A surface scan spans more than a millimetre and less than a room; outside
// this the coordinates were most likely read in the wrong unit.
constexpr double kSmallestFootprintMm = 1.0;
constexpr double kLargestFootprintMm = 10000.0;

struct Unit {
  const char* name;
  const char* plural;
  double toMm;
};
// In the order they are suggested.
constexpr Unit kUnits[] = {
    {"m", "metres", 1000.0}, {"mm", "millimetres", 1.0}, {"um", "micrometres", 0.001},
    {"in", "inches", 25.4}};

std::string formatted(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string mm(double value) { return formatted("%.4g mm", value); }

std::string counted(std::uint64_t number, const char* thing) {
  return std::to_string(number) + " " + thing + (number == 1 ? "" : "s");
}

struct Footprint {
  double width = 0.0;
  double height = 0.0;
  double spacing = 0.0;  // about: assumes the points fill their box
};

Footprint footprintOf(const double* points, std::uint64_t count) {
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  double ymin = xmin, ymax = -xmin;
  std::uint64_t used = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const double x = points[3 * k], y = points[3 * k + 1];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    ymin = std::min(ymin, y);
    ymax = std::max(ymax, y);
    ++used;
  }
  Footprint f;
  if (used == 0) return f;
  f.width = xmax - xmin;
  f.height = ymax - ymin;
  if (f.width > 0.0 && f.height > 0.0) {
    f.spacing = std::sqrt(f.width * f.height / static_cast<double>(used));
  }
  return f;
}

// Series of preferred values: the mantissas of one decade, in [1, 10).
constexpr double kOneTwoFive[] = {1.0, 2.0, 5.0};
constexpr double kCutOffMantissas[] = {2.5, 8.0};
constexpr double kShortCutOffMantissas[] = {1.0, 2.0, 2.5, 5.0, 8.0};

// The smallest value of the series at or above `value` (> 0).
template <std::size_t N>
double seriesAtLeast(double value, const double (&mantissas)[N]) {
  const double decade = std::pow(10.0, std::floor(std::log10(value)));
  for (int k = 0; k < 3; ++k) {
    for (const double m : mantissas) {
      const double candidate = m * decade * std::pow(10.0, k);
      if (candidate >= value * (1.0 - 1e-9)) return candidate;
    }
  }
  return value;
}

// The largest value of the series at or below `value` (> 0).
template <std::size_t N>
double seriesAtMost(double value, const double (&mantissas)[N]) {
  const double decade = std::pow(10.0, std::floor(std::log10(value)));
  for (int k = 0; k < 3; ++k) {
    for (std::size_t i = N; i-- > 0;) {
      const double candidate = mantissas[i] * decade / std::pow(10.0, k);
      if (candidate <= value * (1.0 + 1e-9)) return candidate;
    }
  }
  return value;
}

// The finite points as the measured profile's working cloud: centred, in
// metres, a lattice organised with NaN where nothing was measured; null for
// fewer points than an analysis takes.
PointCloudPtr scanCloud(const double* points, std::uint64_t count, std::uint64_t columns,
                        std::uint64_t rows) {
  const bool lattice = columns > 1 && rows > 1 && columns * rows == count;
  std::uint64_t measured = 0;
  try {
    return centredCloud(points, count, lattice, columns, rows, measured);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// The median distance of a point to its nearest neighbour in the x-y plane
// (mm); 0 where there is none.
double medianSpacingMm(const PointCloudPtr& cloud) {
  if (!cloud) return 0.0;
  try {
    return medianPlanarSpacing(*cloud) * kMetresToMillimetres;
  } catch (const std::invalid_argument&) {
    return 0.0;  // points without a neighbour beside them: no spacing to go by
  }
}

}  // namespace

ChosenSettings chooseSettings(const double* points, std::uint64_t count, std::uint64_t columns,
                              std::uint64_t rows, std::int32_t lagCount,
                              const ChosenSettings& given) {
  const Footprint f = footprintOf(points, count);
  ChosenSettings s;
  s.shorterSideMm = std::min(f.width, f.height);
  const PointCloudPtr cloud = scanCloud(points, count, columns, rows);
  const double pitch =
      cloud && cloud->height > 1 ? latticePitch(*cloud).value_or(0.0) * kMetresToMillimetres : 0.0;
  s.lattice = pitch > 0.0;
  s.pointSpacingMm = s.lattice ? pitch : medianSpacingMm(cloud);
  if (!(s.shorterSideMm > 0.0) || !(s.pointSpacingMm > 0.0) || !std::isfinite(s.shorterSideMm)) {
    throw std::invalid_argument(
        "Kelvora cannot choose settings for these points: they span no area in the x-y plane");
  }
  // A length given is kept, and the others are chosen to fit it.
  const auto kept = [](double value, auto choose) { return value > 0.0 ? value : choose(); };
  s.gridStepMm = kept(given.gridStepMm, [&] {
    return s.lattice ? pitch : seriesAtLeast(2.0 * s.pointSpacingMm, kOneTwoFive);
  });
  s.lambdaCMm = kept(given.lambdaCMm, [&] {
    double lambdaC = seriesAtMost(s.shorterSideMm / 3.0, kCutOffMantissas);
    // A scan small for its grid step: the long cut-off has to leave a band
    // of at least a factor three above the short one, whatever the footprint.
    const double shortest = given.lambdaSMm > 0.0
                                ? given.lambdaSMm
                                : seriesAtLeast(3.0 * s.gridStepMm, kShortCutOffMantissas);
    if (lambdaC < 3.0 * shortest) lambdaC = seriesAtLeast(3.0 * shortest, kCutOffMantissas);
    return lambdaC;
  });
  s.lambdaSMm = kept(given.lambdaSMm, [&] {
    const double pairing = s.lambdaCMm <= 0.8 * (1.0 + 1e-9)
                               ? std::min(0.0025, s.lambdaCMm / 32.0)
                               : s.lambdaCMm / 320.0;
    return seriesAtLeast(std::max(pairing, 3.0 * s.gridStepMm), kShortCutOffMantissas);
  });
  // The first class has to hold a cell's neighbours: a pair on a class
  // boundary counts to the upper class.
  const double reach = s.shorterSideMm / 3.0 / std::max(lagCount, 1);
  s.lagWidthMm = kept(given.lagWidthMm, [&] {
    return std::max(seriesAtMost(reach, kOneTwoFive),
                    seriesAtLeast(2.0 * s.gridStepMm, kOneTwoFive));
  });
  return s;
}


std::vector<Advice> settingsAdvice(const double* points, std::uint64_t count,
                                   const SettingsToCheck& s) {
  const Footprint f = footprintOf(points, count);
  const bool grid = s.gridMethod;
  const double shorter = std::min(f.width, f.height);
  const std::string extent = mm(f.width) + " x " + mm(f.height);
  std::vector<Advice> advice;
  if (!grid && s.cutOffsGiven) {
    advice.push_back({KV_ADVICE_MESH_IGNORES_CUT_OFFS, s.longCutOffMm, 0.0,
                      "the mesh method ignores the short- and long-wavelength cut-offs (λs and "
                      "λc): its form takes the place of the filters; they apply to the grid "
                      "method only"});
  }
  if (grid && f.spacing > 0.0 && s.gridStepMm * kFineStepFactor < f.spacing) {
    const double cells = (f.width / s.gridStepMm + 1.0) * (f.height / s.gridStepMm + 1.0);
    advice.push_back({KV_ADVICE_GRID_STEP_TOO_FINE, s.gridStepMm, f.spacing,
                      "the grid step of " + mm(s.gridStepMm) + " is " +
                          formatted("%.0f", f.spacing / s.gridStepMm) +
                          " times finer than the scan's point spacing of about " + mm(f.spacing) +
                          ": its " + formatted("%.3g", cells) +
                          " cells mostly interpolate between the points and cost time and "
                          "memory; a grid step of about " + mm(f.spacing) + " suits the scan"});
  }
  // Seven weights of note or fewer: the S-filter hardly smooths at this step.
  if (grid && s.shortCutOffMm > 0.0 && s.shortCutOffMm < 3.0 * s.gridStepMm * (1.0 - 1e-9)) {
    const double fitting = seriesAtLeast(3.0 * s.gridStepMm, kShortCutOffMantissas);
    const bool accepted = fitting < s.longCutOffMm;
    advice.push_back({KV_ADVICE_SHORT_CUT_OFF_UNDER_GRID, s.shortCutOffMm,
                      accepted ? fitting : 0.0,
                      "the short-wavelength cut-off of " + mm(s.shortCutOffMm) +
                          " is under three grid steps of " + mm(s.gridStepMm) +
                          ": the S-filter cannot act at this grid step; " +
                          (accepted ? "a cut-off of " + mm(fitting) + " suits it"
                                    : "a finer grid step lets it act")});
  }
  if (grid && s.gridStepMm > 0.0) {
    const double spacing = medianSpacingMm(scanCloud(points, count, 0, 0));
    if (spacing > 0.0 && s.gridStepMm > kCoarseStepFactor * spacing) {
      const double fitting = seriesAtLeast(2.0 * spacing, kOneTwoFive);
      const double ratio = s.gridStepMm / spacing;
      advice.push_back({KV_ADVICE_GRID_STEP_TOO_COARSE, s.gridStepMm, fitting,
                        "the grid step of " + mm(s.gridStepMm) + " is " +
                            formatted("%.0f", ratio) + " times the scan's point spacing of "
                            "about " + mm(spacing) + ": each cell averages about " +
                            formatted("%.0f", ratio * ratio) +
                            " points into one height and the detail between them is lost; a "
                            "grid step of " + mm(fitting) + " keeps it"});
    }
  }
  if (grid && shorter > 0.0 && s.longCutOffMm > shorter) {
    double fitting = 0.0;
    for (const double cutOff : kCutOffSeriesMm) {
      if (cutOff <= shorter) fitting = cutOff;
    }
    const std::string suggestion = fitting > 0.0
                                       ? "a cut-off of " + mm(fitting) + " suits the scan"
                                       : "the scan is too small for any usual cut-off";
    advice.push_back({KV_ADVICE_CUT_OFF_BEYOND_SCAN, s.longCutOffMm, fitting,
                      "the long-wavelength cut-off of " + mm(s.longCutOffMm) +
                          " is larger than the scan's extent of " + extent +
                          ": the filter cannot separate waviness from roughness; " + suggestion});
  }
  const double reach = s.lagCount * s.lagWidthMm;
  if (s.lagCount > 0 && shorter > 0.0 && reach > shorter) {
    const double fitting = shorter / s.lagCount;
    advice.push_back({KV_ADVICE_LAGS_BEYOND_SCAN, s.lagWidthMm, fitting,
                      "the " + std::to_string(s.lagCount) + " lag classes of " + mm(s.lagWidthMm) +
                          " reach " + mm(reach) + ", beyond the scan's extent of " + extent +
                          ": the longest classes have few or no point pairs and lower Svr; a "
                          "lag width of at most " + mm(fitting) + " suits the scan"});
  }
  return advice;
}

std::vector<Advice> formAdvice(const FormFigures& form) {
  std::vector<Advice> advice;
  const double suggested = form.suggestedMeshVoxelMm;
  if (suggested > 0.0) {
    // The grid step thins the points the mesh points come from.
    const std::string step = form.gridStepMm > suggested / 2.0
                                 ? ", with a grid step of at most " + mm(suggested / 2.0)
                                 : std::string();
    advice.push_back({KV_ADVICE_FORM_TOO_COARSE, form.meshVoxelMm, suggested,
                      "the mesh method's form has only " + counted(form.meshPoints, "mesh point") +
                          " and " + counted(form.facets, "facet") + " with a mesh voxel of " +
                          mm(form.meshVoxelMm) + " and a remesh size of " + mm(form.remeshMm) +
                          ": too few to follow the scan's form; a mesh voxel and remesh size of "
                          "about " + mm(suggested) + " suit the scan" + step});
  }
  if (form.keptNearHoles > 0) {
    advice.push_back({KV_ADVICE_KEPT_NEAR_HOLES, static_cast<double>(form.keptNearHoles), 0.0,
                      std::to_string(form.keptNearHoles) + " of the " +
                          std::to_string(form.keptPoints) +
                          " kept points take their distance to the rim of a hole inside the "
                          "form (" + counted(form.holes, "hole") +
                          " left open by the advancing-front form), not to the surface beneath "
                          "it; the measured profile's form without holes (form without-holes) "
                          "closes them"});
  }
  return advice;
}

std::vector<Advice> unitsAdvice(const double* points, std::uint64_t count,
                                const std::string& unitName) {
  const Unit* unit = nullptr;
  for (const Unit& candidate : kUnits) {
    if (unitName == candidate.name) unit = &candidate;
  }
  if (unit == nullptr) {
    throw std::invalid_argument("unknown unit '" + unitName + "': expected m, mm, um or in");
  }
  const Footprint f = footprintOf(points, count);
  const double extent = std::max(f.width, f.height);
  if (extent >= kSmallestFootprintMm && extent <= kLargestFootprintMm) return {};
  const std::string text = "the scan's x-y footprint is " + formatted("%.4g", f.width) +
                           " mm x " + formatted("%.4g", f.height) + " mm with units " +
                           unit->name + ", but a surface scan spans between 1 mm and 10 m";
  for (const Unit& choice : kUnits) {
    const double rescaled = extent / unit->toMm * choice.toMm;
    if (&choice != unit && rescaled >= kSmallestFootprintMm && rescaled <= kLargestFootprintMm) {
      return {{KV_ADVICE_UNITS, extent, choice.toMm,
               text + "; if the file is in " + choice.plural + ", set the units to " +
                   choice.name}};
    }
  }
  return {{KV_ADVICE_UNITS, extent, 0.0,
           text + "; check the unit of the file's coordinates (units m, mm, um or in)"}};
}

}  // namespace kelvora::detail
