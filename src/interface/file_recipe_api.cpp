// The C entry of the file recipe: the run's record handed to hosts.
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/units.h"
#include "interface/c_boundary.h"
#include "pipeline/file_recipe.h"
#include "kelvora/file_recipe.h"

namespace {

using kelvora::units::kMillimetresToMicrometres;

// Scales into a new[] array. Infinite entries come out as NaN too, so a host needs just one test
// for a class without a value; a finite 0.0025 mm becomes 2.5 micrometres.
double* copied(const std::vector<double>& values, double scale) {
  double* copy = new double[values.size()];
  for (std::size_t k = 0; k < values.size(); ++k) {
    copy[k] = std::isfinite(values[k]) ? values[k] * scale
                                       : std::numeric_limits<double>::quiet_NaN();
  }
  return copy;
}

}  // namespace

extern "C" {

// The record is zeroed even when `path` is null, so kv_free_file_recipe_result can follow any
// outcome.
int32_t kv_run_file_recipe(const char* path, FileRecipeResult* result) {
  if (path == nullptr || result == nullptr) {
    if (result != nullptr) std::memset(result, 0, sizeof(FileRecipeResult));
    kelvora::detail::setThreadErrorText("Invalid native API arguments");
    return 1;
  }
  std::memset(result, 0, sizeof(FileRecipeResult));
  return kelvora::detail::guardedCall(
      [&] {
        const kelvora::detail::FileRecipeOutcome outcome = kelvora::detail::runFileRecipe(path);
        // The recipe can report a failure as text in its outcome. Throwing it sends it the same
        // way as an exception: clean-up, error text, status 1.
        if (!outcome.failure.empty()) throw std::runtime_error(outcome.failure);
        result->svr = outcome.svrUm;
        result->loadedPointCount = outcome.loadedPoints;
        result->analysedPointCount = outcome.analysedPoints;
        result->variogram = copied(outcome.variogram, kMillimetresToMicrometres);
        std::vector<double> pairs = outcome.lagPairCounts;
        // Both arrays are read with the single lagCount, so the pair counts are brought to the
        // variogram's length: 48 counts for 50 classes gain two zeros, and surplus counts are cut
        // off.
        pairs.resize(outcome.variogram.size(), 0.0);
        result->lagPairCounts = copied(pairs, 1.0);
        result->lagCount = outcome.variogram.size();
      },
      [result] { kv_free_file_recipe_result(result); });
}

void kv_free_file_recipe_result(FileRecipeResult* result) {
  if (result == nullptr) return;
  delete[] result->variogram;
  delete[] result->lagPairCounts;
  std::memset(result, 0, sizeof(FileRecipeResult));
}

}  // extern "C"
