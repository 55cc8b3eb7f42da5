#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/memory_limits.h"
#include "common/scratch_array.h"
#include "common/length_text.h"
#include "common/progress.h"
#include "grid/grid_trace.h"
#include "kelvora/grid.h"

namespace {

using Index = std::int64_t;
using kelvora::detail::scratchArray;

// c = ceil(lagCount * lagWidth / gridSpacing), refusing windows whose
// (2 cx + 1) x (2 cy + 1) cells of `bytesPerCell` (the two matrices, or the
// offset lists) could not be allocated, where cx and cy are c or, when
// smaller, `largestX` and `largestY`; returns c up to the larger of those. A
// quotient of -1 or less keeps its defined failure: the negative matrix size
// is an allocation failure.
int evaluationHalfWidth(double gridSpacing, int lagCount, double lagWidth, double largestX,
                        double largestY, double bytesPerCell) {
  const double steps = lagCount * lagWidth / gridSpacing;
  if (std::isnan(steps)) {
    throw std::invalid_argument(
        "Kelvora CreateEvaluationLengthMatrix: lagCount * lagWidth / gridSpacing is not a number "
        "(lagCount " +
        std::to_string(lagCount) + ", lagWidth " + kelvora::detail::millimetres(lagWidth) +
        ", gridSpacing " + kelvora::detail::millimetres(gridSpacing) + ")");
  }
  const double c = std::fmin(std::ceil(steps), std::fmax(largestX, largestY));
  if (c <= -1.0) throw std::bad_alloc();
  const double columns = 2.0 * std::fmin(c, largestX) + 1.0;
  const double rows = 2.0 * std::fmin(c, largestY) + 1.0;
  char what[256];
  std::snprintf(what, sizeof what,
                "the Svr evaluation window of %.4g x %.4g cells (lag classes up to %s at a grid "
                "step of %s)",
                columns, rows, kelvora::detail::millimetres(lagCount * lagWidth).c_str(),
                kelvora::detail::millimetres(gridSpacing).c_str());
  kelvora::detail::requireMemory(columns * rows * bytesPerCell, what);
  return static_cast<int>(c);
}

// Window offset (neighbour column x + dx, row y + dy) admitted by the mask.
struct Offset {
  int dx;
  int dy;
};

// A neighbour offset in the row-by-row height array: the neighbour of cell
// index k is k + delta (delta = dy * width + dx).
struct RowNeighbour {
  Index dx;
  Index delta;
};

// Squared height increment of a pair, in mm^2: the defined single-precision
// steps, widened to double for the sum.
inline double squaredIncrement(float za, float zb) {
  const float delta = (za - zb) * 1000.0f;
  return static_cast<double>(delta * delta);
}

constexpr Index kBlock = 16;

// Sums, for the kBlock cells starting at x0 of the row `za`, the squared
// increments towards every neighbour in `nb` (all inside the row) into
// `block`. Per cell the terms are added in the order of `nb`. The vector and
// scalar forms do the same single-precision differences, products and squares,
// exact widening and double additions in the same order (no fused
// multiply-add), so they give identical bits.
void accumulateBlock(const float* za, const RowNeighbour* nb, std::size_t count, Index x0,
                     double* block) {
#if defined(__SSE2__)
  const __m128 a0 = _mm_loadu_ps(za + x0);
  const __m128 a1 = _mm_loadu_ps(za + x0 + 4);
  const __m128 a2 = _mm_loadu_ps(za + x0 + 8);
  const __m128 a3 = _mm_loadu_ps(za + x0 + 12);
  const __m128 scale = _mm_set1_ps(1000.0f);
  __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd();
  __m128d s3 = _mm_setzero_pd(), s4 = _mm_setzero_pd(), s5 = _mm_setzero_pd();
  __m128d s6 = _mm_setzero_pd(), s7 = _mm_setzero_pd();
  for (std::size_t k = 0; k < count; ++k) {
    const float* zb = za + (x0 + nb[k].delta);
    __m128 d0 = _mm_mul_ps(_mm_sub_ps(a0, _mm_loadu_ps(zb)), scale);
    __m128 d1 = _mm_mul_ps(_mm_sub_ps(a1, _mm_loadu_ps(zb + 4)), scale);
    __m128 d2 = _mm_mul_ps(_mm_sub_ps(a2, _mm_loadu_ps(zb + 8)), scale);
    __m128 d3 = _mm_mul_ps(_mm_sub_ps(a3, _mm_loadu_ps(zb + 12)), scale);
    d0 = _mm_mul_ps(d0, d0);
    d1 = _mm_mul_ps(d1, d1);
    d2 = _mm_mul_ps(d2, d2);
    d3 = _mm_mul_ps(d3, d3);
    s0 = _mm_add_pd(s0, _mm_cvtps_pd(d0));
    s1 = _mm_add_pd(s1, _mm_cvtps_pd(_mm_movehl_ps(d0, d0)));
    s2 = _mm_add_pd(s2, _mm_cvtps_pd(d1));
    s3 = _mm_add_pd(s3, _mm_cvtps_pd(_mm_movehl_ps(d1, d1)));
    s4 = _mm_add_pd(s4, _mm_cvtps_pd(d2));
    s5 = _mm_add_pd(s5, _mm_cvtps_pd(_mm_movehl_ps(d2, d2)));
    s6 = _mm_add_pd(s6, _mm_cvtps_pd(d3));
    s7 = _mm_add_pd(s7, _mm_cvtps_pd(_mm_movehl_ps(d3, d3)));
  }
  _mm_storeu_pd(block, s0);
  _mm_storeu_pd(block + 2, s1);
  _mm_storeu_pd(block + 4, s2);
  _mm_storeu_pd(block + 6, s3);
  _mm_storeu_pd(block + 8, s4);
  _mm_storeu_pd(block + 10, s5);
  _mm_storeu_pd(block + 12, s6);
  _mm_storeu_pd(block + 14, s7);
#else
  double acc[kBlock] = {};
  for (std::size_t k = 0; k < count; ++k) {
    const float* zb = za + nb[k].delta;
    for (Index t = 0; t < kBlock; ++t) acc[t] += squaredIncrement(za[x0 + t], zb[x0 + t]);
  }
  for (Index t = 0; t < kBlock; ++t) block[t] = acc[t];
#endif
}

#if defined(__SSE2__)
// kLaneWindow[i] is all ones for kBlock <= i < 2 * kBlock: sixteen words read
// from kLaneWindow + kBlock - lo have lanes t >= lo set, from
// kLaneWindow + 2 * kBlock - hi lanes t < hi.
alignas(16) constexpr std::uint32_t kLaneWindow[3 * kBlock] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

inline __m128 laneMask(Index lo, Index hi, Index t) {
  const __m128i from =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneWindow + (kBlock - lo) + t));
  const __m128i to =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneWindow + (2 * kBlock - hi) + t));
  return _mm_castsi128_ps(_mm_and_si128(from, to));
}
#endif

// As accumulateBlock, for the 4 * Groups cells from x0 of the row `za` (of
// width w) and neighbours that lie outside the row for some of those cells,
// continuing the sums already in `sums`. A cell gets the terms of the
// neighbours inside the row, in the order of `nb`. The lanes of the others
// are loaded anyway (the heights are padded) and their terms replaced by +0.0
// before the widening, which leaves a sum unchanged: the sums are +0.0,
// positive, infinite or NaN, never -0.0.
template <int Groups>
void accumulateClipped(const float* za, const RowNeighbour* nb, std::size_t count, Index x0,
                       Index w, double* sums) {
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(1000.0f);
  __m128 a[Groups];
  __m128d s[2 * Groups];
  for (int g = 0; g < Groups; ++g) {
    a[g] = _mm_loadu_ps(za + x0 + 4 * g);
    s[2 * g] = _mm_loadu_pd(sums + 4 * g);
    s[2 * g + 1] = _mm_loadu_pd(sums + 4 * g + 2);
  }
  for (std::size_t k = 0; k < count; ++k) {
    // Cells x0 + t with lo <= t < hi have their neighbour inside the row.
    const Index lo = std::clamp<Index>(-(x0 + nb[k].dx), 0, kBlock);
    const Index hi = std::clamp<Index>(w - (x0 + nb[k].dx), 0, kBlock);
    const float* zb = za + (x0 + nb[k].delta);
    for (int g = 0; g < Groups; ++g) {
      __m128 d = _mm_mul_ps(_mm_sub_ps(a[g], _mm_loadu_ps(zb + 4 * g)), scale);
      d = _mm_and_ps(_mm_mul_ps(d, d), laneMask(lo, hi, 4 * g));
      s[2 * g] = _mm_add_pd(s[2 * g], _mm_cvtps_pd(d));
      s[2 * g + 1] = _mm_add_pd(s[2 * g + 1], _mm_cvtps_pd(_mm_movehl_ps(d, d)));
    }
  }
  for (int g = 0; g < Groups; ++g) {
    _mm_storeu_pd(sums + 4 * g, s[2 * g]);
    _mm_storeu_pd(sums + 4 * g + 2, s[2 * g + 1]);
  }
#else
  for (std::size_t k = 0; k < count; ++k) {
    const float* zb = za + nb[k].delta;
    for (Index t = 0; t < 4 * Groups; ++t) {
      const Index xn = x0 + t + nb[k].dx;
      if (xn >= 0 && xn < w) sums[t] += squaredIncrement(za[x0 + t], zb[x0 + t]);
    }
  }
#endif
}

// accumulateClipped for the `cells` (1 .. kBlock) cells from x0, in groups of
// four; `sums` has room for whole groups.
void accumulateClipped(const float* za, const RowNeighbour* nb, std::size_t count, Index x0,
                       Index w, Index cells, double* sums) {
  switch ((cells + 3) / 4) {
    case 1:
      accumulateClipped<1>(za, nb, count, x0, w, sums);
      break;
    case 2:
      accumulateClipped<2>(za, nb, count, x0, w, sums);
      break;
    case 3:
      accumulateClipped<3>(za, nb, count, x0, w, sums);
      break;
    default:
      accumulateClipped<4>(za, nb, count, x0, w, sums);
      break;
  }
}

// Pairs that every cell of a row has with the neighbours [first, last) (all
// in rows of the grid): the neighbours less those that lie left or right of
// the row. Depends on the grid's width and the offsets only; `lost` is work
// space.
void pairsInsideRow(const RowNeighbour* first, const RowNeighbour* last, Index w,
                    std::uint32_t* counts, std::vector<std::int64_t>& lost) {
  // lost[x] - lost[x - 1]: neighbours that leave the row at cell x (or come
  // back, negative).
  lost.assign(static_cast<std::size_t>(w) + 1, 0);
  for (const RowNeighbour* nb = first; nb != last; ++nb) {
    if (nb->dx < 0) {
      lost[0] += 1;
      lost[static_cast<std::size_t>(std::min(w, -nb->dx))] -= 1;
    } else if (nb->dx > 0) {
      lost[static_cast<std::size_t>(std::max<Index>(0, w - nb->dx))] += 1;
      lost[static_cast<std::size_t>(w)] -= 1;
    }
  }
  const auto all = static_cast<std::int64_t>(last - first);
  std::int64_t outside = 0;
  for (Index x = 0; x < w; ++x) {
    outside += lost[static_cast<std::size_t>(x)];
    counts[x] = static_cast<std::uint32_t>(all - outside);
  }
}

// The grid as separate coordinate arrays (row by row), with what the offset
// classification needs: per-column x ranges, per-row y ranges, the height range.
// The heights have `zMargin` zeros before and after the grid, so that a block
// of cells and its neighbours can be loaded whole at the row ends even where
// some of them lie outside the grid (those lanes are masked off).
struct GridArrays {
  Index w = 0;
  Index h = 0;
  Index zMargin = 0;
  std::vector<float> x, y, zPadded;
  const float* heights() const { return zPadded.data() + zMargin; }
  std::vector<float> colMinX, colMaxX, rowMinY, rowMaxY;
  float minZ = 0.0f;
  float maxZ = 0.0f;
  bool finite = true;
};

GridArrays gridArrays(const PointCloud& cloud) {
  GridArrays g;
  g.w = cloud.width;
  g.h = cloud.height;
  const Index w = g.w;
  const Index h = g.h;
  const std::size_t count = static_cast<std::size_t>(w * h);
  g.x.resize(count);
  g.y.resize(count);
  // A neighbour is at most w - 1 columns away, and a block reaches kBlock - 1
  // cells past the last column.
  g.zMargin = w + kBlock;
  g.zPadded.assign(count + 2 * static_cast<std::size_t>(g.zMargin), 0.0f);
  float* const z = g.zPadded.data() + g.zMargin;
  g.colMinX.assign(static_cast<std::size_t>(w), std::numeric_limits<float>::infinity());
  g.colMaxX.assign(static_cast<std::size_t>(w), -std::numeric_limits<float>::infinity());
  g.rowMinY.assign(static_cast<std::size_t>(h), std::numeric_limits<float>::infinity());
  g.rowMaxY.assign(static_cast<std::size_t>(h), -std::numeric_limits<float>::infinity());
  std::vector<float> rowMinZ(static_cast<std::size_t>(h), std::numeric_limits<float>::infinity());
  std::vector<float> rowMaxZ(static_cast<std::size_t>(h), -std::numeric_limits<float>::infinity());
  std::vector<char> rowFinite(static_cast<std::size_t>(h), 1);
  // Rows in parallel, each task its own rows; then column ranges by column
  // blocks. Minima and maxima do not depend on the order.
  tbb::parallel_for(tbb::blocked_range<Index>(0, h), [&](const tbb::blocked_range<Index>& rows) {
    for (Index j = rows.begin(); j != rows.end(); ++j) {
      const std::size_t r = static_cast<std::size_t>(j);
      for (Index i = 0; i < w; ++i) {
        const std::size_t k = static_cast<std::size_t>(j * w + i);
        const auto& p = cloud.points[k];
        g.x[k] = p.x;
        g.y[k] = p.y;
        z[k] = p.z;
        rowFinite[r] =
            rowFinite[r] && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
        g.rowMinY[r] = std::min(g.rowMinY[r], p.y);
        g.rowMaxY[r] = std::max(g.rowMaxY[r], p.y);
        rowMinZ[r] = std::min(rowMinZ[r], p.z);
        rowMaxZ[r] = std::max(rowMaxZ[r], p.z);
      }
    }
  });
  tbb::parallel_for(tbb::blocked_range<Index>(0, w, 64),
                    [&](const tbb::blocked_range<Index>& columns) {
                      for (Index j = 0; j < h; ++j) {
                        const float* xs = g.x.data() + j * w;
                        for (Index i = columns.begin(); i != columns.end(); ++i) {
                          const std::size_t c = static_cast<std::size_t>(i);
                          g.colMinX[c] = std::min(g.colMinX[c], xs[i]);
                          g.colMaxX[c] = std::max(g.colMaxX[c], xs[i]);
                        }
                      }
                    });
  g.minZ = std::numeric_limits<float>::infinity();
  g.maxZ = -std::numeric_limits<float>::infinity();
  for (std::size_t r = 0; r < static_cast<std::size_t>(h); ++r) {
    g.finite = g.finite && rowFinite[r];
    g.minZ = std::min(g.minZ, rowMinZ[r]);
    g.maxZ = std::max(g.maxZ, rowMaxZ[r]);
  }
  return g;
}

// Bounds of |a - b| (single-precision difference) for a in the range of cell
// i and b in the range of cell i + d, over every i with both cells inside.
// Returns false when no such i exists.
bool differenceBounds(const std::vector<float>& lo, const std::vector<float>& hi, Index d,
                      float& absLo, float& absHi) {
  const Index n = static_cast<Index>(lo.size());
  absLo = std::numeric_limits<float>::infinity();
  absHi = 0.0f;
  bool any = false;
  for (Index i = std::max<Index>(0, -d); i < std::min(n, n - d); ++i) {
    // Rounding is monotone, so the computed difference lies between these.
    const float dLo = lo[static_cast<std::size_t>(i)] - hi[static_cast<std::size_t>(i + d)];
    const float dHi = hi[static_cast<std::size_t>(i)] - lo[static_cast<std::size_t>(i + d)];
    float aLo, aHi;
    if (dLo >= 0.0f) {
      aLo = dLo;
      aHi = dHi;
    } else if (dHi <= 0.0f) {
      aLo = -dHi;
      aHi = -dLo;
    } else {
      aLo = 0.0f;
      aHi = std::max(-dLo, dHi);
    }
    absLo = std::min(absLo, aLo);
    absHi = std::max(absHi, aHi);
    any = true;
  }
  return any;
}

// Lag class of a squared distance s as Svr defines it: floor(sqrt(s) / lagWidth).
inline double lagClassOf(double squaredDistance, double lagWidth) {
  return std::floor(std::sqrt(squaredDistance) / lagWidth);
}

// Smallest double s >= 0 with lagClassOf(s) >= m. For lagWidth > 0 the class
// is non-decreasing in s (square root, division and floor are monotone), so
// the class of s is the number of thresholds 1 .. m that s reaches, exactly.
double classThreshold(int m, double lagWidth) {
  std::uint64_t lo = 0;                      // bits of +0.0: class 0 < m
  std::uint64_t hi = 0x7FF0000000000000ull;  // bits of +infinity: class >= m
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    double s;
    std::memcpy(&s, &mid, sizeof s);
    if (lagClassOf(s, lagWidth) >= m) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  double s;
  std::memcpy(&s, &hi, sizeof s);
  return s;
}

// The neighbours of one block of a row (`cells` cells from x0) in the order
// its cells take them. A block of kBlock cells takes first those inside the
// row for all its cells (`whole`), then those inside for some (`clipped`);
// the last, incomplete block takes all in the order of the list (`clipped`).
// Neighbours outside the row for every cell are left out: their terms would
// only add +0.0.
struct BlockNeighbours {
  std::vector<RowNeighbour> whole;
  std::vector<RowNeighbour> clipped;
};

void blockNeighbours(const RowNeighbour* first, const RowNeighbour* last, Index x0, Index cells,
                     Index w, BlockNeighbours& out) {
  const auto listed = static_cast<std::size_t>(last - first);
  out.whole.resize(listed);
  out.clipped.resize(listed);
  std::size_t whole = 0;
  std::size_t clipped = 0;
  for (const RowNeighbour* nb = first; nb != last; ++nb) {
    const Index from = x0 + nb->dx;
    const bool all = cells == kBlock && from >= 0 && from + cells - 1 < w;
    const bool some = from + cells - 1 >= 0 && from < w;
    out.whole[whole] = *nb;
    out.clipped[clipped] = *nb;
    whole += all ? 1 : 0;
    clipped += some && !all ? 1 : 0;
  }
  out.whole.resize(whole);
  out.clipped.resize(clipped);
}

// Whether the block of kBlock cells from x0 has every neighbour of a class
// inside the row for all its cells.
inline bool interiorBlock(Index x0, Index dxMin, Index dxMax, Index w) {
  return x0 + dxMin >= 0 && x0 + kBlock - 1 + dxMax < w;
}

// An offset whose pairs may fall into more than one class. With thresholds,
// the class of a pair lies in [lo, hi] (hi = lagCount: outside every class).
struct MixedOffset {
  int dx;
  int dy;
  int lo;
  int hi;
};

// The admitted offsets, split into those whose pairs all fall into one lag
// class (by class; the class is decided from bounds of the three-dimensional
// distance over the whole grid, so no pair of them needs its own distance),
// and the mixed ones whose pairs are classified one by one. Offsets whose
// pairs all fall outside the classes, or that reach outside every grid cell,
// are dropped. `uniform` and `mixed` keep the defined window order.
struct OffsetPlan {
  std::vector<std::vector<Offset>> uniform;  // per lag class
  // The same, ordered by dy (stable), as array offsets, so that the offsets
  // whose neighbour row exists form a contiguous range for every row.
  std::vector<std::vector<RowNeighbour>> uniformNeighbours;
  std::vector<std::vector<int>> uniformDy;
  std::vector<Index> uniformDxMin, uniformDxMax;
  // For rows all of whose neighbour rows exist, per class: the pairs of each
  // cell x, and the neighbours of the blocks that are not interior, in order
  // of x0 (the latter only when `blocksAllRowsKept`, if they are not too many).
  std::vector<std::vector<std::uint32_t>> uniformPairsAllRows;
  std::vector<std::vector<BlockNeighbours>> blocksAllRows;
  bool blocksAllRowsKept = false;
  std::vector<MixedOffset> mixed;
  // thresholds[m], m = 0 .. lagCount, when `classifiable`; otherwise mixed
  // pairs take the square root and the division.
  std::vector<double> thresholds;
  bool classifiable = false;
};

OffsetPlan planOffsets(const std::vector<Offset>& admitted, const GridArrays& g, int c,
                       int lagCount, double lagWidth) {
  OffsetPlan plan;
  plan.uniform.resize(static_cast<std::size_t>(lagCount));
  const int n = 2 * c + 1;
  std::vector<float> axLo(n), axHi(n), ayLo(n), ayHi(n);
  std::vector<char> dxValid(n), dyValid(n);
  for (int d = -c; d <= c; ++d) {
    dxValid[d + c] = differenceBounds(g.colMinX, g.colMaxX, d, axLo[d + c], axHi[d + c]);
    dyValid[d + c] = differenceBounds(g.rowMinY, g.rowMaxY, d, ayLo[d + c], ayHi[d + c]);
  }
  plan.classifiable = g.finite && lagWidth > 0.0 && std::isfinite(lagWidth);
  if (plan.classifiable) {
    plan.thresholds.resize(static_cast<std::size_t>(lagCount) + 1);
    for (int m = 0; m <= lagCount; ++m) plan.thresholds[m] = classThreshold(m, lagWidth);
  }
  const float zRange = g.maxZ - g.minZ;
  const double zRange2 = static_cast<double>(zRange) * static_cast<double>(zRange);
  for (const Offset& o : admitted) {
    if (!dxValid[o.dx + c] || !dyValid[o.dy + c]) continue;
    if (!plan.classifiable) {
      plan.mixed.push_back({o.dx, o.dy, 0, lagCount});
      continue;
    }
    // Every pair of this offset has fx^2 + fy^2 + fz^2 within [sLo, sHi]
    // (the products of floats are exact in double and rounding is monotone).
    const double xl = axLo[o.dx + c], xh = axHi[o.dx + c];
    const double yl = ayLo[o.dy + c], yh = ayHi[o.dy + c];
    const double sLo = xl * xl + yl * yl;
    const double sHi = (xh * xh + yh * yh) + zRange2;
    const double classLo = lagClassOf(sLo, lagWidth);
    const double classHi = lagClassOf(sHi, lagWidth);
    if (classLo >= lagCount) continue;
    if (classLo == classHi) {
      plan.uniform[static_cast<std::size_t>(classLo)].push_back(o);
    } else {
      plan.mixed.push_back({o.dx, o.dy, static_cast<int>(classLo),
                            static_cast<int>(std::min<double>(classHi, lagCount))});
    }
  }
  plan.uniformNeighbours.resize(static_cast<std::size_t>(lagCount));
  plan.uniformDy.resize(static_cast<std::size_t>(lagCount));
  plan.uniformDxMin.assign(static_cast<std::size_t>(lagCount), 0);
  plan.uniformDxMax.assign(static_cast<std::size_t>(lagCount), 0);
  for (std::size_t k = 0; k < static_cast<std::size_t>(lagCount); ++k) {
    std::vector<Offset> byRow = plan.uniform[k];
    std::stable_sort(byRow.begin(), byRow.end(),
                     [](const Offset& a, const Offset& b) { return a.dy < b.dy; });
    for (const Offset& o : byRow) {
      plan.uniformNeighbours[k].push_back({o.dx, static_cast<Index>(o.dy) * g.w + o.dx});
      plan.uniformDy[k].push_back(o.dy);
      plan.uniformDxMin[k] = std::min<Index>(plan.uniformDxMin[k], o.dx);
      plan.uniformDxMax[k] = std::max<Index>(plan.uniformDxMax[k], o.dx);
    }
  }
  plan.uniformPairsAllRows.resize(static_cast<std::size_t>(lagCount));
  std::vector<std::int64_t> lost;
  for (std::size_t k = 0; k < static_cast<std::size_t>(lagCount); ++k) {
    const std::vector<RowNeighbour>& nbs = plan.uniformNeighbours[k];
    if (nbs.empty()) continue;
    plan.uniformPairsAllRows[k].resize(static_cast<std::size_t>(g.w));
    pairsInsideRow(nbs.data(), nbs.data() + nbs.size(), g.w, plan.uniformPairsAllRows[k].data(),
                   lost);
  }
  const Index w = g.w;
  double kept = 0.0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(lagCount); ++k) {
    Index blocks = 0;
    for (Index x0 = 0; x0 < w; x0 += kBlock) {
      if (x0 + kBlock > w || !interiorBlock(x0, plan.uniformDxMin[k], plan.uniformDxMax[k], w)) {
        ++blocks;
      }
    }
    kept += static_cast<double>(blocks) * static_cast<double>(plan.uniformNeighbours[k].size());
  }
  constexpr double kMostKept = 1 << 20;
  plan.blocksAllRowsKept = kept <= kMostKept;
  if (plan.blocksAllRowsKept) {
    plan.blocksAllRows.resize(static_cast<std::size_t>(lagCount));
    for (std::size_t k = 0; k < static_cast<std::size_t>(lagCount); ++k) {
      const std::vector<RowNeighbour>& nbs = plan.uniformNeighbours[k];
      if (nbs.empty()) continue;
      for (Index x0 = 0; x0 < w; x0 += kBlock) {
        const Index cells = std::min(kBlock, w - x0);
        if (cells == kBlock && interiorBlock(x0, plan.uniformDxMin[k], plan.uniformDxMax[k], w)) {
          continue;
        }
        plan.blocksAllRows[k].emplace_back();
        blockNeighbours(nbs.data(), nbs.data() + nbs.size(), x0, cells, w,
                        plan.blocksAllRows[k].back());
      }
    }
  }
  return plan;
}

// Pairs of one mixed offset along a row segment whose class is `lower` or
// the next one: with s = fx^2 + fy^2 + fz^2 as distance() forms it, the upper
// class when s reaches its threshold. Adding +0.0 to the other class keeps
// the addresses independent of the data, so the loop vectorises. When
// `UpperIsClass` is false the upper "class" is outside every class.
template <bool UpperIsClass>
__attribute__((target_clones("avx512f", "avx2", "default"))) void accumulateTwoClasses(
    const float* xa, const float* ya, const float* za, const float* xb, const float* yb,
    const float* zb, Index n, double upperThreshold, double* sumLower, std::uint32_t* countLower,
    double* sumUpper, std::uint32_t* countUpper) {
  for (Index i = 0; i < n; ++i) {
    const double fx = static_cast<double>(xa[i] - xb[i]);
    const double fy = static_cast<double>(ya[i] - yb[i]);
    const double fz = static_cast<double>(za[i] - zb[i]);
    const double s = fx * fx + fy * fy + fz * fz;
    const double term = squaredIncrement(za[i], zb[i]);
    const bool upper = s >= upperThreshold;
    sumLower[i] += upper ? 0.0 : term;
    countLower[i] += upper ? 0u : 1u;
    if (UpperIsClass) {
      sumUpper[i] += upper ? term : 0.0;
      countUpper[i] += upper ? 1u : 0u;
    }
  }
}

// Work space of one task: the neighbour lists of a class, and the row's
// accumulators class by class (class-major, so that every loop runs along x).
struct RowScratch {
  BlockNeighbours block;              // of a row that misses some neighbour rows
  std::vector<double> sums;           // [class][x]
  std::vector<std::uint32_t> counts;  // [class][x]
  std::vector<std::int64_t> lost;     // pairsInsideRow's work space
};

// Per-cell accumulators of the cells (x, y) of one row y: sums of squared
// increments (double) and pair counts, for every lag class. `sums` and
// `counts` point at the row's first cell; cell x holds lagCount entries.
void evaluateRow(Index y, const GridArrays& g, int lagCount, double lagWidth,
                 const OffsetPlan& plan, double* sums, std::uint32_t* counts, RowScratch& scratch) {
  const Index w = g.w;
  const Index h = g.h;
  // Every class's entries are written below before the mixed offsets add to them.
  scratch.sums.resize(static_cast<std::size_t>(lagCount * w));
  scratch.counts.resize(static_cast<std::size_t>(lagCount * w));
  const float* za = g.heights() + y * w;

  for (int cls = 0; cls < lagCount; ++cls) {
    double* classSums = scratch.sums.data() + cls * w;
    std::uint32_t* classCounts = scratch.counts.data() + cls * w;
    // The class's neighbours whose row lies inside the grid.
    const std::vector<int>& dys = plan.uniformDy[static_cast<std::size_t>(cls)];
    const auto r0 = std::lower_bound(dys.begin(), dys.end(), -y) - dys.begin();
    const auto r1 = std::upper_bound(dys.begin(), dys.end(), h - 1 - y) - dys.begin();
    if (r1 <= r0) {
      std::fill(classSums, classSums + w, 0.0);
      std::fill(classCounts, classCounts + w, 0u);
      continue;
    }
    const RowNeighbour* first = plan.uniformNeighbours[static_cast<std::size_t>(cls)].data() + r0;
    const RowNeighbour* last = plan.uniformNeighbours[static_cast<std::size_t>(cls)].data() + r1;
    const Index dxMin = plan.uniformDxMin[static_cast<std::size_t>(cls)];
    const Index dxMax = plan.uniformDxMax[static_cast<std::size_t>(cls)];

    // The pair counts follow from the offsets and the grid's shape; rows
    // that reach every neighbour row share them, and the neighbours of their
    // blocks at the row ends.
    const bool allRows = r0 == 0 && r1 == static_cast<std::ptrdiff_t>(dys.size());
    if (allRows) {
      const std::vector<std::uint32_t>& all = plan.uniformPairsAllRows[static_cast<std::size_t>(cls)];
      std::copy(all.begin(), all.end(), classCounts);
    } else {
      pairsInsideRow(first, last, w, classCounts, scratch.lost);
    }
    const BlockNeighbours* kept =
        allRows && plan.blocksAllRowsKept ? plan.blocksAllRows[static_cast<std::size_t>(cls)].data()
                                          : nullptr;
    const auto neighboursOf = [&](Index x0, Index cells) -> const BlockNeighbours& {
      if (kept != nullptr) return *kept++;
      blockNeighbours(first, last, x0, cells, w, scratch.block);
      return scratch.block;
    };

    // The cells of a block near the row ends get their terms in another order
    // (whole-block neighbours first); no order is prescribed within a cell.
    Index x0 = 0;
    for (; x0 + kBlock <= w; x0 += kBlock) {
      if (interiorBlock(x0, dxMin, dxMax, w)) {
        accumulateBlock(za, first, static_cast<std::size_t>(last - first), x0, classSums + x0);
        continue;
      }
      const BlockNeighbours& nbs = neighboursOf(x0, kBlock);
      if (!nbs.whole.empty()) {
        accumulateBlock(za, nbs.whole.data(), nbs.whole.size(), x0, classSums + x0);
      } else {
        std::fill(classSums + x0, classSums + x0 + kBlock, 0.0);
      }
      if (!nbs.clipped.empty()) {
        accumulateClipped<4>(za, nbs.clipped.data(), nbs.clipped.size(), x0, w, classSums + x0);
      }
    }
    if (x0 < w) {  // the last, incomplete block
      const Index cells = w - x0;
      const BlockNeighbours& nbs = neighboursOf(x0, cells);
      double block[kBlock] = {};
      accumulateClipped(za, nbs.clipped.data(), nbs.clipped.size(), x0, w, cells, block);
      std::copy(block, block + cells, classSums + x0);
    }
  }

  const float* xa = g.x.data() + y * w;
  const float* ya = g.y.data() + y * w;
  const double* thresholds = plan.thresholds.data();
  for (const MixedOffset& o : plan.mixed) {
    const Index yn = y + o.dy;
    if (yn < 0 || yn >= h) continue;
    // Cells x in [lo, hi) have their neighbour x + dx inside the row.
    const Index lo = std::max<Index>(0, -o.dx);
    const Index hi = std::min<Index>(w, w - o.dx);
    if (hi <= lo) continue;
    const float* xb = g.x.data() + yn * w + o.dx;
    const float* yb = g.y.data() + yn * w + o.dx;
    const float* zb = g.heights() + yn * w + o.dx;
    if (plan.classifiable && o.hi == o.lo + 1) {
      double* sumLower = scratch.sums.data() + o.lo * w + lo;
      std::uint32_t* countLower = scratch.counts.data() + o.lo * w + lo;
      if (o.hi < lagCount) {
        accumulateTwoClasses<true>(xa + lo, ya + lo, za + lo, xb + lo, yb + lo, zb + lo, hi - lo,
                                   thresholds[o.hi], sumLower, countLower, sumLower + w,
                                   countLower + w);
      } else {
        accumulateTwoClasses<false>(xa + lo, ya + lo, za + lo, xb + lo, yb + lo, zb + lo, hi - lo,
                                    thresholds[o.hi], sumLower, countLower, nullptr, nullptr);
      }
      continue;
    }
    for (Index x = lo; x < hi; ++x) {
      // distance(point (x, y), neighbour), squared.
      const double fx = static_cast<double>(xa[x] - xb[x]);
      const double fy = static_cast<double>(ya[x] - yb[x]);
      const double fz = static_cast<double>(za[x] - zb[x]);
      const double s = fx * fx + fy * fy + fz * fz;
      Index cls;
      if (plan.classifiable) {
        int k = o.lo;
        while (k < o.hi && s >= thresholds[k + 1]) ++k;
        if (k >= lagCount) continue;
        cls = k;
      } else {
        const double q = lagClassOf(s, lagWidth);
        if (!(q >= 0.0 && q < lagCount)) continue;  // also NaN distances
        cls = static_cast<Index>(q);
      }
      scratch.sums[static_cast<std::size_t>(cls * w + x)] += squaredIncrement(za[x], zb[x]);
      scratch.counts[static_cast<std::size_t>(cls * w + x)] += 1u;
    }
  }

  // Into the cell-major layout of the reduction.
  for (Index x = 0; x < w; ++x) {
    for (Index k = 0; k < lagCount; ++k) {
      sums[x * lagCount + k] = scratch.sums[static_cast<std::size_t>(k * w + x)];
      counts[x * lagCount + k] = scratch.counts[static_cast<std::size_t>(k * w + x)];
    }
  }
}

// The defined reduction: per class, x outer, y inner, single-precision
// accumulators. The classes are independent chains, advanced side by side
// (each lane of a vector is one class's chain, so the arithmetic per class is
// unchanged).
__attribute__((target_clones("avx512f", "avx2", "default"))) void reduceClasses(
    const double* __restrict__ sums, const std::uint32_t* __restrict__ counts, Index w, Index h,
    int lagCount, float* __restrict__ sumOfClass, float* __restrict__ pairsOfClass) {
  for (Index x = 0; x < w; ++x) {
    for (Index y = 0; y < h; ++y) {
      const double* s = sums + (y * w + x) * lagCount;
      const std::uint32_t* n = counts + (y * w + x) * lagCount;
      for (int k = 0; k < lagCount; ++k) {
        sumOfClass[k] = static_cast<float>(static_cast<double>(sumOfClass[k]) + s[k]);
        pairsOfClass[k] =
            static_cast<float>(static_cast<double>(pairsOfClass[k]) + static_cast<double>(n[k]));
      }
    }
  }
}

// The window's lag class of the offset (di, dj) cells, -1 outside it: the
// mask's entry, of which Svr only asks whether it is -1.
inline float windowClass(int di, int dj, double gridSpacing, float largestLag, double lagWidth,
                         double& distance) {
  const double y = dj * gridSpacing;
  const double x = di * gridSpacing;
  distance = std::sqrt(y * y + x * x);
  return (distance > static_cast<double>(largestLag) || (di == 0 && dj == 0))
             ? -1.0f
             : static_cast<float>(std::floor(distance / lagWidth));
}

// The offsets the mask admits, in its order (row j outer, column k inner:
// offset (j - c, k - c)), within w - 1 columns and h - 1 rows: no two cells
// of a w x h grid are farther apart, so the offsets beyond pair no cells and
// the window is bounded by the grid, not by lagCount * lagWidth. `c`
// receives the half-width, at most the grid's larger side less one.
std::vector<Offset> admittedOffsets(double gridSpacing, int lagCount, double lagWidth, Index w,
                                    Index h, int& c) {
  kelvora::detail::progressOut() << "CreateEvaluationLengthMatrix start  " << std::endl;
  // The list and the plan's copies of it: per offset two Offsets, a
  // RowNeighbour and a row.
  constexpr double kBytesPerOffset = 2 * sizeof(Offset) + sizeof(RowNeighbour) + sizeof(int);
  c = evaluationHalfWidth(gridSpacing, lagCount, lagWidth,
                          static_cast<double>(std::max<Index>(w - 1, 0)),
                          static_cast<double>(std::max<Index>(h - 1, 0)), kBytesPerOffset);
  const int cx = static_cast<int>(std::min<Index>(c, std::max<Index>(w - 1, 0)));
  const int cy = static_cast<int>(std::min<Index>(c, std::max<Index>(h - 1, 0)));
  const float largestLag = static_cast<float>(lagCount * lagWidth);
  std::vector<Offset> admitted;
  double distance = 0.0;
  for (int dx = -cx; dx <= cx; ++dx) {
    for (int dy = -cy; dy <= cy; ++dy) {
      const float cls = windowClass(dx, dy, gridSpacing, largestLag, lagWidth, distance);
      if (static_cast<int>(cls) != -1) admitted.push_back({dx, dy});
    }
  }
  kelvora::detail::progressOut() << "CreateEvaluationLengthMatrix end  " << std::endl;
  return admitted;
}

}  // namespace

std::vector<Eigen::MatrixXf> CreateEvaluationLengthMatrix(double gridSpacing, int lagCount,
                                                          double lagWidth) {
  kelvora::detail::progressOut() << "CreateEvaluationLengthMatrix start  " << std::endl;
  const double unbounded = std::numeric_limits<double>::infinity();
  const int c = evaluationHalfWidth(gridSpacing, lagCount, lagWidth, unbounded, unbounded,
                                    2 * sizeof(float));
  const int n = 2 * c + 1;
  Eigen::MatrixXf lagClasses(n, n);
  Eigen::MatrixXf distances(n, n);
  const float largestLag = static_cast<float>(lagCount * lagWidth);
  double h = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      lagClasses(i, j) = windowClass(i - c, j - c, gridSpacing, largestLag, lagWidth, h);
      distances(i, j) = static_cast<float>(h);
    }
  }
  kelvora::detail::progressOut() << "CreateEvaluationLengthMatrix end  " << std::endl;
  return {lagClasses, distances};
}

// The reference per-cell window loop, reorganised for locality: each task
// takes whole grid rows; for a row it runs, lag class by lag class, over the
// admitted window offsets whose pairs all fall into that class, sixteen cells
// at a time along the row (vectorised, the sums held in registers), then over
// the few offsets whose pairs straddle a class boundary, pair by pair with the
// exact class thresholds. The per-cell sums and counts are those of the
// definition (only the order of additions within a cell differs), and the
// reduction is the defined one, on the calling thread, so the result does
// not depend on the number of threads. Where the definition is open: the
// window is clipped to the grid on both sides, so grids narrower or lower than
// the window are evaluated without reading outside the grid; windows and
// accumulators larger than the machine's memory are refused with
// std::length_error.
double Svr(PointCloudPtr& cloud, double gridSpacing, int lagCount, double lagWidth,
           std::vector<double>& variogram) {
  return kelvora::detail::svrWithPairCounts(cloud, gridSpacing, lagCount, lagWidth, variogram,
                                            nullptr);
}

double kelvora::detail::svrWithPairCounts(PointCloudPtr& cloud, double gridSpacing, int lagCount,
                                          double lagWidth, std::vector<double>& variogram,
                                          std::vector<double>* pairsPerClass) {
  kelvora::detail::progressOut() << "Svr start" << std::endl;
  const PointCloud& grid = *cloud;
  const Index w = grid.width;
  const Index h = grid.height;
  int c = 0;
  const std::vector<Offset> admitted = admittedOffsets(gridSpacing, lagCount, lagWidth, w, h, c);

  if (lagCount < 0) {
    // No accumulators, nothing for the loop to do; the per-lag results cannot
    // be created.
    kelvora::detail::progressOut() << "Svr parallel for start" << std::endl;
    kelvora::detail::progressOut() << "Svr parallel for end" << std::endl;
    throw std::length_error("Kelvora Svr: lagCount must not be negative, got " +
                            std::to_string(lagCount));
  }
  const double cellCount = static_cast<double>(w) * static_cast<double>(h);
  // (A cell has fewer pairs than the grid has cells, so 32-bit counters hold.)
  if (cellCount > 4294967295.0) {
    throw std::length_error("Kelvora Svr: a " + std::to_string(w) + " x " + std::to_string(h) +
                            " grid has more cells than its pair counters can count");
  }
  // Per cell: the accumulators of every class, the coordinates; per row and
  // thread the row's accumulators once more.
  const double perCell = (sizeof(double) + sizeof(std::uint32_t)) * (lagCount + 1.0) +
                         3.0 * sizeof(float);
  kelvora::detail::requireMemory(
      cellCount * perCell,
      "Svr's per-cell accumulators of " + std::to_string(lagCount) + " lag classes on a " +
          std::to_string(w) + " x " + std::to_string(h) + " grid");
  const std::size_t cellValues = static_cast<std::size_t>(lagCount) * static_cast<std::size_t>(w) *
                                 static_cast<std::size_t>(h);
  // Layout: row y, column x, lag class. Every row is written (and zeroed) by
  // the one task that owns it. Pair counts are exact integers, so they are
  // kept as 32-bit counters and widened in the reduction.
  const auto sums = scratchArray<double>(cellValues);
  const auto counts = scratchArray<std::uint32_t>(cellValues);

  kelvora::detail::progressOut() << "Svr parallel for start" << std::endl;
  if (w > 0 && h > 0) {
    if (h == 1 && !admitted.empty()) (void)grid.at(0, 0);  // PCL's unorganised-cloud error
    if (static_cast<Index>(grid.points.size()) < w * h) {
      throw std::out_of_range("Kelvora Svr: the grid holds " + std::to_string(grid.points.size()) +
                              " points, fewer than " + std::to_string(w) + " x " +
                              std::to_string(h));
    }
    const GridArrays arrays = gridArrays(grid);
    const OffsetPlan plan = planOffsets(admitted, arrays, c, lagCount, lagWidth);
    const Index rowValues = static_cast<Index>(lagCount) * w;
    double* sumData = sums.get();
    std::uint32_t* countData = counts.get();
    tbb::parallel_for(tbb::blocked_range<Index>(0, h), [&](const tbb::blocked_range<Index>& rows) {
      RowScratch scratch;
      for (Index y = rows.begin(); y != rows.end(); ++y) {
        evaluateRow(y, arrays, lagCount, lagWidth, plan, sumData + y * rowValues,
                    countData + y * rowValues, scratch);
      }
    });
  }
  kelvora::detail::progressOut() << "Svr parallel for end" << std::endl;

  std::vector<float> sumOfClass(static_cast<std::size_t>(lagCount), 0.0f);
  std::vector<float> pairsOfClass(static_cast<std::size_t>(lagCount), 0.0f);
  reduceClasses(sums.get(), counts.get(), w, h, lagCount, sumOfClass.data(), pairsOfClass.data());

  std::vector<double> values(static_cast<std::size_t>(lagCount), 0.0);
  for (int k = 0; k < lagCount; ++k) {
    const float pairs = pairsOfClass[k];
    if (pairs > 0.0f) {
      const float semivariance = (1.0f / (2.0f * pairs)) * sumOfClass[k];
      values[k] = static_cast<double>(std::sqrt(semivariance));
    } else {
      kelvora::detail::progressOut()
          << "Warning: no point pairs were found for: " << k << std::endl;
    }
  }
  variogram = values;
  if (pairsPerClass != nullptr) pairsPerClass->assign(pairsOfClass.begin(), pairsOfClass.end());
  double total = 0.0;
  for (double v : values) total += v;
  kelvora::detail::progressOut() << "Svr end" << std::endl;
  return total / lagCount;
}
