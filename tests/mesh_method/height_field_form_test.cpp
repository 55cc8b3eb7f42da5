#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"
#include "support/form_fixtures.h"
#include "mesh_method/form_holes.h"
#include "mesh_method/height_field_form.h"

namespace {

using kelvora::detail::countHoles;
using kelvora::detail::findBorderCycles;
using kelvora::detail::heightFieldForm;
using kelvora::detail::HeightFieldFormReport;

using form_fixtures::surfaceArea;

// A surface as a map of parameters (s, t) to a position and its normal.
struct Surface {
  std::function<Point3(double, double)> at;
  std::function<Vector3(double, double)> normal;
};

// Mesh points like the voxel centroids of a scan: a 1 mm lattice over
// [-half, half]^2 in (s, t), jittered by up to 0.2 mm, where `footprint`
// holds.
OrientedPoints meshPointsOn(const Surface& surface, double half,
                            const std::function<bool(double, double)>& footprint) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> jitter(-0.0002, 0.0002);
  OrientedPoints points;
  const int n = static_cast<int>(std::lround(2.0 * half / 0.001));
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) {
      const double s = -half + 0.001 * i + jitter(rng), t = -half + 0.001 * j + jitter(rng);
      if (footprint(s, t)) points.emplace_back(surface.at(s, t), surface.normal(s, t));
    }
  }
  return points;
}

Surface tiltedPlane(double degrees) {
  const double c = std::cos(degrees * M_PI / 180.0), s = std::sin(degrees * M_PI / 180.0);
  return {[=](double u, double v) { return Point3(c * u, v, -s * u); },
          [=](double, double) { return Vector3(s, 0.0, c); }};
}

// Around the y axis through (0, 0, -radius), arc length s.
Surface cylinder(double radius) {
  return {[=](double s, double t) {
            return Point3(radius * std::sin(s / radius), t, radius * std::cos(s / radius) - radius);
          },
          [=](double s, double) {
            return Vector3(std::sin(s / radius), 0.0, std::cos(s / radius));
          }};
}

const auto kSquare = [](double, double) { return true; };

struct ShapeCase {
  std::string name;
  std::function<OrientedPoints()> points;
  bool heightField;
  double area;  // of the form, when it is one
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class Shapes : public testing::TestWithParam<ShapeCase> {};

// A height field gives a form without holes whose area is the footprint's:
// the concave part of an L is trimmed off, the gap inside a ring bridged.
TEST_P(Shapes, HeightFieldsGiveAFormWithoutHoles) {
  const ShapeCase& c = GetParam();
  HeightFieldFormReport report;
  auto form = heightFieldForm(c.points(), &report);
  EXPECT_EQ(form.has_value(), c.heightField);
  EXPECT_EQ(report.heightField, c.heightField);
  if (!form) return;
  EXPECT_TRUE(form->is_valid());
  EXPECT_EQ(countHoles(*form), 0u);
  EXPECT_EQ(findBorderCycles(*form).size(), 1u);
  EXPECT_EQ(report.folded, 0u);
  EXPECT_NEAR(report.spacing, 0.001, 0.0003);
  // The border runs through the outermost points, up to a jitter inside the
  // footprint's edge.
  EXPECT_NEAR(surfaceArea(*form), c.area, 0.05 * c.area);
  // Facets face the points' normals: +z here.
  for (auto f = form->facets_begin(); f != form->facets_end(); ++f) {
    const auto h = f->halfedge();
    const Vector3 n = CGAL::normal(h->prev()->vertex()->point(), h->vertex()->point(),
                                   h->next()->vertex()->point());
    ASSERT_GT(n.z(), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Shapes,
    testing::Values(
        ShapeCase{"PlaneTilted30Degrees",
                  [] { return meshPointsOn(tiltedPlane(30.0), 0.010, kSquare); }, true,
                  0.020 * 0.020},
        ShapeCase{"CylinderSectionOf60Degrees",
                  [] { return meshPointsOn(cylinder(0.020), 0.010, kSquare); }, true,
                  0.020 * 0.020},
        ShapeCase{"LShapedFootprint",
                  [] {
                    return meshPointsOn(tiltedPlane(0.0), 0.010,
                                        [](double a, double b) { return a < 0.0 || b < 0.0; });
                  },
                  true, 0.75 * 0.020 * 0.020},
        ShapeCase{"RingBridgesItsGap",
                  [] {
                    return meshPointsOn(tiltedPlane(0.0), 0.010, [](double a, double b) {
                      return std::hypot(a, b) > 0.004;
                    });
                  },
                  true, 0.020 * 0.020},
        ShapeCase{"HalfCylinderIsNot",
                  [] { return meshPointsOn(cylinder(0.006), 0.009, kSquare); }, false, 0.0},
        ShapeCase{"TwoSidesOfASheetAreNot",
                  [] {
                    OrientedPoints both = meshPointsOn(tiltedPlane(0.0), 0.010, kSquare);
                    for (const auto& [p, n] : meshPointsOn(tiltedPlane(0.0), 0.010, kSquare)) {
                      both.emplace_back(p + Vector3(0.0, 0.0, -0.001), -n);
                    }
                    return both;
                  },
                  false, 0.0}),
    fixtures::CaseName());

// ---- The whole method on scanned faces -------------------------------------

struct Distances {
  std::vector<double> kept;  // absolute values, metres, sorted
  double sq = 0.0;           // micrometres
  std::size_t holes = 0;
};

// Prep with 1 mm voxels, the height-field form, remeshing at 1 mm and the
// signed distances of the kept points.
Distances throughHeightFieldForm(PointCloudPtr cloud) {
  OrientedPoints meshPoints, distancePoints;
  std::string dir = "unused/", name = "unused";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Prep(cloud, fixtures::makePoint(0.0f, 0.0f, -1.0f), meshPoints, distancePoints, 0, dir, name,
       false, false, false, 0.001, 0.001);
  auto form = heightFieldForm(meshPoints);
  Distances result;
  if (form) {
    result.holes = countHoles(*form);
    remesh(*form, 0, 0.001, dir, name, false);
    FormTree tree(faces(*form).first, faces(*form).second, *form);
    tree.accelerate_distance_queries();
    std::vector<double> d(distancePoints.size(), 1.0);
    PointCloudPtr projections(new PointCloud(*cloud));
    ParallelDistance(d, distancePoints, projections, &tree, distancePoints.size());
    double sum = 0.0;
    for (double v : d) {
      if (v == 1.0 || v == -1.0) continue;
      sum += v * v;
      result.kept.push_back(std::fabs(v));
    }
    std::sort(result.kept.begin(), result.kept.end());
    result.sq = std::sqrt(sum / static_cast<double>(result.kept.size())) * 1e6;
  }
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  if (!form) ADD_FAILURE() << "the scan was not taken for a height field";
  return result;
}

// Uniform noise of +-10 um has Sq 10 / sqrt(3) = 5.77 um. Exactly in the x-y
// plane the face runs along the voxel boundary z = 0: every voxel column
// gives two centroids, about 5 um above and below, which the advancing front
// folds into a zigzag. Sampled at 0.1 mm, a hundred points a voxel.
TEST(HeightFieldFormMethod, FlatFaceMeasuresTheSameInAndOutOfPlane) {
  const Distances inPlane = throughHeightFieldForm(form_fixtures::flatFace(0.0, 0.030, 0.0001));
  const Distances tilted = throughHeightFieldForm(form_fixtures::flatFace(1.0, 0.030, 0.0001));
  EXPECT_EQ(inPlane.holes, 0u);
  EXPECT_EQ(tilted.holes, 0u);
  EXPECT_NEAR(inPlane.sq, tilted.sq, 0.05 * tilted.sq);
  EXPECT_NEAR(inPlane.sq, 10.0 / std::sqrt(3.0), 0.3);
  EXPECT_NEAR(tilted.sq, 10.0 / std::sqrt(3.0), 0.3);
}

// No kept point stands out of the roughness: the largest distance stays
// within three times the 99th percentile.
TEST(HeightFieldFormMethod, CylinderSectionKeepsNoOutlyingDistance) {
  const Distances d = throughHeightFieldForm(form_fixtures::cylinderSection());
  EXPECT_EQ(d.holes, 0u);
  ASSERT_FALSE(d.kept.empty());
  const std::size_t at99 = static_cast<std::size_t>(0.99 * static_cast<double>(d.kept.size() - 1));
  const double p99 = d.kept[at99];
  EXPECT_LE(d.kept.back(), 3.0 * p99);
  EXPECT_NEAR(d.sq, 4.0, 1.0);
}

}  // namespace
