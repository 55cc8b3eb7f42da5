// Writers of the intermediate clouds and meshes, and the one place that
// decides where an optional file goes when a host asks for them.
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

// dir + file + name: where the optional files of the saveClouds setting go.
std::string optionalFilePath(const std::string& name);

// When saveClouds is set, writes the mesh as OFF (or the cloud as binary PCD)
// under optionalFilePath(name); otherwise does nothing. Write failures are
// silent, as for every optional file.
void saveOptionalMesh(const SurfaceMesh& mesh, const std::string& name);
void saveOptionalCloud(const PointCloud& cloud, const std::string& name);

}  // namespace kelvora::detail

#endif
