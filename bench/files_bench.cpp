/*
 * Times two scan readers on generated input held in memory. The same wavy square surface is
 * written either as text lines or as a zipped X3P archive. Each benchmark builds its input before
 * the timed loop, parses all of it in every iteration, and afterwards compares the last point
 * count with side x side.
 */
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/files/x3p_builder.h"
#include "files/scan_readers.h"

namespace {

double height(std::int64_t i, std::int64_t j) {
  return 0.02 * std::sin(0.05 * double(i)) + 0.01 * std::cos(0.03 * double(j));
}

// A square patch at 0.05 mm as six-column text, the layout scanners export.
std::string textScan(std::int64_t side) {
  std::string text = "# x y z nx ny nz\n";
  char line[128];
  for (std::int64_t j = 0; j < side; ++j) {
    for (std::int64_t i = 0; i < side; ++i) {
      // x varies fastest. Point i = 2, j = 1 is written as 0.10000 0.05000 with its height and a
      // fixed upward normal.
      std::snprintf(line, sizeof line, "%.5f %.5f %.6f 0 0 1\n", 0.05 * double(i),
                    0.05 * double(j), height(i, j));
      text += line;
    }
  }
  return text;
}

void BM_TextScan(benchmark::State& state) {
  const std::int64_t side = state.range(0);
  const std::string text = textScan(side);
  std::uint64_t points = 0;
  for (auto _ : state) {
    std::istringstream in(text);
    points = kelvora::detail::readTextScan(in, "bench.txt").count();
  }
  // The header line must not count as a point: side 300 has to give exactly 90000.
  if (points != std::uint64_t(side * side)) state.SkipWithError("wrong point count");
  state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
  state.counters["points"] = double(points);
}
BENCHMARK(BM_TextScan)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

// A float32 X3P height map, deflated as the writers do.
std::string x3pScan(std::int64_t side) {
  x3p::Grid grid;
  grid.sizeX = std::uint64_t(side);
  grid.sizeY = std::uint64_t(side);
  grid.dataType = "F";
  std::vector<double> heights;
  heights.reserve(std::size_t(side * side));
  for (std::int64_t j = 0; j < side; ++j) {
    // The factor 1e-3 turns the millimetre heights of the text scan into the metres X3P uses. Rows
    // follow one another with i fastest, sizeX values to a row.
    for (std::int64_t i = 0; i < side; ++i) heights.push_back(1e-3 * height(i, j));
  }
  return x3p::zipArchive({{"main.xml", x3p::mainXml(grid)},
                          {"bindata/data.bin", x3p::heights("F", heights)}});
}

void BM_X3pScan(benchmark::State& state) {
  const std::int64_t side = state.range(0);
  const std::string archive = x3pScan(side);
  std::uint64_t points = 0;
  for (auto _ : state) {
    points =
        kelvora::detail::readX3pScanBuffer(archive.data(), archive.size(), "bench.x3p").count();
  }
  if (points != std::uint64_t(side * side)) state.SkipWithError("wrong point count");
  state.counters["points"] = double(points);
  // points covers one pass, so it is multiplied by the iterations before kIsRate divides by the
  // elapsed time.
  state.counters["points_per_second"] =
      benchmark::Counter(double(points) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X3pScan)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
