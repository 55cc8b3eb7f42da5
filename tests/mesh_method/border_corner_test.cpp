#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <gtest/gtest.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

// A quarter disc around the corner (0, 0, 0): a fan of `fan` triangles, then a
// band of triangles out to twice the radius. Only the first and the last
// triangle of the fan have a border edge at the corner; the others touch the
// border at the corner alone. The tree's distance queries start from a corner
// of each triangle, its first in the list; only the inner triangles of the fan
// start at the corner, so the tree reports one of them for a point whose
// closest form point is the corner.
SurfaceMesh quarterDisc(int fan) {
  std::vector<Point3> points{Point3(0.0, 0.0, 0.0)};
  const auto ring = [&](double radius) {
    const std::size_t first = points.size();
    for (int k = 0; k <= fan; ++k) {
      const double angle = 0.5 * M_PI * k / fan;
      points.emplace_back(radius * std::cos(angle), radius * std::sin(angle), 0.0);
    }
    return first;
  };
  const std::size_t inner = ring(1.0), outer = ring(2.0);
  std::vector<std::array<std::size_t, 3>> facets;
  for (std::size_t k = 0; k < static_cast<std::size_t>(fan); ++k) {
    const bool end = k == 0 || k + 1 == static_cast<std::size_t>(fan);
    if (end) {
      facets.push_back({inner + k, inner + k + 1, 0});
    } else {
      facets.push_back({0, inner + k, inner + k + 1});
    }
    facets.push_back({inner + k, outer + k, outer + k + 1});
    facets.push_back({inner + k, outer + k + 1, inner + k + 1});
  }
  SurfaceMesh mesh;
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, mesh);
  return mesh;
}

// Points beyond the corner have the corner as their closest form point, and
// every triangle of its fan is as close as any other. Leaning about 79 degrees
// from their normals, they lie past the edge of the form and are rejected,
// whichever triangle of the fan the tree reports.
TEST(BorderCorner, PointsBeyondACornerAreRejectedWhicheverTriangleIsReported) {
  for (int fan : {4, 7, 12}) {
    SurfaceMesh mesh = quarterDisc(fan);
    FormTree tree(faces(mesh).first, faces(mesh).second, mesh);
    tree.accelerate_distance_queries();
    OrientedPoints points;
    for (int k = 0; k <= 18; ++k) {
      const double angle = 0.5 * M_PI * k / 18.0;
      const Point3 p(-0.1 * std::cos(angle), -0.1 * std::sin(angle), 0.02);
      points.emplace_back(p, Vector3(0.0, 0.0, 1.0));
      points.emplace_back(p, Vector3(0.0, 0.0, -1.0));
    }
    std::vector<double> distances(points.size(), 0.0);
    PointCloudPtr cloud(new PointCloud);
    for (const auto& [p, n] : points) {
      cloud->push_back(fixtures::makePoint(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                           static_cast<float>(p.z())));
    }
    testing::internal::CaptureStderr();
    ParallelDistance(distances, points, cloud, &tree, points.size());
    testing::internal::GetCapturedStderr();
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(distances[i], points[i].second.z() > 0.0 ? 1.0 : -1.0)
          << "fan of " << fan << ", point " << i;
      EXPECT_EQ(cloud->points[i].x, 0.0f);
      EXPECT_EQ(cloud->points[i].y, 0.0f);
    }
  }
}

// On an edge shared by two triangles both are as close: with the offset
// leaning 30 degrees from the normal, a point over an edge of the fan (neither
// triangle has a border edge) keeps its distance, and a point over an edge of
// the band whose one triangle lies on the outer border is rejected.
TEST(BorderCorner, OnASharedEdgeBothTrianglesCount) {
  SurfaceMesh mesh = quarterDisc(7);
  FormTree tree(faces(mesh).first, faces(mesh).second, mesh);
  tree.accelerate_distance_queries();
  const double angle = 0.5 * M_PI * 3.0 / 7.0;
  const Vector3 leaning(std::sin(M_PI / 6.0), 0.0, std::cos(M_PI / 6.0));
  const OrientedPoints points{
      {Point3(0.5 * std::cos(angle), 0.5 * std::sin(angle), 0.05), leaning},
      {Point3(1.5 * std::cos(angle), 1.5 * std::sin(angle), 0.05), leaning}};
  std::vector<double> distances(points.size(), 0.0);
  PointCloudPtr cloud(new PointCloud);
  for (std::size_t i = 0; i < points.size(); ++i) cloud->push_back(fixtures::makePoint(0, 0, 0));
  testing::internal::CaptureStderr();
  ParallelDistance(distances, points, cloud, &tree, points.size());
  testing::internal::GetCapturedStderr();
  EXPECT_NEAR(distances[0], 0.05, 1e-15);
  EXPECT_EQ(distances[1], 1.0);
}

}  // namespace
