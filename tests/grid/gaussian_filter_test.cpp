/*
 * Tests the Gaussian filtering of height grids from the bottom up: the kernel size derived from a
 * cut-off, the weight matrix, one filter pass over an organised cloud, and a short and a long pass
 * combined into a band-pass. Results are compared with formulas evaluated here, with a direct 2-D
 * pass, or with the transmission expected for a sine wave. The filters change the cloud through
 * the caller's pointer, so a test that needs the input keeps a deep copy. The helpers that silence
 * output open their own stdout capture; googletest allows one at a time, so they must not be
 * called inside another.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/exceptions.h>
#include <tbb/global_control.h>

#include "common/gaussian_kernel.h"
#include "kelvora/grid.h"
#include "support/fixtures.h"

namespace {

using fixtures::makeGrid;
using namespace kelvora::detail;

constexpr double kStep = 0.0002;
// With this constant a wave as long as the cut-off passes at exp(-pi alpha^2) = exp(-ln 2) = 0.5.
// Its square is 0.220636, while the kernel formulas below use 0.22061809, the square of 0.4697, so
// the two agree only to about four digits.
const double kAlpha = std::sqrt(std::log(2.0) / M_PI);

PointCloudPtr copyOf(const PointCloudPtr& cloud) { return PointCloudPtr(new PointCloud(*cloud)); }

// Tilted, wavy and noisy surface in metres (fixed seed).
PointCloudPtr texturedGrid(int nx, int ny, double step, unsigned seed = 17) {
  // Generator and noise live for one call, so the same size, step and seed give the same heights
  // again. The noise has a standard deviation of 2 micrometres.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 2e-6);
  return makeGrid(nx, ny, step, [&](double x, double y) {
    return 0.02 * x - 0.01 * y + 1e-5 * std::sin(2.0 * M_PI * x / 0.0041) +
           6e-6 * std::cos(2.0 * M_PI * (x + 2.0 * y) / 0.0013) + noise(rng);
  });
}

int kernelSize(double cutOff, double step) {
  testing::internal::CaptureStdout();
  const int n = determineKernelSizeFromCutOff(cutOff, static_cast<float>(step));
  testing::internal::GetCapturedStdout();
  return n;
}

Eigen::MatrixXf referenceKernel(double cutOff, int n) {
  testing::internal::CaptureStdout();
  Eigen::MatrixXf k = crateGaussFilterKernel(Eigen::MatrixXf(n, n), cutOff, n, false);
  testing::internal::GetCapturedStdout();
  return k;
}

void quietApply(PointCloudPtr& cloud, const Eigen::MatrixXf& kernel, int n, bool highPass,
                bool removeBorder) {
  testing::internal::CaptureStdout();
  // Nothing ends the capture if this throws, so the tests that expect an exception call the filter
  // directly under a capture of their own.
  applyGaussianFilterToCloud(cloud, kernel, n, highPass, removeBorder, "", "");
  testing::internal::GetCapturedStdout();
}

void quietFilter(PointCloudPtr& cloud, double step, bool removeBorder, float shortCutOff,
                 float longCutOff) {
  testing::internal::CaptureStdout();
  filterShortLong(cloud, step, removeBorder, "", "", shortCutOff, longCutOff);
  testing::internal::GetCapturedStdout();
}

double maxAbsZ(const PointCloud& cloud) {
  double m = 0.0;
  for (const auto& p : cloud.points) m = std::max(m, std::fabs(static_cast<double>(p.z)));
  return m;
}

// ---- Kernel sizes ------------------------------------------------------------

struct SizeCase {
  double cutOff;
  float step;
  int expected;
};

class KernelSizeFromCutOff : public ::testing::TestWithParam<SizeCase> {};

// The size is 2 * ceil(cutOff / 2 / step) + 1, which is odd and so has a centre cell. For 0.001 at
// 0.0002 the ratio is 2.5, rounded up to 3, giving 7. For -0.001 it is -2.5, rounded up to -2,
// giving -3; that value is returned here and refused later by the kernel and filter functions.
TEST_P(KernelSizeFromCutOff, IsTwiceTheSinglePrecisionRoundUpPlusOne) {
  const SizeCase& c = GetParam();
  testing::internal::CaptureStdout();
  const int n = determineKernelSizeFromCutOff(c.cutOff, c.step);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "determineKernelSizeFromCutOff start\ndetermineKernelSizeFromCutOff end kernelSize: " +
                std::to_string(c.expected) + "\n");
  EXPECT_EQ(n, c.expected);
}

INSTANTIATE_TEST_SUITE_P(ReferenceExamples, KernelSizeFromCutOff,
                         ::testing::Values(SizeCase{0.0008, 0.0002f, 5},
                                           SizeCase{0.025, 0.0005f, 51},
                                           // 0.004f / 0.0002f is slightly above 20.
                                           SizeCase{0.008, 0.0002f, 43},
                                           SizeCase{0.001, 0.0002f, 7},
                                           SizeCase{-0.001, 0.0002f, -3}));

TEST(KernelSizeFromCutOff, RefusesSizesBeyondInt) {
  testing::internal::CaptureStdout();
  // Half of 1.0 over 1e-12 is 5e11, beyond the int maximum of 2147483647, and NaN has no integer
  // value at all. Both must be caught before a conversion to int, which would be undefined.
  EXPECT_THROW(determineKernelSizeFromCutOff(1.0, 1e-12f), std::invalid_argument);
  EXPECT_THROW(determineKernelSizeFromCutOff(std::nan(""), 0.0002f), std::invalid_argument);
  testing::internal::GetCapturedStdout();
}

class KernelSizeWithAccuracyCheck : public ::testing::TestWithParam<std::pair<double, int>> {};

TEST_P(KernelSizeWithAccuracyCheck, IsEven) {
  testing::internal::CaptureStdout();
  const int n = determineKernelSizeFromCutOffWithAccuracyCheck(GetParam().first);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "determineKernelSizeFromCutOffWithAccuracyCheck start\n"
            "determineKernelSizeFromCutOffWithAccuracyCheck end  kernelSize: " +
                std::to_string(GetParam().second) + "\n");
  EXPECT_EQ(n, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(ReferenceExamples, KernelSizeWithAccuracyCheck,
                         ::testing::Values(std::make_pair(0.001, 2), std::make_pair(0.005, 4),
                                           std::make_pair(0.01, 4), std::make_pair(0.025, 8)));

// ---- Kernel ------------------------------------------------------------------

TEST(GaussKernel, ReferenceArithmeticSumOneAndSymmetry) {
  const double cutOff = 0.0008;
  const int n = 5;
  testing::internal::CaptureStdout();
  const Eigen::MatrixXf k = crateGaussFilterKernel(Eigen::MatrixXf(n, n), cutOff, n, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "crateGaussFilterKernel start\ncrateGaussFilterKernel end\n");

  // The reference formula, evaluated here independently.
  const double alpha2 = 0.22061809000000002;
  const float step = 0.0002f;
  Eigen::MatrixXf expected(n, n);
  double sum = 0.0;
  for (int i = -2; i <= 2; ++i) {
    for (int j = -2; j <= 2; ++j) {
      // The offset is multiplied in float and widened afterwards. The comparison with k is exact,
      // so computing it in double could change the last bits and fail the test.
      const double u = static_cast<float>(i) * step;
      const double v = static_cast<float>(j) * step;
      const float w =
          static_cast<float>(std::exp(((v * v + u * u) / (cutOff * cutOff)) * (-M_PI / alpha2)) *
                             (1.0 / (cutOff * cutOff * alpha2)));
      expected(2 + i, 2 + j) = w;
      sum += w;
    }
  }
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) expected(r, c) = static_cast<float>(expected(r, c) / sum);
  }
  EXPECT_EQ(k, expected);

  EXPECT_NEAR(k.cast<double>().sum(), 1.0, n * n * 1.2e-7);
  EXPECT_EQ(k, k.transpose());
  EXPECT_EQ(k, k.colwise().reverse().eval());
  EXPECT_EQ(k, k.rowwise().reverse().eval());
  Eigen::Index r, c;
  k.maxCoeff(&r, &c);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(c, 2);
}

class EvenKernel : public ::testing::TestWithParam<int> {};

TEST_P(EvenKernel, LeadingBlockIsTheKernelAndTheLastLineZero) {
  const int n = GetParam();
  const Eigen::MatrixXf even = referenceKernel(0.005, n);
  const Eigen::MatrixXf odd = referenceKernel(0.005, n - 1);
  // For n = 4 the leading 3 x 3 block must equal the size 3 kernel, and the fourth row and column
  // must be zero. The peak therefore sits at index (n - 1) / 2 = 1 and not between cells. For n =
  // 2 a single weight of 1 remains.
  EXPECT_EQ(even.topLeftCorner(n - 1, n - 1), odd);
  EXPECT_TRUE(even.row(n - 1).isZero(0.0f));
  EXPECT_TRUE(even.col(n - 1).isZero(0.0f));
  EXPECT_NEAR(even.cast<double>().sum(), 1.0, n * n * 1.2e-7);
}

INSTANTIATE_TEST_SUITE_P(AccuracyCheckSizes, EvenKernel, ::testing::Values(2, 4, 8));

TEST(GaussKernel, RejectsSizesBelowOneAndMismatchedMatrices) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(crateGaussFilterKernel(Eigen::MatrixXf(1, 1), 0.001, 0, false),
               std::invalid_argument);
  // -3 is what the size function returns for a cut-off of -0.001. An empty matrix goes with it
  // because a matrix cannot be created with negative dimensions.
  EXPECT_THROW(crateGaussFilterKernel(Eigen::MatrixXf(), -0.001, -3, false), std::invalid_argument);
  EXPECT_THROW(crateGaussFilterKernel(Eigen::MatrixXf(3, 3), 0.001, 5, false),
               std::invalid_argument);
  testing::internal::GetCapturedStdout();
}

TEST(GaussKernel, GridKernelAtTheReferenceStepIsTheReferenceKernel) {
  // Floats widened to double, as a float cut-off passed to filterShortLong would be in double
  // arithmetic. 0.0008f differs from 0.0008 in the late digits, and the comparison below is exact.
  for (double cutOff : {static_cast<double>(0.0008f), static_cast<double>(0.025f)}) {
    const int n = kernelSize(cutOff, kStep);
    testing::internal::CaptureStdout();
    const Eigen::MatrixXf grid = gaussKernelForGrid(cutOff, n, kStep);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "crateGaussFilterKernel start\ncrateGaussFilterKernel end\n");
    EXPECT_EQ(grid, referenceKernel(cutOff, n)) << cutOff;
  }
}

TEST(GaussKernel, GridKernelFollowsTheGridStep) {
  const double cutOff = 0.025;
  const double step = 0.0005;
  const int n = kernelSize(cutOff, step);
  ASSERT_EQ(n, 51);
  testing::internal::CaptureStdout();
  const Eigen::MatrixXf grid = gaussKernelForGrid(cutOff, n, step);
  testing::internal::GetCapturedStdout();
  Eigen::MatrixXf direct(n, n);
  fillGaussKernel(direct, cutOff, n, static_cast<float>(step));
  EXPECT_EQ(grid, direct);
  // Neighbouring weights fall off as exp(-pi (step / (alpha cutOff))^2).
  const int b = 25;
  // With step 0.0005 the ratio is exp(-0.0057) = 0.99432. A spacing of 0.0002 would give 0.99909,
  // far outside the tolerance of 1e-5, so this check shows which step was used.
  EXPECT_NEAR(grid(b, b + 1) / grid(b, b),
              std::exp(-M_PI * std::pow(step / (kAlpha * cutOff), 2.0)), 1e-5);
  EXPECT_NE(grid, referenceKernel(cutOff, n));
}

TEST(GaussKernel, SeparableFactorReproducesTheKernel) {
  const Eigen::MatrixXf k = referenceKernel(0.008, 43);
  // A Gaussian in x^2 + y^2 is the product of one in x and one in y, so the 43 x 43 matrix comes
  // down to 43 factors with k(i, j) = g[i] * g[j]. This is what lets two 1-D passes replace one
  // 2-D pass.
  const std::vector<double> g = separableKernelFactor(k, 43);
  ASSERT_EQ(g.size(), 43u);
  double sum = 0.0;
  for (double v : g) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-15);
  for (int i = 0; i < 43; ++i) {
    EXPECT_DOUBLE_EQ(g[i], g[42 - i]);
    for (int j = 0; j < 43; ++j) {
      // The tolerance is relative because the corner weights are only about 4e-4 of the centre
      // weight, and a fixed limit suited to the centre would hardly test them.
      EXPECT_NEAR(g[i] * g[j], k(i, j), 2e-7 * k(i, j)) << i << " " << j;
    }
  }
}

TEST(GaussianWeightingFunction, ReferenceFormula) {
  const double lambda = 0.0025;
  EXPECT_DOUBLE_EQ(gaussianWeightingFunction(lambda, 0.0, 0.0),
                   1.0 / (0.53421481 * lambda * lambda));
  const double x = 0.0004, y = -0.0003;
  EXPECT_DOUBLE_EQ(gaussianWeightingFunction(lambda, x, y),
                   1.0 / (0.53421481 * lambda * lambda) *
                       std::exp((-M_PI / 0.53421481) * (x * x + y * y) / (lambda * lambda)));
}

// ---- applyGaussianFilterToCloud ------------------------------------------------

TEST(ApplyGaussianFilter, ProgressLines) {
  PointCloudPtr grid = texturedGrid(12, 9, kStep);
  const Eigen::MatrixXf k = referenceKernel(0.0008, 5);
  testing::internal::CaptureStdout();
  applyGaussianFilterToCloud(grid, k, 5, true, false, "dir", "name");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "applyFilterCloud Start:  HighPass: 1 GKernel: 25 GKernel.rows(): 5 "
            "GKernel.size()/GKernel.rows(): 5 GKernel.cols(): 5\n"
            "applyFilterCloud parallel for start\n"
            "applyFilterCloud parallel for end\n"
            "applyFilterCloud end\n");
}

struct ConstantCase {
  const char* name;
  int nx, ny;
  double z;
  bool exact;  // a power of two: every product is exact
};

class ConstantGrid : public ::testing::TestWithParam<ConstantCase> {};

// A constant height survives the low-pass at the border only if the weighted sum is divided by the
// weights that fall inside the grid. The kernel reaches 21 cells to each side, so on the 7 x 5
// grid no window is complete; without that division the heights would sink towards zero.
TEST_P(ConstantGrid, StaysConstantUnderLowPassAndVanishesUnderHighPass) {
  const ConstantCase& c = GetParam();
  const int n = 43;
  const Eigen::MatrixXf k = referenceKernel(0.008, n);
  const float z = static_cast<float>(c.z);
  const float tol = c.exact ? 0.0f : 4e-7f * z;

  PointCloudPtr low = fixtures::flatGrid(c.nx, c.ny, kStep, c.z);
  quietApply(low, k, n, false, false);
  ASSERT_EQ(low->size(), static_cast<std::size_t>(c.nx * c.ny));
  for (const auto& p : low->points) EXPECT_NEAR(p.z, z, tol);

  PointCloudPtr high = fixtures::flatGrid(c.nx, c.ny, kStep, c.z);
  quietApply(high, k, n, true, false);
  for (const auto& p : high->points) EXPECT_NEAR(p.z, 0.0f, tol);

  PointCloudPtr band = fixtures::flatGrid(c.nx, c.ny, kStep, c.z);
  quietFilter(band, kStep, false, 0.0008f, 0.008f);
  ASSERT_EQ(band->size(), static_cast<std::size_t>(c.nx * c.ny));
  for (const auto& p : band->points) EXPECT_NEAR(p.z, 0.0f, tol);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, ConstantGrid,
    ::testing::Values(ConstantCase{"powerOfTwo", 60, 50, 0.25, true},
                      ConstantCase{"general", 60, 50, 0.0123, false},
                      // Smaller than the 43-cell kernel: every window is clipped.
                      ConstantCase{"smallerThanKernel", 7, 5, 0.0123, false}),
    [](const ::testing::TestParamInfo<ConstantCase>& param) { return param.param.name; });

TEST(ApplyGaussianFilter, BorderRemovalShrinksTheGridAndKeepsPositions) {
  PointCloudPtr grid = texturedGrid(30, 20, kStep);
  const PointCloudPtr input = copyOf(grid);
  quietApply(grid, referenceKernel(0.0008, 5), 5, false, true);
  // The border is (5 - 1) / 2 = 2 cells on each side, so 30 x 20 becomes 26 x 16 and output cell
  // (x, y) comes from input cell (x + 2, y + 2).
  ASSERT_EQ(grid->width, 26u);
  ASSERT_EQ(grid->height, 16u);
  ASSERT_EQ(grid->size(), 26u * 16u);
  EXPECT_FALSE(grid->is_dense);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 26; ++x) {
      EXPECT_EQ(grid->at(x, y).x, input->at(x + 2, y + 2).x);
      EXPECT_EQ(grid->at(x, y).y, input->at(x + 2, y + 2).y);
    }
  }
}

TEST(ApplyGaussianFilter, BorderRemovalOnAGridNotLargerThanTheKernelFails) {
  PointCloudPtr grid = texturedGrid(4, 30, kStep);
  const PointCloudPtr before = copyOf(grid);
  const Eigen::MatrixXf k = referenceKernel(0.0008, 5);
  testing::internal::CaptureStdout();
  // Four columns less two on each side leave none, although the 30 rows would be enough.
  // filterShortLong gets the same grid afterwards, so the first refusal must have left it
  // unchanged.
  EXPECT_THROW(applyGaussianFilterToCloud(grid, k, 5, false, true, "", ""), std::invalid_argument);
  EXPECT_THROW(filterShortLong(grid, kStep, true, "", "", 0.0008f, 0.008f), std::invalid_argument);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(grid->width, 4u);
  EXPECT_EQ(grid->points[5].z, before->points[5].z);
}

TEST(ApplyGaussianFilter, RejectsKernelSizesBelowOne) {
  PointCloudPtr grid = texturedGrid(10, 10, kStep);
  testing::internal::CaptureStdout();
  EXPECT_THROW(applyGaussianFilterToCloud(grid, Eigen::MatrixXf(1, 1), 0, false, false, "", ""),
               std::invalid_argument);
  EXPECT_THROW(applyGaussianFilterToCloud(grid, Eigen::MatrixXf(1, 1), -3, false, false, "", ""),
               std::invalid_argument);
  EXPECT_THROW(applyGaussianFilterToCloud(grid, Eigen::MatrixXf(3, 3), 5, false, false, "", ""),
               std::invalid_argument);
  // A negative cut-off gives a negative size, rejected before the cloud changes.
  EXPECT_THROW(filterShortLong(grid, kStep, false, "", "", -0.001f, 0.008f), std::invalid_argument);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(grid->width, 10u);
}

TEST(ApplyGaussianFilter, EvenKernelActsAsItsLeadingBlock) {
  const Eigen::MatrixXf even = referenceKernel(0.005, 4);
  PointCloudPtr a = texturedGrid(25, 19, kStep);
  PointCloudPtr b = copyOf(a);
  // The fourth row and column of this kernel are zero, so the results can only be identical if
  // both runs take index 1 as the centre.
  quietApply(a, even, 4, false, false);
  quietApply(b, even.topLeftCorner(3, 3), 3, false, false);
  for (std::size_t k = 0; k < a->size(); ++k) EXPECT_EQ(a->points[k].z, b->points[k].z);
  PointCloudPtr c = texturedGrid(25, 19, kStep);
  quietApply(c, even, 4, false, true);
  EXPECT_EQ(c->width, 23u);  // b = 1
  EXPECT_EQ(c->height, 17u);
}

TEST(ApplyGaussianFilter, UnorganisedCloudFailsWithPclText) {
  PointCloudPtr cloud = fixtures::flatGrid(20, 1, kStep, 0.001);
  const Eigen::MatrixXf k = referenceKernel(0.0008, 5);
  // Both entry points get the same cloud in turn, so the second also depends on the first leaving
  // it unchanged. A height of 1 marks a cloud as unorganised in PCL, and 2-D access with at(x, y)
  // throws on it.
  for (auto call : {0, 1}) {
    testing::internal::CaptureStdout();
    try {
      if (call == 0) {
        applyGaussianFilterToCloud(cloud, k, 5, false, false, "", "");
      } else {
        filterShortLong(cloud, kStep, false, "", "", 0.0008f, 0.008f);
      }
      ADD_FAILURE() << "no exception from call " << call;
    } catch (const pcl::UnorganizedPointCloudException& e) {
      EXPECT_NE(std::string(e.what()).find("Can't use 2D indexing with an unorganized point cloud"),
                std::string::npos);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cloud->height, 1u);
    EXPECT_EQ(cloud->points[3].z, 0.001f);
  }
}

TEST(ApplyGaussianFilter, SameResultOnOneAndTwoThreads) {
  const PointCloudPtr input = texturedGrid(80, 60, kStep);
  const Eigen::MatrixXf k = referenceKernel(0.008, 43);
  PointCloudPtr one = copyOf(input), two = copyOf(input);
  {
    // The limit holds while this object lives. The braces end it before the next one starts,
    // because TBB applies the smallest of the limits alive at the same time.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    quietApply(one, k, 43, true, false);
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    quietApply(two, k, 43, true, false);
  }
  for (std::size_t i = 0; i < one->size(); ++i) EXPECT_EQ(one->points[i].z, two->points[i].z);
}

// ---- filterShortLong -----------------------------------------------------------

TEST(FilterShortLong, ProgressLines) {
  PointCloudPtr grid = texturedGrid(30, 20, kStep);
  testing::internal::CaptureStdout();
  filterShortLong(grid, kStep, false, "", "", 0.0008f, 0.008f);
  // Low-pass first, high-pass second: 0.0008 gives 5 x 5 = 25 weights and 0.008 gives 43 x 43 =
  // 1849.
  const std::string pass0 =
      "applyFilterCloud Start:  HighPass: 0 GKernel: 25 GKernel.rows(): 5 "
      "GKernel.size()/GKernel.rows(): 5 GKernel.cols(): 5\n";
  const std::string pass1 =
      "applyFilterCloud Start:  HighPass: 1 GKernel: 1849 GKernel.rows(): 43 "
      "GKernel.size()/GKernel.rows(): 43 GKernel.cols(): 43\n";
  const std::string loop =
      "applyFilterCloud parallel for start\napplyFilterCloud parallel for end\n"
      "applyFilterCloud end\n";
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "filterSortLong Start inputptr->size(): 600\n"
      "determineKernelSizeFromCutOff start\ndetermineKernelSizeFromCutOff end kernelSize: 5\n"
      "determineKernelSizeFromCutOff start\ndetermineKernelSizeFromCutOff end kernelSize: 43\n"
      "crateGaussFilterKernel start\ncrateGaussFilterKernel end\n"
      "crateGaussFilterKernel start\ncrateGaussFilterKernel end\n" +
          pass0 + loop + pass1 + loop +
          " applyFilterCloud end: cloud->height: 20 cloud->width: 30\n");
}

struct SeparableCase {
  const char* name;
  int nx, ny;
  bool removeBorder;
};

class SeparableAgainstDirect : public ::testing::TestWithParam<SeparableCase> {};

// The two 1-D passes equal the direct 2-D convolution (with the defined
// kernels, which the grid step 0.0002 reproduces) up to single-precision
// rounding, borders included.
TEST_P(SeparableAgainstDirect, MatchesWithinSinglePrecision) {
  const SeparableCase& c = GetParam();
  const PointCloudPtr input = texturedGrid(c.nx, c.ny, kStep);
  // The sizes 5 and 43 in the direct runs below belong to these cut-offs at a step of 0.0002;
  // changing a cut-off here means changing them too.
  const float shortCutOff = 0.0008f, longCutOff = 0.008f;
  PointCloudPtr separable = copyOf(input);
  quietFilter(separable, kStep, c.removeBorder, shortCutOff, longCutOff);

  PointCloudPtr direct = copyOf(input);
  // With borders removed, 120 x 100 shrinks by 2 * 2 to 116 x 96 in this pass and by 2 * 21 to 74
  // x 54 in the next, so the input has to be larger than both borders together.
  quietApply(direct, referenceKernel(shortCutOff, 5), 5, false, c.removeBorder);
  quietApply(direct, referenceKernel(longCutOff, 43), 43, true, c.removeBorder);

  ASSERT_EQ(separable->width, direct->width);
  ASSERT_EQ(separable->height, direct->height);
  // Heights are those of a tilted plane of a few hundred micrometres; the
  // result is a few micrometres. Allow a few single-precision units of the input.
  const double tol = 4.0 * 1.2e-7 * maxAbsZ(*input);
  double worst = 0.0;
  for (std::size_t k = 0; k < direct->size(); ++k) {
    worst = std::max(worst,
                     std::fabs(static_cast<double>(separable->points[k].z) - direct->points[k].z));
    EXPECT_EQ(separable->points[k].x, direct->points[k].x);
    EXPECT_EQ(separable->points[k].y, direct->points[k].y);
    EXPECT_EQ(separable->points[k].rgba, direct->points[k].rgba);  // fresh points
    EXPECT_EQ(separable->points[k].data[3], direct->points[k].data[3]);
  }
  EXPECT_EQ(separable->is_dense, direct->is_dense);
  EXPECT_LE(worst, tol) << "largest difference " << worst;
  EXPECT_GT(maxAbsZ(*direct), 1e-6);  // not a trivial result
}

INSTANTIATE_TEST_SUITE_P(Grids, SeparableAgainstDirect,
                         ::testing::Values(SeparableCase{"borders", 90, 70, false},
                                           SeparableCase{"removeBorder", 120, 100, true},
                                           SeparableCase{"smallerThanKernel", 30, 17, false}),
                         [](const ::testing::TestParamInfo<SeparableCase>& param) {
                           return param.param.name;
                         });

TEST(FilterShortLong, RefusesKernelsThatCannotBeAllocated) {
  PointCloudPtr grid = texturedGrid(20, 20, kStep);
  testing::internal::CaptureStdout();
  // A 100 m cut-off at 0.2 mm: a 500001-cell kernel side.
  try {
    // 50 / 0.0002 = 250000 cells to each side make 500001 with the centre, and 500001^2 floats of
    // 4 bytes are about 1 TB. The short cut-off needs only 5 x 5, so the refusal has to name the
    // long one.
    filterShortLong(grid, kStep, false, "", "", 0.0008f, 100.0f);
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::runtime_error& error) {
    // Lack of memory is reported as a runtime_error, while bad sizes give invalid_argument, which
    // derives from logic_error and would not be caught here.
    EXPECT_NE(std::string(error.what())
                  .find("not enough memory for a 500001 x 500001 Gaussian kernel for a cut-off of "
                        "100000 mm"),
              std::string::npos)
        << error.what();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(grid->width, 20u);
}

TEST(FilterShortLong, SameResultOnOneAndTwoThreads) {
  const PointCloudPtr input = texturedGrid(150, 130, kStep);
  PointCloudPtr one = copyOf(input), two = copyOf(input);
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    // 0.025 at 0.0002 gives a ratio of 62.5, so 63 cells to each side and a kernel side of 127. On
    // 150 x 130 cells most windows are therefore clipped, and the border handling is compared too.
    quietFilter(one, kStep, false, 0.0008f, 0.025f);
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    quietFilter(two, kStep, false, 0.0008f, 0.025f);
  }
  for (std::size_t i = 0; i < one->size(); ++i) EXPECT_EQ(one->points[i].z, two->points[i].z);
}

// Transmission of a sinusoid of wavelength lambda through the band-pass:
// low-pass exp(-pi (alpha shortCutOff / lambda)^2) times high-pass
// 1 - exp(-pi (alpha longCutOff / lambda)^2), at several grid steps (the
// kernel follows the grid step), along x and along y.
struct TransmissionCase {
  const char* name;
  double step;
  double wavelength;
  bool alongY;
};

class BandPassTransmission : public ::testing::TestWithParam<TransmissionCase> {};

double gaussTransmission(double cutOff, double wavelength) {
  return std::exp(-M_PI * std::pow(kAlpha * cutOff / wavelength, 2.0));
}

// Transmission of the sampled, truncated and normalised 1-D kernel.
double sampledTransmission(double cutOff, double step, double wavelength) {
  const int b = (kernelSize(cutOff, step) - 1) / 2;
  double sum = 0.0, response = 0.0;
  for (int i = -b; i <= b; ++i) {
    const double u = i * step;
    const double w = std::exp(-M_PI * u * u / (0.22061809000000002 * cutOff * cutOff));
    sum += w;
    // Only the cosine is summed, because the weights are even in u and the sine parts cancel in
    // pairs. Dividing by the sum of the weights makes the response approach 1 for very long waves.
    response += w * std::cos(2.0 * M_PI * u / wavelength);
  }
  return response / sum;
}

TEST_P(BandPassTransmission, AmplitudeFollowsTheGaussianTransmission) {
  const TransmissionCase& c = GetParam();
  const float shortCutOff = 0.0025f, longCutOff = 0.025f;
  const int period = static_cast<int>(std::lround(c.wavelength / c.step));
  ASSERT_NEAR(period * c.step, c.wavelength, 1e-12);
  // Cells at each end whose result is touched by clipping in either pass; at step 0.0002 these are
  // 7 + 63 = 70. From there on both passes see complete windows.
  const int margin =
      (kernelSize(shortCutOff, c.step) - 1) / 2 + (kernelSize(longCutOff, c.step) - 1) / 2;
  const int periods = std::max(3, 300 / period);
  // For a wave of 15 cells, 20 periods and 70 cells at both ends, plus one, make 441. The minimum
  // of three periods applies to long waves, such as one of 125 cells.
  const int length = 2 * margin + periods * period + 1;
  const double amplitude = 1e-5;
  PointCloudPtr grid =
      makeGrid(c.alongY ? 3 : length, c.alongY ? length : 3, c.step, [&](double x, double y) {
        const double t = c.alongY ? y : x;
        return amplitude * std::sin(2.0 * M_PI * t / c.wavelength + 0.3);
      });
  quietFilter(grid, c.step, false, shortCutOff, longCutOff);

  double s = 0.0, co = 0.0;
  const int count = periods * period;
  for (int k = margin; k < margin + count; ++k) {
    const double z = c.alongY ? grid->at(1, k).z : grid->at(k, 1).z;
    const double phase = 2.0 * M_PI * k / period;
    // Projects the heights on a sine and a cosine over whole periods. hypot joins the two, so the
    // phase, from the 0.3 offset and the start at margin, has no effect on the amplitude.
    s += z * std::sin(phase);
    co += z * std::cos(phase);
  }
  // Over whole periods a wave of amplitude A gives a projection of A * count / 2, hence the factor
  // 2. Dividing by the input amplitude leaves the transmission.
  const double measured = 2.0 * std::hypot(s, co) / count / amplitude;

  const double ideal = gaussTransmission(shortCutOff, c.wavelength) *
                       (1.0 - gaussTransmission(longCutOff, c.wavelength));
  // The kernel is truncated at half the cut-off on either side, which moves
  // the transmission by up to about 0.01 from the ideal Gaussian.
  EXPECT_NEAR(measured, ideal, 0.02);
  const double sampled = sampledTransmission(shortCutOff, c.step, c.wavelength) *
                         (1.0 - sampledTransmission(longCutOff, c.step, c.wavelength));
  // The prediction uses the same step and truncation as the filter, so the limit can be a hundred
  // times tighter than against the ideal curve.
  EXPECT_NEAR(measured, sampled, 2e-4);
}

// 0.003 lies near the short cut-off and 0.025 equals the long one, where about half of the
// amplitude passes: 0.993 * 0.5 = 0.497. The name fields become test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, BandPassTransmission,
                         ::testing::Values(TransmissionCase{"step02_short", 0.0002, 0.003, false},
                                           TransmissionCase{"step02_mid", 0.0002, 0.005, false},
                                           TransmissionCase{"step02_long", 0.0002, 0.025, false},
                                           TransmissionCase{"step02_long_y", 0.0002, 0.025, true},
                                           TransmissionCase{"step05_short", 0.0005, 0.003, false},
                                           TransmissionCase{"step05_mid", 0.0005, 0.01, true},
                                           TransmissionCase{"step05_long", 0.0005, 0.025, false},
                                           TransmissionCase{"step01_short", 0.0001, 0.003, true},
                                           TransmissionCase{"step01_long", 0.0001, 0.025, false}),
                         [](const ::testing::TestParamInfo<TransmissionCase>& param) {
                           return param.param.name;
                         });

}  // namespace
