#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

using Facet = std::array<std::size_t, 3>;

SurfaceMesh meshFromSoup(const std::vector<Point3>& points, const std::vector<Facet>& facets) {
  SurfaceMesh mesh;
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, mesh);
  return mesh;
}

// Everything that makes two meshes the same: vertex positions in vertex order
// and, per facet in facet order, the vertex numbers met walking from the
// vertex of its reference halfedge.
struct MeshSnapshot {
  std::vector<Point3> vertices;
  std::vector<std::vector<std::size_t>> facets;
  bool operator==(const MeshSnapshot& other) const {
    return vertices == other.vertices && facets == other.facets;
  }
};

MeshSnapshot snapshot(const SurfaceMesh& mesh) {
  MeshSnapshot shot;
  std::map<const void*, std::size_t> ids;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v) {
    ids[&*v] = shot.vertices.size();
    shot.vertices.push_back(v->point());
  }
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    std::vector<std::size_t> walk;
    auto h = f->halfedge();
    do {
      walk.push_back(ids.at(&*h->vertex()));
    } while ((h = h->next()) != f->halfedge());
    shot.facets.push_back(walk);
  }
  return shot;
}

// Vertices used by at least one facet.
std::set<const void*> usedVertices(const SurfaceMesh& mesh) {
  std::set<const void*> used;
  for (auto h = mesh.halfedges_begin(); h != mesh.halfedges_end(); ++h) {
    if (!h->is_border()) used.insert(&*h->vertex());
  }
  return used;
}

double length(SurfaceMesh::Halfedge_const_handle h) {
  return std::sqrt(CGAL::squared_distance(h->vertex()->point(), h->opposite()->vertex()->point()));
}

// Twice the signed area of the facet's projection onto the xy plane.
double upwardArea(SurfaceMesh::Facet_const_handle f) {
  const Point3& a = f->halfedge()->vertex()->point();
  const Point3& b = f->halfedge()->next()->vertex()->point();
  const Point3& c = f->halfedge()->next()->next()->vertex()->point();
  return (b.x() - a.x()) * (c.y() - a.y()) - (c.x() - a.x()) * (b.y() - a.y());
}

// Positions of a scattered patch about 0.5 mm apart, all with one normal.
OrientedPoints patchPoints(int nx, int ny, double step, const Vector3& normal) {
  const PointCloudPtr cloud = fixtures::scatteredSurface(nx, ny, step, [](double x, double y) {
    return 0.00005 * std::sin(700.0 * x) * std::cos(500.0 * y);
  });
  OrientedPoints points;
  for (const auto& p : cloud->points) points.emplace_back(Point3(p.x, p.y, p.z), normal);
  return points;
}

OrientedPoints wavyPatch(const Vector3& normal = Vector3(0, 0, 1)) {
  return patchPoints(20, 20, 0.0005, normal);
}

SurfaceMesh denseMeshOf(OrientedPoints& points) {
  return createDenseMesh(SurfaceMesh(), points, 0, "", "");
}

// An equilateral triangle in the xy plane with sides of `side`.
SurfaceMesh equilateralTriangle(double side) {
  return meshFromSoup(
      {Point3(0, 0, 0), Point3(side, 0, 0), Point3(side / 2, side * std::sqrt(3.0) / 2, 0)},
      {{0, 1, 2}});
}

TEST(CreateDenseMesh, KeepsEveryPointAsVertexInListOrder) {
  OrientedPoints points = wavyPatch();
  // A point that is not a number and a repeated position cannot both be
  // corners of reconstructed facets; a point far off the patch stays a vertex
  // whether or not the reconstruction reaches out to it.
  points.emplace_back(Point3(std::numeric_limits<double>::quiet_NaN(), 0, 0), Vector3(0, 0, 1));
  points.emplace_back(Point3(1.0, 1.0, 1.0), Vector3(0, 0, 1));
  points.push_back(points[3]);
  const std::size_t notANumber = points.size() - 3, repeated = points.size() - 1;

  const SurfaceMesh mesh = denseMeshOf(points);
  ASSERT_EQ(mesh.size_of_vertices(), points.size());
  EXPECT_GT(mesh.size_of_facets(), 400u);  // about two facets per point

  const std::set<const void*> used = usedVertices(mesh);
  std::size_t index = 0;
  std::set<std::size_t> unused;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v, ++index) {
    if (index != notANumber) {
      EXPECT_EQ(v->point(), points[index].first) << index;
    }
    if (used.count(&*v) == 0) unused.insert(index);
  }
  // Of the two copies of point 3 the reconstruction uses one.
  const std::set<std::size_t> firstUnused{3, notANumber}, repeatUnused{notANumber, repeated};
  EXPECT_TRUE(unused == firstUnused || unused == repeatUnused);
}

TEST(CreateDenseMesh, EmptyPointListGivesEmptyMesh) {
  OrientedPoints points;
  testing::internal::CaptureStdout();
  const SurfaceMesh mesh = denseMeshOf(points);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "createDenseMesh start\n"
            "0 facet(s) generated by reconstruction.\n"
            "createDenseMesh end\n");
  EXPECT_TRUE(mesh.empty());
}

TEST(CreateDenseMesh, ProgressLinesCountTheReconstructedFacets) {
  OrientedPoints points = wavyPatch();
  testing::internal::CaptureStdout();
  const SurfaceMesh mesh = denseMeshOf(points);
  // On an even patch every reconstructed facet can be added.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "createDenseMesh start\n" + std::to_string(mesh.size_of_facets()) +
                " facet(s) generated by reconstruction.\n"
                "createDenseMesh end\n");
}

TEST(CreateDenseMesh, FacetsFaceTheWayOfThePointNormals) {
  struct Case {
    const char* name;
    Vector3 normal;
    double sign;  // of the projected area seen from above
  };
  for (const Case& c : {Case{"up", Vector3(0, 0, 1), 1.0}, Case{"down", Vector3(0, 0, -1), -1.0},
                        Case{"none", Vector3(0, 0, 0), 1.0}}) {
    SCOPED_TRACE(c.name);
    // Two patches 5 mm apart, so more than one piece has to be turned.
    OrientedPoints points = wavyPatch(c.normal);
    for (const auto& p : wavyPatch(c.normal)) {
      points.emplace_back(Point3(p.first.x() + 0.015, p.first.y(), p.first.z()), c.normal);
    }
    const SurfaceMesh mesh = denseMeshOf(points);
    ASSERT_GT(mesh.size_of_facets(), 0u);
    for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
      EXPECT_GT(c.sign * upwardArea(f), 0.0);
    }
  }
}

TEST(Remesh, SplitsTheBorderOfATriangleAndFillsItEvenly) {
  constexpr double kL = 0.001;
  SurfaceMesh mesh = equilateralTriangle(3 * kL);
  const SurfaceMesh result = remesh(mesh, 0, kL, "", "", false);

  EXPECT_TRUE(snapshot(mesh) == snapshot(result));
  EXPECT_TRUE(result.is_valid());
  EXPECT_TRUE(result.is_pure_triangle());
  // About (9 * sqrt(3) / 4 L^2) / (sqrt(3) / 4 L^2) = 9 faces of side L.
  EXPECT_GE(result.size_of_facets(), 9u);
  EXPECT_LE(result.size_of_facets(), 30u);

  // Each side 3L is halved twice into four pieces of 0.75 L.
  std::size_t borderEdges = 0;
  double borderLength = 0.0, area = 0.0;
  for (auto h = result.halfedges_begin(); h != result.halfedges_end(); ++h) {
    if (!h->is_border()) continue;
    ++borderEdges;
    borderLength += length(h);
    EXPECT_LE(length(h), kL);
  }
  EXPECT_EQ(borderEdges, 12u);
  EXPECT_NEAR(borderLength, 9 * kL, 1e-15);
  for (auto f = result.facets_begin(); f != result.facets_end(); ++f) area += upwardArea(f) / 2;
  EXPECT_NEAR(std::abs(area), 9 * std::sqrt(3.0) / 4 * kL * kL, 1e-18);

  // Interior edges near the target: the remeshing splits above 4/3 L.
  double sum = 0.0;
  std::size_t edges = 0;
  for (auto e = result.edges_begin(); e != result.edges_end(); ++e) {
    EXPECT_LE(length(e), 4.0 / 3.0 * kL * (1 + 1e-9));
    sum += length(e);
    ++edges;
  }
  EXPECT_NEAR(sum / static_cast<double>(edges), kL, 0.25 * kL);
  // The corners and the plane stay where they were.
  std::size_t corners = 0;
  for (auto v = result.vertices_begin(); v != result.vertices_end(); ++v) {
    EXPECT_EQ(v->point().z(), 0.0);
    const Point3& p = v->point();
    if (p == Point3(0, 0, 0) || p == Point3(3 * kL, 0, 0)) ++corners;
  }
  EXPECT_EQ(corners, 2u);
}

TEST(Remesh, ProgressLinesCountFaceSlots) {
  constexpr double kL = 0.001;
  SurfaceMesh mesh = equilateralTriangle(3 * kL);
  testing::internal::CaptureStdout();
  const SurfaceMesh result = remesh(mesh, 3, kL, "dir/", "name", true);
  const std::string text = testing::internal::GetCapturedStdout();

  // Nine border splits each add a face to the one triangle.
  const std::regex lines(
      "remesh start\n"
      "remesh    Start remeshing of advancing_front\\.off \\(10 faces\\)\\.\\.\\.\n"
      "remesh end \\(([0-9]+) faces\\)\\.\\.\\.\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, lines)) << text;
  // The count includes the faces that the remeshing removed.
  EXPECT_GE(std::stoul(match[1].str()), result.size_of_facets());
}

TEST(Remesh, EmptyMeshPassesThrough) {
  SurfaceMesh mesh;
  testing::internal::CaptureStdout();
  const SurfaceMesh result = remesh(mesh, 0, 0.005, "", "", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "remesh start\n"
            "remesh    Start remeshing of advancing_front.off (0 faces)...\n"
            "remesh end (0 faces)...\n");
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(result.empty());
}

TEST(Remesh, DenseMeshOfAPatchKeepsItsBorderShort) {
  constexpr double kL = 0.002;
  OrientedPoints points = wavyPatch();
  SurfaceMesh mesh = denseMeshOf(points);
  const std::size_t denseFacets = mesh.size_of_facets();
  const SurfaceMesh result = remesh(mesh, 0, kL, "", "", false);
  EXPECT_TRUE(snapshot(mesh) == snapshot(result));
  EXPECT_TRUE(result.is_valid());
  EXPECT_LT(result.size_of_facets(), denseFacets / 4);  // 0.5 mm points, 2 mm edges
  for (auto h = result.halfedges_begin(); h != result.halfedges_end(); ++h) {
    if (h->is_border()) {
      EXPECT_LE(length(h), kL);
    }
  }
}

// The dense mesh and its remeshing over a patch large enough for the
// reconstruction to hand out its cells in a different order.
MeshSnapshot denseAndRemeshed(const OrientedPoints& input) {
  OrientedPoints points = input;
  SurfaceMesh mesh = denseMeshOf(points);
  MeshSnapshot shot = snapshot(mesh);
  const MeshSnapshot remeshed = snapshot(remesh(mesh, 0, 0.001, "", "", false));
  shot.vertices.insert(shot.vertices.end(), remeshed.vertices.begin(), remeshed.vertices.end());
  shot.facets.insert(shot.facets.end(), remeshed.facets.begin(), remeshed.facets.end());
  return shot;
}

OrientedPoints determinismPatch() {
  return patchPoints(40, 40, 0.0008, Vector3(0, 0, 1));
}

TEST(RemeshingDeterminism, SameMeshesOnEveryCall) {
  const OrientedPoints points = determinismPatch();
  testing::internal::CaptureStdout();
  const MeshSnapshot expected = denseAndRemeshed(points);
  ASSERT_GT(expected.facets.size(), 1000u);

  // Memory kept in use between the calls makes the reconstruction's cells and
  // the polyhedra's elements land at other addresses each time.
  std::vector<std::vector<char>> ballast;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    ballast.emplace_back(std::size_t{3000} << call);
    EXPECT_TRUE(denseAndRemeshed(points) == expected);
  }
  testing::internal::GetCapturedStdout();
}

TEST(RemeshingDeterminism, SameMeshesAtOneAndTwoThreads) {
  const OrientedPoints points = determinismPatch();
  testing::internal::CaptureStdout();
  MeshSnapshot one, two;
  {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 1);
    one = denseAndRemeshed(points);
  }
  {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
    two = denseAndRemeshed(points);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(one == two);
}

struct Refusal {
  std::string name;
  double targetEdgeLength;
  std::string text;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class RemeshRefusal : public testing::TestWithParam<Refusal> {};

// A triangle of 1 m sides holds about 1 / L^2 faces of side L: 1e14 at
// 1e-7 m, about 2 million at 0.7 mm.
TEST_P(RemeshRefusal, FailsBeforeTouchingTheMesh) {
  const Refusal& c = GetParam();
  SurfaceMesh mesh = equilateralTriangle(1.0);
  const MeshSnapshot before = snapshot(mesh);
  testing::internal::CaptureStdout();
  try {
    remesh(mesh, 0, c.targetEdgeLength, "", "", false);
    testing::internal::GetCapturedStdout();
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("Kelvora remesh", 0), 0u) << e.what();
  }
  EXPECT_TRUE(snapshot(mesh) == before);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Lengths, RemeshRefusal,
    testing::Values(
        Refusal{"zero", 0.0, "needs a positive finite target edge length, got 0"},
        Refusal{"negative", -0.005, "needs a positive finite target edge length, got -0.005"},
        Refusal{"not_a_number", kNaN, "needs a positive finite target edge length, got nan"},
        Refusal{"infinite", kInf, "needs a positive finite target edge length, got inf"},
        Refusal{"beyond_memory", 1e-7, "not enough memory for"},
        Refusal{"beyond_the_face_limit", 0.0007, "more than the limit of 1000000 faces"}),
    fixtures::CaseName());

TEST(Remesh, RefusesMeshesItCannotRemesh) {
  struct Case {
    const char* name;
    SurfaceMesh mesh;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases;
  cases.push_back({"quad", SurfaceMesh(), "needs a triangle mesh; a facet has 4 corners"});
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(
      std::vector<Point3>{Point3(0, 0, 0), Point3(1, 0, 0), Point3(1, 1, 0), Point3(0, 1, 0)},
      std::vector<std::vector<std::size_t>>{{0, 1, 2, 3}}, cases.back().mesh);
  cases.push_back({"not a number",
                   meshFromSoup({Point3(0, 0, 0), Point3(1, 0, 0), Point3(0, nan, 0)}, {{0, 1, 2}}),
                   "needs finite vertex coordinates"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    try {
      remesh(c.mesh, 0, 0.5, "", "", false);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
