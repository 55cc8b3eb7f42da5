// Helpers shared by the benchmark programs.
#ifndef KELVORA_BENCH_SUPPORT_H
#define KELVORA_BENCH_SUPPORT_H

#include <sys/resource.h>

#include <iostream>
#include <sstream>

namespace bench {

// The stages report progress on standard output; keep it out of the table.
class SilencedStdout {
 public:
  SilencedStdout() : previous_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~SilencedStdout() { std::cout.rdbuf(previous_); }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  std::ostringstream sink_;
  std::streambuf* previous_;
};

inline double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench

#endif
