// Internal helpers of the Gaussian wavelength filter: the one
// kernel generator behind crateGaussFilterKernel and filterShortLong, and the
// checks shared by the kernel and filter stages.
#ifndef KELVORA_COMMON_GAUSSIAN_KERNEL_H
#define KELVORA_COMMON_GAUSSIAN_KERNEL_H

#include <vector>

#include <Eigen/Core>

namespace kelvora::detail {

// Sample step of the exported crateGaussFilterKernel (the defined constant;
// the Gaussian form mesh relies on it).
constexpr float kReferenceKernelSampleStep = 0.0002f;

// Throws std::invalid_argument naming `operation` when n < 1 (only a negative
// cut-off produces such sizes).
void requireKernelSize(int n, const char* operation);

// Fills the leading (2b + 1)-square of the n x n `kernel`, b = (n - 1) / 2,
// with the areal Gaussian of cut-off `cutOff` (metres) sampled every
// `sampleStep` metres, normalised to sum 1 in the defined arithmetic. For an
// even n the last row and column are set to zero. Prints nothing. Throws
// std::invalid_argument for n < 1 or a matrix that is not n x n.
void fillGaussKernel(Eigen::MatrixXf& kernel, double cutOff, int n, float sampleStep);

// The n x n kernel that filterShortLong applies for a cut-off on a grid of step
// `gridSpacing`: fillGaussKernel sampled at (float) gridSpacing, printed as
// crateGaussFilterKernel prints. At a grid step of 0.0002 it equals
// crateGaussFilterKernel's kernel bit for bit. Throws std::length_error when an
// n x n matrix cannot be allocated.
Eigen::MatrixXf gaussKernelForGrid(double cutOff, int n, double gridSpacing);

// One-dimensional factor of a separable (2b + 1)-square kernel: the row sums of
// the leading block (double precision), scaled to sum 1. For the areal
// Gaussian, kernel(i, j) equals factor[i] * factor[j] up to single-precision
// rounding.
std::vector<double> separableKernelFactor(const Eigen::MatrixXf& kernel, int n);

// Odd kernel size 2 * ceil(cutOff / 2 / gridSpacing) + 1
// (determineKernelSizeFromCutOff).
int oddKernelSizeForCutOff(double cutOff, float gridSpacing);

// Even kernel size (at least 2) from a 1 mm diagonal walk of the weights
// (determineKernelSizeFromCutOffWithAccuracyCheck).
int kernelSizeFromWeightWalk(double cutOff);

// Fills the leading (2b + 1)-square of the n x n `kernel`, b = (n - 1) / 2,
// with the normalised areal Gaussian sampled at kReferenceKernelSampleStep,
// with its progress lines (crateGaussFilterKernel).
Eigen::MatrixXf referenceGaussKernel(Eigen::MatrixXf kernel, double cutOff, int size);

}  // namespace kelvora::detail

#endif
