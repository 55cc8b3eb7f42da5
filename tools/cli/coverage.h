// When a result rests on too little measured surface: too many heights
// invented by hole filling, filled heights beyond anything measured, or too
// little of the scan evaluated.
#ifndef KELVORA_CLI_COVERAGE_H
#define KELVORA_CLI_COVERAGE_H

#include <string>
#include <vector>

namespace cli {

// Above this share of filled cells the values describe the filling as much as
// the surface: one filled hole can hold heights far outside the measured range.
constexpr double kMaxFilledShare = 0.02;

// Below this share of the scan's footprint the values describe only a part of
// the scan.
constexpr double kMinEvaluatedShare = 0.5;

struct Coverage {
  double filledShare = 0.0;     // filled cells / evaluated cells
  double evaluatedShare = 0.0;  // measured evaluated cells / cells of the footprint
  double evaluatedAreaMm2 = 0.0;
  double footprintAreaMm2 = 0.0;
  bool gridEvaluated = false;  // false: nothing to judge (no grid was evaluated)
  // Band-passed height ranges, µm; the filled one only when cells were filled.
  bool anyFilled = false;
  bool filledInStatistics = true;  // false: filled cells are left out of every value
  double measuredMinUm = 0.0;
  double measuredMaxUm = 0.0;
  double filledMinUm = 0.0;
  double filledMaxUm = 0.0;
};

struct AnalysisReport;

// What the report says about the evaluated grid; nothing to judge without one.
Coverage coverageOf(const AnalysisReport& report);

// One message per condition, without prefix or line end; empty when the
// result is sound.
std::vector<std::string> coverageWarnings(const Coverage& coverage);

}  // namespace cli

#endif
