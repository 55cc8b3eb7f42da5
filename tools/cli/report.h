// Printing an analysis report as a table or as JSON.
#ifndef KELVORA_CLI_REPORT_H
#define KELVORA_CLI_REPORT_H

#include <ostream>
#include <string>

#include "number_text.h"
#include "scan_analysis.h"

namespace cli {

// One areal parameter as every output names it.
struct ParameterField {
  const char* symbol;  // as ISO 25178-2 writes it
  const char* key;     // JSON member and CSV column, with its unit
  const char* unit;    // for the table; empty for a plain number
  double SurfaceParameters::*member;
  bool compact;  // in the default table
};

// Sa and Sq stand in the result itself; these are the rest, in the order of
// the standard's families (height, hybrid, spatial, material ratio, volume).
extern const ParameterField kParameterFields[19];

// With `allParameters` the table lists every areal parameter; otherwise the
// height parameters only.
void printTable(std::ostream& out, const AnalysisReport& report, bool allParameters = false);

// The report as one JSON object: lengths in millimetres, roughness in
// micrometres; values that are not finite become null, and so does the value
// of a lag class without pairs.
Json reportJson(const AnalysisReport& report);

// reportJson, indented, and a line end.
void printJson(std::ostream& out, const AnalysisReport& report);

// The JSON object printed instead of a result when a command fails.
void printJsonError(std::ostream& out, const std::string& message, int exitStatus);

}  // namespace cli

#endif
