// Sums behind Sa, Sq, Ssk and Sku: every height statistic of the library is
// taken from them, so equal heights in equal order give equal bits wherever
// they are computed.
#ifndef KELVORA_COMMON_HEIGHT_MOMENTS_H
#define KELVORA_COMMON_HEIGHT_MOMENTS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvora::detail {

// Sums of |z|, z^2, z^3 and z^4 in double precision, each height added in
// turn. The heights are taken as they are (no mean is subtracted).
struct HeightMoments {
  double absSum = 0.0;
  double sum2 = 0.0;
  double sum3 = 0.0;
  double sum4 = 0.0;
  std::size_t count = 0;

  void add(double z) {
    const double z2 = z * z;
    absSum += std::fabs(z);
    sum2 += z2;
    sum3 += z2 * z;
    sum4 += z2 * z2;
    ++count;
  }

  // Adds the sums of another run of heights (a block of a parallel loop);
  // sums of partial sums round differently from adding height by height.
  void merge(const HeightMoments& other) {
    absSum += other.absSum;
    sum2 += other.sum2;
    sum3 += other.sum3;
    sum4 += other.sum4;
    count += other.count;
  }

  // Mean |z| and root mean square of z, in the heights' unit; 0 / 0 (NaN)
  // without heights, for the callers to refuse or report.
  double sa() const { return absSum / static_cast<double>(count); }
  double sq() const { return std::sqrt(sum2 / static_cast<double>(count)); }
};

// Refuses a mask that is neither empty nor one flag per value.
inline void checkHeightMask(std::size_t values, const std::vector<std::uint8_t>& mask) {
  if (!mask.empty() && mask.size() != values) {
    throw std::invalid_argument("Kelvora height moments: " + std::to_string(mask.size()) +
                                " flags for " + std::to_string(values) + " heights");
  }
}

// Moments of values[k], in index order, for every k whose flag is non-zero;
// an empty mask takes every value.
inline HeightMoments heightMoments(const std::vector<double>& values,
                                   const std::vector<std::uint8_t>& mask = {}) {
  checkHeightMask(values.size(), mask);
  HeightMoments m;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (mask.empty() || mask[k] != 0) m.add(values[k]);
  }
  return m;
}

// The same over the points' z (widened to double exactly) of a point cloud;
// a template so that users of plain heights need no point-cloud headers.
template <typename Cloud>
HeightMoments heightMoments(const Cloud& cloud, const std::vector<std::uint8_t>& mask = {}) {
  checkHeightMask(cloud.points.size(), mask);
  HeightMoments m;
  for (std::size_t k = 0; k < cloud.points.size(); ++k) {
    if (mask.empty() || mask[k] != 0) m.add(static_cast<double>(cloud.points[k].z));
  }
  return m;
}

}  // namespace kelvora::detail

#endif
