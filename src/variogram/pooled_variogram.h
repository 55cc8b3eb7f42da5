// Pooling the per-lag sums and pair counts of several runs into one variogram.
#ifndef KELVORA_VARIOGRAM_POOLED_VARIOGRAM_H
#define KELVORA_VARIOGRAM_POOLED_VARIOGRAM_H

#include <vector>

namespace kelvora::detail {

// Per lag class m: sqrt(S_m / (2 C_m)) over the summed runs (NaN for a class
// no run has pairs in). `variogram` grows to lagCount if shorter.
void poolVariogram(const std::vector<std::vector<double>>& sumVecList,
                   const std::vector<std::vector<double>>& CtrVecList, int lagCount,
                   std::vector<double>& variogram);

}  // namespace kelvora::detail

#endif
