#include <cstddef>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <pcl/filters/extract_indices.h>
#include <pcl/filters/voxel_grid.h>

#include "mesh_method/cloud_preparation.h"

#include "common/progress.h"
#include "common/voxel_grid_limits.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/conditioning.h"
#include "kelvora/variogram.h"
#include "mesh_method/normal_estimation.h"

namespace {

const std::string kRule(71, '#');

// Appends the cloud's points, in order, with zero normals.
void appendPositions(const PointCloud& cloud, OrientedPoints& points) {
  points.reserve(points.size() + cloud.size());
  for (const auto& p : cloud.points) {
    points.emplace_back(Point3(p.x, p.y, p.z), Vector3(0.0, 0.0, 0.0));
  }
}

std::string voxelParameter(const kelvora::detail::PreparationSteps& steps) {
  return std::string(steps.stage) + " meshVoxelSize";
}

// One pass of the voxel filter: each occupied cubic voxel becomes the centroid
// of its points.
void thinOnVoxels(PointCloudPtr& cloud, float leaf, const std::string& parameter) {
  kelvora::detail::checkVoxelGridFits(*cloud, leaf, parameter.c_str());
  pcl::VoxelGrid<pcl::PointXYZRGBA> grid;
  grid.setInputCloud(cloud);
  grid.setLeafSize(leaf, leaf, leaf);
  grid.filter(*cloud);
}

// The orientation only reaches points linked to the highest point through
// the neighbour graph, whose links run only from a point to neighbours
// later in the list. A single spike above the surface, or a second patch,
// can therefore leave a handful of oriented points, and everything else would
// silently disappear from the analysis. Small losses (stray points at the
// rim) are accepted; a larger one is refused with the likely cause.
void estimateNormalsLosingLittle(OrientedPoints& points, const char* listName,
                                 const char* stage) {
  const std::size_t before = points.size();
  kelvora::detail::estimateOrientedNormals(points);
  const std::size_t lost = before - points.size();
  if (lost * 10 > before) {
    std::ostringstream text;
    text << "Kelvora " << stage << ": the normals of " << std::fixed << std::setprecision(1)
         << 100.0 * static_cast<double>(lost) / static_cast<double>(before) << " % of the "
         << listName << " (" << lost << " of " << before
         << ") could not be oriented, more than the 10 % allowed. The orientation spreads "
            "from the highest point to its neighbours, so a spike above the surface or a "
            "separate patch cuts the rest off: remove outliers first or analyse the patches "
            "separately.";
    throw std::runtime_error(text.str());
  }
}

// Points whose red channel carries the surface mark; the edge mark has 192.
void keepSurfaceMarkedPoints(PointCloudPtr& cloud) {
  pcl::PointIndices::Ptr surface(new pcl::PointIndices);
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    if ((*cloud)[i].r >= 240) surface->indices.push_back(static_cast<int>(i));
  }
  pcl::ExtractIndices<pcl::PointXYZRGBA> extract;
  extract.setInputCloud(cloud);
  extract.setIndices(surface);
  extract.setNegative(false);
  PointCloud kept;
  extract.filter(kept);
  *cloud = std::move(kept);
}

}  // namespace

namespace kelvora::detail {

float checkedMeshVoxelLeaf(const PointCloud& cloud, const PreparationSteps& steps) {
  const std::string parameter = voxelParameter(steps);
  const float leaf = checkedVoxelLeaf(steps.meshVoxelSize, parameter.c_str());
  checkVoxelGridFits(cloud, leaf, parameter.c_str());
  return leaf;
}

void prepareOrientedPoints(PointCloudPtr& working, const pcl::PointXYZRGBA& referencePoint,
                           OrientedPoints& meshPoints, OrientedPoints& distancePoints,
                           const PreparationSteps& steps, float leaf) {
  if (steps.removeOutliers) kelvora::detail::removeStatisticalOutliers(working);
  if (steps.applyGridFilter && !steps.suppressGridFilter) {
    kelvora::detail::thinInSurfaceColumns(working, steps.gridFilterSize);
    kelvora::detail::removeStatisticalOutliers(working);
  }
  if (steps.dropEdgeMarkedPoints) keepSurfaceMarkedPoints(working);

  OrientedPoints distances = distancePoints;
  appendPositions(*working, distances);

  const std::string parameter = voxelParameter(steps);
  PointCloudPtr thinned(new PointCloud(*working));
  thinOnVoxels(thinned, leaf, parameter);
  thinOnVoxels(thinned, leaf, parameter);
  OrientedPoints mesh = meshPoints;
  appendPositions(*thinned, mesh);
  thinned.reset();

  estimateNormalsLosingLittle(mesh, "mesh points", steps.stage);
  estimateNormalsLosingLittle(distances, "distance points", steps.stage);
  kelvora::detail::turnNormalsAwayFromReference(distances, referencePoint);

  meshPoints.swap(mesh);
  distancePoints.swap(distances);
}

PreparationSteps preparationSteps(bool removeOutliers, bool applyGridFilter,
                                  bool suppressGridFilter, double gridFilterSize,
                                  double meshVoxelSize, const char* stage) {
  PreparationSteps steps;
  steps.removeOutliers = removeOutliers;
  steps.applyGridFilter = applyGridFilter;
  steps.suppressGridFilter = suppressGridFilter;
  steps.gridFilterSize = gridFilterSize;
  steps.meshVoxelSize = meshVoxelSize;
  steps.stage = stage;
  return steps;
}

}  // namespace kelvora::detail

void kelvora::detail::prepareCloud(PointCloudPtr& cloud, const pcl::PointXYZRGBA& referencePoint,
                                   OrientedPoints& meshPoints, OrientedPoints& distancePoints,
                                   int run, bool removeOutliers, bool applyGridFilter,
                                   bool suppressGridFilter, double gridFilterSize,
                                   double meshVoxelSize) {
  const kelvora::detail::PreparationSteps steps = kelvora::detail::preparationSteps(
      removeOutliers, applyGridFilter, suppressGridFilter, gridFilterSize, meshVoxelSize, "Prep");
  const float leaf = kelvora::detail::checkedMeshVoxelLeaf(*cloud, steps);

  auto& out = kelvora::detail::progressOut();
  out << kRule << std::endl;
  out << "clusterPrepNoCluster start  j: " << run << std::endl;

  // All work happens on a copy; the caller's cloud and lists change only once
  // everything has succeeded.
  PointCloudPtr working(new PointCloud(*cloud));
  kelvora::detail::prepareOrientedPoints(working, referencePoint, meshPoints, distancePoints,
                                         steps, leaf);
  *cloud = std::move(*working);

  out << "clusterPrepNoCluster end" << run << std::endl;
  out << kRule << std::endl;
}

void Prep(PointCloudPtr& cloud, const pcl::PointXYZRGBA& referencePoint, OrientedPoints& meshPoints,
          OrientedPoints& distancePoints, int run, std::string& /*outputDir*/,
          std::string& /*outputName*/, bool removeOutliers, bool applyGridFilter,
          bool suppressGridFilter, double gridFilterSize, double meshVoxelSize) {
  kelvora::detail::prepareCloud(cloud, referencePoint, meshPoints, distancePoints, run,
                                removeOutliers, applyGridFilter, suppressGridFilter, gridFilterSize,
                                meshVoxelSize);
}
