// Scanned faces and form meshes for the form tests: fixed formulas and fixed
// seeds only. Lengths in metres.
#ifndef KELVORA_TESTS_FORM_FIXTURES_H
#define KELVORA_TESTS_FORM_FIXTURES_H

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>

#include "kelvora/types.h"

namespace form_fixtures {

constexpr double kPi = 3.141592653589793;

inline PointCloudPtr unorganised(PointCloudPtr cloud) {
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  cloud->is_dense = true;
  return cloud;
}

// A square face of side `size` centred on the origin, sampled on a lattice of
// step `spacing`, with heights uniform in [-noise, noise], turned by `tilt`
// degrees about the y axis (0: exactly in the x-y plane).
inline PointCloudPtr flatFace(double tiltDegrees = 0.0, double size = 0.030,
                              double spacing = 0.00005, double noise = 10e-6,
                              unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> height(-noise, noise);
  const int n = static_cast<int>(std::lround(size / spacing)) + 1;
  const double c = std::cos(tiltDegrees * kPi / 180.0), s = std::sin(tiltDegrees * kPi / 180.0);
  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double x = -0.5 * size + i * spacing, y = -0.5 * size + j * spacing;
      const double z = height(rng);
      cloud->points.push_back(makeCloudPoint(static_cast<float>(c * x + s * z),
                                             static_cast<float>(y),
                                             static_cast<float>(-s * x + c * z)));
    }
  }
  return unorganised(cloud);
}

// Band-limited roughness: a sum of `waves` plane waves with wavelengths in
// [shortest, longest], random directions and phases, root mean square `rms`.
class Roughness {
 public:
  Roughness(double rms, double shortest, double longest, int waves = 24, unsigned seed = 5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    amplitude_ = rms * std::sqrt(2.0 / waves);
    for (int k = 0; k < waves; ++k) {
      const double wavelength = shortest + (longest - shortest) * unit(rng);
      const double direction = 2.0 * kPi * unit(rng);
      const double number = 2.0 * kPi / wavelength;
      waves_.push_back({number * std::cos(direction), number * std::sin(direction),
                        2.0 * kPi * unit(rng)});
    }
  }
  double operator()(double a, double b) const {
    double h = 0.0;
    for (const auto& w : waves_) h += std::cos(w[0] * a + w[1] * b + w[2]);
    return amplitude_ * h;
  }

 private:
  double amplitude_;
  std::vector<std::array<double, 3>> waves_;
};

// A section of a cylinder of `radius` whose axis runs along y through
// (0, 0, -radius): `arc` long around the circumference, `axial` along the
// axis, centred on the origin's top line, sampled on a lattice of step
// `spacing` in (arc length, y), with band-limited roughness (wavelengths
// 0.25 to 0.8 mm, root mean square `rms`) along the radius.
inline PointCloudPtr cylinderSection(double radius = 0.150, double arc = 0.040,
                                     double axial = 0.030, double spacing = 0.0001,
                                     double rms = 4e-6) {
  const Roughness roughness(rms, 0.00025, 0.0008);
  const int na = static_cast<int>(std::lround(arc / spacing)) + 1;
  const int ny = static_cast<int>(std::lround(axial / spacing)) + 1;
  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(static_cast<std::size_t>(na) * ny);
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < na; ++i) {
      const double s = -0.5 * arc + i * spacing, y = -0.5 * axial + j * spacing;
      const double r = radius + roughness(s, y);
      const double theta = s / radius;
      cloud->points.push_back(makeCloudPoint(static_cast<float>(r * std::sin(theta)),
                                             static_cast<float>(y),
                                             static_cast<float>(r * std::cos(theta) - radius)));
    }
  }
  return unorganised(cloud);
}

// Height of the cylinder of cylinderSection (no roughness) above x.
inline double cylinderHeight(double x, double radius = 0.150) {
  return std::sqrt(radius * radius - x * x) - radius;
}

// A disc in the plane whose facets are punched out of a lattice form.
struct Disc {
  double x, y, radius;
};

// Lattice form over [-size/2, size/2]^2 with `cells` squares a side, each
// split along its rising diagonal, z = height(x, y); facets whose centroid
// lies in one of `punched` are left out, and so are the vertices no facet
// uses. Facets face +z.
inline SurfaceMesh latticeForm(int cells, double size,
                               const std::function<double(double, double)>& height,
                               const std::vector<Disc>& punched = {}) {
  const double step = size / cells;
  const auto coordinate = [&](int i) { return -0.5 * size + i * step; };
  std::vector<std::array<int, 3>> kept;
  std::vector<int> vertexOf(static_cast<std::size_t>((cells + 1) * (cells + 1)), -1);
  const auto at = [cells](int i, int j) { return j * (cells + 1) + i; };
  const auto inside = [&](std::array<int, 3> f) {
    double cx = 0.0, cy = 0.0;
    for (int v : f) {
      cx += coordinate(v % (cells + 1)) / 3.0;
      cy += coordinate(v / (cells + 1)) / 3.0;
    }
    for (const Disc& d : punched) {
      if (std::hypot(cx - d.x, cy - d.y) < d.radius) return true;
    }
    return false;
  };
  for (int j = 0; j < cells; ++j) {
    for (int i = 0; i < cells; ++i) {
      for (const std::array<int, 3>& f :
           {std::array<int, 3>{at(i, j), at(i + 1, j), at(i + 1, j + 1)},
            std::array<int, 3>{at(i, j), at(i + 1, j + 1), at(i, j + 1)}}) {
        if (!inside(f)) kept.push_back(f);
      }
    }
  }
  std::vector<Point3> points;
  std::vector<std::array<std::size_t, 3>> facets;
  for (const auto& f : kept) {
    std::array<std::size_t, 3> facet{};
    for (int k = 0; k < 3; ++k) {
      int& v = vertexOf[static_cast<std::size_t>(f[k])];
      if (v < 0) {
        v = static_cast<int>(points.size());
        const double x = coordinate(f[k] % (cells + 1)), y = coordinate(f[k] / (cells + 1));
        points.emplace_back(x, y, height(x, y));
      }
      facet[k] = static_cast<std::size_t>(v);
    }
    facets.push_back(facet);
  }
  SurfaceMesh mesh;
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, mesh);
  return mesh;
}

// Sum of the facets' areas.
inline double surfaceArea(const SurfaceMesh& mesh) {
  double area = 0.0;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    const auto h = f->halfedge();
    area += std::sqrt(CGAL::squared_area(h->vertex()->point(), h->next()->vertex()->point(),
                                         h->prev()->vertex()->point()));
  }
  return area;
}

}  // namespace form_fixtures

#endif
