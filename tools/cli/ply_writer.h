// Writes points as a binary PLY file of float vertices, through PCL's writer.
#ifndef KELVORA_CLI_PLY_WRITER_H
#define KELVORA_CLI_PLY_WRITER_H

#include <string>
#include <vector>

namespace cli {

// `points` holds x, y, z interleaved. Throws std::runtime_error when the file
// cannot be written completely.
void writeBinaryPly(const std::string& path, const std::vector<double>& points);

// As above, with one colour per point: red, green and blue interleaved in
// `colours` (three bytes per point).
void writeBinaryPly(const std::string& path, const std::vector<double>& points,
                    const std::vector<unsigned char>& colours);

}  // namespace cli

#endif
