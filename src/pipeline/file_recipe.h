// The file recipe's run as a record: what the exported entry returns as one
// number and prints as lines, for the C entry that hands it to hosts.
#ifndef KELVORA_PIPELINE_FILE_RECIPE_H
#define KELVORA_PIPELINE_FILE_RECIPE_H

#include <cstddef>
#include <string>
#include <vector>

namespace kelvora::detail {

struct FileRecipeOutcome {
  double svrUm = -1.0;             // -1 when the run failed
  std::string failure;             // why it failed, empty otherwise
  std::size_t loadedPoints = 0;    // points read from the file
  std::size_t analysedPoints = 0;  // points after the first thinning
  std::vector<double> variogram;   // per lag class, mm; not finite for a class without pairs
  std::vector<double> lagPairCounts;
};

// Runs the recipe of calculateSurfaceRoughnessOfPointCloud, with the same
// files and lines. Stage exceptions pass through.
FileRecipeOutcome runFileRecipe(const std::string& input);

}  // namespace kelvora::detail

#endif
