/*
 * Runs a surface-section analysis from the command to its printed result. runSections loads the
 * points, gathers warnings, lets analyzeSections call the library and copy its result into a
 * SectionsReport, optionally writes one PLY file per section, and then prints a table or JSON. The
 * index of a section ties everything together: the same number picks its values in the report,
 * marks its points in pointSections, labels its table row and names its file. The point array must
 * therefore stay unchanged between analysis and file writing.
 */
#include "sections.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "kelvora/kelvora.h"
#include "ply_writer.h"
#include "progress_capture.h"
#include "report.h"
#include "scan_analysis.h"
#include "settings_check.h"

namespace cli {
namespace {

// Owns the arrays of a section record until the end of the scope.
class SectionRecord {
 public:
  SectionRecord() = default;
  ~SectionRecord() { kv_free_sections(&record_); }
  // A copy would hold the same array pointers, and both destructors would then free them.
  SectionRecord(const SectionRecord&) = delete;
  SectionRecord& operator=(const SectionRecord&) = delete;
  SectionResult* get() { return &record_; }

 private:
  // Zeroed at the start, so the destructor hands over defined values even when the library call
  // fails.
  SectionResult record_{};
};

// Distinct on screen for the first sections; later ones repeat the cycle.
constexpr std::array<std::array<unsigned char, 3>, 8> kPalette{{{230, 25, 75},
                                                                {60, 180, 75},
                                                                {0, 130, 200},
                                                                {245, 130, 48},
                                                                {145, 30, 180},
                                                                {70, 240, 240},
                                                                {240, 50, 230},
                                                                {210, 245, 60}}};

// Infinite and NaN values become "n/a", so a table cell never shows a number that was not
// computed.
std::string number(double value, int decimals) {
  if (!std::isfinite(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void printRow(std::ostream& out, const std::string& label, const SectionValues& v) {
  char line[160];
  // The strings returned by number() are temporaries that live until the end of this statement,
  // long enough for snprintf to read them.
  std::snprintf(line, sizeof line, "%-8s %10llu %10llu %10s %10s %10s\n", label.c_str(),
                static_cast<unsigned long long>(v.points),
                static_cast<unsigned long long>(v.evaluated), number(v.saUm, 3).c_str(),
                number(v.sqUm, 3).c_str(), number(v.svrUm, 3).c_str());
  out << line;
}

// Values go out at full precision, unlike the table's three decimals.
Json valuesJson(const SectionValues& v) {
  return {{"points", v.points},
          {"evaluated_points", v.evaluated},
          {"sa_um", v.saUm},
          {"sq_um", v.sqUm},
          {"svr_um", v.svrUm}};
}

}  // namespace

// Everything needed is copied out of the library's record, because its arrays are freed when
// `record` leaves the scope, on return as well as on a throw.
SectionsReport analyzeSections(const std::vector<double>& points,
                               const AnalysisSettings& settings) {
  const AnalysisRequest request = makeRequest(settings);
  SectionRecord record;
  const std::uint64_t count = points.size() / 3;
  if (kv_analyze_sections(points.data(), count, &request, record.get()) != 0) {
    // The error text is copied into the exception before unwinding frees the record.
    throw std::runtime_error(kv_last_error());
  }
  const SectionResult& r = *record.get();
  SectionsReport report;
  report.readPoints = r.inputPointCount;
  report.edgePoints = r.edgePointCount;
  for (std::uint64_t k = 0; k < r.sectionCount; ++k) {
    const SectionSummary& s = r.sections[k];
    report.sections.push_back({s.pointCount, s.evaluatedCount, s.sa, s.sq, s.svr});
    report.pooled.points += s.pointCount;
    report.pooled.evaluated += s.evaluatedCount;
  }
  // The pooled figures come from the library, since averaging the sections' values would ignore
  // their sizes: Sa of 1 µm over 9000 evaluated points and 2 µm over 1000 pool to 1.1 µm, not 1.5
  // µm.
  report.pooled.saUm = r.sa;
  report.pooled.sqUm = r.sq;
  report.pooled.svrUm = r.svr;
  report.pointSections.assign(r.pointSections, r.pointSections + r.inputPointCount);
  return report;
}

void printSectionsTable(std::ostream& out, const SectionsReport& report) {
  out << "Scan        " << report.scanPath << "\n";
  // Counts every point without a section, edge points included, so these are subtracted again
  // below. With 100000 points read, 90000 in sections and 6000 on edges, 10000 are left out and
  // 4000 of them lay in small pieces.
  const std::uint64_t leftOut = report.readPoints - report.pooled.points;
  out << "Sections    " << report.sections.size() << " (mesh method each) of " << report.readPoints
      << " points: " << report.edgePoints << " edge points removed, "
      << leftOut - report.edgePoints << " in pieces under 5000 points left out\n";
  out << "\n";
  char header[160];
  std::snprintf(header, sizeof header, "%-8s %10s %10s %10s %10s %10s\n", "Section", "Points",
                "Evaluated", "Sa [µm]", "Sq [µm]", "Svr [µm]");
  out << header;
  for (std::size_t k = 0; k < report.sections.size(); ++k) {
    printRow(out, std::to_string(k), report.sections[k]);
  }
  printRow(out, "pooled", report.pooled);
  out << "\nPooled: Sa and Sq over the evaluated points of all sections, Svr from the\n"
         "per-lag variogram of all sections' point pairs.\n";
}

void printSectionsJson(std::ostream& out, const SectionsReport& report) {
  Json sections = Json::array();
  for (const SectionValues& section : report.sections) sections.push_back(valuesJson(section));
  out << jsonText(Json{{"scan", report.scanPath},
                       {"points_read", report.readPoints},
                       {"edge_points", report.edgePoints},
                       {"sections", std::move(sections)},
                       {"pooled", valuesJson(report.pooled)}})
      << "\n";
}

// `points` must be the array the report was made from, because pointSections refers to its points
// by position.
std::vector<std::string> writeSectionFiles(const std::string& dir,
                                           const std::vector<double>& points,
                                           const SectionsReport& report) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  // An existing folder is no error. The second test catches a path that is still no folder
  // although no error was reported, in which case the message has no system text to add.
  if (error || !std::filesystem::is_directory(dir)) {
    throw std::runtime_error("cannot create output folder '" + dir + "'" +
                             (error ? ": " + error.message() : std::string()));
  }
  std::vector<std::vector<double>> parts(report.sections.size());
  for (std::size_t i = 0; i < report.pointSections.size(); ++i) {
    const std::int32_t s = report.pointSections[i];
    // Points outside all sections carry -1 and go into no file; the cast below would turn it into
    // a huge index.
    if (s < 0) continue;
    auto& part = parts[static_cast<std::size_t>(s)];
    part.insert(part.end(), {points[3 * i], points[3 * i + 1], points[3 * i + 2]});
  }
  std::vector<std::string> written;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // The ninth section (k = 8) gets the first colour again.
    const auto& colour = kPalette[k % kPalette.size()];
    std::vector<unsigned char> colours;
    // Three colour bytes per point match three coordinates per point, so the sizes are equal.
    colours.reserve(parts[k].size());
    for (std::size_t p = 0; p < parts[k].size() / 3; ++p) {
      colours.insert(colours.end(), colour.begin(), colour.end());
    }
    const std::string path =
        (std::filesystem::path(dir) / ("section-" + std::to_string(k) + ".ply")).string();
    writeBinaryPly(path, parts[k], colours);
    written.push_back(path);
  }
  return written;
}

int runSections(const Command& command) {
  ProgressCapture capture(command.output);
  capture.setStage("Reading " + command.scanPath);
  std::uint64_t skipped = 0;
  std::vector<std::string> warnings;
  const std::vector<double> points =
      loadScanPoints(command.scanPath, command.units, skipped, nullptr, &warnings);
  // Kept apart from the other warnings because it is also attached to the error text if the
  // analysis fails.
  const std::string footprint = unitsWarning(points, command.units.name);
  if (!footprint.empty()) warnings.push_back(footprint);
  // Also refuses unusable settings or coordinates by throwing, before the analysis starts.
  for (std::string& warning : settingsWarnings(points, command.analysis)) {
    warnings.push_back(std::move(warning));
  }
  capture.setStage("Finding the sections");
  SectionsReport report;
  try {
    report = analyzeSections(points, command.analysis);
  } catch (const std::runtime_error& failure) {
    // The collected warnings are printed only after success, so a doubtful unit has to travel with
    // the error itself.
    throw std::runtime_error(footprint.empty() ? failure.what()
                                               : std::string(failure.what()) + " (" + footprint + ")");
  }
  report.scanPath = command.scanPath;
  std::vector<std::string> written;
  // Files come before the report, so a failed write ends the command with nothing printed to
  // standard output here.
  if (!command.sectionsOutDir.empty()) {
    written = writeSectionFiles(command.sectionsOutDir, points, report);
  }
  capture.finish();
  // Notices go to standard error, which keeps them out of the table or JSON on standard output.
  for (const std::string& warning : warnings) std::cerr << "kelvora: warning: " << warning << "\n";
  for (const std::string& path : written) std::cerr << "kelvora: section written to " << path << "\n";
  if (command.output.json) {
    printSectionsJson(std::cout, report);
  } else {
    printSectionsTable(std::cout, report);
  }
  return 0;
}

}  // namespace cli
