#include "files/diagnostics.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <pcl/io/pcd_io.h>

namespace {

constexpr char kLegacySwitch[] = "KELVORA_LEGACY_DIAGNOSTICS";
constexpr int kAsciiPrecision = 8;

}  // namespace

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
  std::cout << "[legacy] " << name << ": " << cloud->size() << std::endl;
}

void writeCloudPcdBinary(const std::string& path, const PointCloud& cloud) {
  pcl::PCDWriter writer;
  writer.writeBinary(path, cloud);
}

void writeCloudPcdAscii(const std::string& path, const PointCloud& cloud) {
  pcl::PCDWriter writer;
  writer.writeASCII(path, cloud, kAsciiPrecision);
}
