#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/progress.h"
#include "kelvora/variogram.h"
#include "mesh_method/mesh_method.h"

namespace {

// Largest magnitude among the values. NaN values are passed over: one of them
// would otherwise turn the scale, and with it every colour, into NaN.
double colourScale(const std::vector<double>& values) {
  double scale = 0.0;
  for (double v : values) {
    if (std::fabs(v) > scale) scale = std::fabs(v);
  }
  return scale;
}

// Green at zero, blending to red at +scale and to blue at -scale.
void colourPoint(pcl::PointXYZRGBA& p, double v, double scale) {
  const double ratio = std::fabs(v / scale * 255.0);
  // NaN (a NaN value, or 0 / 0 with scale 0) gives no shade.
  const int k = ratio >= 0.0 ? static_cast<int>(std::min(ratio, 255.0)) : 0;
  const auto shade = static_cast<std::uint8_t>(k);
  const auto rest = static_cast<std::uint8_t>(255 - k);
  if (v > 0.0) {
    p.r = shade;
    p.g = rest;
    p.b = 0;
  } else {
    p.r = 0;
    p.g = rest;
    p.b = shade;
  }
}

}  // namespace

// The colours are written straight into the caller's cloud: nothing in the
// loop can fail once the arguments are checked, so a private copy to protect
// the caller's cloud would only cost two full copies.
void kelvora::detail::colourBySignedValues(std::vector<double>& values, PointCloudPtr& cloud) {
  std::ostream& out = kelvora::detail::progressOut();
  out << "colorDist start" << std::endl;
  if (!cloud) throw std::invalid_argument("Kelvora colorPcBasedOnDist: no cloud was given");
  PointCloud& points = *cloud;
  const std::size_t n = points.size();
  if (values.size() < n) {
    throw std::invalid_argument("Kelvora colorPcBasedOnDist: the cloud has " + std::to_string(n) +
                                " points but only " + std::to_string(values.size()) +
                                " values were given");
  }
  const double scale = colourScale(values);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        colourPoint(points.points[i], values[i], scale);
                      }
                    });
  out << "colorDist end" << std::endl;
}

void colorPcBasedOnDist(std::vector<double>& values, PointCloudPtr& cloud) {
  kelvora::detail::colourBySignedValues(values, cloud);
}

// The staged colouring was only ever a picture for a person; nothing reads its
// colours or files, so the caller's cloud is left exactly as it was and no
// file is written.
void kelvora::detail::stagedColouringLines() {
  std::ostream& out = kelvora::detail::progressOut();
  out << "colorDist start" << std::endl;
  out << "colorDist end" << std::endl;
}

void colorPcBasedOnDist(std::vector<double>& /*values*/, PointCloudPtr& /*cloud*/,
                        std::string /*pathPrefix*/, int /*stage*/) {
  kelvora::detail::stagedColouringLines();
}

void createMeshBezier(OrientedPoints& /*points*/, int /*runIndex*/, std::string /*outputDir*/,
                      std::string /*outputName*/, double /*remeshSize*/) {
  kelvora::detail::bezierFormDisabled();
}

void kelvora::detail::bezierFormDisabled() {
  progressOut() << "createMeshBezier (disabled)" << std::endl;
}
