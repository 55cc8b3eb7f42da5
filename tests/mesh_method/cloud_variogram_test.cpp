/*
 * Checks the variogram stage against small clouds with hand-computed results, against a
 * brute-force evaluation of the definition and against PCL's kd-tree. A cloud with one height per
 * point goes through run(), which returns the stage's outputs and printed text as an Outcome;
 * reference() fills the same numeric fields independently, so the two sides can be compared field
 * by field. Pair counts must agree exactly, while sums may differ by a relative 1e-12. The
 * remaining tests fix which calls are refused, which elements stay unwritten, and that one and two
 * threads give identical bits.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/common/point_tests.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <tbb/global_control.h>

#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

using fixtures::makePoint;

// Marks a point without any counted pair and also serves as a bad lag width. NaN is unequal to
// itself, so results have to be tested with std::isnan, not EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Holds either side of a comparison. variogram, sumVec and CtrVec are indexed by lag class,
// pointVariogram by point; reference() leaves `printed` empty.
struct Outcome {
  double result = 0.0;
  std::vector<double> pointVariogram;
  std::vector<double> variogram;
  std::vector<double> sumVec;
  std::vector<double> CtrVec;
  std::string printed;
};

// Runs the stage with output vectors of `lagCount` elements (or `size`), all
// preset to `preset`, and keeps what it printed.
Outcome run(const PointCloudPtr& cloud, const std::vector<double>& values, int lagCount,
            double lagWidth, std::size_t size = 0, double preset = 0.0) {
  Outcome o;
  // The max keeps a negative lagCount from turning into a huge std::size_t: -1 gives 0 elements.
  const std::size_t n = size > 0 ? size : static_cast<std::size_t>(std::max(lagCount, 0));
  // A preset that the stage would not produce itself, such as 7.0 or -3.0, shows which elements it
  // left unwritten.
  o.variogram.assign(n, preset);
  o.sumVec.assign(n, preset);
  o.CtrVec.assign(n, preset);
  // One element whatever the cloud size, so a test that finds one entry per point, or none for an
  // empty cloud, has seen the stage resize the vector.
  o.pointVariogram = {preset};
  testing::internal::CaptureStdout();
  try {
    o.result = calcVariogramFromPCParallel(o.pointVariogram, cloud, values, o.variogram, o.sumVec,
                                           o.CtrVec, lagCount, lagWidth);
  } catch (...) {
    // GoogleTest allows one stdout capture at a time, so this one has to end before the exception
    // leaves; otherwise the next CaptureStdout would abort the test program.
    o.printed = testing::internal::GetCapturedStdout();
    throw;
  }
  o.printed = testing::internal::GetCapturedStdout();
  return o;
}

PointCloudPtr cloudOf(const std::vector<pcl::PointXYZRGBA>& points) {
  PointCloudPtr cloud(new PointCloud);
  for (const auto& p : points) cloud->push_back(p);
  return cloud;
}

// The variogram straight from its definition: every ordered pair (i, j), j != i,
// whose squared distance (single precision, as the kd-tree's radius search
// forms and tests it) lies below the squared range, summed per point in j
// order, then per class in point order.
Outcome reference(const PointCloud& cloud, const std::vector<double>& values, int lagCount,
                  double lagWidth) {
  const std::size_t n = cloud.size();
  // The spare last column takes pairs that pass the range test but belong to no class. That can
  // happen when the single-precision range rounds up: a distance between lagCount * lagWidth and
  // `range` has the quotient lagCount.
  const std::size_t columns = static_cast<std::size_t>(lagCount) + 1;
  const float range = static_cast<float>(lagCount * lagWidth);
  // The product of two floats is exact in double, so the squared range is rounded just once, on
  // the way back to float.
  const float r2 = static_cast<float>(static_cast<double>(range) * range);
  // One row of `columns` entries per point, so class c of point i lies at i * columns + c.
  std::vector<double> sums(n * columns, 0.0), counts(n * columns, 0.0);
  Outcome o;
  o.pointVariogram.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = cloud.points[i];
    for (std::size_t j = 0; j < n; ++j) {
      // Skipping by index rather than by distance keeps a coincident point with another index as a
      // neighbour in class 0.
      if (j == i) continue;
      const auto& q = cloud.points[j];
      const float dx = p.x - q.x;
      const float dy = p.y - q.y;
      const float dz = p.z - q.z;
      // Each step rounds to float, so the x, y, z order is part of the result: another order can
      // change the last bit and move a pair across a class boundary or the range.
      float s = dx * dx;
      s += dy * dy;
      s += dz * dz;
      // Written as a negated "less than" so that a NaN distance is skipped as well. A point with a
      // NaN or infinite coordinate therefore gets no pairs at all.
      if (!(s < r2)) continue;
      const double cls = std::floor(static_cast<double>(std::sqrt(s)) / lagWidth);
      // The quotient is compared as a double before the cast, and whatever reaches lagCount goes
      // to the spare column, so the index stays inside the row.
      const std::size_t c = cls < lagCount ? static_cast<std::size_t>(cls) : columns - 1;
      // The factor 1000 turns metres into millimetres: a height step of 0.001 gives h = 1 and adds
      // 1 to the sum.
      const double h = (values[i] - values[j]) * 1000.0;
      sums[i * columns + c] += h * h;
      counts[i * columns + c] += 1.0;
    }
    double total = 0.0;
    int used = 0;
    // The bound l + 1 < columns leaves out the spare column, here and in the loop over classes
    // below.
    for (std::size_t l = 0; l + 1 < columns; ++l) {
      if (counts[i * columns + l] > 0.0) {
        // A single pair with h = 1 gives sqrt(1 / (2 * 1)) = 0.7071.
        total += std::sqrt((1.0 / (2.0 * counts[i * columns + l])) * sums[i * columns + l]);
        ++used;
      }
    }
    // The point value is the mean over the classes that hold pairs. Empty classes do not pull it
    // down, and a point without any pair gets NaN instead of 0.
    o.pointVariogram[i] = used > 0 ? total / used : kNaN;
  }
  o.variogram.assign(columns - 1, 0.0);
  o.sumVec.assign(columns - 1, 0.0);
  o.CtrVec.assign(columns - 1, 0.0);
  double total = 0.0;
  // The class value comes from sums and counts pooled over the points, not from an average of the
  // point values. Each pair enters twice, as (i, j) and (j, i), in the sum and in the count alike,
  // so the ratio is unaffected.
  for (std::size_t l = 0; l + 1 < columns; ++l) {
    for (std::size_t i = 0; i < n; ++i) {
      o.sumVec[l] += sums[i * columns + l];
      o.CtrVec[l] += counts[i * columns + l];
    }
    // The guard avoids 0 / 0: a class without pairs keeps the value 0.
    if (o.CtrVec[l] > 0.0) o.variogram[l] = std::sqrt((1.0 / (2.0 * o.CtrVec[l])) * o.sumVec[l]);
    total += o.variogram[l];
  }
  // Unlike the point values, this mean divides by the number of classes, including empty ones.
  // With one filled class out of 4 at 0.7071 the result is 0.1768.
  o.result = total / lagCount;
  return o;
}

// Equal within `relative`, NaN matching NaN.
void expectClose(const std::vector<double>& actual, const std::vector<double>& expected,
                 double relative, const char* what) {
  // A failed ASSERT returns from this helper alone; the calling test goes on to its next check.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t k = 0; k < actual.size(); ++k) {
    if (std::isnan(expected[k])) {
      EXPECT_TRUE(std::isnan(actual[k])) << what << "[" << k << "]";
    } else {
      // The tolerance scales with the expected value, so an expected 0 has to be met exactly.
      EXPECT_NEAR(actual[k], expected[k], relative * std::fabs(expected[k]))
          << what << "[" << k << "]";
    }
  }
}

// Compares bytes, not values: NaNs with the same bits match, and 0.0 differs from -0.0. The empty
// case is handled first because data() may then be null, which memcmp must not be given.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Micrometre roughness on a jittered 0.4 mm lattice.
PointCloudPtr roughCloud(int nx, int ny, unsigned seed) {
  return fixtures::scatteredSurface(
      nx, ny, 0.0004,
      [](double x, double y) { return 2e-6 * std::sin(x / 0.0011) * std::cos(y / 0.0017); }, 0.0,
      seed);
}

// Points scattered through a 6 mm cube: pairs reach across cells along all
// three axes, not only within one layer as on a surface.
PointCloudPtr volumeCloud(std::size_t count, unsigned seed) {
  // The fixed seed makes the cloud repeatable within one standard library.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> along(0.0f, 0.006f);
  PointCloudPtr cloud(new PointCloud);
  for (std::size_t k = 0; k < count; ++k) {
    // Separate declarators draw x, y and z in that order. Drawn inside the argument list of
    // makePoint, the order would be up to the compiler.
    const float x = along(rng), y = along(rng), z = along(rng);
    cloud->push_back(makePoint(x, y, z));
  }
  return cloud;
}

// The exact numbers depend on the standard library's normal_distribution, so tests should compare
// two computations on these values and not hard-code results.
std::vector<double> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> height(0.0, 5e-6);
  std::vector<double> values(n);
  for (double& v : values) v = height(rng);
  return values;
}

// ---- Documented examples --------------------------------------------------------

TEST(CloudVariogram, TwoPointsSevenTenthsOfALagApart) {
  const double lagWidth = 0.0005;
  PointCloudPtr cloud = cloudOf(
      {makePoint(0.0f, 0.0f, 0.0f), makePoint(static_cast<float>(0.7 * lagWidth), 0.0f, 0.0f)});
  // The distance is 0.7 lags, so floor(0.7) puts the pair in class 0. Seen from both points it
  // adds 1 twice: sum 2, count 2, and sqrt(2 / (2 * 2)) = 0.7071.
  const Outcome o = run(cloud, {0.0, 0.001}, 4, lagWidth);
  EXPECT_EQ(o.printed,
            "calcVariogramFromPCParallel start\n"
            "var[0] = 0.707107\n"
            "Warning: no point pairs were found for: 1\n"
            "Warning: no point pairs were found for: 2\n"
            "Warning: no point pairs were found for: 3\n");
  // Sums and roots are compared within a few units in the last place, because 0.001 has no exact
  // binary form; counts are whole numbers and compared exactly.
  EXPECT_DOUBLE_EQ(o.sumVec[0], 2.0);
  EXPECT_EQ(o.CtrVec[0], 2.0);
  EXPECT_DOUBLE_EQ(o.variogram[0], std::sqrt(0.5));
  EXPECT_EQ(o.variogram[1], 0.0);
  EXPECT_EQ(o.CtrVec[3], 0.0);
  EXPECT_DOUBLE_EQ(o.result, std::sqrt(0.5) / 4.0);
  ASSERT_EQ(o.pointVariogram.size(), 2u);
  EXPECT_DOUBLE_EQ(o.pointVariogram[0], std::sqrt(0.5));
  EXPECT_DOUBLE_EQ(o.pointVariogram[1], std::sqrt(0.5));
}

TEST(CloudVariogram, PairAtExactlyTheRangeIsIgnored) {
  const int lagCount = 10;
  const double lagWidth = 0.0005;
  const float range = static_cast<float>(lagCount * lagWidth);
  // The range rounds down, so a pair at exactly the range would fall into the
  // last class if the search took it.
  ASSERT_LT(static_cast<double>(range), lagCount * lagWidth);
  PointCloudPtr cloud = cloudOf({makePoint(0.0f, 0.0f, 0.0f), makePoint(range, 0.0f, 0.0f)});
  // The squared distance equals the squared range, and the test is strictly "less than", so all
  // ten classes stay empty.
  const Outcome o = run(cloud, {0.0, 0.001}, lagCount, lagWidth);
  for (int l = 0; l < lagCount; ++l) {
    EXPECT_EQ(o.CtrVec[l], 0.0);
    EXPECT_NE(o.printed.find("Warning: no point pairs were found for: " + std::to_string(l)),
              std::string::npos);
  }
  // With no pairs the overall result is 0 / 10 = 0, while the point value is NaN because it has no
  // class to average.
  EXPECT_EQ(o.result, 0.0);
  EXPECT_TRUE(std::isnan(o.pointVariogram[0]));

  // A hair closer, and the pair is in the last class.
  PointCloudPtr inside = cloudOf(
      {makePoint(0.0f, 0.0f, 0.0f), makePoint(std::nextafter(range, 0.0f), 0.0f, 0.0f)});
  // One float step below the range is enough to make the squared distance smaller than the squared
  // range. Both directions count, hence 2 in class 9.
  const Outcome in = run(inside, {0.0, 0.001}, lagCount, lagWidth);
  EXPECT_EQ(in.CtrVec[lagCount - 1], 2.0);
}

TEST(CloudVariogram, ExactMultiplesOfTheLagWidthOpenTheirClass) {
  // 49 / 65536 m: its reciprocal rounds down, so a product with it would put
  // d = n * lagWidth just below n; the class is floor(d / lagWidth) = n.
  const double lagWidth = 49.0 / 65536;
  // These distances are exact in float: for n = 8 the step is 392 / 65536, and 392 squared =
  // 153664 still fits a 24-bit mantissa. The root and the quotient are then exact too, so any miss
  // comes from how the class is formed.
  for (int n : {1, 2, 3, 4, 6, 7, 8}) {
    PointCloudPtr cloud = cloudOf(
        {makePoint(0.0f, 0.0f, 0.0f), makePoint(static_cast<float>(n * lagWidth), 0.0f, 0.0f)});
    const Outcome o = run(cloud, {0.0, 0.001}, 10, lagWidth);
    EXPECT_EQ(o.CtrVec[static_cast<std::size_t>(n)], 2.0) << "n = " << n;
  }
}

// Separates "no data" from "no difference": class values and the mean fall back to 0, but the
// point's own value is NaN.
TEST(CloudVariogram, LonePointHasNoPairs) {
  PointCloudPtr cloud = cloudOf({makePoint(0.01f, 0.02f, 0.0f)});
  const Outcome o = run(cloud, {0.003}, 3, 0.0005);
  EXPECT_EQ(o.printed,
            "calcVariogramFromPCParallel start\n"
            "Warning: no point pairs were found for: 0\n"
            "Warning: no point pairs were found for: 1\n"
            "Warning: no point pairs were found for: 2\n");
  EXPECT_EQ(o.result, 0.0);
  ASSERT_EQ(o.pointVariogram.size(), 1u);
  EXPECT_TRUE(std::isnan(o.pointVariogram[0]));
  EXPECT_EQ(o.variogram, std::vector<double>(3, 0.0));
}

TEST(CloudVariogram, ZeroLagClassesLeaveTheVectorsAlone) {
  PointCloudPtr cloud = cloudOf({makePoint(0.0f, 0.0f, 0.0f), makePoint(1e-4f, 0.0f, 0.0f)});
  // With no classes any lag width is acceptable.
  for (double lagWidth : {0.0005, 0.0, kNaN}) {
    // The vectors get 2 elements although there are 0 classes, so any write to them would replace
    // a 7.0. The mean over no classes is 0 / 0, hence the NaN result.
    const Outcome o = run(cloud, {0.0, 0.001}, 0, lagWidth, 2, 7.0);
    EXPECT_EQ(o.printed, "calcVariogramFromPCParallel start\n");
    EXPECT_TRUE(std::isnan(o.result));
    EXPECT_EQ(o.variogram, std::vector<double>(2, 7.0));
    EXPECT_EQ(o.sumVec, std::vector<double>(2, 7.0));
    EXPECT_EQ(o.CtrVec, std::vector<double>(2, 7.0));
    // The point vector is still resized to the cloud, from its one preset element to two.
    ASSERT_EQ(o.pointVariogram.size(), 2u);
    EXPECT_TRUE(std::isnan(o.pointVariogram[0]) && std::isnan(o.pointVariogram[1]));
  }
}

TEST(CloudVariogram, EmptyCloudWarnsForEveryClass) {
  PointCloudPtr cloud(new PointCloud);
  // An empty cloud is a valid input, not a refusal: pointVariogram shrinks from its preset element
  // to none, and the mean is 0.
  const Outcome o = run(cloud, {}, 2, 0.0005);
  EXPECT_EQ(o.printed,
            "calcVariogramFromPCParallel start\n"
            "Warning: no point pairs were found for: 0\n"
            "Warning: no point pairs were found for: 1\n");
  EXPECT_EQ(o.result, 0.0);
  EXPECT_TRUE(o.pointVariogram.empty());
}

TEST(CloudVariogram, LongerOutputVectorsKeepTheirTail) {
  PointCloudPtr cloud = cloudOf({makePoint(0.0f, 0.0f, 0.0f), makePoint(3e-4f, 0.0f, 0.0f)});
  // Two classes but four elements. The pair at 0.6 lags fills class 0; class 1 has no pairs yet is
  // overwritten with 0, while elements 2 and 3 keep -3.
  const Outcome o = run(cloud, {0.0, 0.001}, 2, 0.0005, 4, -3.0);
  EXPECT_EQ(o.CtrVec[0], 2.0);
  EXPECT_EQ(o.CtrVec[1], 0.0);
  EXPECT_EQ(o.variogram[1], 0.0);
  EXPECT_EQ(o.CtrVec[2], -3.0);
  EXPECT_EQ(o.sumVec[3], -3.0);
  EXPECT_EQ(o.variogram[3], -3.0);
}

// ---- The point itself and its duplicates --------------------------------------

TEST(CloudVariogram, DuplicatePointIsANeighbourAtDistanceZero) {
  // Points 0 and 1 coincide. Each sees the other in class 0 (height step 1 mm)
  // and point 2 in class 1; neither counts itself.
  PointCloudPtr cloud = cloudOf({makePoint(0.001f, 0.0f, 0.0f), makePoint(0.001f, 0.0f, 0.0f),
                                 makePoint(0.0017f, 0.0f, 0.0f)});
  // The third point lies 0.0007 / 0.0005 = 1.4 lags away, in class 1. Four ordered pairs land
  // there, and the two between points 0 and 2 have h = 1, which gives the sum 2.
  const Outcome o = run(cloud, {0.001, 0.0, 0.0}, 2, 0.0005);
  EXPECT_EQ(o.CtrVec[0], 2.0);
  EXPECT_DOUBLE_EQ(o.sumVec[0], 2.0);
  EXPECT_EQ(o.CtrVec[1], 4.0);
  EXPECT_DOUBLE_EQ(o.sumVec[1], 2.0);  // only the pair (0, 2) differs in height
  // Point 1 has one pair in each class: h = 1 to point 0 and h = 0 to point 2. The zero still
  // counts as a filled class, so the mean is 0.7071 / 2 = 0.3536.
  EXPECT_DOUBLE_EQ(o.pointVariogram[1], (std::sqrt(0.5) + 0.0) / 2.0);
}

// ---- Against the definition ------------------------------------------------------

struct CloudCase {
  std::string name;
  // A factory instead of a finished cloud: the tests change width, height and is_dense, so each
  // one needs a cloud of its own.
  std::function<PointCloudPtr()> cloud;
  int lagCount;
  double lagWidth;
};

std::vector<CloudCase> cloudCases() {
  return {
      {"JitteredSurface", [] { return roughCloud(30, 30, 5); }, 6, 0.0005},
      // Lattices at half the lag width, with steps that single precision holds
      // exactly: many pairs lie exactly on a class boundary or on the range.
      {"LatticeOnClassBoundaries", [] { return fixtures::flatGrid(24, 20, 1.0 / 4096); }, 4,
       1.0 / 2048},
      // The same with a lag width a hair wider, so that the range rounds down
      // to 8 steps: pairs at exactly the range would fall into the last class.
      {"LatticeOnTheRange", [] { return fixtures::flatGrid(24, 20, 1.0 / 4096); }, 4,
       (1.0 + std::ldexp(1.0, -40)) / 2048},
      // The same where 1 / lagWidth is inexact and rounds down.
      {"LatticeWithInexactInverse", [] { return fixtures::flatGrid(24, 20, 49.0 / 131072); }, 4,
       49.0 / 65536},
      {"DuplicatesAndNonFinitePoints",
       [] {
         // Copies of existing points under new indices: each is a neighbour of its original at
         // distance 0 and must not be taken for the point itself.
         PointCloudPtr c = roughCloud(16, 16, 9);
         c->push_back(c->points[17]);
         c->push_back(c->points[40]);
         c->push_back(makePoint(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f));
         c->push_back(makePoint(0.001f, std::numeric_limits<float>::infinity(), 0.0f));
         // This finite copy stands behind the non-finite points, so a search that drops those and
         // fails to map its indices back would pair it with the wrong height.
         c->push_back(c->points[3]);
         return c;
       },
       5, 0.0004},
      // Too far out for the bucket grid: the kd-tree searches instead.
      {"FarOutlier",
       [] {
         // At a range of 6 * 0.0005 = 0.003 the outlier stretches the extent to about 33 million
         // ranges along x. It has no neighbours, so its own value must be NaN.
         PointCloudPtr c = roughCloud(20, 20, 13);
         c->push_back(makePoint(1.0e5f, 0.0f, 0.0f));
         return c;
       },
       6, 0.0005},
      {"RangeBeyondTheCloud", [] { return roughCloud(12, 10, 17); }, 3, 0.01},
      {"PointsFillingAVolume", [] { return volumeCloud(3000, 23); }, 3, 0.0005},
  };
}

class AgainstDefinition : public testing::TestWithParam<CloudCase> {};

TEST_P(AgainstDefinition, PerLagAndPerPointValues) {
  const CloudCase& c = GetParam();
  PointCloudPtr cloud = c.cloud();
  // Lays the points out as a single row, so that width * height agrees with the point count
  // whichever generator made the cloud.
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  const std::vector<double> values = randomValues(cloud->size(), 3);
  const Outcome o = run(cloud, values, c.lagCount, c.lagWidth);
  const Outcome r = reference(*cloud, values, c.lagCount, c.lagWidth);
  // Counts are exact; sums differ only in the order of the additions per point.
  EXPECT_EQ(o.CtrVec, r.CtrVec);
  // Guards against an empty agreement: if a case produced no pairs, both count vectors would be
  // zero and match without testing anything.
  double pairs = 0.0;
  for (double k : r.CtrVec) pairs += k;
  EXPECT_GT(pairs, 0.0);
  expectClose(o.sumVec, r.sumVec, 1e-12, "sumVec");
  expectClose(o.variogram, r.variogram, 1e-12, "variogram");
  expectClose(o.pointVariogram, r.pointVariogram, 1e-12, "pointVariogram");
  EXPECT_NEAR(o.result, r.result, 1e-12 * r.result);
}

// The pairs are those of PCL's own radius search (sorted, as a plain caller
// would use it) with the query point skipped by index.
TEST_P(AgainstDefinition, SamePairsAsTheKdTree) {
  const CloudCase& c = GetParam();
  PointCloudPtr cloud = c.cloud();
  cloud->width = static_cast<std::uint32_t>(cloud->size());
  cloud->height = 1;
  // Declares that the cloud may hold NaN or infinite coordinates, as one of the cases does; PCL
  // code may skip its finiteness checks on a dense cloud.
  cloud->is_dense = false;
  // This test looks at the counts alone, and they do not depend on the heights.
  const std::vector<double> values(cloud->size(), 0.0);
  const Outcome o = run(cloud, values, c.lagCount, c.lagWidth);

  pcl::KdTreeFLANN<pcl::PointXYZRGBA> tree;
  tree.setInputCloud(cloud);
  // Narrowed to float first and then widened for radiusSearch, so the tree sees the same rounded
  // range as reference().
  const double range = static_cast<float>(c.lagCount * c.lagWidth);
  std::vector<double> counts(static_cast<std::size_t>(c.lagCount) + 1, 0.0);
  pcl::Indices neighbours;
  std::vector<float> squared;
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    // radiusSearch requires a finite query point. Skipping the others matches the rule that they
    // have no pairs.
    if (!pcl::isFinite(cloud->points[i])) continue;
    tree.radiusSearch(cloud->points[i], range, neighbours, squared);
    for (std::size_t t = 0; t < neighbours.size(); ++t) {
      // With duplicates several hits lie at distance 0, so the first one in the list need not be
      // the query point.
      if (static_cast<std::size_t>(neighbours[t]) == i) continue;
      const double cls = std::floor(static_cast<double>(std::sqrt(squared[t])) / c.lagWidth);
      counts[cls < c.lagCount ? static_cast<std::size_t>(cls) : counts.size() - 1] += 1.0;
    }
  }
  // Drops the spare slot for distances beyond the last class, which CtrVec does not have.
  counts.pop_back();
  EXPECT_EQ(o.CtrVec, counts);
}

INSTANTIATE_TEST_SUITE_P(Clouds, AgainstDefinition, testing::ValuesIn(cloudCases()),
                         fixtures::CaseName());

TEST(CloudVariogram, SameBitsOnOneAndTwoThreads) {
  // Floating-point addition is not associative, so sums gathered in an order that depends on
  // scheduling would show up here as differing last bits.
  PointCloudPtr cloud = roughCloud(70, 60, 21);
  cloud->push_back(cloud->points[100]);
  *cloud += *volumeCloud(2000, 5);
  const std::vector<double> values = randomValues(cloud->size(), 8);
  Outcome one, two;
  {
    // The limit lasts as long as this object, and among several live ones the smallest wins.
    // Without the separate scopes the second run would also be held to one thread.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = run(cloud, values, 8, 0.0004);
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    two = run(cloud, values, 8, 0.0004);
  }
  EXPECT_TRUE(sameBits(one.result, two.result));
  EXPECT_TRUE(sameBits(one.variogram, two.variogram));
  EXPECT_TRUE(sameBits(one.sumVec, two.sumVec));
  EXPECT_TRUE(sameBits(one.CtrVec, two.CtrVec));
  EXPECT_TRUE(sameBits(one.pointVariogram, two.pointVariogram));
  EXPECT_EQ(one.printed, two.printed);
}

// ---- Refused calls -------------------------------------------------------------

TEST(CloudVariogram, RefusesLagWidthsThatGiveNoClass) {
  PointCloudPtr cloud = cloudOf({makePoint(0.0f, 0.0f, 0.0f), makePoint(1e-4f, 0.0f, 0.0f)});
  for (double lagWidth : {0.0, -0.0005, kNaN, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
    // Calls the stage directly, because the vectors inside run() are gone once an exception leaves
    // it.
    std::vector<double> pointVariogram{5.0}, variogram(10, 5.0), sumVec(10, 5.0), ctr(10, 5.0);
    testing::internal::CaptureStdout();
    try {
      calcVariogramFromPCParallel(pointVariogram, cloud, {0.0, 0.001}, variogram, sumVec, ctr, 10,
                                  lagWidth);
      // Records the failure without returning, so that the stdout capture below is still ended.
      ADD_FAILURE() << "lagWidth " << lagWidth << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("lagWidth must be a positive finite length"),
                std::string::npos)
          << e.what();
    }
    // The start line is printed before the arguments are checked, so even a refused call leaves
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "calcVariogramFromPCParallel start\n");
    // Nothing was touched.
    EXPECT_EQ(pointVariogram, std::vector<double>{5.0});
    EXPECT_EQ(ctr, std::vector<double>(10, 5.0));
  }
}

struct RefusalCase {
  std::string name;
  int lagCount;
  // Number of heights handed over for the 16 points of the cloud.
  std::size_t values;
  // Length of each of the three per-class vectors.
  std::size_t outputs;
  bool nullCloud;
  // Fragment expected somewhere in the message, which also has to begin with the common prefix.
  std::string text;
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, ClearTextBeforeAnyWork) {
  const RefusalCase& c = GetParam();
  PointCloudPtr cloud;
  if (!c.nullCloud) {
    cloud = cloudOf({});
    for (int k = 0; k < 16; ++k) cloud->push_back(makePoint(k * 1e-4f, 0.0f, 0.0f));
  }
  std::vector<double> pointVariogram{5.0}, variogram(c.outputs, 5.0), sumVec(c.outputs, 5.0),
      ctr(c.outputs, 5.0);
  testing::internal::CaptureStdout();
  try {
    calcVariogramFromPCParallel(pointVariogram, cloud, std::vector<double>(c.values, 0.0),
                                variogram, sumVec, ctr, c.lagCount, 0.0005);
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // rfind with position 0 can match only at the start, so this is a "begins with" test.
    EXPECT_EQ(text.rfind("Kelvora calcVariogramFromPCParallel: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pointVariogram, std::vector<double>{5.0});
  EXPECT_EQ(variogram, std::vector<double>(c.outputs, 5.0));
}

// TablesBeyondMemory passes output vectors of length 0, which are too short as well. Its expected
// text therefore also fixes the order of the checks: table size comes before vector length.
INSTANTIATE_TEST_SUITE_P(
    Calls, Refusals,
    testing::Values(
        RefusalCase{"NegativeLagCount", -1, 16, 4, false, "lagCount must not be negative"},
        RefusalCase{"VeryNegativeLagCount", -7, 16, 4, false, "lagCount must not be negative"},
        RefusalCase{"TablesBeyondMemory", INT_MAX, 16, 0, false, "not enough memory for"},
        RefusalCase{"FewerValuesThanPoints", 4, 15, 4, false, "only 15 values"},
        RefusalCase{"ShortOutputVectors", 4, 16, 3, false, "fewer than the 4 lag classes"},
        RefusalCase{"NoCloud", 4, 16, 4, true, "no cloud"}),
    fixtures::CaseName());

// Fixes the exception type, which the table of refusals leaves open because it catches any
// std::exception.
TEST(CloudVariogram, NegativeLagCountIsALengthError) {
  PointCloudPtr cloud = cloudOf({makePoint(0.0f, 0.0f, 0.0f)});
  std::vector<double> p, v, s, k;
  testing::internal::CaptureStdout();
  EXPECT_THROW(calcVariogramFromPCParallel(p, cloud, {0.0}, v, s, k, -1, 0.0005),
               std::length_error);
  EXPECT_THROW(calcVariogramFromPCParallel(p, cloud, {0.0}, v, s, k, INT_MAX, 0.0005),
               std::length_error);
  testing::internal::GetCapturedStdout();
}

}  // namespace
