// The legacy diagnostics folder: extra intermediate clouds written only when
// KELVORA_LEGACY_DIAGNOSTICS asks for them.
#ifndef KELVORA_FILES_DIAGNOSTICS_H
#define KELVORA_FILES_DIAGNOSTICS_H

#include <cstddef>
#include <string>

#include "kelvora/types.h"

namespace kelvora::detail {

// True only when KELVORA_LEGACY_DIAGNOSTICS is exactly "1"; read afresh on every call.
bool legacyDiagnosticsEnabled();

// Creates outputDir / (outputName + "_legacy_diagnostics") with its parents and
// returns the path of `name` inside it. Throws on file-system errors.
std::string legacyDiagnosticPath(const std::string& outputDir, const std::string& outputName,
                                 const std::string& name);

// With the legacy switch on, writes the cloud as binary PCD into the legacy
// folder and prints "[legacy] <name>: <points>".
void saveLegacyDiagnosticCloud(const PointCloudPtr& cloud, const std::string& outputDir,
                               const std::string& outputName, const std::string& name);

// The key=value record of one file-driven run ("summary.txt"): eight lines
// in a fixed order, numbers in the stream's default format. A file that cannot
// be written is skipped silently.
struct LegacySummary {
  std::string input;           // the input file's name
  std::size_t loaded;          // points right after loading
  std::size_t initialVoxel;    // points of the working cloud when written
  double downsample;           // first thinning's voxel leaf
  double meshVoxel;            // mesh points' voxel leaf
  int pointsOnVariogram;       // lag classes
  double span;                 // lag width
  double svrMicrometres;       // the run's Svr
};
void writeLegacySummary(const std::string& path, const LegacySummary& summary);

}  // namespace kelvora::detail

#endif
