#include "commands.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ply_writer.h"
#include "progress_capture.h"
#include "report.h"
#include "scan_analysis.h"
#include "synthetic/synthetic_surface.h"

namespace cli {
namespace {

constexpr const char* kDemoFileName = "kelvora-demo.ply";
constexpr double kMillimetresToMicrometres = 1000.0;

void printReport(const AnalysisReport& report, const OutputSettings& output) {
  if (output.json) {
    printJson(std::cout, report);
  } else {
    printTable(std::cout, report);
  }
}

std::string demoPath(const std::string& outputDir) {
  std::error_code error;
  std::filesystem::create_directories(outputDir, error);
  if (error || !std::filesystem::is_directory(outputDir)) {
    throw std::runtime_error("cannot create output folder '" + outputDir + "'" +
                             (error ? ": " + error.message() : std::string()));
  }
  return (std::filesystem::path(outputDir) / kDemoFileName).string();
}

GeneratedSurface describe(const synthetic::SurfaceSpec& spec) {
  GeneratedSurface surface;
  surface.sizeXMm = spec.sizeX;
  surface.sizeYMm = spec.sizeY;
  surface.spacingMm = spec.spacing;
  surface.randomRmsUm = spec.randomRms * kMillimetresToMicrometres;
  surface.noiseRmsUm = spec.noiseRms * kMillimetresToMicrometres;
  return surface;
}

}  // namespace

int runAnalyze(const Command& command) {
  ProgressCapture capture(command.output.logPath, stderrIsTerminal());
  capture.setStage("Reading " + command.scanPath);
  std::vector<std::string> warnings;
  const AnalysisReport report =
      analyzeScan(command.scanPath, command.analysis, command.units, &warnings);
  capture.finish();
  for (const std::string& warning : warnings) std::cerr << "kelvora: warning: " << warning << "\n";
  printReport(report, command.output);
  return 0;
}

int runDemo(const Command& command) {
  const std::string path = demoPath(command.outputDir);
  const synthetic::SurfaceSpec spec = synthetic::castLikeSurface();

  ProgressCapture capture(command.output.logPath, stderrIsTerminal());
  capture.setStage("Generating the demo surface");
  writeBinaryPly(path, synthetic::generateSurface(spec));
  AnalysisReport report = analyzeScan(path, AnalysisSettings{});
  report.generated = describe(spec);
  capture.finish();

  std::cerr << "kelvora: demo surface written to " << path << std::endl;
  printReport(report, command.output);
  return 0;
}

}  // namespace cli
