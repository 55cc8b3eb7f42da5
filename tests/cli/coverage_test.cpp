// The tool's warnings about results that rest on too little measured surface.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coverage.h"
#include "support/fixtures.h"

namespace {

struct CoverageCase {
  std::string name;
  double filledShare;
  double evaluatedShare;
  bool warnsFilled;
  bool warnsArea;
};

class CoverageWarnings : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(CoverageWarnings, AppearExactlyBeyondTheirLimits) {
  const CoverageCase& c = GetParam();
  cli::Coverage coverage;
  coverage.gridEvaluated = true;
  coverage.filledShare = c.filledShare;
  coverage.evaluatedShare = c.evaluatedShare;
  coverage.evaluatedAreaMm2 = 600.0 * c.evaluatedShare;
  coverage.footprintAreaMm2 = 600.0;
  const std::vector<std::string> warnings = cli::coverageWarnings(coverage);

  bool filled = false, area = false;
  for (const std::string& w : warnings) {
    filled = filled || w.find("hole filling supplied") != std::string::npos;
    area = area || w.find("of the scan's footprint") != std::string::npos;
  }
  EXPECT_EQ(filled, c.warnsFilled);
  EXPECT_EQ(area, c.warnsArea);
  EXPECT_EQ(warnings.size(), (c.warnsFilled ? 1u : 0u) + (c.warnsArea ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CoverageWarnings,
    ::testing::Values(CoverageCase{"NothingFilledAllEvaluated", 0.0, 1.0, false, false},
                      CoverageCase{"FilledAtTheLimit", 0.02, 1.0, false, false},
                      CoverageCase{"FilledJustAbove", 0.0201, 1.0, true, false},
                      CoverageCase{"EvaluatedAtHalf", 0.0, 0.5, false, false},
                      CoverageCase{"EvaluatedJustBelowHalf", 0.0, 0.4999, false, true},
                      CoverageCase{"Both", 0.3, 0.2, true, true}),
    fixtures::CaseName());

TEST(CoverageWarnings, TextsGiveTheShareAndTheAreas) {
  cli::Coverage coverage{0.125, 0.25, 150.0, 600.0, true};
  const std::vector<std::string> warnings = cli::coverageWarnings(coverage);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("12.50 %"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("25.00 %"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("150.00 mm² of 600.00 mm²"), std::string::npos) << warnings[1];
}

TEST(CoverageWarnings, NothingToSayWithoutAGrid) {
  cli::Coverage coverage{0.5, 0.0, 0.0, 0.0, false};
  EXPECT_TRUE(cli::coverageWarnings(coverage).empty());
}

}  // namespace
