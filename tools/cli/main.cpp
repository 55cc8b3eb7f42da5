// kelvora: surface roughness of a scan file from the command line.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "commands.h"
#include "options.h"
#include "output_files.h"
#include "progress_capture.h"
#include "report.h"

namespace {

// Known before the command line is parsed, so that a command line that
// cannot be parsed is still answered in JSON when JSON was asked for.
bool wantsJson(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--json") == 0) return true;
  }
  return false;
}

int fail(bool json, const std::string& message, int status, bool usage) {
  std::cerr << "kelvora: error: " << message << "\n";
  if (usage) std::cerr << "Try 'kelvora --help' for more information.\n";
  std::cerr.flush();
  if (json) cli::printJsonError(std::cout, message, status);
  return status;
}

}  // namespace

// The run's --log replaces the old log now that the run is over; a run whose
// log could not be written fails, whatever it printed.
int withLogChecked(bool json, int status) {
  const std::string failure = cli::finishRunLog();
  if (failure.empty()) return status;
  return fail(json, failure, 1, false);
}

int main(int argc, char** argv) {
  const bool json = wantsJson(argc, argv);
  try {
    const cli::Command command = cli::parseCommandLine(argc, argv);
    switch (command.kind) {
      case cli::Command::Kind::Analyze:
        return withLogChecked(json, cli::runAnalyze(command));
      case cli::Command::Kind::Demo:
        return withLogChecked(json, cli::runDemo(command));
      case cli::Command::Kind::Version:
        std::cout << "kelvora " << KELVORA_VERSION << std::endl;
        return 0;
      case cli::Command::Kind::Help:
        break;
    }
    std::cout << command.helpText;
    return 0;
  } catch (const cli::UsageError& error) {
    return fail(json, error.what(), 2, true);
  } catch (const std::exception& error) {
    return withLogChecked(json, fail(json, error.what(), 1, false));
  }
}
