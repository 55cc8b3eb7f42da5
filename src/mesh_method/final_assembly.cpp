#include <algorithm>
#include <cstddef>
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

using kelvora::detail::progressOut;

struct Colour {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

// The band formulas leave 0..255 near the band edges (the blue band starts at
// -170 green and 425 blue). Stored modulo 256 such values would paint teal or
// yellow specks inside the blue and red bands, so they saturate instead and
// the map stays white, blue, green, yellow, red, black.
std::uint8_t channel(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 255.0) return 255;
  return static_cast<std::uint8_t>(static_cast<int>(value));
}

Colour colourOf(double v) {
  if (v < 0.03) return {channel(255.0 - 6375.0 * v), channel(255.0 - 6375.0 * v), 255};
  if (v < 0.048) return {0, channel(17000.0 * v - 680.0), channel(935.0 - 17000.0 * v)};
  if (v < 0.067) return {channel(15000.0 * v - 825.0), 255, 0};
  if (v < 0.14) return {255, channel(571.55172413793 - 4396.5517241379 * v), 0};
  if (v < 0.2) return {channel(728.57142857143 - 3642.8571428571 * v), 0, 0};
  return {0, 0, 0};  // from 0.2 on, and NaN, which fails every comparison above
}

void requireCloud(const PointCloudPtr& cloud, const char* stage, const char* name) {
  if (!cloud) {
    throw std::invalid_argument(std::string("Kelvora ") + stage + ": " + name +
                                " holds no cloud");
  }
}

}  // namespace

void kelvora::detail::colourByLocalVariogram(std::vector<double>& values, PointCloudPtr& cloud) {
  requireCloud(cloud, "colorPcBasedOnLocalVariogram", "cloud");
  std::ostream& out = progressOut();
  out << "colorPcVariogram start" << std::endl;
  // The local path hands over the cleaned cloud with the values of the
  // distance points, which may be fewer: colour only the points that have a
  // value rather than read past the end.
  const std::size_t count = std::min(values.size(), cloud->size());
  if (count > 0) {
    auto& points = cloud->points;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t j = range.begin(); j != range.end(); ++j) {
                          const Colour c = colourOf(values[j]);
                          points[j].r = c.red;
                          points[j].g = c.green;
                          points[j].b = c.blue;
                        }
                      });
  }
  out << "colorPcVariogram end" << std::endl;
}

void colorPcBasedOnLocalVariogram(std::vector<double>& values, PointCloudPtr& cloud) {
  kelvora::detail::colourByLocalVariogram(values, cloud);
}

void kelvora::detail::fileRunResults(
    PointCloudPtr& cloud, PointCloudPtr resultCloud, std::vector<std::vector<double>>& sumVecList,
    std::vector<double>& sumVec, std::vector<std::vector<double>>& CtrVecList,
    std::vector<double>& CtrVec, std::vector<std::vector<double>>& variogramHistory,
    std::vector<double>& variogram, std::vector<double>& pointVariogram, int& runIndex,
    std::vector<double>& localValues, std::vector<double>& distances,
    std::vector<double>& pointDistances, int parameterSelector) {
  // Checked first so that a refused call leaves every list as it was.
  requireCloud(cloud, "clusterFinish", "cloud");
  requireCloud(resultCloud, "clusterFinish", "resultCloud");
  std::ostream& out = progressOut();
  out << "clusterFinish start" << std::endl;

  sumVecList.push_back(sumVec);
  CtrVecList.push_back(CtrVec);
  variogramHistory.push_back(variogram);

  if (parameterSelector == 2) kelvora::detail::colourByLocalVariogram(pointVariogram, cloud);

  ++runIndex;

  if (cloud.get() == resultCloud.get()) {
    // Inserting a vector's own range into itself is undefined; go through a copy.
    const PointCloud copy = *cloud;
    *resultCloud += copy;
  } else {
    *resultCloud += *cloud;
  }

  // Copies first, in case the caller passes the same vector on both sides.
  const std::vector<double> runValues = pointVariogram;
  const std::vector<double> runDistances = pointDistances;
  localValues.insert(localValues.end(), runValues.begin(), runValues.end());
  distances.insert(distances.end(), runDistances.begin(), runDistances.end());

  out << "clusterFinish end" << std::endl;
}

void clusterFinish(PointCloudPtr& cloud, PointCloudPtr resultCloud,
                   std::vector<std::vector<double>>& sumVecList, std::vector<double>& sumVec,
                   std::vector<std::vector<double>>& CtrVecList, std::vector<double>& CtrVec,
                   std::vector<std::vector<double>>& variogramHistory,
                   std::vector<double>& variogram, std::vector<double>& pointVariogram,
                   int& runIndex, std::vector<double>& localValues, std::vector<double>& distances,
                   std::vector<double>& pointDistances, int parameterSelector) {
  kelvora::detail::fileRunResults(cloud, resultCloud, sumVecList, sumVec, CtrVecList, CtrVec,
                                  variogramHistory, variogram, pointVariogram, runIndex,
                                  localValues, distances, pointDistances, parameterSelector);
}
