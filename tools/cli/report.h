// Printing an analysis report as a table or as JSON.
#ifndef KELVORA_CLI_REPORT_H
#define KELVORA_CLI_REPORT_H

#include <ostream>
#include <string>

#include "scan_analysis.h"

namespace cli {

void printTable(std::ostream& out, const AnalysisReport& report);

// One JSON object: lengths in millimetres, roughness in micrometres; values
// that are not finite become null, and so does the value of a lag class
// without pairs.
void printJson(std::ostream& out, const AnalysisReport& report);

// The JSON object printed instead of a result when a command fails.
void printJsonError(std::ostream& out, const std::string& message, int exitStatus);

}  // namespace cli

#endif
