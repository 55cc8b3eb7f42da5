// Printing an analysis report as a table or as JSON.
#ifndef KELVORA_CLI_REPORT_H
#define KELVORA_CLI_REPORT_H

#include <ostream>

#include "scan_analysis.h"

namespace cli {

void printTable(std::ostream& out, const AnalysisReport& report);

// One JSON object: lengths in millimetres, roughness in micrometres; values
// that are not finite become null.
void printJson(std::ostream& out, const AnalysisReport& report);

}  // namespace cli

#endif
