#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <gtest/gtest.h>

#include "kelvora/files.h"
#include "kelvora/grid.h"
#include "support/file_settings.h"
#include "support/fixtures.h"

namespace {

using fixtures::ScopedFileSettings;

using Facet = std::array<std::size_t, 3>;

SurfaceMesh meshFromSoup(const std::vector<Point3>& points, const std::vector<Facet>& facets) {
  SurfaceMesh mesh;
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, mesh);
  return mesh;
}


// The file's non-blank lines with their fields joined by single blanks (the
// writer pads some separators).
std::vector<std::string> nonEmptyLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string joined;
    for (std::string field; fields >> field;) joined += (joined.empty() ? "" : " ") + field;
    if (!joined.empty()) lines.push_back(joined);
  }
  return lines;
}

// Vertices used by at least one facet.
std::set<const void*> usedVertices(const SurfaceMesh& mesh) {
  std::set<const void*> used;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    auto h = f->facet_begin();
    do {
      used.insert(&*h->vertex());
    } while (++h != f->facet_begin());
  }
  return used;
}

// Per facet, in facet order, the vertex numbers (mesh vertex order) met
// walking from the vertex of its reference halfedge.
std::vector<std::vector<std::size_t>> facetVertexIds(const SurfaceMesh& mesh) {
  std::map<const void*, std::size_t> ids;
  std::size_t next = 0;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v) ids[&*v] = next++;
  std::vector<std::vector<std::size_t>> facets;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    std::vector<std::size_t> walk;
    auto h = f->halfedge();
    do {
      walk.push_back(ids.at(&*h->vertex()));
    } while ((h = h->next()) != f->halfedge());
    facets.push_back(walk);
  }
  return facets;
}

// A gently waved 10 mm x 10 mm patch, points about 0.5 mm apart.
PointCloudPtr wavyPatch() {
  return fixtures::scatteredSurface(20, 20, 0.0005, [](double x, double y) {
    return 0.00005 * std::sin(700.0 * x) * std::cos(500.0 * y);
  });
}

TEST(SurfaceMeshingDistance, IsEuclideanInDoublePrecision) {
  EXPECT_DOUBLE_EQ(distance(Point3(1, 2, 3), Point3(4, 6, 15)), 13.0);
  EXPECT_DOUBLE_EQ(distance(Point3(-1e-4, 0, 0), Point3(0, 0, 0)), 1e-4);
}

// One triangle whose walk from the reference halfedge runs A -> B -> C with a
// right angle at B, so the measure is exactly |AB| + |BC| = 2 * leg.
SurfaceMesh rightAngleAtWalkMiddle(double leg) {
  SurfaceMesh mesh = meshFromSoup({Point3(0, 0, 0), Point3(1, 0, 0), Point3(0, 1, 0)}, {{0, 1, 2}});
  const auto h = mesh.facets_begin()->halfedge();
  h->vertex()->point() = Point3(leg, 0, 0);
  h->next()->vertex()->point() = Point3(0, 0, 0);
  h->next()->next()->vertex()->point() = Point3(0, leg, 0);
  return mesh;
}

TEST(DeleteLargeTriangles, ThresholdIsStrict) {
  const double atThreshold = 0.001;
  const double justAbove = std::nextafter(atThreshold, 1.0);
  // sqrt(d * d) == d in binary floating point, so the sum is exactly 2 * leg.
  ASSERT_EQ(distance(Point3(atThreshold, 0, 0), Point3(0, 0, 0)) +
                distance(Point3(0, 0, 0), Point3(0, atThreshold, 0)),
            0.002);

  struct Case {
    double leg;
    std::size_t facetsLeft;
  };
  for (const Case& c : {Case{atThreshold, 1}, Case{justAbove, 0}}) {
    SCOPED_TRACE(c.leg);
    EXPECT_EQ(deleteLargeTriangles(rightAngleAtWalkMiddle(c.leg)).size_of_facets(), c.facetsLeft);
  }
}

TEST(DeleteLargeTriangles, MeasureDependsOnTheReferenceHalfedge) {
  // |AB| = 0.9 mm, |BC| ~ 0.906 mm, closing edge |CA| ~ 1.8 mm: only the walk
  // that leaves out the long side stays below 2 mm.
  const Point3 a(0.0009, 0, 0), b(0, 0, 0), c(-0.0009, 0.0001, 0);
  for (int shift = 0; shift < 3; ++shift) {
    SCOPED_TRACE(shift);
    SurfaceMesh mesh = meshFromSoup({a, b, c}, {{0, 1, 2}});
    auto facet = mesh.facets_begin();
    auto h = facet->halfedge();
    while (h->vertex()->point() != a) h = h->next();
    for (int k = 0; k < shift; ++k) h = h->next();
    facet->set_halfedge(h);
    EXPECT_EQ(deleteLargeTriangles(mesh).size_of_facets(), shift == 0 ? 1u : 0u);
  }
}

TEST(DeleteLargeTriangles, VerticesGoWithTheirLastEdge) {
  // p0..p2 span a small triangle, p3 a large one on the shared edge p1-p2; p4
  // belongs to no facet.
  const std::vector<Point3> small{Point3(0, 0, 0), Point3(0.0005, 0, 0), Point3(0, 0.0005, 0),
                                  Point3(0.003, 0.003, 0), Point3(0.01, 0.01, 0)};
  const std::vector<Point3> large{Point3(0, 0, 0), Point3(0.003, 0, 0), Point3(0, 0.003, 0),
                                  Point3(0.006, 0.006, 0), Point3(0.01, 0.01, 0)};
  const std::vector<Facet> facets{{0, 1, 2}, {2, 1, 3}};
  struct Case {
    const char* name;
    const std::vector<Point3>& points;
    std::size_t vertices, facets, halfedges;
  };
  for (const Case& c : {Case{"small and large", small, 4, 1, 6}, Case{"both large", large, 1, 0, 0}}) {
    SCOPED_TRACE(c.name);
    const SurfaceMesh mesh = deleteLargeTriangles(meshFromSoup(c.points, facets));
    EXPECT_EQ(mesh.size_of_vertices(), c.vertices);
    EXPECT_EQ(mesh.size_of_facets(), c.facets);
    EXPECT_EQ(mesh.size_of_halfedges(), c.halfedges);
    std::set<Point3> left;
    for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v) left.insert(v->point());
    EXPECT_EQ(left.count(c.points[3]), 0u);  // only the large facet used it
    EXPECT_EQ(left.count(c.points[4]), 1u);  // isolated from the start
  }
}

TEST(WriteMeshAsOff, WritesVerticesInOrderIncludingIsolatedOnes) {
  fixtures::TempDir temp;
  SurfaceMesh mesh = meshFromSoup(
      {Point3(0, 0, 0), Point3(0.001, 0, 0), Point3(0, 0.002, 0.123456789), Point3(5, -6, 7)},
      {{0, 1, 2}});
  // Facet lines start at the vertex of the facet's reference halfedge.
  const auto startVertex = mesh.facets_begin()->halfedge()->vertex();
  std::size_t start = 0;
  for (auto v = mesh.vertices_begin(); v != startVertex; ++v) ++start;
  std::ostringstream facetLine;
  facetLine << "3";
  for (std::size_t k = 0; k < 3; ++k) facetLine << ' ' << (start + k) % 3;

  const std::string path = temp.file("mesh.off");
  writeMeshAsOff(mesh, path);
  const std::vector<std::string> expected{"OFF",       "4 1 0",        "0 0 0",
                                          "0.001 0 0", "0 0.002 0.123457", "5 -6 7",
                                          facetLine.str()};
  EXPECT_EQ(nonEmptyLines(path), expected);
}

TEST(WriteMeshAsOff, UnopenableFileIsSilent) {
  fixtures::TempDir temp;
  const SurfaceMesh mesh = meshFromSoup({Point3(0, 0, 0)}, {});
  EXPECT_NO_THROW(writeMeshAsOff(mesh, temp.file("missing/folder/mesh.off")));
}

TEST(DenseMesh, KeepsEveryPointAsVertexInCloudOrder) {
  ScopedFileSettings settings(false, "", "");
  PointCloudPtr cloud = wavyPatch();
  // A repeated position gets a single vertex in the reconstruction, so one of
  // the two copies ends up in no facet.
  cloud->points.insert(cloud->points.begin() + 7, cloud->points[3]);
  cloud->width = static_cast<std::uint32_t>(cloud->size());

  const SurfaceMesh mesh = denseMesh(cloud);
  ASSERT_EQ(mesh.size_of_vertices(), cloud->size());
  EXPECT_GT(mesh.size_of_facets(), cloud->size());  // about two facets per point

  const std::set<const void*> used = usedVertices(mesh);
  std::size_t index = 0;
  std::size_t unused = 0;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v, ++index) {
    const auto& p = cloud->points[index];
    EXPECT_EQ(v->point(), Point3(p.x, p.y, p.z)) << index;
    if (used.count(&*v) == 0) {
      ++unused;
      EXPECT_TRUE(index == 3 || index == 7) << index;
    }
  }
  EXPECT_EQ(unused, 1u);
}

TEST(DenseMesh, NonFinitePointsStayIsolated) {
  ScopedFileSettings settings(false, "", "");
  PointCloudPtr cloud = wavyPatch();
  cloud->points[5].x = std::numeric_limits<float>::quiet_NaN();
  cloud->points[200].z = std::numeric_limits<float>::infinity();
  cloud->is_dense = false;

  const SurfaceMesh mesh = denseMesh(cloud);
  ASSERT_EQ(mesh.size_of_vertices(), cloud->size());
  const std::set<const void*> used = usedVertices(mesh);
  std::size_t index = 0;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v, ++index) {
    EXPECT_EQ(used.count(&*v) == 0, index == 5 || index == 200) << index;
  }
}

TEST(DenseMesh, ProgressLines) {
  ScopedFileSettings settings(false, "", "");
  PointCloudPtr cloud = wavyPatch();
  testing::internal::CaptureStdout();
  denseMesh(cloud);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "denseMesh start size: 400\n"
            "denseMesh  advancing_front_surface_reconstruction start\n"
            "denseMesh  advancing_front_surface_reconstruction end\n"
            "denseMesh  polygon_soup_to_polygon_mesh start\n"
            "denseMesh  polygon_soup_to_polygon_mesh end\n"
            "deleteLargeTriangles start \n"
            "deleteLargeTriangles end \n"
            "denseMesh end\n");
}

TEST(DenseMesh, RemovesFacetsAcrossAGap) {
  ScopedFileSettings settings(false, "", "");
  // Two patches 3 mm apart: whatever bridges them is too large to survive.
  PointCloudPtr cloud = wavyPatch();
  PointCloudPtr right = wavyPatch();
  for (auto& p : right->points) p.x += 0.0125f;
  *cloud += *right;

  const SurfaceMesh mesh = denseMesh(cloud);
  EXPECT_EQ(mesh.size_of_vertices(), cloud->size());
  EXPECT_GT(mesh.size_of_facets(), 0u);
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    const auto h = f->halfedge();
    const Point3& a = h->vertex()->point();
    const Point3& b = h->next()->vertex()->point();
    const Point3& c = h->next()->next()->vertex()->point();
    EXPECT_LE(distance(a, b) + distance(b, c), 0.002);
    const bool leftA = a.x() < 0.011, leftB = b.x() < 0.011, leftC = c.x() < 0.011;
    EXPECT_TRUE(leftA == leftB && leftB == leftC) << "facet bridges the gap";
  }
}

TEST(DenseMesh, WritesTheOffFileOnlyWhenSaving) {
  fixtures::TempDir temp;
  fixtures::ScopedWorkingDirectory cwd(temp.path());
  PointCloudPtr cloud = wavyPatch();
  {
    ScopedFileSettings settings(false, "", "");
    denseMesh(cloud);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  }
  std::filesystem::create_directory(temp.path() / "out");
  ScopedFileSettings settings(true, (temp.path() / "out").string() + "/", "scan_");
  const SurfaceMesh mesh = denseMesh(cloud);
  const std::vector<std::string> lines = nonEmptyLines(temp.file("out/scan_denseGrid.off"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "OFF");
  EXPECT_EQ(lines[1], std::to_string(mesh.size_of_vertices()) + " " +
                          std::to_string(mesh.size_of_facets()) + " 0");
  EXPECT_EQ(lines.size(), 2 + mesh.size_of_vertices() + mesh.size_of_facets());
}

TEST(DenseMesh, SameMeshOnEveryCall) {
  ScopedFileSettings settings(false, "", "");
  // 40 mm x 40 mm, spacing irregular enough for the size filter to remove part
  // of the facets.
  PointCloudPtr cloud = fixtures::scatteredSurface(50, 50, 0.0008, [](double x, double y) {
    return 0.0001 * std::sin(300.0 * x) * std::cos(200.0 * y);
  });
  const std::vector<std::vector<std::size_t>> expected = facetVertexIds(denseMesh(cloud));
  ASSERT_FALSE(expected.empty());

  // Memory kept in use between the calls makes the reconstruction's cells land
  // at other addresses each time.
  std::vector<std::vector<char>> ballast;
  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE(call);
    ballast.emplace_back(std::size_t{3000} << call);
    PointCloudPtr copy(new PointCloud(*cloud));
    const std::vector<std::vector<std::size_t>> facets = facetVertexIds(denseMesh(copy));
    EXPECT_EQ(facets.size(), expected.size());
    EXPECT_TRUE(facets == expected);
  }
}

TEST(DenseMesh, FacetsRunCounterClockwiseSeenFromAbove) {
  ScopedFileSettings settings(false, "", "");
  // Two patches 3 mm apart, so that more than one piece may need turning.
  PointCloudPtr cloud = wavyPatch();
  PointCloudPtr right = wavyPatch();
  for (auto& p : right->points) p.x += 0.0125f;
  *cloud += *right;

  const SurfaceMesh mesh = denseMesh(cloud);
  ASSERT_GT(mesh.size_of_facets(), 0u);
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    const auto h = f->halfedge();
    const Point3& a = h->vertex()->point();
    const Point3& b = h->next()->vertex()->point();
    const Point3& c = h->next()->next()->vertex()->point();
    EXPECT_GT((b.x() - a.x()) * (c.y() - a.y()) - (c.x() - a.x()) * (b.y() - a.y()), 0.0);
  }
}

}  // namespace
