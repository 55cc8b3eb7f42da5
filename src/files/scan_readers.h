// Readers of scan files: columns of numbers in text files and X3P height maps
// read here, PCD, PLY and STL through the PCL loaders behind checks of their
// headers. All read outside input, so every size they act on is checked
// against what the file really holds and against the memory the process may
// use, and a file they cannot make sense of is an exception, never a partial
// result.
#ifndef KELVORA_FILES_SCAN_READERS_H
#define KELVORA_FILES_SCAN_READERS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/memory_limits.h"

namespace kelvora::detail {

struct ScanPoints {
  std::vector<double> xyz;    // x, y, z interleaved
  std::uint64_t skipped = 0;  // points or grid cells without a usable measurement
  // Set when the scan was kept as its lattice: xyz then holds every cell,
  // row by row, a cell without a measurement as NaN coordinates.
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  // What the reader found wrong without refusing the file, each naming it.
  std::vector<std::string> warnings;

  std::uint64_t count() const { return xyz.size() / 3; }
};

// Text with one point per line: 3 columns (x y z), 4 (x y z value) or 6 and
// more (x y z and further values, such as normals or colours), detected from
// the first data line. Columns are separated by blanks or tabs, by commas, or
// by semicolons (which allow a decimal comma). Blank lines and lines starting
// with '#', '%', '!' or "//" are skipped anywhere; lines before the first data
// line that do not start with three numbers are taken as a header. Points with
// a non-finite coordinate are counted as skipped. Coordinates are returned as
// written: no unit is applied. `name` appears in the error texts.
// Throws std::runtime_error naming the line of a malformed row.
ScanPoints readTextScan(std::istream& in, const std::string& name);
ScanPoints readTextScanFile(const std::string& path);

// X3P (ISO 5436-2) area or profile height map with incremental x and y axes:
// one point per valid grid cell, in millimetres (the file stores metres).
// Cells excluded by the validity mask or holding a non-finite height are
// counted as skipped; with `keepLattice` they stay in place as NaN points and
// the lattice's size is set. A main.xml that disagrees with the archive's
// md5checksum.hex is a warning. Throws std::runtime_error on anything else it
// cannot verify.
ScanPoints readX3pScanFile(const std::string& path, bool keepLattice = false);
ScanPoints readX3pScanBuffer(const void* data, std::size_t size, const std::string& name,
                             bool keepLattice = false);

// PCD, PLY or STL (`extension` ".pcd", ".ply" or ".stl") through the PCL
// loaders, after the checks the legacy loader makes, and stricter ones: the
// coordinates x, y and z must all be present, and every value of an ASCII PCD
// must be a number. Organised clouds' NaN pixels are counted as skipped (kept
// in place with `keepLattice`). Throws std::runtime_error naming the file and
// the cause.
ScanPoints readPclScanFile(const std::string& path, const std::string& extension,
                           bool keepLattice = false);

}  // namespace kelvora::detail

#endif
