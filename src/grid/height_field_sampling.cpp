#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <pcl/common/io.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/progress.h"
#include "grid/height_field.h"
#include "grid/sampling_lattice.h"

// Each triangle writes the cells whose centres lie in its (x, y) projection.
// The lattice columns are split into bands; a band takes the triangles that
// reach into it, in triangle order, and writes only its own cells, so the
// bands run in parallel and every cell sees its triangles in the same order
// whatever the number of threads.

namespace {

using kelvora::detail::HeightFieldMesh;
using kelvora::detail::IndexSpan;
using kelvora::detail::Lattice;
using kelvora::detail::latticeSpan;

// Barycentric coordinates this far below zero still count as inside, so a
// cell centre on an edge or a corner is met by the triangles around it
// despite rounding.
constexpr double kEdgeTolerance = 1e-9;
// Heights of overlapping triangles closer than this share of the grid step
// are one surface; farther apart they are a fold, and the cell stays missing.
constexpr double kFoldTolerance = 1e-6;
constexpr int kColumnsPerBand = 16;

struct Corner {
  double x, y, z;
};

struct Triangle {
  Corner a, b, c;
  double denominator;  // twice the signed area in the plane
};

Triangle triangleOf(const PointCloud& cloud, const std::array<std::uint32_t, 3>& t) {
  const auto corner = [&](std::uint32_t k) {
    const auto& p = cloud.points[k];
    return Corner{p.x, p.y, p.z};
  };
  Triangle tri{corner(t[0]), corner(t[1]), corner(t[2]), 0.0};
  tri.denominator =
      (tri.b.y - tri.c.y) * (tri.a.x - tri.c.x) + (tri.c.x - tri.b.x) * (tri.a.y - tri.c.y);
  return tri;
}

IndexSpan columnSpan(const Triangle& t, const Lattice& lattice) {
  return latticeSpan(lattice.nx, lattice.xmin, lattice.spacing, std::min({t.a.x, t.b.x, t.c.x}),
                     std::max({t.a.x, t.b.x, t.c.x}));
}

IndexSpan rowSpan(const Triangle& t, const Lattice& lattice) {
  return latticeSpan(lattice.ny, lattice.ymin, lattice.spacing, std::min({t.a.y, t.b.y, t.c.y}),
                     std::max({t.a.y, t.b.y, t.c.y}));
}

}  // namespace

namespace kelvora::detail {

void sampleHeightField(PointCloudPtr& cloud, const HeightFieldMesh& mesh, double spacing,
                       std::vector<double>& gridInfo) {
  progressOut() << "sampleHeightField start size: " << cloud->size() << std::endl;
  const Footprint box = cloudFootprint(*cloud);
  const Lattice lattice = latticeOver(box, spacing);
  appendGridInfo(gridInfo, box, lattice);

  const PointCloud& points = *cloud;
  const int bands = (lattice.nx + kColumnsPerBand - 1) / kColumnsPerBand;
  // Triangles by band, in triangle order (a counting sort).
  std::vector<std::size_t> bandStart(static_cast<std::size_t>(bands) + 1, 0);
  std::vector<IndexSpan> spans(mesh.triangles.size());
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    spans[t] = columnSpan(triangleOf(points, mesh.triangles[t]), lattice);
    if (spans[t].empty()) continue;
    for (int b = spans[t].first / kColumnsPerBand; b <= spans[t].last / kColumnsPerBand; ++b) {
      ++bandStart[static_cast<std::size_t>(b) + 1];
    }
  }
  for (std::size_t b = 1; b < bandStart.size(); ++b) bandStart[b] += bandStart[b - 1];
  std::vector<std::uint32_t> bandItems(bandStart.back());
  {
    std::vector<std::size_t> fill(bandStart.begin(), bandStart.end() - 1);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
      if (spans[t].empty()) continue;
      for (int b = spans[t].first / kColumnsPerBand; b <= spans[t].last / kColumnsPerBand; ++b) {
        bandItems[fill[static_cast<std::size_t>(b)]++] = static_cast<std::uint32_t>(t);
      }
    }
  }

  PointCloud grid(static_cast<std::uint32_t>(lattice.nx), static_cast<std::uint32_t>(lattice.ny));
  grid.is_dense = false;
  std::vector<std::uint8_t> fold(lattice.cells(), 0);
  const double foldTolerance = kFoldTolerance * spacing;

  progressOut() << "sampleHeightField parallel for start" << std::endl;
  tbb::parallel_for(tbb::blocked_range<int>(0, bands, 1), [&](const tbb::blocked_range<int>& range) {
    for (int band = range.begin(); band != range.end(); ++band) {
      const int firstColumn = band * kColumnsPerBand;
      const int lastColumn = std::min(lattice.nx, firstColumn + kColumnsPerBand) - 1;
      for (int i = firstColumn; i <= lastColumn; ++i) {
        for (int j = 0; j < lattice.ny; ++j) {
          pcl::PointXYZRGBA& cell = grid.at(i, j);
          cell.x = static_cast<float>(lattice.x(i));
          cell.y = static_cast<float>(lattice.y(j));
          cell.z = kMissingHeight;
        }
      }
      for (std::size_t k = bandStart[static_cast<std::size_t>(band)];
           k < bandStart[static_cast<std::size_t>(band) + 1]; ++k) {
        const std::uint32_t t = bandItems[k];
        const Triangle tri = triangleOf(points, mesh.triangles[t]);
        if (tri.denominator == 0.0 || !std::isfinite(tri.denominator)) continue;
        const IndexSpan rows = rowSpan(tri, lattice);
        const int i0 = std::max(spans[t].first, firstColumn);
        const int i1 = std::min(spans[t].last, lastColumn);
        for (int i = i0; i <= i1; ++i) {
          const double x = lattice.x(i);
          for (int j = rows.first; j <= rows.last; ++j) {
            const double y = lattice.y(j);
            const double la = ((tri.b.y - tri.c.y) * (x - tri.c.x) +
                               (tri.c.x - tri.b.x) * (y - tri.c.y)) / tri.denominator;
            const double lb = ((tri.c.y - tri.a.y) * (x - tri.c.x) +
                               (tri.a.x - tri.c.x) * (y - tri.c.y)) / tri.denominator;
            const double lc = 1.0 - la - lb;
            if (la < -kEdgeTolerance || lb < -kEdgeTolerance || lc < -kEdgeTolerance) continue;
            const double z = la * tri.a.z + lb * tri.b.z + lc * tri.c.z;
            const std::size_t index = static_cast<std::size_t>(j) * lattice.nx + i;
            float& height = grid.points[index].z;
            if (fold[index] != 0) continue;
            if (height == kMissingHeight) {
              height = static_cast<float>(z);
            } else if (std::fabs(double(height) - double(static_cast<float>(z))) >
                       foldTolerance) {
              fold[index] = 1;
              height = kMissingHeight;
            }
          }
        }
      }
    }
  });
  progressOut() << "sampleHeightField parallel for end" << std::endl;

  pcl::copyPointCloud(grid, *cloud);
  progressOut() << "sampleHeightField end size: " << cloud->size() << std::endl;
}

}  // namespace kelvora::detail
