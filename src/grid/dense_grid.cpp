/*
 * Turns a point cloud into a regular height grid by way of a triangle mesh. The mesh comes from
 * the caller's triangulation, or is built from the cloud once that has been levelled; it is then
 * sampled onto the grid, which is cropped and has its holes filled. Levelling has to come before
 * the cloud is copied for sampling, so that grid and mesh share a frame. The gridInfo vector is
 * handed from sampling to cropping and filling, and an optional trace gathers timings and counts
 * without steering any step.
 */
#include <array>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>

#include <CGAL/boost/graph/Euler_operations.h>
#include <CGAL/boost/graph/graph_traits_Polyhedron_3.h>
#include <pcl/common/io.h>

#include "common/diagnostics_sink.h"
#include "common/progress.h"
#include "grid/grid_trace.h"
#include "grid/mesh_sampling.h"
#include "conditioning/conditioning_steps.h"
#include "grid/harmonic_fill.h"
#include "kelvora/grid.h"

namespace {

using kelvora::detail::DenseGridTrace;
using kelvora::detail::sampleMeshOntoGrid;
using VertexHandle = boost::graph_traits<SurfaceMesh>::vertex_descriptor;

// Rejects what cannot be turned into facets, before anything is built.
void checkTriangulation(const PointCloud& cloud,
                        const boost::shared_ptr<pcl::PolygonMesh>& triangulation) {
  if (!triangulation) {
    throw std::invalid_argument(
        "Kelvora createDenseGridPointCloud: useGivenMesh is set but the triangulation is empty");
  }
  const std::size_t pointCount = cloud.size();
  const auto& polygons = triangulation->polygons;
  for (std::size_t k = 0; k < polygons.size(); ++k) {
    const auto& indices = polygons[k].vertices;
    if (indices.size() < 3) {
      throw std::invalid_argument("Kelvora createDenseGridPointCloud: polygon " +
                                  std::to_string(k) + " has " + std::to_string(indices.size()) +
                                  " vertex indices, a triangle needs three");
    }
    // Only the first three indices are range-checked, since meshFromTriangulation reads no others:
    // a polygon with four indices passes and gives one facet.
    for (std::size_t corner = 0; corner < 3; ++corner) {
      const auto index = indices[corner];
      // Valid indices run from 0 to pointCount - 1, so with 100 points 99 passes and 100 throws.
      if (index < 0 || static_cast<std::size_t>(index) >= pointCount) {
        throw std::invalid_argument("Kelvora createDenseGridPointCloud: polygon " +
                                    std::to_string(k) + " refers to point " +
                                    std::to_string(index) + " but the cloud has " +
                                    std::to_string(pointCount) + " points");
      }
    }
  }
}

// Cloud points become vertices in cloud order; each polygon's first three
// indices form a facet. Facets the mesh cannot take (repeated vertex,
// non-manifold configuration) are skipped.
SurfaceMesh meshFromTriangulation(const PointCloud& cloud, const pcl::PolygonMesh& triangulation) {
  SurfaceMesh mesh;
  // vertices[k] is the handle of cloud point k. Every point gets a vertex, even one no polygon
  // uses, so polygon indices can address this vector directly.
  std::vector<VertexHandle> vertices;
  vertices.reserve(cloud.size());
  for (const auto& p : cloud.points) {
    vertices.push_back(add_vertex(
        Point3(static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)),
        mesh));
  }
  // Each facet is tested against those already added, so of two that conflict the earlier polygon
  // wins.
  for (const auto& polygon : triangulation.polygons) {
    const std::array<VertexHandle, 3> facet{vertices[polygon.vertices[0]],
                                            vertices[polygon.vertices[1]],
                                            vertices[polygon.vertices[2]]};
    // can_add_face looks at the whole neighbourhood of each corner, not only
    // at the new edges.
    if (CGAL::Euler::can_add_face(facet, mesh)) CGAL::Euler::add_face(facet, mesh);
  }
  return mesh;
}

// The caller's triangulation as a mesh in the cloud's own frame.
SurfaceMesh givenSurface(const PointCloud& cloud,
                         const boost::shared_ptr<pcl::PolygonMesh>& triangulation,
                         const kelvora::detail::DiagnosticsSink* diagnostics) {
  // Must come first: the mesh builder indexes the polygons and vertices without any bounds check.
  checkTriangulation(cloud, triangulation);
  SurfaceMesh mesh = meshFromTriangulation(cloud, *triangulation);
  if (diagnostics != nullptr) diagnostics->mesh("StlGrid.off", mesh);
  return mesh;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both branches return a prvalue, so the mesh is built in place: a polyhedron
// has no move constructor, and assigning a returned one would copy it.
SurfaceMesh surfaceOf(PointCloudPtr& cloud,
                      const boost::shared_ptr<pcl::PolygonMesh>& triangulation, bool useGivenMesh,
                      DenseGridTrace* trace, const kelvora::detail::DiagnosticsSink* diagnostics) {
  if (useGivenMesh) return givenSurface(*cloud, triangulation, diagnostics);
  const auto start = std::chrono::steady_clock::now();
  // Works on the caller's cloud through the reference, so the copy that buildDenseGrid takes
  // afterwards is in the frame of this mesh.
  kelvora::detail::levelInPrincipalFrame(cloud);
  if (trace != nullptr) trace->secondsLevelling = secondsSince(start);
  return kelvora::detail::denseMesh(cloud, diagnostics);
}

}  // namespace

std::size_t kelvora::detail::countSampledCells(const PointCloud& grid) {
  std::size_t sampled = 0;
  for (const auto& p : grid.points) {
    // The comparison is exact: any height other than the marker counts as sampled, NaN included.
    if (p.z != kMissingHeight) ++sampled;
  }
  return sampled;
}

void createDenseGridPointCloud(PointCloudPtr& cloud, double spacing,
                               boost::shared_ptr<pcl::PolygonMesh> triangulation,
                               bool useGivenMesh) {
  const kelvora::detail::DiagnosticsSink diagnostics = kelvora::detail::DiagnosticsSink::legacy();
  kelvora::detail::buildDenseGrid(cloud, spacing, triangulation, useGivenMesh, nullptr,
                                  &diagnostics);
}

void kelvora::detail::buildDenseGrid(PointCloudPtr& cloud, double spacing,
                                     const boost::shared_ptr<pcl::PolygonMesh>& triangulation,
                                     bool useGivenMesh, DenseGridTrace* trace,
                                     const DiagnosticsSink* diagnostics) {
  kelvora::detail::progressOut() << "createDenseGridPointCloud Start  " << std::endl;
  if (!cloud) throw std::invalid_argument("Kelvora createDenseGridPointCloud needs a cloud");

  auto start = std::chrono::steady_clock::now();
  const SurfaceMesh mesh = surfaceOf(cloud, triangulation, useGivenMesh, trace, diagnostics);
  // surfaceOf covers levelling and meshing together, so 5 s in all with 2 s of levelling records 3
  // s. With a given mesh nothing sets secondsLevelling, so the trace has to arrive with it at
  // zero.
  if (trace != nullptr) trace->secondsMeshing = secondsSince(start) - trace->secondsLevelling;

  start = std::chrono::steady_clock::now();
  PointCloudPtr grid(new PointCloud);
  // Taken after surfaceOf, to pick up the levelled points. Sampling, cropping and filling work on
  // this copy, and the caller's cloud gets the result only once they have all succeeded.
  pcl::copyPointCloud(*cloud, *grid);
  std::vector<double> gridInfo;
  sampleMeshOntoGrid(grid, mesh, spacing, gridInfo);
  if (trace != nullptr) trace->secondsSampling = secondsSince(start);
  finishSampledGrid(grid, gridInfo, false, trace);

  // Writes into the cloud object itself instead of redirecting the pointer, so other holders of
  // that object see the grid too.
  pcl::copyPointCloud(*grid, *cloud);
  kelvora::detail::progressOut() << "createDenseGridPointCloud end  " << std::endl;
}

void kelvora::detail::finishSampledGrid(PointCloudPtr& grid, std::vector<double>& gridInfo,
                                        bool harmonicFill, DenseGridTrace* trace) {
  if (trace != nullptr) {
    // Recorded before cropping and filling, which change the grid's size and replace missing
    // heights; later the counts would no longer describe the sampled lattice.
    trace->latticeColumns = grid->width;
    trace->latticeRows = grid->height;
    trace->sampledCells = countSampledCells(*grid);
  }
  auto start = std::chrono::steady_clock::now();
  cropGrid(grid, gridInfo, trace != nullptr ? &trace->crop : nullptr);
  if (trace != nullptr) trace->secondsCropping = secondsSince(start);

  start = std::chrono::steady_clock::now();
  // The fill runs on the cropped grid, so the record of filled cells refers to that grid and not
  // to the lattice size noted above.
  std::vector<std::uint8_t>* filled = trace != nullptr ? &trace->filledCells : nullptr;
  if (harmonicFill) {
    fillHolesHarmonically(*grid, filled);
  } else {
    fillGridHoles(grid, gridInfo, filled);
  }
  if (trace != nullptr) trace->secondsHoleFilling = secondsSince(start);
}
