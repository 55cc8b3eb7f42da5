// Intermediate files shared by the stages: the legacy diagnostics folder and
// the PCD writing conventions.
#ifndef KELVORA_FILES_DIAGNOSTICS_H
#define KELVORA_FILES_DIAGNOSTICS_H

#include <string>

#include "kelvora/types.h"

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

// PCD with a binary data section.
void writeCloudPcdBinary(const std::string& path, const PointCloud& cloud);

// PCD with an ASCII data section, 8 significant digits.
void writeCloudPcdAscii(const std::string& path, const PointCloud& cloud);

#endif
