/*
 * Tests the diagnostic output: the environment switch, the folder it writes to, the binary and
 * ASCII PCD writers, and the sink that decides where each kind of output goes. Tests that write
 * files do so in a temporary folder of their own, then compare file names, text or points read
 * back. Several of them change state shared by the whole process, such as the environment, the
 * file size limit or the umask, so scoped guards or a paired call put it back. sampleCloud
 * supplies the small cloud whose six points the expected texts and counts rely on.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

#include "common/diagnostics_sink.h"
#include "files/diagnostics.h"
#include "files/intermediate_files.h"
#include "support/file_settings.h"
#include "support/fixtures.h"

namespace {

using namespace kelvora::detail;

namespace fs = std::filesystem;

constexpr char kSwitch[] = "KELVORA_LEGACY_DIAGNOSTICS";

// Sets or unsets the legacy switch for one scope and restores it afterwards.
class ScopedLegacySwitch {
 public:
  explicit ScopedLegacySwitch(const char* value) {
    // Copies the old value into a string, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* previous = std::getenv(kSwitch)) previous_ = previous;
    set(value);
  }
  // The two cases differ: a variable that was unset is unset again, while one that was empty
  // becomes empty again.
  ~ScopedLegacySwitch() { set(previous_ ? previous_->c_str() : nullptr); }
  ScopedLegacySwitch(const ScopedLegacySwitch&) = delete;
  ScopedLegacySwitch& operator=(const ScopedLegacySwitch&) = delete;

 private:
  static void set(const char* value) {
    if (value) {
      setenv(kSwitch, value, 1);
    } else {
      unsetenv(kSwitch);
    }
  }
  std::optional<std::string> previous_;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 3 x 2 organised cloud with distinct values and a viewpoint.
PointCloud sampleCloud() {
  PointCloud cloud;
  for (int k = 0; k < 6; ++k) {
    pcl::PointXYZRGBA p = fixtures::makePoint(0.123456789f * static_cast<float>(k + 1),
                                              0.5f - 0.5f * static_cast<float>(k), 1e-4f * k);
    p.rgba = 0xFF000000u + static_cast<std::uint32_t>(k);
    cloud.push_back(p);
  }
  // push_back resets the shape to one row, so width and height are set after the loop; 3 * 2 must
  // match the six points.
  cloud.width = 3;
  cloud.height = 2;
  cloud.sensor_origin_ = Eigen::Vector4f(1.0f, 2.0f, 3.0f, 0.0f);
  return cloud;
}

PointCloud readPcd(const std::string& path) {
  PointCloud cloud;
  // EXPECT, since ASSERT macros need a function returning void; a failed read therefore goes on,
  // and callers check the size before indexing.
  EXPECT_EQ(pcl::PCDReader().read(path, cloud), 0) << path;
  return cloud;
}

TEST(LegacyDiagnostics, SwitchIsOnOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{"1", true}, Case{nullptr, false}, Case{"", false}, Case{"0", false},
                        Case{"1 ", false}, Case{" 1", false}, Case{"11", false},
                        Case{"true", false}}) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    ScopedLegacySwitch legacy(c.value);
    EXPECT_EQ(legacyDiagnosticsEnabled(), c.on);
  }
}

TEST(LegacyDiagnostics, PathJoinsAndCreatesTheFolder) {
  fixtures::TempDir temp;
  const std::string base = temp.path().string();
  struct Case {
    std::string outputDir;
    std::string expected;
  };
  // The trailing slash must make no difference to the join, and neither folder's parent exists
  // yet, so the whole chain has to be created.
  for (const Case& c : {Case{base + "/a/b/", base + "/a/b/scan_legacy_diagnostics/03.pcd"},
                        Case{base + "/c/d", base + "/c/d/scan_legacy_diagnostics/03.pcd"}}) {
    SCOPED_TRACE(c.outputDir);
    EXPECT_EQ(legacyDiagnosticPath(c.outputDir, "scan", "03.pcd"), c.expected);
    EXPECT_TRUE(fs::is_directory(fs::path(c.expected).parent_path()));
    EXPECT_FALSE(fs::exists(c.expected));
  }
}

TEST(LegacyDiagnostics, EmptyOutputDirIsTheWorkingDirectory) {
  fixtures::TempDir temp;
  // Declared after temp, so it is destroyed first, while the folder still exists.
  fixtures::ScopedWorkingDirectory cwd(temp.path());
  EXPECT_EQ(legacyDiagnosticPath("", "scan", "03.pcd"), "scan_legacy_diagnostics/03.pcd");
  EXPECT_TRUE(fs::is_directory(temp.path() / "scan_legacy_diagnostics"));
}

TEST(LegacyDiagnostics, FolderThatCannotBeCreatedThrows) {
  fixtures::TempDir temp;
  // The temporary stream closes at the end of this statement, leaving a plain file under which no
  // folder can be made.
  std::ofstream(temp.file("occupied")) << "a file, not a folder";
  EXPECT_THROW(legacyDiagnosticPath(temp.file("occupied"), "scan", "03.pcd"),
               fs::filesystem_error);
}

TEST(LegacyDiagnostics, SavesBinaryCloudAndReportsItWhenOn) {
  fixtures::TempDir temp;
  ScopedLegacySwitch legacy("1");
  const PointCloudPtr cloud(new PointCloud(sampleCloud()));
  testing::internal::CaptureStdout();
  saveLegacyDiagnosticCloud(cloud, temp.path().string() + "/", "scan", "03_gaussian_grid.pcd");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[legacy] 03_gaussian_grid.pcd: 6\n");

  const std::string path = temp.file("scan_legacy_diagnostics/03_gaussian_grid.pcd");
  EXPECT_NE(readText(path).find("DATA binary\n"), std::string::npos);
  const PointCloud back = readPcd(path);
  ASSERT_EQ(back.size(), cloud->size());
  for (std::size_t k = 0; k < back.size(); ++k) {
    EXPECT_EQ(back[k].x, (*cloud)[k].x);
    EXPECT_EQ(back[k].rgba, (*cloud)[k].rgba);
  }
}

TEST(LegacyDiagnostics, DoesNothingWhenOff) {
  fixtures::TempDir temp;
  ScopedLegacySwitch legacy("1 ");
  const PointCloudPtr cloud(new PointCloud(sampleCloud()));
  testing::internal::CaptureStdout();
  saveLegacyDiagnosticCloud(cloud, temp.path().string() + "/", "scan", "03_gaussian_grid.pcd");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(PcdWriting, BothFormsKeepFieldsShapeAndViewpoint) {
  fixtures::TempDir temp;
  const PointCloud cloud = sampleCloud();
  struct Case {
    const char* name;
    void (*write)(const std::string&, const PointCloud&);
    const char* dataLine;
  };
  for (const Case& c : {Case{"binary.pcd", writeCloudPcdBinary, "DATA binary\n"},
                        Case{"ascii.pcd", writeCloudPcdAscii, "DATA ascii\n"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = temp.file(c.name);
    c.write(path, cloud);
    const std::string text = readText(path);
    // VIEWPOINT holds the sensor origin 1 2 3 followed by the unrotated quaternion 1 0 0 0, w
    // first.
    for (const char* line : {"FIELDS x y z rgba\n", "WIDTH 3\n", "HEIGHT 2\n",
                             "VIEWPOINT 1 2 3 1 0 0 0\n", "POINTS 6\n", c.dataLine}) {
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    const PointCloud back = readPcd(path);
    ASSERT_EQ(back.size(), cloud.size());
    EXPECT_EQ(back.width, 3u);
    EXPECT_EQ(back.height, 2u);
    for (std::size_t k = 0; k < back.size(); ++k) {
      // Eight significant digits carry a float to within one part in 1e7.
      EXPECT_NEAR(back[k].x, cloud[k].x, 1e-7f * std::abs(cloud[k].x));
      EXPECT_NEAR(back[k].y, cloud[k].y, 1e-7f * std::abs(cloud[k].y));
      // Point 0 has z = 0, so its tolerance is 0 and the value must come back exactly.
      EXPECT_NEAR(back[k].z, cloud[k].z, 1e-7f * std::abs(cloud[k].z));
      EXPECT_EQ(back[k].rgba, cloud[k].rgba);
    }
  }
}

TEST(PcdWriting, AsciiUsesEightSignificantDigits) {
  fixtures::TempDir temp;
  const std::string path = temp.file("ascii.pcd");
  writeCloudPcdAscii(path, sampleCloud());
  const std::string text = readText(path);
  // "DATA ascii" and its newline are 11 characters long, so data begins at the first point.
  const std::string data = text.substr(text.find("DATA ascii\n") + 11);
  std::istringstream firstPoint(data.substr(0, data.find('\n')));
  std::vector<std::string> values;
  for (std::string value; firstPoint >> value;) values.push_back(value);
  // 0.123456789f rounds to 0.12345679 at eight digits, and the colour 0xFF000000 is written as the
  // unsigned integer 4278190080.
  EXPECT_EQ(values, (std::vector<std::string>{"0.12345679", "0.5", "0", "4278190080"}));
}

// While alive, writes past `bytes` fail with EFBIG, as on a disk that fills up.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Going past the limit raises SIGXFSZ, which ends the process by default. It is ignored before
    // the limit drops, so that the write returns an error instead.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit drops; the hard limit stays, so an unprivileged process can raise the
    // soft one again afterwards.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back first: with the signal handler restored before it, a write under the low
    // limit could still end the process.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

PointCloud largeCloud() {
  PointCloud cloud;
  // At 16 bytes for x, y, z and rgba, 2000 points take 32000 bytes in binary, far over the
  // 4096-byte limit used below.
  for (int k = 0; k < 2000; ++k) cloud.push_back(fixtures::makePoint(0.001f * k, 0.5f, 1.0f));
  return cloud;
}

struct Writer {
  const char* name;
  void (*write)(const std::string&, const PointCloud&);
};
const Writer kWriters[] = {{"binary.pcd", writeCloudPcdBinary}, {"ascii.pcd", writeCloudPcdAscii}};

TEST(PcdWriting, FailedWriteNamesTheSystemsReasonAndLeavesNothing) {
  fixtures::TempDir temp;
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    const std::string path = temp.file(w.name);
    std::string message;
    {
      // The limit covers any file the process writes, so it is lifted at the end of this block,
      // before the checks may print or log.
      const FileSizeLimit limit(4096);
      try {
        w.write(path, largeCloud());
      } catch (const std::runtime_error& error) {
        message = error.what();
      }
    }
    EXPECT_EQ(message, "cannot write " + path + ": File too large");
    // The streamed part runs only on failure, when the folder has at least one entry, so front()
    // is not called on an empty list.
    EXPECT_TRUE(fs::is_empty(temp.path())) << namesIn(temp.path()).front();
  }
}

TEST(PcdWriting, ReplacesASymlinkAndFollowsNoneAtTheOldTemporaryNames) {
  fixtures::TempDir temp;
  const std::string victim = temp.file("victim.txt");
  std::ofstream(victim) << "someone else's file\n";
  const std::string path = temp.file("scanglobalMeshingVariogramDistance0.pcd");
  // The names the writer once used: PATH.partial-<pid>-<counter>.
  for (int k = 0; k < 4; ++k) {
    fs::create_symlink(victim, path + ".partial-" + std::to_string(getpid()) + "-" +
                                   std::to_string(k));
  }
  // The target is a link too: opening it for writing would follow it and overwrite the victim, so
  // the writer has to replace the link itself.
  fs::create_symlink(victim, path);
  EXPECT_TRUE(writeCloudPcdAsciiReplacing(path, sampleCloud()));
  EXPECT_EQ(readText(victim), "someone else's file\n");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readPcd(path).size(), 6u);
  EXPECT_EQ(namesIn(temp.path()).size(), 6u);  // the file, the victim and the four links
}

TEST(PcdWriting, NewFileHasTheModeTheUmaskGives) {
  fixtures::TempDir temp;
  // umask can only be read by setting it, so the next call puts the old mask straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    w.write(temp.file(w.name), sampleCloud());
    struct stat status {};
    ASSERT_EQ(::stat(temp.file(w.name).c_str(), &status), 0);
    // With a umask of 022 this expects 0644. A temporary file made by mkstemp starts at 0600 and
    // would fail unless its mode were changed.
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
  }
}

// ---- The diagnostics sink ---------------------------------------------------

// Hands one of each kind to `sink` and returns the files that appeared under
// `folder`, subfolders as "folder/name".
std::vector<std::string> filesFrom(DiagnosticsSink& sink, const fs::path& folder) {
  SurfaceMesh triangle;
  triangle.make_triangle(Point3(0, 0, 0), Point3(1, 0, 0), Point3(0, 1, 0));
  const PointCloudPtr cloud(new PointCloud(sampleCloud()));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  sink.mesh("denseGrid.off", triangle);
  sink.keptPoints(*cloud);
  sink.distances(3, *cloud);
  sink.finishWrites();
  sink.stageCloud("03_gaussian_grid.pcd", cloud);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DiagnosticsSink, EachEntrySendsEachKindWhereItWentBefore) {
  struct Case {
    const char* name;
    bool legacy;        // the exported stages' sink, else the C entries'
    bool hostFolder;    // the C entries were given a folder
    bool saveClouds;
    const char* stageSwitch;
    std::vector<std::string> files;
  };
  // The lists are in byte order, as filesFrom sorts them: V comes before _, which comes before g.
  // With saving off, only the distances are written, and by a host sink only if it was given a
  // folder.
  const Case cases[] = {
      {"legacy", true, false, false, nullptr, {"scanglobalMeshingVariogramDistance3.pcd"}},
      {"legacySaving", true, false, true, "1",
       {"mesh_denseGrid.off", "scanVariogram.pcd", "scan_legacy_diagnostics/03_gaussian_grid.pcd",
        "scanglobalMeshingVariogramDistance3.pcd"}},
      {"host", false, false, false, nullptr, {}},
      {"hostSaving", false, false, true, "1",
       {"Variogram.pcd", "_legacy_diagnostics/03_gaussian_grid.pcd", "mesh_denseGrid.off"}},
      {"hostFolder", false, true, false, nullptr, {"out/globalMeshingVariogramDistance3.pcd"}},
      {"hostFolderSaving", false, true, true, "1",
       {"out/03_gaussian_grid.pcd", "out/Variogram.pcd", "out/denseGrid.off",
        "out/globalMeshingVariogramDistance3.pcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir temp;
    // Output written to a relative path then lands in the folder that is searched, and is noticed.
    fixtures::ScopedWorkingDirectory inside(temp.path());
    const std::string prefix = temp.path().string() + "/";
    fixtures::ScopedFileSettings settings(c.saveClouds, prefix, "mesh_");
    ScopedLegacySwitch legacy(c.stageSwitch);
    // A named string declared before the sink, so the pointer from c_str() stays valid for as long
    // as the sink exists.
    const std::string folder = prefix + "out";
    DiagnosticsSink sink = c.legacy ? DiagnosticsSink::legacy(prefix, "scan")
                                    : DiagnosticsSink::forHost(c.hostFolder ? folder.c_str()
                                                                            : nullptr);
    EXPECT_EQ(filesFrom(sink, temp.path()), c.files);
  }
}

TEST(DiagnosticsSink, TimingGoesToTheProcessTotalOnlyFromTheLegacySink) {
  // Earlier tests may have added to the process total, so the checks are relative to its current
  // value.
  const double before = parallelDistanceTime;
  DiagnosticsSink host = DiagnosticsSink::forHost(nullptr);
  EXPECT_EQ(host.addDistanceTime(5.0), 5.0);
  EXPECT_EQ(host.addDistanceTime(7.0), 12.0);
  EXPECT_EQ(parallelDistanceTime, before);
  DiagnosticsSink legacy = DiagnosticsSink::legacy();
  EXPECT_EQ(legacy.addDistanceTime(3.0), before + 3.0);
  EXPECT_EQ(parallelDistanceTime, before + 3.0);
  // With no sink there is no sum to add to, and the given time comes back alone.
  EXPECT_EQ(addDistanceTime(nullptr, 4.0), 4.0);
}

}  // namespace
