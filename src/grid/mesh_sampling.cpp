#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/common/common.h>
#include <pcl/common/io.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "grid/mesh_sampling.h"
#include "grid/sampling_lattice.h"
#include "kelvora/grid.h"
#include "common/length_text.h"
#include "common/progress.h"

// Every lattice position is probed by a vertical segment from z = -1 to +1. The
// triangles a probe can meet are exactly those whose closed x-y bounding box
// contains the probe's position, so instead of a 3-D tree search each triangle
// is registered once with the lattice positions inside its box, and a probe
// intersects only those with the kernel's segment/triangle intersection (exact
// predicates). The outcome per probe is the same as that of an AABB tree query
// over the mesh's faces; it is only much cheaper to build and to query.

namespace {

using kelvora::detail::cloudFootprint;
using kelvora::detail::Footprint;
using kelvora::detail::IndexSpan;
using kelvora::detail::Lattice;
using kelvora::detail::latticeOver;
using kelvora::detail::latticeSpan;
using Segment3 = Kernel::Segment_3;
using Triangle3 = Kernel::Triangle_3;

// The probe spans these heights; the missing-height marker lies at its upper
// end, so no height found can be mistaken for it.
constexpr double kProbeBottom = -1.0;
constexpr double kProbeTop = 1.0;


// Triangles of the mesh bucketed by the lattice positions their x-y boxes
// cover. Read-only once constructed, so concurrent probes need no lock.
class VerticalProbeIndex {
 public:
  VerticalProbeIndex(const SurfaceMesh& mesh, const Lattice& lattice) : lattice_(lattice) {
    collectTriangles(mesh);
    bucketSize_ = chooseBucketSize();
    fillBuckets();
  }

  // Height where the probe at lattice position (i, j) meets the mesh in
  // exactly one point; the marker where it misses or meets an edge, a vertex
  // or several layers. A probe lying in a triangle's plane meets it in a
  // segment, which does not count.
  float height(int i, int j) const {
    const double x = lattice_.x(i);
    const double y = lattice_.y(j);
    const Segment3 probe(Point3(x, y, kProbeBottom), Point3(x, y, kProbeTop));
    const auto intersect = Kernel().intersect_3_object();
    const std::size_t bucket = bucketOf(i, j);
    int pointHits = 0;
    double z = 0.0;
    for (std::size_t k = bucketStart_[bucket]; k < bucketStart_[bucket + 1] && pointHits < 2; ++k) {
      const Candidate& candidate = candidates_[bucketItems_[k]];
      if (!candidate.columns.contains(i) || !candidate.rows.contains(j)) {
        continue;
      }
      const auto hit = intersect(probe, candidate.triangle);
      if (!hit) {
        continue;
      }
      if (const Point3* point = boost::get<Point3>(&*hit)) {
        ++pointHits;
        z = point->z();
      }
    }
    return pointHits == 1 ? static_cast<float>(z) : kMissingHeight;
  }

 private:
  struct Candidate {
    Triangle3 triangle;
    IndexSpan columns;
    IndexSpan rows;
  };

  void collectTriangles(const SurfaceMesh& mesh) {
    candidates_.reserve(mesh.size_of_facets());
    for (auto facet = mesh.facets_begin(); facet != mesh.facets_end(); ++facet) {
      // Vertex order of a face-graph triangle primitive: target(h),
      // target(next(h)), source(h).
      const auto h = facet->halfedge();
      const Triangle3 triangle(h->vertex()->point(), h->next()->vertex()->point(),
                               h->opposite()->vertex()->point());
      const CGAL::Bbox_3 box = triangle.bbox();
      // A triangle with a non-finite corner cannot meet a finite probe.
      if (!std::isfinite(box.xmin()) || !std::isfinite(box.xmax()) ||
          !std::isfinite(box.ymin()) || !std::isfinite(box.ymax())) {
        continue;
      }
      const IndexSpan columns =
          latticeSpan(lattice_.nx, lattice_.xmin, lattice_.spacing, box.xmin(), box.xmax());
      const IndexSpan rows =
          latticeSpan(lattice_.ny, lattice_.ymin, lattice_.spacing, box.ymin(), box.ymax());
      if (!columns.empty() && !rows.empty()) {
        candidates_.push_back({triangle, columns, rows});
      }
    }
  }

  std::size_t entriesFor(int bucketSize) const {
    std::size_t entries = 0;
    for (const Candidate& c : candidates_) {
      const auto wide = static_cast<std::size_t>(c.columns.last / bucketSize -
                                                 c.columns.first / bucketSize + 1);
      const auto high =
          static_cast<std::size_t>(c.rows.last / bucketSize - c.rows.first / bucketSize + 1);
      entries += wide * high;
    }
    return entries;
  }

  // One lattice position per bucket unless long or slanted triangles would
  // register far too often (as in coarse CAD meshes); then coarser buckets
  // keep the memory bounded at the price of more candidates per probe.
  int chooseBucketSize() const {
    const std::size_t budget = 4 * (candidates_.size() + lattice_.cells());
    const int widest = std::max(lattice_.nx, lattice_.ny);
    int size = 1;
    while (size < widest && entriesFor(size) > budget) {
      size *= 2;
    }
    return size;
  }

  std::size_t bucketOf(int i, int j) const {
    // Column-major, so one column's probes read neighbouring buckets.
    return static_cast<std::size_t>(i / bucketSize_) * bucketRows_ +
           static_cast<std::size_t>(j / bucketSize_);
  }

  void fillBuckets() {
    bucketRows_ = static_cast<std::size_t>((lattice_.ny - 1) / bucketSize_ + 1);
    const auto bucketColumns = static_cast<std::size_t>((lattice_.nx - 1) / bucketSize_ + 1);
    bucketStart_.assign(bucketColumns * bucketRows_ + 1, 0);
    const auto forEachBucket = [this](const Candidate& c, auto&& visit) {
      for (int bi = c.columns.first / bucketSize_; bi <= c.columns.last / bucketSize_; ++bi) {
        for (int bj = c.rows.first / bucketSize_; bj <= c.rows.last / bucketSize_; ++bj) {
          visit(static_cast<std::size_t>(bi) * bucketRows_ + static_cast<std::size_t>(bj));
        }
      }
    };
    for (const Candidate& c : candidates_) {
      forEachBucket(c, [this](std::size_t b) { ++bucketStart_[b + 1]; });
    }
    for (std::size_t b = 1; b < bucketStart_.size(); ++b) {
      bucketStart_[b] += bucketStart_[b - 1];
    }
    bucketItems_.resize(bucketStart_.back());
    std::vector<std::size_t> next(bucketStart_.begin(), bucketStart_.end() - 1);
    for (std::size_t index = 0; index < candidates_.size(); ++index) {
      forEachBucket(candidates_[index],
                    [this, &next, index](std::size_t b) { bucketItems_[next[b]++] = index; });
    }
  }

  Lattice lattice_;
  std::vector<Candidate> candidates_;
  int bucketSize_ = 1;
  std::size_t bucketRows_ = 1;
  std::vector<std::size_t> bucketStart_;
  std::vector<std::size_t> bucketItems_;
};

}  // namespace

namespace kelvora::detail {

void sampleMeshOntoGrid(PointCloudPtr& cloud, const SurfaceMesh& mesh, double spacing,
                        std::vector<double>& gridInfo) {
  kelvora::detail::progressOut() << "samplePointsFromMesh start size: " << cloud->size()
                                 << std::endl;

  const Footprint box = cloudFootprint(*cloud);
  const Lattice lattice = latticeOver(box, spacing);
  // Complete before the loop: the tasks below only read it.
  const VerticalProbeIndex probes(mesh, lattice);

  appendGridInfo(gridInfo, box, lattice);

  PointCloud grid(static_cast<std::uint32_t>(lattice.nx), static_cast<std::uint32_t>(lattice.ny));
  grid.is_dense = false;

  kelvora::detail::progressOut() << "samplePointsFromMesh parallel for start" << std::endl;
  tbb::parallel_for(tbb::blocked_range<int>(0, lattice.nx, 1),
                    [&](const tbb::blocked_range<int>& columns) {
                      for (int i = columns.begin(); i != columns.end(); ++i) {
                        for (int j = 0; j < lattice.ny; ++j) {
                          // Two-dimensional access: a single-row grid raises
                          // PCL's unorganised-cloud error here.
                          pcl::PointXYZRGBA& cell = grid.at(i, j);
                          cell.x = static_cast<float>(lattice.x(i));
                          cell.y = static_cast<float>(lattice.y(j));
                          cell.z = probes.height(i, j);
                        }
                      }
                    });
  kelvora::detail::progressOut() << "samplePointsFromMesh parallel for end" << std::endl;

  pcl::copyPointCloud(grid, *cloud);
  kelvora::detail::progressOut() << "samplePointsFromMesh end size: " << cloud->size() << std::endl;
}

}  // namespace kelvora::detail

void samplePointsFromMesh(PointCloudPtr& cloud, SurfaceMesh mesh, double spacing,
                          std::vector<double>& gridInfo) {
  kelvora::detail::sampleMeshOntoGrid(cloud, mesh, spacing, gridInfo);
}
