/*
 * Runs createDenseGridPointCloud on synthetic clouds and checks the regular height grid, the
 * printed text, the OFF file written and the triangulations refused. In one path the function
 * meshes a wavy, tilted patch itself; in the other it samples a triangulation given over a tilted
 * lattice. The grid replaces the cloud through the caller's pointer, so whatever a test needs from
 * the input is copied or derived before buildGrid runs. Expected values come from separate calls
 * to the levelling, sampling and cropping functions, or from the plane's formula.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <pcl/common/common.h>
#include <pcl/common/io.h>

#include "kelvora/conditioning.h"
#include "kelvora/files.h"
#include "kelvora/grid.h"
#include "support/file_settings.h"
#include "support/fixtures.h"

namespace {

using fixtures::ScopedFileSettings;

using Triangulation = boost::shared_ptr<pcl::PolygonMesh>;

constexpr double kSpacing = 0.0005;
constexpr double kWaveAmplitude = 0.00005;


// A wavy 20 mm x 15 mm patch, tilted in space, points about 0.5 mm apart,
// with a 4 mm wide gap in the middle that the mesh cannot close with small
// triangles, so the grid gets an interior hole to fill.
PointCloudPtr wavyTiltedPatchWithGap() {
  PointCloudPtr patch = fixtures::scatteredSurface(
      40, 30, 0.0005,
      [](double x, double y) { return kWaveAmplitude * std::sin(600.0 * x) * std::cos(400.0 * y); },
      0.3);
  PointCloudPtr cloud(new PointCloud);
  for (const auto& p : patch->points) {
    if (std::hypot(p.x - 0.0095, p.y - 0.0075) > 0.002) cloud->push_back(p);
  }
  return cloud;
}

int markerCount(const PointCloud& grid) {
  int count = 0;
  for (const auto& p : grid.points) count += p.z == kMissingHeight ? 1 : 0;
  return count;
}

// Regular lattice of a plane tilted in space, as an unorganised cloud.
constexpr int kLatticeX = 12;
constexpr int kLatticeY = 10;
constexpr double kLatticeStep = 0.001;
double tiltedPlaneHeight(double x, double y) { return 0.2 * x - 0.1 * y + 0.003; }

PointCloudPtr tiltedLattice() {
  PointCloudPtr cloud = fixtures::makeGrid(kLatticeX, kLatticeY, kLatticeStep, tiltedPlaneHeight);
  // Flattening to one row drops the organised layout but keeps the point order, so lattice node
  // (i, j) is still point j * 12 + i, which latticeTriangulation relies on.
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  return cloud;
}

pcl::Vertices polygon(std::vector<int> indices) {
  pcl::Vertices v;
  v.vertices.assign(indices.begin(), indices.end());
  return v;
}

// Two counter-clockwise triangles per lattice square; with `withHole` the
// squares (5, 4) and (6, 4) are left open.
Triangulation latticeTriangulation(bool withHole = false) {
  Triangulation mesh(new pcl::PolygonMesh);
  for (int j = 0; j + 1 < kLatticeY; ++j) {
    for (int i = 0; i + 1 < kLatticeX; ++i) {
      if (withHole && j == 4 && (i == 5 || i == 6)) continue;
      // Row-major index of the square's first node. Square (5, 4) has k = 53 and would give (53,
      // 54, 65) and (54, 66, 65). The two triangles run along their shared edge 54-65 in opposite
      // directions, as a consistently oriented surface needs.
      const int k = j * kLatticeX + i;
      mesh->polygons.push_back(polygon({k, k + 1, k + kLatticeX}));
      mesh->polygons.push_back(polygon({k + 1, k + kLatticeX + 1, k + kLatticeX}));
    }
  }
  return mesh;
}
constexpr int kLatticeTriangles = 2 * (kLatticeX - 1) * (kLatticeY - 1);

std::string buildGrid(PointCloudPtr& cloud, Triangulation triangulation, bool useGivenMesh) {
  ::testing::internal::CaptureStdout();
  try {
    createDenseGridPointCloud(cloud, kSpacing, triangulation, useGivenMesh);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // The capture has to be ended before rethrowing, because googletest allows one stdout capture
    // at a time and the next one would abort the run.
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// Marker cells the hole filling started with, read from its first count line.
int missingBeforeFilling(const std::string& output) {
  const std::string line = "checkForMissingPoints: Nbr of missing points: ";
  const auto at = output.find(line);
  // stoi reads the digits and stops at the line end. Without the line the result is -1, which
  // fails a check for more than zero just as a real count of 0 does.
  return at == std::string::npos ? -1 : std::stoi(output.substr(at + line.size()));
}

// Checks for an organised grid with no markers left and neighbours one spacing apart. An ASSERT in
// here returns from this helper only, so the calling test still goes on to its own checks.
void expectHoleFreeLattice(const PointCloud& grid) {
  ASSERT_GT(grid.height, 1u);
  ASSERT_EQ(grid.size(), static_cast<std::size_t>(grid.width) * grid.height);
  EXPECT_FALSE(grid.is_dense);
  for (int j = 0; j < static_cast<int>(grid.height); ++j) {
    for (int i = 0; i < static_cast<int>(grid.width); ++i) {
      const auto& p = grid.at(i, j);
      ASSERT_TRUE(std::isfinite(p.z)) << i << ", " << j;
      ASSERT_NE(p.z, kMissingHeight) << i << ", " << j;
      if (i > 0) {
        EXPECT_NEAR(p.x - grid.at(i - 1, j).x, kSpacing, 1e-6);
      }
      if (j > 0) {
        EXPECT_NEAR(p.y - grid.at(i, j - 1).y, kSpacing, 1e-6);
      }
    }
  }
}

// Lattice the sampling lays over a levelled cloud: lower corner and counts.
struct Lattice {
  float xmin, ymin;
  int nx, ny;
};

Lattice latticeOver(const PointCloud& levelled) {
  pcl::PointXYZRGBA lower, upper;
  pcl::getMinMax3D(levelled, lower, upper);
  const auto count = [](float from, float to) {
    // The extent is subtracted in float, divided in double and rounded up, and one is added for
    // the node at the start. An extent of 0.0102 gives 20.4, so 21 intervals and 22 nodes.
    return static_cast<int>(std::ceil(static_cast<double>(to - from) / kSpacing) + 1.0);
  };
  return {lower.x, lower.y, count(lower.x, upper.x), count(lower.y, upper.y)};
}

TEST(CreateDenseGridPointCloud, BuildsAHoleFreeLevelledGridInsideTheLattice) {
  // Which border facets the meshing keeps may vary, so the cropped size is
  // checked against the lattice rather than against a second run.
  ScopedFileSettings settings(false);
  PointCloudPtr cloud = wavyTiltedPatchWithGap();
  PointCloudPtr levelled(new PointCloud);
  pcl::copyPointCloud(*cloud, *levelled);
  ::testing::internal::CaptureStdout();
  // Levelling a copy gives the frame in which the lattice is expected, so its corner and counts
  // are known before the original cloud is replaced.
  formRemovalPlane(levelled);
  ::testing::internal::GetCapturedStdout();
  const Lattice lattice = latticeOver(*levelled);

  const std::string output = buildGrid(cloud, nullptr, false);
  EXPECT_EQ(output.rfind("createDenseGridPointCloud Start  \n", 0), 0u);
  const std::string endLine = "createDenseGridPointCloud end  \n";
  EXPECT_EQ(output.substr(output.size() - endLine.size()), endLine);
  EXPECT_NE(output.find("samplePointsFromMesh end size: " +
                        std::to_string(lattice.nx * lattice.ny) + "\n"),
            std::string::npos);
  EXPECT_GT(missingBeforeFilling(output), 0) << "the gap should leave cells to fill";

  expectHoleFreeLattice(*cloud);
  // Offset of the cropped corner from the lattice corner, in cells. It must be a whole number,
  // since cropping may drop rows and columns but not shift nodes; the tolerance of 1e-3 cells is
  // 0.5 micrometres.
  const double firstColumn = (cloud->at(0, 0).x - lattice.xmin) / kSpacing;
  const double firstRow = (cloud->at(0, 0).y - lattice.ymin) / kSpacing;
  EXPECT_NEAR(firstColumn, std::round(firstColumn), 1e-3);
  EXPECT_NEAR(firstRow, std::round(firstRow), 1e-3);
  EXPECT_LE(std::lround(firstColumn) + cloud->width, lattice.nx);
  EXPECT_LE(std::lround(firstRow) + cloud->height, lattice.ny);
  // Levelled: what is left is the wave (and extrapolation across the gap),
  // not the 0.3 rad tilt, which spans millimetres.
  for (const auto& p : cloud->points) EXPECT_LT(std::fabs(p.z), 0.0005);
}

TEST(CreateDenseGridPointCloud, GivenTriangulationIsSampledInTheCloudsOwnFrame) {
  ScopedFileSettings settings(false);
  PointCloudPtr cloud = tiltedLattice();
  const Triangulation triangulation = latticeTriangulation(true);

  // The same facets through the polygon-soup conversion, sampled and cropped.
  std::vector<Point3> points;
  for (const auto& p : cloud->points) points.emplace_back(p.x, p.y, p.z);
  std::vector<std::vector<std::size_t>> facets;
  for (const auto& polygon : triangulation->polygons) {
    facets.emplace_back(polygon.vertices.begin(), polygon.vertices.end());
  }
  SurfaceMesh mesh;
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, mesh);
  PointCloudPtr reference(new PointCloud);
  pcl::copyPointCloud(*cloud, *reference);
  std::vector<double> gridInfo;
  ::testing::internal::CaptureStdout();
  samplePointsFromMesh(reference, mesh, kSpacing, gridInfo);
  cropPointCloud(reference, gridInfo);
  ::testing::internal::GetCapturedStdout();
  // Without a marker in the reference the else branch below would not run, and the filled heights
  // would go unchecked.
  ASSERT_GT(markerCount(*reference), 0) << "the open squares should leave cells to fill";

  buildGrid(cloud, triangulation, true);

  expectHoleFreeLattice(*cloud);
  ASSERT_EQ(cloud->width, reference->width);
  ASSERT_EQ(cloud->height, reference->height);
  for (std::size_t k = 0; k < cloud->size(); ++k) {
    const auto& p = cloud->points[k];
    const auto& sampled = reference->points[k];
    EXPECT_EQ(p.x, sampled.x);
    EXPECT_EQ(p.y, sampled.y);
    // Not levelled: heights follow the plane along the cloud's own z.
    if (sampled.z != kMissingHeight) {
      EXPECT_EQ(p.z, sampled.z);
    } else {
      // A filled cell has no sampled height to compare with, but the input is a plane, so its
      // formula gives the height expected across the opening.
      EXPECT_NEAR(p.z, tiltedPlaneHeight(p.x, p.y), 1e-7) << p.x << ", " << p.y;
    }
  }
}

// [1 if the keyword is "OFF", vertex count, facet count] of an OFF file.
std::vector<long> offCounts(const std::string& path) {
  std::ifstream in(path);
  std::string keyword;
  // If the file cannot be opened, the reads leave these untouched and the result is {0, -1, -1},
  // which cannot be mistaken for real counts.
  long vertices = -1, facets = -1, edges = -1;
  in >> keyword >> vertices >> facets >> edges;
  return {keyword == "OFF" ? 1L : 0L, vertices, facets};
}

TEST(CreateDenseGridPointCloud, WritesOnlyTheMeshItBuiltOrWasGiven) {
  const struct {
    bool useGivenMesh;
    const char* written;
    const char* notWritten;
  } cases[] = {{false, "denseGrid.off", "StlGrid.off"}, {true, "StlGrid.off", "denseGrid.off"}};
  for (const auto& c : cases) {
    // A folder per case keeps the first case's file from being found in the second. The guards are
    // destroyed in reverse order, so the working directory guard goes before the folder.
    fixtures::TempDir folder;
    fixtures::ScopedWorkingDirectory cwd(folder.path());
    ScopedFileSettings settings(true);
    PointCloudPtr cloud = c.useGivenMesh ? tiltedLattice() : wavyTiltedPatchWithGap();
    buildGrid(cloud, c.useGivenMesh ? latticeTriangulation() : nullptr, c.useGivenMesh);
    EXPECT_TRUE(std::filesystem::exists(folder.path() / c.written)) << c.written;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / c.notWritten)) << c.notWritten;
  }
}

TEST(CreateDenseGridPointCloud, FacetsThatCannotBeAddedAreSkipped) {
  fixtures::TempDir folder;
  fixtures::ScopedWorkingDirectory cwd(folder.path());
  ScopedFileSettings settings(true);
  PointCloudPtr cloud = tiltedLattice();
  Triangulation triangulation = latticeTriangulation();
  // A copy and not a reference: the push_back calls below can reallocate polygons, which would
  // leave a reference dangling.
  const auto first = triangulation->polygons.front().vertices;
  // Indices past the third are ignored, even out of range.
  triangulation->polygons.back().vertices.push_back(1000000);
  triangulation->polygons.push_back(polygon({first[0], first[1], first[2]}));  // again
  triangulation->polygons.push_back(polygon({first[0], first[0], first[1]}));  // repeated vertex
  EXPECT_NO_THROW(buildGrid(cloud, triangulation, true));

  // The facet with the extra index still counts and the two appended ones do not, so the file
  // holds 120 vertices and 2 * 11 * 9 = 198 facets.
  EXPECT_EQ(offCounts(folder.file("StlGrid.off")),
            (std::vector<long>{1, kLatticeX * kLatticeY, kLatticeTriangles}));
}

struct RejectCase {
  const char* name;
  std::function<Triangulation()> make;
};

class RejectedTriangulation : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectedTriangulation, IsRefusedBeforeAnythingIsBuilt) {
  ScopedFileSettings settings(false);
  PointCloudPtr cloud = tiltedLattice();
  const PointCloud original = *cloud;
  try {
    buildGrid(cloud, GetParam().make(), true);
    // FAIL returns from the test, and an exception of another type escapes the handler, so the
    // checks on the cloud below run only after the expected refusal.
    FAIL() << "expected an exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Kelvora ", 0), 0u) << error.what();
  }
  ASSERT_EQ(cloud->size(), original.size());
  EXPECT_EQ(cloud->height, 1u);
  for (std::size_t k = 0; k < cloud->size(); ++k) {
    EXPECT_EQ(cloud->points[k].z, original.points[k].z);
  }
}

Triangulation withExtraPolygon(std::vector<int> indices) {
  Triangulation mesh = latticeTriangulation();
  mesh->polygons.push_back(polygon(std::move(indices)));
  return mesh;
}

// Valid indices are 0 to 119, so 12 * 10 = 120 is the first one out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedTriangulation,
    ::testing::Values(
        RejectCase{"EmptyHandle", [] { return Triangulation(); }},
        RejectCase{"TwoIndices", [] { return withExtraPolygon({0, 1}); }},
        RejectCase{"IndexAtPointCount",
                   [] { return withExtraPolygon({0, 1, kLatticeX * kLatticeY}); }},
        RejectCase{"NegativeIndex", [] { return withExtraPolygon({0, -1, 2}); }}),
    [](const ::testing::TestParamInfo<RejectCase>& param) { return param.param.name; });

}  // namespace
