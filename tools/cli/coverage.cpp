/*
 * Judges how far a result rests on measured surface. coverageOf copies the relevant numbers out of
 * a report, and coverageWarnings compares them with the limits and words one message per
 * condition. Keeping the two apart lets the conditions be tried on a hand-made Coverage, without
 * an analysis.
 */
#include "coverage.h"

#include <cstdio>

#include "scan_analysis.h"

namespace cli {
namespace {

// Takes a share, not a percentage: 0.0213 gives "2.13 %".
std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", share * 100.0);
  return text;
}

std::string squareMillimetres(double area) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f mm²", area);
  return text;
}

}  // namespace

Coverage coverageOf(const AnalysisReport& report) {
  Coverage coverage;
  // The default has gridEvaluated false, which makes coverageWarnings return nothing.
  if (!report.grid) return coverage;
  const EvaluatedGrid& grid = *report.grid;
  coverage.gridEvaluated = true;
  coverage.filledShare = grid.filledShare;
  coverage.evaluatedShare = grid.evaluatedShare;
  coverage.evaluatedAreaMm2 = grid.areaMm2;
  coverage.footprintAreaMm2 = grid.footprintAreaMm2;
  coverage.anyFilled = grid.filledCells > 0;
  coverage.filledInStatistics = grid.filledInStatistics;
  coverage.measuredMinUm = grid.measuredMinUm;
  coverage.measuredMaxUm = grid.measuredMaxUm;
  coverage.filledMinUm = grid.filledMinUm;
  coverage.filledMaxUm = grid.filledMaxUm;
  return coverage;
}

std::vector<std::string> coverageWarnings(const Coverage& coverage) {
  std::vector<std::string> warnings;
  if (!coverage.gridEvaluated) return warnings;
  // Cells the statistics leave out cannot distort them.
  if (coverage.filledInStatistics && coverage.filledShare > kMaxFilledShare) {
    // The comparison is strict, so a share of exactly 0.02 gives no warning.
    warnings.push_back("hole filling supplied " + percent(coverage.filledShare) +
                       " of the evaluated heights (more than " + percent(kMaxFilledShare) +
                       "); the roughness values include these extrapolated heights");
  }
  // anyFilled guards the range, which means nothing without filled cells. Measured -10 .. 12 and
  // filled -8 .. 15 warns, since 15 lies above 12.
  if (coverage.filledInStatistics && coverage.anyFilled && (coverage.filledMinUm < coverage.measuredMinUm ||
                             coverage.filledMaxUm > coverage.measuredMaxUm)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "filled heights reach %.1f .. %.1f µm, beyond the measured %.1f .. %.1f µm",
                  coverage.filledMinUm, coverage.filledMaxUm, coverage.measuredMinUm,
                  coverage.measuredMaxUm);
    warnings.push_back(text);
  }
  // Applies whether or not filled cells enter the statistics: a share of 0.4 warns, 0.5 does not.
  if (coverage.evaluatedShare < kMinEvaluatedShare) {
    warnings.push_back("only " + percent(coverage.evaluatedShare) + " of the scan's footprint (" +
                       squareMillimetres(coverage.evaluatedAreaMm2) + " of " +
                       squareMillimetres(coverage.footprintAreaMm2) +
                       ") was evaluated; cropping to a rectangle left the rest out");
  }
  return warnings;
}

}  // namespace cli
