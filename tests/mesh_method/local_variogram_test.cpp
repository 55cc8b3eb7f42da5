/*
 * Checks the local variogram stage, which returns one value per point and fills a square sum, a
 * pair count and a variogram value per lag class. Tests build a small point list, pass it through
 * runLocal and compare the returned vectors and the captured progress text with expectations.
 * Those come either from directVariogram, a brute-force evaluation of the same quantities, or from
 * geometries whose distances and classes can be worked out by hand. Refused arguments are tested
 * by calling the stage directly, because there the untouched outputs matter. The stage prints
 * through a shared stream, so the fixture restores that stream's precision around each test.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "common/progress.h"
#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

// Keeps the cloud's order, so result[i] of a run belongs to cloud.points[i]. Widening the float
// coordinates to double is exact, so both evaluations start from the same positions. The normals
// stay zero.
OrientedPoints orientedFrom(const PointCloud& cloud) {
  OrientedPoints points;
  for (const auto& p : cloud.points) {
    points.emplace_back(Point3(p.x, p.y, p.z), Vector3(0.0, 0.0, 0.0));
  }
  return points;
}

// Passes double coordinates through unrounded, which lets a test hand over a value such as 1e39
// that no float can hold.
OrientedPoints orientedAt(const std::vector<Eigen::Vector3d>& positions) {
  OrientedPoints points;
  for (const auto& p : positions) {
    points.emplace_back(Point3(p.x(), p.y(), p.z()), Vector3(0.0, 0.0, 0.0));
  }
  return points;
}

// A wavy patch on a steep tilted plane: heights measured along the global z
// instead of the local normal would be dominated by the slope.
PointCloudPtr tiltedWavyPatch(int nx, int ny) {
  // Over 1 mm in x the slope alone adds 0.3 mm of height, while the wave's amplitude is 0.1 mm.
  return fixtures::scatteredSurface(
      nx, ny, 0.001,
      [](double x, double y) { return 0.3 * x + 0.1 * y + 0.0001 * std::sin(900.0 * x + 500.0 * y); },
      0.0, 11);
}

// nx x ny lattice of `step` in the plane z = 0 with small waves, shifted by x0.
std::vector<Eigen::Vector3d> lattice(int nx, int ny, double step, double x0 = 0.0) {
  std::vector<Eigen::Vector3d> positions;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      // The x index runs fastest, so point (i, j) has index j * nx + i: in a 4 x 4 lattice, index
      // 5 is i = 1, j = 1. The 0.05 mm waves give nonzero height increments but lengthen the
      // lattice distances only slightly.
      positions.emplace_back(x0 + i * step, j * step, 0.00005 * std::sin(1.3 * i + 0.7 * j));
    }
  }
  return positions;
}

// One run's outcome: result has an entry per point, the next three vectors an entry per lag class,
// and output is everything printed to stdout.
struct StageRun {
  std::vector<double> result;
  std::vector<double> variogram;
  std::vector<double> sumVec;
  std::vector<double> CtrVec;
  std::string output;
};

// Runs the stage with zeroed outputs of n entries, capturing its progress lines.
StageRun runLocal(const OrientedPoints& points, int lagCount, double lagWidth, double prefill = 0.0) {
  StageRun run;
  // A negative lagCount gives empty outputs here instead of a huge size. A nonzero prefill shows
  // whether the stage overwrites old contents or adds to them.
  run.variogram.assign(static_cast<std::size_t>(std::max(lagCount, 0)), prefill);
  run.sumVec = run.variogram;
  run.CtrVec = run.variogram;
  ::testing::internal::CaptureStdout();
  try {
    run.result = calcVariogramFromPCParallel_local(points, run.variogram, run.sumVec, run.CtrVec,
                                                   lagCount, lagWidth, false);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // The capture has to end before the exception leaves, because GoogleTest permits only one
    // stdout capture at a time and the next one would abort.
    throw;
  }
  run.output = ::testing::internal::GetCapturedStdout();
  return run;
}

// Counts matches anywhere in the text, including inside longer lines. The search resumes one
// character after each hit, so overlapping matches count too.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Compares whole lines, so "i: 0" is not counted where it is merely part of a longer line.
std::size_t lineCount(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string each; std::getline(lines, each);) count += each == line;
  return count;
}

// Compares bytes instead of values: NaN entries with the same bit pattern match, which == would
// deny, while 0.0 and -0.0 differ.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The stage leaves the shared stream at 15 digits; keep that from leaking into
// other tests.
class LocalVariogram : public ::testing::Test {
 protected:
  void SetUp() override { precision_ = kelvora::detail::progressOut().precision(); }
  void TearDown() override { kelvora::detail::progressOut().precision(precision_); }

 private:
  std::streamsize precision_ = 6;
};

// Direct evaluation: neighbours by brute force with the search tree's
// single-precision distance, the frame from a double-precision eigen-solver of
// the neighbourhood's covariance, heights along its normal.
struct Reference {
  std::vector<double> result;
  std::vector<double> sumVec;
  std::vector<double> CtrVec;
};

Reference directVariogram(const PointCloud& cloud, int n, double w) {
  const float radius = static_cast<float>(n * w);
  // The square is formed in double and rounded to float once. Squaring in float could round
  // differently and admit or drop a neighbour at the edge of the radius.
  const float limit = static_cast<float>(static_cast<double>(radius) * radius);
  Reference ref{std::vector<double>(cloud.size()), std::vector<double>(n, 0.0),
                std::vector<double>(n, 0.0)};
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const auto& q = cloud.points[i];
    std::vector<std::size_t> near;
    std::vector<float> sqr;
    for (std::size_t j = 0; j < cloud.size(); ++j) {
      const auto& p = cloud.points[j];
      // All steps stay in float and add x, y, z in this order. Another order or a wider type can
      // change the last bit and so move a pair on a class boundary into the neighbouring class.
      float s = 0.0f, diff = q.x - p.x;
      s += diff * diff;
      diff = q.y - p.y;
      s += diff * diff;
      diff = q.z - p.z;
      s += diff * diff;
      if (s < limit) {
        near.push_back(j);
        sqr.push_back(s);
      }
    }
    std::vector<double> sums(n, 0.0), counts(n, 0.0);
    // Fewer than three points do not define a plane. The point then adds nothing to the totals and
    // its result becomes NaN below.
    if (near.size() >= 3) {
      Eigen::Vector3d mean = Eigen::Vector3d::Zero();
      for (auto j : near) mean += cloud.points[j].getVector3fMap().cast<double>();
      mean /= static_cast<double>(near.size());
      // The scatter matrix is not divided by the number of points, since scaling a matrix leaves
      // its eigenvectors unchanged.
      Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
      for (auto j : near) {
        const Eigen::Vector3d d = cloud.points[j].getVector3fMap().cast<double>() - mean;
        cov += d * d.transpose();
      }
      // The solver sorts eigenvalues in ascending order, so column 0 is the direction of least
      // spread, the normal of the fitted plane. Its sign is arbitrary, which does not matter
      // because the increments are squared.
      const Eigen::Vector3d normal =
          Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(cov).eigenvectors().col(0);
      for (std::size_t k = 0; k < near.size(); ++k) {
        const double d = std::sqrt(static_cast<double>(sqr[k]));
        // Skips the point itself and any duplicate of it. A zero distance would otherwise give
        // ceil(0) - 1 = -1 and index before the start of sums.
        if (d == 0.0) continue;
        // Class m covers (m * w, (m + 1) * w]. With w = 0.0008, a distance of 0.001 gives
        // ceil(1.25) - 1 = 1, and one of exactly w gives class 0.
        const int m = static_cast<int>(std::ceil(d / w) - 1.0);
        // The float radius can be slightly larger than n * w, so a neighbour found by the search
        // may still fall just past the last class.
        if (m >= n) continue;
        const Eigen::Vector3d step = q.getVector3fMap().cast<double>() -
                                     cloud.points[near[k]].getVector3fMap().cast<double>();
        // Height difference along the local normal, scaled from metres to millimetres.
        const double delta = 1000.0 * normal.dot(step);
        sums[m] += delta * delta;
        counts[m] += 1.0;
      }
    }
    double total = 0.0;
    int classes = 0;
    for (int m = 0; m < n; ++m) {
      // Totals count ordered pairs: each point adds its own view, so two points that see each
      // other contribute twice.
      ref.sumVec[m] += sums[m];
      ref.CtrVec[m] += counts[m];
      if (counts[m] > 0.0) {
        // Root of half the mean squared increment. Two pairs with increments of 0.1 and 0.3 mm sum
        // to 0.10, and sqrt(0.10 / 4) is about 0.158 mm.
        total += std::sqrt(sums[m] / (2.0 * counts[m]));
        ++classes;
      }
    }
    // Averages over the classes that have pairs, so empty classes do not pull the value down.
    // Without a single pair there is nothing to average and the value is NaN.
    ref.result[i] = classes > 0 ? total / classes : std::numeric_limits<double>::quiet_NaN();
  }
  return ref;
}

TEST_F(LocalVariogram, MatchesADirectEvaluationInTheLocalFrame) {
  const PointCloudPtr cloud = tiltedWavyPatch(12, 12);
  const int n = 4;
  const double w = 0.0008;
  const StageRun run = runLocal(orientedFrom(*cloud), n, w);
  const Reference ref = directVariogram(*cloud, n, w);

  ASSERT_EQ(run.result.size(), cloud->size());
  // Single-precision coordinates around 1e-2 m and heights around 1e-4 m leave
  // about five correct digits in each increment.
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    // A NaN reference would also make the tolerance NaN, so this stops with a clear message before
    // the comparison.
    ASSERT_FALSE(std::isnan(ref.result[i])) << i;
    EXPECT_NEAR(run.result[i], ref.result[i], 1e-4 * ref.result[i]) << "point " << i;
  }
  for (int m = 0; m < n; ++m) {
    // Counts must agree exactly, which holds only if both sides round distances and assign classes
    // in the same way. The sums get a relative tolerance instead.
    EXPECT_EQ(run.CtrVec[m], ref.CtrVec[m]) << "class " << m;
    EXPECT_NEAR(run.sumVec[m], ref.sumVec[m], 1e-4 * ref.sumVec[m]) << "class " << m;
    // The pooled variogram comes from the totals of all points and is not the mean of the
    // per-point values.
    EXPECT_NEAR(run.variogram[m], std::sqrt(ref.sumVec[m] / (2.0 * ref.CtrVec[m])),
                1e-4 * run.variogram[m]);
    EXPECT_GT(run.CtrVec[m], 0.0);
  }
}

// Floating-point sums depend on the order of addition, so equal bits on one and two threads
// require that the way the work is split has no influence on how the totals are combined.
TEST_F(LocalVariogram, SameBitsOnOneAndTwoThreads) {
  const OrientedPoints points = orientedFrom(*tiltedWavyPatch(25, 20));
  StageRun runs[2];
  for (int threads = 1; threads <= 2; ++threads) {
    // The limit lasts until the end of the loop body and therefore covers exactly one run. runs[0]
    // is the single-threaded one.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    runs[threads - 1] = runLocal(points, 5, 0.0004);
  }
  EXPECT_TRUE(sameBits(runs[0].result, runs[1].result));
  EXPECT_TRUE(sameBits(runs[0].sumVec, runs[1].sumVec));
  EXPECT_TRUE(sameBits(runs[0].CtrVec, runs[1].CtrVec));
  EXPECT_TRUE(sameBits(runs[0].variogram, runs[1].variogram));
}

// Three points on a line, the outer two at exactly m * w from the centre.
// With n = m + 1 only the centre sees both others; its two pairs must land in
// class m - 1, since class m holds (m * w, (m + 1) * w].
struct ClassCase {
  const char* name;
  int m;
};

class LagClassRule : public LocalVariogram,
                     public ::testing::WithParamInterface<ClassCase> {};

TEST_P(LagClassRule, DistanceOnAClassBoundaryBelongsToTheLowerClass) {
  const int m = GetParam().m;
  const int n = m + 1;
  const double w = 1.0 / 1024.0;  // m * w and its square are exact in single precision
  // For m = 3 the radius is 4w and the outer points are 6w apart, so each of them finds just
  // itself and the centre. For m = 1 they are 2w apart, exactly the radius, which the strict
  // comparison leaves out.
  const StageRun run = runLocal(orientedAt({{0.0, 0.0, 0.0}, {m * w, 0.0, 0.0}, {-m * w, 0.0, 0.0}}),
                           n, w);
  // For m = 3 the centre's two distances give ceil(3) - 1 = 2, so class 2 holds both pairs and
  // class 3 stays empty.
  for (int k = 0; k < n; ++k) EXPECT_EQ(run.CtrVec[k], k == m - 1 ? 2.0 : 0.0) << "class " << k;
  EXPECT_EQ(run.result[0], 0.0);  // collinear points: zero increments
  // An outer point's neighbourhood has two members, too few for a plane fit, so its value is NaN.
  EXPECT_TRUE(std::isnan(run.result[1]));
  EXPECT_TRUE(std::isnan(run.result[2]));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, LagClassRule,
                         ::testing::Values(ClassCase{"one", 1}, ClassCase{"two", 2},
                                           ClassCase{"three", 3}, ClassCase{"five", 5}),
                         fixtures::CaseName());

TEST_F(LocalVariogram, DistanceBeyondTheLastClassAfterRoundingAffectsNothing) {
  // The search radius is n * w = 1 mm rounded up to single precision; a
  // neighbour whose rounded distance lies between the two belongs to no class.
  const int n = 2;
  const double w = 0.0005;
  const float radius = static_cast<float>(n * w);
  const float limit = static_cast<float>(static_cast<double>(radius) * radius);
  // The largest float below the radius. On its own it still lies inside the last class, and the
  // small y offset searched for next lengthens the distance just past n * w.
  const float x = std::nextafter(radius, 0.0f);
  float y = 0.0f;
  for (float candidate = 1e-7f; candidate < 1e-4f; candidate *= 1.001f) {
    const float sqr = x * x + candidate * candidate;
    if (sqr < limit && static_cast<double>(std::sqrt(sqr)) > n * w) {
      y = candidate;
      break;
    }
  }
  ASSERT_NE(y, 0.0f) << "no position between n * w and the search radius";

  // The two neighbours lie on opposite sides of the centre, so its neighbourhood has three points
  // and the fit succeeds. The NaN can then come only from both pairs lacking a class.
  const StageRun run = runLocal(orientedAt({{0.0, 0.0, 0.0}, {x, y, 0.0}, {-x, -y, 0.0}}), n, w);
  // The printed size of 3 proves that the search did find both neighbours and that they were
  // dropped later, at class assignment.
  EXPECT_NE(run.output.find("isnan: 0\npointIdxRadiusSearch.size(): 3\n"), std::string::npos);
  EXPECT_TRUE(std::isnan(run.result[0]));
  for (int m = 0; m < n; ++m) {
    EXPECT_EQ(run.CtrVec[m], 0.0);
    EXPECT_EQ(run.sumVec[m], 0.0);
  }
  EXPECT_EQ(occurrences(run.output, "Warning: no point pairs were found for: "), 2u);
}

TEST_F(LocalVariogram, LonePointIsNaNReportedAndLeftOutOfTheSum) {
  std::vector<Eigen::Vector3d> positions = lattice(4, 4, 0.001);
  // Half a metre from the patch, far outside the 2 mm search radius, so this point finds only
  // itself.
  positions.emplace_back(0.5, 0.5, 0.0);
  const StageRun run = runLocal(orientedAt(positions), 2, 0.001);

  ASSERT_EQ(run.result.size(), 17u);
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(std::isnan(run.result[i])) << i;
  EXPECT_TRUE(std::isnan(run.result[16]));
  // The zero sum and count appear once per lag class, two here, and the Svr2 line follows directly
  // after the report.
  EXPECT_NE(run.output.find("isnan: 16\npointIdxRadiusSearch.size(): 1\n"
                            "sumVecParallel[i][m]: 0\nCtrVecParallel[i][m]: 0\n"
                            "sumVecParallel[i][m]: 0\nCtrVecParallel[i][m]: 0\nSvr2: "),
            std::string::npos)
      << run.output;
  EXPECT_EQ(occurrences(run.output, "isnan: "), 1u);

  // Svr2 divides the sum of the 16 values by all 17 points.
  double sum = 0.0;
  for (int i = 0; i < 16; ++i) sum += run.result[i];
  std::ostringstream expected;
  expected.precision(15);
  expected << "\nSvr2: " << sum / 17.0 << "\n";
  EXPECT_NE(run.output.find(expected.str()), std::string::npos) << run.output;
}

TEST_F(LocalVariogram, NeighbourhoodOfTwoPointsGivesNaNInsteadOfAborting) {
  // PCA refuses fewer than three points; a pair far from the patch must not
  // stop the run, and adds no pairs to the totals.
  const std::vector<Eigen::Vector3d> patch = lattice(5, 5, 0.001);
  std::vector<Eigen::Vector3d> withPair = patch;
  withPair.emplace_back(0.5, 0.5, 0.0);
  // The pair is about 0.51 mm apart, within the 2.1 mm radius, so each point has a neighbourhood
  // of two instead of one.
  withPair.emplace_back(0.5005, 0.5, 0.0001);

  // The patch points come first in both lists and keep indices 0 to 24, which allows a
  // point-by-point comparison of the two runs.
  const StageRun alone = runLocal(orientedAt(patch), 3, 0.0007);
  StageRun run;
  ASSERT_NO_THROW(run = runLocal(orientedAt(withPair), 3, 0.0007));
  EXPECT_TRUE(std::isnan(run.result[25]));
  EXPECT_TRUE(std::isnan(run.result[26]));
  EXPECT_NE(run.output.find("isnan: 25\npointIdxRadiusSearch.size(): 2\n"), std::string::npos);
  // Another tree may hand equidistant neighbours over in another order, which
  // moves the single-precision frame by a few units in the last place.
  EXPECT_EQ(run.CtrVec, alone.CtrVec);
  for (int m = 0; m < 3; ++m) EXPECT_NEAR(run.sumVec[m], alone.sumVec[m], 1e-5 * alone.sumVec[m]);
  for (int i = 0; i < 25; ++i) EXPECT_NEAR(run.result[i], alone.result[i], 1e-5 * alone.result[i]);

  const StageRun pairOnly = runLocal(orientedAt({withPair[25], withPair[26]}), 3, 0.0007);
  EXPECT_TRUE(std::isnan(pairOnly.result[0]));
  EXPECT_TRUE(std::isnan(pairOnly.result[1]));
  EXPECT_EQ(pairOnly.CtrVec, std::vector<double>(3, 0.0));
}

TEST_F(LocalVariogram, ClassWithoutPairsKeepsZeroAndWarnsOnce) {
  // Lattice distances of 1, 1.41, 2 and 2.24 mm leave the classes (0, 0.9]
  // and (1.5, 1.8] mm without pairs.
  const StageRun run = runLocal(orientedAt(lattice(5, 5, 0.001)), 8, 0.0003, 7.0);
  for (int m : {0, 1, 2, 5}) {
    EXPECT_EQ(run.variogram[m], 0.0) << m;
    EXPECT_EQ(run.sumVec[m], 0.0) << m;
    EXPECT_EQ(run.CtrVec[m], 0.0) << m;
    EXPECT_EQ(lineCount(run.output, "Warning: no point pairs were found for: " + std::to_string(m)),
              1u);
  }
  for (int m : {3, 4, 6, 7}) {
    EXPECT_GT(run.CtrVec[m], 0.0) << m;
    EXPECT_EQ(occurrences(run.output, "var[" + std::to_string(m) + "] = "), 1u);
  }
  EXPECT_EQ(occurrences(run.output, "Warning"), 4u);
}

TEST_F(LocalVariogram, DuplicatePointIsNeitherAPairNorWrittenOutsideItsRow) {
  std::vector<Eigen::Vector3d> positions = lattice(4, 4, 0.001);
  // The copy of point 5 gets index 16. Its zero distance to the original must not become a pair or
  // reach class -1.
  positions.push_back(positions[5]);
  const int n = 3;
  const double w = 0.0006;
  const OrientedPoints points = orientedAt(positions);
  const StageRun run = runLocal(points, n, w);

  // Ordered pairs at a positive distance inside the search radius.
  const float limit = static_cast<float>(std::pow(static_cast<double>(static_cast<float>(n * w)), 2));
  double expectedPairs = 0.0;
  for (const auto& a : positions) {
    for (const auto& b : positions) {
      const Eigen::Vector3f d = a.cast<float>() - b.cast<float>();
      const float sqr = d.x() * d.x() + d.y() * d.y() + d.z() * d.z();
      // Both orders of a pair are counted, as in the stage's totals. The lower bound removes each
      // point paired with itself as well as the duplicate with its original.
      if (sqr > 0.0f && sqr < limit) expectedPairs += 1.0;
    }
  }
  double pairs = 0.0;
  for (double c : run.CtrVec) pairs += c;
  EXPECT_EQ(pairs, expectedPairs);
  // Both points have the same position and hence the same neighbours at the same distances.
  EXPECT_DOUBLE_EQ(run.result[16], run.result[5]);
  EXPECT_FALSE(std::isnan(run.result[5]));
}

// With no classes the search radius is zero and the per-point values have nothing to average. Svr3
// is NaN because it divides a zero sum by zero classes.
TEST_F(LocalVariogram, NoLagClassCombinesNothing) {
  const StageRun run = runLocal(orientedAt(lattice(3, 3, 0.001)), 0, 0.001);
  ASSERT_EQ(run.result.size(), 9u);
  for (double v : run.result) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(run.output.find("var["), std::string::npos);
  EXPECT_EQ(run.output.find("Warning"), std::string::npos);
  EXPECT_NE(run.output.find("\nSvr3: nan\n"), std::string::npos) << run.output;
}

TEST_F(LocalVariogram, EmptyInputLeavesEmptyClasses) {
  const StageRun run = runLocal(OrientedPoints{}, 2, 0.001, 3.0);
  EXPECT_TRUE(run.result.empty());
  EXPECT_EQ(run.CtrVec, std::vector<double>(2, 0.0));
  EXPECT_EQ(run.variogram, std::vector<double>(2, 0.0));
  EXPECT_EQ(occurrences(run.output, "Warning: no point pairs were found for: "), 2u);
  // Svr2 divides by the number of points, here 0 / 0, while Svr3 divides by the two lag classes
  // and gives 0 / 2 = 0.
  EXPECT_NE(run.output.find("\nSvr2: nan\nSvr3: 0\n"), std::string::npos) << run.output;
}

TEST_F(LocalVariogram, ProgressLines) {
  // 1001 points so that the loop reports indices 0 and 1000.
  const PointCloudPtr cloud = tiltedWavyPatch(143, 7);
  ASSERT_EQ(cloud->size(), 1001u);
  const StageRun run = runLocal(orientedFrom(*cloud), 2, 0.001);

  // rfind with start position 0 can match only at the beginning, so this tests a prefix.
  EXPECT_EQ(run.output.rfind("calcVariogramFromPCParallel_local start\n", 0), 0u);
  EXPECT_EQ(lineCount(run.output, "i: 0"), 1u);
  EXPECT_EQ(lineCount(run.output, "i: 1000"), 1u);
  EXPECT_EQ(occurrences(run.output, "PCAcalc start\n"), 1001u);

  std::ostringstream tail;
  // The var lines are expected with 6 significant digits and the Svr lines with 15, hence the
  // change of precision between them.
  tail.precision(6);
  tail << "var[0] = " << run.variogram[0] << "\nvar[1] = " << run.variogram[1] << "\n";
  double sum = 0.0;
  for (double v : run.result) sum += v;
  tail.precision(15);
  tail << "Svr2: " << sum / 1001.0 << "\nSvr3: " << (run.variogram[0] + run.variogram[1]) / 2.0
       << "\n";
  const std::size_t at = run.output.find("var[0] = ");
  ASSERT_NE(at, std::string::npos);
  const std::string rest = run.output.substr(at);
  EXPECT_EQ(rest.rfind(tail.str(), 0), 0u) << rest;
  // The elapsed seconds vary between runs, so the last line is matched by pattern, anchored at the
  // end of the output.
  EXPECT_TRUE(std::regex_search(
      rest, std::regex("\ncalcVariogramFromPCParallel_local end time: [0-9]+\\[s\\]\n$")))
      << rest;
  EXPECT_EQ(kelvora::detail::progressOut().precision(), 15);
}

// One refused call. outputSize is separate from lagCount so that the outputs can be too short,
// text is a fragment of the expected message, and memory selects std::length_error over
// std::invalid_argument.
struct RefusalCase {
  const char* name;
  OrientedPoints points;
  int lagCount;
  double lagWidth;
  std::size_t outputSize;
  const char* text;
  bool memory;
};

class LocalVariogramRefusal : public LocalVariogram,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LocalVariogramRefusal, ThrowsBeforeAnyWork) {
  const RefusalCase& c = GetParam();
  // The value 5.0 marks the outputs, so a stage that cleared or filled sumVec before refusing
  // would be noticed.
  std::vector<double> variogram(c.outputSize, 5.0), sumVec(c.outputSize, 5.0),
      CtrVec(c.outputSize, 5.0);
  ::testing::internal::CaptureStdout();
  try {
    calcVariogramFromPCParallel_local(c.points, variogram, sumVec, CtrVec, c.lagCount, c.lagWidth,
                                      false);
    ::testing::internal::GetCapturedStdout();
    // FAIL returns from the test, so the capture has to be closed before it.
    FAIL() << "expected a refusal";
  } catch (const std::length_error& error) {
    EXPECT_TRUE(c.memory) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
  } catch (const std::invalid_argument& error) {
    EXPECT_FALSE(c.memory) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sumVec, std::vector<double>(c.outputSize, 5.0));
}

// Three points not on one line are enough for a plane fit, so in the cases using them the refusal
// comes from the other arguments.
const OrientedPoints kThree =
    orientedAt({{0.0, 0.0, 0.0}, {0.001, 0.0, 0.0}, {0.0, 0.001, 0.0}});
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A width of 2e38 is finite, but three classes reach 6e38, past the float maximum of about 3.4e38.
// The memory case pairs the largest int with a width of 1e-30 to keep the radius representable, so
// the refusal is about table size; its empty outputs also show that this check precedes the one on
// output length. A coordinate of 1e39 is finite in double and becomes infinite in float.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LocalVariogramRefusal,
    ::testing::Values(
        RefusalCase{"zeroWidth", kThree, 3, 0.0, 3, "lagWidth must be a finite positive", false},
        RefusalCase{"negativeWidth", kThree, 3, -0.001, 3, "lagWidth must be a finite positive",
                    false},
        RefusalCase{"nanWidth", kThree, 3, kNaN, 3, "lagWidth must be a finite positive", false},
        RefusalCase{"infiniteWidth", kThree, 3, kInf, 3, "lagWidth must be a finite positive",
                    false},
        RefusalCase{"radiusBeyondFloat", kThree, 3, 2e38, 3, "does not fit single precision",
                    false},
        RefusalCase{"negativeCount", kThree, -1, 0.001, 0, "lagCount must not be negative", false},
        RefusalCase{"shortOutputs", kThree, 3, 0.001, 2, "variogram holds 2 entries", false},
        RefusalCase{"tablesBeyondMemory", kThree, std::numeric_limits<int>::max(), 1e-30, 0,
                    "not enough memory for", true},
        RefusalCase{"nanPosition", orientedAt({{0.0, 0.0, 0.0}, {kNaN, 0.0, 0.0}}), 3, 0.001, 3,
                    "point 1 has a coordinate that is not finite", false},
        RefusalCase{"positionBeyondFloat", orientedAt({{0.0, 0.0, 1e39}, {0.0, 0.0, 0.0}}), 3, 0.001, 3,
                    "point 0 has a coordinate that is not finite", false}),
    fixtures::CaseName());

}  // namespace
