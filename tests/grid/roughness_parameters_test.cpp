/*
 * Checks the roughness measures of gridded point clouds: Sa, Sq, the variogram-based Svr with its
 * evaluation window, and roughnessCalculation, which appends the three to a vector. Synthetic
 * grids supply inputs whose results are known in closed form, or rough surfaces with fixed seeds
 * for which referenceSvr computes the expected values in a plain serial loop. Coordinates are in
 * metres, Svr and its variogram in millimetres, and the appended roughness values in micrometres.
 * Printed progress and warning lines are compared as part of the behaviour. GoogleTest allows one
 * stdout capture at a time, so each capture has to be read back before the next begins.
 */
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/exceptions.h>
#include <tbb/global_control.h>

#include "grid/grid_trace.h"
#include "kelvora/grid.h"
#include "support/fixtures.h"

namespace {

using fixtures::makeGrid;
using fixtures::makePoint;

constexpr double kStep = 0.0002;

// Rough surface: two crossing waves plus fixed-seed noise, heights in metres.
PointCloudPtr roughGrid(int nx, int ny, double step, double amplitude, unsigned seed = 11) {
  // A single generator feeds the cells in whatever order makeGrid calls the lambda, so the surface
  // repeats only while that order and the seed stay the same. Heights stay within 2.5 * amplitude:
  // 1.5 from the waves and 1 from the noise.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-amplitude, amplitude);
  return makeGrid(nx, ny, step, [&](double x, double y) {
    return amplitude *
               (std::sin(2.0 * M_PI * x / 0.0031) + 0.5 * std::cos(2.0 * M_PI * y / 0.0017)) +
           noise(rng);
  });
}

// Heights alternate between a and -a, so side neighbours differ by 2a and diagonal neighbours by
// nothing.
PointCloudPtr checkerboard(int nx, int ny, double step, double a) {
  return makeGrid(nx, ny, step, [=](double x, double y) {
    // Rounding recovers the cell index. A quotient such as 2.9999999 would truncate to 2 and flip
    // the sign of that cell.
    const long i = std::lround(x / step);
    const long j = std::lround(y / step);
    return ((i + j) % 2 == 0) ? a : -a;
  });
}

// Svr straight from its definition: per cell, the window positions j (x offset)
// outer and k (y offset) inner, the mask, distance(), per-cell accumulators and
// the defined single-precision reduction. The window is clipped to the grid
// on both sides.
double referenceSvr(PointCloudPtr& cloud, double gridSpacing, int lagCount, double lagWidth,
                    std::vector<double>& variogram) {
  // Element 0 holds the lag classes, with -1 for offsets to leave out. Only that -1 is used below;
  // the class itself is worked out again from the real points.
  const Eigen::MatrixXf mask = CreateEvaluationLengthMatrix(gridSpacing, lagCount, lagWidth)[0];
  // The mask has 2c + 1 rows, so 5 rows give 2.5 - 0.5 = 2, the index of the centre.
  const int c = static_cast<int>(static_cast<double>(mask.rows()) * 0.5 - 0.5);
  const int w = static_cast<int>(cloud->width);
  const int h = static_cast<int>(cloud->height);
  // Flat index with the lag class outermost, then x, then y. Widening k first carries the whole
  // product in size_t, since classes times cells can outgrow an int.
  auto at = [&](int k, int x, int y) { return (static_cast<std::size_t>(k) * w + x) * h + y; };
  std::vector<double> sums(static_cast<std::size_t>(lagCount) * w * h, 0.0);
  std::vector<double> counts(sums.size(), 0.0);
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      // These limits keep x + j - c within 0 .. w - 1. With c = 2, w = 2 and x = 0, j runs over 2
      // and 3, which are columns 0 and 1. The k limits do the same for rows.
      const int jStart = std::max(0, c - x);
      const int jEnd = std::min(2 * c + 1, c + w - x);
      const int kStart = std::max(0, c - y);
      const int kEnd = std::min(2 * c + 1, c + h - y);
      const pcl::PointXYZRGBA p = cloud->at(x, y);
      for (int j = jStart; j < jEnd; ++j) {
        for (int k = kStart; k < kEnd; ++k) {
          // The centre is also marked -1, which keeps a point from being paired with itself.
          if (static_cast<int>(mask(j, k)) == -1) continue;
          const pcl::PointXYZRGBA q = cloud->at(x + j - c, y + k - c);
          const double d = distance(p, q);
          // The distance includes the height difference, so a pair may land in a higher class than
          // its grid offset suggests, or beyond the last one. The range check below drops the
          // latter before it can index outside the accumulators.
          const int cls = static_cast<int>(std::floor(d / lagWidth));
          if (cls < 0 || cls >= lagCount) continue;
          // Metres to millimetres. Difference, scaling and square are all single precision, and
          // only the square is widened; doing this in double would change the last bits that the
          // tests compare.
          const float delta = (p.z - q.z) * 1000.0f;
          sums[at(cls, x, y)] += static_cast<double>(delta * delta);
          counts[at(cls, x, y)] += 1.0;
        }
      }
    }
  }
  variogram.assign(static_cast<std::size_t>(lagCount), 0.0);
  double total = 0.0;
  for (int k = 0; k < lagCount; ++k) {
    // The totals are rounded back to float after each cell, so the result depends on the order of
    // the additions. Swapping the x and y loops or summing in double can give different bits.
    float s = 0.0f;
    float n = 0.0f;
    for (int x = 0; x < w; ++x) {
      for (int y = 0; y < h; ++y) {
        s = static_cast<float>(static_cast<double>(s) + sums[at(k, x, y)]);
        n = static_cast<float>(static_cast<double>(n) + counts[at(k, x, y)]);
      }
    }
    // Root of half the mean squared increment. The reciprocal is taken first and then multiplied,
    // which can round differently from s / (2n). A class without pairs keeps its 0.
    if (n > 0.0f) variogram[k] = static_cast<double>(std::sqrt((1.0f / (2.0f * n)) * s));
    total += variogram[k];
  }
  // Divides by the number of classes, including empty ones, so an empty class pulls the mean down.
  // With lagCount 0 this is 0.0 / 0, which is NaN.
  return total / lagCount;
}

// Runs Svr with its output discarded. Must not be called while a capture is already active.
double quietSvr(PointCloudPtr& cloud, double gridSpacing, int lagCount, double lagWidth,
                std::vector<double>& variogram) {
  testing::internal::CaptureStdout();
  const double value = Svr(cloud, gridSpacing, lagCount, lagWidth, variogram);
  testing::internal::GetCapturedStdout();
  return value;
}

// ---- Sa, Sq, distance ------------------------------------------------------

TEST(Sa, FlatGridIsZero) {
  PointCloudPtr grid = fixtures::flatGrid(20, 15, kStep, 0.0);
  EXPECT_EQ(Sa(grid), 0.0);
  EXPECT_EQ(Sq(grid), 0.0);
}

// Heights are measured from z = 0, not from their mean: a level plane at -25 um gives 25 um rather
// than 0.
TEST(Sa, ConstantHeightGivesItsMagnitude) {
  PointCloudPtr grid = fixtures::flatGrid(7, 9, kStep, -2.5e-5);
  // Points store float coordinates, so the expected value is the float nearest to 2.5e-5, widened
  // to double.
  EXPECT_DOUBLE_EQ(Sa(grid), static_cast<double>(2.5e-5f));
  EXPECT_NEAR(Sq(grid), static_cast<double>(2.5e-5f), 1e-14 * 2.5e-5);
}

// Every |z| equals a, so the mean magnitude and the root mean square coincide.
TEST(Sa, CheckerboardGivesAmplitude) {
  const double a = 3.0e-6;
  PointCloudPtr grid = checkerboard(16, 12, kStep, a);
  EXPECT_DOUBLE_EQ(Sa(grid), static_cast<double>(static_cast<float>(a)));
  EXPECT_DOUBLE_EQ(Sq(grid), static_cast<double>(static_cast<float>(a)));
}

// The 100 columns cover four periods of 25 steps. Sa has the looser tolerance because 25 samples a
// period can put the mean of |sin| about 8e-4 of the amplitude off its integral 2 / pi, while the
// sampled squares average to one half up to rounding.
TEST(Sa, SinusoidOverWholePeriods) {
  const double amplitude = 1.0e-5;
  PointCloudPtr grid = fixtures::sinusoidGrid(100, 4, kStep, amplitude, 25 * kStep);
  EXPECT_NEAR(Sa(grid), 2.0 * amplitude / M_PI, 1e-3 * amplitude);
  EXPECT_NEAR(Sq(grid), amplitude / std::sqrt(2.0), 1e-6 * amplitude);
}

TEST(Sa, EmptyCloudIsNaN) {
  PointCloudPtr empty(new PointCloud);
  EXPECT_TRUE(std::isnan(Sa(empty)));
  EXPECT_TRUE(std::isnan(Sq(empty)));
}

TEST(Sa, PrintsNothing) {
  PointCloudPtr grid = checkerboard(4, 4, kStep, 1e-6);
  testing::internal::CaptureStdout();
  Sa(grid);
  Sq(grid);
  distance(grid->points[0], grid->points[1]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Distance, ThreeDimensionalFromSinglePrecisionDifferences) {
  // Differences of 3, 4 and 12 give sqrt(9 + 16 + 144) = 13.
  EXPECT_DOUBLE_EQ(distance(makePoint(1.0f, 2.0f, 3.0f), makePoint(4.0f, 6.0f, 15.0f)), 13.0);
  // The difference is taken in single precision before widening.
  const pcl::PointXYZRGBA p = makePoint(0.1f, 0.0f, 0.0f);
  const pcl::PointXYZRGBA q = makePoint(0.3f, 0.0f, 0.0f);
  EXPECT_EQ(distance(p, q), static_cast<double>(0.3f - 0.1f));
}

// ---- CreateEvaluationLengthMatrix -------------------------------------------

TEST(EvaluationLengthMatrix, WindowClassesAndDistances) {
  testing::internal::CaptureStdout();
  const std::vector<Eigen::MatrixXf> m = CreateEvaluationLengthMatrix(0.001, 3, 0.0004);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CreateEvaluationLengthMatrix start  \nCreateEvaluationLengthMatrix end  \n");
  // Element 0 holds the lag classes and element 1 the planar distances in metres.
  ASSERT_EQ(m.size(), 2u);
  // c = ceil(3 * 0.0004 / 0.001) = 2.
  ASSERT_EQ(m[0].rows(), 5);
  ASSERT_EQ(m[0].cols(), 5);
  EXPECT_EQ(m[0](2, 2), -1.0f);  // centre
  EXPECT_EQ(m[0](2, 3), 2.0f);   // h = 1 mm -> floor(2.5)
  EXPECT_EQ(m[0](3, 3), -1.0f);  // h = 1.41 mm > 1.2 mm
  EXPECT_EQ(m[0](0, 2), -1.0f);  // h = 2 mm
  // The distance is filled in even where the class matrix holds -1 for the same offset.
  EXPECT_EQ(m[1](3, 3), static_cast<float>(std::sqrt(0.001 * 0.001 + 0.001 * 0.001)));
  EXPECT_EQ(m[1](2, 2), 0.0f);
  EXPECT_EQ(m[0], m[0].transpose());
}

// With no lags the half width c is 0, leaving a 1 x 1 window whose single cell is the excluded
// centre.
TEST(EvaluationLengthMatrix, ZeroLagsIsTheCentreOnly) {
  testing::internal::CaptureStdout();
  const std::vector<Eigen::MatrixXf> m = CreateEvaluationLengthMatrix(kStep, 0, 0.0005);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(m[0].rows(), 1);
  EXPECT_EQ(m[0](0, 0), -1.0f);
}

TEST(EvaluationLengthMatrix, RefusesWindowsThatCannotBeAllocated) {
  testing::internal::CaptureStdout();
  // A step of 1e-9 asks for about 5e6 cells on each side of the centre, some 1e14 entries per
  // matrix; a step of 0 makes the ratio infinite. Both have to end in the same readable message.
  for (const double step : {1e-9, 0.0}) {
    try {
      CreateEvaluationLengthMatrix(step, 10, 0.0005);
      ADD_FAILURE() << "expected a refusal at step " << step;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("not enough memory for the Svr evaluation window"),
                std::string::npos)
          << error.what();
    }
  }
  // A NaN lag width is reported as a bad argument, not as a shortage of memory.
  EXPECT_THROW(CreateEvaluationLengthMatrix(kStep, 10, std::nan("")), std::invalid_argument);
  // By definition: a window side below zero is an allocation failure.
  EXPECT_THROW(CreateEvaluationLengthMatrix(kStep, -10, 0.0005), std::bad_alloc);
  testing::internal::GetCapturedStdout();
}

// ---- Svr ---------------------------------------------------------------------

TEST(Svr, ProgressLines) {
  PointCloudPtr grid = roughGrid(12, 10, kStep, 1e-6);
  std::vector<double> variogram;
  testing::internal::CaptureStdout();
  // The text is compared in full, so a warning for either of the two lag classes would fail this
  // test too.
  Svr(grid, kStep, 2, 0.0002, variogram);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Svr start\n"
            "CreateEvaluationLengthMatrix start  \nCreateEvaluationLengthMatrix end  \n"
            "Svr parallel for start\nSvr parallel for end\nSvr end\n");
}

TEST(Svr, FlatGridIsZero) {
  PointCloudPtr grid = fixtures::flatGrid(30, 25, kStep, 0.0);
  std::vector<double> variogram;
  EXPECT_EQ(quietSvr(grid, kStep, 5, 0.0005, variogram), 0.0);
  ASSERT_EQ(variogram.size(), 5u);
  for (double v : variogram) EXPECT_EQ(v, 0.0);
}

TEST(Svr, EmptyLagClassWarnsAndCountsAsZero) {
  // Step 1 mm, classes of 0.4 mm: classes 0 and 1 receive no pair; class 2
  // holds the nearest neighbours (1 mm), whose increments are all 2a.
  const double step = 0.001;
  const double a = 2.0e-6;
  PointCloudPtr grid = checkerboard(9, 8, step, a);
  // Five stale values for a three-class run: Svr has to replace both the size and the contents.
  std::vector<double> variogram{7.0, 7.0, 7.0, 7.0, 7.0};
  testing::internal::CaptureStdout();
  const double svr = Svr(grid, step, 3, 0.0004, variogram);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning: no point pairs were found for: 0\n"), std::string::npos);
  EXPECT_NE(out.find("Warning: no point pairs were found for: 1\n"), std::string::npos);
  EXPECT_EQ(out.find("Warning: no point pairs were found for: 2"), std::string::npos);
  ASSERT_EQ(variogram.size(), 3u);
  EXPECT_EQ(variogram[0], 0.0);
  EXPECT_EQ(variogram[1], 0.0);
  const double expected = std::sqrt(2.0) * 1000.0 * a;  // sqrt((2a * 1000)^2 / 2) in mm
  EXPECT_NEAR(variogram[2], expected, 1e-6 * expected);
  // The two empty classes still count in the divisor, so the mean is a third of the only filled
  // class.
  EXPECT_DOUBLE_EQ(svr, variogram[2] / 3.0);
}

// The mean over zero classes is NaN, and the values already in the variogram must be gone.
TEST(Svr, ZeroLagsGivesNaNAndEmptyVariogram) {
  PointCloudPtr grid = roughGrid(10, 10, kStep, 1e-6);
  std::vector<double> variogram{1.0, 2.0};
  testing::internal::CaptureStdout();
  const double svr = Svr(grid, kStep, 0, 0.0005, variogram);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::isnan(svr));
  EXPECT_TRUE(variogram.empty());
  EXPECT_EQ(out.find("Warning"), std::string::npos);
}

// Unlike zero lags, three classes without pairs average to 0 / 3 = 0, and each one is named in a
// warning.
TEST(Svr, WidthZeroWarnsForEveryClassAndGivesZero) {
  PointCloudPtr grid(new PointCloud);
  grid->width = 0;
  grid->height = 0;
  std::vector<double> variogram;
  testing::internal::CaptureStdout();
  const double svr = Svr(grid, kStep, 3, 0.0005, variogram);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(svr, 0.0);
  EXPECT_EQ(variogram, std::vector<double>(3, 0.0));
  for (int k = 0; k < 3; ++k) {
    EXPECT_NE(out.find("Warning: no point pairs were found for: " + std::to_string(k) + "\n"),
              std::string::npos);
  }
}

TEST(Svr, OneMicrometreOneStepApartIsOneThousandthMillimetre) {
  // A 2 x 2 grid, much smaller than its 5 x 5 window: the window is clipped on
  // both sides. Pairs along x differ by 1 um, pairs along y not at all.
  PointCloudPtr grid = makeGrid(2, 2, kStep, [](double x, double) { return x > 0.0 ? 1e-6 : 0.0; });
  std::vector<double> variogram;
  // c = ceil(1.2) = 2. The single class ends at 1.2 steps, which takes in side neighbours at 1
  // step and leaves out diagonals at 1.41.
  quietSvr(grid, kStep, 1, 1.2 * kStep, variogram);
  ASSERT_EQ(variogram.size(), 1u);
  const float delta = (static_cast<float>(1e-6) - 0.0f) * 1000.0f;
  EXPECT_NEAR(delta, 0.001f, 1e-9f);
  // Four x pairs with delta^2, four y pairs with 0, each met from both cells.
  const float expected = std::sqrt((1.0f / (2.0f * 8.0f)) * (4.0f * delta * delta));
  // With those eight pairs the root reduces to delta / 2, about 0.0005 mm.
  EXPECT_FLOAT_EQ(static_cast<float>(variogram[0]), expected);
}

TEST(Svr, UnorganisedCloudFailsWithPclText) {
  // PCL treats a cloud of height 1 as unorganised, so at(x, y) throws. The output therefore shows
  // the loop starting but never the final line.
  PointCloudPtr cloud = fixtures::flatGrid(10, 1, kStep, 0.0);
  std::vector<double> variogram;
  testing::internal::CaptureStdout();
  try {
    Svr(cloud, kStep, 3, 0.0005, variogram);
    ADD_FAILURE() << "no exception";
  } catch (const pcl::UnorganizedPointCloudException& e) {
    EXPECT_NE(std::string(e.what()).find("Can't use 2D indexing with an unorganized point cloud"),
              std::string::npos);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Svr parallel for start\n"), std::string::npos);
  EXPECT_EQ(out.find("Svr end"), std::string::npos);
}

TEST(Svr, NegativeLagCountKeepsItsDefinedFailures) {
  PointCloudPtr grid = roughGrid(8, 8, kStep, 1e-6);
  std::vector<double> variogram;
  // c = ceil(-0.5) = 0: both loop lines, then a length error, no warning.
  testing::internal::CaptureStdout();
  EXPECT_THROW(Svr(grid, kStep, -1, 0.0001, variogram), std::length_error);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Svr parallel for start\nSvr parallel for end\n"), std::string::npos);
  EXPECT_EQ(out.find("Warning"), std::string::npos);
  // lagCount * lagWidth / gridSpacing <= -1: allocation failure of the window.
  testing::internal::CaptureStdout();
  EXPECT_THROW(Svr(grid, kStep, -10, 0.0005, variogram), std::bad_alloc);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Svr parallel for start"), std::string::npos);
}

TEST(Svr, RefusesAccumulatorsThatCannotBeAllocated) {
  PointCloudPtr grid = roughGrid(100, 100, 1e-3, 1e-6);
  std::vector<double> variogram;
  testing::internal::CaptureStdout();
  // A 3 x 3 window, but 10^8 lag classes per cell.
  try {
    // The tiny lag width keeps lagCount * lagWidth / gridSpacing at 0.1, so the window is
    // allocated without trouble and the refusal must come from the accumulators: 1e8 classes times
    // 1e4 cells is 1e12 entries.
    Svr(grid, 1e-3, 100000000, 1e-12, variogram);
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what())
                  .find("not enough memory for Svr's per-cell accumulators of 100000000 lag "
                        "classes on a 100 x 100 grid: "),
              std::string::npos)
        << error.what();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Svr parallel for start"), std::string::npos);
}

// Lags reaching far beyond a small grid: the window holds the grid's own
// offsets only (no two cells are farther apart), so lagCount * lagWidth /
// gridSpacing of 1.5e7 cells (a window of 7e15 bytes) or 75,000 cells runs
// as the window of 50 cells that covers the 40 x 30 grid, with the same bits.
TEST(Svr, WindowIsBoundedByTheGrid) {
  PointCloudPtr grid = roughGrid(40, 30, kStep, 2e-6, 7);
  const int lagCount = 30;  // 15 mm, beyond the grid's 9.8 mm diagonal
  const double lagWidth = 0.0005;
  // 30 * 0.0005 / 50 = 0.0003, deliberately not the real step. The spacing only shapes the window,
  // while classes follow from the point coordinates. The largest offset, (39, 29), is 48.6 cells
  // long and so stays inside the 50-cell radius.
  const double covering = lagCount * lagWidth / 50.0;
  std::vector<double> expected, expectedPairs;
  testing::internal::CaptureStdout();
  const double svr = kelvora::detail::svrWithPairCounts(grid, covering, lagCount, lagWidth,
                                                        expected, &expectedPairs);
  std::vector<double> reference;
  const double referenceValue = referenceSvr(grid, covering, lagCount, lagWidth, reference);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(referenceValue, svr);
  EXPECT_EQ(reference, expected);
  // Class 19 spans 9.5 to 10 mm and is reached only by pairs close to opposite corners, about 9.7
  // mm apart.
  EXPECT_GT(expectedPairs[19], 0.0);  // classes up to the diagonal have pairs
  for (const double step : {1e-9, kStep / 1000.0}) {
    std::vector<double> variogram, pairs;
    testing::internal::CaptureStdout();
    const double value =
        kelvora::detail::svrWithPairCounts(grid, step, lagCount, lagWidth, variogram, &pairs);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, svr) << step;
    EXPECT_EQ(variogram, expected) << step;
    EXPECT_EQ(pairs, expectedPairs) << step;
  }
}

struct ReferenceCase {
  // Becomes the suffix of the test name, so it has to be unique and free of spaces and
  // punctuation.
  const char* name;
  int nx, ny;
  double amplitude;  // height amplitude in metres
  double jitter;     // x, y jitter as a fraction of the step (0: a lattice)
  int lagCount;
  double lagWidth;
};

class SvrAgainstReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(SvrAgainstReference, MatchesThePerCellLoop) {
  const ReferenceCase& rc = GetParam();
  PointCloudPtr grid = roughGrid(rc.nx, rc.ny, kStep, rc.amplitude, 5);
  if (rc.jitter > 0.0) {
    std::mt19937 rng(3);
    // Only coordinates move; width and height stay, so the cloud is still organised and the window
    // still selects neighbours by index.
    std::uniform_real_distribution<double> j(-rc.jitter * kStep, rc.jitter * kStep);
    for (auto& p : grid->points) {
      p.x = static_cast<float>(p.x + j(rng));
      p.y = static_cast<float>(p.y + j(rng));
    }
  }
  std::vector<double> reference;
  // One capture spans both computations, because building the reference mask prints as well. That
  // is why Svr is called directly here and not through quietSvr.
  testing::internal::CaptureStdout();
  const double expected = referenceSvr(grid, kStep, rc.lagCount, rc.lagWidth, reference);
  std::vector<double> fast;
  const double svr = Svr(grid, kStep, rc.lagCount, rc.lagWidth, fast);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(fast.size(), reference.size());
  // Each class must match exactly; only the mean over the classes is given a small tolerance.
  for (std::size_t k = 0; k < fast.size(); ++k) EXPECT_EQ(fast[k], reference[k]) << "lag " << k;
  EXPECT_NEAR(svr, expected, 1e-12 * std::fabs(expected));
  // Guards against an empty comparison in which both sides found no pairs and agree on 0.
  EXPECT_GT(expected, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Grids, SvrAgainstReference,
                         ::testing::Values(
                             // Lattice with micrometre heights: nearly every offset in one class.
                             ReferenceCase{"lattice", 47, 41, 2e-6, 0.0, 5, 0.0003},
                             // Heights of the order of the step: many pairs change class.
                             ReferenceCase{"steep", 40, 36, 2e-4, 0.0, 4, 0.0005},
                             // Coordinates off the lattice: every pair classified on its own.
                             ReferenceCase{"jittered", 33, 30, 5e-6, 0.3, 5, 0.0003},
                             // Narrower and lower than the 2c + 1 = 17 cell window.
                             ReferenceCase{"narrow", 6, 11, 3e-6, 0.0, 5, 0.0003},
                             // The bench parameters on a small grid (51 x 51 window).
                             ReferenceCase{"benchWindow", 70, 64, 5e-6, 0.0, 10, 0.0005}),
                         [](const ::testing::TestParamInfo<ReferenceCase>& param) {
                           return param.param.name;
                         });

TEST(Svr, SameResultOnOneAndTwoThreads) {
  PointCloudPtr lattice = roughGrid(90, 70, kStep, 8e-6, 21);
  // Off the lattice every pair is classified on its own.
  PointCloudPtr jittered = roughGrid(60, 50, kStep, 8e-6, 22);
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> j(-0.2 * kStep, 0.2 * kStep);
  for (auto& p : jittered->points) p.x = static_cast<float>(p.x + j(rng));
  for (PointCloudPtr grid : {lattice, jittered}) {
    std::vector<double> one, two;
    double svrOne = 0.0, svrTwo = 0.0;
    {
      // The limit lasts as long as this object. TBB applies the smallest of the limits in force,
      // so without the separate scopes the second run would also be held to one thread.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      svrOne = quietSvr(grid, kStep, 10, 0.0005, one);
    }
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
      svrTwo = quietSvr(grid, kStep, 10, 0.0005, two);
    }
    EXPECT_EQ(svrOne, svrTwo);
    // Exact equality: the way work is split between threads must not change the order in which
    // floats are summed.
    EXPECT_EQ(one, two);
  }
}

// ---- roughnessCalculation ----------------------------------------------------

struct SelectorCase {
  // When set, the selector is ignored: the rows with 2 and 7 both expect all three measures.
  bool computeAll;
  // 0 asks for Sa, 1 for Sq and 2 for Svr. Other values, such as 3 or -1, select nothing and raise
  // no error.
  int selector;
  bool sa, sq, svr;
};

class RoughnessSelection : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(RoughnessSelection, AppendsWhatTheSelectorAsksFor) {
  const SelectorCase& sc = GetParam();
  const double a = 3.0e-6;
  PointCloudPtr grid = checkerboard(12, 10, kStep, a);
  // A marker value that shows whether the variogram was touched.
  std::vector<double> variogram{42.0};
  std::vector<double> roughness;
  testing::internal::CaptureStdout();
  roughnessCalculation(grid, kStep, 2, 0.0002, variogram, roughness, sc.selector, sc.computeAll);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(out.rfind("roughnessCalculation Start\n", 0), 0u);
  // The closing line is 25 characters long. Without this stop, size() - 25 would wrap around on
  // shorter output and substr would throw.
  ASSERT_GE(out.size(), 25u);
  EXPECT_EQ(out.substr(out.size() - 25), "roughnessCalculation End\n");

  // Three values are appended whatever the selector says, with 0 standing in for a measure not
  // asked for, so positions stay fixed.
  ASSERT_EQ(roughness.size(), 3u);
  const double um = static_cast<double>(static_cast<float>(a)) * 1000000.0;
  EXPECT_DOUBLE_EQ(roughness[0], sc.sa ? um : 0.0);
  EXPECT_DOUBLE_EQ(roughness[1], sc.sq ? um : 0.0);
  if (sc.svr) {
    std::vector<double> v;
    // Svr returns millimetres, hence a factor of 1000 to micrometres where Sa and Sq need 1000000.
    const double expected = quietSvr(grid, kStep, 2, 0.0002, v) * 1000.0;
    EXPECT_EQ(roughness[2], expected);
    EXPECT_GT(roughness[2], 0.0);
    EXPECT_EQ(variogram, v);
  } else {
    EXPECT_EQ(roughness[2], 0.0);
    EXPECT_EQ(variogram, std::vector<double>{42.0});  // written only when Svr runs
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RoughnessSelection,
                         ::testing::Values(SelectorCase{true, 2, true, true, true},
                                           SelectorCase{true, 7, true, true, true},
                                           SelectorCase{false, 0, true, false, false},
                                           SelectorCase{false, 1, false, true, false},
                                           SelectorCase{false, 2, false, false, true},
                                           SelectorCase{false, 3, false, false, false},
                                           SelectorCase{false, -1, false, false, false}));

// A caller that reuses the vector gets another three values behind the earlier ones: two runs
// leave six, with entry k repeated at k + 3.
TEST(RoughnessCalculation, AppendsWithoutClearing) {
  PointCloudPtr grid = checkerboard(8, 8, kStep, 1e-6);
  std::vector<double> variogram;
  std::vector<double> roughness;
  testing::internal::CaptureStdout();
  roughnessCalculation(grid, kStep, 2, 0.0002, variogram, roughness, 2, true);
  roughnessCalculation(grid, kStep, 2, 0.0002, variogram, roughness, 2, true);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(roughness.size(), 6u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(roughness[k], roughness[k + 3]);
}

}  // namespace
