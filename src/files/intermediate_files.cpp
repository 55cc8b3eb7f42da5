#include "files/intermediate_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <CGAL/IO/Polyhedron_iostream.h>
#include <pcl/io/pcd_io.h>

#include "common/progress.h"
#include "files/output_file.h"
#include "kelvora/grid.h"

namespace {

constexpr int kAsciiPrecision = 8;
// About the bytes per point of each form, for the reason of a failed write.
constexpr std::size_t kBinaryPointBytes = sizeof(float) * 4;
constexpr std::size_t kAsciiPointBytes = 64;
constexpr std::size_t kHeaderBytes = 1024;

// PCL names only its own step when it fails ("Error during raw_fallocate");
// writeThroughMemory finds the system's reason.
void throwUnlessWritten(int status) {
  if (status != 0) throw std::runtime_error("PCL could not write the cloud");
}

// PCL's text writer does not look at its stream's state: a write that failed
// shows as points missing after the DATA line.
void throwUnlessAllPoints(const std::string& memoryPath, std::size_t points) {
  std::ifstream in(memoryPath, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t data = text.find("DATA ascii\n");
  const auto lines = data == std::string::npos
                         ? std::size_t{0}
                         : static_cast<std::size_t>(
                               std::count(text.begin() + static_cast<std::ptrdiff_t>(data) + 11,
                                          text.end(), '\n'));
  if (lines != points) throw std::runtime_error("PCL wrote only part of the cloud");
}

}  // namespace

void kelvora::detail::writeMeshOffQuietly(const SurfaceMesh& mesh, const std::string& path) {
  // ASCII OFF in the stream's default formatting; failures are silent, as
  // this writer always was.
  std::ostringstream text;
  text << mesh;
  try {
    kelvora::detail::writeFileReplacing(path, text.str());
  } catch (const std::exception&) {
  }
}

void writeMeshAsOff(const SurfaceMesh& mesh, const std::string& path) {
  kelvora::detail::writeMeshOffQuietly(mesh, path);
}

namespace kelvora::detail {

void writeCloudPcdBinary(const std::string& path, const PointCloud& cloud) {
  const std::size_t bytes = kHeaderBytes + kBinaryPointBytes * cloud.size();
  writeThroughMemory(path, bytes, [&](const std::string& memoryPath) {
    pcl::PCDWriter writer;
    throwUnlessWritten(writer.writeBinary(memoryPath, cloud));
  });
}

void writeCloudPcdAscii(const std::string& path, const PointCloud& cloud) {
  const std::size_t bytes = kHeaderBytes + kAsciiPointBytes * cloud.size();
  writeThroughMemory(path, bytes, [&](const std::string& memoryPath) {
    pcl::PCDWriter writer;
    throwUnlessWritten(writer.writeASCII(memoryPath, cloud, kAsciiPrecision));
    throwUnlessAllPoints(memoryPath, cloud.size());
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

}  // namespace kelvora::detail
