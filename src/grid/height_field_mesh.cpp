/*
 * Turns a height cloud into triangles over its (x, y) plane, each stored as three point indices
 * into that cloud. One path builds a Delaunay triangulation of scattered points; the other splits
 * the cells of an organised cloud into two triangles each. Both first check that the indices fit
 * 32 bits, and both hand their candidates to keepIfShort, which drops and counts those with an
 * edge above the bound held in the mesh, so that bound has to be set before the first candidate.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Projection_traits_xy_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include "common/planar_buckets.h"
#include "grid/height_field.h"

namespace {

using kelvora::detail::HeightFieldMesh;
using kelvora::detail::isFinitePoint;
using kelvora::detail::PlanarBox;
using kelvora::detail::planarBox;

using PlaneTraits = CGAL::Projection_traits_xy_3<Kernel>;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<std::uint32_t, PlaneTraits>;
using TriangulationData =
    CGAL::Triangulation_data_structure_2<VertexBase, CGAL::Triangulation_face_base_2<PlaneTraits>>;
using Delaunay = CGAL::Delaunay_triangulation_2<PlaneTraits, TriangulationData>;

constexpr double kSpacingsPerEdge = 4.0;

// Interleaves the bits of two 16-bit cell coordinates: nearby points get
// nearby codes, so each insertion starts its walk next to the last one.
std::uint32_t mortonCode(std::uint32_t x, std::uint32_t y) {
  const auto spread = [](std::uint32_t v) {
    v &= 0xffffu;
    v = (v | (v << 8)) & 0x00ff00ffu;
    v = (v | (v << 4)) & 0x0f0f0f0fu;
    v = (v | (v << 2)) & 0x33333333u;
    v = (v | (v << 1)) & 0x55555555u;
    return v;
  };
  // For x = 3 and y = 1 the spread values are 5 and 1, so the code is 5 | 2 = 7.
  return spread(x) | (spread(y) << 1);
}

// Height is left out, so a steep triangle is not dropped for its slope alone.
double planarLength(const pcl::PointXYZRGBA& a, const pcl::PointXYZRGBA& b) {
  return std::hypot(double(a.x) - b.x, double(a.y) - b.y);
}

void keepIfShort(const PointCloud& cloud, const std::array<std::uint32_t, 3>& t,
                 HeightFieldMesh& mesh) {
  const auto& a = cloud.points[t[0]];
  const auto& b = cloud.points[t[1]];
  const auto& c = cloud.points[t[2]];
  const double longest = std::max({planarLength(a, b), planarLength(b, c), planarLength(c, a)});
  if (longest > mesh.edgeBound) {
    ++mesh.droppedTriangles;
  } else {
    mesh.triangles.push_back(t);
  }
}

void requireIndexable(const PointCloud& cloud) {
  if (cloud.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("Kelvora height field: " + std::to_string(cloud.size()) +
                            " points are more than one triangulation indexes");
  }
}

}  // namespace

namespace kelvora::detail {

double heightFieldEdgeBound(double spacing) {
  return kSpacingsPerEdge * spacing;
}

HeightFieldMesh delaunayHeightField(const PointCloud& cloud, double edgeBound) {
  requireIndexable(cloud);
  const PlanarBox box = planarBox(cloud);
  const double minX = box.minX, minY = box.minY, maxX = box.maxX, maxY = box.maxY;
  // The largest coordinate maps to 65535, the most that mortonCode's 16 bits hold; an axis without
  // extent gets cell 0 throughout instead of a division by zero.
  const double scaleX = maxX > minX ? 65535.0 / (maxX - minX) : 0.0;
  const double scaleY = maxY > minY ? 65535.0 / (maxY - minY) : 0.0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // (code, index)
  order.reserve(cloud.size());
  for (std::size_t k = 0; k < cloud.size(); ++k) {
    const auto& p = cloud.points[k];
    if (!isFinitePoint(p)) continue;
    const auto cx = static_cast<std::uint32_t>((double(p.x) - minX) * scaleX);
    const auto cy = static_cast<std::uint32_t>((double(p.y) - minY) * scaleY);
    order.emplace_back(mortonCode(cx, cy), static_cast<std::uint32_t>(k));
  }
  // Points with equal (x, y) share a code, so the pair order puts the lowest index among them
  // first.
  std::sort(order.begin(), order.end());

  Delaunay triangulation;
  Delaunay::Face_handle hint;
  for (const auto& [code, index] : order) {
    const auto& p = cloud.points[index];
    const std::size_t before = triangulation.number_of_vertices();
    const auto vertex = triangulation.insert(Point3(p.x, p.y, p.z), hint);
    // Inserting at an occupied (x, y) returns the vertex already there. Its info is left alone, so
    // the first point inserted stands for its duplicates.
    if (triangulation.number_of_vertices() > before) vertex->info() = index;
    hint = vertex->face();
  }

  HeightFieldMesh mesh;
  mesh.edgeBound = edgeBound;
  // A planar triangulation of n vertices has fewer than 2n finite triangles, so the vector does
  // not regrow.
  mesh.triangles.reserve(2 * order.size());
  for (auto face = triangulation.finite_faces_begin(); face != triangulation.finite_faces_end();
       ++face) {
    keepIfShort(cloud,
                {face->vertex(0)->info(), face->vertex(1)->info(), face->vertex(2)->info()},
                mesh);
  }
  return mesh;
}

HeightFieldMesh latticeHeightField(const PointCloud& cloud, double edgeBound) {
  requireIndexable(cloud);
  const std::size_t columns = cloud.width;
  const std::size_t rows = cloud.height;
  if (columns * rows != cloud.size()) {
    throw std::invalid_argument("Kelvora height field: a lattice of " + std::to_string(columns) +
                                " x " + std::to_string(rows) + " needs as many points, got " +
                                std::to_string(cloud.size()));
  }
  HeightFieldMesh mesh;
  mesh.edgeBound = edgeBound;
  // The bound is written as j + 1 < rows because rows - 1 would wrap around for an empty lattice.
  for (std::size_t j = 0; j + 1 < rows; ++j) {
    for (std::size_t i = 0; i + 1 < columns; ++i) {
      // With 4 columns, j = 1 and i = 2 give a = 6, b = 7, c = 10 and d = 11, hence the triangles
      // (6, 7, 11) and (6, 11, 10) on either side of the diagonal a-d.
      const auto a = static_cast<std::uint32_t>(j * columns + i);
      const auto b = a + 1;
      const auto c = static_cast<std::uint32_t>(a + columns);
      const auto d = c + 1;
      if (!isFinitePoint(cloud.points[a]) || !isFinitePoint(cloud.points[b]) ||
          !isFinitePoint(cloud.points[c]) || !isFinitePoint(cloud.points[d])) {
        continue;
      }
      keepIfShort(cloud, {a, b, d}, mesh);
      keepIfShort(cloud, {a, d, c}, mesh);
    }
  }
  return mesh;
}

}  // namespace kelvora::detail
