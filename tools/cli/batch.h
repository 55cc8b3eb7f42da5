// Many scans in one run: every scan analysed with the same settings, one
// after another, one result row per scan. A scan that fails gets a row with
// its error and the run goes on.
#ifndef KELVORA_CLI_BATCH_H
#define KELVORA_CLI_BATCH_H

#include <string>
#include <vector>

#include "options.h"

namespace cli {

// Whether an analyze command is a batch: several SCAN arguments, a folder,
// a --glob, or rows asked for in a file. A single scan file keeps the
// one-scan report.
bool isBatch(const Command& command);

// The scan files the SCAN arguments name, in the order given: a file as it
// is, a folder as its files whose names match `glob` (every file of a scan
// format when `glob` is empty), sorted by name, leaving out `exclude` (the
// run's own output files). Throws UsageError for a glob without a folder and
// std::runtime_error for a folder without a matching file.
std::vector<std::string> expandScanPaths(const std::vector<std::string>& arguments,
                                         const std::string& glob,
                                         const std::vector<std::string>& exclude = {});

// Runs the batch; returns 0, or 1 when any scan failed. Progress (scans done,
// the current file, the time left) goes to standard error, rows to standard
// output and to the --csv and --jsonl files as each scan ends.
int runBatch(const Command& command);

}  // namespace cli

#endif
