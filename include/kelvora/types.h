// Types shared by every subsystem.
#ifndef KELVORA_TYPES_H
#define KELVORA_TYPES_H

#include <utility>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polyhedron_3.h>
#include <CGAL/Polyhedron_items_with_id_3.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Point cloud of single-precision positions with a packed colour word. Clouds
// are unorganised (height 1) except height grids, where cell (i, j) is point
// j * width + i.
using PointCloud = pcl::PointCloud<pcl::PointXYZRGBA>;
using PointCloudPtr = PointCloud::Ptr;

using Kernel = CGAL::Epick;
using Point3 = Kernel::Point_3;
using Vector3 = Kernel::Vector_3;

// Position and normal, double precision; normals start at zero.
using OrientedPoints = std::vector<std::pair<Point3, Vector3>>;

using SurfaceMesh = CGAL::Polyhedron_3<Kernel, CGAL::Polyhedron_items_with_id_3>;

// Sa, Sq, Svr appended in this order; callers pass it empty.
using RoughnessTriple = std::vector<double>;

// A cloud point as every stage creates it: fourth coordinate 1, opaque black.
inline pcl::PointXYZRGBA makeCloudPoint(float x, float y, float z) {
  pcl::PointXYZRGBA p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.data[3] = 1.0f;
  p.rgba = 0xff000000u;
  return p;
}

// A grid cell whose height is still unknown holds exactly this z.
constexpr float kMissingHeight = 1.0f;

#endif
