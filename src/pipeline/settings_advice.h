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
  double shortCutOffMm = 0.0;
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

// Grid-method settings chosen from a scan (mm), and the figures they came
// from. The grid step is the pitch of a lattice (rows along x, columns along
// y, the same spacing), else the smallest of 1, 2, 5 x 10^k at or above twice
// the median point spacing in the x-y plane. λc is the largest of the
// cut-off series 0.08, 0.25, 0.8, 2.5, 8, 25 mm (continued by decades) that
// fits three times along the shorter side of the x-y footprint, but at least
// three times λs (a scan small for its grid step gets a band). λs is the
// smallest of 1, 2, 2.5, 5, 8 x 10^k at or above both the usual pairing with
// λc (2.5 µm up to λc = 0.8 mm, then λc / 320: 8 µm at 2.5 mm, 25 µm at 8 mm)
// and three grid steps. The lag classes reach a third of the shorter side:
// the largest of 1, 2, 5 x 10^k at or below it over lagCount, but at least
// the smallest of them at or above two grid steps, so that the first class
// holds neighbouring cells.
struct ChosenSettings {
  double gridStepMm = 0.0;
  double lambdaSMm = 0.0;
  double lambdaCMm = 0.0;
  double lagWidthMm = 0.0;
  double pointSpacingMm = 0.0;  // the lattice's pitch or the median spacing
  double shorterSideMm = 0.0;
  bool lattice = false;  // the grid step is the lattice's pitch
};

// `columns` x `rows` non-zero: the points are that lattice, row by row. The
// lengths `given` holds (non-zero) are kept and the others chosen to fit
// them: λs at least three of the given grid steps, λc above a given λs.
// Throws std::invalid_argument when the finite points span no area.
ChosenSettings chooseSettings(const double* points, std::uint64_t count, std::uint64_t columns,
                              std::uint64_t rows, std::int32_t lagCount,
                              const ChosenSettings& given = ChosenSettings());

}  // namespace kelvora::detail

#endif
