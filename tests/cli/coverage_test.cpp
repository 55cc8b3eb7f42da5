// The tool's warnings about results that rest on too little measured surface.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coverage.h"
#include "support/fixtures.h"

namespace {

// One row of the limit table: the two shares fed in and which of the two warnings must come out.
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
  // Keeps the areas consistent with the share: 0.4999 of the 600 mm² footprint is 299.94 mm².
  coverage.evaluatedAreaMm2 = 600.0 * c.evaluatedShare;
  coverage.footprintAreaMm2 = 600.0;
  const std::vector<std::string> warnings = cli::coverageWarnings(coverage);

  // The warnings are told apart by a fragment of their text, so rewording them in the tool means
  // changing these fragments too.
  bool filled = false, area = false;
  for (const std::string& w : warnings) {
    filled = filled || w.find("hole filling supplied") != std::string::npos;
    area = area || w.find("of the scan's footprint") != std::string::npos;
  }
  EXPECT_EQ(filled, c.warnsFilled);
  EXPECT_EQ(area, c.warnsArea);
  // The total is checked as well, so a warning of some other kind fails the case.
  EXPECT_EQ(warnings.size(), (c.warnsFilled ? 1u : 0u) + (c.warnsArea ? 1u : 0u));
}

// Both limits are exclusive: a filled share of 0.02 is silent and 0.0201 warns, an evaluated share
// of 0.5 is silent and 0.4999 warns.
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
  // Positional values, so the order of the struct's members matters here. The filling warning is
  // expected before the area warning.
  cli::Coverage coverage{0.125, 0.25, 150.0, 600.0, true};
  const std::vector<std::string> warnings = cli::coverageWarnings(coverage);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("12.50 %"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("25.00 %"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("150.00 mm² of 600.00 mm²"), std::string::npos) << warnings[1];
}

struct RangeCase {
  std::string name;
  double filledMinUm;
  double filledMaxUm;
  bool warns;
};

class FilledHeightWarning : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FilledHeightWarning, AppearsWhenFilledHeightsLeaveTheMeasuredRange) {
  const RangeCase& c = GetParam();
  // Shares of 0.01 and 1.0 stay within both limits, which leaves the height range as the one
  // possible cause of a warning.
  cli::Coverage coverage{0.01, 1.0, 600.0, 600.0, true};
  coverage.anyFilled = true;
  coverage.measuredMinUm = -60.0;
  coverage.measuredMaxUm = 58.0;
  coverage.filledMinUm = c.filledMinUm;
  coverage.filledMaxUm = c.filledMaxUm;
  const std::vector<std::string> warnings = cli::coverageWarnings(coverage);
  ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
  if (c.warns) {
    EXPECT_NE(warnings[0].find("beyond the measured -60.0 .. 58.0 µm"), std::string::npos)
        << warnings[0];
  }
}

// Heights equal to the measured ends -60 and 58 count as inside; 58.5 is already beyond.
INSTANTIATE_TEST_SUITE_P(Ranges, FilledHeightWarning,
                         ::testing::Values(RangeCase{"Inside", -20.0, 30.0, false},
                                           RangeCase{"AtTheEnds", -60.0, 58.0, false},
                                           RangeCase{"Below", -383.0, 10.0, true},
                                           RangeCase{"Above", 0.0, 58.5, true}),
                         fixtures::CaseName());

TEST(CoverageWarnings, NoRangeWarningWithoutFilledCells) {
  // `anyFilled` keeps its default, while the -500 below would lie far outside -1 .. 1.
  cli::Coverage coverage{0.0, 1.0, 600.0, 600.0, true};
  coverage.measuredMinUm = -1.0;
  coverage.measuredMaxUm = 1.0;
  coverage.filledMinUm = -500.0;  // stale values must not matter
  EXPECT_TRUE(cli::coverageWarnings(coverage).empty());
}

TEST(CoverageWarnings, NothingToSayWithoutAGrid) {
  // With a grid, half filled and nothing evaluated would break both limits; the final false has to
  // silence them.
  cli::Coverage coverage{0.5, 0.0, 0.0, 0.0, false};
  EXPECT_TRUE(cli::coverageWarnings(coverage).empty());
}

}  // namespace
