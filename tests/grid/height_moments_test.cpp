/*
 * Checks the sums that heightMoments accumulates from plain heights or from a point cloud, with
 * and without a mask. Most inputs come from a generator with a fixed seed and are compared bit for
 * bit, so a changed order of addition fails instead of passing as rounding noise. Literal values,
 * empty selections and a merge of two blocks cover the derived Sa and Sq and the counts.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/height_moments.h"
#include "kelvora/types.h"

namespace {

using kelvora::detail::HeightMoments;
using kelvora::detail::heightMoments;

// Compares the stored bytes, which is stricter than ==: 0.0 and -0.0 differ here, while a NaN
// equals a copy of itself.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameBits(const HeightMoments& a, const HeightMoments& b) {
  EXPECT_TRUE(sameBits(a.absSum, b.absSum));
  EXPECT_TRUE(sameBits(a.sum2, b.sum2));
  EXPECT_TRUE(sameBits(a.sum3, b.sum3));
  EXPECT_TRUE(sameBits(a.sum4, b.sum4));
  EXPECT_EQ(a.count, b.count);
}

// Heights of a few micrometres about a millimetre offset, in metres: sums
// that round at every step, so a change of order would show.
std::vector<double> heights(std::size_t n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> noise(-3e-6, 3e-6);
  std::vector<double> z(n);
  for (double& v : z) v = 1e-3 + noise(rng);
  return z;
}

TEST(HeightMoments, FullMaskGivesTheBitsOfNoMask) {
  const std::vector<double> z = heights(1001);
  const std::vector<std::uint8_t> all(z.size(), 1);
  expectSameBits(heightMoments(z, all), heightMoments(z));

  PointCloud cloud;
  for (double v : z) {
    pcl::PointXYZRGBA p;
    p.x = p.y = 0.0f;
    // Narrowing to float changes the heights, so the cloud sums are compared with each other and
    // not with the sums over z.
    p.z = static_cast<float>(v);
    cloud.push_back(p);
  }
  expectSameBits(heightMoments(cloud, all), heightMoments(cloud));
}

TEST(HeightMoments, MaskedHeightsAreSkippedAndTheRestAddedInIndexOrder) {
  const std::vector<double> z = heights(64);
  std::vector<std::uint8_t> mask(z.size(), 0);
  std::vector<double> kept;
  // Indices 0, 3, ..., 63 take part: 22 of the 64 heights.
  for (std::size_t k = 0; k < z.size(); k += 3) {
    mask[k] = 7;  // any non-zero flag takes part
    kept.push_back(z[k]);
  }
  expectSameBits(heightMoments(z, mask), heightMoments(kept));
  EXPECT_EQ(heightMoments(z, mask).count, kept.size());
}

TEST(HeightMoments, SaAndSqFollowTheirDefinitions) {
  // (3 + 4) / 2 = 3.5 and (9 + 16) / 2 = 12.5. The cubes keep their sign, 27 - 64 = -37.
  const HeightMoments m = heightMoments({3.0, -4.0});
  EXPECT_EQ(m.sa(), 3.5);
  EXPECT_EQ(m.sq(), std::sqrt(12.5));
  EXPECT_EQ(m.sum3, 27.0 - 64.0);
  EXPECT_EQ(m.sum4, 81.0 + 256.0);
}

// Callers refuse (measured statistics) or report what no height gives: the
// helper itself counts nothing and leaves Sa and Sq undefined.
TEST(HeightMoments, NoHeightTakingPartLeavesSaAndSqUndefined) {
  const std::vector<double> z = heights(10);
  const HeightMoments none = heightMoments(z, std::vector<std::uint8_t>(z.size(), 0));
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.absSum, 0.0);
  EXPECT_TRUE(std::isnan(none.sa()));
  EXPECT_TRUE(std::isnan(none.sq()));
  EXPECT_EQ(heightMoments(std::vector<double>{}).count, 0u);
}

TEST(HeightMoments, MaskOfAnotherSizeIsRefused) {
  EXPECT_THROW(heightMoments(heights(4), std::vector<std::uint8_t>(3, 1)), std::invalid_argument);
}

TEST(HeightMoments, MergeAddsTheSumsOfALaterBlock) {
  const std::vector<double> z = heights(20);
  HeightMoments first = heightMoments(std::vector<double>(z.begin(), z.begin() + 8));
  const HeightMoments second = heightMoments(std::vector<double>(z.begin() + 8, z.end()));
  // merge changes first, so its sums are copied beforehand. Adding the sums of 8 and 12 heights
  // may round differently from adding 20 in one run, hence the comparison with the two block sums.
  const HeightMoments expected = first;
  first.merge(second);
  EXPECT_TRUE(sameBits(first.absSum, expected.absSum + second.absSum));
  EXPECT_TRUE(sameBits(first.sum4, expected.sum4 + second.sum4));
  EXPECT_EQ(first.count, z.size());
}

}  // namespace
