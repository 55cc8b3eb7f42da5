// The file recipe's run as a record: what the exported entry returns as one
// number and prints as lines, for the C entry that hands it to hosts.
#ifndef KELVORA_PIPELINE_FILE_RECIPE_H
#define KELVORA_PIPELINE_FILE_RECIPE_H

#include <cstddef>
#include <string>
#include <vector>

namespace kelvora::detail {

// The recipe's settings (metres), as its run passes them to the stages.
namespace file_recipe {
constexpr double kFirstThinningM = 0.0003;
constexpr double kMeshVoxelM = 0.001;
constexpr double kRemeshM = 0.005;  // passed on, unused by the Gaussian grid form
constexpr int kLagCount = 10;
constexpr double kLagWidthM = 0.0005;
constexpr double kShortCutOffM = 0.001;
constexpr double kLongCutOffM = 0.025;
}  // namespace file_recipe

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
