// Writers of the intermediate clouds and meshes. Where and whether a file is
// written is the diagnostics sink's decision (common/diagnostics_sink.h).
#ifndef KELVORA_FILES_INTERMEDIATE_FILES_H
#define KELVORA_FILES_INTERMEDIATE_FILES_H

#include <string>

#include "kelvora/types.h"

namespace kelvora::detail {

// PCD with a binary data section. Both writers go through an OutputFile
// (output_file.h): an exclusive temporary beside `path`, renamed into place.
// They throw std::runtime_error "cannot write PATH: reason".
void writeCloudPcdBinary(const std::string& path, const PointCloud& cloud);

// PCD with an ASCII data section, 8 significant digits.
void writeCloudPcdAscii(const std::string& path, const PointCloud& cloud);

// The ASCII PCD, with analyses on several threads never interleaving their
// bytes in one file. A file that cannot be written is reported on the
// progress error stream and the run goes on; returns whether the file was
// written.
bool writeCloudPcdAsciiReplacing(const std::string& path, const PointCloud& cloud);

// ASCII OFF of `mesh`, replacing `path`; a failure is ignored (writeMeshAsOff).
void writeMeshOffQuietly(const SurfaceMesh& mesh, const std::string& path);

}  // namespace kelvora::detail

#endif
