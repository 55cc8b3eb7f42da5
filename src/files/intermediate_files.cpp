#include "files/intermediate_files.h"

#include <sstream>
#include <stdexcept>

#include <CGAL/IO/Polyhedron_iostream.h>
#include <pcl/io/pcd_io.h>

#include "common/progress.h"
#include "files/output_file.h"
#include "kelvora/grid.h"
#include "kelvora/settings.h"

namespace {

constexpr int kAsciiPrecision = 8;

// PCL names only its own step when it fails ("Error during raw_fallocate");
// it writes into memory here, where that does not happen for want of disk.
void throwUnlessWritten(int status, const std::string& path) {
  if (status != 0) throw std::runtime_error("cannot write " + path + ": PCL could not format it");
}

}  // namespace

void writeMeshAsOff(const SurfaceMesh& mesh, const std::string& path) {
  // ASCII OFF in the stream's default formatting; failures are silent, as
  // this writer always was.
  std::ostringstream text;
  text << mesh;
  try {
    kelvora::detail::writeFileReplacing(path, text.str());
  } catch (const std::exception&) {
  }
}

namespace kelvora::detail {

void writeCloudPcdBinary(const std::string& path, const PointCloud& cloud) {
  writeThroughMemory(path, [&](const std::string& memoryPath) {
    pcl::PCDWriter writer;
    throwUnlessWritten(writer.writeBinary(memoryPath, cloud), path);
  });
}

void writeCloudPcdAscii(const std::string& path, const PointCloud& cloud) {
  writeThroughMemory(path, [&](const std::string& memoryPath) {
    pcl::PCDWriter writer;
    throwUnlessWritten(writer.writeASCII(memoryPath, cloud, kAsciiPrecision), path);
  });
}

bool writeCloudPcdAsciiReplacing(const std::string& path, const PointCloud& cloud) {
  try {
    writeCloudPcdAscii(path, cloud);
    return true;
  } catch (const std::exception& e) {
    // The reason already names the file: "cannot write PATH: ...".
    const std::string reason = e.what();
    const std::string plain = "cannot write ";
    progressErr() << "Kelvora "
                  << (reason.compare(0, plain.size(), plain) == 0
                          ? "could not write " + reason.substr(plain.size())
                          : reason)
                  << std::endl;
    return false;
  }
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
