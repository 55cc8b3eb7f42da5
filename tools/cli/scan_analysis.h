// Loading a scan and analysing it through the library's C interface.
#ifndef KELVORA_CLI_SCAN_ANALYSIS_H
#define KELVORA_CLI_SCAN_ANALYSIS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/kelvora.h"
#include "options.h"

namespace cli {

struct LagClass {
  double fromMm = 0.0;
  double toMm = 0.0;
  double valueUm = 0.0;
};

// What the demo generated, reported next to the measured values.
struct GeneratedSurface {
  double sizeXMm = 0.0;
  double sizeYMm = 0.0;
  double spacingMm = 0.0;
  double randomRmsUm = 0.0;
  double noiseRmsUm = 0.0;
};

struct AnalysisReport {
  std::string scanPath;
  AnalysisSettings settings;
  std::uint64_t readPoints = 0;      // finite points read from the scan
  std::uint64_t skippedPoints = 0;   // points with a non-finite coordinate
  std::uint64_t analysedPoints = 0;  // points of the library's final working cloud
  double saUm = 0.0;
  double sqUm = 0.0;
  double svrUm = 0.0;
  std::vector<LagClass> variogram;
  std::optional<GeneratedSurface> generated;
};

// The request the library reads: metres, from the millimetre settings.
AnalysisRequest makeRequest(const AnalysisSettings& settings);

// Reads a scan through the library (x, y, z interleaved, millimetres), leaving
// out points with a non-finite coordinate. Throws std::runtime_error with the
// library's text when nothing can be read.
std::vector<double> loadScanPoints(const std::string& path, const ScanUnits& units,
                                   std::uint64_t& skippedPoints);

// A warning when the scan's x-y footprint is implausible for a surface scan
// (under 1 mm or over 10 m across), naming the footprint and the --units value
// that would make it plausible; empty when the footprint is plausible.
std::string footprintWarning(const std::vector<double>& points, const ScanUnits& units);

// Runs the library on the points; throws std::runtime_error with the
// library's error text on failure.
AnalysisReport analyzePoints(const std::vector<double>& points, const AnalysisSettings& settings);

// loadScanPoints followed by analyzePoints. Warnings about the input are
// appended to `warnings` when given; a failed analysis's error text carries
// the footprint warning too.
AnalysisReport analyzeScan(const std::string& path, const AnalysisSettings& settings,
                           const ScanUnits& units = ScanUnits(),
                           std::vector<std::string>* warnings = nullptr);

}  // namespace cli

#endif
