// Scans with faces and edges for the section suites.
#ifndef KELVORA_TESTS_CLUSTER_SECTION_FIXTURES_H
#define KELVORA_TESTS_CLUSTER_SECTION_FIXTURES_H

#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "support/fixtures.h"

namespace sections {

// Two rough faces folded at a right angle along the y axis: face A lies in
// z = 0 with x from `step` to n * step, face B in x = 0 with z over the same
// range; y runs over m points. Heights are uniform noise of +-amplitudeA and
// +-amplitudeB (metres). The fold line itself is not sampled, so the faces
// are 1.41 steps apart at the fold. Face A comes first (points 0 .. n*m-1).
inline PointCloudPtr twoFaceBlock(int n, int m, double step, double amplitudeA,
                                  double amplitudeB, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  PointCloudPtr cloud(new PointCloud);
  for (int face = 0; face < 2; ++face) {
    const double amplitude = face == 0 ? amplitudeA : amplitudeB;
    for (int j = 0; j < m; ++j) {
      for (int i = 1; i <= n; ++i) {
        const auto along = static_cast<float>(i * step);
        const auto y = static_cast<float>(j * step);
        const auto height = static_cast<float>(amplitude * unit(rng));
        cloud->push_back(face == 0 ? fixtures::makePoint(along, y, height)
                                   : fixtures::makePoint(height, y, along));
      }
    }
  }
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  cloud->is_dense = true;
  return cloud;
}

// Standard output of one call; the capture ends also when it throws.
template <typename Work>
std::string standardOutputOf(Work&& work) {
  ::testing::internal::CaptureStdout();
  try {
    work();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// The result of `work` on a pool of one thread and on a pool of two.
template <typename Work>
auto atOneAndTwoThreads(Work&& work) {
  auto one = [&] {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    return work();
  }();
  auto two = [&] {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    return work();
  }();
  return std::make_pair(std::move(one), std::move(two));
}

}  // namespace sections

#endif
