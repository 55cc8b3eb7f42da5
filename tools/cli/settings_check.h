// Warnings about settings that do not fit the scan, computed from the points
// before the analysis; the Python package gives the same ones
// (python/kelvora/settings_check.py).
#ifndef KELVORA_CLI_SETTINGS_CHECK_H
#define KELVORA_CLI_SETTINGS_CHECK_H

#include <string>
#include <vector>

#include "options.h"

namespace cli {

// One warning per setting that does not fit `points` (x, y, z in mm): a grid
// step much finer than the point spacing, a long cut-off larger than the
// scan, lag classes reaching beyond it, or no lag classes at all. Each gives
// the figures and a value that suits the scan.
std::vector<std::string> settingsWarnings(const std::vector<double>& points,
                                          const AnalysisSettings& settings);

}  // namespace cli

#endif
