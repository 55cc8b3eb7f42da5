#include "pipeline/cloud_conditioning.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "common/planar_buckets.h"
#include "common/units.h"
#include "conditioning/conditioning_steps.h"
#include "conditioning/planar_thinning.h"
#include "conditioning/plane_frame.h"
#include "conditioning/spikes.h"
#include "grid/footprint_grid.h"
#include "pipeline/working_cloud.h"

namespace kelvora::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The measured points of a lattice, in order.
std::vector<double> finitePoints(const double* points, std::uint64_t count) {
  std::vector<double> finite;
  finite.reserve(3 * count);
  for (std::uint64_t k = 0; k < count; ++k) {
    const double* p = points + 3 * k;
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
      finite.insert(finite.end(), p, p + 3);
    }
  }
  return finite;
}

// The measured points of an organised lattice, as scattered points.
void dropUnmeasured(PointCloud& cloud) {
  cloud.points.erase(std::remove_if(cloud.points.begin(), cloud.points.end(),
                                    [](const pcl::PointXYZRGBA& p) { return !isFinitePoint(p); }),
                     cloud.points.end());
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  cloud.is_dense = true;
}

// Levels the cloud in the frame the run's choices ask for.
void level(PointCloudPtr& cloud, AnalysisRun& run) {
  if (run.choices.frame == KV_FRAME_FOOTPRINT) {
    const PlaneFrame frame = footprintPlaneFrame(*cloud);
    moveIntoFrame(*cloud, frame);
    run.profile.inPlaneTurn = frame.inPlaneTurnDegrees;
    run.profile.normalFlipped = frame.normalFlipped ? 1 : 0;
  } else if (run.latticeKept) {
    moveIntoFrame(*cloud, principalPlaneFrame(*cloud));
  } else {
    levelInPrincipalFrame(cloud);
  }
}

}  // namespace

PointCloudPtr legacyConditionedCloud(const double* points, std::uint64_t count, AnalysisRun& run,
                                     pcl::PointXYZRGBA& centroid) {
  std::vector<double> finite;
  if (run.lattice()) finite = finitePoints(points, count);
  const double* used = run.lattice() ? finite.data() : points;
  const std::uint64_t usedCount = run.lattice() ? finite.size() / 3 : count;
  run.profile.measuredPointCount = usedCount;
  PointCloudPtr cloud = checkedWorkingCloud(used, usedCount);

  auto start = Clock::now();
  centroid = makeCloudPoint(0.0f, 0.0f, 0.0f);
  centreCloud(cloud, centroid, units::kMillimetresToMetres);
  run.secondsCentring = secondsSince(start);
  start = Clock::now();
  // The form without holes takes points thinned in their plane, so that a
  // face lying on a voxel layer is not split by height.
  if (run.request.useGridMethod == 0 && run.formWithoutHoles()) {
    thinInPrincipalPlane(*cloud, run.request.gridSpacing);
  } else {
    thinInVoxels(cloud, run.request.gridSpacing);
  }
  run.secondsThinning = secondsSince(start);
  run.thinnedPointCount = cloud->size();
  return cloud;
}

PointCloudPtr measuredConditionedCloud(const double* points, std::uint64_t count,
                                       AnalysisRun& run, double& pointSpacing) {
  ProfileReport& profile = run.profile;
  bool latticeMeshed = run.latticeMeshed();
  auto start = Clock::now();
  std::uint64_t measured = 0;
  PointCloudPtr cloud = centredCloud(points, count, latticeMeshed, run.choices.latticeColumns,
                                     run.choices.latticeRows, measured);
  profile.measuredPointCount = measured;
  run.secondsCentring = secondsSince(start);
  start = Clock::now();
  // Evaluating the footprint, a lattice asked for at its own pitch keeps its
  // pixels: its plane is subtracted vertically, with no turn that would move
  // the nodes. At a coarser step its points reach the grid as any scan's do,
  // so a lattice file and a text file of its points give the same values.
  if (latticeMeshed && run.footprintEvaluation()) {
    const std::optional<double> pitch = latticePitch(*cloud);
    run.ownPitch = pitch && std::fabs(run.request.gridSpacing / *pitch - 1.0) <= 0.01;
    if (run.ownPitch) {
      run.gridStep = *pitch;
    } else {
      latticeMeshed = false;
      dropUnmeasured(*cloud);
    }
  }
  run.latticeKept = latticeMeshed;
  const auto levelled = [&] {
    if (run.ownPitch) {
      subtractPlaneVertically(*cloud);
    } else {
      level(cloud, run);
    }
  };
  levelled();
  run.gridTrace.grid.secondsLevelling = secondsSince(start);
  if (run.choices.removeSpikes != 0) {
    start = Clock::now();
    profile.spikeCount = removeSpikes(*cloud, medianPlanarSpacing(*cloud), latticeMeshed);
    // The spikes pulled the plane towards them; fit it again without them.
    if (profile.spikeCount > 0) levelled();
    profile.secondsSpikes = secondsSince(start);
  }
  // A lattice is meshed as it is; other scans are thinned in the plane, one
  // point per grid cell.
  start = Clock::now();
  if (!latticeMeshed) thinInPlane(*cloud, run.request.gridSpacing);
  run.secondsThinning = secondsSince(start);
  std::size_t thinned = 0;
  for (const auto& p : cloud->points) thinned += isFinitePoint(p) ? 1 : 0;
  run.thinnedPointCount = thinned;
  pointSpacing = medianPlanarSpacing(*cloud);
  profile.pointSpacing = pointSpacing * units::kMetresToMillimetres;
  profile.latticeMeshed = latticeMeshed ? 1 : 0;
  return cloud;
}

}  // namespace kelvora::detail
