/*
 * Fills a caller's parameter record from the point values of a finished run. The values are
 * copied, scaled and passed once to computeArealParameters, with the grid's shape where there is
 * one and as a plain row of heights otherwise. For gridless data, every result that needs a grid
 * is then replaced by NaN.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/units.h"
#include "grid/areal_parameters.h"
#include "grid/grid_trace.h"
#include "pipeline/analysis_pipeline.h"

namespace kelvora::detail {

void computeSurfaceParameters(const AnalysisRequest& request, double gridStep,
                              const AnalysisOptions& options,
                              const AnalysisResult& result, const EvaluationReport& report,
                              SurfaceParameters& parameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> heights(result.pointValues, result.pointValues + result.pointValueCount);
  for (double& h : heights) h *= units::kMillimetresToMetres;
  // The shape counts only if it accounts for every height: 200 columns x 100 rows need exactly
  // 20000 values, otherwise the run is treated as scattered points.
  const bool grid = request.useGridMethod != 0 && report.gridColumns > 0 &&
                    report.gridColumns * report.gridRows == heights.size();
  std::vector<std::uint8_t> measured;
  // The mask stays empty unless measured-cell statistics are asked for and there is exactly one
  // flag per height.
  if (grid && options.statistics == KV_STATISTICS_MEASURED_CELLS &&
      report.cellFlagCount == heights.size()) {
    measured = measuredCells(std::vector<std::uint8_t>(
        report.filledCells, report.filledCells + report.cellFlagCount));
  }
  // Scattered points go in as one row with a placeholder step of 1.0, so only results that ignore
  // the layout may be taken from that call.
  const ArealParameters a =
      grid ? computeArealParameters(heights, static_cast<int>(report.gridColumns),
                                    static_cast<int>(report.gridRows), gridStep,
                                    measured)
           : computeArealParameters(heights, static_cast<int>(heights.size()), 1, 1.0);
  // Clearing must come before the assignments, which it would otherwise wipe out.
  std::memset(&parameters, 0, sizeof parameters);
  parameters.sa = a.saUm;
  parameters.sq = a.sqUm;
  parameters.sp = a.spUm;
  parameters.sv = a.svUm;
  parameters.sz = a.szUm;
  parameters.ssk = a.ssk;
  parameters.sku = a.sku;
  parameters.cellCount = a.cellCount;
  // The distances of scattered points have no grid: the height parameters
  // are all they give.
  const auto onGrid = [&](double value) { return grid ? value : nan; };
  parameters.sdq = onGrid(a.sdq);
  parameters.sdr = onGrid(a.sdrPercent);
  parameters.sal = onGrid(a.salMm);
  parameters.str = onGrid(a.str);
  parameters.strIsUpperBound = grid && a.strIsUpperBound ? 1 : 0;
  parameters.stdDegrees = onGrid(a.stdDegrees);
  parameters.sk = onGrid(a.skUm);
  parameters.spk = onGrid(a.spkUm);
  parameters.svk = onGrid(a.svkUm);
  parameters.smr1 = onGrid(a.smr1Percent);
  parameters.smr2 = onGrid(a.smr2Percent);
  parameters.vmp = onGrid(a.vmpUm3PerUm2);
  parameters.vmc = onGrid(a.vmcUm3PerUm2);
  parameters.vvc = onGrid(a.vvcUm3PerUm2);
  parameters.vvv = onGrid(a.vvvUm3PerUm2);
  constexpr std::size_t kSamples = sizeof parameters.materialRatioCurve / sizeof(double);
  for (std::size_t k = 0; k < kSamples; ++k) {
    // A curve of another length is given up as a whole, so the copy cannot read past the vector.
    parameters.materialRatioCurve[k] =
        grid && a.materialRatioCurveUm.size() == kSamples ? a.materialRatioCurveUm[k] : nan;
  }
}

}  // namespace kelvora::detail
