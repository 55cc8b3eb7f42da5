/*
 * Turns the argument list into a filled Command or throws UsageError. parseCommandLine makes a
 * Command and hands it to Parser, whose options hold references into it, so parsing writes each
 * checked value straight into its field. The defaults must already be in the Command when Parser
 * is built, because some of the help's default texts are read from it then. Rules that span
 * several options wait until parsing is over, since they need to know everything that was given.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "pipeline/request_checks.h"

namespace cli {
namespace {

// The library's own limit, so both hosts accept and refuse the same counts.
constexpr int kMaxLagCount = kelvora::detail::kMaximumLagCount;

// ---- Values: each parser throws UsageError with the words users know ----

double parseLength(const std::string& option, const std::string& text) {
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE from an
  // earlier call would refuse a good value.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text, so "0.5mm" is refused even though strtod reads
  // 0.5 from it. "inf" and "nan" are read in full by strtod and fall to the isfinite test, and
  // "1e999" falls to ERANGE.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
      !std::isfinite(value) || value <= 0.0) {
    throw UsageError("invalid value '" + text + "' for " + option +
                     ": expected a positive length in millimetres");
  }
  return value;
}

int parseLagCount(const std::string& option, const std::string& text) {
  // At most five digits reach atoi, so it cannot overflow. Text that is not all digits, such as
  // "+5" or "1.5", becomes 0 and fails the range test below, which leaves one error message for
  // both cases. Leading zeros pass: "010" is 10.
  const bool digits = !text.empty() && text.size() <= 5 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  const int value = digits ? std::atoi(text.c_str()) : 0;
  if (value < 1 || value > kMaxLagCount) {
    throw UsageError("invalid value '" + text + "' for " + option + ": expected a whole number from 1 to " +
                     std::to_string(kMaxLagCount));
  }
  return value;
}

// Names of each choice, by its code.
using ChoiceNames = const char* const[2];
// In this table and those below it a name's position is its code: parseChoice returns the index
// and the lookup functions at the end of the namespace read it back. Swapping two names would
// change what a stored code means.
const char* const kProfileNames[] = {"legacy", "measured"};
const char* const kMesherNames[] = {"advancing-front", "height-field"};
const char* const kFrameNames[] = {"principal", "footprint"};
const char* const kFillNames[] = {"lines", "harmonic"};
const char* const kFilledNames[] = {"include", "exclude"};
const char* const kFormNames[] = {"advancing-front", "without-holes"};

// The match is exact, in case and in length: with kProfileNames "measured" gives 1, while
// "Measured" or "meas" is refused with both names in the message.
int parseChoice(const std::string& option, const std::string& text, ChoiceNames& names) {
  for (int code = 0; code < 2; ++code) {
    if (text == names[code]) return code;
  }
  throw UsageError("invalid value '" + text + "' for " + option + ": expected " + names[0] +
                   " or " + names[1]);
}

// The factor is the number of millimetres in one unit, so a coordinate of 2 in inches stands for
// 50.8 mm.
ScanUnits parseUnits(const std::string& option, const std::string& text) {
  static const std::pair<const char*, double> kUnits[] = {
      {"m", 1000.0}, {"mm", 1.0}, {"um", 0.001}, {"µm", 0.001}, {"in", 25.4}};
  for (const auto& [name, toMm] : kUnits) {
    // Both spellings of the micrometre come out as "um", so code that later reads the name has one
    // form to deal with.
    if (text == name) return {text == "µm" ? "um" : text, toMm, true};
  }
  throw UsageError("invalid value '" + text + "' for " + option + ": expected m, mm, um or in");
}

// A Gage R&R label becomes part of a file name, so it must not be able to
// leave the study's folder or hide in the name; the library refuses the same.
std::string gageLabel(const std::string& option, const std::string& text) {
  // One dot is allowed and two in a row are not, wherever they stand: "A.1" passes, "A..1" is
  // refused. The flag starts from these whole-text tests and the loop can only turn it off.
  bool safe = !text.empty() && text.find("..") == std::string::npos;
  for (const char c : text) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would fail the test
    // against 0x20. As unsigned values they are 0x80 or more and pass, so labels with accents are
    // accepted.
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

// Ten significant digits without trailing zeros, so 0.5 prints as "0.5" and 25.0 as "25". It
// serves the defaults in the help and the cut-off error message, where std::to_string would give
// "25.000000".
std::string formatMm(double value) {
  std::ostringstream text;
  text.precision(10);
  text << value;
  return text.str();
}

// ---- Options: one line each in the tables below ----

// Adds the options of one group of a subcommand. Every option takes its
// value as text and parses it with the tool's own checks, so a wrong value
// is named in the same words whichever way it came; CLI11 supplies the
// walking of the arguments, "--name=value", and the help.
class OptionGroup {
 public:
  // `tuning` is the set in which the group's options are recorded as changing the analysis, and
  // null for a group whose options do not count as such. The app and the set are borrowed and must
  // outlive the group.
  OptionGroup(CLI::App* app, std::string group, std::set<const CLI::Option*>* tuning = nullptr)
      : app_(app), group_(std::move(group)), tuning_(tuning) {}

  // A positive length in millimetres.
  CLI::Option* length(const std::string& name, double& target, const std::string& help,
                      bool* given = nullptr) {
    // The default in the help is the value `target` holds at this moment, so it cannot drift from
    // the one that applies when the option is left out.
    return add(name, "MM", formatMm(target), help, [name, &target, given](const std::string& text) {
      // A refused value throws here, before the target or the flag changes. The flag is what tells
      // a length typed by the user from an equal default.
      target = parseLength(name, text);
      if (given != nullptr) *given = true;
    });
  }

  CLI::Option* lagCount(const std::string& name, int& target, const std::string& help) {
    return add(name, "N", std::to_string(target), help,
               [name, &target](const std::string& text) { target = parseLagCount(name, text); });
  }

  // A non-empty text: a file, a folder or a pattern. `what` names it in the
  // error for an empty value ("a file name").
  CLI::Option* text(const std::string& name, std::string& target, const std::string& valueName,
                    const std::string& what, const std::string& help) {
    // An empty text has to be refused because the later checks take an empty field to mean that
    // the option was not given. `--csv ""` would otherwise be ignored without a word.
    return add(name, valueName, "", help, [name, what, &target](const std::string& value) {
      if (value.empty()) throw UsageError("option " + name + " needs " + what);
      target = value;
    });
  }

  // One of two names; `defaultName` empty: the profile decides.
  CLI::Option* choice(const std::string& name, int& target, ChoiceNames& names,
                      const std::string& defaultName, const std::string& help) {
    return add(name, std::string(names[0]) + "|" + names[1], defaultName, help,
               [name, &target, &names](const std::string& text) {
                 target = parseChoice(name, text, names);
               });
  }

  // Any value option with its own parser.
  CLI::Option* add(const std::string& name, const std::string& valueName,
                   const std::string& defaultText, const std::string& help,
                   std::function<void(const std::string&)> parse) {
    // CLI11 is asked for a plain string, so its own number conversion and its messages do not come
    // into play. `parse` does the conversion, stores the result and throws UsageError for a wrong
    // value.
    CLI::Option* option = app_->add_option_function<std::string>(name, std::move(parse), help);
    // default_str changes the help alone and stores nothing in the target. An empty text leaves
    // the default out of the help.
    option->type_name(valueName)->default_str(defaultText);
    return placed(option);
  }

  CLI::Option* flag(const std::string& name, bool& target, const std::string& help) {
    return placed(app_->add_flag(name, target, help));
  }

 private:
  // Values and flags both pass through here, so an option of a tuning group cannot miss being
  // recorded. The set holds plain pointers, which stay valid because CLI11 keeps each option at
  // its address for the life of its app.
  CLI::Option* placed(CLI::Option* option) {
    option->group(group_);
    if (tuning_ != nullptr) tuning_->insert(option);
    return option;
  }

  CLI::App* app_;
  std::string group_;
  std::set<const CLI::Option*>* tuning_;
};

// Called for analyze and for demo with the same Command. Both sets of options write to the same
// fields, which does not clash because at most one command is accepted per run. None of them is
// recorded as tuning, so --json or --log can go with a recipe.
void addOutputOptions(CLI::App* app, Command& command) {
  OptionGroup out(app, "Output options");
  OutputSettings& o = command.output;
  out.flag("--json", o.json,
           "Print the results as one JSON object (lengths in mm,\nroughness in µm).");
  out.add("--parameters", "compact|all", "compact",
          "compact: the table lists Sa, Sq, Svr and the height\n"
          "parameters Sp, Sv, Sz, Ssk, Sku; all: also the hybrid\n"
          "(Sdq, Sdr), spatial (Sal, Str, Std), material-ratio\n"
          "(Sk, Spk, Svk, Smr1, Smr2) and volume (Vmp, Vmc, Vvc,\n"
          "Vvv) parameters. --json, --csv and --jsonl hold them all.",
          [&o](const std::string& value) {
            if (value != "compact" && value != "all") {
              throw UsageError("invalid value '" + value +
                               "' for --parameters: expected compact or all");
            }
            o.allParameters = value == "all";
          });
  out.text("--log", o.logPath, "FILE", "a file name", "Write the library's stage lines to FILE.");
  out.text("--diagnostics-dir", command.analysis.diagnosticsDir, "DIR", "a folder",
           "Write the library's intermediate files (the mesh method's\n"
           "distances as a PCD file) into DIR, one subfolder per scan\n"
           "of a batch; without it nothing is written.");
  out.flag("--verbose", o.verbose, "Print the library's stage lines on standard error.");
}

// Both local groups below and the profile group record into `tuning`, so an option added to one of
// them is refused together with --recipe without any further code.
void addAnalysisOptions(CLI::App* app, Command& command, std::set<const CLI::Option*>& tuning) {
  AnalysisSettings& a = command.analysis;
  GridChoices& c = a.choices;
  OptionGroup both(app, "Analysis options", &tuning);
  both.add("--method", "grid|mesh", "grid",
           "grid: band-passed height grid; mesh: distances to a\n"
           "form mesh, then their variogram.",
           [&command](const std::string& text) {
             if (text != "grid" && text != "mesh") {
               throw UsageError("invalid value '" + text + "' for --method: expected grid or mesh");
             }
             command.analysis.method = text == "grid" ? Method::Grid : Method::Mesh;
             // The field already holds a method before parsing, so its value alone cannot show
             // whether --method was typed. checkAnalyzeCommand needs the difference: it refuses an
             // explicit grid with --sections but replaces a default one.
             command.methodGiven = true;
           });
  both.length("--grid-step", a.gridStepMm,
              "Step of the height grid, in millimetres. Grid method\n"
              "lengths not given are chosen from the scan: the\n"
              "lattice's pitch or 1-2-5 x 10^k at twice the point\n"
              "spacing; lambda_c fitting three times along the shorter\n"
              "side; lambda_s paired with it, at least 3 grid steps;\n"
              "lags reaching a third of the shorter side (classes at\n"
              "least two grid steps wide).",
              &a.gridStepGiven);
  both.lagCount("--lag-count", a.lagCount, "Number of variogram lag classes (1 to 10000).");
  both.length("--lag-width", a.lagWidthMm, "Width of one lag class, in millimetres.",
              &a.lagWidthGiven);
  both.length("--lambda-s", a.lambdaSMm,
              "Short-wavelength cut-off (S-filter), in millimetres.", &a.lambdaSGiven);
  both.length("--lambda-c", a.lambdaCMm,
              "Long-wavelength cut-off (L-filter), in millimetres.", &a.lambdaCGiven);
  both.flag("--remove-outliers", a.removeOutliers,
            "mesh: remove statistical outliers first; grid: remove\n"
            "spikes (points whose height departs from the median of\n"
            "their neighbours within 3 point spacings by more than 6\n"
            "times their robust scatter and by more than a spacing).");
  both.add("--units", "m|mm|um|in", "mm",
           "Unit of the scan's coordinates. X3P files record metres\nand ignore it.",
           [&command](const std::string& text) { command.units = parseUnits("--units", text); });

  OptionGroup mesh(app, "Mesh method options", &tuning);
  // This length and --remesh pass no flag, so the Command does not record whether their values
  // were typed or are the defaults.
  mesh.length("--mesh-voxel", a.meshVoxelMm,
              "Voxel size of the points the form is built from, in\nmillimetres.");
  mesh.length("--remesh", a.remeshMm,
              "Edge length of the form's triangles, in millimetres. On\n"
              "a part of radius R the form stands off the surface by up\n"
              "to MM^2 / 8R.");
  mesh.choice("--form", c.form, kFormNames, "",
              "without-holes (measured profile; the triangulation of\n"
              "the mesh points in their plane, or the advancing-front\n"
              "form with its holes closed) or advancing-front (legacy;\n"
              "points beside a hole take their distance to its rim).");
  mesh.flag("--sections", command.sections,
            "Cut the scan into surface sections at its edges (folds,\n"
            "sharp bends) and measure each section of at least 5000\n"
            "points by the mesh method; prints each section and the\n"
            "values pooled over all of them.");
  mesh.text("--sections-out", command.sectionsOutDir, "DIR", "a folder",
            "With --sections (implied): write each section as\nDIR/section-N.ply, coloured by section.");

  OptionGroup profile(app, "Profile options", &tuning);
  // The one choice with a default to show, taken from the code now in the Command. The others pass
  // an empty default because their setting depends on the profile.
  profile.choice("--profile", c.profile, kProfileNames, profileName(c.profile),
                 "measured treats the scan as a height field: the grid\n"
                 "method meshes the points in their plane, turns the grid\n"
                 "to the footprint, fills holes harmonically and takes the\n"
                 "statistics over measured cells, and the mesh method\n"
                 "builds a form without holes; legacy is the library's\n"
                 "kv_analyze_points. The options below change one choice\n"
                 "of the profile each.");
  profile.choice("--mesher", c.mesher, kMesherNames, "",
                 "height-field (Delaunay in the scan's plane, or the\n"
                 "lattice of an X3P or organised PCD) or advancing-front.");
  profile.choice("--frame", c.frame, kFrameNames, "",
                 "footprint (normal along the scan's z, grid along the\n"
                 "footprint's smallest rectangle) or principal (axes).");
  profile.choice("--fill", c.fill, kFillNames, "",
                 "harmonic (Laplace) or lines (extrapolated from four\ncells).");
  profile.choice("--filled", c.filled, kFilledNames, "",
                 "exclude (statistics over measured cells) or include.");
}

// The group gets no tuning set, since its own options must be usable with --recipe. Which of them
// need each other is settled in checkRecipeOptions, after parsing, so their order on the command
// line does not matter.
void addRecipeOptions(CLI::App* app, Command& command) {
  OptionGroup recipe(app, "Recipe options (no analysis option goes with a recipe)");
  RecipeOutputs& out = command.recipeOutputs;
  recipe.add("--recipe", "file", "",
             "Run the fixed file recipe instead: the mesh-variogram\n"
             "method on a Gaussian grid form, first thinning 0.3 mm,\n"
             "mesh voxels 1 mm, 10 lag classes of 0.5 mm, cut-offs\n"
             "1 mm and 25 mm. Reads .pcd, .ply, .stl, and .asc/.txt\n"
             "with six numbers per point (x y z and three ignored),\n"
             "in millimetres; the extension must be lower case. It\n"
             "writes SCAN's stem + _legacy_diagnostics/ and the\n"
             "stem + globalMeshingVariogramDistance0.pcd beside SCAN,\n"
             "and reports Svr and its variogram (not Sa or Sq).",
             [&command](const std::string& text) {
               if (text != "file") {
                 throw UsageError("invalid value '" + text + "' for --recipe: expected file");
               }
               command.recipe = Recipe::File;
             });
  recipe.text("--results-csv", out.resultsCsv, "FILE", "a file name",
              "Write the run's results table to FILE.");
  recipe.flag("--gage-rr", out.gageRR,
              "Write the run's results table as\n"
              "Gage_Results_O<O>_C<C>_R<R>.csv into the Gage R&R folder;\n"
              "needs --operator O, --casting C and --run R (labels\n"
              "without '/', '\\', '..' or control characters).");
  GageRRLabels& labels = out.labels;
  for (const auto& [name, target] : {std::pair{"--operator", &labels.operatorLabel},
                                     std::pair{"--casting", &labels.casting},
                                     std::pair{"--run", &labels.run}}) {
    // The lambda takes copies by init-capture for two reasons: C++17 does not let it capture the
    // structured bindings by name, and the loop's pairs are gone by the time CLI11 calls it. The
    // copied pointer leads to the label in the Command, which is still there.
    recipe.add(name, "LABEL", "", "Gage R&R label.",
               [option = std::string(name), target = target](const std::string& text) {
                 *target = gageLabel(option, text);
               });
  }
  recipe.text("--gage-rr-dir", out.gageRRDir, "DIR", "a folder",
              "The Gage R&R folder, created when missing (default: the\ncurrent folder).");
}

// These options pass "a value" as the description, so an empty text gives the same sentence as a
// missing one: "option --csv needs a value".
void addBatchOptions(CLI::App* app, Command& command) {
  OptionGroup batch(app, "Several scans and pictures");
  BatchSettings& b = command.batch;
  batch.text("--glob", b.glob, "PATTERN", "a value",
             "Files taken from a folder SCAN, e.g. '*.ply' (default:\n"
             "every file of a readable scan format).");
  batch.text("--csv", b.csvPath, "FILE", "a value",
             "Write one row per scan to FILE (comma-separated).");
  batch.text("--jsonl", b.jsonlPath, "FILE", "a value",
             "Write one JSON object per scan and line to FILE.");
  batch.text("--plot", b.plotPath, "PNG", "a value",
             "Draw the height map (grid) or the distance map (mesh) and\n"
             "the variogram with Python and matplotlib (KELVORA_PYTHON\n"
             "names the interpreter); with several scans PNG is a\n"
             "folder, one picture per scan.");
}

// A recipe fixes every analysis parameter, and its output files exist only
// for a recipe run.
void checkRecipeOptions(const Command& command) {
  // The checks run from the general to the particular, and the first that fails gives the message.
  // `--operator A` alone is told that it needs --recipe file; with the recipe added it is told
  // that it goes with --gage-rr; with that added too, that --casting and --run are needed as well.
  const RecipeOutputs& out = command.recipeOutputs;
  const GageRRLabels& labels = out.labels;
  // --diagnostics-dir is an output option and so is not among the tuning options. The recipe test
  // further down would let it through, hence this one.
  if (!command.analysis.diagnosticsDir.empty()) {
    if (command.recipe != Recipe::None) {
      throw UsageError(
          "--diagnostics-dir cannot be combined with --recipe file, which writes its own files "
          "beside the scan");
    }
    // --sections-out implies --sections, but that is applied only after this function returns, so
    // both have to be tested here.
    if (command.sections || !command.sectionsOutDir.empty()) {
      throw UsageError("--diagnostics-dir cannot be combined with --sections: the sections "
                       "analysis keeps no intermediate file");
    }
  }
  // tuningOption names the last analysis option on the command line and is empty when there was
  // none. It must be filled before this function is called.
  if (command.recipe != Recipe::None && !command.tuningOption.empty()) {
    throw UsageError(command.tuningOption +
                     " cannot be combined with --recipe file: the recipe's parameters are fixed");
  }
  const BatchSettings& batch = command.batch;
  // Relies on an empty text meaning "not given". --glob and the table and picture files are
  // refused even with a single scan.
  if (command.recipe != Recipe::None &&
      (batch.scanPaths.size() > 1 || !batch.glob.empty() || !batch.csvPath.empty() ||
       !batch.jsonlPath.empty() || !batch.plotPath.empty())) {
    throw UsageError(
        "--recipe file analyses one scan: it cannot be combined with several scans, --glob, "
        "--csv, --jsonl or --plot");
  }
  // The folder counts as a Gage R&R option here but not among the required labels below, because
  // it may be left out.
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

// Takes the Command by non-const reference because it also settles it: it may switch on sections,
// change the method and set cutOffsGiven. Code that reads these fields has to run after it.
void checkAnalyzeCommand(Command& command) {
  if (command.scanPath.empty()) throw UsageError("analyze needs a SCAN file");
  checkRecipeOptions(command);
  AnalysisSettings& a = command.analysis;
  // Has to come before the block below, so that --sections-out on its own is held to the same
  // rules as --sections.
  if (!command.sectionsOutDir.empty()) command.sections = true;
  if (command.sections) {
    if (command.methodGiven && a.method == Method::Grid) {
      throw UsageError("--sections measures each section by the mesh method; drop --method grid");
    }
    // Only a grid method that was not typed can still be here, so the override contradicts nothing
    // the user asked for.
    a.method = Method::Mesh;
    // parseChoice stores 0 or 1, so a code of 0 or more is taken as a typed --form, and a negative
    // one as none. Both names are refused, whichever was chosen.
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
  // One given cut-off is enough to set this. The order of the two is checked only when both were
  // typed, as a default must not be held against a typed value.
  a.cutOffsGiven = a.lambdaSGiven || a.lambdaCGiven;
  // A cut-off not given is chosen from the scan to fit the one given.
  if (a.lambdaSGiven && a.lambdaCGiven && a.lambdaCMm <= a.lambdaSMm) {
    // Equal cut-offs are refused too: `--lambda-s 2.5 --lambda-c 2.5` ends here, with both printed
    // as 2.5.
    throw UsageError("--lambda-c (" + formatMm(a.lambdaCMm) +
                     " mm) must be larger than --lambda-s (" + formatMm(a.lambdaSMm) + " mm)");
  }
}

// Arguments CLI11 left over: options this command does not know, or words
// where none is expected.
void refuseLeftovers(const CLI::App& app, const std::string& command) {
  // The first leftover ends the run, so one bad argument is reported at a time. With nothing left
  // over the function simply returns.
  for (const std::string& arg : app.remaining()) {
    // A lone "-" is treated as a word, not as an option.
    if (arg.size() > 1 && arg[0] == '-') {
      // The value is cut off so that the message names the option: "--foo=3" is reported as
      // '--foo'. Without "=" find returns npos and the whole argument is kept.
      throw UsageError("unknown option '" + arg.substr(0, arg.find('=')) + "' for " + command);
    }
    throw UsageError("unexpected argument '" + arg + "'");
  }
}

// Shared by the general help and the help of both commands. The exit statuses must agree with
// main, which returns 2 for a UsageError and 1 for other exceptions.
const char* const kFooter =
    "Results go to standard output, warnings and errors to standard error; the\n"
    "library's stage lines only with --verbose or --log. With --json a failure\n"
    "prints {\"error\": ...} on standard output.\n"
    "Exit status: 0 success, 1 a scan could not be read or analysed,\n"
    "2 invalid command line.";

// The tool's command line as CLI11 sees it, filling `command`.
class Parser {
 public:
  // The options registered here keep references to `command` and to this parser's own members, so
  // the Command must outlive the parser and neither may move to another address.
  explicit Parser(Command& command) : app_("Measures the areal roughness of a scanned surface: "
                                           "Sa, Sq and Svr in\nmicrometres, with the variogram "
                                           "per lag class.",
                                           "kelvora") {
    // The formatter and the option defaults are set before the subcommands are added because CLI11
    // copies them from the parent when a subcommand is created. Set later, the rule for repeated
    // options would not reach the options of analyze and demo.
    app_.formatter(std::make_shared<CLI::Formatter>());
    app_.get_formatter()->column_width(34);
    // A repeated option keeps its last value, as it always did.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Unknown arguments are collected in remaining() instead of raising CLI11's own error. This is
    // what lets parseCommandLine and refuseLeftovers word the message; both subcommands are set
    // the same way.
    app_.allow_extras();
    // At most one command, so that a scan named "demo" stays a scan.
    app_.require_subcommand(0, 1);
    app_.add_flag("--version", version_, "Print the version.");
    app_.footer("Usage:\n"
                "  kelvora analyze SCAN... [OPTIONS]   analyse scan files\n"
                "  kelvora demo [OPTIONS]              analyse a generated surface\n"
                "'kelvora analyze --help' and 'kelvora demo --help' list each command's\n"
                "options with their defaults and units.\n\n" +
                std::string(kFooter));

    analyze_ = app_.add_subcommand(
        "analyze",
        "Analyse scan files: .pcd, .ply, .stl (mesh vertices), text\n"
        "columns .xyz/.csv/.txt/.asc (3, 4, or 6 and more numbers\n"
        "per line, x y z first; separated by blanks, commas or\n"
        "semicolons), or an X3P height map (.x3p). The extension is\n"
        "matched ignoring case. Several scans, or folders of scans,\n"
        "are analysed one after another with the same settings, one\n"
        "result row per scan.");
    analyze_->allow_extras();
    // The vector lets this positional take several paths. No path at all is accepted here and
    // refused later by checkAnalyzeCommand, in the tool's own words.
    analyze_->add_option("SCAN", command.batch.scanPaths, "Scan files or folders of scans.")
        ->type_name("");
    // The only call that receives the tuning set. The recipe, output and batch options added next
    // stay out of it.
    addAnalysisOptions(analyze_, command, tuning_);
    addRecipeOptions(analyze_, command);
    addOutputOptions(analyze_, command);
    addBatchOptions(analyze_, command);
    analyze_->footer(
        "With every result the tool reports the evaluated area and the share of\n"
        "heights supplied by hole filling; it warns on standard error when more\n"
        "than 2 % were filled, when filled heights leave the measured range, or\n"
        "when less than half of the scan's footprint was evaluated. For the mesh\n"
        "method it warns when the form has too few points or facets for the scan\n"
        "(with a mesh voxel and remesh size that suit it), and when kept points\n"
        "take their distance to the rim of a hole left in the form.\n"
        "With several scans (or --csv/--jsonl) the table has one row per scan, a\n"
        "failed scan's row holds its error, and --json prints one JSON object per\n"
        "scan and line.\n" +
        std::string(kFooter));

    demo_ = app_.add_subcommand(
        "demo",
        "Generate a cast-like surface of 40 mm x 30 mm with 0.1 mm\n"
        "point spacing (tilted, with waviness, random roughness of\n"
        "12 µm RMS, scanner noise, a ragged outline and two holes),\n"
        "write it as kelvora-demo.ply and analyse it with the\n"
        "default settings.");
    demo_->allow_extras();
    // The group is a temporary that is gone after this statement. That works because the callbacks
    // capture the name and the target and not the group itself.
    OptionGroup(demo_, "Demo options")
        .text("--output-dir", command.outputDir, "DIR", "a folder",
              "Folder for kelvora-demo.ply (default: the current\nfolder).");
    addOutputOptions(demo_, command);
    demo_->footer(kFooter);
  }

  // Returns the help asked for, or "" when a command is to run.
  std::string parse(int argc, const char* const* argv) {
    try {
      // CLI11 reports a request for help by throwing. Its help exceptions and ArgumentMismatch all
      // derive from ParseError, so the general handler has to stay last or it would turn --help
      // into an error.
      app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // Asked on the top-level app, yet `kelvora analyze --help` gets the text of analyze, because
      // CLI11 passes the request on to the subcommand that was parsed.
      return app_.help();
    } catch (const CLI::CallForAllHelp&) {
      return app_.help();
    } catch (const CLI::ArgumentMismatch& error) {
      // "--lag-width: 1 required MM missing": said as the tool always said it.
      const std::string text = error.what();
      const std::string option = text.substr(0, text.find(':'));
      // rfind with position 0 tests for a prefix. A mismatch message that does not begin with an
      // option name is passed on whole.
      if (option.rfind("--", 0) == 0) throw UsageError("option " + option + " needs a value");
      throw UsageError(text);
    } catch (const CLI::ParseError& error) {
      // Whatever else CLI11 objects to also becomes a UsageError, so main answers it with status 2
      // and the hint at --help.
      throw UsageError(error.what());
    }
    return "";
  }

  bool version() const { return version_; }
  // This and demoed() tell whether the command word was met, so they mean something only after
  // parse().
  bool analyzed() const { return analyze_->parsed(); }
  bool demoed() const { return demo_->parsed(); }
  const CLI::App& app() const { return app_; }
  const CLI::App& analyze() const { return *analyze_; }
  const CLI::App& demo() const { return *demo_; }

  // The last option that tunes the analysis, as given.
  std::string lastTuningOption() const {
    std::string last;
    // parse_order follows the command line, so the last match wins: `--lag-width 1 --lambda-c 8
    // --json` gives "--lambda-c", as --json is not in the set. The result is empty when no tuning
    // option was given.
    for (const CLI::Option* option : analyze_->parse_order()) {
      if (tuning_.count(option) != 0) last = option->get_name();
    }
    return last;
  }

 private:
  CLI::App app_;
  // Owned by app_, like demo_; both pointers are set in the constructor and last as long as app_.
  CLI::App* analyze_ = nullptr;
  CLI::App* demo_ = nullptr;
  bool version_ = false;
  std::set<const CLI::Option*> tuning_;
};

}  // namespace

const char* methodName(Method method) { return method == Method::Grid ? "grid" : "mesh"; }

// Here and in the functions below, 0 selects the first name and any other code the second, so no
// code can index outside the two-element table.
const char* profileName(int code) { return kProfileNames[code != 0 ? 1 : 0]; }
const char* mesherName(int code) { return kMesherNames[code != 0 ? 1 : 0]; }
const char* frameName(int code) { return kFrameNames[code != 0 ? 1 : 0]; }
const char* fillName(int code) { return kFillNames[code != 0 ? 1 : 0]; }
const char* filledName(int code) { return kFilledNames[code != 0 ? 1 : 0]; }
const char* formName(int code) { return kFormNames[code != 0 ? 1 : 0]; }

// Cases that need no analysis are settled first: help, then the version, then a missing or unknown
// command. The analyze checks come last, because they rely on a fully parsed command line.
Command parseCommandLine(int argc, const char* const* argv) {
  Command command;
  Parser parser(command);
  // Must stand before argv[1] is read, which is not an argument when argc is 1.
  if (argc < 2) throw UsageError("missing command (analyze or demo)");
  const std::string first = argv[1];
  // "help" is not registered with CLI11, so it is caught before parsing. Only the first word is
  // looked at: `kelvora help analyze` prints the general help.
  if (first == "help") {
    command.helpText = parser.app().help();
    return command;
  }
  command.helpText = parser.parse(argc, argv);
  // Both help returns leave `kind` as it was constructed, and main prints helpText only for
  // Kind::Help, so that has to remain its initial value.
  if (!command.helpText.empty()) return command;

  if (parser.version()) {
    // An argc of 2 means that --version stands alone; `kelvora --version --json` is refused.
    if (argc != 2) throw UsageError("--version takes no further arguments");
    command.kind = Command::Kind::Version;
    return command;
  }
  if (!parser.analyzed() && !parser.demoed()) {
    // `kelvora scan.ply` ends here, with 'scan.ply' named as the unknown command.
    throw UsageError("unknown command '" + first + "' (expected analyze or demo)");
  }
  // Words before the command are not known to the tool.
  for (const std::string& arg : parser.app().remaining()) {
    // Throws on the first word, so the loop serves as a test for any leftovers: `kelvora foo demo`
    // reports 'foo' although demo was recognised.
    throw UsageError("unknown command '" + arg + "' (expected analyze or demo)");
  }
  if (parser.demoed()) {
    refuseLeftovers(parser.demo(), "demo");
    command.kind = Command::Kind::Demo;
    return command;
  }
  refuseLeftovers(parser.analyze(), "analyze");
  command.kind = Command::Kind::Analyze;
  // scanPath and tuningOption must both be filled before checkAnalyzeCommand, which takes an empty
  // scanPath as a missing scan and names tuningOption when it clashes with a recipe.
  if (!command.batch.scanPaths.empty()) command.scanPath = command.batch.scanPaths.front();
  command.tuningOption = parser.lastTuningOption();
  checkAnalyzeCommand(command);
  return command;
}

}  // namespace cli
