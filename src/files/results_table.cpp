/*
 * Builds one results table as CSV text and writes it to a single file. The shorter entry point
 * gathers the labels and forwards to the one taking them explicitly, which checks the sizes of its
 * input first, then picks the path, composes the text in memory and hands it over in one call.
 * Later loops index the vectors without bounds checks and rely on that first check. Bad numeric
 * input throws, while a refused label or a failed write is only reported on the progress error
 * stream and the call returns normally.
 */
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "files/csv_field.h"
#include "files/output_file.h"
#include "kelvora/results_table.h"
#include "kelvora/settings.h"

namespace {

using kelvora::detail::csvField;
using kelvora::detail::progressErr;
using kelvora::detail::progressOut;

// A label becomes part of a file name: nothing in it may leave the results
// folder or hide in the name.
bool isSafeLabel(const std::string& label) {
  // Refuses two dots anywhere, so "a..b" fails as well; a single dot or an empty label passes.
  if (label.find("..") != std::string::npos) return false;
  for (const char c : label) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
    // character; as unsigned it is 195 and passes.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// The label as it can be shown on one line of a terminal.
std::string printable(const std::string& label) {
  std::ostringstream out;
  for (const char c : label) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      // The cast to int prints the code rather than the raw byte, without padding: a newline
      // becomes \xa, an escape \x1b.
      out << "\\x" << std::hex << static_cast<int>(u) << std::dec;
    } else {
      out << c;
    }
  }
  return out.str();
}

// Returns true when the label is refused, after reporting it, so the caller only has to stop.
bool refuseUnsafeLabel(const char* setting, const std::string& label) {
  if (isSafeLabel(label)) return false;
  progressErr() << "Kelvora results table: the Gage R&R label " << setting << " \""
                << printable(label)
                << "\" holds a path separator, \"..\" or a control character; no file written"
                << std::endl;
  return true;
}

// Throws std::invalid_argument for the first problem found. Vectors longer than lagCount pass, and
// their extra values are left out of the table.
void requireCallerInput(const std::vector<std::vector<double>>& sectionVariograms, int lagCount,
                        const std::vector<double>& variogram, const std::vector<double>& roughness,
                        int reportedIndex) {
  // Clamped before the cast, since -1 would otherwise become a huge unsigned count.
  const auto n = static_cast<std::size_t>(lagCount < 0 ? 0 : lagCount);
  std::string problem;
  if (lagCount < 0) {
    problem = "lagCount is negative (" + std::to_string(lagCount) + ")";
  } else if (roughness.size() < 3) {
    problem = "the roughness vector holds " + std::to_string(roughness.size()) +
              " values instead of Sa, Sq and Svr";
  } else if (reportedIndex < 0 || reportedIndex > 2) {
    problem = "reportedIndex must be 0, 1 or 2, got " + std::to_string(reportedIndex);
  } else if (variogram.size() < n) {
    problem = "the variogram holds " + std::to_string(variogram.size()) + " values for " +
              std::to_string(n) + " lag classes";
  } else {
    for (std::size_t j = 0; j < sectionVariograms.size(); ++j) {
      if (sectionVariograms[j].size() < n) {
        problem = "section " + std::to_string(j + 1) + " holds " +
                  std::to_string(sectionVariograms[j].size()) + " values for " +
                  std::to_string(n) + " lag classes";
        break;
      }
    }
  }
  if (!problem.empty()) throw std::invalid_argument("Kelvora results table: " + problem);
}

}  // namespace

void createResultTable(std::string& outputDir, std::string& outputName,
                       std::vector<std::vector<double>>& sectionVariograms, double downsampleSize,
                       double meshDownsampleSize, int lagCount, double lagWidth,
                       double targetEdgeLength, std::vector<double>& variogram, double& unused,
                       double executionTime, int pointCount, std::vector<double> roughness,
                       int reportedIndex) {
  // The labels are handed over by position, so their order here matters.
  const ResultTableLabels labels{GageRR, Operator, Casting, Run, GageRRFolder};
  createResultTableWithLabels(labels, outputDir, outputName, sectionVariograms, downsampleSize,
                              meshDownsampleSize, lagCount, lagWidth, targetEdgeLength, variogram,
                              unused, executionTime, pointCount, std::move(roughness),
                              reportedIndex);
}

void createResultTableWithLabels(const ResultTableLabels& labels, std::string& outputDir,
                                 std::string& outputName,
                                 std::vector<std::vector<double>>& sectionVariograms,
                                 double downsampleSize, double meshDownsampleSize, int lagCount,
                                 double lagWidth, double targetEdgeLength,
                                 std::vector<double>& variogram, double& /*unused*/,
                                 double executionTime, int pointCount,
                                 std::vector<double> roughness, int reportedIndex) {
  // Must come before any indexing below, and before the cast of lagCount to an unsigned type.
  requireCallerInput(sectionVariograms, lagCount, variogram, roughness, reportedIndex);
  progressOut() << "createTable start" << std::endl;
  // Plain concatenation: outputDir has to end with its own separator. "out/" and "a" give
  // "out/aResults.csv", but "out" gives "outaResults.csv".
  std::string path = outputDir + outputName + "Results.csv";
  progressOut() << "Operator: " << labels.operatorLabel << " Casting: " << labels.casting
                << " Run: " << labels.run << " GageRR: " << (labels.gageRR ? 1 : 0) << std::endl;
  if (labels.gageRR) {
    progressOut() << "within if" << std::endl;
    // Evaluation stops at the first refused label, so at most one is reported per call.
    if (refuseUnsafeLabel("Operator", labels.operatorLabel) ||
        refuseUnsafeLabel("Casting", labels.casting) || refuseUnsafeLabel("Run", labels.run)) {
      progressOut() << "createTable end" << std::endl;
      return;
    }
    // Replaces the path above; outputName then appears only as the table's first line. Folder "g"
    // with labels 1, 2 and 3 gives "g/Gage_Results_O1_C2_R3.csv".
    path = (std::filesystem::path(labels.gageRRFolder) /
            ("Gage_Results_O" + labels.operatorLabel + "_C" + labels.casting + "_R" +
             labels.run + ".csv"))
               .string();
  }

  const auto n = static_cast<std::size_t>(lagCount);
  const std::size_t sections = sectionVariograms.size();
  // Composed in memory, then written whole: a table that cannot be written
  // leaves no file and its reason on the error stream, never a part.
  std::ostringstream out;
  // Numbers use the stream's default precision of six significant digits, so 0.123456789 is
  // written as 0.123457.
  out << csvField(outputName) << "\n"
      << "Downsample:," << downsampleSize << "\n"
      << "Downsample Mesh:," << meshDownsampleSize << "\n"
      << "PointsOnVariogram:," << lagCount << "\n"
      << "Span:," << lagWidth << "\n"
      << "Target_edge_length:," << targetEdgeLength << "\n"
      << "Execution Time:," << executionTime << "\n"
      << "Point Cloud Size:," << pointCount << "\n"
      << "Sa:," << roughness[0] << "\n"
      << "Sq:," << roughness[1] << "\n"
      << "Svr:," << roughness[2] << "\n"
      << "Reported Roughness Value:," << roughness[static_cast<std::size_t>(reportedIndex)]
      << "\n"
      << "Overall Roughness \n";
  for (std::size_t i = 0; i < n; ++i) out << "Svr[" << i << "]," << variogram[i] << "\n";
  out << "Svr [mm]:," << roughness[2] << "\n";
  progressOut() << "Svr[mm]: " << roughness[2] << std::endl;

  out << "\n" << "Individual Roughness of sections #" << "\n";
  // The leading comma leaves the first cell empty above the row names; two sections give ",1,2".
  for (std::size_t j = 1; j <= sections; ++j) out << "," << j;
  out << "\n";
  for (std::size_t i = 0; i < n; ++i) {
    out << "Svr[" << i << "]";
    // Rows are lag classes and columns are sections, hence the section index first.
    for (std::size_t j = 0; j < sections; ++j) out << "," << sectionVariograms[j][i];
    out << "\n";
    progressOut() << " " << std::endl;
  }
  out << "Svr [mm]:";
  for (std::size_t j = 0; j < sections; ++j) {
    // The section value is the mean of its first n entries, computed here, whereas the overall one
    // comes from the caller. Entries 0.2 and 0.4 give 0.3.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += sectionVariograms[j][i];
    out << "," << sum / static_cast<double>(n);
  }
  try {
    kelvora::detail::writeFileReplacing(path, out.str());
  } catch (const std::runtime_error& error) {
    // The std::system_error thrown by OutputFile derives from std::runtime_error, so it ends here
    // and the caller gets no sign of the failure.
    progressErr() << "Kelvora results table: " << error.what() << std::endl;
  }
  progressOut() << "createTable end" << std::endl;
}
