/*
 * Runs Prep on small synthetic clouds and checks its progress lines, the cloud it leaves behind
 * and the two lists of oriented points it fills, one for the mesh and one for the distances. Most
 * tests build a patch, adjust a PrepSettings and go through runPrep, which captures the output and
 * returns it with both lists. Tests that expect a refusal, or that reuse lists, call prep directly
 * so the lists stay in their hands. Prep works on the caller's cloud in place, so a test that
 * compares before and after copies the cloud first. The voxel limit check is also tested on its
 * own, against PCL's own filter.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/filters/voxel_grid.h>

#include "common/voxel_grid_limits.h"
#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

using fixtures::makePoint;

// Ruler line that Prep prints before its first and after its last progress line.
const std::string kRule = std::string(71, '#') + "\n";

// Standard output and standard error of one call.
struct Captured {
  std::string out;
  std::string err;
};

// Ends both captures on the exception path too, then rethrows. GoogleTest allows one open capture
// per stream, so a capture left running would abort the next test that starts one.
template <typename Work>
Captured capture(Work&& work) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    work();
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  Captured c;
  c.err = ::testing::internal::GetCapturedStderr();
  c.out = ::testing::internal::GetCapturedStdout();
  return c;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The arguments of one Prep call besides the cloud and the two lists.
struct PrepSettings {
  bool removeOutliers = false;
  bool applyGridFilter = false;
  bool suppressGridFilter = false;
  double gridFilterSize = 0.001;
  double meshVoxelSize = 0.0004;
  // Lies 1 m below the patches. Prep turns distance normals away from the reference, so upward
  // normals are already right and stay as they are.
  pcl::PointXYZRGBA reference = makePoint(0.0f, 0.0f, -1.0f);
  int run = 0;
};

// Both lists start empty, so they hold exactly what the one call appended.
struct PrepResult {
  OrientedPoints meshPoints;
  OrientedPoints distancePoints;
  Captured lines;
};

// Appends to the caller's lists and lets exceptions through, so a test can inspect cloud and lists
// after a failed call.
void prep(PointCloudPtr& cloud, OrientedPoints& mesh, OrientedPoints& distances,
          const PrepSettings& s) {
  std::string dir = "unused/", name = "unused";
  Prep(cloud, s.reference, mesh, distances, s.run, dir, name, s.removeOutliers, s.applyGridFilter,
       s.suppressGridFilter, s.gridFilterSize, s.meshVoxelSize);
}

// The cloud is changed in place when a filter runs. If Prep throws, the exception passes through
// capture and no result is returned.
PrepResult runPrep(PointCloudPtr& cloud, const PrepSettings& settings = PrepSettings()) {
  PrepResult result;
  result.lines = capture([&] { prep(cloud, result.meshPoints, result.distancePoints, settings); });
  return result;
}

// Unorganised flat patch, nx x ny points 1 mm apart in z = height, from
// (x0, y0).
PointCloudPtr flatPatch(int nx, int ny, float x0 = 0.0f, float y0 = 0.0f, float height = 0.0f) {
  PointCloudPtr cloud(new PointCloud);
  // x runs fastest, and the first point sits exactly at (x0, y0). A 12 x 10 patch has 120 points
  // and spans 11 mm by 9 mm.
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      cloud->push_back(makePoint(x0 + 0.001f * i, y0 + 0.001f * j, height));
    }
  }
  return cloud;
}

// A wavy 15 mm x 15 mm scan at 0.5 mm, slightly tilted.
PointCloudPtr wavyScan() {
  return fixtures::scatteredSurface(
      30, 30, 0.0005,
      [](double x, double y) { return 3e-4 * std::sin(x / 0.004) * std::cos(y / 0.005); }, 0.1, 5);
}

using Positions = std::vector<std::array<double, 3>>;

// Sorting removes the order of the points, which filtering and orientation may change, so two
// lists can be compared as sets with exact coordinates.
Positions sortedPositions(const OrientedPoints& points) {
  Positions positions;
  for (const auto& p : points) positions.push_back({p.first.x(), p.first.y(), p.first.z()});
  std::sort(positions.begin(), positions.end());
  return positions;
}

Positions sortedPositions(const PointCloud& cloud) {
  Positions positions;
  // Widening float to double is exact, so these positions can be compared for equality with those
  // of an oriented list.
  for (const auto& p : cloud.points) positions.push_back({p.x, p.y, p.z});
  std::sort(positions.begin(), positions.end());
  return positions;
}

// Compares bit-for-bit equal values in the same order, colour included. A NaN coordinate makes
// even a cloud and its copy differ.
bool sameContent(const PointCloud& a, const PointCloud& b) {
  if (a.size() != b.size() || a.width != b.width || a.height != b.height) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z || a[i].rgba != b[i].rgba) {
      return false;
    }
  }
  return true;
}

TEST(Prep, ProgressLinesOfAPlainRun) {
  PointCloudPtr cloud = flatPatch(12, 10);
  PrepSettings settings;
  settings.run = 4;
  const PrepResult r = runPrep(cloud, settings);
  // The normals are estimated twice, for the distance points and for the mesh points. Both counts
  // are 120 because points 1 mm apart never share a 0.4 mm voxel.
  EXPECT_EQ(r.lines.out,
            kRule +
                "clusterPrepNoCluster start  j: 4\n"
                "estimateNormalsCGAL start\n"
                "estimateNormalsCGAL end: points left after orienting point cloud (small is "
                "bad): 120\n"
                "estimateNormalsCGAL start\n"
                "estimateNormalsCGAL end: points left after orienting point cloud (small is "
                "bad): 120\n"
                "checkNormalOrientation start\n"
                "checkNormalOrientation: Normals are aligned correctly. NO action needed.\n"
                "checkNormalOrientation end\n"
                "clusterPrepNoCluster end4\n" +
                kRule);
  // The grid filter announces itself on standard error, so an empty stream also shows that it did
  // not run.
  EXPECT_EQ(r.lines.err, "");
}

TEST(Prep, OutlierRemovalRunsBetweenTheStartLineAndTheNormals) {
  PointCloudPtr cloud = flatPatch(12, 10);
  // One point 20 mm above the patch, the only one the removal should take: 121 points before, 120
  // after.
  cloud->push_back(makePoint(0.005f, 0.005f, 0.02f));
  PrepSettings settings;
  settings.removeOutliers = true;
  const PrepResult r = runPrep(cloud, settings);
  EXPECT_NE(r.lines.out.find("clusterPrepNoCluster start  j: 0\n"
                             "StatOutlierRemoval Start cloud: 121\n"
                             "StatOutlierRemoval End cloud: 120\n"
                             "estimateNormalsCGAL start\n"),
            std::string::npos);
  EXPECT_EQ(cloud->size(), 120u);
  EXPECT_EQ(r.distancePoints.size(), 120u);
}

// The three switches and what they should cause: how many outlier removals are run, and whether
// the grid filter runs.
struct SwitchCase {
  const char* name;
  bool removeOutliers;
  bool applyGridFilter;
  bool suppressGridFilter;
  std::size_t outlierRemovals;
  bool gridFilterRuns;
};

class PrepSwitches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(PrepSwitches, RunTheFiltersAsAsked) {
  const SwitchCase& c = GetParam();
  PointCloudPtr cloud = wavyScan();
  const PointCloud original = *cloud;
  PrepSettings settings;
  settings.removeOutliers = c.removeOutliers;
  settings.applyGridFilter = c.applyGridFilter;
  settings.suppressGridFilter = c.suppressGridFilter;
  const PrepResult r = runPrep(cloud, settings);

  EXPECT_EQ(occurrences(r.lines.out, "StatOutlierRemoval Start cloud: "), c.outlierRemovals);
  EXPECT_EQ(occurrences(r.lines.err, "GridFilter start Cloud: "), c.gridFilterRuns ? 1u : 0u);
  if (c.gridFilterRuns) {
    // One point per 1 mm cell of a 15 mm patch sampled at 0.5 mm.
    EXPECT_LT(cloud->size(), original.size() / 2);
  }
  // Only without any filter must the cloud be unchanged, down to order and colour.
  if (c.outlierRemovals == 0 && !c.gridFilterRuns) {
    EXPECT_TRUE(sameContent(*cloud, original));
  }
  // The distance points are the cleaned cloud, all oriented here.
  EXPECT_EQ(sortedPositions(r.distancePoints), sortedPositions(*cloud));
}

// Asking for the grid filter brings an outlier removal of its own, so "Both" expects two. The veto
// drops the filter together with that removal, but not the one asked for separately.
INSTANTIATE_TEST_SUITE_P(
    Prep, PrepSwitches,
    ::testing::Values(SwitchCase{"NoFilter", false, false, false, 0, false},
                      SwitchCase{"OutliersOnly", true, false, false, 1, false},
                      SwitchCase{"GridFilterOnly", false, true, false, 1, true},
                      SwitchCase{"Both", true, true, false, 2, true},
                      SwitchCase{"GridFilterVetoed", false, true, true, 0, false},
                      SwitchCase{"GridFilterVetoedOutliersStill", true, true, true, 1, false}),
    fixtures::CaseName());

TEST(Prep, MeshPointsAreTheCloudThinnedTwiceOnVoxels) {
  PointCloudPtr cloud = wavyScan();
  const double voxel = 0.0013;

  PointCloud reference;
  {
    // Builds the expected mesh points with PCL directly, feeding the first pass's result into the
    // second. The leaf size is narrowed to float because the filter takes floats; the exact
    // comparison below depends on the same rounding.
    pcl::VoxelGrid<pcl::PointXYZRGBA> grid;
    grid.setLeafSize(static_cast<float>(voxel), static_cast<float>(voxel),
                     static_cast<float>(voxel));
    grid.setInputCloud(cloud);
    PointCloudPtr once(new PointCloud);
    grid.filter(*once);
    grid.setInputCloud(once);
    grid.filter(reference);
  }

  PrepSettings settings;
  settings.meshVoxelSize = voxel;
  const PrepResult r = runPrep(cloud, settings);

  // Makes sure the voxels really thin the scan: at 0.5 mm spacing a 1.3 mm cell holds about 2.6 x
  // 2.6, or nearly 7 points, so less than a quarter should remain.
  ASSERT_LT(reference.size(), cloud->size() / 4);
  EXPECT_EQ(sortedPositions(r.meshPoints), sortedPositions(reference));
  EXPECT_EQ(r.distancePoints.size(), cloud->size());
  for (const auto& point : r.meshPoints) {
    EXPECT_NEAR(std::sqrt(point.second.squared_length()), 1.0, 1e-12);
  }
}

TEST(Prep, PointsInDistinctVoxelsAllBecomeMeshPoints) {
  PointCloudPtr cloud = flatPatch(20, 15);
  const PrepResult r = runPrep(cloud);  // 0.4 mm voxels, 1 mm spacing
  // A voxel with a single point yields that point itself, so the positions must match exactly and
  // not just in number.
  EXPECT_EQ(sortedPositions(r.meshPoints), sortedPositions(*cloud));
}

TEST(Prep, OnlyTheDistancePointsAreTurnedTowardsTheReference) {
  // The orientation starts with the highest normal upwards, so both lists
  // point up; a reference above the patch turns the distance points only.
  PointCloudPtr cloud = flatPatch(15, 15);
  PrepSettings settings;
  settings.reference = makePoint(0.007f, 0.007f, 1.0f);
  const PrepResult r = runPrep(cloud, settings);
  ASSERT_EQ(r.distancePoints.size(), 225u);
  for (const auto& p : r.distancePoints) EXPECT_NEAR(p.second.z(), -1.0, 1e-12);
  for (const auto& p : r.meshPoints) EXPECT_NEAR(p.second.z(), 1.0, 1e-12);
  EXPECT_NE(r.lines.out.find("checkNormalOrientation: Normals were aligned.\n"), std::string::npos);
}

TEST(Prep, ListsAreAppendedTo) {
  PointCloudPtr first = flatPatch(10, 10);
  // Same place as the first patch: the 100 points of each call must add up to 200, with no merging
  // against points already in the lists.
  PointCloudPtr second = flatPatch(10, 10, 0.0f, 0.0f, 0.0f);
  OrientedPoints mesh, distances;
  capture([&] {
    prep(first, mesh, distances, PrepSettings());
    prep(second, mesh, distances, PrepSettings());
  });
  EXPECT_EQ(mesh.size(), 200u);
  EXPECT_EQ(distances.size(), 200u);
}

TEST(Prep, EmptyCloudLeavesTheListsUnchanged) {
  PointCloudPtr cloud(new PointCloud);
  const PrepResult r = runPrep(cloud);
  EXPECT_TRUE(cloud->empty());
  EXPECT_TRUE(r.meshPoints.empty());
  EXPECT_TRUE(r.distancePoints.empty());
  // Both normal estimations still run and report zero points.
  EXPECT_EQ(occurrences(r.lines.out, "(small is bad): 0\n"), 2u);
}

// ---- Refusals -------------------------------------------------------------

struct VoxelCase {
  const char* name;
  double meshVoxelSize;
  bool tooFine;  // refused for the extent of the cloud rather than as a length
};

class PrepVoxelRefusal : public ::testing::TestWithParam<VoxelCase> {};

TEST_P(PrepVoxelRefusal, BeforeAnyWork) {
  const VoxelCase& c = GetParam();
  PointCloudPtr cloud = flatPatch(15, 15);
  const PointCloud original = *cloud;
  // A recognisable entry in both lists, so that a list cleared by a refused call would be noticed
  // as well as one appended to.
  const OrientedPoints sentinel{{Point3(1.0, 2.0, 3.0), Vector3(0.0, 0.0, 1.0)}};
  OrientedPoints mesh = sentinel, distances = sentinel;
  PrepSettings settings;
  // With the removal switched on, work done before the size check would show up as progress lines.
  settings.removeOutliers = true;
  settings.meshVoxelSize = c.meshVoxelSize;

  ::testing::internal::CaptureStdout();
  // Stays empty if nothing is thrown, which fails the prefix check below.
  std::string message;
  try {
    prep(cloud, mesh, distances, settings);
  } catch (const std::invalid_argument& e) {
    EXPECT_FALSE(c.tooFine) << e.what();
    message = e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(c.tooFine) << e.what();
    message = e.what();
  }
  const std::string output = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(message.rfind("Kelvora Prep meshVoxelSize", 0), 0u) << message;
  EXPECT_NE(message.find(c.tooFine ? "too fine for the extent of the cloud"
                                   : "must be a positive finite length"),
            std::string::npos)
      << message;
  EXPECT_EQ(output, "");
  EXPECT_TRUE(sameContent(*cloud, original));
  EXPECT_EQ(mesh, sentinel);
  EXPECT_EQ(distances, sentinel);
}

// The size must survive as a float: 1e39 exceeds the largest float (about 3.4e38), 1e-50 rounds to
// zero, and 1e-40 is still representable but its inverse, 1e40, is not.
INSTANTIATE_TEST_SUITE_P(
    Prep, PrepVoxelRefusal,
    ::testing::Values(VoxelCase{"Zero", 0.0, false}, VoxelCase{"Negative", -0.001, false},
                      VoxelCase{"NaN", std::numeric_limits<double>::quiet_NaN(), false},
                      VoxelCase{"Infinite", std::numeric_limits<double>::infinity(), false},
                      VoxelCase{"BeyondSinglePrecision", 1e39, false},
                      VoxelCase{"ZeroInSinglePrecision", 1e-50, false},
                      VoxelCase{"InverseInfiniteInSinglePrecision", 1e-40, false},
                      // 14 mm at 0.1 um: 140001 x 140001 voxels.
                      VoxelCase{"TooFineForTheExtent", 1e-7, true}),
    fixtures::CaseName());

TEST(VoxelGridLimits, IndexOverflowIsRefusedAtTheFilterOwnBoundary) {
  using kelvora::detail::checkVoxelGridFits;
  // 46340^2 voxels fit into 32 bits, 46341^2 do not.
  const PointCloud fits = *flatPatch(1, 1);
  PointCloud corners;
  corners.push_back(makePoint(0.0f, 0.0f, 0.0f));
  // With a leaf of 1 the corners fall into voxels 0 and 46339, so each axis has 46340 voxels and
  // the product, 2147395600, stays below 2^31 - 1 = 2147483647.
  corners.push_back(makePoint(46339.0f, 46339.0f, 0.0f));
  EXPECT_NO_THROW(checkVoxelGridFits(corners, 1.0f, "test"));
  EXPECT_NO_THROW(checkVoxelGridFits(fits, 1.0f, "test"));

  // One voxel more per axis: 46341 squared is 2147488281, just past the limit.
  corners[1] = makePoint(46340.0f, 46340.0f, 0.0f);
  EXPECT_THROW(checkVoxelGridFits(corners, 1.0f, "test"), std::runtime_error);

  // Here the filter's own test lets it through (a span of 46339.9 gives 46340
  // voxels), yet the corners lie in voxels 0 and 46340: the index it computes
  // would overflow.
  corners[0] = makePoint(0.5f, 0.5f, 0.0f);
  corners[1] = makePoint(46340.4f, 46340.4f, 0.0f);
  EXPECT_THROW(checkVoxelGridFits(corners, 1.0f, "test"), std::runtime_error);

  // Without the check the filter hands the cloud back unthinned.
  PointCloudPtr overflowing(new PointCloud);
  overflowing->push_back(makePoint(0.0f, 0.0f, 0.0f));
  // Shares a voxel with the point before it, so a working filter would return two points. Getting
  // three back shows that nothing was thinned.
  overflowing->push_back(makePoint(0.1f, 0.1f, 0.0f));
  overflowing->push_back(makePoint(46340.0f, 46340.0f, 0.0f));
  pcl::VoxelGrid<pcl::PointXYZRGBA> grid;
  grid.setLeafSize(1.0f, 1.0f, 1.0f);
  grid.setInputCloud(overflowing);
  PointCloud thinned;
  ::testing::internal::CaptureStderr();
  grid.filter(thinned);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thinned.size(), 3u);
}

// ---- Orientation losses ---------------------------------------------------

// A 30 x 30 patch and, 0.5 m away and lower, a second patch of `extra`
// points (10 per row) that the orientation cannot reach.
PointCloudPtr patchWithSecondPatch(int extra) {
  PointCloudPtr cloud = flatPatch(30, 30);
  // The division drops a remainder, so extra should be a multiple of 10. Lying lower keeps the
  // start of the orientation, the highest point, in the first patch.
  const PointCloudPtr second = flatPatch(10, extra / 10, 0.5f, 0.5f, -0.01f);
  *cloud += *second;
  return cloud;
}

// Exactly 10 % is still accepted. The unreachable points are missing from both lists, yet remain
// in the cloud.
TEST(Prep, LosingTenPercentToOrientationIsAccepted) {
  PointCloudPtr cloud = patchWithSecondPatch(100);  // 100 of 1000
  const PrepResult r = runPrep(cloud);
  EXPECT_EQ(cloud->size(), 1000u);
  EXPECT_EQ(r.distancePoints.size(), 900u);
  EXPECT_EQ(r.meshPoints.size(), 900u);
}

TEST(Prep, LosingMoreThanTenPercentToOrientationIsRefused) {
  // 110 / 1010 is 10.89 %, printed as 10.9 %.
  PointCloudPtr cloud = patchWithSecondPatch(110);  // 110 of 1010
  const PointCloud original = *cloud;
  OrientedPoints mesh, distances;
  std::string message;
  ::testing::internal::CaptureStdout();
  try {
    prep(cloud, mesh, distances, PrepSettings());
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(message.find("Kelvora Prep: the normals of 10.9 % of the mesh points (110 of 1010) "
                         "could not be oriented"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("remove outliers first or analyse the patches separately"),
            std::string::npos);
  // Nothing of the failed call reaches the caller.
  EXPECT_TRUE(sameContent(*cloud, original));
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(distances.empty());
}

TEST(Prep, SpikeAboveTheSurfaceIsRefusedUnlessOutliersAreRemoved) {
  // The spike is the highest point and comes last; the orientation starting
  // there reaches nothing else (see the normal estimation tests).
  PointCloudPtr spiked = flatPatch(20, 20);
  spiked->push_back(makePoint(0.0095f, 0.0095f, 0.05f));
  // A deep copy for the second half of the test, since the first call works on the spiked cloud
  // itself.
  PointCloudPtr kept(new PointCloud(*spiked));

  OrientedPoints mesh, distances;
  ::testing::internal::CaptureStdout();
  try {
    prep(spiked, mesh, distances, PrepSettings());
    ADD_FAILURE() << "the spike was accepted";
  } catch (const std::runtime_error& e) {
    // Orientation reaches only the spike, so the 400 patch points are the ones lost: 400 / 401 is
    // 99.75 %, printed as 99.8 %.
    EXPECT_NE(std::string(e.what()).find("99.8 % of the mesh points (400 of 401)"),
              std::string::npos)
        << e.what();
  }
  ::testing::internal::GetCapturedStdout();

  PrepSettings settings;
  settings.removeOutliers = true;
  const PrepResult r = runPrep(kept, settings);
  EXPECT_EQ(r.distancePoints.size(), 400u);
  EXPECT_EQ(r.meshPoints.size(), 400u);
}

}  // namespace
