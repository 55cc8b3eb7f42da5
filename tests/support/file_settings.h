// Scoped changes of the library's optional-file settings.
#ifndef KELVORA_TESTS_FILE_SETTINGS_H
#define KELVORA_TESTS_FILE_SETTINGS_H

#include <string>
#include <utility>

#include "kelvora/settings.h"

namespace fixtures {

// Sets saveClouds, dir and file for one test and restores them afterwards.
class ScopedFileSettings {
 public:
  explicit ScopedFileSettings(bool save, std::string folder = std::string(),
                              std::string prefix = std::string())
      : saveClouds_(saveClouds), dir_(dir), file_(file) {
    saveClouds = save;
    dir = std::move(folder);
    file = std::move(prefix);
  }
  ~ScopedFileSettings() {
    saveClouds = saveClouds_;
    dir = dir_;
    file = file_;
  }
  ScopedFileSettings(const ScopedFileSettings&) = delete;
  ScopedFileSettings& operator=(const ScopedFileSettings&) = delete;

 private:
  bool saveClouds_;
  std::string dir_;
  std::string file_;
};

// Sets the Gage R&R settings for one test and restores them afterwards.
class ScopedGageSettings {
 public:
  ScopedGageSettings(bool on, std::string folder, std::string op, std::string casting,
                     std::string run)
      : on_(GageRR), folder_(GageRRFolder), operator_(Operator), casting_(Casting), run_(Run) {
    GageRR = on;
    GageRRFolder = std::move(folder);
    Operator = std::move(op);
    Casting = std::move(casting);
    Run = std::move(run);
  }
  ~ScopedGageSettings() {
    GageRR = on_;
    GageRRFolder = folder_;
    Operator = operator_;
    Casting = casting_;
    Run = run_;
  }
  ScopedGageSettings(const ScopedGageSettings&) = delete;
  ScopedGageSettings& operator=(const ScopedGageSettings&) = delete;

 private:
  bool on_;
  std::string folder_, operator_, casting_, run_;
};

}  // namespace fixtures

#endif
