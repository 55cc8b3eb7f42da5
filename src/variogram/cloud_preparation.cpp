#include <cstddef>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <pcl/filters/voxel_grid.h>

#include "common/progress.h"
#include "common/voxel_grid_limits.h"
#include "kelvora/conditioning.h"
#include "kelvora/variogram.h"

namespace {

const std::string kRule(71, '#');
const char* const kVoxelParameter = "Prep meshVoxelSize";

// Appends the cloud's points, in order, with zero normals.
void appendPositions(const PointCloud& cloud, OrientedPoints& points) {
  points.reserve(points.size() + cloud.size());
  for (const auto& p : cloud.points) {
    points.emplace_back(Point3(p.x, p.y, p.z), Vector3(0.0, 0.0, 0.0));
  }
}

// One pass of the voxel filter: each occupied cubic voxel becomes the centroid
// of its points.
void thinOnVoxels(PointCloudPtr& cloud, float leaf) {
  kelvora::detail::checkVoxelGridFits(*cloud, leaf, kVoxelParameter);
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
void estimateNormalsLosingLittle(OrientedPoints& points, const char* listName) {
  const std::size_t before = points.size();
  estimateNormalsCGAL(points);
  const std::size_t lost = before - points.size();
  if (lost * 10 > before) {
    std::ostringstream text;
    text << "Kelvora Prep: the normals of " << std::fixed << std::setprecision(1)
         << 100.0 * static_cast<double>(lost) / static_cast<double>(before) << " % of the "
         << listName << " (" << lost << " of " << before
         << ") could not be oriented, more than the 10 % allowed. The orientation spreads "
            "from the highest point to its neighbours, so a spike above the surface or a "
            "separate patch cuts the rest off: remove outliers first or analyse the patches "
            "separately.";
    throw std::runtime_error(text.str());
  }
}

}  // namespace

void Prep(PointCloudPtr& cloud, const pcl::PointXYZRGBA& referencePoint, OrientedPoints& meshPoints,
          OrientedPoints& distancePoints, int run, std::string& /*outputDir*/,
          std::string& /*outputName*/, bool removeOutliers, bool applyGridFilter,
          bool suppressGridFilter, double gridFilterSize, double meshVoxelSize) {
  // The voxel filter would hand back the cloud unthinned for a leaf too fine
  // for its index, and the mesh would then be built from every point. The
  // filters before it only remove or average points, so the caller's cloud
  // bounds the extent the filter will see.
  const float leaf = kelvora::detail::checkedVoxelLeaf(meshVoxelSize, kVoxelParameter);
  kelvora::detail::checkVoxelGridFits(*cloud, leaf, kVoxelParameter);

  auto& out = kelvora::detail::progressOut();
  out << kRule << std::endl;
  out << "clusterPrepNoCluster start  j: " << run << std::endl;

  // All work happens on copies; the caller's cloud and lists change only once
  // everything has succeeded.
  PointCloudPtr working(new PointCloud(*cloud));
  if (removeOutliers) StatOutlierRemoval(working);
  if (applyGridFilter && !suppressGridFilter) {
    GridFilter(working, gridFilterSize);
    StatOutlierRemoval(working);
  }

  OrientedPoints distances = distancePoints;
  appendPositions(*working, distances);

  PointCloudPtr thinned(new PointCloud(*working));
  thinOnVoxels(thinned, leaf);
  thinOnVoxels(thinned, leaf);
  OrientedPoints mesh = meshPoints;
  appendPositions(*thinned, mesh);
  thinned.reset();

  estimateNormalsLosingLittle(mesh, "mesh points");
  estimateNormalsLosingLittle(distances, "distance points");
  checkNormalOrientation(distances, referencePoint);

  *cloud = std::move(*working);
  meshPoints.swap(mesh);
  distancePoints.swap(distances);

  out << "clusterPrepNoCluster end" << run << std::endl;
  out << kRule << std::endl;
}
