/*
 * Cuts a scan into surface sections at its edges and measures the roughness of each section and of
 * the scan as a whole. The points are checked, centred and brought to metres, split into clusters,
 * thinned cluster by cluster, then measured in one run of the mesh method. Three index spaces are
 * in play: the caller's points, the section cloud that the clusters index, and the thinned cloud
 * with its own clusters. Section c keeps the same number in all of them, so the clusters must
 * never be reordered between steps.
 */
#include "pipeline/section_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sections/sections.h"
#include "common/progress.h"
#include "pipeline/mesh_settings.h"
#include "pipeline/request_checks.h"
#include "pipeline/working_cloud.h"
#include "common/units.h"
#include "conditioning/conditioning_steps.h"

namespace {

// What one call hands out, owned here until the record takes it.
struct SectionArrays {
  std::unique_ptr<SectionSummary[]> sections;
  std::unique_ptr<double[]> variogram;
  // One entry for each input point, not for each section point: the section's number, or -1.
  std::unique_ptr<std::int32_t[]> pointSections;
};

// Each section thinned on its own, as kv_analyze_points thins a whole scan,
// into one cloud; `thinnedClusters` index that cloud.
PointCloudPtr thinSections(const PointCloud& sectionCloud,
                           const std::vector<pcl::PointIndices>& clusters, double leaf,
                           std::vector<pcl::PointIndices>& thinnedClusters) {
  PointCloudPtr thinned(new PointCloud);
  for (const auto& cluster : clusters) {
    PointCloudPtr part(new PointCloud);
    part->reserve(cluster.indices.size());
    for (const int k : cluster.indices) part->push_back(sectionCloud[static_cast<std::size_t>(k)]);
    // Thinning each part alone keeps a voxel on a border from merging points of two sections.
    kelvora::detail::thinInVoxels(part, leaf);
    pcl::PointIndices indices;
    for (const auto& p : part->points) {
      // The index is taken before the push, so it is the place the point is about to get: if the
      // first section left 4 points, the second starts at 4.
      indices.indices.push_back(static_cast<int>(thinned->size()));
      thinned->push_back(p);
    }
    thinnedClusters.push_back(std::move(indices));
  }
  thinned->width = static_cast<std::uint32_t>(thinned->size());
  thinned->height = 1;
  thinned->is_dense = true;
  return thinned;
}

}  // namespace

namespace kelvora::detail {

// The result is written only after the last step that can throw, so a failed call leaves it as it
// came.
void analyzeSections(const double* points, std::uint64_t count, const AnalysisRequest& request,
                     SectionResult& result) {
  checkSectionRequest(request);
  PointCloudPtr cloud = checkedWorkingCloud(points, count);

  pcl::PointXYZRGBA centroid = makeCloudPoint(0.0f, 0.0f, 0.0f);
  centreCloud(cloud, centroid, kelvora::units::kMillimetresToMetres);

  PointCloudPtr sectionCloud(new PointCloud);
  std::vector<pcl::PointIndices> clusters;
  std::vector<int> surface;
  std::string name;
  auto& out = progressOut();
  out << kMilestoneMark << "finding the edges and sections of " << count
      << " points" << std::endl;
  const auto edgesStart = std::chrono::steady_clock::now();
  determineSections(cloud, name, sectionCloud, false, clusters, &surface);
  const std::uint64_t edgePoints = count - surface.size();
  out << kMilestoneMark << clusters.size() << " sections and " << edgePoints
      << " edge points found in "
      << std::chrono::duration<double>(std::chrono::steady_clock::now() - edgesStart).count()
      << " s" << std::endl;
  if (clusters.empty()) {
    throw std::runtime_error(
        "Kelvora found no surface section in the scan: after removing " +
        std::to_string(edgePoints) + " edge points of " + std::to_string(count) +
        ", no piece holds 5000 points (points closer than 1 mm belong to one piece)");
  }

  SectionArrays arrays;
  arrays.pointSections = std::make_unique<std::int32_t[]>(count);
  // Edge points keep the -1, and so do surface points that belong to no cluster.
  std::fill(arrays.pointSections.get(), arrays.pointSections.get() + count, -1);
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    for (const int k : clusters[c].indices) {
      // Two lookups: k is a place in the section cloud, and surface[k] is the input point it came
      // from. With surface {0, 2, 5}, a k of 2 in cluster 1 sets pointSections[5] to 1.
      arrays.pointSections[static_cast<std::size_t>(surface[static_cast<std::size_t>(k)])] =
          static_cast<std::int32_t>(c);
    }
  }

  std::vector<pcl::PointIndices> thinnedClusters;
  PointCloudPtr thinned = thinSections(*sectionCloud, clusters, request.gridSpacing,
                                       thinnedClusters);
  // The full section cloud is not needed past thinning; the clusters stay, since their sizes are
  // read below.
  sectionCloud.reset();

  MeshMethodRun run;
  run.settings = meshSettingsOf(request, centroid);
  // The request carries no folder for intermediate files: the sections write none.
  run.settings.diagnostics = nullptr;
  run.variogram.assign(static_cast<std::size_t>(request.lagCount), 0.0);
  runMeshMethodOnSections(thinnedClusters, thinned, run);
  const std::size_t sectionCount = clusters.size();
  // One triple for the whole scan comes first, then one per section: two sections give 9 values.
  // The reads below rely on this size.
  if (run.incomplete || run.roughness.size() != 3 * (sectionCount + 1)) {
    throw std::runtime_error("Kelvora section roughness calculation failed");
  }
  for (std::size_t c = 0; c < sectionCount; ++c) {
    // Without a single valid distance Sa and Sq of the section would be 0 / 0.
    if (run.keptPointsPerRun[c] == 0) {
      throw std::runtime_error("Kelvora section " + std::to_string(c) + " (" +
                               std::to_string(clusters[c].indices.size()) +
                               " points) kept no point with a valid distance to its form");
    }
  }

  arrays.sections = std::make_unique<SectionSummary[]>(sectionCount);
  for (std::size_t c = 0; c < sectionCount; ++c) {
    SectionSummary& s = arrays.sections[c];
    // Counted before thinning, whereas evaluatedCount comes from the thinned points, so the two do
    // not differ by rejected points alone.
    s.pointCount = clusters[c].indices.size();
    s.evaluatedCount = run.keptPointsPerRun[c];
    // Skips the whole scan's triple: section 1 reads entries 6, 7 and 8.
    s.sa = run.roughness[3 + 3 * c];
    s.sq = run.roughness[4 + 3 * c];
    s.svr = run.roughness[5 + 3 * c];
  }
  arrays.variogram = std::make_unique<double[]>(run.variogram.size());
  for (std::size_t m = 0; m < run.variogram.size(); ++m) arrays.variogram[m] = run.variogram[m] * kelvora::units::kMetresToMillimetres;

  result.sa = run.roughness[0];
  result.sq = run.roughness[1];
  result.svr = run.roughness[2];
  result.inputPointCount = count;
  result.edgePointCount = edgePoints;
  result.sectionCount = sectionCount;
  result.variogramCount = run.variogram.size();
  // From here the caller owns the arrays; nothing after the first release can throw, so none is
  // lost halfway.
  result.sections = arrays.sections.release();
  result.variogram = arrays.variogram.release();
  result.pointSections = arrays.pointSections.release();
}

}  // namespace kelvora::detail
