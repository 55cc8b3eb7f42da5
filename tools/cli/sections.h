// analyze --sections: a scan cut into surface sections at its edges, each
// measured by the mesh method through kv_analyze_sections.
#ifndef KELVORA_CLI_SECTIONS_H
#define KELVORA_CLI_SECTIONS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "options.h"

namespace cli {

struct SectionValues {
  std::uint64_t points = 0;     // scan points in the section
  std::uint64_t evaluated = 0;  // of them after thinning, points with a distance to the form
  double saUm = 0.0;
  double sqUm = 0.0;
  double svrUm = 0.0;
};

struct SectionsReport {
  std::string scanPath;
  std::uint64_t readPoints = 0;
  std::uint64_t edgePoints = 0;
  std::vector<SectionValues> sections;  // largest first
  SectionValues pooled;                 // points and evaluated summed over the sections
  std::vector<std::int32_t> pointSections;  // per read point: section index or -1
};

// Runs the library on the points (x, y, z interleaved, millimetres); throws
// std::runtime_error with the library's text on failure.
SectionsReport analyzeSections(const std::vector<double>& points,
                               const AnalysisSettings& settings);

void printSectionsTable(std::ostream& out, const SectionsReport& report);
void printSectionsJson(std::ostream& out, const SectionsReport& report);

// Writes DIR/section-N.ply for every section, its points coloured by section;
// returns the paths written. Throws std::runtime_error when a file or the
// folder cannot be written.
std::vector<std::string> writeSectionFiles(const std::string& dir,
                                           const std::vector<double>& points,
                                           const SectionsReport& report);

// The analyze command with --sections; returns the exit status.
int runSections(const Command& command);

}  // namespace cli

#endif
