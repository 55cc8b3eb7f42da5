// The results table and the Gage R&R file of a recipe run. The library's
// writer tells a failed write only on its error stream (the reason is taken
// from there), so each file is written into a fresh folder beside its
// target, checked there and only then moved into place: a failure never
// leaves a partial or stale file looking new.
#ifndef KELVORA_CLI_RECIPE_TABLES_H
#define KELVORA_CLI_RECIPE_TABLES_H

#include <string>

#include "options.h"
#include "recipe_run.h"

namespace cli {

// Throw std::runtime_error when a target cannot take its file, so that a
// long run is not spent on a table that cannot be written.
void checkResultsTarget(const std::string& path);
void checkGageRRTarget(const std::string& folder, const GageRRLabels& labels);

// The file name the library gives a Gage R&R measurement.
std::string gageRRFileName(const GageRRLabels& labels);

// Write the run's table; throw std::runtime_error when it did not arrive.
// The table's first line is the scan's stem.
void writeResultsCsv(const std::string& path, const std::string& scanPath,
                     const RecipeOutcome& outcome);
// Returns the path of the file written; creates the folder when missing.
std::string writeGageRRFile(const std::string& folder, const GageRRLabels& labels,
                            const std::string& scanPath, const RecipeOutcome& outcome);

}  // namespace cli

#endif
