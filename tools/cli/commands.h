// The tool's commands; each returns the process exit status.
#ifndef KELVORA_CLI_COMMANDS_H
#define KELVORA_CLI_COMMANDS_H

#include "options.h"

namespace cli {

int runAnalyze(const Command& command);
int runDemo(const Command& command);

}  // namespace cli

#endif
