/*
 * Carries out the analyze and demo commands, from checking the output paths to printing the
 * report. runAnalyze hands recipes, sections and batches on to their own functions and treats a
 * single scan itself; runDemo generates a surface, writes it as a PLY file and analyses that file.
 * Both hold a progress capture while the work runs and finish it before they print, so warnings
 * and results do not mix with the progress display.
 */
#include "commands.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/units.h"
#include "batch.h"
#include "coverage.h"
#include "output_files.h"
#include "pictures.h"
#include "ply_writer.h"
#include "progress_capture.h"
#include "recipe_run.h"
#include "report.h"
#include "scan_analysis.h"
#include "sections.h"
#include "synthetic/synthetic_surface.h"

namespace cli {
namespace {

constexpr const char* kDemoFileName = "kelvora-demo.ply";
using kelvora::units::kMillimetresToMicrometres;

void printReport(const AnalysisReport& report, const OutputSettings& output) {
  if (output.json) {
    printJson(std::cout, report);
  } else {
    printTable(std::cout, report, output.allParameters);
  }
}

// Creates the folder if needed and returns the demo file's path in it; an existing folder is
// accepted.
std::string demoPath(const std::string& outputDir) {
  std::error_code error;
  std::filesystem::create_directories(outputDir, error);
  if (error || !std::filesystem::is_directory(outputDir)) {
    throw std::runtime_error("cannot create output folder '" + outputDir + "'" +
                             (error ? ": " + error.message() : std::string()));
  }
  return (std::filesystem::path(outputDir) / kDemoFileName).string();
}

// Heights (waviness amplitude, random and noise RMS) are converted from millimetres to
// micrometres, so 0.002 mm is reported as 2 µm; lateral sizes, wavelengths and the outline depth
// stay in millimetres.
GeneratedSurface describe(const synthetic::SurfaceRecipe& settings) {
  GeneratedSurface surface;
  surface.sizeXMm = settings.sizeX;
  surface.sizeYMm = settings.sizeY;
  surface.spacingMm = settings.spacing;
  surface.tiltXDegrees = settings.tiltAboutX;
  surface.tiltYDegrees = settings.tiltAboutY;
  surface.wavinessAmplitudeUm = settings.wavinessAmplitude * kMillimetresToMicrometres;
  surface.wavinessWavelengthMm = settings.wavinessWavelength;
  surface.randomRmsUm = settings.randomRms * kMillimetresToMicrometres;
  surface.randomWavelengthMinMm = settings.randomWavelengthMin;
  surface.randomWavelengthMaxMm = settings.randomWavelengthMax;
  surface.noiseRmsUm = settings.noiseRms * kMillimetresToMicrometres;
  surface.outlineDepthMm = settings.outlineDepth;
  for (const synthetic::Hole& hole : settings.holes) {
    surface.holes.push_back({hole.centreX, hole.centreY, hole.radius});
  }
  return surface;
}

// Warnings go to standard error after the progress display has ended, so
// they stay visible above the results.
void warnAboutCoverage(const AnalysisReport& report) {
  for (const std::string& warning : coverageWarnings(coverageOf(report))) {
    std::cerr << "kelvora: warning: " << warning << std::endl;
  }
}

}  // namespace

int runAnalyze(const Command& command) {
  // Before anything is written: no output may be an input or another output.
  const BatchSettings& batch = command.batch;
  // The condition repeats the order of the dispatch below: recipes and sections come before a
  // batch and are checked against scanPath alone. A change to one has to be made in the other.
  // Expanding the folders can already throw here.
  checkOutputsAgainstInputs(
      command, command.recipe == Recipe::None && !command.sections && isBatch(command)
                   ? expandScanPaths(batch.scanPaths, batch.glob, {batch.csvPath, batch.jsonlPath})
                   : std::vector<std::string>{command.scanPath});
  if (command.recipe != Recipe::None) return runRecipe(command);
  if (command.sections) return runSections(command);
  if (isBatch(command)) return runBatch(command);
  // Tested before the analysis, so that an unusable picture path does not cost a whole run.
  if (!command.batch.plotPath.empty()) {
    checkPictureTarget(command.batch.plotPath);
    checkPictureSupport();
  }
  ProgressCapture capture(command.output);
  capture.setStage("Reading " + command.scanPath);
  std::vector<std::string> warnings;
  // Captures by reference, so it prints what the analysis has added by the time it is called, on
  // success and on failure.
  const auto printWarnings = [&warnings] {
    for (const std::string& warning : warnings) std::cerr << "kelvora: warning: " << warning << "\n";
  };
  std::optional<AnalysisReport> analysed;
  try {
    analysed = analyzeScan(command.scanPath, command.analysis, command.units, &warnings);
  } catch (...) {
    // What was found before the failure often explains it.
    capture.finish();
    // Printed after the capture has finished and before the rethrow, so the warnings stand above
    // the caller's error message.
    printWarnings();
    throw;
  }
  const AnalysisReport& report = *analysed;
  capture.finish();
  printWarnings();
  warnAboutCoverage(report);
  printReport(report, command.output);
  // Drawn last: if drawing throws, the report has already been printed.
  if (!command.batch.plotPath.empty()) {
    drawPicture(report, picturePath(command.batch.plotPath, command.scanPath));
  }
  return 0;
}

int runDemo(const Command& command) {
  checkOutputsAgainstInputs(command, {});
  const std::string path = demoPath(command.outputDir);
  const synthetic::SurfaceRecipe recipe = synthetic::castLikeSurface();

  ProgressCapture capture(command.output);
  capture.setStage("Generating the demo surface");
  writeBinaryPly(path, synthetic::generateSurface(recipe));
  // Reads the written file back through the same path as a real scan, with default settings: the
  // command's analysis settings are not used here.
  AnalysisReport report = analyzeScan(path, AnalysisSettings{});
  report.generated = describe(recipe);
  capture.finish();

  std::cerr << "kelvora: demo surface written to " << path << std::endl;
  warnAboutCoverage(report);
  printReport(report, command.output);
  return 0;
}

}  // namespace cli
