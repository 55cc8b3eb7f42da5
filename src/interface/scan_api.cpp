/*
 * Reads a scan file into one array of x, y, z triples in millimetres for C hosts. Both reading
 * entries go through readScanEntry, which clears the outputs, calls readScan under the guard and
 * copies the points into a new[] array the host owns. readScan picks a reader by file extension,
 * applies the unit scale and refuses a scan without a measured point. A scan kept as a lattice
 * holds its unmeasured cells as NaN, so its count includes them. Warnings are kept per thread
 * until that thread's next read.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/progress.h"
#include "files/scan_readers.h"
#include "interface/c_boundary.h"
#include "kelvora/kelvora.h"

namespace {

using kelvora::detail::ScanPoints;

std::runtime_error unreadable(const std::string& path, const std::string& why) {
  return std::runtime_error("Kelvora cannot read scan file '" + path + "': " + why);
}

// Scanners write extensions in either case.
std::string lowerCaseExtension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the unsigned char parameter.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// The status overload with an error code does not throw, so each refusal is worded by
// `unreadable`. It follows symbolic links, so a link to a regular file is accepted.
void requireRegularFile(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) throw unreadable(path, "No such file");
  if (std::filesystem::is_directory(status)) throw unreadable(path, "it is a folder");
  if (!std::filesystem::is_regular_file(status)) throw unreadable(path, "not a regular file");
}

// Converts to millimetres in place. A point that the scale carries beyond
// the range of doubles has no finite coordinates any more: it is left out and
// counted as skipped, like a point the file gave without a measurement (a
// lattice keeps its place as a NaN cell).
void scaleDroppingOverflows(ScanPoints& scan, double scale) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const bool lattice = scan.columns > 0;
  std::size_t kept = 0;
  // Compacts in place: `kept` never overtakes k, and the triple is read before anything is
  // written. With a scale of 1000, a point at x = 1e306 overflows to infinity; a plain scan of
  // three points then shrinks to 6 values, while a lattice keeps 9 with the middle three NaN.
  for (std::size_t k = 0; k + 2 < scan.xyz.size(); k += 3) {
    const bool measured = std::isfinite(scan.xyz[k]) && std::isfinite(scan.xyz[k + 1]) &&
                          std::isfinite(scan.xyz[k + 2]);
    double x = scan.xyz[k] * scale, y = scan.xyz[k + 1] * scale, z = scan.xyz[k + 2] * scale;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
      // Only points that were finite before scaling are counted here; the others were already
      // without a measurement when they arrived.
      if (measured) ++scan.skipped;
      if (!lattice) continue;
      x = y = z = nan;
    }
    scan.xyz[kept++] = x;
    scan.xyz[kept++] = y;
    scan.xyz[kept++] = z;
  }
  scan.xyz.resize(kept);
}

ScanPoints readScan(const std::string& path, double unitScaleToMm, bool keepLattice) {
  // Tested before the file is touched. It applies to .x3p files too, although their scale is then
  // not used.
  if (!std::isfinite(unitScaleToMm) || !(unitScaleToMm > 0.0)) {
    throw std::invalid_argument("Kelvora unit scale must be a finite positive number of "
                                "millimetres per file unit");
  }
  requireRegularFile(path);
  const std::string extension = lowerCaseExtension(path);
  ScanPoints scan;
  double scale = unitScaleToMm;
  if (extension == ".pcd" || extension == ".ply" || extension == ".stl") {
    scan = kelvora::detail::readPclScanFile(path, extension, keepLattice);
  } else if (extension == ".xyz" || extension == ".csv" || extension == ".txt" ||
             extension == ".asc") {
    scan = kelvora::detail::readTextScanFile(path);
  } else if (extension == ".x3p") {
    scan = kelvora::detail::readX3pScanFile(path, keepLattice);
    scale = 1.0;  // the reader already converted the file's metres
  } else {
    throw unreadable(path, "unsupported file type '" + extension +
                               "' (expected .pcd, .ply, .stl, .xyz, .csv, .txt, .asc or .x3p)");
  }
  // A scale of 1 changes no coordinate and cannot overflow, so the pass is skipped.
  if (scale != 1.0) scaleDroppingOverflows(scan, scale);
  // A lattice is never empty just because nothing was measured, so its cells are compared with the
  // skipped ones: 4 cells with 4 skipped hold no point.
  const bool nothingMeasured = scan.columns > 0 ? scan.count() == scan.skipped : scan.xyz.empty();
  if (nothingMeasured) {
    throw unreadable(path, scan.skipped > 0 ? "no point with finite coordinates"
                                            : "no points could be read");
  }
  return scan;
}

// The warnings of the calling thread's last read, one per line.
std::string& threadReadWarnings() {
  thread_local std::string text;
  return text;
}

// The body of both reading entries.
int32_t readScanEntry(const char* path, double unitScaleToMm, double** points, uint64_t* count,
                      uint64_t* skippedCount, uint64_t* columns, uint64_t* rows,
                      bool keepLattice) {
  // `skippedCount` is not tested, as it is the one output a host may leave null.
  if (path == nullptr || points == nullptr || count == nullptr || columns == nullptr ||
      rows == nullptr) {
    kelvora::detail::setThreadErrorText("Invalid native API arguments");
    return 1;
  }
  *points = nullptr;
  *count = 0;
  *columns = 0;
  *rows = 0;
  if (skippedCount != nullptr) *skippedCount = 0;
  // Cleared before the read, so that a failed read does not show the warnings of the one before.
  threadReadWarnings().clear();
  return kelvora::detail::guardedCall(
      [&] {
        auto& out = kelvora::detail::progressOut();
        out << "Reading scan file " << path << std::endl;
        const ScanPoints scan = readScan(path, unitScaleToMm, keepLattice);
        // The unique_ptr owns the array until release() hands it to the host, so an exception
        // before that does not leak it.
        auto array = std::make_unique<double[]>(scan.xyz.size());
        std::copy(scan.xyz.begin(), scan.xyz.end(), array.get());
        // The count of a lattice includes its NaN cells, so a 2 by 2 lattice with one skipped
        // reports 3 points read, while the host receives a count of 4.
        const std::uint64_t measured = scan.columns > 0 ? scan.count() - scan.skipped : scan.count();
        out << "Read " << measured << " points";
        if (scan.skipped > 0) out << " (" << scan.skipped << " without a measurement skipped)";
        out << " from " << path << std::endl;
        *points = array.release();
        *count = scan.count();
        *columns = scan.columns;
        *rows = scan.rows;
        if (skippedCount != nullptr) *skippedCount = scan.skipped;
        std::string warnings;
        for (const std::string& warning : scan.warnings) warnings += warning + "\n";
        threadReadWarnings() = std::move(warnings);
      },
      [] {});
}

}  // namespace

extern "C" {

int32_t kv_read_scan(const char* path, double unitScaleToMm, double** points, uint64_t* count,
                     uint64_t* skippedCount) {
  // readScanEntry insists on both sizes, so locals stand in for them and are dropped.
  uint64_t columns = 0;
  uint64_t rows = 0;
  return readScanEntry(path, unitScaleToMm, points, count, skippedCount, &columns, &rows, false);
}

int32_t kv_read_scan_lattice(const char* path, double unitScaleToMm, double** points,
                             uint64_t* count, uint64_t* skippedCount, uint64_t* columns,
                             uint64_t* rows) {
  return readScanEntry(path, unitScaleToMm, points, count, skippedCount, columns, rows, true);
}

// The pointer is valid until the next read on this thread. The text is empty if that thread has
// read nothing or its last read gave no warnings.
const char* kv_last_read_warnings(void) { return threadReadWarnings().c_str(); }

// The array comes from new[], so hosts must return it here and not pass it to free(). Null is
// accepted.
void kv_free_points(double* points) { delete[] points; }

}  // extern "C"
