/*
 * Runs the fixed-settings roughness calculation on one scan file and leaves its traces on disk.
 * The path is split into name parts, the scan is loaded, centred and converted to metres, thinned,
 * and handed to the mesh-variogram method, whose Svr becomes the result. Progress lines and
 * intermediate clouds are written after the steps they describe, so a run that stops early leaves
 * the output of the steps it finished. One outcome record is filled along the way, and the
 * exported function reduces it to a single number.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <pcl/PolygonMesh.h>

#include "common/progress.h"
#include "files/diagnostics.h"
#include "files/intermediate_files.h"
#include "pipeline/file_recipe.h"
#include "common/units.h"
#include "conditioning/conditioning_steps.h"
#include "kelvora/file_entry.h"
#include "kelvora/input_loading.h"
#include "mesh_method/mesh_method.h"

namespace {

using kelvora::detail::progressErr;
using kelvora::detail::progressOut;

using namespace kelvora::detail::file_recipe;

struct InputNames {
  std::string fileName;
  std::string extension;    // from the last dot on, empty without one
  std::string stem;
  std::string folder;       // parent text with a trailing separator, or empty
  std::string diagnostics;  // folder + stem + "_legacy_diagnostics"
};

// Splits at the last dot of the file name only, so dots in folder names do not count.
// "data/part.v2.ply" gives extension ".ply", stem "part.v2", folder "data/" and diagnostics
// "data/part.v2_legacy_diagnostics". A bare file name leaves the folder empty, which puts the
// output in the working directory.
InputNames namesOf(const std::string& input) {
  const std::filesystem::path path(input);
  InputNames names;
  names.fileName = path.filename().string();
  const auto dot = names.fileName.rfind('.');
  names.extension = dot == std::string::npos ? std::string() : names.fileName.substr(dot);
  names.stem = dot == std::string::npos ? names.fileName : names.fileName.substr(0, dot);
  names.folder = path.parent_path().string();
  // A root such as "/" already ends in a separator and must not get a second one.
  if (!names.folder.empty() && names.folder.back() != '/' && names.folder.back() != '\\') {
    names.folder += '/';
  }
  names.diagnostics = names.folder + names.stem + "_legacy_diagnostics";
  return names;
}

std::string inFolder(const std::string& folder, const char* name) {
  return (std::filesystem::path(folder) / name).string();
}

// The line that closes every failure of the recipe on standard error.
constexpr const char* kFailureLine = "Legacy Kelvora calculation failed.";

using kelvora::detail::FileRecipeOutcome;

// A failure the recipe reports with one line on standard error.
void fail(FileRecipeOutcome& outcome, const std::string& reason) {
  // Only records and prints the reason; the caller still has to return by itself.
  progressErr() << reason << std::endl;
  outcome.failure = reason;
}

// The recipe's run: prints the lines the exported entry always printed and
// fills `outcome`; on a failure `outcome.failure` holds the line that says
// why and Svr stays -1.
void runRecipe(std::string input, FileRecipeOutcome& outcome) {
  // Checked before any folder is created, so a mistyped path leaves nothing behind on disk.
  if (!std::filesystem::exists(std::filesystem::path(input))) {
    fail(outcome, "Input file does not exist: " + input);
    return;
  }
  InputNames names = namesOf(input);
  std::filesystem::create_directories(names.diagnostics);

  PointCloudPtr cloud(new PointCloud);
  boost::shared_ptr<pcl::PolygonMesh> mesh(new pcl::PolygonMesh);
  LoadInputFromFile(names.extension, input, cloud, mesh, false);
  if (cloud->empty()) {
    fail(outcome, "Could not load input file: " + input);
    return;
  }
  // Taken now because the thinning below shrinks this same cloud; the summary needs the count as
  // read.
  const std::size_t loaded = cloud->size();
  outcome.loadedPoints = loaded;
  progressOut() << "[legacy] loaded: " << loaded << std::endl;

  pcl::PointXYZRGBA reference = makeCloudPoint(0.0f, 0.0f, 0.0f);
  // Everything after this call works in metres, as the recipe's constants do. The reference point
  // goes on to the method's settings below.
  kelvora::detail::centreCloud(cloud, reference, kelvora::units::kMillimetresToMetres);
  kelvora::detail::writeCloudPcdBinary(inFolder(names.diagnostics, "01_centered.pcd"), *cloud);
  progressOut() << "[legacy] centered: " << cloud->size() << std::endl;
  // Voxels of 0.0003 m, that is 0.3 mm; before the conversion to metres the same number would mean
  // a far smaller voxel.
  kelvora::detail::thinInVoxels(cloud, kFirstThinningM);
  kelvora::detail::writeCloudPcdBinary(inFolder(names.diagnostics, "02_initial_voxel.pcd"),
                                       *cloud);
  progressOut() << "[legacy] initial_voxel: " << cloud->size() << std::endl;

  kelvora::detail::MeshMethodRun run;
  kelvora::detail::MeshMethodSettings& settings = run.settings;
  settings.gridFilterSize = kFirstThinningM;
  settings.meshVoxelSize = kMeshVoxelM;
  settings.referencePoint = reference;
  settings.useGlobalMeshing = true;
  settings.useGaussGridMesh = true;
  settings.remeshSize = kRemeshM;
  settings.lagCount = kLagCount;
  settings.lagWidth = kLagWidthM;
  settings.parameterSelector = 2;
  // Unlike the C entries, which ask for all three parameters, this recipe reads only entry 2 of
  // the roughness values, the Svr.
  settings.computeAll = false;
  settings.longCutOff = kLongCutOffM;
  settings.shortCutOff = kShortCutOffM;
  // The files this recipe always wrote, beside the scan.
  kelvora::detail::DiagnosticsSink diagnostics =
      kelvora::detail::DiagnosticsSink::legacy(names.folder, names.stem);
  // The settings keep a bare pointer to this local object, so it has to stay alive until
  // runMeshMethod has returned.
  settings.diagnostics = &diagnostics;
  run.variogram.assign(kLagCount, 0.0);
  kelvora::detail::runMeshMethod(cloud, run);
  const std::vector<double>& variogram = run.variogram;
  const std::vector<double>& roughness = run.roughness;
  // The size check also protects the read of roughness[2] further down.
  if (run.incomplete || roughness.size() < 3) {
    outcome.failure = "the mesh-variogram method left its work unfinished";
    progressErr() << kFailureLine << std::endl;
    return;
  }
  // Without a single pair in any lag class the Svr would come out as 0, which
  // reads like a perfectly smooth surface.
  if (std::none_of(variogram.begin(), variogram.end(), [](double v) { return std::isfinite(v); })) {
    // The classes are 10 steps of 0.5 mm, 5 mm together. One class with a finite value is enough
    // to pass; the others may stay non-finite in the outcome.
    fail(outcome, "No point pair of " + input + " lies within the " +
                      std::to_string(kLagCount) +
                      " lag classes: the scan is too small or too sparse for this recipe.");
    progressErr() << kFailureLine << std::endl;
    return;
  }

  kelvora::detail::writeLegacySummary(
      inFolder(names.diagnostics, "summary.txt"),
      {names.fileName, loaded, cloud->size(), kFirstThinningM, kMeshVoxelM, kLagCount, kLagWidthM,
       roughness[2]});
  progressOut() << "[legacy] svr_um: " << roughness[2] << std::endl;
  progressOut() << "[legacy] diagnostics: " << names.diagnostics << std::endl;
  outcome.analysedPoints = cloud->size();
  // Assigned only after every check has passed, so each earlier return leaves the initial -1 in
  // place.
  outcome.svrUm = roughness[2];
  outcome.variogram = variogram;
  // Without a recorded run the pair counts stay empty, so their size may differ from the
  // variogram's.
  if (!run.classPairsPerRun.empty()) outcome.lagPairCounts = run.classPairsPerRun.front();
}

}  // namespace

namespace kelvora::detail {

FileRecipeOutcome runFileRecipe(const std::string& input) {
  FileRecipeOutcome outcome;
  runRecipe(input, outcome);
  return outcome;
}

}  // namespace kelvora::detail

// Returns -1 for the failures the recipe detects itself; exceptions from the stages reach the
// caller, and the reason text is dropped here.
double calculateSurfaceRoughnessOfPointCloud(std::string input) {
  return kelvora::detail::runFileRecipe(input).svrUm;
}
