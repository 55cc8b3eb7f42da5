// The mesh-variogram method run on a scan file with a fixed recipe.
#ifndef KELVORA_FILE_ENTRY_H
#define KELVORA_FILE_ENTRY_H

#include <string>

#include "kelvora/export.h"

// Runs the mesh-variogram method on a scan file with the fixed file recipe
// (Gaussian grid form, 0.3 mm first thinning, 1 mm mesh voxels, 10 lags of
// 0.5 mm, cut-offs 1 mm and 25 mm) and returns Svr in micrometres, or -1.0
// with a line on standard error. Leaves <stem>_legacy_diagnostics beside the
// input (centred and thinned clouds, summary.txt) and the stages' files with
// the input's folder and stem as prefix. Stage exceptions pass through.
KV_EXPORT double calculateSurfaceRoughnessOfPointCloud(std::string input);

#endif
