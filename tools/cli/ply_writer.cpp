#include "ply_writer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace cli {

void writeBinaryPly(const std::string& path, const std::vector<double>& points) {
  static_assert(sizeof(float) == 4, "PLY float is 32 bits");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));

  const std::size_t count = points.size() / 3;
  // The library runs on x86-64 only, so floats are written as they are in
  // memory: little-endian.
  out << "ply\n"
         "format binary_little_endian 1.0\n"
         "comment kelvora synthetic surface, millimetres\n"
         "element vertex "
      << count
      << "\n"
         "property float x\n"
         "property float y\n"
         "property float z\n"
         "end_header\n";
  std::vector<float> block(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(count * 3));
  out.write(reinterpret_cast<const char*>(block.data()),
            static_cast<std::streamsize>(block.size() * sizeof(float)));
  out.close();
  if (!out) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
}

}  // namespace cli
