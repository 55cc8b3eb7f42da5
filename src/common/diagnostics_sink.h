// The one receiver of a run's intermediate results. Numeric stages hand their
// meshes, clouds, distance files and distance timing to a sink and never decide
// whether or where a file is written; the entries build the sink from what
// their host asked for. A null sink pointer, like a default sink, writes
// nothing.
#ifndef KELVORA_COMMON_DIAGNOSTICS_SINK_H
#define KELVORA_COMMON_DIAGNOSTICS_SINK_H

#include <memory>
#include <optional>
#include <string>

#include "kelvora/types.h"

namespace kelvora::detail {

class PendingWrites;

class DiagnosticsSink {
 public:
  // Where each kind of file goes: a prefix the file's name is appended to
  // (a folder with its separator, then a name stem), or nothing.
  struct Routes {
    std::optional<std::string> meshes;      // "denseGrid.off", "StlGrid.off": ASCII OFF
    std::optional<std::string> keptPoints;  // "Variogram.pcd": kept projections, ASCII PCD
    // "globalMeshingVariogramDistance<run>.pcd": every projection with its
    // distance as z, ASCII PCD.
    std::optional<std::string> distances;
    // The folder of the files compared with older runs ("03_gaussian_grid.pcd",
    // ...), created when the first one is written; also turns on their
    // "[legacy]" progress lines.
    std::optional<std::string> stageFolder;
    // A folder that the prefixes above lie in, created before a file is written.
    std::optional<std::string> folder;
    // The distance timing is also added to the exported parallelDistanceTime.
    bool addsToProcessTotal = false;
  };

  DiagnosticsSink();
  explicit DiagnosticsSink(Routes routes);
  // Waits for a distance file still being written.
  ~DiagnosticsSink();
  DiagnosticsSink(const DiagnosticsSink&) = delete;
  DiagnosticsSink& operator=(const DiagnosticsSink&) = delete;

  // What the exported stages always wrote: intermediate meshes under dir +
  // file and the kept points under outputDir + outputName when saveClouds is
  // set, the distance file under outputDir + outputName, the stage files in
  // outputDir / (outputName + "_legacy_diagnostics") when
  // KELVORA_LEGACY_DIAGNOSTICS is "1", the timing added to
  // parallelDistanceTime. The settings are read once, here.
  static DiagnosticsSink legacy(const std::string& outputDir = std::string(),
                                const std::string& outputName = std::string());

  // The C entries' sink. A folder (not null, not empty) takes the place of
  // every prefix: the distance files go into it under their own names, and
  // so do the files saveClouds and KELVORA_LEGACY_DIAGNOSTICS ask for.
  // Without one no distance file is written, and those two settings still
  // write what they ask for where they always did. The timing stays in the
  // sink.
  static DiagnosticsSink forHost(const char* folder);

  bool wantsDistances() const { return routes_.distances.has_value(); }
  bool wantsStageFiles() const { return routes_.stageFolder.has_value(); }

  // Failures of these writes are silent (the mesh) or reported on the
  // progress error stream (the clouds); they never end the run.
  void mesh(const std::string& name, const SurfaceMesh& mesh) const;
  void keptPoints(const PointCloud& cloud) const;
  // Starts writing run `run`'s distance file beside the caller's work;
  // finishWrites() waits for it and passes on what it threw.
  void distances(int run, PointCloud cloud);
  void finishWrites();

  // Stage files: the cloud as binary PCD with its "[legacy] name: points"
  // line, the mesh as OFF. Throw when the folder cannot be created.
  void stageCloud(const std::string& name, const PointCloudPtr& cloud) const;
  void stageMesh(const std::string& name, const SurfaceMesh& mesh) const;

  // Adds one distance pass's wall time (microseconds) and returns the running
  // total its progress line shows: this sink's own, or the process total.
  double addDistanceTime(double microseconds);

 private:
  std::string path(const std::optional<std::string>& prefix, const std::string& name) const;

  Routes routes_;
  double ownTotal_ = 0.0;
  std::unique_ptr<PendingWrites> pending_;
};

// The sink's counterpart for a stage that got none.
inline double addDistanceTime(DiagnosticsSink* sink, double microseconds) {
  return sink != nullptr ? sink->addDistanceTime(microseconds) : microseconds;
}

}  // namespace kelvora::detail

#endif
