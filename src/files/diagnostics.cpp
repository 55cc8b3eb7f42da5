#include "files/diagnostics.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "files/intermediate_files.h"
#include "files/output_file.h"
#include "common/progress.h"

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
  const std::filesystem::path folder =
      std::filesystem::path(outputDir) / std::filesystem::path(outputName + "_legacy_diagnostics");
  std::filesystem::create_directories(folder);
  return (folder / std::filesystem::path(name)).string();
}

void saveLegacyDiagnosticCloud(const PointCloudPtr& cloud, const std::string& outputDir,
                               const std::string& outputName, const std::string& name) {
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

}  // namespace kelvora::detail
