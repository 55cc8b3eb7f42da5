// Command line of the kelvora tool.
#ifndef KELVORA_CLI_OPTIONS_H
#define KELVORA_CLI_OPTIONS_H

#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

enum class Method { Grid, Mesh };

const char* methodName(Method method);

// The grid method's choices and the mesh method's form: a profile, and each
// choice on its own. The values are the library's KV_PROFILE_*, KV_MESHER_*,
// KV_FRAME_*, KV_FILL_*, KV_STATISTICS_* and KV_FORM_* codes; -1 takes the
// profile's choice.
struct GridChoices {
  int profile = 1;  // measured
  int mesher = -1;
  int frame = -1;
  int fill = -1;
  int filled = -1;  // statistics over all cells (0) or measured cells only (1)
  int form = -1;    // mesh method: advancing-front (0) or without holes (1)
};

// Names of the choices as the command line and the outputs spell them.
const char* profileName(int code);
const char* mesherName(int code);
const char* frameName(int code);
const char* fillName(int code);
const char* filledName(int code);
const char* formName(int code);

// Analysis parameters as the user gives them: lengths in millimetres.
struct AnalysisSettings {
  Method method = Method::Grid;
  double gridStepMm = 0.2;
  int lagCount = 10;
  double lagWidthMm = 0.5;
  double lambdaSMm = 0.8;  // short-wavelength cut-off (S-filter)
  double lambdaCMm = 8.0;  // long-wavelength cut-off (L-filter)
  bool cutOffsGiven = false;  // --lambda-s or --lambda-c on the command line
  // Each of the grid method's lengths named on the command line; the others
  // are chosen from the scan.
  bool gridStepGiven = false;
  bool lagWidthGiven = false;
  bool lambdaSGiven = false;
  bool lambdaCGiven = false;
  // The option names of the lengths chosen from the scan ("grid step", ...).
  std::vector<std::string> chosenFromScan;
  double meshVoxelMm = 1.0;  // mesh method: voxels of the form's points
  double remeshMm = 2.0;     // mesh method: edge length of the form's triangles
  bool removeOutliers = false;  // mesh: statistical outliers; grid: spikes
  GridChoices choices;
  std::string diagnosticsDir;  // empty: the library writes no intermediate file
};

// The unit of the coordinates in a scan file that does not record its own.
struct ScanUnits {
  std::string name = "mm";
  double toMm = 1.0;
  bool given = false;  // named on the command line
};

struct OutputSettings {
  bool json = false;
  bool allParameters = false;  // --parameters all: every areal parameter in the table
  std::string logPath;  // empty: the library's stage lines are not kept
  bool verbose = false;  // --verbose: the stage lines also go to standard error
};

// A fixed recipe that replaces the analysis settings (--recipe).
enum class Recipe { None, File };

// Labels of one measurement of a Gage R&R study.
struct GageRRLabels {
  std::string operatorLabel;
  std::string casting;
  std::string run;
};

// Files a recipe run writes besides its own diagnostics; empty: not asked for.
struct RecipeOutputs {
  std::string resultsCsv;  // --results-csv
  bool gageRR = false;     // --gage-rr
  GageRRLabels labels;
  std::string gageRRDir;  // --gage-rr-dir; empty: the current folder
};

// Several scans in one run (batch.h), and pictures of the results.
struct BatchSettings {
  std::vector<std::string> scanPaths;  // every SCAN argument in order: files or folders
  std::string glob;                    // which files of a folder; empty: every scan format
  std::string csvPath;                 // one row per scan
  std::string jsonlPath;               // one JSON object per scan and line
  std::string plotPath;                // PNG of one scan, or a folder for several
};

struct Command {
  enum class Kind { Help, Version, Analyze, Demo };
  Kind kind = Kind::Help;
  std::string scanPath;         // analyze: the first SCAN argument
  std::string outputDir = ".";  // demo
  AnalysisSettings analysis;
  ScanUnits units;  // analyze
  OutputSettings output;
  Recipe recipe = Recipe::None;  // analyze
  RecipeOutputs recipeOutputs;
  // The last option that tunes the analysis; none may go with a recipe.
  std::string tuningOption;
  BatchSettings batch;  // analyze
  // analyze --sections: cut the scan into sections at its edges (mesh method)
  bool sections = false;
  std::string sectionsOutDir;  // empty: no section files
  bool methodGiven = false;    // --method was on the command line
  std::string helpText;        // Help: the help asked for (the tool's or a command's)
};

// A command line that cannot be run as given (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options are declared once, each in one line of options.cpp, with its
// help, default and check; parsing and help come from CLI11.
Command parseCommandLine(int argc, const char* const* argv);

}  // namespace cli

#endif
