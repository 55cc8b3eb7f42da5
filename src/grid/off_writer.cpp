#include <fstream>

#include <CGAL/IO/Polyhedron_iostream.h>

#include "kelvora/grid.h"

void writeMeshAsOff(const SurfaceMesh& mesh, const std::string& path) {
  // ASCII OFF in the stream's default formatting; a stream that fails to open
  // or write only sets its failure state.
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  out << mesh;
}
