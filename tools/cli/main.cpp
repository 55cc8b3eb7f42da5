// kelvora: surface roughness of a scan file from the command line.
#include <exception>
#include <iostream>

#include "commands.h"
#include "options.h"

int main(int argc, char** argv) {
  try {
    const cli::Command command = cli::parseCommandLine(argc, argv);
    switch (command.kind) {
      case cli::Command::Kind::Analyze:
        return cli::runAnalyze(command);
      case cli::Command::Kind::Demo:
        return cli::runDemo(command);
      case cli::Command::Kind::Help:
        break;
    }
    std::cout << cli::usageText();
    return 0;
  } catch (const cli::UsageError& error) {
    std::cerr << "kelvora: error: " << error.what() << "\n"
              << "Try 'kelvora --help' for more information." << std::endl;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "kelvora: error: " << error.what() << std::endl;
    return 1;
  }
}
