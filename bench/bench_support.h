// Helpers shared by the benchmark programs.
#ifndef KELVORA_BENCH_SUPPORT_H
#define KELVORA_BENCH_SUPPORT_H

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvora/kelvora.h"

namespace bench {

inline void discardProgressLine(int /*stream*/, const char* /*line*/, void* /*user*/) {}

// While alive, the library's progress lines (both streams, every thread) go
// nowhere, so they neither fill the table nor set the pace.
class QuietProgress {
 public:
  QuietProgress() { kv_set_progress_callback(discardProgressLine, nullptr); }
  ~QuietProgress() { kv_set_progress_callback(nullptr, nullptr); }
  QuietProgress(const QuietProgress&) = delete;
  QuietProgress& operator=(const QuietProgress&) = delete;
};

// Splits one iteration into named stages: lap() closes the current stage.
// The counters give each stage's mean time per iteration and its share.
class StageClock {
 public:
  explicit StageClock(std::vector<std::string> names)
      : names_(std::move(names)), seconds_(names_.size(), 0.0) {}

  void start() {
    stage_ = 0;
    lapStart_ = std::chrono::steady_clock::now();
  }

  void lap() {
    const auto now = std::chrono::steady_clock::now();
    seconds_.at(stage_++) += std::chrono::duration<double>(now - lapStart_).count();
    lapStart_ = now;
  }

  double seconds(std::size_t stage) const { return seconds_.at(stage); }

  double total() const {
    double sum = 0.0;
    for (double s : seconds_) sum += s;
    return sum;
  }

  void report(benchmark::State& state) const {
    const double iterations = static_cast<double>(state.iterations());
    for (std::size_t k = 0; k < names_.size(); ++k) {
      state.counters[names_[k] + "_ms"] = 1000.0 * seconds_[k] / iterations;
      state.counters[names_[k] + "_share"] = seconds_[k] / total();
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<double> seconds_;
  std::size_t stage_ = 0;
  std::chrono::steady_clock::time_point lapStart_;
};

inline double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench

#endif
