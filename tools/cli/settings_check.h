// Refusals of settings no analysis can run with, and the library's warnings
// about settings, forms and units that do not fit the scan, which the Python
// package prints in the same words.
#ifndef KELVORA_CLI_SETTINGS_CHECK_H
#define KELVORA_CLI_SETTINGS_CHECK_H

#include <string>
#include <vector>

#include "options.h"

namespace cli {

// Refuses with UsageError (exit status 2) settings no analysis can run with,
// a lag count below 1 or a grid step outside 1e-06 mm to 1e+06 mm, and with
// std::runtime_error points with a coordinate that is infinite or larger than
// 1e+30 mm. The Python package refuses them with the same words
// (settings_refusal).
void checkSettings(const std::vector<double>& points, const AnalysisSettings& settings);

// checkSettings, then one warning per setting that does not fit `points`
// (x, y, z in mm): a grid step much finer than the point spacing, a long
// cut-off larger than the scan, lag classes reaching beyond it, or cut-offs
// given to the mesh method, which ignores them. Each gives the figures and a
// value that suits the scan.
std::vector<std::string> settingsWarnings(const std::vector<double>& points,
                                          const AnalysisSettings& settings);

struct AnalysisReport;

// After a mesh-method analysis: one warning when its form has too few mesh
// points or facets to follow the scan (with the mesh voxel and remesh size
// the library suggests), one when kept points took their distance to the rim
// of a hole left inside the form. Empty for the grid method.
std::vector<std::string> formWarnings(const AnalysisReport& report);

// The warning when the points' footprint (mm) is implausible for a surface
// scan read with the unit `unitName` (m, mm, um or in), or "".
std::string unitsWarning(const std::vector<double>& points, const std::string& unitName);

}  // namespace cli

#endif
