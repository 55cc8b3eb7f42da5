#include "grid/areal_parameters.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kelvora::detail::ArealParameters;
using kelvora::detail::computeArealParameters;

constexpr double kPi = 3.14159265358979323846;
constexpr double kStep = 0.0002;  // 0.2 mm
constexpr double kUm = 1e-6;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Field = double ArealParameters::*;

struct NamedField {
  const char* name;
  Field field;
};

const std::vector<NamedField> kAllFields = {
    {"Sa", &ArealParameters::saUm},          {"Sq", &ArealParameters::sqUm},
    {"Sp", &ArealParameters::spUm},          {"Sv", &ArealParameters::svUm},
    {"Sz", &ArealParameters::szUm},          {"Ssk", &ArealParameters::ssk},
    {"Sku", &ArealParameters::sku},          {"Sdq", &ArealParameters::sdq},
    {"Sdr", &ArealParameters::sdrPercent},   {"Sal", &ArealParameters::salMm},
    {"Str", &ArealParameters::str},          {"Std", &ArealParameters::stdDegrees},
    {"Sk", &ArealParameters::skUm},          {"Spk", &ArealParameters::spkUm},
    {"Svk", &ArealParameters::svkUm},        {"Smr1", &ArealParameters::smr1Percent},
    {"Smr2", &ArealParameters::smr2Percent}, {"Vmp", &ArealParameters::vmpUm3PerUm2},
    {"Vmc", &ArealParameters::vmcUm3PerUm2}, {"Vvc", &ArealParameters::vvcUm3PerUm2},
    {"Vvv", &ArealParameters::vvvUm3PerUm2},
};

std::vector<double> sampled(int nx, int ny, const std::function<double(double, double)>& f) {
  std::vector<double> z(static_cast<std::size_t>(nx) * ny);
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) z[static_cast<std::size_t>(j) * nx + i] = f(i * kStep, j * kStep);
  }
  return z;
}

// Isotropic Gaussian random surface: white noise smoothed by a Gaussian of
// `sigmaCells` (periodic), so the autocorrelation is exp(-r^2 / (4 sigma^2)).
std::vector<double> gaussianSurface(int nx, int ny, double sigmaCells, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> z(static_cast<std::size_t>(nx) * ny);
  for (double& v : z) v = noise(rng);
  const int half = static_cast<int>(std::ceil(4.0 * sigmaCells));
  std::vector<double> kernel(2 * half + 1);
  for (int k = -half; k <= half; ++k)
    kernel[k + half] = std::exp(-0.5 * k * k / (sigmaCells * sigmaCells));
  std::vector<double> tmp(z.size());
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      double s = 0.0;
      for (int k = -half; k <= half; ++k)
        s += kernel[k + half] * z[j * nx + ((i + k) % nx + nx) % nx];
      tmp[j * nx + i] = s;
    }
  }
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      double s = 0.0;
      for (int k = -half; k <= half; ++k)
        s += kernel[k + half] * tmp[((j + k) % ny + ny) % ny * nx + i];
      z[j * nx + i] = s * 1e-7;  // about a micrometre rms
    }
  }
  return z;
}

double angleDifference(double a, double b) {
  const double d = std::fmod(std::abs(a - b), 180.0);
  return std::min(d, 180.0 - d);
}

// Random waves whose directions lie within 3 degrees of `degrees`, of 8 to 40
// cells; fixed seed.
std::vector<double> randomLay(int n, double degrees, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> z(static_cast<std::size_t>(n) * n, 0.0);
  for (int w = 0; w < 60; ++w) {
    const double theta = (degrees + 6.0 * (u(rng) - 0.5)) * kPi / 180.0;
    const double wave = (8.0 + 32.0 * u(rng)) * kStep;
    const double phase = 2.0 * kPi * u(rng);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        const double x = i * kStep, y = j * kStep;
        z[static_cast<std::size_t>(j) * n + i] +=
            1e-7 * std::cos(2.0 * kPi * (x * std::cos(theta) + y * std::sin(theta)) / wave + phase);
      }
    }
  }
  return z;
}

// Expected value NaN means the parameter must be reported undefined.
struct Check {
  const char* name;
  Field field;
  double expected;
  double tolerance;
  bool angle = false;
};

struct Surface {
  const char* name;
  int nx;
  int ny;
  std::function<std::vector<double>()> heights;
  std::vector<Check> checks;
};

constexpr double kA = 10.0;                                         // um
constexpr double kWave = 32 * kStep;                                // m
const double kSdqCosine = kPi * kA * kUm * std::sqrt(2.0) / kWave;  // continuous value
// sqrt(1 + g^2) - 1 = g^2 / 2 for small slopes, in percent.
const double kSdrCosine = 50.0 * kSdqCosine * kSdqCosine;
// ACF of a cosine is cos(2 pi t / L): falls to 0.2 at t = L acos(0.2) / 2 pi.
const double kSalCosineMm = kWave * 1e3 * std::acos(0.2) / (2.0 * kPi);
const double kSigmaCells = 3.0;
const double kSalGaussianMm = 2.0 * kSigmaCells * std::sqrt(std::log(5.0)) * kStep * 1e3;

// Tolerances: Sdq's square-centred differences shrink a wave of 32 cells by
// sin(pi/32)/(pi/32) = 0.9984; 32 samples of a cosine give a mean |z| 0.3 % below
// 2A/pi; Sal is read from a bilinear, finite-grid autocorrelation (about 1 %);
// the random surface's moments carry its sampling scatter.
const std::vector<Surface> kSurfaces = {
    {"cosine along x",
     256,
     256,
     [] {
       return sampled(256, 256,
                      [](double x, double) { return kA * kUm * std::cos(2 * kPi * x / kWave); });
     },
     {{"Sa", &ArealParameters::saUm, 2 * kA / kPi, 0.03},
      {"Sq", &ArealParameters::sqUm, kA / std::sqrt(2.0), 1e-9},
      {"Sp", &ArealParameters::spUm, kA, 1e-9},
      {"Sv", &ArealParameters::svUm, kA, 1e-9},
      {"Sz", &ArealParameters::szUm, 2 * kA, 1e-9},
      {"Ssk", &ArealParameters::ssk, 0.0, 1e-9},
      {"Sku", &ArealParameters::sku, 1.5, 1e-9},
      {"Sdq", &ArealParameters::sdq, kSdqCosine, 0.003 * kSdqCosine},
      {"Sdr", &ArealParameters::sdrPercent, kSdrCosine, 0.006 * kSdrCosine},
      {"Sal", &ArealParameters::salMm, kSalCosineMm, 0.03 * kSalCosineMm},
      {"Str", &ArealParameters::str, 0.0, 0.1},
      {"Std", &ArealParameters::stdDegrees, 0.0, 0.5, true}}},
    {"cosine at 30 degrees",
     256,
     256,
     [] {
       return sampled(256, 256, [](double x, double y) {
         return kA * kUm *
                std::cos(2 * kPi * (x * std::cos(kPi / 6) + y * std::sin(kPi / 6)) / kWave);
       });
     },
     {{"Sq", &ArealParameters::sqUm, kA / std::sqrt(2.0), 0.01 * kA},
      {"Sdq", &ArealParameters::sdq, kSdqCosine, 0.01 * kSdqCosine},
      {"Sal", &ArealParameters::salMm, kSalCosineMm, 0.03 * kSalCosineMm},
      {"Str", &ArealParameters::str, 0.0, 0.1},
      {"Std", &ArealParameters::stdDegrees, 30.0, 0.5, true}}},
    {"Gaussian random",
     256,
     256,
     [] { return gaussianSurface(256, 256, kSigmaCells, 7); },
     {{"Ssk", &ArealParameters::ssk, 0.0, 0.15},
      {"Sku", &ArealParameters::sku, 3.0, 0.3},
      {"Sal", &ArealParameters::salMm, kSalGaussianMm, 0.1 * kSalGaussianMm},
      {"Str", &ArealParameters::str, 1.0, 0.25}}},
    {"random lay at 100 degrees",
     256,
     256,
     [] { return randomLay(256, 100.0, 1); },
     {{"Str", &ArealParameters::str, 0.0, 0.1},
      {"Std", &ArealParameters::stdDegrees, 100.0, 1.0, true}}},
    {"plane z = 0",
     64,
     48,
     [] { return std::vector<double>(64 * 48, 0.0); },
     {{"Sa", &ArealParameters::saUm, 0.0, 0.0},
      {"Sq", &ArealParameters::sqUm, 0.0, 0.0},
      {"Ssk", &ArealParameters::ssk, kNaN, 0.0},
      {"Sku", &ArealParameters::sku, kNaN, 0.0},
      {"Sdq", &ArealParameters::sdq, 0.0, 0.0},
      {"Sdr", &ArealParameters::sdrPercent, 0.0, 0.0},
      {"Sal", &ArealParameters::salMm, kNaN, 0.0},
      {"Str", &ArealParameters::str, kNaN, 0.0},
      {"Std", &ArealParameters::stdDegrees, kNaN, 0.0},
      {"Sk", &ArealParameters::skUm, 0.0, 0.0},
      {"Spk", &ArealParameters::spkUm, 0.0, 0.0},
      {"Svk", &ArealParameters::svkUm, 0.0, 0.0},
      {"Smr1", &ArealParameters::smr1Percent, 0.0, 0.0},
      {"Smr2", &ArealParameters::smr2Percent, 100.0, 0.0},
      {"Vmp", &ArealParameters::vmpUm3PerUm2, 0.0, 0.0},
      {"Vvv", &ArealParameters::vvvUm3PerUm2, 0.0, 0.0}}},
    {"tilted plane, slope 0.05",
     64,
     48,
     [] { return sampled(64, 48, [](double x, double y) { return 0.03 * x - 0.04 * y; }); },
     {{"Sdq", &ArealParameters::sdq, 0.05, 1e-12},
      {"Sdr", &ArealParameters::sdrPercent, 100.0 * (std::sqrt(1.0025) - 1.0), 1e-10}}},
};

TEST(ArealParameters, AnalyticSurfaces) {
  for (const Surface& s : kSurfaces) {
    const ArealParameters p = computeArealParameters(s.heights(), s.nx, s.ny, kStep);
    for (const Check& c : s.checks) {
      const double v = p.*c.field;
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(v)) << v;
      } else if (c.angle) {
        EXPECT_LE(angleDifference(v, c.expected), c.tolerance) << v;
      } else {
        EXPECT_NEAR(v, c.expected, c.tolerance);
      }
    }
  }
}

TEST(ArealParameters, CosineHasAnUnboundedLay) {
  const ArealParameters p = computeArealParameters(
      sampled(256, 256, [](double x, double) { return kA * kUm * std::cos(2 * kPi * x / kWave); }),
      256, 256, kStep);
  EXPECT_TRUE(p.strIsUpperBound);
  EXPECT_EQ(p.cellCount, 256u * 256u);
  EXPECT_EQ(p.squareCount, 255u * 255u);
}

// Heights whose material-ratio curve is known: h(p) falls 3 -> 1 over the
// first 10 %, 1 -> -1 over the core up to 90 %, -1 -> -4 over the last 10 %.
double threePartCurve(double p) {
  if (p < 0.1) return 3.0 - 20.0 * p;
  if (p < 0.9) return 1.0 - 2.5 * (p - 0.1);
  return -1.0 - 30.0 * (p - 0.9);
}

TEST(ArealParameters, MaterialRatioOfAKnownDistribution) {
  const int nx = 200, ny = 200, n = nx * ny;
  std::vector<double> z(n);
  for (int k = 0; k < n; ++k) z[k] = threePartCurve((k + 0.5) / n) * kUm;
  std::shuffle(z.begin(), z.end(), std::mt19937(3));
  const ArealParameters p = computeArealParameters(z, nx, ny, kStep);

  // The least-gradient 40 % secant lies in the core: h = 1 - 2.5 (p - 0.1),
  // 1.25 at 0 % and -1.25 at 100 %; the peak and valley zones are triangles.
  EXPECT_NEAR(p.skUm, 2.5, 1e-3);
  EXPECT_NEAR(p.smr1Percent, 8.75, 0.01);                // 3 - 20 p = 1.25
  EXPECT_NEAR(p.smr2Percent, 90.0 + 25.0 / 30.0, 0.01);  // -1 - 30 (p - 0.9) = -1.25
  EXPECT_NEAR(p.spkUm, 1.75, 2e-3);
  EXPECT_NEAR(p.svkUm, 2.75, 2e-3);
  // Areas under the curve relative to h(10 %) = 1 and h(80 %) = -0.75.
  EXPECT_NEAR(p.vmpUm3PerUm2, 0.1, 1e-4);
  EXPECT_NEAR(p.vmcUm3PerUm2, 0.7875, 1e-4);
  EXPECT_NEAR(p.vvcUm3PerUm2, 0.9625, 1e-4);
  EXPECT_NEAR(p.vvvUm3PerUm2, 0.1875, 1e-4);
  ASSERT_EQ(p.materialRatioCurveUm.size(), 101u);
  EXPECT_NEAR(p.materialRatioCurveUm.front(), p.spUm, 1e-12);
  EXPECT_NEAR(p.materialRatioCurveUm.back(), -p.svUm, 1e-12);
  // 10 % falls on the kink, between cells half a cell from it.
  EXPECT_NEAR(p.materialRatioCurveUm[10], 1.0, 2e-4);
  EXPECT_NEAR(p.materialRatioCurveUm[50], 0.0, 1e-4);
  EXPECT_NEAR(p.materialRatioCurveUm[80], -0.75, 1e-4);
  EXPECT_TRUE(std::is_sorted(p.materialRatioCurveUm.rbegin(), p.materialRatioCurveUm.rend()));

  const ArealParameters coarse = computeArealParameters(z, nx, ny, kStep, {}, 11);
  ASSERT_EQ(coarse.materialRatioCurveUm.size(), 11u);
  EXPECT_EQ(coarse.materialRatioCurveUm[1], p.materialRatioCurveUm[10]);
}

void expectSameBits(const ArealParameters& a, const ArealParameters& b) {
  for (const NamedField& f : kAllFields) {
    const double x = a.*f.field, y = b.*f.field;
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << f.name << ": " << x << " vs " << y;
  }
  EXPECT_EQ(a.strIsUpperBound, b.strIsUpperBound);
  EXPECT_EQ(a.cellCount, b.cellCount);
  EXPECT_EQ(a.squareCount, b.squareCount);
  ASSERT_EQ(a.materialRatioCurveUm.size(), b.materialRatioCurveUm.size());
  EXPECT_EQ(std::memcmp(a.materialRatioCurveUm.data(), b.materialRatioCurveUm.data(),
                        a.materialRatioCurveUm.size() * sizeof(double)),
            0);
}

TEST(ArealParameters, MaskedCellsAreIgnored) {
  const int nx = 160, ny = 128;
  const auto cosine = [](double x, double) { return kA * kUm * std::cos(2 * kPi * x / kWave); };
  std::vector<double> z = sampled(nx, ny, cosine);
  std::vector<std::uint8_t> mask(z.size(), 1);
  const auto inHole = [](int i, int j) { return i >= 40 && i < 62 && j >= 50 && j < 81; };
  std::vector<double> wild = z, undefined = z;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      if (!inHole(i, j)) continue;
      mask[j * nx + i] = 0;
      wild[j * nx + i] = 1e-3 * std::sin(0.37 * i * j);  // a filled hole of +-1 mm
      undefined[j * nx + i] = kNaN;
    }
  }
  const ArealParameters clean = computeArealParameters(z, nx, ny, kStep);
  const ArealParameters masked = computeArealParameters(wild, nx, ny, kStep, mask);
  const ArealParameters maskedNaN = computeArealParameters(undefined, nx, ny, kStep, mask);
  const ArealParameters all = computeArealParameters(wild, nx, ny, kStep);

  expectSameBits(masked, maskedNaN);
  EXPECT_EQ(masked.cellCount, static_cast<std::size_t>(nx * ny - 22 * 31));
  EXPECT_GT(all.spUm, 100.0);  // the filled heights count when unmasked
  EXPECT_NEAR(masked.spUm, kA, 1e-9);
  EXPECT_NEAR(masked.svUm, kA, 1e-9);
  EXPECT_NEAR(masked.sqUm, clean.sqUm, 0.01 * clean.sqUm);
  EXPECT_NEAR(masked.sdq, clean.sdq, 0.01 * clean.sdq);
  EXPECT_NEAR(masked.salMm, clean.salMm, 0.03 * clean.salMm);
  EXPECT_LE(angleDifference(masked.stdDegrees, 0.0), 1.0);
  EXPECT_NEAR(masked.skUm, clean.skUm, 0.03 * clean.skUm);
}

TEST(ArealParameters, UndefinedParametersAreNaN) {
  // Too small for the spatial parameters.
  const ArealParameters tiny = computeArealParameters(gaussianSurface(5, 5, 0.7, 1), 5, 5, kStep);
  EXPECT_TRUE(std::isnan(tiny.salMm));
  EXPECT_TRUE(std::isnan(tiny.str));
  EXPECT_TRUE(std::isnan(tiny.stdDegrees));
  EXPECT_FALSE(std::isnan(tiny.sqUm));

  // A wave far longer than the grid: the autocorrelation never falls to 0.2.
  const ArealParameters longWave = computeArealParameters(
      sampled(64, 64,
              [](double x, double y) {
                return kA * kUm * std::cos(2 * kPi * (x + y) / (1000 * kStep));
              }),
      64, 64, kStep);
  EXPECT_TRUE(std::isnan(longWave.salMm));
  EXPECT_TRUE(std::isnan(longWave.str));
  EXPECT_FALSE(longWave.strIsUpperBound);

  // Only 12 rows: the autocorrelation across them is followed for 6 cells,
  // less than its decay along the rows, so the fastest decay is not settled.
  const ArealParameters narrow =
      computeArealParameters(gaussianSurface(300, 12, kSigmaCells, 2), 300, 12, kStep);
  EXPECT_TRUE(std::isnan(narrow.salMm));
  EXPECT_TRUE(std::isnan(narrow.str));
  EXPECT_FALSE(std::isnan(narrow.stdDegrees));

  // One cell: no square for the slopes, no 40 % window.
  const ArealParameters one = computeArealParameters({2e-6}, 1, 1, kStep);
  EXPECT_NEAR(one.spUm, 2.0, 1e-12);
  EXPECT_TRUE(std::isnan(one.sdq));
  EXPECT_TRUE(std::isnan(one.sdrPercent));
  EXPECT_TRUE(std::isnan(one.skUm));
  EXPECT_TRUE(std::isnan(one.smr1Percent));

  // No cell takes part: nothing is defined.
  const ArealParameters none = computeArealParameters(std::vector<double>(100, 1e-6), 10, 10, kStep,
                                                      std::vector<std::uint8_t>(100, 0));
  for (const NamedField& f : kAllFields) EXPECT_TRUE(std::isnan(none.*f.field)) << f.name;
  EXPECT_TRUE(none.materialRatioCurveUm.empty());
  EXPECT_EQ(none.cellCount, 0u);
}

TEST(ArealParameters, SameBitsOnOneAndTwoThreads) {
  const int nx = 300, ny = 210;
  const std::vector<double> z = gaussianSurface(nx, ny, 2.0, 11);
  std::vector<std::uint8_t> mask(z.size(), 1);
  for (int j = 20; j < 90; ++j) {
    for (int i = 100; i < 140; ++i) mask[j * nx + i] = 0;
  }
  ArealParameters one, two;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = computeArealParameters(z, nx, ny, kStep, mask);
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    two = computeArealParameters(z, nx, ny, kStep, mask);
  }
  expectSameBits(one, two);
  EXPECT_FALSE(std::isnan(one.salMm));
}

TEST(ArealParameters, RejectsBadInput) {
  const std::vector<double> z(12, 0.0);
  EXPECT_THROW(computeArealParameters(z, 4, 4, kStep), std::invalid_argument);
  EXPECT_THROW(computeArealParameters(z, 0, 12, kStep), std::invalid_argument);
  EXPECT_THROW(computeArealParameters(z, 4, 3, 0.0), std::invalid_argument);
  EXPECT_THROW(computeArealParameters(z, 4, 3, -kStep), std::invalid_argument);
  EXPECT_THROW(computeArealParameters(z, 4, 3, kNaN), std::invalid_argument);
  EXPECT_THROW(computeArealParameters(z, 4, 3, kStep, std::vector<std::uint8_t>(11, 1)),
               std::invalid_argument);
  EXPECT_THROW(computeArealParameters(z, 4, 3, kStep, {}, 1), std::invalid_argument);
  std::vector<double> bad = z;
  bad[5] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(computeArealParameters(bad, 4, 3, kStep), std::invalid_argument);
  std::vector<std::uint8_t> mask(12, 1);
  mask[5] = 0;
  EXPECT_NO_THROW(computeArealParameters(bad, 4, 3, kStep, mask));
}

}  // namespace
