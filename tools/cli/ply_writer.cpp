#include "ply_writer.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "output_files.h"

namespace cli {
namespace {

// `colours` empty: vertices without colour.
void writePly(const std::string& path, const std::vector<double>& points,
              const std::vector<unsigned char>& colours, const char* comment) {
  static_assert(sizeof(float) == 4, "PLY float is 32 bits");
  const std::size_t count = points.size() / 3;
  const bool coloured = !colours.empty();
  if (coloured && colours.size() != 3 * count) {
    throw std::invalid_argument("cannot write '" + path + "': " + std::to_string(colours.size()) +
                                " colour bytes for " + std::to_string(count) + " points");
  }
  // A file that could not be written whole (a full disk) is not left behind.
  WholeFile file(path);
  std::ostringstream out;

  // The library runs on x86-64 only, so floats are written as they are in
  // memory: little-endian.
  out << "ply\n"
         "format binary_little_endian 1.0\n"
         "comment "
      << comment
      << "\n"
         "element vertex "
      << count
      << "\n"
         "property float x\n"
         "property float y\n"
         "property float z\n";
  if (coloured) {
    out << "property uchar red\n"
           "property uchar green\n"
           "property uchar blue\n";
  }
  out << "end_header\n";
  file.write(out.str());
  if (coloured) {
    std::vector<char> block(count * 15);
    for (std::size_t k = 0; k < count; ++k) {
      char* vertex = block.data() + 15 * k;
      for (std::size_t c = 0; c < 3; ++c) {
        const auto value = static_cast<float>(points[3 * k + c]);
        std::memcpy(vertex + 4 * c, &value, sizeof value);
      }
      std::memcpy(vertex + 12, &colours[3 * k], 3);
    }
    file.write(block.data(), block.size());
  } else {
    std::vector<float> block(points.begin(),
                             points.begin() + static_cast<std::ptrdiff_t>(count * 3));
    file.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(float));
  }
  file.commit();
}

}  // namespace

void writeBinaryPly(const std::string& path, const std::vector<double>& points) {
  writePly(path, points, {}, "kelvora synthetic surface, millimetres");
}

void writeBinaryPly(const std::string& path, const std::vector<double>& points,
                    const std::vector<unsigned char>& colours) {
  writePly(path, points, colours, "kelvora section, millimetres");
}

}  // namespace cli
