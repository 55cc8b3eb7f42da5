// The CSV table of one run's settings and results.
#ifndef KELVORA_RESULTS_TABLE_H
#define KELVORA_RESULTS_TABLE_H

#include <string>
#include <vector>

#include "kelvora/export.h"

// Writes outputDir + outputName + "Results.csv" (or, with GageRR set, the
// Gage R&R file in GageRRFolder named from Operator, Casting and Run): the
// run's parameters, Sa/Sq/Svr, the per-lag variogram and one column per
// section. A file that cannot be written is lost silently; a Gage R&R label
// that could steer the file elsewhere is refused on standard error. Throws
// std::invalid_argument, before writing, for a reportedIndex outside 0..2 or
// vectors shorter than lagCount.
KV_EXPORT void createResultTable(std::string& outputDir, std::string& outputName,
                                 std::vector<std::vector<double>>& sectionVariograms,
                                 double downsampleSize, double meshDownsampleSize, int lagCount,
                                 double lagWidth, double targetEdgeLength,
                                 std::vector<double>& variogram, double& unused,
                                 double executionTime, int pointCount,
                                 std::vector<double> roughness, int reportedIndex);

// The choice createResultTable reads from the settings globals (GageRR,
// Operator, Casting, Run, GageRRFolder), as a value.
struct ResultTableLabels {
  bool gageRR = false;
  std::string operatorLabel;
  std::string casting;
  std::string run;
  std::string gageRRFolder;  // empty: the working directory
};

// createResultTable with the Gage R&R choice passed in: the same file, text
// and lines, and no global read.
KV_EXPORT void createResultTableWithLabels(const ResultTableLabels& labels,
                                           std::string& outputDir, std::string& outputName,
                                           std::vector<std::vector<double>>& sectionVariograms,
                                           double downsampleSize, double meshDownsampleSize,
                                           int lagCount, double lagWidth,
                                           double targetEdgeLength, std::vector<double>& variogram,
                                           double& unused, double executionTime, int pointCount,
                                           std::vector<double> roughness, int reportedIndex);

#endif
