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
  double valueUm = 0.0;  // 0 for a class without pairs, as it enters Svr
  double pairs = 0.0;    // point pairs the class had; NaN: some, number not known
};

// The height grid the values were evaluated on, and how it came about.
struct EvaluatedGrid {
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  double stepMm = 0.0;
  double extentXMm = 0.0;
  double extentYMm = 0.0;
  double areaMm2 = 0.0;
  double footprintAreaMm2 = 0.0;  // lattice cells where the scan's surface was found
  double evaluatedShare = 0.0;    // measured evaluated cells / footprint cells
  std::uint64_t croppedColumns = 0;
  std::uint64_t croppedRows = 0;
  std::uint64_t filledCells = 0;
  double filledShare = 0.0;  // filled cells / evaluated cells
  // The statistics take the filled cells too (the all-cells statistics);
  // otherwise they are the cells without a measurement, left out.
  bool filledInStatistics = true;
  // Ranges of the band-passed heights, µm; the filled range only with filled cells.
  double measuredMinUm = 0.0;
  double measuredMaxUm = 0.0;
  double filledMinUm = 0.0;
  double filledMaxUm = 0.0;
  // The band-passed heights, mm, row by row over columns x rows cells, and a
  // flag per cell that hole filling supplied it: what a picture draws.
  std::vector<double> heightsMm;
  std::vector<std::uint8_t> filled;
};

// The mesh method's kept points: where each lies in the points' plane of
// least squares and its signed distance to the form.
struct DistanceMap {
  std::vector<double> xyMm;         // x, y of each point, mm
  std::vector<double> distancesUm;  // in the same order
};

// What the demo generated, reported next to the measured values.
struct GeneratedSurface {
  double sizeXMm = 0.0;
  double sizeYMm = 0.0;
  double spacingMm = 0.0;
  double tiltXDegrees = 0.0;  // about the x axis
  double tiltYDegrees = 0.0;  // about the y axis
  double wavinessAmplitudeUm = 0.0;
  double wavinessWavelengthMm = 0.0;
  double randomRmsUm = 0.0;
  double randomWavelengthMinMm = 0.0;
  double randomWavelengthMaxMm = 0.0;
  double noiseRmsUm = 0.0;
  double outlineDepthMm = 0.0;  // ragged edges pulled in by up to this
  struct Hole {
    double centreXMm;
    double centreYMm;
    double radiusMm;
  };
  std::vector<Hole> holes;
};

// A fixed recipe that ran instead of the configurable methods.
struct RecipeDetails {
  std::string name;            // as given to --recipe
  std::string diagnosticsDir;  // where the run left its diagnostics files
};

struct AnalysisReport {
  std::string scanPath;
  AnalysisSettings settings;
  std::uint64_t readPoints = 0;      // finite points read from the scan
  std::uint64_t skippedPoints = 0;   // points with a non-finite coordinate
  std::uint64_t analysedPoints = 0;  // points of the library's final working cloud
  std::uint64_t keptPoints = 0;      // mesh method: points with a distance to the form
  double saUm = 0.0;
  double sqUm = 0.0;
  double svrUm = 0.0;
  std::vector<LagClass> variogram;
  std::optional<EvaluatedGrid> grid;  // empty when no grid was evaluated
  std::optional<GeneratedSurface> generated;
  // Set for a recipe run; `settings` then hold the recipe's parameters, and
  // values the recipe does not compute are NaN.
  std::optional<RecipeDetails> recipe;
  // The choices that ran and what they did (for the mesh method, its form);
  // empty for a recipe. Its distance map lies in `distances`, not in the record.
  std::optional<ProfileReport> profile;
  std::optional<DistanceMap> distances;  // mesh method only
  // The areal parameters; empty for a recipe.
  std::optional<SurfaceParameters> parameters;
};

// Size of a scan kept as its lattice; 0 x 0 for a scan that is none.
struct ScanLattice {
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
};

// The request the library reads: metres, from the millimetre settings.
AnalysisRequest makeRequest(const AnalysisSettings& settings);

// The options record of the settings' choices, for points that form
// `lattice` (0 x 0: no lattice).
AnalysisOptions makeOptions(const AnalysisSettings& settings, const ScanLattice& lattice);

// True when the settings' mesher triangulates a lattice as it is, so a scan
// that is one should be read as one.
bool readsLattice(const AnalysisSettings& settings);

// Reads a scan through the library (x, y, z interleaved, millimetres), leaving
// out points with a non-finite coordinate. With `lattice` given, a scan that
// is a lattice keeps every cell (NaN where nothing was measured) and its size
// is set. Throws std::runtime_error with the library's text, which names the
// reader's own reason where it gave one, when nothing can be read. What the
// reader found wrong without refusing the file is added to `warnings`.
std::vector<double> loadScanPoints(const std::string& path, const ScanUnits& units,
                                   std::uint64_t& skippedPoints, ScanLattice* lattice = nullptr,
                                   std::vector<std::string>* warnings = nullptr);

// Runs the library on the points; throws std::runtime_error with the
// library's error text on failure.
AnalysisReport analyzePoints(const std::vector<double>& points, const AnalysisSettings& settings,
                             const ScanLattice& lattice = ScanLattice());

// The grid method's lengths `s` does not mark as given (and has not chosen
// yet), chosen from the scan's points by the library; their option names go
// into s.chosenFromScan.
void chooseMissingSettings(const std::vector<double>& points, const ScanLattice& lattice,
                           AnalysisSettings& s);

// loadScanPoints, chooseMissingSettings, then analyzePoints. Warnings about
// the input, and about the mesh method's form, are appended to `warnings`
// when given; a failed analysis's error text carries the footprint warning
// too.
AnalysisReport analyzeScan(const std::string& path, const AnalysisSettings& settings,
                           const ScanUnits& units = ScanUnits(),
                           std::vector<std::string>* warnings = nullptr);

}  // namespace cli

#endif
