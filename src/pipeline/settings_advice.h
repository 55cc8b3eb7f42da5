// Advice on settings that do not fit a scan, with the figures behind it and a
// value that suits the scan. The texts are the ones users read, from the tool
// and from Python alike, so they name settings without a host's spelling.
#ifndef KELVORA_PIPELINE_SETTINGS_ADVICE_H
#define KELVORA_PIPELINE_SETTINGS_ADVICE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::detail {

struct Advice {
  int kind = 0;            // KV_ADVICE_*
  double value = 0.0;      // the setting or figure the advice is about
  double suggested = 0.0;  // a value that suits the scan, 0 when none does
  std::string text;
};

// Settings in millimetres, as a user gives them.
struct SettingsToCheck {
  bool gridMethod = true;
  double gridStepMm = 0.0;
  double lagWidthMm = 0.0;
  double longCutOffMm = 0.0;
  std::int32_t lagCount = 0;
  bool cutOffsGiven = false;
};

// x, y, z triples in mm; points without finite x and y are left out.
std::vector<Advice> settingsAdvice(const double* points, std::uint64_t count,
                                   const SettingsToCheck& settings);

// What a mesh-method run's form turned out to be.
struct FormFigures {
  std::uint64_t meshPoints = 0;
  std::uint64_t facets = 0;
  double meshVoxelMm = 0.0;
  double remeshMm = 0.0;
  double gridStepMm = 0.0;
  double suggestedMeshVoxelMm = 0.0;  // 0: the form is fine enough
  std::uint64_t keptPoints = 0;
  std::uint64_t keptNearHoles = 0;
  std::uint64_t holes = 0;
};

std::vector<Advice> formAdvice(const FormFigures& form);

// Points in mm read with `unitName` ("m", "mm", "um" or "in"): advice when the
// footprint is implausible. Throws std::invalid_argument for another unit.
std::vector<Advice> unitsAdvice(const double* points, std::uint64_t count,
                                const std::string& unitName);

}  // namespace kelvora::detail

#endif
