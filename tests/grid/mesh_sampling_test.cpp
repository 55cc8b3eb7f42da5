/*
 * Checks the sampling of a triangle mesh on a regular lattice by vertical probes. The point cloud
 * passed in supplies the footprint and is then overwritten with the lattice, so tests that need
 * the input again work on a copy. A probe that meets the mesh in exactly one point yields that
 * height; no hit or several hits yield the marker. Expected results come from hand-made triangles,
 * from a closed-triangle count in the plane, and from an independent AABB tree query over random
 * and reconstructed meshes. The remaining tests fix the lattice size and origin, the refused
 * inputs and the printed progress.
 */
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <boost/iterator/function_output_iterator.hpp>
#include <gtest/gtest.h>
#include <pcl/common/common.h>
#include <pcl/exceptions.h>

#include "kelvora/grid.h"
#include "support/fixtures.h"

namespace {

using Facet = std::array<std::size_t, 3>;
using Point2 = Kernel::Point_2;
using Triangle = std::array<Point3, 3>;

// The facets index into points. CGAL requires a soup that forms a valid polygon mesh, so an edge
// may belong to at most two facets and neighbours must be oriented consistently.
SurfaceMesh meshFromSoup(const std::vector<Point3>& points, const std::vector<Facet>& facets) {
  SurfaceMesh mesh;
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, mesh);
  return mesh;
}

// Each triangle with its own three vertices, so every one becomes a facet.
SurfaceMesh meshOfTriangles(const std::vector<Triangle>& triangles) {
  // Sharing corners between overlapping or folded triangles could put more than two facets on an
  // edge, which a halfedge mesh cannot hold. Separate corners avoid that, and a probe on a common
  // edge still meets both facets.
  std::vector<Point3> points;
  std::vector<Facet> facets;
  for (const Triangle& t : triangles) {
    // Taken before the insertion, so the second triangle refers to points 3, 4 and 5.
    const std::size_t first = points.size();
    points.insert(points.end(), t.begin(), t.end());
    facets.push_back({first, first + 1, first + 2});
  }
  return meshFromSoup(points, facets);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

PointCloudPtr cloudOf(const std::vector<std::array<float, 2>>& xy) {
  PointCloudPtr cloud(new PointCloud);
  // push_back leaves an unorganised cloud of height 1. Two opposite corners are enough to set a
  // footprint.
  for (const auto& p : xy) cloud->push_back(fixtures::makePoint(p[0], p[1], 0.0f));
  return cloud;
}

// The probe as an AABB tree query over the mesh's faces: exactly one point
// intersection gives its height, anything else the marker.
std::vector<float> aabbReferenceHeights(const SurfaceMesh& mesh, double xmin, double ymin,
                                        double spacing, int nx, int ny) {
  using Primitive = CGAL::AABB_face_graph_triangle_primitive<SurfaceMesh>;
  using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>>;
  using Segment3 = Kernel::Segment_3;
  using Hit = Tree::Intersection_and_primitive_id<Segment3>::Type;
  Tree tree(faces(mesh).first, faces(mesh).second, mesh);
  tree.build();
  std::vector<float> heights(static_cast<std::size_t>(nx) * ny);
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      // The probe position stays in double. Rounded to float, as the stored cloud coordinates are,
      // it could slip off an edge and change the number of hits.
      const double x = i * spacing + xmin;
      const double y = j * spacing + ymin;
      int points = 0;
      double z = 0.0;
      tree.all_intersections(Segment3(Point3(x, y, -1.0), Point3(x, y, 1.0)),
                             boost::make_function_output_iterator([&](const Hit& hit) {
                               // A probe lying in the plane of a vertical triangle intersects it
                               // in a segment, not a point, and is not counted. A probe through a
                               // shared edge counts once for each adjoining face.
                               if (const Point3* p = boost::get<Point3>(&hit.first)) {
                                 ++points;
                                 z = p->z();
                               }
                             }));
      heights[static_cast<std::size_t>(j) * nx + i] = points == 1 ? static_cast<float>(z) : 1.0f;
    }
  }
  return heights;
}

// Overlapping, folded and vertical triangles with corners on a 1/16 raster, so
// many probes pass exactly through vertices and edges; some reach beyond the
// probe's height range. `slivers` makes them long and thin across the area.
SurfaceMesh randomTriangleMesh(unsigned seed, int count, bool slivers) {
  // The random sequence repeats for a given seed, but the standard distributions may differ
  // between library implementations. Tests should compare with the reference and not with fixed
  // heights.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> raster(0, 32);     // x, y in sixteenths on [0, 2]
  // Heights reach from -1.25 to 1.25, while the probes span -1 to 1. Sixteenths and sixty-fourths
  // are exact in binary, so corners meet the probes without rounding.
  std::uniform_int_distribution<int> height(-80, 80);  // z in sixty-fourths
  std::uniform_int_distribution<int> step(-1, 1);
  std::uniform_int_distribution<int> kind(0, 4);
  const auto coordinate = [&] { return raster(rng) / 16.0; };
  const auto z = [&] { return height(rng) / 64.0; };
  std::vector<Triangle> triangles;
  while (static_cast<int>(triangles.size()) < count) {
    const Point3 a(coordinate(), coordinate(), z());
    const Point3 b(coordinate(), coordinate(), z());
    Point3 c(coordinate(), coordinate(), z());
    if (slivers) {
      // The third corner stays within one raster step of the second in x and y, which makes a
      // needle when the first corner is far away.
      c = Point3(b.x() + step(rng) / 16.0, b.y() + step(rng) / 16.0, z());
    } else if (kind(rng) == 0) {
      c = Point3(a.x(), a.y(), z());  // vertical
    }
    // Degenerate triples are discarded and drawn again, so the loop runs until count proper
    // triangles exist.
    if (!CGAL::collinear(a, b, c)) triangles.push_back({a, b, c});
  }
  return meshOfTriangles(triangles);
}

// Flat mesh at height 0.2 over [0, 2]^2: squares of 0.5, each cut along a
// diagonal whose direction alternates.
std::vector<Triangle> flatTriangles() {
  std::vector<Triangle> triangles;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const Point3 p00(0.5 * i, 0.5 * j, 0.2), p10(0.5 * (i + 1), 0.5 * j, 0.2);
      const Point3 p01(0.5 * i, 0.5 * (j + 1), 0.2), p11(0.5 * (i + 1), 0.5 * (j + 1), 0.2);
      // Even squares are cut from p00 to p11, odd ones from p10 to p01.
      if ((i + j) % 2 == 0) {
        triangles.push_back({p00, p10, p11});
        triangles.push_back({p00, p11, p01});
      } else {
        triangles.push_back({p00, p10, p01});
        triangles.push_back({p10, p11, p01});
      }
    }
  }
  return triangles;
}

// Accepts q unless it lies strictly on the outer side of an edge, so points on edges and corners
// are inside. Comparing with the triangle's own orientation makes the test work for either
// winding. The triangle must have area in x and y.
bool inClosedTriangle(const Triangle& t, const Point2& q) {
  const Point2 a(t[0].x(), t[0].y()), b(t[1].x(), t[1].y()), c(t[2].x(), t[2].y());
  const auto side = CGAL::orientation(a, b, c);
  return CGAL::orientation(a, b, q) != -side && CGAL::orientation(b, c, q) != -side &&
         CGAL::orientation(c, a, q) != -side;
}

TEST(SamplePointsFromMesh, FlatMeshHasMarkersExactlyOnSharedEdgesAndVertices) {
  const std::vector<Triangle> triangles = flatTriangles();
  PointCloudPtr cloud = cloudOf({{0.0f, 0.0f}, {2.0f, 2.0f}});
  std::vector<double> gridInfo;
  samplePointsFromMesh(cloud, meshOfTriangles(triangles), 0.125, gridInfo);
  ASSERT_EQ(cloud->width, 17u);
  ASSERT_EQ(cloud->height, 17u);

  int single = 0, shared = 0;
  for (int j = 0; j < 17; ++j) {
    for (int i = 0; i < 17; ++i) {
      const Point2 q(0.125 * i, 0.125 * j);
      // Of the 289 probes, 145 touch two or more triangles: 93 on the inner grid lines, 48 on
      // diagonals within the squares and 4 at the outer corners, where a diagonal ends. The other
      // 144 touch one. The mesh covers the whole area, so zero does not occur.
      int covering = 0;
      for (const Triangle& t : triangles) covering += inClosedTriangle(t, q) ? 1 : 0;
      const float z = cloud->at(i, j).z;
      if (covering == 1) {
        ++single;
        EXPECT_FLOAT_EQ(z, 0.2f) << i << ", " << j;
      } else {
        ++shared;
        EXPECT_EQ(z, kMissingHeight) << i << ", " << j;
      }
    }
  }
  EXPECT_GT(single, 100);
  EXPECT_GT(shared, 50);
  EXPECT_FLOAT_EQ(cloud->at(1, 3).z, 0.2f);          // inside a triangle
  EXPECT_FLOAT_EQ(cloud->at(2, 0).z, 0.2f);          // on a border edge
  EXPECT_EQ(cloud->at(4, 2).z, kMissingHeight);      // on a shared vertical edge
  EXPECT_EQ(cloud->at(2, 2).z, kMissingHeight);      // on a diagonal
  EXPECT_EQ(cloud->at(8, 8).z, kMissingHeight);      // on an inner vertex
}

TEST(SamplePointsFromMesh, SingleProbeOutcomes) {
  const float marker = kMissingHeight;
  // The probe of cell (2, 2) stands at x = y = 1.
  const Triangle horizontal{Point3(0.6, 0.6, 0.3), Point3(1.6, 0.7, 0.3), Point3(0.7, 1.6, 0.3)};
  const Triangle lower{Point3(0.6, 0.6, -0.4), Point3(1.6, 0.7, -0.4), Point3(0.7, 1.6, -0.4)};
  // Stands in the plane x = 1 and contains the probe from z = -0.5 to 0.5, so the overlap is a
  // segment.
  const Triangle vertical{Point3(1, 0.6, -0.5), Point3(1, 1.4, -0.5), Point3(1, 1, 0.5)};
  const Triangle above{Point3(0.6, 0.6, 1.5), Point3(1.6, 0.7, 1.5), Point3(0.7, 1.6, 1.5)};
  const Triangle below{Point3(0.6, 0.6, -1.5), Point3(1.6, 0.7, -1.5), Point3(0.7, 1.6, -1.5)};
  // At x = y = 1 the height is 0.1 + 0.2 + 0.1 = 0.4.
  const auto plane = [](double x, double y) { return Point3(x, y, 0.1 + 0.2 * x + 0.1 * y); };
  const Triangle tilted{plane(0.6, 0.6), plane(1.6, 0.7), plane(0.7, 1.6)};
  struct Case {
    const char* name;
    std::vector<Triangle> triangles;
    float z;
  };
  const std::vector<Case> cases{
      {"no mesh", {}, marker},
      {"one horizontal triangle", {horizontal}, 0.3f},
      {"probe in a vertical triangle's plane is not a hit", {horizontal, vertical}, 0.3f},
      {"two layers", {horizontal, lower}, marker},
      {"above the probe", {above}, marker},
      {"below the probe", {below}, marker},
      {"tilted triangle", {tilted}, 0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointCloudPtr cloud = cloudOf({{0.0f, 0.0f}, {2.0f, 2.0f}});
    std::vector<double> gridInfo;
    samplePointsFromMesh(cloud, meshOfTriangles(c.triangles), 0.5, gridInfo);
    ASSERT_EQ(cloud->size(), 25u);
    EXPECT_NEAR(cloud->at(2, 2).z, c.z, 1e-6);
  }
}

TEST(SamplePointsFromMesh, AgreesWithAnAabbTreeQuery) {
  struct Case {
    const char* name;
    SurfaceMesh mesh;
    PointCloudPtr cloud;
    double spacing;
  };
  PointCloudPtr patch = fixtures::scatteredSurface(24, 24, 0.0005, [](double x, double y) {
    return 0.00005 * std::sin(700.0 * x) * std::cos(500.0 * y);
  });
  PointCloudPtr square = cloudOf({{0.0f, 0.0f}, {2.0f, 2.0f}});
  std::vector<Case> cases;
  // The spacing 0.0625 equals the 1/16 raster of the corners, so each of the 33 x 33 probes stands
  // on a raster position and vertex and edge hits are frequent.
  cases.push_back({"overlapping, folded and vertical", randomTriangleMesh(11, 150, false), square,
                   0.0625});
  cases.push_back({"long slivers", randomTriangleMesh(12, 400, true), square, 0.0625});
  cases.push_back({"reconstructed surface", denseMesh(patch), patch, 0.0002});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The points are copied, not just the pointer: sampling overwrites its cloud, and two cases
    // share the same square. The bounds below must also be read before the call.
    PointCloudPtr cloud(new PointCloud(*c.cloud));
    pcl::PointXYZRGBA lower, upper;
    pcl::getMinMax3D(*cloud, lower, upper);
    std::vector<double> gridInfo;
    samplePointsFromMesh(cloud, c.mesh, c.spacing, gridInfo);
    const int nx = static_cast<int>(cloud->width), ny = static_cast<int>(cloud->height);
    const std::vector<float> expected =
        aabbReferenceHeights(c.mesh, lower.x, lower.y, c.spacing, nx, ny);
    int mismatches = 0, hits = 0;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      // Exact float equality is intended, as both sides should round the same intersection to the
      // same value.
      mismatches += cloud->points[k].z == expected[k] ? 0 : 1;
      hits += expected[k] == kMissingHeight ? 0 : 1;
    }
    EXPECT_EQ(mismatches, 0);
    // Both outcomes occur often enough for the comparison to mean something.
    EXPECT_GT(hits, static_cast<int>(expected.size()) / 20);
    // Hits must lie between 5 and 95 percent. For the 1089 probes of the square that means from 55
    // to 1033.
    EXPECT_LT(hits, static_cast<int>(expected.size()) * 19 / 20);
  }
}

TEST(SamplePointsFromMesh, LatticeSizeFromTheFootprint) {
  struct Case {
    const char* name;
    std::vector<std::array<float, 2>> xy;
    double spacing;
    std::uint32_t nx, ny;
  };
  const std::vector<Case> cases{
      {"ceil(10.1) + 1 by ceil(5.0) + 1", {{0.0f, 0.0f}, {0.0101f, 0.0050f}}, 0.001, 12, 6},
      {"single column", {{0.3f, 0.0f}, {0.3f, 0.0101f}}, 0.001, 1, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointCloudPtr cloud = cloudOf(c.xy);
    std::vector<double> gridInfo{42.0};
    samplePointsFromMesh(cloud, SurfaceMesh(), c.spacing, gridInfo);
    // The call appends to gridInfo, so the 42 stays in front. The next two entries are the largest
    // x and y, not the extents: the single column gives 0.3 although its extent in x is zero.
    EXPECT_EQ(gridInfo, (std::vector<double>{42.0, c.xy[1][0], c.xy[1][1], static_cast<double>(c.nx),
                                             static_cast<double>(c.ny)}));
    EXPECT_EQ(cloud->width, c.nx);
    EXPECT_EQ(cloud->height, c.ny);
    EXPECT_EQ(cloud->size(), static_cast<std::size_t>(c.nx) * c.ny);
    EXPECT_FALSE(cloud->is_dense);
    for (const auto& p : cloud->points) ASSERT_EQ(p.z, kMissingHeight);
  }
}

TEST(SamplePointsFromMesh, LatticeStartsAtTheCloudMinimum) {
  // The smallest x and the smallest y come from different points, so the lattice corner (0.3125,
  // -0.4375) is no point of the cloud. The y extent 0.5625 / 0.25 = 2.25 rounds up to 3 steps,
  // hence 4 rows, the last one lying beyond the cloud.
  PointCloudPtr cloud = cloudOf({{0.3125f, 0.125f}, {1.3125f, -0.4375f}, {0.5f, 0.0f}});
  std::vector<double> gridInfo;
  samplePointsFromMesh(cloud, SurfaceMesh(), 0.25, gridInfo);
  ASSERT_EQ(cloud->width, 5u);
  ASSERT_EQ(cloud->height, 4u);
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 5; ++i) {
      const pcl::PointXYZRGBA& p = cloud->at(i, j);
      EXPECT_EQ(p.x, static_cast<float>(i * 0.25 + 0.3125));
      EXPECT_EQ(p.y, static_cast<float>(j * 0.25 - 0.4375));
      // The fourth coordinate is PCL's homogeneous 1, and the colour is opaque black.
      EXPECT_EQ(p.data[3], 1.0f);
      EXPECT_EQ(p.rgba, 0xFF000000u);
    }
  }
}

TEST(SamplePointsFromMesh, SingleRowRaisesTheUnorganisedCloudError) {
  // Equal y values give one row, and PCL refuses at(column, row) on a cloud of height 1.
  PointCloudPtr cloud = cloudOf({{0.0f, 0.5f}, {0.01f, 0.5f}});
  std::vector<double> gridInfo;
  try {
    samplePointsFromMesh(cloud, SurfaceMesh(), 0.001, gridInfo);
    FAIL() << "no exception";
  } catch (const pcl::UnorganizedPointCloudException& e) {
    EXPECT_TRUE(contains(e.what(), "Can't use 2D indexing with an unorganized point cloud"))
        << e.what();
  }
}

TEST(SamplePointsFromMesh, RefusesUnusableInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  PointCloudPtr normal = cloudOf({{0.0f, 0.0f}, {0.01f, 0.01f}});
  PointCloudPtr noFinitePoint = cloudOf({{nan, 0.0f}, {0.0f, nan}});
  // PCL's bounds search skips its check for non-finite coordinates when is_dense is true, so the
  // flag has to match the NaN points.
  noFinitePoint->is_dense = false;
  PointCloudPtr wide = cloudOf({{0.0f, 0.0f}, {1.0f, 1.0f}});
  struct Case {
    const char* name;
    PointCloudPtr cloud;
    double spacing;
    const char* text;
  };
  const std::vector<Case> cases{
      {"empty cloud", PointCloudPtr(new PointCloud), 0.001, "no finite point"},
      {"no finite point", noFinitePoint, 0.001, "no finite point"},
      {"zero spacing", normal, 0.0, "spacing must be positive and finite"},
      {"negative spacing", normal, -0.001, "spacing must be positive and finite"},
      {"NaN spacing", normal, std::nan(""), "spacing must be positive and finite"},
      {"infinite spacing", normal, inf, "spacing must be positive and finite"},
      {"too many cells", wide, 0.0001, "10001 x 10001 cells is too large; use a larger grid step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointCloudPtr cloud(new PointCloud(*c.cloud));
    std::vector<double> gridInfo;
    try {
      samplePointsFromMesh(cloud, SurfaceMesh(), c.spacing, gridInfo);
      // ADD_FAILURE records the failure and lets the loop go on, whereas FAIL would return and
      // skip the remaining cases.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Kelvora ", 0), 0u) << e.what();
      EXPECT_TRUE(contains(e.what(), c.text)) << e.what();
    }
    // A refused call must leave its arguments as they were: nothing appended to gridInfo and the
    // same number of points in the cloud.
    EXPECT_TRUE(gridInfo.empty());
    EXPECT_EQ(cloud->size(), c.cloud->size());
  }
}

TEST(SamplePointsFromMesh, ProgressLines) {
  PointCloudPtr cloud = cloudOf({{0.0f, 0.0f}, {0.0101f, 0.0050f}});
  std::vector<double> gridInfo;
  testing::internal::CaptureStdout();
  samplePointsFromMesh(cloud, SurfaceMesh(), 0.001, gridInfo);
  // The start line reports the 2 input points, the end line the 12 x 6 = 72 lattice cells.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "samplePointsFromMesh start size: 2\n"
            "samplePointsFromMesh parallel for start\n"
            "samplePointsFromMesh parallel for end\n"
            "samplePointsFromMesh end size: 72\n");
}

}  // namespace
