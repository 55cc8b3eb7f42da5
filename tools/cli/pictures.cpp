/*
 * Draws pictures by running the Python module kelvora.plot as a child process that reads a
 * temporary file of JSON records. A PictureJob creates that file, add() appends one record with
 * its own target PNG, draw() flushes it and hands its path to a single Python run, and the
 * destructor deletes it. runPlotModule() finds the interpreter and package, spawns the child,
 * gathers its output and waits; throwUnlessDone() turns a failed run into an exception with
 * Python's reason. checkPictureSupport() and checkPictureTarget() need no results, so they can run
 * before any analysis.
 */
#include "pictures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "output_files.h"
#include "report.h"

extern char** environ;

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultPython = "/usr/bin/python3";
constexpr const char* kPlotModule = "kelvora.plot";
// Python's own message is kept to its end: a traceback ends with the reason.
constexpr std::size_t kMaxMessageBytes = 2000;
// Exit status of kelvora.plot when matplotlib cannot be imported.
constexpr int kNoMatplotlibStatus = 3;

// An unset variable and an empty one look the same to the callers, which then use their defaults.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string pythonInterpreter() {
  const std::string configured = environment("KELVORA_PYTHON");
  return configured.empty() ? kDefaultPython : configured;
}

bool holdsPackage(const fs::path& folder) {
  std::error_code error;
  // The overload with an error code makes a missing or unreadable folder count as not holding the
  // package, instead of throwing.
  return fs::is_regular_file(folder / "kelvora" / "plot.py", error);
}

// The folder that holds the kelvora package, for the child's PYTHONPATH.
std::string pythonPackageFolder() {
  const std::string configured = environment("KELVORA_PYTHONPATH");
  if (!configured.empty()) {
    // A folder named by the user must be right: a wrong one is an error and does not fall through
    // to the places searched below.
    if (!holdsPackage(configured)) {
      throw std::runtime_error("KELVORA_PYTHONPATH is '" + configured +
                               "', but that folder holds no kelvora/plot.py");
    }
    return configured;
  }
  std::error_code error;
  // On Linux this link names the running executable, so an installed package is found relative to
  // the tool wherever the tool was put.
  const fs::path tool = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path installed = tool.parent_path() / KELVORA_PYTHON_FROM_BIN;
    if (holdsPackage(installed)) return installed.lexically_normal().string();
  }
  if (holdsPackage(KELVORA_SOURCE_PYTHON_DIR)) return KELVORA_SOURCE_PYTHON_DIR;
  throw std::runtime_error(
      "cannot find the kelvora Python package that draws pictures; set KELVORA_PYTHONPATH to "
      "the folder that holds it");
}

// The caller's environment with the package folder in front of PYTHONPATH.
std::vector<std::string> childEnvironment(const std::string& packageFolder) {
  std::vector<std::string> entries;
  std::string pythonPath = packageFolder;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // With /pkg as the package folder, PYTHONPATH=/old becomes PYTHONPATH=/pkg:/old. An empty old
    // value is dropped so that no stray colon adds an empty entry, and the variable is added once,
    // after the loop.
    if (text.rfind("PYTHONPATH=", 0) == 0) {
      const std::string old = text.substr(std::strlen("PYTHONPATH="));
      if (!old.empty()) pythonPath += ":" + old;
    } else {
      entries.push_back(text);
    }
  }
  entries.push_back("PYTHONPATH=" + pythonPath);
  return entries;
}

// The pointers lead into the strings themselves, so `texts` must outlive the result and stay
// unchanged while it is in use. The closing null ends the array as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

struct PythonRun {
  int status = 0;
  std::string output;  // standard output and standard error together
};

// Runs the interpreter with `arguments` as its argument vector, straight
// through posix_spawn: no shell sees the file names.
PythonRun runPlotModule(const std::vector<std::string>& moduleArguments) {
  const std::string interpreter = pythonInterpreter();
  std::vector<std::string> arguments = {interpreter, "-m", kPlotModule};
  arguments.insert(arguments.end(), moduleArguments.begin(), moduleArguments.end());
  std::vector<std::string> environmentEntries = childEnvironment(pythonPackageFolder());

  int ends[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copies that the dup2
  // actions below place on descriptors 1 and 2.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environmentEntries);
  pid_t child = -1;
  // Python leaves SIGINT and SIGTERM as the tool has them; the tool passes
  // them on, so that an interrupted picture leaves no temporary behind.
  const int spawned = ::posix_spawnp(&child, interpreter.c_str(), &actions, nullptr, argv.data(),
                                     envp.data());
  // Registered before the read loop, where the tool spends the child's running time, so a signal
  // during that wait reaches Python too.
  if (spawned == 0) setChildToSignal(child);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    throw std::runtime_error("cannot run Python '" + interpreter + "' to draw pictures: " +
                             std::strerror(spawned) +
                             " (set KELVORA_PYTHON to a Python 3 with matplotlib)");
  }

  PythonRun run;
  char buffer[4096];
  // The end of output comes only when no writer is left, which is why the tool's own write end is
  // closed above. Reading goes before waitpid() because a child facing a full pipe would block and
  // never exit.
  for (;;) {
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
    // Drops the oldest 2000 bytes once more than 4000 are held: 4096 bytes shrink to 2096. More
    // than 2000 bytes of the latest output remain after each cut, enough for the reason at the
    // end.
    if (run.output.size() > 2 * kMaxMessageBytes) run.output.erase(0, kMaxMessageBytes);
  }
  ::close(ends[0]);
  int waitStatus = 0;
  while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // Once the child has been waited for, its pid may be reused, so signals must no longer be passed
  // to it.
  setChildToSignal(-1);
  // Follows the shell's convention for a child killed by a signal: signal 9 gives 137. That is
  // never zero, so it counts as a failure.
  run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  return run;
}

// The last line that says something; a Python traceback ends with its reason.
std::string lastLine(const std::string& output) {
  // Trailing blanks and newlines are skipped first: "Traceback\nValueError: x\n" gives
  // "ValueError: x". Output of blanks alone gives an empty string, and the caller reports the exit
  // status instead.
  std::size_t end = output.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  const std::size_t start = output.rfind('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

void throwUnlessDone(const PythonRun& run, const std::string& what) {
  if (run.status == 0) return;
  const std::string reason = lastLine(run.output);
  throw std::runtime_error(what + ": " +
                           (reason.empty() ? "Python exited with status " + std::to_string(run.status)
                                           : reason) +
                           (run.status == kNoMatplotlibStatus
                                ? " (set KELVORA_PYTHON to a Python 3 with matplotlib)"
                                : ""));
}

std::string temporaryFolder() {
  const std::string configured = environment("TMPDIR");
  return configured.empty() ? "/tmp" : configured;
}

void writeText(std::FILE* file, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), file);
}

// What the material-ratio panel draws, named as in the JSON output.
Json parameterJson(const AnalysisReport& report) {
  // A result the report lacks becomes a JSON null, so the record has the same keys for either
  // method.
  if (!report.parameters) return nullptr;
  const SurfaceParameters& p = *report.parameters;
  return {{"sk_um", p.sk},
          {"spk_um", p.spk},
          {"svk_um", p.svk},
          {"smr1_percent", p.smr1},
          {"smr2_percent", p.smr2},
          {"material_ratio_curve_um",
           Json(p.materialRatioCurve)}};
}

// The mesh method's kept points: x, y in mm and their distances in µm.
Json distanceMapJson(const AnalysisReport& report) {
  if (!report.distances) return nullptr;
  const DistanceMap& map = *report.distances;
  std::vector<double> xs, ys;
  xs.reserve(map.distancesUm.size());
  ys.reserve(map.distancesUm.size());
  // Coordinates are stored interleaved: {1, 2, 3, 4} gives xs {1, 3} and ys {2, 4}. Testing k + 1
  // copes with an empty list and ignores a last value without a partner.
  for (std::size_t k = 0; k + 1 < map.xyMm.size(); k += 2) {
    xs.push_back(map.xyMm[k]);
    ys.push_back(map.xyMm[k + 1]);
  }
  return {{"x_mm", xs}, {"y_mm", ys}, {"distance_um", map.distancesUm}};
}

// One result as kelvora.plot reads it: roughness in µm, lengths in mm.
std::string pictureRecord(const AnalysisReport& report, const std::string& pngPath) {
  std::vector<double> values, pairs;
  for (const LagClass& lag : report.variogram) {
    values.push_back(lag.valueUm);
    pairs.push_back(lag.pairs);
  }
  Json grid = nullptr;
  if (report.grid) {
    const EvaluatedGrid& g = *report.grid;
    // Note the turned sense of the last key: filled_excluded is true when filledInStatistics is
    // false.
    grid = {{"columns", g.columns},
            {"rows", g.rows},
            {"step_mm", g.stepMm},
            {"heights_mm", g.heightsMm},
            {"filled", g.filled},
            {"filled_excluded", !g.filledInStatistics}};
  }
  const Json record = {{"output", pngPath},
                       {"scan", report.scanPath},
                       {"method", methodName(report.settings.method)},
                       {"sa_um", report.saUm},
                       {"sq_um", report.sqUm},
                       {"svr_um", report.svrUm},
                       {"lag_width_mm", report.settings.lagWidthMm},
                       {"variogram_um", values},
                       {"lag_pairs", pairs},
                       {"areal_parameters", parameterJson(report)},
                       {"distance_map", distanceMapJson(report)},
                       {"grid", std::move(grid)}};
  // The newline closes the record, so several can follow each other in one file.
  return jsonText(record) + "\n";
}

}  // namespace

void checkPictureSupport() { throwUnlessDone(runPlotModule({"--check"}), "cannot draw pictures"); }

void checkPictureTarget(const std::string& plotArgument) {
  std::error_code error;
  if (fs::is_directory(plotArgument, error)) return;
  // A bare file name such as plot.png has an empty parent, which means the current folder.
  const fs::path folder = fs::path(plotArgument).parent_path().empty()
                              ? fs::path(".")
                              : fs::path(plotArgument).parent_path();
  if (!fs::is_directory(folder, error)) {
    throw std::runtime_error("cannot write picture '" + plotArgument + "': the folder '" +
                             folder.string() + "' does not exist");
  }
  // Creating a file needs write permission on its folder. access() leaves the reason in errno for
  // the message.
  if (::access(folder.c_str(), W_OK) != 0) {
    throw std::runtime_error(cannotWrite(plotArgument, errno));
  }
}

std::string picturePath(const std::string& plotArgument, const std::string& scanPath) {
  std::error_code error;
  if (!fs::is_directory(plotArgument, error)) return plotArgument;
  // The scan's extension stays in the name: part.ply becomes part.ply.png, so part.ply and
  // part.pcd get separate pictures.
  return (fs::path(plotArgument) / (fs::path(scanPath).filename().string() + ".png")).string();
}

PictureJob::PictureJob() {
  std::string pattern = temporaryFolder() + "/kelvora-pictures-XXXXXX.jsonl";
  // mkstemps() replaces the X's in place, so the path is known only afterwards. The 6 is the
  // length of the ".jsonl" suffix it must leave alone.
  const int fd = ::mkstemps(pattern.data(), 6);
  if (fd < 0) {
    throw std::runtime_error("cannot create a temporary file in " + temporaryFolder() + ": " +
                             std::strerror(errno));
  }
  path_ = pattern;
  guard_ = std::make_unique<InterruptionGuard>(path_);
  file_ = ::fdopen(fd, "w");
  // A constructor that throws gets no destructor call, so the descriptor and the file are disposed
  // of here; guard_ is already a complete member and releases itself.
  if (file_ == nullptr) {
    ::close(fd);
    ::unlink(path_.c_str());
    throw std::runtime_error("cannot write temporary file " + path_);
  }
}

PictureJob::~PictureJob() {
  if (file_ != nullptr) std::fclose(file_);
  ::unlink(path_.c_str());
  // Released after the unlink, so a signal at any point before still removes the file.
  guard_.reset();
}

void PictureJob::add(const AnalysisReport& report, const std::string& pngPath) {
  // Write errors are not reported here; the stream remembers them and draw() checks.
  writeText(file_, pictureRecord(report, pngPath));
  ++count_;
}

void PictureJob::draw() {
  // Without records Python is not started at all.
  if (count_ == 0) return;
  // Python opens the file by its path, so everything buffered must have reached it first. ferror()
  // also catches a failure from an earlier add().
  const bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  if (!written) throw std::runtime_error("cannot write temporary file " + path_);
  throwUnlessDone(runPlotModule({path_}), "cannot draw pictures");
}

void drawPicture(const AnalysisReport& report, const std::string& pngPath) {
  PictureJob job;
  job.add(report, pngPath);
  job.draw();
  std::cerr << "kelvora: picture written to " << pngPath << std::endl;
}

}  // namespace cli
