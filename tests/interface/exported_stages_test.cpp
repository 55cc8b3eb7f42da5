// The exported stages are thin adapters over the steps the pipeline runs: the
// legacy grid method called stage by stage gives kv_analyze_points' bits.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/conditioning.h"
#include "kelvora/grid.h"
#include "kelvora/kelvora.h"
#include "support/fixtures.h"

namespace {

// Runs one height field twice, first through the C entry and then stage by stage on its own cloud.
// The comparisons are exact, so a reordered stage or a changed argument on either side can fail
// the test.
TEST(ExportedStages, LegacyGridSequenceGivesTheEntrysBits) {
  constexpr double kStepMm = 0.1;
  std::vector<double> points;
  for (int j = 0; j < 50; ++j) {
    for (int i = 0; i < 60; ++i) {
      const double x = i * 0.083, y = j * 0.071;
      points.insert(points.end(), {x, y, 0.004 * std::sin(3.1 * x) * std::cos(1.7 * y) +
                                             0.0005 * std::sin(40.0 * x + 13.0 * y)});
    }
  }
  AnalysisRequest request;
  std::memset(&request, 0, sizeof request);
  // Point coordinates are in millimetres while the request's lengths are in metres: the 0.1 mm
  // step becomes 0.0001, and a lag width of 0.00025 means 0.25 mm.
  request.gridSpacing = kStepMm * 1e-3;
  request.lagCount = 6;
  request.lagWidth = 0.00025;
  request.shortCutOff = 0.00025;
  request.longCutOff = 0.0025;
  request.useGridMethod = 1;

  fixtures::TempDir folder;
  fixtures::ScopedWorkingDirectory inFolder(folder.path());
  ::testing::internal::CaptureStdout();
  AnalysisResult result;
  ASSERT_EQ(kv_analyze_points(points.data(), points.size() / 3, &request, &result), 0)
      << kv_last_error();

  // The cloud holds single-precision coordinates, so the doubles are narrowed here, before the
  // first stage.
  PointCloudPtr cloud(new PointCloud);
  for (std::size_t k = 0; k < points.size(); k += 3) {
    cloud->push_back(makeCloudPoint(static_cast<float>(points[k]),
                                    static_cast<float>(points[k + 1]),
                                    static_cast<float>(points[k + 2])));
  }
  pcl::PointXYZRGBA centroid = makeCloudPoint(0.0f, 0.0f, 0.0f);
  // The stages share this one cloud and each continues from the state the previous call left it
  // in, so their order matters.
  CenterPointCloudAndAdjustUnits(cloud, centroid, true, false);
  VoxelGridDownsample(cloud, request.gridSpacing);
  createDenseGridPointCloud(cloud, request.gridSpacing, boost::shared_ptr<pcl::PolygonMesh>(),
                            false);
  filterShortLong(cloud, request.gridSpacing, false, "", "",
                  static_cast<float>(request.shortCutOff), static_cast<float>(request.longCutOff));
  std::vector<double> variogram(static_cast<std::size_t>(request.lagCount), 0.0);
  std::vector<double> roughness;
  roughnessCalculation(cloud, request.gridSpacing, request.lagCount, request.lagWidth, variogram,
                       roughness, 2, true);
  ::testing::internal::GetCapturedStdout();

  // Stops the test before the three indexed reads below if the stage returned another number of
  // values.
  ASSERT_EQ(roughness.size(), 3u);
  EXPECT_EQ(result.sa, roughness[0]);
  EXPECT_EQ(result.sq, roughness[1]);
  EXPECT_EQ(result.svr, roughness[2]);
  ASSERT_EQ(result.variogramCount, variogram.size());
  for (std::size_t m = 0; m < variogram.size(); ++m) {
    // The entry reports the variogram at 1000 times the stage's scale, whereas Sa, Sq and Svr
    // above match unscaled.
    EXPECT_EQ(result.variogram[m], variogram[m] * 1000.0) << m;
  }
  ASSERT_EQ(result.pointValueCount, cloud->size());
  for (std::size_t k = 0; k < cloud->size(); ++k) {
    // The height is widened to double before the multiplication; a single-precision product could
    // round differently and break the exact match.
    ASSERT_EQ(result.pointValues[k], static_cast<double>(cloud->points[k].z) * 1000.0) << k;
  }
  kv_free_result(&result);
}

}  // namespace
