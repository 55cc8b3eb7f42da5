#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"
#include "support/form_fixtures.h"
#include "mesh_method/form_holes.h"

namespace {

using form_fixtures::Disc;
using kelvora::detail::BorderCycle;
using kelvora::detail::closeHoles;
using kelvora::detail::countHoles;
using kelvora::detail::findBorderCycles;
using kelvora::detail::HoleBorderTest;

// A 20 mm square of the 150 mm cylinder at 1 mm, with discs punched out.
constexpr int kCells = 20;
constexpr double kSize = 0.020;

SurfaceMesh punchedCylinder(const std::vector<Disc>& punched) {
  return form_fixtures::latticeForm(
      kCells, kSize, [](double x, double) { return form_fixtures::cylinderHeight(x); }, punched);
}

using form_fixtures::surfaceArea;

struct PunchCase {
  std::string name;
  std::vector<Disc> punched;
  std::size_t holes;
};

void PrintTo(const PunchCase& c, std::ostream* os) { *os << c.name; }

class PunchedForm : public testing::TestWithParam<PunchCase> {};

// Every piece has one outer border; each disc inside the form is one hole, a
// disc that cuts the form's edge only moves the outer border. Closing the
// holes leaves the outer border alone, restores the area and lays the new
// vertices on the cylinder (a flat fill of a 3 mm disc would sag by 30 um).
TEST_P(PunchedForm, HolesAreFoundAndClosedOnTheForm) {
  const PunchCase& c = GetParam();
  SurfaceMesh mesh = punchedCylinder(c.punched);
  const std::size_t vertices = mesh.size_of_vertices();

  const std::vector<BorderCycle> cycles = findBorderCycles(mesh);
  ASSERT_EQ(cycles.size(), c.holes + 1);
  const auto outer = std::count_if(cycles.begin(), cycles.end(),
                                   [](const BorderCycle& b) { return b.outer; });
  EXPECT_EQ(outer, 1);
  for (const BorderCycle& b : cycles) {
    // The outer border of the whole square, less what a notch cuts off.
    if (b.outer) {
      EXPECT_GT(b.enclosedArea, 0.9 * kSize * kSize);
    } else {
      EXPECT_LT(b.enclosedArea, 0.1 * kSize * kSize);
    }
  }
  EXPECT_EQ(countHoles(mesh), c.holes);

  const double areaBefore = surfaceArea(mesh);
  EXPECT_EQ(closeHoles(mesh), c.holes);
  EXPECT_EQ(countHoles(mesh), 0u);
  EXPECT_EQ(findBorderCycles(mesh).size(), 1u);
  EXPECT_TRUE(mesh.is_valid());
  EXPECT_TRUE(mesh.is_pure_triangle());

  // The closed form covers what the notches alone leave of the square.
  std::vector<Disc> notches;
  for (const Disc& d : c.punched) {
    if (std::max(std::fabs(d.x), std::fabs(d.y)) + d.radius >= 0.5 * kSize) notches.push_back(d);
  }
  const double expectedArea = surfaceArea(punchedCylinder(notches));
  EXPECT_NEAR(surfaceArea(mesh), expectedArea, 1e-6 * expectedArea);
  if (c.holes > 0) {
    EXPECT_LT(areaBefore, expectedArea - 5e-6);
  }

  std::size_t added = 0;
  double worst = 0.0;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v) {
    if (v->id() < vertices) continue;  // ids number the list, new vertices last
    ++added;
    const Point3& p = v->point();
    worst = std::max(worst, std::fabs(p.z() - form_fixtures::cylinderHeight(p.x())));
  }
  if (c.holes > 0) {
    EXPECT_GT(added, 0u);
  }
  // The quadric through the rings around a hole misses the cylinder by its
  // fourth-order term, x^4 / (8 R^3): well below a nanometre here.
  EXPECT_LT(worst, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PunchedForm,
    testing::Values(PunchCase{"Whole", {}, 0},
                    PunchCase{"OneDisc", {{0.0005, -0.0003, 0.003}}, 1},
                    PunchCase{"TwoDiscs", {{-0.005, -0.005, 0.002}, {0.004, 0.005, 0.0025}}, 2},
                    PunchCase{"NotchAtTheEdgeIsNoHole", {{0.010, 0.001, 0.003}}, 0},
                    PunchCase{"NotchAndDisc", {{-0.010, 0.0, 0.003}, {0.003, 0.002, 0.002}}, 1}),
    fixtures::CaseName());

TEST(CloseHoles, SameFormGivesTheSameBits) {
  const std::vector<Disc> discs = {{0.0005, -0.0003, 0.003}, {-0.006, 0.005, 0.002}};
  std::vector<std::vector<Point3>> runs;
  for (int run = 0; run < 2; ++run) {
    SurfaceMesh mesh = punchedCylinder(discs);
    ASSERT_EQ(closeHoles(mesh), 2u);
    std::vector<Point3> points;
    for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v) {
      points.push_back(v->point());
    }
    runs.push_back(points);
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (std::size_t k = 0; k < runs[0].size(); ++k) {
    EXPECT_EQ(runs[0][k].x(), runs[1][k].x());
    EXPECT_EQ(runs[0][k].y(), runs[1][k].y());
    EXPECT_EQ(runs[0][k].z(), runs[1][k].z());
  }
}

// Closest points as the form tree hands them out: on a hole's edge, at a
// hole's corner (whatever facet of the corner's fan the tree picked), on the
// outer border and inside a facet.
TEST(HoleBorderTest, TellsHoleBordersFromOuterBorderAndInterior) {
  SurfaceMesh mesh = punchedCylinder({{0.0005, -0.0003, 0.003}});
  const HoleBorderTest test(mesh);
  ASSERT_EQ(test.holes(), 1u);

  std::size_t holeEdges = 0, outerEdges = 0;
  for (const BorderCycle& cycle : findBorderCycles(mesh)) {
    for (const auto border : cycle.halfedges) {
      const auto inside = border->opposite();
      const Point3 a = inside->prev()->vertex()->point(), b = inside->vertex()->point();
      const Point3 middle = CGAL::midpoint(a, b);
      EXPECT_EQ(test.onHoleBorder(middle, inside->facet()), !cycle.outer);
      EXPECT_TRUE(test.onBorder(middle, inside->facet()));
      // A thousandth of the edge inside the facet is off the border.
      const Point3 third = inside->next()->vertex()->point();
      const Point3 off = middle + 1e-3 * (third - middle);
      EXPECT_FALSE(test.onBorder(off, inside->facet()));
      (cycle.outer ? outerEdges : holeEdges) += 1;
      if (cycle.outer) continue;
      // Every facet around a hole corner reports the corner as on the hole.
      auto around = border->next()->opposite();  // into the corner, on a facet
      for (; !around->is_border(); around = around->next()->opposite()) {
        EXPECT_TRUE(test.onHoleBorder(border->vertex()->point(), around->facet()));
      }
    }
  }
  EXPECT_GT(holeEdges, 8u);
  EXPECT_EQ(outerEdges, 4u * kCells);

  // Above the hole's middle, the form tree's closest point is on its border.
  FormTree tree(faces(mesh).first, faces(mesh).second, mesh);
  const auto closest =
      tree.closest_point_and_primitive(Point3(0.0005, -0.0003, 0.0001));
  EXPECT_TRUE(test.onHoleBorder(closest.first, closest.second));
  const auto interior = tree.closest_point_and_primitive(Point3(-0.008, 0.007, 0.0001));
  EXPECT_FALSE(test.onBorder(interior.first, interior.second));
}

}  // namespace
