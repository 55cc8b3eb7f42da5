#include "ply_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <pcl/PCLPointCloud2.h>
#include <pcl/conversions.h>
#include <pcl/console/print.h>
#include <pcl/io/ply_io.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "output_files.h"

namespace cli {
namespace {

// Closes a descriptor on every path out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// PCL's writer takes only a path, and writes it in place: it writes into a
// file in memory, whose bytes then go to the target through a WholeFile, so
// the target stays whole and a failure is named with the system's reason.
// `vertexBytes`: what one vertex takes in the file.
void writeCloud(const std::string& path, const pcl::PCLPointCloud2& cloud,
                std::size_t vertexBytes) {
  WholeFile file(path);
  const Descriptor memory{::memfd_create("kelvora-ply", MFD_CLOEXEC)};
  if (memory.fd < 0) throw std::runtime_error(cannotWrite(path, errno));
  const std::size_t dataBytes = std::size_t{cloud.width} * cloud.height * vertexBytes;

  // The writer's own complaints would name the memory file; the failure is
  // reported below with the target's name.
  const pcl::console::VERBOSITY_LEVEL verbosity = pcl::console::getVerbosityLevel();
  pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
  int status = -1;
  try {
    status = pcl::PLYWriter().writeBinary("/proc/self/fd/" + std::to_string(memory.fd), cloud,
                                          Eigen::Vector4f::Zero(),
                                          Eigen::Quaternionf::Identity(), false);
  } catch (const std::exception&) {
    status = -1;
  }
  pcl::console::setVerbosityLevel(verbosity);

  const off_t written = ::lseek(memory.fd, 0, SEEK_END);
  if (status != 0 || written < static_cast<off_t>(dataBytes)) {
    // The writer names only its own step, or none (its stream swallows a
    // short write): asking for the room it needed gives the system's reason
    // (a file size limit, a full memory).
    const int reason =
        ::posix_fallocate(memory.fd, 0, static_cast<off_t>(dataBytes + (1u << 12)));
    throw std::runtime_error(reason != 0 ? cannotWrite(path, reason)
                                         : "cannot write '" + path + "': the PLY writer failed");
  }
  std::string bytes(static_cast<std::size_t>(written), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got = ::pread(memory.fd, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error(cannotWrite(path, got < 0 ? errno : EIO));
    done += static_cast<std::size_t>(got);
  }
  file.write(bytes);
  file.commit();
}

}  // namespace

void writeBinaryPly(const std::string& path, const std::vector<double>& points) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  cloud.resize(points.size() / 3);
  for (std::size_t k = 0; k < cloud.size(); ++k) {
    cloud[k].x = static_cast<float>(points[3 * k]);
    cloud[k].y = static_cast<float>(points[3 * k + 1]);
    cloud[k].z = static_cast<float>(points[3 * k + 2]);
  }
  pcl::PCLPointCloud2 blob;
  pcl::toPCLPointCloud2(cloud, blob);
  writeCloud(path, blob, 3 * sizeof(float));
}

void writeBinaryPly(const std::string& path, const std::vector<double>& points,
                    const std::vector<unsigned char>& colours) {
  const std::size_t count = points.size() / 3;
  if (colours.size() != 3 * count) {
    throw std::invalid_argument("cannot write '" + path + "': " + std::to_string(colours.size()) +
                                " colour bytes for " + std::to_string(count) + " points");
  }
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  cloud.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    pcl::PointXYZRGB& p = cloud[k];
    p.x = static_cast<float>(points[3 * k]);
    p.y = static_cast<float>(points[3 * k + 1]);
    p.z = static_cast<float>(points[3 * k + 2]);
    p.r = colours[3 * k];
    p.g = colours[3 * k + 1];
    p.b = colours[3 * k + 2];
  }
  pcl::PCLPointCloud2 blob;
  pcl::toPCLPointCloud2(cloud, blob);
  writeCloud(path, blob, 3 * sizeof(float) + 3);
}

}  // namespace cli
