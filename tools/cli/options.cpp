#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

namespace cli {
namespace {

constexpr int kMaxLagCount = 1000;

double parseLength(const std::string& option, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
      !std::isfinite(value) || value <= 0.0) {
    throw UsageError("invalid value '" + text + "' for " + option +
                     ": expected a positive length in millimetres");
  }
  return value;
}

int parseLagCount(const std::string& option, const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 4 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  const int value = digits ? std::atoi(text.c_str()) : 0;
  if (value < 1 || value > kMaxLagCount) {
    throw UsageError("invalid value '" + text + "' for " + option + ": expected a whole number from 1 to " +
                     std::to_string(kMaxLagCount));
  }
  return value;
}

// Names of each choice, by its code.
const char* const kProfileNames[] = {"legacy", "measured"};
const char* const kMesherNames[] = {"advancing-front", "height-field"};
const char* const kFrameNames[] = {"principal", "footprint"};
const char* const kFillNames[] = {"lines", "harmonic"};
const char* const kFilledNames[] = {"include", "exclude"};
const char* const kFormNames[] = {"advancing-front", "without-holes"};

int parseChoice(const std::string& option, const std::string& text, const char* const (&names)[2]) {
  for (int code = 0; code < 2; ++code) {
    if (text == names[code]) return code;
  }
  throw UsageError("invalid value '" + text + "' for " + option + ": expected " + names[0] +
                   " or " + names[1]);
}

Method parseMethod(const std::string& option, const std::string& text) {
  if (text == "grid") return Method::Grid;
  if (text == "mesh") return Method::Mesh;
  throw UsageError("invalid value '" + text + "' for " + option + ": expected grid or mesh");
}

ScanUnits parseUnits(const std::string& option, const std::string& text) {
  static const std::pair<const char*, double> kUnits[] = {
      {"m", 1000.0}, {"mm", 1.0}, {"um", 0.001}, {"µm", 0.001}, {"in", 25.4}};
  for (const auto& [name, toMm] : kUnits) {
    if (text == name) return {text == "µm" ? "um" : text, toMm, true};
  }
  throw UsageError("invalid value '" + text + "' for " + option + ": expected m, mm, um or in");
}

// Walks the arguments, accepting both "--name value" and "--name=value".
class ArgumentCursor {
 public:
  ArgumentCursor(int argc, const char* const* argv) : args_(argv + 1, argv + argc) {}

  bool done() const { return next_ >= args_.size(); }

  // The next argument; for "--name=value" only "--name", keeping the value.
  std::string take() {
    std::string arg = args_[next_++];
    pendingValue_.clear();
    hasPendingValue_ = false;
    const std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      pendingValue_ = arg.substr(equals + 1);
      hasPendingValue_ = true;
      arg.resize(equals);
    }
    return arg;
  }

  std::string value(const std::string& option, const char* what) {
    if (hasPendingValue_) {
      hasPendingValue_ = false;
      return pendingValue_;
    }
    if (done()) throw UsageError("option " + option + " needs a value (" + what + ")");
    return args_[next_++];
  }

  // An option that takes no value must not have been given one.
  void noValue(const std::string& option) const {
    if (hasPendingValue_) throw UsageError("option " + option + " takes no value");
  }

 private:
  std::vector<std::string> args_;
  std::size_t next_ = 0;
  std::string pendingValue_;
  bool hasPendingValue_ = false;
};

// --profile and the options that override one of its choices.
bool parseChoiceOption(const std::string& option, ArgumentCursor& args, GridChoices& choices) {
  static const std::tuple<const char*, const char* const (*)[2], int GridChoices::*> kOptions[] = {
      {"--profile", &kProfileNames, &GridChoices::profile},
      {"--mesher", &kMesherNames, &GridChoices::mesher},
      {"--frame", &kFrameNames, &GridChoices::frame},
      {"--fill", &kFillNames, &GridChoices::fill},
      {"--filled", &kFilledNames, &GridChoices::filled},
      {"--form", &kFormNames, &GridChoices::form}};
  for (const auto& [name, names, member] : kOptions) {
    if (option != name) continue;
    const std::string expected = std::string((*names)[0]) + " or " + (*names)[1];
    const std::string value = args.value(option, expected.c_str());
    choices.*member = parseChoice(option, value, *names);
    return true;
  }
  return false;
}

Recipe parseRecipe(const std::string& option, const std::string& text) {
  if (text == "file") return Recipe::File;
  throw UsageError("invalid value '" + text + "' for " + option + ": expected file");
}

// A Gage R&R label becomes part of a file name, so it must not be able to
// leave the study's folder or hide in the name; the library refuses the same.
std::string gageLabel(const std::string& option, const std::string& text) {
  bool safe = !text.empty() && text.find("..") == std::string::npos;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    safe = safe && c != '/' && c != '\\' && u >= 0x20 && u != 0x7f;
  }
  if (!safe) {
    throw UsageError("invalid value for " + option +
                     ": a Gage R&R label must not be empty or hold '/', '\\', '..' or "
                     "control characters");
  }
  return text;
}

std::string nonEmpty(const std::string& option, const std::string& text, const char* what) {
  if (text.empty()) throw UsageError("option " + option + " needs " + what);
  return text;
}

bool parseRecipeOption(const std::string& option, ArgumentCursor& args, Command& command) {
  RecipeOutputs& out = command.recipeOutputs;
  if (option == "--recipe") {
    command.recipe = parseRecipe(option, args.value(option, "file"));
  } else if (option == "--results-csv") {
    out.resultsCsv = nonEmpty(option, args.value(option, "a file name"), "a file name");
  } else if (option == "--gage-rr") {
    args.noValue(option);
    out.gageRR = true;
  } else if (option == "--operator") {
    out.labels.operatorLabel = gageLabel(option, args.value(option, "a label"));
  } else if (option == "--casting") {
    out.labels.casting = gageLabel(option, args.value(option, "a label"));
  } else if (option == "--run") {
    out.labels.run = gageLabel(option, args.value(option, "a label"));
  } else if (option == "--gage-rr-dir") {
    out.gageRRDir = nonEmpty(option, args.value(option, "a folder"), "a folder");
  } else {
    return false;
  }
  return true;
}

// A recipe fixes every analysis parameter, and its output files exist only
// for a recipe run.
void checkRecipeOptions(const Command& command) {
  const RecipeOutputs& out = command.recipeOutputs;
  const GageRRLabels& labels = out.labels;
  if (command.recipe != Recipe::None && !command.tuningOption.empty()) {
    throw UsageError(command.tuningOption +
                     " cannot be combined with --recipe file: the recipe's parameters are fixed");
  }
  const BatchSettings& batch = command.batch;
  if (command.recipe != Recipe::None &&
      (batch.scanPaths.size() > 1 || !batch.glob.empty() || !batch.csvPath.empty() ||
       !batch.jsonlPath.empty() || !batch.plotPath.empty())) {
    throw UsageError(
        "--recipe file analyses one scan: it cannot be combined with several scans, --glob, "
        "--csv, --jsonl or --plot");
  }
  const bool gageOptions = !labels.operatorLabel.empty() || !labels.casting.empty() ||
                           !labels.run.empty() || !out.gageRRDir.empty();
  if (command.recipe == Recipe::None && (!out.resultsCsv.empty() || out.gageRR || gageOptions)) {
    throw UsageError(std::string(out.resultsCsv.empty() ? "--gage-rr and its options need"
                                                        : "--results-csv needs") +
                     " --recipe file");
  }
  if (!out.gageRR && gageOptions) {
    throw UsageError("--operator, --casting, --run and --gage-rr-dir go with --gage-rr");
  }
  const bool allLabels =
      !labels.operatorLabel.empty() && !labels.casting.empty() && !labels.run.empty();
  if (out.gageRR && !allLabels) {
    throw UsageError("--gage-rr needs --operator, --casting and --run");
  }
}

bool isHelp(const std::string& arg) { return arg == "-h" || arg == "--help" || arg == "help"; }

void parseAnalyzeOption(const std::string& option, ArgumentCursor& args, Command& command) {
  if (parseRecipeOption(option, args, command)) return;
  command.tuningOption = option;
  AnalysisSettings& a = command.analysis;
  if (option == "--method") {
    a.method = parseMethod(option, args.value(option, "grid"));
    command.methodGiven = true;
  } else if (option == "--sections") {
    args.noValue(option);
    command.sections = true;
  } else if (option == "--sections-out") {
    command.sectionsOutDir = args.value(option, "a folder");
    if (command.sectionsOutDir.empty()) throw UsageError("option --sections-out needs a folder");
    command.sections = true;
  } else if (option == "--mesh-voxel") {
    a.meshVoxelMm = parseLength(option, args.value(option, "millimetres"));
  } else if (option == "--remesh") {
    a.remeshMm = parseLength(option, args.value(option, "millimetres"));
  } else if (option == "--remove-outliers") {
    args.noValue(option);
    a.removeOutliers = true;
  } else if (option == "--grid-step") {
    a.gridStepMm = parseLength(option, args.value(option, "millimetres"));
  } else if (option == "--lag-count") {
    a.lagCount = parseLagCount(option, args.value(option, "a whole number"));
  } else if (option == "--lag-width") {
    a.lagWidthMm = parseLength(option, args.value(option, "millimetres"));
  } else if (option == "--lambda-s") {
    a.lambdaSMm = parseLength(option, args.value(option, "millimetres"));
    a.cutOffsGiven = true;
  } else if (option == "--lambda-c") {
    a.lambdaCMm = parseLength(option, args.value(option, "millimetres"));
    a.cutOffsGiven = true;
  } else if (option == "--units") {
    command.units = parseUnits(option, args.value(option, "m, mm, um or in"));
  } else if (parseChoiceOption(option, args, a.choices)) {
    return;
  } else {
    throw UsageError("unknown option '" + option + "' for analyze");
  }
}

bool parseOutputOption(const std::string& option, ArgumentCursor& args, Command& command) {
  if (option == "--json") {
    args.noValue(option);
    command.output.json = true;
  } else if (option == "--parameters") {
    const std::string value = args.value(option, "compact or all");
    if (value != "compact" && value != "all") {
      throw UsageError("invalid value '" + value + "' for " + option + ": expected compact or all");
    }
    command.output.allParameters = value == "all";
  } else if (option == "--log") {
    command.output.logPath = args.value(option, "a file name");
    if (command.output.logPath.empty()) throw UsageError("option --log needs a file name");
  } else if (option == "--verbose") {
    args.noValue(option);
    command.output.verbose = true;
  } else {
    return false;
  }
  return true;
}

// Options of runs over several scans and of pictures (analyze only).
bool parseBatchOption(const std::string& option, ArgumentCursor& args, Command& command) {
  static const std::pair<const char*, std::string BatchSettings::*> kOptions[] = {
      {"--glob", &BatchSettings::glob},
      {"--csv", &BatchSettings::csvPath},
      {"--jsonl", &BatchSettings::jsonlPath},
      {"--plot", &BatchSettings::plotPath}};
  for (const auto& [name, member] : kOptions) {
    if (option != name) continue;
    std::string& value = command.batch.*member;
    value = args.value(option, option == "--glob" ? "a pattern" : "a file name");
    if (value.empty()) throw UsageError("option " + option + " needs a value");
    return true;
  }
  return false;
}

std::string formatMm(double value) {
  std::ostringstream text;
  text.precision(10);
  text << value;
  return text.str();
}

}  // namespace

const char* methodName(Method method) { return method == Method::Grid ? "grid" : "mesh"; }

const char* profileName(int code) { return kProfileNames[code != 0 ? 1 : 0]; }
const char* mesherName(int code) { return kMesherNames[code != 0 ? 1 : 0]; }
const char* frameName(int code) { return kFrameNames[code != 0 ? 1 : 0]; }
const char* fillName(int code) { return kFillNames[code != 0 ? 1 : 0]; }
const char* filledName(int code) { return kFilledNames[code != 0 ? 1 : 0]; }
const char* formName(int code) { return kFormNames[code != 0 ? 1 : 0]; }

Command parseCommandLine(int argc, const char* const* argv) {
  ArgumentCursor args(argc, argv);
  Command command;
  if (args.done()) throw UsageError("missing command (analyze or demo)");

  const std::string name = args.take();
  if (isHelp(name)) return command;
  if (name == "--version") {
    args.noValue(name);
    if (!args.done()) throw UsageError("--version takes no further arguments");
    command.kind = Command::Kind::Version;
    return command;
  }
  if (name == "analyze") {
    command.kind = Command::Kind::Analyze;
  } else if (name == "demo") {
    command.kind = Command::Kind::Demo;
  } else {
    throw UsageError("unknown command '" + name + "' (expected analyze or demo)");
  }

  while (!args.done()) {
    const std::string arg = args.take();
    if (arg == "-h" || arg == "--help") {
      command.kind = Command::Kind::Help;
      return command;
    }
    if (parseOutputOption(arg, args, command)) continue;
    if (command.kind == Command::Kind::Demo && arg == "--output-dir") {
      command.outputDir = args.value(arg, "a folder");
      if (command.outputDir.empty()) throw UsageError("option --output-dir needs a folder");
    } else if (command.kind == Command::Kind::Analyze && parseBatchOption(arg, args, command)) {
      continue;
    } else if (command.kind == Command::Kind::Analyze && arg.rfind("-", 0) == 0 && arg != "-") {
      parseAnalyzeOption(arg, args, command);
    } else if (command.kind == Command::Kind::Analyze && !arg.empty()) {
      if (command.scanPath.empty()) command.scanPath = arg;
      command.batch.scanPaths.push_back(arg);
    } else if (arg.rfind("-", 0) == 0) {
      throw UsageError("unknown option '" + arg + "' for " + name);
    } else {
      throw UsageError("unexpected argument '" + arg + "'");
    }
  }

  if (command.kind == Command::Kind::Analyze) {
    if (command.scanPath.empty()) throw UsageError("analyze needs a SCAN file");
    checkRecipeOptions(command);
    AnalysisSettings& a = command.analysis;
    if (command.sections) {
      if (command.methodGiven && a.method == Method::Grid) {
        throw UsageError("--sections measures each section by the mesh method; drop --method grid");
      }
      a.method = Method::Mesh;
      if (a.choices.form >= 0) {
        throw UsageError("--form does not apply to --sections: each section's form is built as "
                         "the library's section analysis builds it");
      }
      // One scan, one table: the batch and picture outputs know no sections.
      const BatchSettings& b = command.batch;
      if (b.scanPaths.size() > 1 || !b.glob.empty() || !b.csvPath.empty() ||
          !b.jsonlPath.empty() || !b.plotPath.empty()) {
        throw UsageError("--sections takes one scan file, without batch or picture options");
      }
    }
    if (a.lambdaCMm <= a.lambdaSMm) {
      throw UsageError("--lambda-c (" + formatMm(a.lambdaCMm) +
                       " mm) must be larger than --lambda-s (" + formatMm(a.lambdaSMm) + " mm)");
    }
  }
  return command;
}

std::string usageText() {
  const AnalysisSettings defaults;
  std::ostringstream text;
  text << "Usage:\n"
          "  kelvora analyze SCAN... [--method grid|mesh] [--grid-step MM] [--lag-count N]\n"
          "                       [--lag-width MM] [--lambda-s MM] [--lambda-c MM]\n"
          "                       [--mesh-voxel MM] [--remesh MM] [--remove-outliers]\n"
          "                       [--profile measured|legacy] [--mesher height-field|advancing-front]\n"
          "                       [--frame footprint|principal] [--fill harmonic|lines]\n"
          "                       [--filled exclude|include]\n"
          "                       [--form without-holes|advancing-front]\n"
          "                       [--units m|mm|um|in] [--sections] [--sections-out DIR]\n"
          "                       [--json] [--parameters compact|all] [--log FILE]\n"
          "                       [--verbose]\n"
          "                       [--glob PATTERN] [--csv FILE] [--jsonl FILE] [--plot PNG]\n"
          "  kelvora analyze SCAN --recipe file [--results-csv FILE]\n"
          "                       [--gage-rr --operator O --casting C --run R\n"
          "                       [--gage-rr-dir DIR]] [--json] [--log FILE] [--verbose]\n"
          "  kelvora demo [--output-dir DIR] [--json] [--log FILE] [--verbose]\n"
          "  kelvora --help\n"
          "  kelvora --version\n"
          "\n"
          "Measures the areal roughness of a scanned surface: Sa, Sq and Svr in\n"
          "micrometres, with the variogram per lag class.\n"
          "\n"
          "Commands:\n"
          "  analyze SCAN      Analyse a scan file: .pcd, .ply, .stl (mesh vertices),\n"
          "                    text columns .xyz/.csv/.txt/.asc (3, 4, or 6 and more\n"
          "                    numbers per line, x y z first; separated by blanks,\n"
          "                    commas or semicolons), or an X3P height map (.x3p). The\n"
          "                    extension is matched ignoring case. Several scans, or\n"
          "                    folders of scans, are analysed one after another with\n"
          "                    the same settings, one result row per scan.\n"
          "  demo              Generate a cast-like surface of 40 mm x 30 mm with 0.1 mm\n"
          "                    point spacing (tilted, with waviness, random roughness of\n"
          "                    12 µm RMS, scanner noise, a ragged outline and two holes),\n"
          "                    write it as kelvora-demo.ply and analyse it with the\n"
          "                    default settings.\n"
          "\n"
          "Analysis options:\n"
          "  --method NAME     Roughness method: grid (default: band-passed height grid)\n"
          "                    or mesh (distances to a form mesh, then their variogram).\n"
          "  --grid-step MM    Step of the height grid, in millimetres (default "
       << formatMm(defaults.gridStepMm)
       << ").\n"
          "  --lag-count N     Number of variogram lag classes, a whole number\n"
          "                    (default "
       << defaults.lagCount
       << ").\n"
          "  --lag-width MM    Width of one lag class, in millimetres (default "
       << formatMm(defaults.lagWidthMm)
       << ").\n"
          "  --lambda-s MM     Short-wavelength cut-off (S-filter), in millimetres\n"
          "                    (default "
       << formatMm(defaults.lambdaSMm)
       << ").\n"
          "  --lambda-c MM     Long-wavelength cut-off (L-filter), in millimetres\n"
          "                    (default "
       << formatMm(defaults.lambdaCMm)
       << ").\n"
          "  --mesh-voxel MM   mesh only: voxel size of the points the form is built\n"
          "                    from, in millimetres (default "
       << formatMm(defaults.meshVoxelMm)
       << ").\n"
          "  --remesh MM       mesh only: edge length of the form's triangles, in\n"
          "                    millimetres (default "
       << formatMm(defaults.remeshMm)
       << "). On a part of radius R the form\n"
          "                    stands off the surface by up to MM^2 / 8R.\n"
          "  --remove-outliers mesh: remove statistical outliers first; grid: remove\n"
          "                    spikes (points whose height departs from the median of\n"
          "                    their neighbours within 3 point spacings by more than 6\n"
          "                    times their robust scatter and by more than a spacing).\n"
          "  --profile NAME    measured (default) treats the scan as a height field:\n"
          "                    the grid method meshes the points in their plane, turns\n"
          "                    the grid to the footprint, fills holes harmonically and\n"
          "                    takes the statistics over measured cells, and the mesh\n"
          "                    method builds a form without holes; legacy is the\n"
          "                    library's kv_analyze_points. The five options below\n"
          "                    change one choice of the profile each.\n"
          "  --mesher NAME     height-field (Delaunay in the scan's plane, or the\n"
          "                    lattice of an X3P or organised PCD) or advancing-front.\n"
          "  --frame NAME      footprint (normal along the scan's z, grid along the\n"
          "                    footprint's smallest rectangle) or principal (axes).\n"
          "  --fill NAME       harmonic (Laplace) or lines (extrapolated from four cells).\n"
          "  --filled NAME     exclude (statistics over measured cells) or include.\n"
          "  --form NAME       mesh only: without-holes (measured; the triangulation of\n"
          "                    the mesh points in their plane, or the advancing-front\n"
          "                    form with its holes closed) or advancing-front (legacy;\n"
          "                    points beside a hole take their distance to its rim).\n"
          "  --sections        Cut the scan into surface sections at its edges (folds,\n"
          "                    sharp bends) and measure each section of at least 5000\n"
          "                    points by the mesh method; prints each section and the\n"
          "                    values pooled over all of them.\n"
          "  --sections-out DIR  With --sections (implied): write each section as\n"
          "                    DIR/section-N.ply, coloured by section.\n"
          "  --units UNIT      Unit of the scan's coordinates: m, mm (default), um or\n"
          "                    in. X3P files record metres and ignore it.\n"
          "\n"
          "Recipe options (none of the analysis options above goes with a recipe):\n"
          "  --recipe file     Run the fixed file recipe instead: the mesh-variogram\n"
          "                    method on a Gaussian grid form, first thinning 0.3 mm,\n"
          "                    mesh voxels 1 mm, 10 lag classes of 0.5 mm, cut-offs\n"
          "                    1 mm and 25 mm. Reads .pcd, .ply, .stl, and .asc/.txt\n"
          "                    with six numbers per point (x y z and three ignored),\n"
          "                    in millimetres; the extension must be lower case. It\n"
          "                    writes SCAN's stem + _legacy_diagnostics/ and the\n"
          "                    stem + globalMeshingVariogramDistance0.pcd beside SCAN,\n"
          "                    and reports Svr and its variogram (not Sa or Sq).\n"
          "  --results-csv FILE\n"
          "                    Write the run's results table to FILE.\n"
          "  --gage-rr         Write the run's results table as\n"
          "                    Gage_Results_O<O>_C<C>_R<R>.csv into the Gage R&R folder;\n"
          "                    needs --operator O, --casting C and --run R (labels\n"
          "                    without '/', '\\', '..' or control characters).\n"
          "  --gage-rr-dir DIR The Gage R&R folder, created when missing (default: the\n"
          "                    current folder).\n"
          "\n"
          "Output options:\n"
          "  --json            Print the results as one JSON object (lengths in mm,\n"
          "                    roughness in µm).\n"
          "  --parameters SET  compact (default): the table lists Sa, Sq, Svr and the\n"
          "                    height parameters Sp, Sv, Sz, Ssk, Sku; all: also the\n"
          "                    hybrid (Sdq, Sdr), spatial (Sal, Str, Std), material-ratio\n"
          "                    (Sk, Spk, Svk, Smr1, Smr2) and volume (Vmp, Vmc, Vvc,\n"
          "                    Vvv) parameters. --json, --csv and --jsonl hold them all.\n"
          "  --log FILE        Write the library's stage lines to FILE.\n"
          "  --verbose         Print the library's stage lines on standard error.\n"
          "  --glob PATTERN    Files taken from a folder SCAN, e.g. '*.ply' (default:\n"
          "                    every file of a readable scan format).\n"
          "  --csv FILE        Write one row per scan to FILE (comma-separated).\n"
          "  --jsonl FILE      Write one JSON object per scan and line to FILE.\n"
          "  --plot PNG        Draw the height map (grid) or the distance map (mesh) and\n"
          "                    the variogram with Python and matplotlib (KELVORA_PYTHON\n"
          "                    names the interpreter); with several scans PNG is a\n"
          "                    folder, one picture per scan.\n"
          "  --output-dir DIR  demo only: folder for kelvora-demo.ply (default: the\n"
          "                    current folder).\n"
          "  -h, --help        Show this help.\n"
          "\n"
          "Results go to standard output, warnings and errors to standard error; the\n"
          "library's stage lines only with --verbose or --log.\n"
          "With every result the tool reports the evaluated area and the share of\n"
          "heights supplied by hole filling; it warns on standard error when more\n"
          "than 2 % were filled, when filled heights leave the measured range, or\n"
          "when less than half of the scan's footprint was evaluated. For the mesh\n"
          "method it warns when the form has too few points or facets for the scan\n"
          "(with a mesh voxel and remesh size that suit it), and when kept points\n"
          "take their distance to the rim of a hole left in the form. With --json a\n"
          "failure prints {\"error\": ...} on standard output.\n"
          "With several scans (or --csv/--jsonl) the table has one row per scan, a\n"
          "failed scan's row holds its error, and --json prints one JSON object per\n"
          "scan and line.\n"
          "Exit status: 0 success, 1 a scan could not be read or analysed,\n"
          "2 invalid command line.\n";
  return text.str();
}

}  // namespace cli
