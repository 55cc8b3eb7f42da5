// The scan both analysis benchmarks run on, and the working cloud the C
// interface builds from it.
#ifndef KELVORA_BENCH_ANALYSIS_SCAN_H
#define KELVORA_BENCH_ANALYSIS_SCAN_H

#include <cstddef>
#include <cstring>
#include <vector>

#include "kelvora/kelvora.h"
#include "kelvora/types.h"
#include "synthetic/synthetic_surface.h"

namespace bench {

// The settings both methods are measured with, in metres.
constexpr double kGridStep = 0.0002;
constexpr int kLagCount = 10;
constexpr double kLagWidth = 0.0005;
constexpr double kShortCutOff = 0.0008;
constexpr double kLongCutOff = 0.008;

inline AnalysisRequest analysisRequest(bool gridMethod) {
  AnalysisRequest request;
  std::memset(&request, 0, sizeof request);
  request.gridSpacing = kGridStep;
  request.lagCount = kLagCount;
  request.lagWidth = kLagWidth;
  request.longCutOff = kLongCutOff;
  request.shortCutOff = kShortCutOff;
  request.useGridMethod = gridMethod ? 1 : 0;
  return request;
}

// 50 mm x 50 mm at 0.05 mm: about one million points (less the holes).
inline const std::vector<double>& millionPointScan() {
  static const std::vector<double> points =
      synthetic::generateSurface(synthetic::castLikeSurface(50.0, 50.0, 0.05));
  return points;
}

// Interleaved millimetres to the working cloud, as the C interface reads them.
inline PointCloudPtr cloudOf(const std::vector<double>& points) {
  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(points.size() / 3);
  for (std::size_t k = 0; k + 2 < points.size(); k += 3) {
    cloud->push_back(makeCloudPoint(static_cast<float>(points[k]),
                                    static_cast<float>(points[k + 1]),
                                    static_cast<float>(points[k + 2])));
  }
  return cloud;
}

}  // namespace bench

#endif
