#include "files/intermediate_files.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <CGAL/IO/Polyhedron_iostream.h>
#include <pcl/io/pcd_io.h>

#include "common/progress.h"
#include "kelvora/grid.h"
#include "kelvora/settings.h"

namespace {

constexpr int kAsciiPrecision = 8;

// A name no other thread or process writes at the same time.
std::string temporarySibling(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".partial-" + std::to_string(static_cast<long>(getpid())) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

void writeMeshAsOff(const SurfaceMesh& mesh, const std::string& path) {
  // ASCII OFF in the stream's default formatting; a stream that fails to open
  // or write only sets its failure state.
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  out << mesh;
}

namespace kelvora::detail {

void writeCloudPcdBinary(const std::string& path, const PointCloud& cloud) {
  pcl::PCDWriter writer;
  writer.writeBinary(path, cloud);
}

void writeCloudPcdAscii(const std::string& path, const PointCloud& cloud) {
  pcl::PCDWriter writer;
  writer.writeASCII(path, cloud, kAsciiPrecision);
}

bool writeCloudPcdAsciiReplacing(const std::string& path, const PointCloud& cloud) {
  const std::string partial = temporarySibling(path);
  std::string reason;
  try {
    writeCloudPcdAscii(partial, cloud);
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    if (!error) return true;
    reason = error.message();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  progressErr() << "Kelvora could not write " << path << ": " << reason << std::endl;
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
  return false;
}

std::string optionalFilePath(const std::string& name) { return dir + file + name; }

void saveOptionalMesh(const SurfaceMesh& mesh, const std::string& name) {
  if (saveClouds) writeMeshAsOff(mesh, optionalFilePath(name));
}

void saveOptionalCloud(const PointCloud& cloud, const std::string& name) {
  if (!saveClouds) return;
  try {
    writeCloudPcdBinary(optionalFilePath(name), cloud);
  } catch (const std::exception&) {
    // PCL throws when the folder cannot be written; an optional file must not
    // end the analysis.
  }
}

}  // namespace kelvora::detail
