/*
 * Writes files for the user so that a target is replaced only when its new content is committed,
 * and checks beforehand that the planned outputs don't collide. WholeFile, ReplacingFile and the
 * run log each pair a library OutputFile with an InterruptionGuard, which registers the temporary
 * in a fixed table of slots that the signal handler reads. The file is opened before its guard,
 * because the guard needs the temporary's name. The run log lives in globals behind one mutex and
 * goes through open, write and finish. The checks at the end work apart from all this: they derive
 * the output paths from a Command and compare them by file identity.
 */
#include "output_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace cli {
namespace {

namespace fs = std::filesystem;

// What the signal handler does, prepared beforehand: a handler may only call
// async-signal-safe functions (write, unlink, kill).
constexpr int kSlots = 8;
// Fixed arrays let the handler read its texts without touching a std::string or the heap. The size
// includes the terminating zero.
constexpr std::size_t kTextBytes = 4096;
char notices[kSlots][kTextBytes];      // empty: remove the file instead
char temporaries[kSlots][kTextBytes];  // the file a slot looks after
// The handler trusts a slot's two texts only while its flag is set.
std::atomic<bool> slotSet[kSlots];
// Serialises takeSlot() and releaseSlot(). The handler must not take it: the thread it interrupted
// might be holding it, and would never get to release it.
std::mutex slotMutex;
int openSlots = 0;
std::atomic<pid_t> signalledChild{-1};
// Standard error as it was when the first slot opened: while a scan runs,
// the progress capture has descriptor 2 read by a thread that dies with us.
std::atomic<int> noticeFd{-1};
// Filled when the first slot opens and put back when the last one closes, so they mean something
// only while openSlots is above zero.
struct sigaction previousInterrupt, previousTerminate;

extern "C" void onInterruption(int signal) {
  const pid_t child = signalledChild.load();
  // Only a real pid may get here: kill() with -1 addresses every process the user may signal, and
  // 0 the whole process group.
  if (child > 0) ::kill(child, signal);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!slotSet[slot].load()) continue;
    const char* text = notices[slot];
    // An empty notice is what a guard passes by default, so removal is the default and keeping the
    // file has to be asked for.
    if (text[0] == '\0') {
      ::unlink(temporaries[slot]);
      continue;
    }
    const int fd = noticeFd.load();
    ssize_t ignored = ::write(fd >= 0 ? fd : STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
  }
  // The signal is blocked while its own handler runs, so the raised one arrives on return and
  // meets the default action. The tool then dies by the signal, and its parent sees that in the
  // wait status instead of an ordinary exit code.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Returns the slot's index for releaseSlot(), or -1 when all eight are in use.
int takeSlot(const std::string& temporary, const std::string& notice) {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slotSet[slot].load()) continue;
    std::snprintf(notices[slot], kTextBytes, "%s", notice.c_str());
    std::snprintf(temporaries[slot], kTextBytes, "%s", temporary.c_str());
    // Set only after both texts are complete, so a signal during the copying finds the slot unused
    // rather than half written.
    slotSet[slot].store(true);
    // Only the step from zero to one installs the handlers. A second guard doing it again would
    // save onInterruption itself as the previous handler, and the original could not be restored.
    if (openSlots++ == 0) {
      // The 3 asks for the lowest free descriptor from 3 up, which keeps clear of the standard
      // streams; close-on-exec keeps it out of child programs. If the call fails it stores -1, and
      // the handler falls back to descriptor 2.
      noticeFd.store(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
      struct sigaction action {};
      action.sa_handler = onInterruption;
      sigemptyset(&action.sa_mask);
      sigaction(SIGINT, &action, &previousInterrupt);
      sigaction(SIGTERM, &action, &previousTerminate);
    }
    return slot;
  }
  return -1;  // more files than slots: this one is not looked after
}

// Takes the -1 of a guard that holds no slot and does nothing then.
void releaseSlot(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(slotMutex);
  slotSet[slot].store(false);
  if (--openSlots == 0) {
    // The old handlers return before the descriptor closes, so a signal that comes afterwards no
    // longer looks for it.
    sigaction(SIGINT, &previousInterrupt, nullptr);
    sigaction(SIGTERM, &previousTerminate, nullptr);
    const int fd = noticeFd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

// OutputFile's failures carry the errno; the tool quotes the path.
std::runtime_error quotedFailure(const std::string& path, const std::runtime_error& error) {
  // A system_error is a runtime_error with a code to translate. Anything else comes back as a
  // plain runtime_error that keeps its message but not its derived type.
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return std::runtime_error(cannotWrite(path, system->code().value()));
  }
  return error;
}

}  // namespace

std::string cannotWrite(const std::string& path, int error) {
  return "cannot write '" + path + "': " + std::strerror(error);
}

InterruptionGuard::InterruptionGuard(const std::string& temporary, const std::string& notice) {
  // Without a temporary there is nothing to look after: slot_ stays -1 and the destructor has no
  // effect.
  if (!temporary.empty()) slot_ = takeSlot(temporary, notice);
}

InterruptionGuard::~InterruptionGuard() { releaseSlot(slot_); }

void setChildToSignal(pid_t child) { signalledChild.store(child); }

// ---- WholeFile ----

WholeFile::WholeFile(const std::string& path) : path_(path) {
  try {
    file_ = std::make_unique<kelvora::detail::OutputFile>(path);
  } catch (const std::runtime_error& error) {
    throw quotedFailure(path_, error);
  }
  guard_ = std::make_unique<InterruptionGuard>(file_->temporary());
}

void WholeFile::write(const char* data, std::size_t size) {
  try {
    file_->write(data, size);
  } catch (const std::runtime_error& error) {
    throw quotedFailure(path_, error);
  }
}

void WholeFile::commit() {
  try {
    file_->commit();
  } catch (const std::runtime_error& error) {
    throw quotedFailure(path_, error);
  }
  // Reached only when the commit succeeded. If it threw, the guard lives on until the object goes,
  // and is then destroyed before file_, being declared after it.
  guard_.reset();
}

// ---- ReplacingFile ----

ReplacingFile::ReplacingFile(const std::string& path) : path_(path) {
  // Leaves file_ null, which turns write(), finish() and the destructor into no-ops.
  if (path_.empty()) return;
  try {
    file_ = std::make_unique<kelvora::detail::OutputFile>(path_);
  } catch (const std::runtime_error& error) {
    throw quotedFailure(path_, error);
  }
  const std::string& partial = file_->temporary();
  // The whole notice is composed now because the handler cannot build strings. Being non-empty, it
  // also tells the handler to keep the file.
  guard_ = std::make_unique<InterruptionGuard>(
      partial, partial.empty() ? std::string()
                               : "\nkelvora: interrupted: " + path_ +
                                     " is left as it was; the rows of the scans finished so far "
                                     "are in " +
                                     partial + "\n");
}

// Finds file_ set only when finish() was never called and no write failed, that is, when another
// error cut the table short.
ReplacingFile::~ReplacingFile() {
  if (!file_) return;
  guard_.reset();
  const std::string partial = file_->temporary();
  file_->keep();
  if (!partial.empty()) {
    std::cerr << "kelvora: " << path_ << " is left as it was; the rows written so far are in "
              << partial << std::endl;
  }
}

void ReplacingFile::write(const std::string& text) {
  if (!file_) return;
  try {
    file_->write(text);
  } catch (const std::runtime_error& error) {
    // The temporary is gone with the failed write: nothing to point to.
    file_.reset();
    // With file_ null the destructor claims no saved rows, and later calls to write() or finish()
    // return at once.
    guard_.reset();
    throw quotedFailure(path_, error);
  }
}

void ReplacingFile::finish() {
  if (!file_) return;
  // Moving the file out first keeps the destructor silent however the commit ends. The guard goes
  // before the commit too, since its notice says the target is unchanged, which stops being true
  // at the rename.
  std::unique_ptr<kelvora::detail::OutputFile> file = std::move(file_);
  guard_.reset();
  try {
    file->commit();
  } catch (const std::runtime_error& error) {
    throw quotedFailure(path_, error);
  }
}

// ---- The run's log ----

namespace {

// Guards the four variables below; the helpers that read them expect the caller to hold it.
std::mutex logMutex;
std::string logPath;
std::unique_ptr<kelvora::detail::OutputFile> runLog;
std::unique_ptr<InterruptionGuard> runLogGuard;
std::string logFailure;

std::string logFailureText(const std::runtime_error& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return "cannot write log file '" + logPath + "': " +
         (system != nullptr ? std::strerror(system->code().value()) : error.what());
}

void noteLogFailure(const std::runtime_error& error) {
  // The first failure is kept, as it is the cause; later ones don't overwrite it.
  if (logFailure.empty()) logFailure = logFailureText(error);
}

}  // namespace

void openRunLog(const std::string& path) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (!logPath.empty()) return;  // later scans of one run share the log
  // Set before opening because logFailureText() quotes it. It is never cleared, so a call after a
  // failed open or after finishRunLog() does not start a second log.
  logPath = path;
  try {
    runLog = std::make_unique<kelvora::detail::OutputFile>(path);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(logFailureText(error));  // the run's own error: said once
  }
  runLogGuard = std::make_unique<InterruptionGuard>(runLog->temporary());
}

void writeRunLogLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (!runLog) return;
  try {
    runLog->write(line + "\n");
  } catch (const std::runtime_error& error) {
    noteLogFailure(error);  // the temporary is gone; the old log stays
    // Later lines now return early, and finishRunLog() skips the commit and returns the noted
    // reason.
    runLog.reset();
    runLogGuard.reset();
  }
}

std::string finishRunLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  if (runLog) {
    try {
      runLog->commit();
    } catch (const std::runtime_error& error) {
      noteLogFailure(error);
    }
    runLog.reset();
    runLogGuard.reset();
  }
  return logFailure;
}

// ---- Outputs against inputs ----

namespace {

struct NamedPath {
  std::string option;
  std::string path;
};

// Device and inode identify a file that exists; the resolved path stands in for one still to be
// created.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string resolved;
};

Identity identityOf(const std::string& path) {
  Identity identity;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
  }
  std::error_code error;
  // Resolves links in the part of the path that exists and tidies the rest as text: with /data
  // present and /data/x missing, /data/x/../out.csv becomes /data/out.csv.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  identity.resolved = error ? path : resolved.string();
  return identity;
}

bool sameFile(const Identity& a, const Identity& b) {
  // Two names of one existing file match here even through a symbolic or hard link, which
  // comparing paths alone would miss for hard links.
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return a.resolved == b.resolved;
}

// Only files count: a character device or FIFO (/dev/null, /dev/stdout) may
// take two outputs.
bool isStream(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
         !S_ISDIR(status.st_mode);
}

std::string stemOf(const std::string& scanPath) {
  const std::string name = fs::path(scanPath).filename().string();
  // Cuts at the last dot only: part.v2.ply gives part.v2.
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string beside(const std::string& scanPath, const std::string& name) {
  return (fs::path(scanPath).parent_path() / name).string();
}

std::vector<NamedPath> outputsOf(const Command& command) {
  std::vector<NamedPath> outputs;
  const auto add = [&outputs](const char* option, const std::string& path) {
    if (!path.empty()) outputs.push_back({option, path});
  };
  add("--log", command.output.logPath);
  if (command.kind == Command::Kind::Demo) {
    add("--output-dir", (fs::path(command.outputDir) / "kelvora-demo.ply").string());
    return outputs;
  }
  add("--csv", command.batch.csvPath);
  add("--jsonl", command.batch.jsonlPath);
  std::error_code error;
  // A folder is not itself an output file, so it is left out. A path that does not exist yet is no
  // directory and gets listed.
  if (!command.batch.plotPath.empty() && !fs::is_directory(command.batch.plotPath, error)) {
    add("--plot", command.batch.plotPath);
  }
  const RecipeOutputs& recipe = command.recipeOutputs;
  add("--results-csv", recipe.resultsCsv);
  if (recipe.gageRR) {
    add("--gage-rr", (fs::path(recipe.gageRRDir.empty() ? "." : recipe.gageRRDir) /
                      ("Gage_Results_O" + recipe.labels.operatorLabel + "_C" +
                       recipe.labels.casting + "_R" + recipe.labels.run + ".csv"))
                         .string());
  }
  if (command.recipe != Recipe::None) {
    // The files the recipe writes beside the scan are outputs of the run too.
    const std::string stem = stemOf(command.scanPath);
    // For a/part.ply this is a/partglobalMeshingVariogramDistance0.pcd, and the files below go to
    // a/part_legacy_diagnostics/.
    add("--recipe file", beside(command.scanPath, stem + "globalMeshingVariogramDistance0.pcd"));
    const std::string diagnostics = stem + "_legacy_diagnostics";
    for (const char* name : {"01_centered.pcd", "02_initial_voxel.pcd", "summary.txt"}) {
      add("--recipe file", beside(command.scanPath, diagnostics + "/" + name));
    }
  }
  return outputs;
}

// --sections-out DIR writes DIR/section-N.ply.
bool isSectionFile(const std::string& sectionsDir, const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // Anything between the prefix and .ply counts, not just a number, so section-old.ply in that
  // folder is refused as well.
  if (name.rfind("section-", 0) != 0 || fs::path(name).extension() != ".ply") return false;
  return sameFile(identityOf(sectionsDir), identityOf(fs::path(path).parent_path().empty()
                                                          ? std::string(".")
                                                          : fs::path(path).parent_path().string()));
}

}  // namespace

void checkOutputsAgainstInputs(const Command& command, const std::vector<std::string>& inputs) {
  const std::vector<NamedPath> outputs = outputsOf(command);
  std::vector<Identity> inputIds;
  for (const std::string& input : inputs) inputIds.push_back(identityOf(input));
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const NamedPath& output = outputs[k];
    if (isStream(output.path)) continue;
    const Identity id = identityOf(output.path);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (!sameFile(id, inputIds[i])) continue;
      throw UsageError(output.option + " '" + output.path + "' is the scan '" + inputs[i] +
                       "' this run reads; refusing to write over an input");
    }
    // Looking only at earlier outputs compares each pair once and never an output with itself.
    for (std::size_t j = 0; j < k; ++j) {
      if (!sameFile(id, identityOf(outputs[j].path))) continue;
      throw UsageError(outputs[j].option + " and " + output.option + " both name '" +
                       output.path + "'; each output needs a file of its own");
    }
  }
  // Section files are matched by folder and name pattern, as the list of outputs holds no entries
  // for them.
  if (!command.sectionsOutDir.empty()) {
    for (const std::string& input : inputs) {
      if (!isSectionFile(command.sectionsOutDir, input)) continue;
      throw UsageError("--sections-out '" + command.sectionsOutDir + "' would write over the scan '" +
                       input + "' this run reads; choose another folder");
    }
    for (const NamedPath& output : outputs) {
      if (!isSectionFile(command.sectionsOutDir, output.path)) continue;
      throw UsageError("--sections-out '" + command.sectionsOutDir + "' and " + output.option +
                       " both name '" + output.path + "'; each output needs a file of its own");
    }
  }
}

}  // namespace cli
