// The fixed file recipe: the library's file-driven entry run on a scan file,
// with the checks a command-line user needs around it.
#ifndef KELVORA_CLI_RECIPE_RUN_H
#define KELVORA_CLI_RECIPE_RUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "pipeline/file_recipe.h"
#include "scan_analysis.h"

namespace cli {

// The recipe's parameters, as the library's entry passes them to its stages.
namespace file_recipe = kelvora::detail::file_recipe;

// The same parameters in the tool's terms (millimetres) for the report.
AnalysisSettings fileRecipeSettings();

// The folder the entry writes its diagnostics into, derived from the scan
// path the way the entry derives it (parent text, stem, "_legacy_diagnostics").
std::string recipeDiagnosticsDir(const std::string& scanPath);

// Refuses, before anything is written beside it, a scan the recipe cannot
// read: missing, a folder, an extension the entry does not load, or a folder
// where the diagnostics cannot go. Throws std::runtime_error; appends
// warnings about a suspicious text layout.
void checkRecipeScan(const std::string& scanPath, std::vector<std::string>& warnings);

struct RecipeOutcome {
  AnalysisReport report;
  std::vector<double> variogramMm;  // per lag as the library holds it; empty when not reported
  double seconds = 0.0;             // wall time of the entry
  std::uint64_t loadedPoints = 0;
};

// Runs calculateSurfaceRoughnessOfPointCloud on the scan. Throws
// std::runtime_error with the library's reason when the entry fails (-1.0 or
// an exception) or when no point pair entered Svr, which the entry reports
// as an Svr of 0.
RecipeOutcome runFileRecipe(const std::string& scanPath, std::vector<std::string>& warnings);

// analyze SCAN --recipe file [--results-csv FILE] [--gage-rr ...]
int runRecipe(const Command& command);

}  // namespace cli

#endif
