#include "files/intermediate_files.h"

#include <fstream>

#include <CGAL/IO/Polyhedron_iostream.h>
#include <pcl/io/pcd_io.h>

#include "kelvora/grid.h"
#include "kelvora/settings.h"

namespace {

constexpr int kAsciiPrecision = 8;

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
