/*
 * Decides which diagnostic files a run writes and where, and writes them. The factories legacy and
 * forHost fill a set of routes; each writing method looks up its own route and does nothing when
 * that is unset. Distance clouds are written in the background, the others before the call
 * returns, so a run has to end with finishWrites to have its files complete and hear of failures.
 * The environment switch governs the stage files and saveLegacyDiagnosticCloud.
 */
#include "files/diagnostics.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <utility>

#include <tbb/task_group.h>

#include "common/atomic_double.h"
#include "common/diagnostics_sink.h"
#include "files/intermediate_files.h"
#include "files/output_file.h"
#include "common/progress.h"
#include "kelvora/grid.h"
#include "kelvora/settings.h"

namespace {

constexpr char kLegacySwitch[] = "KELVORA_LEGACY_DIAGNOSTICS";

}  // namespace

namespace kelvora::detail {

bool legacyDiagnosticsEnabled() {
  // Looked up on every call so a host can flip it between runs.
  const char* value = std::getenv(kLegacySwitch);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string legacyDiagnosticPath(const std::string& outputDir, const std::string& outputName,
                                 const std::string& name) {
  // The suffix is added before the join, so "out" and "run7" give out/run7_legacy_diagnostics.
  const std::filesystem::path folder =
      std::filesystem::path(outputDir) / std::filesystem::path(outputName + "_legacy_diagnostics");
  std::filesystem::create_directories(folder);
  return (folder / std::filesystem::path(name)).string();
}

void saveLegacyDiagnosticCloud(const PointCloudPtr& cloud, const std::string& outputDir,
                               const std::string& outputName, const std::string& name) {
  // Tested before the path is built, because building it creates the folder; with the switch off
  // nothing appears on disk.
  if (!legacyDiagnosticsEnabled()) {
    return;
  }
  writeCloudPcdBinary(legacyDiagnosticPath(outputDir, outputName, name), *cloud);
  kelvora::detail::progressOut() << "[legacy] " << name << ": " << cloud->size() << std::endl;
}

void writeLegacySummary(const std::string& path, const LegacySummary& summary) {
  std::ostringstream out;
  out << "input=" << summary.input << "\n"
      << "loaded=" << summary.loaded << "\n"
      << "initial_voxel=" << summary.initialVoxel << "\n"
      << "downsample=" << summary.downsample << "\n"
      << "mesh_voxel=" << summary.meshVoxel << "\n"
      << "points_on_variogram=" << summary.pointsOnVariogram << "\n"
      << "span=" << summary.span << "\n"
      << "svr_um=" << summary.svrMicrometres << "\n";
  writeFileReplacing(path, out.str());
}

// The writes a sink has started beside the caller's work.
class PendingWrites {
 public:
  // The work may outlive the caller's scope, so it has to own whatever it uses.
  template <class Work>
  void run(Work work) {
    group_.run(std::move(work));
  }
  // An exception thrown by a task is rethrown here, in the waiting thread.
  void wait() { group_.wait(); }

 private:
  // TBB requires a wait before a task group is destroyed, which the sink's destructor sees to.
  tbb::task_group group_;
};

DiagnosticsSink::DiagnosticsSink() = default;

DiagnosticsSink::DiagnosticsSink(Routes routes) : routes_(std::move(routes)) {}

// Waits so that no task outlives its group. A write failure is swallowed here, since throwing from
// a destructor would end the process; finishWrites is the call that reports it.
DiagnosticsSink::~DiagnosticsSink() {
  if (!pending_) return;
  try {
    pending_->wait();
  } catch (...) {
    // Only reached while an exception of the run is already on its way.
  }
}

DiagnosticsSink DiagnosticsSink::legacy(const std::string& outputDir,
                                        const std::string& outputName) {
  Routes routes;
  if (saveClouds) {
    routes.meshes = dir + file;
    routes.keptPoints = outputDir + outputName;
  }
  // Plain concatenation: "out/" and "run7" give out/run7Variogram.pcd and the like, so outputDir
  // has to bring its own separator. The stage folder below is joined as a path and does not need
  // one.
  routes.distances = outputDir + outputName;
  if (legacyDiagnosticsEnabled()) {
    routes.stageFolder =
        (std::filesystem::path(outputDir) / std::filesystem::path(outputName + "_legacy_diagnostics"))
            .string();
  }
  routes.addsToProcessTotal = true;
  return DiagnosticsSink(std::move(routes));
}

// Without a folder the distances route stays unset, so distances() returns at once. With one,
// "diag" becomes the prefix "diag/", and stage files go into the same folder. The folder is not
// created here but on the first write.
DiagnosticsSink DiagnosticsSink::forHost(const char* folder) {
  Routes routes;
  if (folder == nullptr || *folder == '\0') {
    if (saveClouds) {
      routes.meshes = dir + file;
      routes.keptPoints = std::string();
    }
    if (legacyDiagnosticsEnabled()) routes.stageFolder = std::string("_legacy_diagnostics");
    return DiagnosticsSink(std::move(routes));
  }
  std::string prefix = folder;
  if (prefix.back() != '/') prefix += '/';
  if (saveClouds) {
    routes.meshes = prefix;
    routes.keptPoints = prefix;
  }
  routes.distances = prefix;
  if (legacyDiagnosticsEnabled()) routes.stageFolder = folder;
  routes.folder = folder;
  return DiagnosticsSink(std::move(routes));
}

// The prefix is dereferenced unchecked, so callers test their route first.
std::string DiagnosticsSink::path(const std::optional<std::string>& prefix,
                                  const std::string& name) const {
  if (routes_.folder) {
    // A folder that cannot be made shows as the write's own failure.
    std::error_code ignored;
    std::filesystem::create_directories(*routes_.folder, ignored);
  }
  return *prefix + name;
}

void DiagnosticsSink::mesh(const std::string& name, const SurfaceMesh& mesh) const {
  if (routes_.meshes) kelvora::detail::writeMeshOffQuietly(mesh, path(routes_.meshes, name));
}

void DiagnosticsSink::keptPoints(const PointCloud& cloud) const {
  if (routes_.keptPoints) writeCloudPcdAsciiReplacing(path(routes_.keptPoints, "Variogram.pcd"), cloud);
}

// Takes the cloud by value and moves it into the task, so the caller may change or drop its own
// meanwhile. The target path is worked out on the calling thread, before the task starts.
void DiagnosticsSink::distances(int run, PointCloud cloud) {
  if (!routes_.distances) return;
  // Made on first use, so a sink that never writes distances has nothing to wait for.
  if (!pending_) pending_ = std::make_unique<PendingWrites>();
  // PCL's text writer formats point by point on one thread; the file is
  // written while the caller goes on with the kept points' variogram.
  pending_->run([file = std::move(cloud),
                 target = path(routes_.distances, "globalMeshingVariogramDistance" +
                                                      std::to_string(run) + ".pcd")] {
    writeCloudPcdAsciiReplacing(target, file);
  });
}

// Call it before reading the distance files or dropping the sink.
void DiagnosticsSink::finishWrites() {
  if (pending_) pending_->wait();
}

void DiagnosticsSink::stageCloud(const std::string& name, const PointCloudPtr& cloud) const {
  if (!routes_.stageFolder) return;
  // Unlike in path(), a folder that cannot be created throws here.
  std::filesystem::create_directories(*routes_.stageFolder);
  writeCloudPcdBinary((std::filesystem::path(*routes_.stageFolder) / name).string(), *cloud);
  progressOut() << "[legacy] " << name << ": " << cloud->size() << std::endl;
}

void DiagnosticsSink::stageMesh(const std::string& name, const SurfaceMesh& mesh) const {
  if (!routes_.stageFolder) return;
  std::filesystem::create_directories(*routes_.stageFolder);
  kelvora::detail::writeMeshOffQuietly(
      mesh, (std::filesystem::path(*routes_.stageFolder) / name).string());
}

// Sinks made by legacy add to the total shared across the process; a sink without that flag sums
// into its own, so its time does not mix with other runs.
double DiagnosticsSink::addDistanceTime(double microseconds) {
  if (routes_.addsToProcessTotal) return atomicAdd(parallelDistanceTime, microseconds);
  return atomicAdd(ownTotal_, microseconds);
}

}  // namespace kelvora::detail
