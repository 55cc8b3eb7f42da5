// Generated inputs shared by the C++ suites: fixed formulas or fixed seeds only.
#ifndef KELVORA_TESTS_FIXTURES_H
#define KELVORA_TESTS_FIXTURES_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kelvora/types.h"

namespace fixtures {

// A C record with every byte set to `byte`: a call that must fill or zero the
// record cannot pass by leaving it alone.
template <class Record>
Record filledWith(unsigned char byte) {
  Record record;
  std::memset(&record, byte, sizeof record);
  return record;
}

template <class Record>
bool allBytesZero(const Record& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  return std::all_of(bytes, bytes + sizeof record, [](unsigned char b) { return b == 0; });
}

inline pcl::PointXYZRGBA makePoint(float x, float y, float z) { return makeCloudPoint(x, y, z); }

// Organised nx x ny grid, cell (i, j) at x = i * step, y = j * step,
// z = height(x, y).
inline PointCloudPtr makeGrid(int nx, int ny, double step,
                              const std::function<double(double, double)>& height) {
  PointCloudPtr cloud(new PointCloud);
  cloud->points.reserve(static_cast<size_t>(nx) * ny);
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const double x = i * step;
      const double y = j * step;
      cloud->points.push_back(makePoint(static_cast<float>(x), static_cast<float>(y),
                                        static_cast<float>(height(x, y))));
    }
  }
  cloud->width = static_cast<std::uint32_t>(nx);
  cloud->height = static_cast<std::uint32_t>(ny);
  cloud->is_dense = false;
  return cloud;
}

inline PointCloudPtr flatGrid(int nx, int ny, double step, double z = 0.0) {
  return makeGrid(nx, ny, step, [z](double, double) { return z; });
}

inline PointCloudPtr tiltedPlaneGrid(int nx, int ny, double step, double a, double b,
                                     double c = 0.0) {
  return makeGrid(nx, ny, step, [=](double x, double y) { return a * x + b * y + c; });
}

// Sinusoid along x: Sa = 2A/pi, Sq = A/sqrt(2) over whole periods.
inline PointCloudPtr sinusoidGrid(int nx, int ny, double step, double amplitude,
                                  double wavelength) {
  return makeGrid(nx, ny, step, [=](double x, double) {
    return amplitude * std::sin(2.0 * M_PI * x / wavelength);
  });
}

// Unorganised cloud sampled from a height function on a jittered lattice,
// rotated so the surface is tilted by `tiltRadians` about the y axis.
inline PointCloudPtr scatteredSurface(int nx, int ny, double step,
                                      const std::function<double(double, double)>& height,
                                      double tiltRadians = 0.0, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.25 * step, 0.25 * step);
  PointCloudPtr cloud(new PointCloud);
  const double c = std::cos(tiltRadians), s = std::sin(tiltRadians);
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const double x = i * step + jitter(rng);
      const double y = j * step + jitter(rng);
      const double z = height(x, y);
      cloud->points.push_back(makePoint(static_cast<float>(c * x + s * z), static_cast<float>(y),
                                        static_cast<float>(-s * x + c * z)));
    }
  }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  cloud->is_dense = true;
  return cloud;
}

// Names the instances of a parameterised suite after the `name` member of
// their case.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& instance) const {
    return instance.param.name;
  }
};

// A fresh folder per test under the system temp directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("kelvora_") + (info ? info->test_suite_name() : "suite") +
                       "_" + (info ? info->name() : "test");
    for (char& ch : name) {
      if (ch == '/') ch = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& to)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace fixtures

#endif
