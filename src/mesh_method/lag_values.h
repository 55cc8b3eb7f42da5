// The value of a lag class from its sums, and pooling the sums and pair
// counts of several runs into one variogram.
#ifndef KELVORA_MESH_METHOD_LAG_VALUES_H
#define KELVORA_MESH_METHOD_LAG_VALUES_H

#include <cmath>
#include <vector>

namespace kelvora::detail {

// sqrt(S / (2 C)) of a class with `pairs` pairs whose squared differences sum
// to `squaredSum`, formed as sqrt((1 / (2 C)) * S) wherever the method gives a
// per-lag value, so every place rounds alike. NaN (0 / 0) for a class
// without pairs.
inline double lagValue(double squaredSum, double pairs) {
  return std::sqrt((1.0 / (2.0 * pairs)) * squaredSum);
}

// Per lag class m: lagValue over the summed runs (NaN for a class no run has
// pairs in). `variogram` grows to lagCount if shorter.
void poolVariogram(const std::vector<std::vector<double>>& classSumsPerRun,
                   const std::vector<std::vector<double>>& classPairsPerRun, int lagCount,
                   std::vector<double>& variogram);

// Svr of pooled per-lag values: 1000 times their mean over lagCount classes,
// a class without pairs counting as 0, as within one run.
double pooledSvr(const std::vector<double>& variogram, int lagCount);

}  // namespace kelvora::detail

#endif
