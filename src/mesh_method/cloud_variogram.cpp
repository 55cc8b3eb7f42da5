#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pcl/kdtree/kdtree_flann.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include "common/memory_limits.h"
#include "common/progress.h"
#include "common/scratch_array.h"
#include "kelvora/variogram.h"
#include "mesh_method/lag_values.h"
#include "mesh_method/mesh_method.h"

// Neighbours are found without a sorted kd-tree search. Sorting only fixed the
// order in which a point's pairs are added up (and which result was dropped as
// "the point itself"); the neighbour set is what matters. A bucket grid with
// cells a little larger than the search range finds exactly the points the
// kd-tree's radius search finds, because it applies the same test: the squared
// distance in single precision (coordinates differenced query minus point and
// squared terms added x, y, z in this order, as FLANN's L2_Simple does) must be
// strictly below the squared radius, which PCL forms in double precision from
// the single-precision radius and rounds to single precision.

namespace {

using Index = std::int64_t;
using kelvora::detail::scratchArray;

constexpr const char* kStage = "Kelvora calcVariogramFromPCParallel: ";

// Along one axis the grid may not have more cells than this; a cloud whose
// extent is larger (a far outlier, a range far below the point spacing) is
// searched with the kd-tree instead. Keeping the cell coordinates this small
// also keeps their rounding error far below the cell margin.
constexpr double kMaxCellsPerAxis = 1048576.0;  // 2^20

// Cells are this much larger than the range: a pair that passes the
// single-precision distance test can be up to a few units in the last place of
// a float farther apart than the range, and must still lie in adjacent cells.
constexpr double kCellMargin = 1.0 + 1.0 / 65536.0;

// Scratch bytes per point besides the two tables: the sort keys, the
// coordinate, value and index copies, the cell of each point.
constexpr double kGridBytesPerPoint = 64.0;

// Sum and count tables: the result's pair and the grid's pair in sorted order.
constexpr double kTableCopies = 4.0;

// Copies of a row that each task accumulates into (see RowBanks).
constexpr int kBanks = 4;

void checkArguments(const PointCloudPtr& cloud, const std::vector<double>& values,
                    const std::vector<double>& variogram, const std::vector<double>& sumVec,
                    const std::vector<double>& CtrVec, int lagCount, double lagWidth) {
  // A negative class count gives no table columns, yet the search with the
  // negated range would still find pairs and write into them.
  if (lagCount < 0) {
    throw std::length_error(std::string(kStage) + "lagCount must not be negative, got " +
                            std::to_string(lagCount));
  }
  // The lag class floor(d / lagWidth) is meaningless (and its conversion to an
  // integer undefined) unless lagWidth is a positive finite length.
  if (lagCount > 0 && !(lagWidth > 0.0 && std::isfinite(lagWidth))) {
    throw std::invalid_argument(std::string(kStage) +
                                "lagWidth must be a positive finite length, got " +
                                std::to_string(lagWidth) + " m for " + std::to_string(lagCount) +
                                " lag classes");
  }
  if (!cloud) throw std::invalid_argument(std::string(kStage) + "no cloud was given");
  const std::size_t n = cloud->size();
  // Neighbour positions are 32-bit, as in PCL's kd-tree.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error(std::string(kStage) + "a cloud of " + std::to_string(n) +
                            " points is more than the neighbour search can index");
  }
  if (values.size() < n) {
    throw std::invalid_argument(std::string(kStage) + "the cloud has " + std::to_string(n) +
                                " points but only " + std::to_string(values.size()) +
                                " values were given");
  }
  const double columns = static_cast<double>(lagCount) + 1.0;
  const double tasks = static_cast<double>(tbb::this_task_arena::max_concurrency());
  const double bytes =
      static_cast<double>(n) * (kTableCopies * columns * sizeof(double) + sizeof(double) +
                                kGridBytesPerPoint) +
      tasks * (2.0 * kBanks * columns * sizeof(double) +
               static_cast<double>(n) * (sizeof(float) + sizeof(std::int32_t)));
  if (!kelvora::detail::fitsInMemory(bytes)) {
    throw std::length_error(std::string(kStage) + kelvora::detail::notEnoughMemoryText(
                                "the work tables of " + std::to_string(n) + " points by " +
                                    std::to_string(lagCount) + " lag classes",
                                bytes));
  }
  const std::size_t need = static_cast<std::size_t>(lagCount);
  const std::pair<const char*, std::size_t> outputs[] = {
      {"variogram", variogram.size()}, {"sumVec", sumVec.size()}, {"CtrVec", CtrVec.size()}};
  for (const auto& [name, size] : outputs) {
    if (size < need) {
      throw std::invalid_argument(std::string(kStage) + name + " holds " + std::to_string(size) +
                                  " elements, fewer than the " + std::to_string(lagCount) +
                                  " lag classes");
    }
  }
}

inline bool finitePoint(const pcl::PointXYZRGBA& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// One point's row of the work tables: class sums and pair counts, lagCount + 1
// columns (the last collects pairs whose class rounds up to lagCount).
struct Row {
  double* sums;
  double* counts;
};

// Lag class of a neighbour at single-precision distance d: floor(d / lagWidth)
// in double precision, or lagCount for a pair whose class rounds up to
// lagCount or beyond (d stays below the single-precision range, so only that
// rounding can lift it there).
struct LagRule {
  double lagWidth;
  double inverse;  // 1 / lagWidth
  Index lagCount;

  // The product with the inverse stands in for the division, whose latency
  // would otherwise bound the pair loop. Both quotients lie within a few units
  // in the last place of the exact one, so their floors can differ only when
  // the product lies next to an integer (or is not a number); there the
  // division decides.
  Index classOf(float d) const {
    const double t = static_cast<double>(d) * inverse;
    double q = std::floor(t);
    const double margin = t * 1e-12;
    if (!(t - q >= margin && (q + 1.0) - t >= margin)) {
      q = std::floor(static_cast<double>(d) / lagWidth);
    }
    return q < static_cast<double>(lagCount) ? static_cast<Index>(q) : lagCount;
  }

#if defined(__SSE4_1__)
  // classOf for four distances at once, with the same arithmetic lane by
  // lane; lanes whose product lies next to an integer are left to classOf.
  __m128i classesOf(__m128 d) const {
    const __m128d scale = _mm_set1_pd(inverse);
    const __m128d tiny = _mm_set1_pd(1e-12);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d top = _mm_set1_pd(static_cast<double>(lagCount));
    __m128i halves[2];
    bool exact = true;
    for (int h = 0; h < 2; ++h) {
      const __m128d t = _mm_mul_pd(_mm_cvtps_pd(h == 0 ? d : _mm_movehl_ps(d, d)), scale);
      const __m128d q = _mm_floor_pd(t);
      const __m128d margin = _mm_mul_pd(t, tiny);
      const __m128d clear = _mm_and_pd(_mm_cmpge_pd(_mm_sub_pd(t, q), margin),
                                       _mm_cmpge_pd(_mm_sub_pd(_mm_add_pd(q, one), t), margin));
      exact = exact && _mm_movemask_pd(clear) == 3;
      halves[h] = _mm_cvttpd_epi32(_mm_min_pd(q, top));
    }
    if (exact) return _mm_unpacklo_epi64(halves[0], halves[1]);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, d);
    return _mm_setr_epi32(static_cast<std::int32_t>(classOf(lanes[0])),
                          static_cast<std::int32_t>(classOf(lanes[1])),
                          static_cast<std::int32_t>(classOf(lanes[2])),
                          static_cast<std::int32_t>(classOf(lanes[3])));
  }
#endif
};

// A class's sum and pair count side by side, so that adding a pair to a row
// touches one cache line.
struct ClassTotal {
  double sum;
  double count;
};

// Contribution of one pair to its class sum: the squared height difference
// in micrometres. It is the same from either end of the pair.
inline double squaredDifference(double hi, double hj) {
  const double h = (hi - hj) * 1000.0;
  return h * h;
}

// A point's pairs are added into kBanks copies of its row, taken in turn by
// candidate position, so that consecutive pairs of one class do not wait for
// each other's additions. The copies are added up in bank order when the point
// is done, so the sums depend only on the candidate order.
class RowBanks {
 public:
  explicit RowBanks(std::size_t columns)
      : columns_(columns), data_(2 * kBanks * columns, 0.0) {}

  void clear() { std::fill(data_.begin(), data_.end(), 0.0); }

  void add(int bank, Index c, double squared) {
    double* sums = data_.data() + static_cast<std::size_t>(bank) * columns_;
    double* counts = sums + kBanks * columns_;
    sums[c] += squared;
    counts[c] += 1.0;
  }

  // The banks' total for class c: its sum and its pair count.
  std::pair<double, double> total(std::size_t c) const {
    const double* sums = data_.data();
    const double* counts = sums + kBanks * columns_;
    double s = sums[c];
    double k = counts[c];
    for (int b = 1; b < kBanks; ++b) {
      s += sums[b * columns_ + c];
      k += counts[b * columns_ + c];
    }
    return {s, k};
  }

 private:
  std::size_t columns_;
  std::vector<double> data_;
};

// Mean over the classes with pairs of the square root of their semivariance.
inline double pointValue(const Row& row, int lagCount) {
  double total = 0.0;
  int used = 0;
  for (int l = 0; l < lagCount; ++l) {
    if (row.counts[l] > 0.0) {
      total += kelvora::detail::lagValue(row.sums[l], row.counts[l]);
      ++used;
    }
  }
  return used > 0 ? total / used : std::numeric_limits<double>::quiet_NaN();
}

// The points sorted by bucket (x fastest, then y, then z), as separate arrays.
// Points with a non-finite coordinate come last and belong to no bucket: the
// kd-tree's distance test never accepts them, as neighbours or as queries.
//
// Each pair is met once, from the point that comes first in sorted order: a
// point looks at the points after it in its own bucket and at the 13 of its
// bucket's 26 neighbours whose keys are higher. Buckets next to each other
// along x are next to each other in the sorted order, so those neighbours are
// five spans: the rest of the point's own x-row up to the end of the next
// bucket along x, and the rows (dy, dz) = (+1, 0), (-1, +1), (0, +1), (+1, +1)
// from x - 1 to x + 1.
struct BucketGrid {
  std::vector<float> x, y, z;
  std::vector<double> value;
  std::vector<Index> id;  // cloud index of each sorted point
  // Bucket b holds the sorted points [begin[b], begin[b + 1]); the last entry
  // ends the bucketed points.
  std::vector<Index> begin;
  std::vector<Index> ownRowEnd;  // end of the span of bucket b's own x-row
  std::vector<int> colour;       // see kColours
  // The other forward spans of bucket b: [spanOffset[b], spanOffset[b + 1]).
  std::vector<Index> spanOffset;
  std::vector<std::pair<Index, Index>> spans;
  Index maxCandidates = 0;  // most points in the forward spans of one bucket
};

// A bucket's task adds to the rows of its own points and of the points in its
// forward neighbours: cells -1..+1 away along x and y and 0..+1 along z.
// Buckets whose cell coordinates agree modulo 3 along x and y and modulo 2
// along z are farther apart than that, so no two buckets of one colour share a
// row. Colours run one after another in a fixed order, so every row receives
// its additions in an order that does not depend on the number of threads.
constexpr int kColours = 3 * 3 * 2;

// Builds the grid for cells of `cell` metres; false when the cloud's extent
// spans more cells along an axis than the grid takes.
bool buildBucketGrid(const PointCloud& cloud, const std::vector<double>& values, double cell,
                     BucketGrid& grid) {
  const Index n = static_cast<Index>(cloud.size());
  double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity()};
  double hi[3] = {-lo[0], -lo[1], -lo[2]};
  for (const auto& p : cloud.points) {
    if (!finitePoint(p)) continue;
    const double c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  // An infinite cell (an infinite range) puts every point into one bucket.
  const double inverse = 1.0 / cell;
  Index cells[3] = {1, 1, 1};
  for (int a = 0; a < 3; ++a) {
    if (!(lo[a] <= hi[a])) continue;  // no finite point
    const double span = std::floor((hi[a] - lo[a]) * inverse) + 1.0;
    if (!(span <= kMaxCellsPerAxis)) return false;
    cells[a] = static_cast<Index>(span);
  }

  // (bucket key, cloud index); keys of points without a bucket sort last.
  std::vector<std::pair<std::uint64_t, Index>> order(static_cast<std::size_t>(n));
  constexpr std::uint64_t kNoBucket = std::numeric_limits<std::uint64_t>::max();
  auto coordinate = [&](double v, int a) {
    return std::min(static_cast<Index>(std::floor((v - lo[a]) * inverse)), cells[a] - 1);
  };
  tbb::parallel_for(tbb::blocked_range<Index>(0, n), [&](const tbb::blocked_range<Index>& r) {
    for (Index i = r.begin(); i != r.end(); ++i) {
      const auto& p = cloud.points[static_cast<std::size_t>(i)];
      std::uint64_t key = kNoBucket;
      if (finitePoint(p)) {
        const Index cx = coordinate(p.x, 0);
        const Index cy = coordinate(p.y, 1);
        const Index cz = coordinate(p.z, 2);
        key = static_cast<std::uint64_t>(cx + cells[0] * (cy + cells[1] * cz));
      }
      order[static_cast<std::size_t>(i)] = {key, i};
    }
  });
  // Keys with indices are all distinct, so the order is unique.
  tbb::parallel_sort(order.begin(), order.end());

  const std::size_t count = static_cast<std::size_t>(n);
  grid.x.resize(count);
  grid.y.resize(count);
  grid.z.resize(count);
  grid.value.resize(count);
  grid.id.resize(count);
  std::vector<std::uint64_t> bucketKey;
  grid.begin.clear();
  Index bucketed = 0;  // points in buckets; they come first
  for (std::size_t k = 0; k < count; ++k) {
    const auto [key, i] = order[k];
    const auto& p = cloud.points[static_cast<std::size_t>(i)];
    grid.x[k] = p.x;
    grid.y[k] = p.y;
    grid.z[k] = p.z;
    grid.value[k] = values[static_cast<std::size_t>(i)];
    grid.id[k] = i;
    if (key == kNoBucket) continue;
    bucketed = static_cast<Index>(k) + 1;
    if (bucketKey.empty() || bucketKey.back() != key) {
      bucketKey.push_back(key);
      grid.begin.push_back(static_cast<Index>(k));
    }
  }
  const std::size_t buckets = bucketKey.size();
  grid.begin.push_back(bucketed);  // end of the last bucket

  grid.ownRowEnd.assign(buckets, 0);
  grid.colour.assign(buckets, 0);
  grid.spanOffset.assign(buckets + 1, 0);
  constexpr Index kForwardRows[4][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};  // (dy, dz)
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::uint64_t key = bucketKey[b];
    const Index cx = static_cast<Index>(key % static_cast<std::uint64_t>(cells[0]));
    const Index rest = static_cast<Index>(key / static_cast<std::uint64_t>(cells[0]));
    const Index cy = rest % cells[1];
    const Index cz = rest / cells[1];
    grid.colour[b] = static_cast<int>(cx % 3 + 3 * (cy % 3) + 9 * (cz % 2));
    const bool nextAlongX = cx + 1 < cells[0] && b + 1 < buckets && bucketKey[b + 1] == key + 1;
    grid.ownRowEnd[b] = grid.begin[nextAlongX ? b + 2 : b + 1];
    Index candidates = grid.ownRowEnd[b] - grid.begin[b];
    for (const auto& [dy, dz] : kForwardRows) {
      if (cz + dz >= cells[2] || cy + dy < 0 || cy + dy >= cells[1]) continue;
      const Index row = cells[0] * ((cy + dy) + cells[1] * (cz + dz));
      const auto first = static_cast<std::uint64_t>(row + std::max<Index>(cx - 1, 0));
      const auto last = static_cast<std::uint64_t>(row + std::min<Index>(cx + 1, cells[0] - 1));
      const auto from = std::lower_bound(bucketKey.begin(), bucketKey.end(), first);
      const auto to = std::upper_bound(from, bucketKey.end(), last);
      if (from == to) continue;
      const Index spanBegin = grid.begin[static_cast<std::size_t>(from - bucketKey.begin())];
      const Index spanEnd = grid.begin[static_cast<std::size_t>(to - bucketKey.begin())];
      grid.spans.emplace_back(spanBegin, spanEnd);
      candidates += spanEnd - spanBegin;
    }
    grid.spanOffset[b + 1] = static_cast<Index>(grid.spans.size());
    grid.maxCandidates = std::max(grid.maxCandidates, candidates);
  }
  return true;
}

#if defined(__SSE4_1__)
// Byte shuffles that move the 32-bit lanes selected by a 4-bit mask to the
// front, in lane order.
struct PackTable {
  std::uint8_t shuffle[16][16];
};

constexpr PackTable makePackTable() {
  PackTable t{};
  for (int mask = 0; mask < 16; ++mask) {
    int out = 0;
    for (int lane = 0; lane < 4; ++lane) {
      if ((mask >> lane) & 1) {
        for (int byte = 0; byte < 4; ++byte) {
          t.shuffle[mask][4 * out + byte] = static_cast<std::uint8_t>(4 * lane + byte);
        }
        ++out;
      }
    }
    for (int byte = 4 * out; byte < 16; ++byte) t.shuffle[mask][byte] = 0x80;
  }
  return t;
}

alignas(16) constexpr PackTable kPackTable = makePackTable();
#endif

// Appends to (classes, positions) every point of the span [begin, end) whose
// squared distance from sorted point k passes the kd-tree's test, with the lag
// class of its single-precision distance; returns the new count. The buffers
// need three slots of slack beyond the span. Which candidates pass is decided
// without a branch: about a third of them do, in no predictable pattern.
Index collectNeighbours(const BucketGrid& g, Index k, Index begin, Index end, float r2,
                        const LagRule& rule, std::int32_t* classes, std::int32_t* positions,
                        Index count) {
  const float qx = g.x[static_cast<std::size_t>(k)];
  const float qy = g.y[static_cast<std::size_t>(k)];
  const float qz = g.z[static_cast<std::size_t>(k)];
  const float* xs = g.x.data();
  const float* ys = g.y.data();
  const float* zs = g.z.data();
  Index j = begin;
#if defined(__SSE4_1__)
  // Four candidates at a time. The vector operations are the scalar ones lane
  // by lane (IEEE single precision, correctly rounded square root, no fused
  // multiply-add), so the test and the distances are bit for bit those of the
  // scalar loop.
  const __m128 vx = _mm_set1_ps(qx);
  const __m128 vy = _mm_set1_ps(qy);
  const __m128 vz = _mm_set1_ps(qz);
  const __m128 vr = _mm_set1_ps(r2);
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  for (; j + 4 <= end; j += 4) {
    const __m128 dx = _mm_sub_ps(vx, _mm_loadu_ps(xs + j));
    const __m128 dy = _mm_sub_ps(vy, _mm_loadu_ps(ys + j));
    const __m128 dz = _mm_sub_ps(vz, _mm_loadu_ps(zs + j));
    __m128 s = _mm_mul_ps(dx, dx);
    s = _mm_add_ps(s, _mm_mul_ps(dy, dy));
    s = _mm_add_ps(s, _mm_mul_ps(dz, dz));
    const int mask = _mm_movemask_ps(_mm_cmplt_ps(s, vr));
    if (mask == 0) continue;
    const __m128i shuffle =
        _mm_load_si128(reinterpret_cast<const __m128i*>(kPackTable.shuffle[mask]));
    // Lanes that fail the test are out of range; their classes are not used.
    const __m128i c = rule.classesOf(_mm_sqrt_ps(_mm_min_ps(s, vr)));
    const __m128i at = _mm_add_epi32(_mm_set1_epi32(static_cast<std::int32_t>(j)), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(classes + count), _mm_shuffle_epi8(c, shuffle));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(positions + count), _mm_shuffle_epi8(at, shuffle));
    count += __builtin_popcount(static_cast<unsigned>(mask));
  }
#endif
  for (; j < end; ++j) {
    const float dx = qx - xs[j];
    const float dy = qy - ys[j];
    const float dz = qz - zs[j];
    float s = dx * dx;
    s += dy * dy;
    s += dz * dz;
    if (!(s < r2)) continue;
    classes[count] = static_cast<std::int32_t>(rule.classOf(std::sqrt(s)));
    positions[count] = static_cast<std::int32_t>(j);
    ++count;
  }
  return count;
}

// Fills rows and per-point values through the bucket grid; false when the
// cloud does not suit it.
bool gridSearch(const PointCloud& cloud, const std::vector<double>& values, float range,
                float r2, const LagRule& rule, double* sums, double* counts,
                double* pointValues) {
  BucketGrid g;
  if (!buildBucketGrid(cloud, values, static_cast<double>(range) * kCellMargin, g)) return false;
  const std::size_t n = cloud.size();
  const std::size_t columns = static_cast<std::size_t>(rule.lagCount) + 1;
  // Rows by sorted position while the pairs are added: a bucket's rows and
  // its neighbours' rows lie close together.
  const auto sorted = scratchArray<ClassTotal>(n * columns);
  std::fill(sorted.get(), sorted.get() + n * columns, ClassTotal{});
  auto sortedRow = [&](Index k) { return sorted.get() + static_cast<std::size_t>(k) * columns; };

  std::vector<std::vector<std::size_t>> bucketsOfColour(kColours);
  for (std::size_t b = 0; b < g.colour.size(); ++b) bucketsOfColour[g.colour[b]].push_back(b);
  const std::size_t capacity = static_cast<std::size_t>(g.maxCandidates) + 4;
  for (const std::vector<std::size_t>& buckets : bucketsOfColour) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, buckets.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          RowBanks banks(columns);
          std::vector<std::int32_t> classes(capacity);
          std::vector<std::int32_t> positions(capacity);
          for (std::size_t t = r.begin(); t != r.end(); ++t) {
            const std::size_t b = buckets[t];
            for (Index k = g.begin[b]; k != g.begin[b + 1]; ++k) {
              Index found = collectNeighbours(g, k, k + 1, g.ownRowEnd[b], r2, rule,
                                              classes.data(), positions.data(), 0);
              for (Index s = g.spanOffset[b]; s != g.spanOffset[b + 1]; ++s) {
                const auto [begin, end] = g.spans[static_cast<std::size_t>(s)];
                found = collectNeighbours(g, k, begin, end, r2, rule, classes.data(),
                                          positions.data(), found);
              }
              banks.clear();
              const double qv = g.value[static_cast<std::size_t>(k)];
              for (Index p = 0; p < found; ++p) {
                const Index j = positions[static_cast<std::size_t>(p)];
                const std::size_t c = static_cast<std::size_t>(classes[static_cast<std::size_t>(p)]);
                const double squared = squaredDifference(qv, g.value[static_cast<std::size_t>(j)]);
                banks.add(static_cast<int>(p % kBanks), c, squared);
                ClassTotal& other = sortedRow(j)[c];
                other.sum += squared;
                other.count += 1.0;
              }
              ClassTotal* own = sortedRow(k);
              for (std::size_t c = 0; c < columns; ++c) {
                const auto [sum, count] = banks.total(c);
                own[c].sum += sum;
                own[c].count += count;
              }
            }
          }
        },
        tbb::simple_partitioner());
  }

  // Back to the cloud's order. Points without a bucket keep empty rows.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) {
      const std::size_t i = static_cast<std::size_t>(g.id[k]);
      const ClassTotal* from = sortedRow(static_cast<Index>(k));
      const Row row{sums + i * columns, counts + i * columns};
      for (std::size_t c = 0; c < columns; ++c) {
        row.sums[c] = from[c].sum;
        row.counts[c] = from[c].count;
      }
      pointValues[i] = pointValue(row, static_cast<int>(rule.lagCount));
    }
  });
  return true;
}

// The same through PCL's kd-tree without sorting, for clouds too spread out
// for the grid. Non-finite points are kept out of the tree, as the grid keeps
// them out of its buckets.
void treeSearch(const PointCloudPtr& cloud, const std::vector<double>& values, float range,
                const LagRule& rule, double* sums, double* counts, double* pointValues) {
  const Index n = static_cast<Index>(cloud->size());
  auto finite = std::make_shared<pcl::Indices>();
  for (Index i = 0; i < n; ++i) {
    if (finitePoint(cloud->points[static_cast<std::size_t>(i)])) {
      finite->push_back(static_cast<pcl::index_t>(i));
    }
  }
  pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree(false);
  if (!finite->empty()) tree.setInputCloud(cloud, finite);
  const std::size_t columns = static_cast<std::size_t>(rule.lagCount) + 1;
  tbb::parallel_for(tbb::blocked_range<Index>(0, n), [&](const tbb::blocked_range<Index>& r) {
    pcl::Indices neighbours;
    std::vector<float> squared;
    RowBanks banks(columns);
    for (Index k = r.begin(); k != r.end(); ++k) {
      const std::size_t i = static_cast<std::size_t>(k);
      banks.clear();
      const auto& p = cloud->points[i];
      if (!finite->empty() && finitePoint(p)) {
        tree.radiusSearch(p, static_cast<double>(range), neighbours, squared);
        for (std::size_t t = 0; t < neighbours.size(); ++t) {
          const std::size_t j = static_cast<std::size_t>(neighbours[t]);
          if (j == i) continue;
          banks.add(static_cast<int>(t % kBanks), rule.classOf(std::sqrt(squared[t])),
                    squaredDifference(values[i], values[j]));
        }
      }
      const Row row{sums + i * columns, counts + i * columns};
      for (std::size_t c = 0; c < columns; ++c) {
        std::tie(row.sums[c], row.counts[c]) = banks.total(c);
      }
      pointValues[i] = pointValue(row, static_cast<int>(rule.lagCount));
    }
  });
}

}  // namespace

// Where the pair search is open, it deviates from a sorted kd-tree search
// deliberately: the point itself is skipped by its index rather than as the
// first (nearest) result, so a duplicate point is a neighbour at distance 0
// instead of standing in for the point; a pair's distance and squared height
// difference are the same from both ends, so each pair is computed once and
// added to both rows, and a point's pairs are added up in a fixed order that is
// not distance order, so per-point sums may differ from distance order in the
// last bits, while the class totals are still added up in point order.
double kelvora::detail::globalHeightVariogram(
    std::vector<double>& pointVariogram, const PointCloudPtr& cloud, std::vector<double> values,
    std::vector<double>& variogram, std::vector<double>& sumVec, std::vector<double>& CtrVec,
    int lagCount, double lagWidth) {
  std::ostream& out = kelvora::detail::progressOut();
  out << "calcVariogramFromPCParallel start" << std::endl;
  checkArguments(cloud, values, variogram, sumVec, CtrVec, lagCount, lagWidth);

  const std::size_t n = cloud->size();
  const std::size_t columns = static_cast<std::size_t>(lagCount) + 1;
  const auto sums = scratchArray<double>(n * columns);
  const auto counts = scratchArray<double>(n * columns);
  std::vector<double> pointValues(n, 0.0);

  // The range the search receives, and the squared radius its test uses.
  const float range = static_cast<float>(lagCount * lagWidth);
  const float r2 = static_cast<float>(static_cast<double>(range) * static_cast<double>(range));
  if (n > 0) {
    if (!(r2 > 0.0f)) {
      // No distance is below a squared radius of zero: every row stays empty.
      std::fill(sums.get(), sums.get() + n * columns, 0.0);
      std::fill(counts.get(), counts.get() + n * columns, 0.0);
      std::fill(pointValues.begin(), pointValues.end(), std::numeric_limits<double>::quiet_NaN());
    } else {
      const LagRule rule{lagWidth, 1.0 / lagWidth, lagCount};
      if (!gridSearch(*cloud, values, range, r2, rule, sums.get(), counts.get(),
                      pointValues.data())) {
        treeSearch(cloud, values, range, rule, sums.get(), counts.get(), pointValues.data());
      }
    }
  }

  // Class totals on this thread, point by point in index order.
  const std::size_t classes = static_cast<std::size_t>(lagCount);
  std::vector<double> classSums(classes, 0.0);
  std::vector<double> classCounts(classes, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* s = sums.get() + i * columns;
    const double* c = counts.get() + i * columns;
    for (std::size_t l = 0; l < classes; ++l) {
      classSums[l] += s[l];
      classCounts[l] += c[l];
    }
  }

  double total = 0.0;
  for (std::size_t l = 0; l < classes; ++l) {
    sumVec[l] = classSums[l];
    CtrVec[l] = classCounts[l];
    variogram[l] = 0.0;
    if (CtrVec[l] > 0.0) {
      variogram[l] = kelvora::detail::lagValue(sumVec[l], CtrVec[l]);
      out.precision(6);
      out << "var[" << l << "] = " << variogram[l] << std::endl;
      total += variogram[l];
    } else {
      out << "Warning: no point pairs were found for: " << l << std::endl;
    }
  }
  pointVariogram = std::move(pointValues);
  return lagCount > 0 ? total / lagCount : std::numeric_limits<double>::quiet_NaN();
}

double calcVariogramFromPCParallel(std::vector<double>& pointVariogram, const PointCloudPtr& cloud,
                                   std::vector<double> values, std::vector<double>& variogram,
                                   std::vector<double>& sumVec, std::vector<double>& CtrVec,
                                   int lagCount, double lagWidth) {
  return kelvora::detail::globalHeightVariogram(pointVariogram, cloud, std::move(values), variogram,
                                                sumVec, CtrVec, lagCount, lagWidth);
}
