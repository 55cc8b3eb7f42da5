/* The file recipe through the C interface: the run of
   calculateSurfaceRoughnessOfPointCloud, with its per-lag variogram and
   counts handed over in a record instead of printed. */
#ifndef KELVORA_FILE_RECIPE_H
#define KELVORA_FILE_RECIPE_H

#include <stdint.h>

#include "kelvora/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FileRecipeResult {
    double svr;                  /* µm */
    uint64_t loadedPointCount;   /* points read from the file */
    uint64_t analysedPointCount; /* points after the recipe's first thinning */
    uint64_t lagCount;           /* entries of variogram and lagPairCounts */
    double* variogram;           /* µm per lag class; NaN for a class without pairs */
    double* lagPairCounts;       /* point pairs per lag class */
} FileRecipeResult;

/* Runs the file recipe on the scan at `path` (the same files beside it as
   calculateSurfaceRoughnessOfPointCloud). Returns 0 and fills `result`
   (release it with kv_free_file_recipe_result), or 1 with kv_last_error()
   saying why and `result` zeroed. */
KV_EXPORT int32_t kv_run_file_recipe(const char* path, FileRecipeResult* result);

/* Releases the arrays of a result and zeroes it; null is ignored. */
KV_EXPORT void kv_free_file_recipe_result(FileRecipeResult* result);

#ifdef __cplusplus
}
static_assert(sizeof(FileRecipeResult) == 48, "FileRecipeResult must be 48 bytes");
#endif

#endif
