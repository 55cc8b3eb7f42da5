/*
 * Builds square, normalised samples of the areal Gaussian and works out how large they should be.
 * A size comes either from the cut-off and grid step or from a walk along the falling weights; one
 * shared routine then fills the matrix, sampled at the caller's grid step or at a fixed reference
 * step. For separable filtering, a finished kernel can be reduced to a one-dimensional factor. The
 * global functions at the end mostly forward to the detail versions, and bad sizes are refused by
 * exception before a matrix is filled.
 */
#include "common/gaussian_kernel.h"

#include <cmath>
#include <ostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/memory_limits.h"
#include "kelvora/grid.h"
#include "common/length_text.h"
#include "common/progress.h"

namespace {

// 0.4697^2 as the definition fixes it (the double nearest to 0.22061809000000002).
constexpr double kAlphaSquared = 0.22061809000000002;

}  // namespace

namespace kelvora::detail {

void requireKernelSize(int n, const char* operation) {
  if (n < 1) {
    throw std::invalid_argument(std::string("Kelvora ") + operation +
                                ": the Gaussian kernel size must be at least 1, got " +
                                std::to_string(n) + " (a negative cut-off?)");
  }
}

void fillGaussKernel(Eigen::MatrixXf& kernel, double cutOff, int n, float sampleStep) {
  requireKernelSize(n, "Gaussian kernel generator");
  // Eigen checks indices only by assertion, so a smaller matrix would be written out of bounds in
  // a release build.
  if (kernel.rows() != n || kernel.cols() != n) {
    throw std::invalid_argument("Kelvora Gaussian kernel generator: the kernel matrix must be " +
                                std::to_string(n) + " x " + std::to_string(n) + ", got " +
                                std::to_string(kernel.rows()) + " x " +
                                std::to_string(kernel.cols()));
  }
  // Integer division gives sizes 5 and 6 the same b = 2, hence the same 5 x 5 block.
  const int b = (n - 1) / 2;
  const double cutOffSquared = cutOff * cutOff;
  const double a = 1.0 / (cutOffSquared * kAlphaSquared);
  const double bExp = -M_PI / kAlphaSquared;

  double sum = 0.0;
  for (int i = -b; i <= b; ++i) {
    // The product is rounded to float before widening; changing that would alter the kernel's
    // bits.
    const double u = static_cast<double>(static_cast<float>(i) * sampleStep);
    for (int j = -b; j <= b; ++j) {
      const double v = static_cast<double>(static_cast<float>(j) * sampleStep);
      const double w = std::exp(((v * v + u * u) / cutOffSquared) * bExp) * a;
      const float stored = static_cast<float>(w);
      kernel(b + i, b + j) = stored;
      // Adds the rounded float, not w, so the divisor matches what the matrix really holds.
      sum += static_cast<double>(stored);
    }
  }
  const int m = 2 * b + 1;
  for (int col = 0; col < m; ++col) {
    for (int row = 0; row < m; ++row) {
      kernel(row, col) = static_cast<float>(static_cast<double>(kernel(row, col)) / sum);
    }
  }
  // For n = 6, m is 5 and index 5 was never written; gaussKernelForGrid passes an uninitialised
  // matrix, so the line must be cleared.
  if (m < n) {
    // Even size: the kernel is the leading block; nothing reads the last line.
    kernel.row(n - 1).setZero();
    kernel.col(n - 1).setZero();
  }
}

Eigen::MatrixXf gaussKernelForGrid(double cutOff, int n, double gridSpacing) {
  // Must precede the byte count, where squaring would turn a negative size into a plausible
  // positive amount.
  requireKernelSize(n, "filterShortLong");
  // Computed in double because n * n overflows int from n = 46341 on.
  const double bytes = static_cast<double>(n) * static_cast<double>(n) * sizeof(float);
  kelvora::detail::requireMemory(
      bytes, "a " + std::to_string(n) + " x " + std::to_string(n) +
                 " Gaussian kernel for a cut-off of " + kelvora::detail::millimetres(cutOff) +
                 " at a grid step of " + kelvora::detail::millimetres(gridSpacing) +
                 " (check the cut-off and the grid step)");
  kelvora::detail::progressOut() << "crateGaussFilterKernel start" << std::endl;
  Eigen::MatrixXf kernel(n, n);
  fillGaussKernel(kernel, cutOff, n, static_cast<float>(gridSpacing));
  kelvora::detail::progressOut() << "crateGaussFilterKernel end" << std::endl;
  return kernel;
}

// Works because each weight is g(u) * g(v): a row sum is g(u) times the sum of g, the total is
// that sum squared, and their quotient is g(u) over the sum. The kernel needs at least m rows and
// columns.
std::vector<double> separableKernelFactor(const Eigen::MatrixXf& kernel, int n) {
  requireKernelSize(n, "separable Gaussian filter");
  const int m = 2 * ((n - 1) / 2) + 1;
  std::vector<double> factor(static_cast<std::size_t>(m), 0.0);
  double total = 0.0;
  for (int i = 0; i < m; ++i) {
    double rowSum = 0.0;
    for (int j = 0; j < m; ++j) rowSum += static_cast<double>(kernel(i, j));
    factor[static_cast<std::size_t>(i)] = rowSum;
    total += rowSum;
  }
  for (double& f : factor) f /= total;
  return factor;
}

}  // namespace kelvora::detail

using kelvora::detail::requireKernelSize;
using kelvora::detail::fillGaussKernel;
using kelvora::detail::kReferenceKernelSampleStep;

int kelvora::detail::oddKernelSizeForCutOff(double cutOff, float gridSpacing) {
  kelvora::detail::progressOut() << "determineKernelSizeFromCutOff start" << std::endl;
  const float halfCutOff = static_cast<float>(cutOff * 0.5);
  // Rounding up makes the kernel reach at least half the cut-off: 0.0025 at step 0.001 gives 1.25,
  // so q = 2 and size 5.
  const float q = std::ceil(halfCutOff / gridSpacing);
  const float size = 2.0f * q + 1.0f;
  // 2^31 as a float; beyond it the conversion to int is undefined.
  constexpr float kIntLimit = 2147483648.0f;
  // Written as a negation so that NaN, as from 0 / 0, is refused too. Negative sizes within int
  // range pass and are left to requireKernelSize.
  if (!(size >= -kIntLimit && size < kIntLimit)) {
    throw std::invalid_argument(
        "Kelvora determineKernelSizeFromCutOff: no kernel size for cut-off " +
        kelvora::detail::millimetres(cutOff) + " at grid step " +
        kelvora::detail::millimetres(gridSpacing));
  }
  const int n = static_cast<int>(size);
  kelvora::detail::progressOut() << "determineKernelSizeFromCutOff end kernelSize: " << n
                                 << std::endl;
  return n;
}

int determineKernelSizeFromCutOff(double cutOff, float gridSpacing) {
  return kelvora::detail::oddKernelSizeForCutOff(cutOff, gridSpacing);
}

int kelvora::detail::kernelSizeFromWeightWalk(double cutOff) {
  kelvora::detail::progressOut() << "determineKernelSizeFromCutOffWithAccuracyCheck start"
                                 << std::endl;
  const double a = cutOff * 0.4697;
  double x = 0.0;
  double sum = 0.0;
  int count = 0;
  double w = 0.0;
  // Stops once the newest weight is at most 5% of the running sum. The first pass always has ratio
  // 1, so a positive cut-off takes at least two. For 0.005 the ratios are about 1, 0.24 and 0.008,
  // giving count 3, which becomes 4 below.
  do {
    const double ratio = x / a;
    const double root = std::exp(-M_PI * (ratio * ratio)) / a;
    w = root * root;
    sum += w;
    x += 0.001;
    ++count;
  } while (w / sum > 0.05);
  if (count % 2 != 0) ++count;
  kelvora::detail::progressOut()
      << "determineKernelSizeFromCutOffWithAccuracyCheck end  kernelSize: " << count << std::endl;
  return count;
}

int determineKernelSizeFromCutOffWithAccuracyCheck(double cutOff) {
  return kelvora::detail::kernelSizeFromWeightWalk(cutOff);
}

Eigen::MatrixXf kelvora::detail::referenceGaussKernel(Eigen::MatrixXf kernel, double cutOff,
                                                      int size) {
  kelvora::detail::progressOut() << "crateGaussFilterKernel start" << std::endl;
  // Checked here as well so that the error names this operation instead of the generator.
  requireKernelSize(size, "crateGaussFilterKernel");
  fillGaussKernel(kernel, cutOff, size, kReferenceKernelSampleStep);
  kelvora::detail::progressOut() << "crateGaussFilterKernel end" << std::endl;
  return kernel;
}

// The matrix passed in must already be size x size; its contents are overwritten.
Eigen::MatrixXf crateGaussFilterKernel(Eigen::MatrixXf kernel, double cutOff, int size,
                                       bool /*unused*/) {
  return kelvora::detail::referenceGaussKernel(std::move(kernel), cutOff, size);
}

// Returns a single unnormalised weight, with x and y in the unit of lambda. Its constant differs
// from kAlphaSquared, so the values do not match those of fillGaussKernel.
double gaussianWeightingFunction(double lambda, double x, double y) {
  constexpr double kAlphaSquaredAlt = 0.53421481;  // 0.7309^2
  const double lambdaSquared = lambda * lambda;
  return 1.0 / (kAlphaSquaredAlt * lambdaSquared) *
         std::exp((-M_PI / kAlphaSquaredAlt) * (x * x + y * y) / lambdaSquared);
}
