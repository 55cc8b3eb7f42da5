// The mesh-variogram method as one record of settings and outputs, run over a
// whole cloud; the section driver shares its per-run body. The exported stage functions
// with their long argument lists are thin adapters over these.
#ifndef KELVORA_MESH_METHOD_MESH_METHOD_H
#define KELVORA_MESH_METHOD_MESH_METHOD_H

#include <pcl/PointIndices.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "common/diagnostics_sink.h"
#include "kelvora/types.h"
#include "kelvora/variogram.h"

namespace kelvora::detail {

// Filled by member name: many neighbours share a type, so a list in order
// would take a swapped pair without complaint.
struct MeshMethodSettings {
  bool removeOutliers = false;
  bool applyGridFilter = false;
  bool suppressGridFilter = false;
  double gridFilterSize = 0.0;  // metres, like every length here
  double meshVoxelSize = 0.0;
  // The point the distance points' normals are turned away from.
  pcl::PointXYZRGBA referencePoint = makeCloudPoint(0.0f, 0.0f, 0.0f);
  // The form and its distances; otherwise the local variogram of each point.
  bool useGlobalMeshing = true;
  bool useBezierMesh = false;
  double remeshSize = 0.0;
  int lagCount = 0;
  double lagWidth = 0.0;
  bool useLocalGauss = false;
  bool useGaussGridMesh = false;
  // 0 Sa, 1 Sq, 2 Svr; computeAll gives all three.
  int parameterSelector = 2;
  bool computeAll = true;
  double longCutOff = 0.0;
  double shortCutOff = 0.0;
  // Receives the intermediate results; null writes nothing. Owned by the
  // entry, which keeps it alive for the run.
  DiagnosticsSink* diagnostics = nullptr;
  // The form without holes: the triangulation in the mesh points' plane where
  // they are a height field, else the reconstruction with its holes closed.
  bool formWithoutHoles = false;
};

// What the global stage's forms were, summed over the runs.
struct FormTrace {
  std::size_t meshPoints = 0;
  std::size_t facets = 0;        // of the forms the distances were taken to
  std::size_t holes = 0;         // left inside those forms
  std::size_t closedHoles = 0;   // closed before the distances were taken
  std::size_t keptNearHole = 0;  // kept points whose closest form point lies on a hole's rim
  bool heightField = false;      // a form was the triangulation in the points' plane
};

struct MeshMethodRun {
  MeshMethodSettings settings;

  // ---- Outputs, appended to from run to run ----
  PointCloudPtr resultCloud{new PointCloud};  // every run's kept points
  // Pooled per-lag values sqrt(S / 2C) over all runs (NaN for a class
  // without pairs).
  std::vector<double> variogram;
  std::vector<std::vector<double>> variogramHistory;  // each run's own per-lag values
  std::vector<double> localValues;                    // per point, every run
  std::vector<double> distances;                      // kept distances, every run
  // A triple (Sa, Sq, Svr, micrometres) per run; the section driver puts the
  // pooled triple in front of them.
  std::vector<double> roughness;
  std::vector<std::vector<double>> classSumsPerRun;
  std::vector<std::vector<double>> classPairsPerRun;
  std::vector<std::size_t> keptPointsPerRun;  // points with a valid distance
  FormTrace form;
  // Stays true when a stage refused or left its work unfinished.
  bool incomplete = true;
};

// The whole method on one cloud (metres): preparation, the global or local
// stage, filing the run and pooling its per-lag values. `cloud` ends as the
// kept points. Throws what the stages throw; `run.incomplete` then stays set.
void runMeshMethod(PointCloudPtr& cloud, MeshMethodRun& run);

// The work lists of one run, reused from run to run.
struct RunLists {
  explicit RunLists(int lagCount);
  // Empties the per-run lists before the next preparation appends to them.
  void startRun();

  std::vector<double> classSums;   // per lag class
  std::vector<double> classPairs;  // per lag class
  OrientedPoints meshPoints;
  OrientedPoints distancePoints;
  std::vector<double> pointValues;     // per point, from the variogram stage
  std::vector<double> pointDistances;  // kept distances of the run
  int runIndex = 0;
};

// ParallelDistance handing its timing to `diagnostics` (null: kept nowhere)
// instead of the process-wide counter.
void parallelDistances(std::vector<double>& distances, const OrientedPoints& points,
                       const PointCloudPtr& cloud, FormTree* tree, std::uint64_t count,
                       DiagnosticsSink* diagnostics);

// gcreateGaussGridMesh handing its stage files to `diagnostics` (may be null).
SurfaceMesh gaussGridForm(OrientedPoints& meshPoints, PointCloudPtr& cloud, SurfaceMesh mesh,
                          double longCutOff, double shortCutOff, DiagnosticsSink* diagnostics);

// createMeshBezier: the Bezier form is disabled, only its line is printed.
void bezierFormDisabled();

// globalMeshingVariogram on one run's lists with the run's settings, the
// form chosen by settings.formWithoutHoles; records the form in run.form.
void globalMeshingOfRun(PointCloudPtr& runCloud, RunLists& lists, MeshMethodRun& run);

// One run on prepared points (`runCloud` is the prepared cloud, `lists` hold
// its mesh and distance points): the global stage (form, distances, a triple
// appended to run.roughness) or the local variogram, then the run filed into
// `run`. Returns false when the global stage left its work unfinished.
bool evaluatePreparedRun(PointCloudPtr& runCloud, RunLists& lists, MeshMethodRun& run);

// The form and variogram parameters the exported stages of the method share,
// set on `s` by name.
void setExportedVariogramSettings(MeshMethodSettings& s, bool useBezierMesh, double remeshSize,
                                  int lagCount, double lagWidth, bool useLocalGauss,
                                  bool useGaussGridMesh, int parameterSelector, bool computeAll,
                                  double longCutOff, double shortCutOff);

// The preparation parameters of the exported whole-method stages, set on `s`
// by name.
void setExportedPreparationSettings(MeshMethodSettings& s, bool removeOutliers,
                                    bool applyGridFilter, bool suppressGridFilter,
                                    double gridFilterSize, double meshVoxelSize,
                                    const pcl::PointXYZRGBA& referencePoint,
                                    bool useGlobalMeshing);

// An exported stage's outputs, which a run appends to; every member must be
// set (by name) to the caller's variable.
struct StageOutputs {
  PointCloudPtr* resultCloud = nullptr;
  std::vector<double>* variogram = nullptr;
  std::vector<std::vector<double>>* variogramHistory = nullptr;
  std::vector<double>* localValues = nullptr;
  std::vector<double>* distances = nullptr;
  std::vector<double>* roughness = nullptr;
  bool* incomplete = nullptr;
};

// The exported stages over a run: `method(run)` works on a record of
// `settings` and copies of the caller's outputs, which are handed back when it
// ends, so a stage that throws leaves them as they were (with `incomplete`
// set). Returns 0, or -1 when the run was left unfinished.
template <class Method>
int runForExportedStage(MeshMethodSettings settings, const StageOutputs& outputs, Method method) {
  *outputs.incomplete = true;
  MeshMethodRun run;
  run.settings = std::move(settings);
  run.resultCloud = *outputs.resultCloud;
  run.variogram = *outputs.variogram;
  run.variogramHistory = *outputs.variogramHistory;
  run.localValues = *outputs.localValues;
  run.distances = *outputs.distances;
  run.roughness = *outputs.roughness;
  method(run);
  *outputs.variogram = std::move(run.variogram);
  *outputs.variogramHistory = std::move(run.variogramHistory);
  *outputs.localValues = std::move(run.localValues);
  *outputs.distances = std::move(run.distances);
  *outputs.roughness = std::move(run.roughness);
  *outputs.incomplete = run.incomplete;
  return run.incomplete ? -1 : 0;
}

// Global variogram of per-point heights over the cloud's point pairs; returns
// the mean of the per-lag values (calcVariogramFromPCParallel).
double globalHeightVariogram(std::vector<double>& pointVariogram, const PointCloudPtr& cloud,
                             std::vector<double> values, std::vector<double>& variogram,
                             std::vector<double>& sumVec, std::vector<double>& CtrVec, int lagCount,
                             double lagWidth);

// Paints the points by their local variogram value (colorPcBasedOnLocalVariogram).
void colourByLocalVariogram(std::vector<double>& values, PointCloudPtr& cloud);

// Files one run's results into the lists and the result cloud (clusterFinish).
void fileRunResults(PointCloudPtr& cloud, PointCloudPtr resultCloud,
                    std::vector<std::vector<double>>& sumVecList, std::vector<double>& sumVec,
                    std::vector<std::vector<double>>& CtrVecList, std::vector<double>& CtrVec,
                    std::vector<std::vector<double>>& variogramHistory,
                    std::vector<double>& variogram, std::vector<double>& pointVariogram,
                    int& runIndex, std::vector<double>& localValues, std::vector<double>& distances,
                    std::vector<double>& pointDistances, int parameterSelector);

// Smooths the interior cells of the organised grid with (1 - KB) * KA, keeps
// them as an unorganised cloud and crops `cloud` to their box (applyFilterKernelToPc).
void smoothGridInterior(PointCloudPtr& grid, Eigen::MatrixXf KA, Eigen::MatrixXf KB,
                        PointCloudPtr& cloud, int k);

// Per-point variogram of heights, each point's neighbourhood levelled in its
// own principal frame (calcVariogramFromPCParallel_local).
std::vector<double> localHeightVariogram(OrientedPoints points, std::vector<double>& variogram,
                                         std::vector<double>& sumVec, std::vector<double>& CtrVec,
                                         int lagCount, double lagWidth);

// Heights of the points from two Gaussian smoothing passes over `firstCutOff`
// and `secondCutOff`, without a mesh; returns #points zeros
// (calcDistFromLocalGauss).
std::vector<double> localGaussHeights(OrientedPoints& points, PointCloudPtr& cloud,
                                      std::vector<double>& heights, double firstCutOff,
                                      double secondCutOff);

// Colours point i by values[i] scaled by the largest magnitude: zero green,
// positive towards red, negative towards blue (colorPcBasedOnDist).
void colourBySignedValues(std::vector<double>& values, PointCloudPtr& cloud);

// The progress lines of the staged colouring, which changes nothing
// (colorPcBasedOnDist with a stage).
void stagedColouringLines();

}  // namespace kelvora::detail

#endif
