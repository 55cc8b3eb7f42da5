/*
 * Checks signed point-to-mesh distances and a two-pass Gaussian height smoothing against slow
 * direct calculations and hand-worked cases. Mesh builders supply a form with its search tree,
 * point builders supply lists and clouds that share one index order, and small wrappers run a
 * single call with its console output captured. The tests then compare distances, projected
 * points, heights and printed lines, partly bit for bit between thread counts. The time counter is
 * global and keeps growing from test to test, so it is judged only by its change. Captures of one
 * stream must not overlap, which fixes the order of several steps.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <gtest/gtest.h>
#include <pcl/common/point_tests.h>
#include <pcl/exceptions.h>
#include <tbb/global_control.h>

#include "common/atomic_double.h"
#include "kelvora/conditioning.h"
#include "kelvora/settings.h"
#include "kelvora/variogram.h"
#include "support/fixtures.h"

namespace {

using Facet = std::array<std::size_t, 3>;
using Triangle3 = Kernel::Triangle_3;

// A form mesh with its tree; the tree refers to the mesh's facets, so both
// stay where they were built.
struct Form {
  // Declared before the tree so that it is destroyed after it; members go in reverse order, and
  // the tree must not outlive the facets it refers to.
  SurfaceMesh mesh;
  std::unique_ptr<FormTree> tree;
};

// Open height-field mesh over [0, 1]^2: cells x cells squares, each split
// along its rising diagonal, z = height(x, y).
template <typename Height>
std::unique_ptr<Form> heightFieldForm(int cells, Height height) {
  std::vector<Point3> points;
  std::vector<Facet> facets;
  // Row-major index of lattice vertex (i, j). A row has cells + 1 vertices, so with 4 cells vertex
  // (1, 2) is 2 * 5 + 1 = 11. The order must match the loops below that fill the points.
  const auto at = [cells](int i, int j) { return static_cast<std::size_t>(j) * (cells + 1) + i; };
  for (int j = 0; j <= cells; ++j) {
    for (int i = 0; i <= cells; ++i) {
      const double x = static_cast<double>(i) / cells;
      const double y = static_cast<double>(j) / cells;
      points.emplace_back(x, y, height(x, y));
    }
  }
  for (int j = 0; j < cells; ++j) {
    for (int i = 0; i < cells; ++i) {
      // Both triangles run counter-clockwise seen from +z and share the diagonal from (i, j) to (i
      // + 1, j + 1) in opposite directions. The soup conversion needs this consistent orientation
      // to join them along that edge.
      facets.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      facets.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  }
  auto form = std::make_unique<Form>();
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, facets, form->mesh);
  // Built only once the mesh is filled and at its final heap address. Returning the unique_ptr
  // moves the pointer, not the mesh, so the tree's references stay valid.
  form->tree =
      std::make_unique<FormTree>(faces(form->mesh).first, faces(form->mesh).second, form->mesh);
  form->tree->accelerate_distance_queries();
  return form;
}

// Gives 4 * 4 * 2 = 32 triangles on a 0.25 lattice. The points in flatFormCases are chosen for
// this layout, so another cell count can change which of them fall on a border triangle.
std::unique_ptr<Form> flatForm() {
  return heightFieldForm(4, [](double, double) { return 0.0; });
}

// Used both to build the bumpy form and to recognise its border vertices in insideBorderEdge; the
// two must agree, or lattice vertices are taken for edge interiors.
constexpr int kBumpyCells = 24;

std::unique_ptr<Form> bumpyForm() {
  return heightFieldForm(
      kBumpyCells, [](double x, double y) { return 0.05 * std::sin(3.0 * x) * std::cos(2.0 * y); });
}

// The tree covers an empty facet range and can answer no closest-point query, so this form suits
// only calls that make none or that are refused.
std::unique_ptr<Form> emptyForm() {
  auto form = std::make_unique<Form>();
  form->tree =
      std::make_unique<FormTree>(faces(form->mesh).first, faces(form->mesh).second, form->mesh);
  return form;
}

// Keeps the list order, so cloud point i belongs to list entry i. Coordinates are narrowed to
// float and the normals are dropped.
PointCloudPtr cloudOf(const OrientedPoints& points) {
  PointCloudPtr cloud(new PointCloud);
  for (const auto& [p, n] : points) {
    cloud->push_back(fixtures::makePoint(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                         static_cast<float>(p.z())));
  }
  return cloud;
}

// Entry i of the distances and point i of the cloud both belong to point i of the list passed to
// measure. The cloud starts as a copy of the positions and holds their projections after the call.
struct Measured {
  std::vector<double> distances;
  PointCloudPtr cloud;
  std::string errorLines;
};

// One ParallelDistance call over all points, its standard error captured.
Measured measure(const OrientedPoints& points, FormTree* tree) {
  // Both outputs get the full length of the list, since ParallelDistance refuses any that are
  // shorter than the count.
  Measured m{std::vector<double>(points.size(), 1.0), cloudOf(points), {}};
  testing::internal::CaptureStderr();
  try {
    ParallelDistance(m.distances, points, m.cloud, tree, points.size());
  } catch (...) {
    // Ends the capture before the exception travels on. GoogleTest allows one standard error
    // capture at a time, so one left open would abort the next test that starts its own.
    testing::internal::GetCapturedStderr();
    throw;
  }
  m.errorLines = testing::internal::GetCapturedStderr();
  return m;
}

// Field by field: the point type carries padding that no stage writes.
void expectSamePoints(const PointCloud& a, const PointCloud& b) {
  // On a size mismatch this leaves only the helper, which keeps the loop from reading past the
  // shorter cloud; the calling test carries on.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Compares the bits of all four floats, so 0.0 and -0.0 count as different while equal NaN
    // patterns count as the same.
    EXPECT_EQ(0, std::memcmp(a.points[i].data, b.points[i].data, sizeof(a.points[i].data))) << i;
    EXPECT_EQ(a.points[i].rgba, b.points[i].rgba) << i;
  }
}

// Fixed-seed points around the bumpy form, some of them beyond its border,
// with normals scattered about +z (a few reversed, a few zero).
OrientedPoints pointsAroundForm(std::size_t count, unsigned seed) {
  // The engine's sequence is fixed by the standard but the distributions' algorithms are not, so a
  // seed repeats the same points only within one standard library.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> xy(-0.15, 1.15);
  std::uniform_real_distribution<double> z(-0.12, 0.12);
  std::uniform_real_distribution<double> lean(-1.0, 1.0);
  std::uniform_int_distribution<int> kind(0, 9);
  OrientedPoints points;
  for (std::size_t k = 0; k < count; ++k) {
    const Point3 p(xy(rng), xy(rng), z(rng));
    const int which = kind(rng);
    // With z fixed at 1 and the other components within 1, a normal leans at most about 55 degrees
    // from +z. About one point in ten then gets a zero normal and one in ten a reversed one.
    Vector3 n(lean(rng), lean(rng), 1.0);
    if (which == 0) n = Vector3(0.0, 0.0, 0.0);
    if (which == 1) n = -n;
    points.emplace_back(p, n);
  }
  return points;
}

// ---- Sign and border rule on a flat open form ------------------------------

struct DistanceCase {
  std::string name;
  Point3 point;
  Vector3 normal;
  double expected;  // a rejected point is +-1
  Point3 projection;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages;
// it has to stay in the namespace of DistanceCase.
void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.name; }

constexpr double kDegree = M_PI / 180.0;

// A point 0.1 from the middle of the form's x = 1 border, its connecting
// direction leaning `degrees` from +z towards +x.
Point3 beyondBorder(double degrees) {
  // At 30 degrees this is (1.05, 0.5, 0.0866): the nearest form point is (1, 0.5, 0) and the
  // distance is 0.1 whatever the angle, as long as it lies between 0 and 90 degrees.
  return Point3(1.0 + 0.1 * std::sin(degrees * kDegree), 0.5, 0.1 * std::cos(degrees * kDegree));
}

const Vector3 kUp(0.0, 0.0, 1.0);
const Vector3 kDown(0.0, 0.0, -1.0);
const Point3 kBorderMiddle(1.0, 0.5, 0.0);

// Reversing the normal turns a lean of a into 180 - a. So 20.1 degrees becomes 159.9 and is still
// rejected, while 19.9 becomes 160.1 and is kept with a negative sign. For the border triangle,
// (0.05, 0.45) lies in the cell x 0 to 0.25, y 0.25 to 0.5, above its diagonal, and that triangle
// has an edge on x = 0. The normal (1, 0, 1) leans 45 degrees, well inside the rejected range.
std::vector<DistanceCase> flatFormCases() {
  return {
      {"OnTheFormIsZero", {0.4, 0.6, 0.0}, kUp, 0.0, {0.4, 0.6, 0.0}},
      {"OnTheFormNormalDownIsStillPlusZero", {0.4, 0.6, 0.0}, kDown, 0.0, {0.4, 0.6, 0.0}},
      {"AboveNormalAwayIsPositive", {0.4, 0.6, 0.01}, kUp, 0.01, {0.4, 0.6, 0.0}},
      {"AboveNormalReversedIsNegative", {0.4, 0.6, 0.01}, kDown, -0.01, {0.4, 0.6, 0.0}},
      {"BelowNormalUpIsNegative", {0.4, 0.6, -0.02}, kUp, -0.02, {0.4, 0.6, 0.0}},
      // The closest triangle does not touch the border: any lean is kept.
      {"InteriorLeaningNormalIsKept",
       {0.375, 0.375, 0.01},
       {1.0, 0.0, 1.0},
       0.01,
       {0.375, 0.375, 0.0}},
      // Inside the form, but on a triangle with a border edge.
      {"BorderTriangleLeaningNormalIsRejected",
       {0.05, 0.45, 0.01},
       {1.0, 0.0, 1.0},
       1.0,
       {0.05, 0.45, 0.0}},
      {"BorderTriangleLeaningReversedIsRejectedNegative",
       {0.05, 0.45, 0.01},
       {-1.0, 0.0, -1.0},
       -1.0,
       {0.05, 0.45, 0.0}},
      {"BeyondBorderAt30DegreesIsRejected", beyondBorder(30.0), kUp, 1.0, kBorderMiddle},
      {"BeyondBorderAt30DegreesReversedIsRejectedNegative", beyondBorder(30.0), kDown, -1.0,
       kBorderMiddle},
      {"BeyondBorderJustOver20DegreesIsRejected", beyondBorder(20.1), kUp, 1.0, kBorderMiddle},
      {"BeyondBorderJustUnder20DegreesIsKept", beyondBorder(19.9), kUp, 0.1, kBorderMiddle},
      {"BeyondBorderJustUnder160DegreesIsRejected", beyondBorder(20.1), kDown, -1.0, kBorderMiddle},
      {"BeyondBorderJustOver160DegreesIsKept", beyondBorder(19.9), kDown, -0.1, kBorderMiddle},
      {"BeyondBorderAlongTheNormalIsKept", beyondBorder(0.0), kUp, 0.1, kBorderMiddle},
      // No normal: no angle, so neither rejected nor signed.
      {"BeyondBorderWithoutNormalIsUnsigned",
       beyondBorder(60.0),
       {0.0, 0.0, 0.0},
       0.1,
       kBorderMiddle},
  };
}

class FlatFormDistance : public testing::TestWithParam<DistanceCase> {};

TEST_P(FlatFormDistance, SignAndBorderRule) {
  const DistanceCase& c = GetParam();
  auto form = flatForm();
  const Measured m = measure({{c.point, c.normal}}, form->tree.get());
  const double d = m.distances[0];
  EXPECT_NEAR(d, c.expected, 1e-12);
  // EXPECT_NEAR cannot tell -0.0 from 0.0. The sign bit can, and this is what holds a point on the
  // form to plus zero even when its normal points down.
  EXPECT_EQ(std::signbit(d), std::signbit(c.expected)) << "distance " << d;
  // Rejected points are projected as well.
  const pcl::PointXYZRGBA& q = m.cloud->points[0];
  // The cloud stores floats, hence a much wider tolerance than for the double distance above.
  EXPECT_NEAR(q.x, c.projection.x(), 1e-7);
  EXPECT_NEAR(q.y, c.projection.y(), 1e-7);
  EXPECT_NEAR(q.z, c.projection.z(), 1e-7);
  EXPECT_EQ(q.data[3], 1.0f);
  // Opaque black: alpha 255 in the top byte, with red, green and blue at zero.
  EXPECT_EQ(q.rgba, 0xff000000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlatFormDistance, testing::ValuesIn(flatFormCases()),
                         fixtures::CaseName());

// ---- Against a direct search over every triangle ---------------------------

double distanceByBruteForce(const SurfaceMesh& mesh, const Point3& p) {
  // Infinity is also the result for a mesh without facets. Each facet is read as exactly three
  // corners, so the mesh must be purely triangular.
  double best = std::numeric_limits<double>::infinity();
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    const auto h = f->halfedge();
    const Triangle3 t(h->vertex()->point(), h->next()->vertex()->point(),
                      h->next()->next()->vertex()->point());
    best = std::min(best, std::sqrt(CGAL::squared_distance(p, t)));
  }
  return best;
}

// On the border of the height-field form over [0, 1]^2 and not at a vertex.
bool insideBorderEdge(const Point3& q, int cells) {
  // Scales the coordinate to lattice units and looks for a whole number. With 24 cells, (1, 0.5)
  // gives 12 and is a vertex, while (1, 0.51) gives 12.24 and lies inside an edge. A corner of the
  // square is a vertex in both directions and so yields false.
  const auto atVertex = [cells](double t) {
    return std::fabs(t * cells - std::round(t * cells)) < 1e-9;
  };
  const bool onX = q.x() == 0.0 || q.x() == 1.0;
  const bool onY = q.y() == 0.0 || q.y() == 1.0;
  return (onX && !atVertex(q.y())) || (onY && !atVertex(q.x()));
}

// A zero normal or a zero connecting vector gives 0 / 0 and so NaN, for which every ordering
// comparison is false. Callers rely on this: a rejected point with no normal fails its angle
// checks, and a kept one skips the leaning check.
double degreesBetween(const Vector3& v, const Vector3& n) {
  return std::acos((n * v) / std::sqrt(v.squared_length() * n.squared_length())) / kDegree;
}

TEST(ParallelDistance, MatchesDirectSearchOverEveryTriangle) {
  auto form = bumpyForm();
  const OrientedPoints points = pointsAroundForm(600, 11);
  const Measured m = measure(points, form->tree.get());

  int kept = 0, rejected = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& [p, n] = points[i];
    const double ref = distanceByBruteForce(form->mesh, p);
    const Point3 closest = form->tree->closest_point(p);
    EXPECT_NEAR(std::sqrt(CGAL::squared_distance(p, closest)), ref, 1e-12) << i;
    const pcl::PointXYZRGBA& q = m.cloud->points[i];
    // Exact equality is meant here: the cloud has to hold the very point the tree returns,
    // narrowed to float.
    EXPECT_EQ(q.x, static_cast<float>(closest.x())) << i;
    EXPECT_EQ(q.y, static_cast<float>(closest.y())) << i;
    EXPECT_EQ(q.z, static_cast<float>(closest.z())) << i;
    const Vector3 v = p - closest;
    const double d = m.distances[i];
    // The value 1 can serve as the rejection mark because no true distance comes near it. The
    // points lie at most 0.15 outside the square on each axis and 0.17 from the surface in height,
    // which makes about 0.27 at worst.
    if (std::fabs(d) == 1.0) {
      // Rejected only when the connecting direction leans between 20 and 160
      // degrees from the normal line.
      const double angle = degreesBetween(v, n);
      EXPECT_GT(angle, 20.0) << i;
      EXPECT_LT(angle, 160.0) << i;
      ++rejected;
      continue;
    }
    ++kept;
    // Kept although leaning: then its closest point is not inside a border
    // edge (at a border vertex the triangle reported may touch the border
    // with that vertex alone).
    const double angle = degreesBetween(v, n);
    // The small margin leaves points that sit on the 20 or 160 degree limit free to fall either
    // way through rounding.
    if (angle > 20.0 + 1e-9 && angle < 160.0 - 1e-9) {
      EXPECT_FALSE(insideBorderEdge(closest, kBumpyCells)) << i;
    }
    EXPECT_NEAR(std::fabs(d), ref, 1e-12) << i;
    const double along = n * v;
    // With a zero dot product, as for the points without a normal, there is no side to compare.
    if (along != 0.0) {
      EXPECT_EQ(d < 0.0, along < 0.0) << i;
    }
  }
  // The sample exercises both outcomes.
  EXPECT_GT(kept, 300);
  EXPECT_GT(rejected, 20);
}

TEST(ParallelDistance, SameResultsOnOneAndTwoThreads) {
  auto form = bumpyForm();
  const OrientedPoints points = pointsAroundForm(5000, 3);
  Measured one, two;
  {
    // The limit lasts as long as this object. While several limits are alive TBB applies the
    // smallest, so without the separate blocks the second run would also be held to one thread.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = measure(points, form->tree.get());
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    two = measure(points, form->tree.get());
  }
  ASSERT_EQ(one.distances.size(), two.distances.size());
  EXPECT_EQ(0, std::memcmp(one.distances.data(), two.distances.data(),
                           one.distances.size() * sizeof(double)));
  expectSamePoints(*one.cloud, *two.cloud);
}

// Analyses on several host threads, each with its own form, at the same time.
TEST(ParallelDistance, RunsConcurrentlyFromSeveralHostThreads) {
  constexpr int kThreads = 3;
  const OrientedPoints points = pointsAroundForm(2000, 5);
  auto reference = bumpyForm();
  const Measured expected = measure(points, reference->tree.get());

  std::vector<std::unique_ptr<Form>> forms;
  // Sized before any thread starts, so each thread writes only its own entry and the outer vector
  // never reallocates.
  std::vector<std::vector<double>> results(kThreads, std::vector<double>(points.size(), 1.0));
  for (int t = 0; t < kThreads; ++t) forms.push_back(bumpyForm());
  // Starts after the reference run, because measure opens a capture of its own. One capture spans
  // all the threads and is closed only after they have joined.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run. Each call projects into its own temporary cloud.
    threads.emplace_back([&, t] {
      ParallelDistance(results[t], points, cloudOf(points), forms[t]->tree.get(), points.size());
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], expected.distances) << "thread " << t;
}

// ---- Progress lines and the time counter -----------------------------------

std::string timeLine(double value) {
  // Default stream formatting keeps six significant digits, so a total of 1234567 reads
  // 1.23457e+06. The comparison holds only while the tested line is formatted in the same way.
  std::ostringstream text;
  text << "ParallelDistance end Time: " << value << "\n";
  return text.str();
}

TEST(ParallelDistance, PrintsStartAndEndLinesWithTheNewTotalOnStandardError) {
  auto form = flatForm();
  // Earlier calls in the same process have already added to the total, so only the difference says
  // anything about this call. That difference may be zero when the call takes less than a
  // microsecond.
  const double before = parallelDistanceTime;
  testing::internal::CaptureStdout();
  const Measured m = measure({{{0.5, 0.5, 0.01}, kUp}}, form->tree.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const double after = parallelDistanceTime;
  EXPECT_GE(after, before);
  EXPECT_EQ(after - before, std::floor(after - before)) << "whole microseconds";
  EXPECT_EQ(m.errorLines, "ParallelDistance start\n" + timeLine(after));
}

// A count of zero takes precedence over the check for a triangle: the same empty form is refused
// when the count is 1.
TEST(ParallelDistance, CountZeroProcessesNothingButStillCountsTime) {
  auto form = emptyForm();  // no query is made, so an empty form is fine here
  const OrientedPoints points{{{0.5, 0.5, 0.01}, kUp}};
  // The value 7 is neither a rejection mark nor a distance these points could have, so any write
  // to the entry shows.
  std::vector<double> distances{7.0};
  PointCloudPtr cloud = cloudOf(points);
  const pcl::PointXYZRGBA original = cloud->points[0];
  const double before = parallelDistanceTime;
  testing::internal::CaptureStderr();
  ParallelDistance(distances, points, cloud, form->tree.get(), 0);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(distances[0], 7.0);
  EXPECT_EQ(cloud->points[0].x, original.x);
  EXPECT_EQ(cloud->points[0].z, original.z);
  const double after = parallelDistanceTime;
  EXPECT_GE(after, before);
  EXPECT_EQ(after - before, std::floor(after - before));
  EXPECT_EQ(lines, "ParallelDistance start\n" + timeLine(after));
}

TEST(ParallelDistance, AdditionToTheCounterIsAtomicAcrossThreads) {
  constexpr int kThreads = 6;
  constexpr int kAdds = 20000;
  double counter = 0.0;
  // Each thread adds its own whole amount; every sum stays exact in double.
  std::vector<std::vector<double>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[t].reserve(kAdds);
      for (int k = 0; k < kAdds; ++k) {
        // Stores the total that each addition returns, in a list owned by this thread, so that all
        // totals can be compared after the join.
        seen[t].push_back(kelvora::detail::atomicAdd(counter, static_cast<double>(t + 1)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads add 1 to 6, together 21 per round, so 20000 rounds make 420000.
  const double expected = kAdds * (kThreads * (kThreads + 1) / 2.0);
  EXPECT_EQ(counter, expected);
  // Every addition produced its own total: none was lost or applied twice.
  std::vector<double> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // All amounts are positive, so the counter only rises and no total can occur twice. Sorting
  // first brings equal totals from different threads next to each other.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back(), expected);
}

// Both values are awkward for a compare-and-swap loop. NaN never equals itself, so a loop
// comparing by value would retry for ever, and -0.0 equals 0.0 although their bits differ.
TEST(ParallelDistance, CounterAdditionCopesWithNanAndNegativeZero) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(kelvora::detail::atomicAdd(nan, 1.0)));
  double negativeZero = -0.0;
  EXPECT_EQ(kelvora::detail::atomicAdd(negativeZero, 2.0), 2.0);
  EXPECT_EQ(negativeZero, 2.0);
}

// ---- Refused inputs ----------------------------------------------------------

TEST(ParallelDistance, RefusesAFormWithoutATriangle) {
  auto form = emptyForm();
  const OrientedPoints points{{{0.5, 0.5, 0.01}, kUp}};
  // A tree without triangles and a null tree must be refused alike, with the same message.
  for (FormTree* tree : {form->tree.get(), static_cast<FormTree*>(nullptr)}) {
    std::vector<double> distances{1.0};
    PointCloudPtr cloud = cloudOf(points);
    testing::internal::CaptureStderr();
    try {
      ParallelDistance(distances, points, cloud, tree, 1);
      // Records the failure without leaving the test, so the capture is still closed below.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Kelvora ParallelDistance: the form mesh has no "
                                           "triangle"),
                std::string::npos)
          << e.what();
    }
    // The refusal has to come before the start line is printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(distances[0], 1.0);
  }
}

TEST(ParallelDistance, RefusesOutputsShorterThanTheCount) {
  auto form = flatForm();
  const OrientedPoints points{{{0.5, 0.5, 0.01}, kUp}, {{0.2, 0.2, 0.01}, kUp}};
  struct Shape {
    std::size_t distances, points, cloud;
  };
  // Each shape leaves one of the three lengths at 1 while the count is 2, so every length is
  // checked on its own.
  for (const Shape s : {Shape{1, 2, 2}, Shape{2, 1, 2}, Shape{2, 2, 1}}) {
    std::vector<double> distances(s.distances, 1.0);
    const OrientedPoints list(points.begin(), points.begin() + s.points);
    PointCloudPtr cloud = cloudOf(OrientedPoints(points.begin(), points.begin() + s.cloud));
    EXPECT_THROW(ParallelDistance(distances, list, cloud, form->tree.get(), 2),
                 std::invalid_argument);
    EXPECT_EQ(distances, std::vector<double>(s.distances, 1.0));
  }
}

// ---- Local Gaussian heights ------------------------------------------------

constexpr double kStep = 0.001;  // 1 mm lattice, jittered by a quarter step

// Keeps the cloud's order and size. The normals are zero, and the reference smoothing uses none
// either.
OrientedPoints listFor(const PointCloud& cloud) {
  OrientedPoints points;
  for (const auto& p : cloud.points) points.emplace_back(Point3(p.x, p.y, p.z), Vector3(0, 0, 0));
  return points;
}

// A tilted, gently waved patch: the first pass works in its principal frame.
PointCloudPtr wavyPatch(int n, unsigned seed = 7) {
  return fixtures::scatteredSurface(
      n, n, kStep, [](double x, double y) { return 2e-5 * std::sin(900.0 * x + 500.0 * y); }, 0.3,
      seed);
}

// The weight falls steeply: at half the cut-off it is about 3 percent of its value at distance
// zero, at the cut-off itself under a millionth. The division by ar cancels in a weighted mean but
// keeps the formula complete.
double referenceWeight(double d, double r) {
  const double ar = 0.4697 * r;
  return std::exp(-3.141592653589793 * (d / ar) * (d / ar)) / ar;
}

// Gaussian-weighted mean of `values` over all other finite points closer than
// r, straight from the definition, every pair visited.
std::vector<double> smoothOverAllPairs(const PointCloud& c, const std::vector<double>& values,
                                       double r) {
  // NaN stays as the result for a point that is not finite itself or has no finite neighbour
  // within the radius.
  std::vector<double> out(c.size(), std::numeric_limits<double>::quiet_NaN());
  // Squared distances and the limit are compared in single precision, so pairs close to the
  // cut-off are decided on float values. A pair exactly at the limit is included.
  const float r2 = static_cast<float>(r * r);
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!pcl::isFinite(c.points[i])) continue;
    double weights = 0.0, weighted = 0.0;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j == i || !pcl::isFinite(c.points[j])) continue;
      const float dx = c.points[i].x - c.points[j].x;
      const float dy = c.points[i].y - c.points[j].y;
      const float dz = c.points[i].z - c.points[j].z;
      const float squared = dx * dx + dy * dy + dz * dz;
      if (squared > r2) continue;
      const double w = referenceWeight(static_cast<double>(std::sqrt(squared)), r);
      weights += w;
      weighted += w * values[j];
    }
    if (weights > 0.0) out[i] = weighted / weights;
  }
  return out;
}

// The first pass smooths the z values in the principal frame. The second returns to the measured x
// and y, takes the first result as z for its distances, and averages that result in double
// precision.
std::vector<double> twoPassReference(const PointCloud& measured, double r1, double r2) {
  PointCloudPtr frame(new PointCloud(measured));
  // Opens a capture of standard output, so this must not be called while a test is holding one.
  testing::internal::CaptureStdout();
  Transformation(frame, PCAcalc(frame));
  testing::internal::GetCapturedStdout();
  std::vector<double> heights;
  for (const auto& p : frame->points) heights.push_back(p.z);
  const std::vector<double> first = smoothOverAllPairs(*frame, heights, r1);
  PointCloud second(measured);
  // A NaN height makes the whole point non-finite, and the second pass then skips it as a
  // neighbour and as a centre. This keeps an isolated point from spoiling the others.
  for (std::size_t i = 0; i < second.size(); ++i) second.points[i].z = static_cast<float>(first[i]);
  return smoothOverAllPairs(second, first, r2);
}

// The smoothed result arrives in heights, an output argument; returned is the function's own
// return value, which the tests expect to be all zeros.
struct LocalGaussRun {
  std::vector<double> returned;
  std::vector<double> heights;
  PointCloudPtr cloud;
  std::string outputLines;
};

LocalGaussRun localGauss(const PointCloudPtr& input, double r1, double r2) {
  OrientedPoints points = listFor(*input);
  // The cloud is a deep copy because the call moves its points; the input stays untouched for the
  // comparisons.
  LocalGaussRun run{
      {}, std::vector<double>(points.size(), 1.0), PointCloudPtr(new PointCloud(*input)), {}};
  // Three different values, so that a write to any of these vectors, or a mix-up between them,
  // shows below.
  std::vector<double> variogram{5.0}, sumVec{6.0}, ctrVec{7.0};
  testing::internal::CaptureStdout();
  run.returned = calcDistFromLocalGauss(points, run.cloud, run.heights, 99, variogram, sumVec,
                                        ctrVec, 3, 0.5, "unused/", "unused", 4, r1, r2);
  run.outputLines = testing::internal::GetCapturedStdout();
  // Only the heights and the cloud are outputs.
  EXPECT_EQ(variogram, std::vector<double>{5.0});
  EXPECT_EQ(sumVec, std::vector<double>{6.0});
  EXPECT_EQ(ctrVec, std::vector<double>{7.0});
  return run;
}

TEST(CalcDistFromLocalGauss, MatchesDirectTwoPassSmoothing) {
  const PointCloudPtr input = wavyPatch(12);
  // On an unjittered lattice the first radius takes in the 8 nearest neighbours, up to 1.41 steps
  // away. The second takes in 20, up to 2.24 steps, but not the diagonal at 2.83. Jitter shifts
  // single points across these limits.
  const double r1 = 1.6 * kStep, r2 = 2.6 * kStep;
  const LocalGaussRun run = localGauss(input, r1, r2);
  const std::vector<double> expected = twoPassReference(*input, r1, r2);
  ASSERT_EQ(run.heights.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(std::isfinite(expected[i])) << i;
    // Heights of some 1e-5 m; the distances the two searches form in single
    // precision may differ in the last bit.
    EXPECT_NEAR(run.heights[i], expected[i], 1e-10) << i;
  }
  EXPECT_EQ(run.returned, std::vector<double>(input->size(), 0.0));
  // The cloud went into the principal frame and back.
  ASSERT_EQ(run.cloud->size(), input->size());
  for (std::size_t i = 0; i < input->size(); ++i) {
    EXPECT_NEAR(run.cloud->points[i].x, input->points[i].x, 1e-7) << i;
    EXPECT_NEAR(run.cloud->points[i].y, input->points[i].y, 1e-7) << i;
    EXPECT_NEAR(run.cloud->points[i].z, input->points[i].z, 1e-7) << i;
  }
}

TEST(CalcDistFromLocalGauss, IsolatedPointIsNanAndDoesNotSpread) {
  PointCloudPtr input = wavyPatch(6);
  input->push_back(fixtures::makePoint(0.02f, 0.0025f, 0.0f));  // 15 mm beyond the patch
  // The second radius reaches the isolated point from the patch.
  const LocalGaussRun run = localGauss(input, 1.6 * kStep, 20.0 * kStep);
  // Nothing lies within the first radius of 1.6 mm, so the point gets no first height. Although
  // the second radius reaches the patch, the missing height keeps the point out of that pass.
  EXPECT_TRUE(std::isnan(run.heights.back()));
  for (std::size_t i = 0; i + 1 < run.heights.size(); ++i) {
    EXPECT_TRUE(std::isfinite(run.heights[i])) << i;
  }
  const std::vector<double> expected = twoPassReference(*input, 1.6 * kStep, 20.0 * kStep);
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
    EXPECT_NEAR(run.heights[i], expected[i], 1e-10) << i;
  }
}

TEST(CalcDistFromLocalGauss, SameResultsOnOneAndTwoThreads) {
  const PointCloudPtr input = wavyPatch(40, 3);
  LocalGaussRun one, two;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = localGauss(input, 1.6 * kStep, 3.1 * kStep);
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    two = localGauss(input, 1.6 * kStep, 3.1 * kStep);
  }
  ASSERT_EQ(one.heights.size(), two.heights.size());
  // Floating-point sums depend on the order of their terms, so equal bits require each point's sum
  // to be formed in the same order however the work is split.
  EXPECT_EQ(
      0, std::memcmp(one.heights.data(), two.heights.data(), one.heights.size() * sizeof(double)));
  expectSamePoints(*one.cloud, *two.cloud);
}

TEST(CalcDistFromLocalGauss, PrintsItsLinesAroundTheColouringOnStandardOutput) {
  const LocalGaussRun run = localGauss(wavyPatch(5), 1.6 * kStep, 2.6 * kStep);
  EXPECT_EQ(run.outputLines,
            "calcDistFromLocalGauss start\n"
            "PCAcalc start\n"
            "PCAcalc end\n"
            "colorDist start\n"
            "colorDist end\n"
            "calcDistFromLocalGauss start\n");
}

TEST(CalcDistFromLocalGauss, RefusesMismatchedSizesAndUnusableCutOffs) {
  struct Refused {
    const char* name;
    std::size_t cloudPoints;
    std::size_t heights;
    double r1;
    double r2;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const PointCloudPtr patch = wavyPatch(4);  // 16 points
  const OrientedPoints list = listFor(*patch);
  // Each row breaks a single rule and keeps the other values usable, so the exception can be put
  // down to that rule.
  for (const Refused c : {Refused{"cloud shorter than the list", 15, 16, 0.002, 0.003},
                          Refused{"cloud longer than the list", 17, 16, 0.002, 0.003},
                          Refused{"height vector too short", 16, 15, 0.002, 0.003},
                          Refused{"zero first cut-off", 16, 16, 0.0, 0.003},
                          Refused{"negative second cut-off", 16, 16, 0.002, -0.003},
                          Refused{"NaN first cut-off", 16, 16, nan, 0.003},
                          Refused{"infinite second cut-off", 16, 16, 0.002, inf}}) {
    OrientedPoints points = list;
    PointCloudPtr cloud(new PointCloud(*patch));
    // Drops the last point or appends a default one, while the list stays at 16 entries.
    cloud->resize(c.cloudPoints);
    const PointCloud before = *cloud;
    std::vector<double> heights(c.heights, 1.0), unused;
    testing::internal::CaptureStdout();
    EXPECT_THROW(calcDistFromLocalGauss(points, cloud, heights, 0, unused, unused, unused, 0, 0.0,
                                        "", "", 0, c.r1, c.r2),
                 std::invalid_argument)
        << c.name;
    testing::internal::GetCapturedStdout();
    // The starting values must survive, which shows that the arguments are checked before any
    // height is written.
    EXPECT_EQ(heights, std::vector<double>(c.heights, 1.0)) << c.name;
    EXPECT_EQ(cloud->size(), before.size()) << c.name;
  }
}

// The sizes match, the cut-offs are valid and the points are 1 mm apart, within both radii. The
// argument checks therefore pass, and the failure comes from the principal component analysis,
// which needs at least three points; hence a PCL exception and not std::invalid_argument.
TEST(CalcDistFromLocalGauss, TwoPointsHaveNoPrincipalFrame) {
  PointCloudPtr cloud(new PointCloud);
  cloud->push_back(fixtures::makePoint(0.0f, 0.0f, 0.0f));
  cloud->push_back(fixtures::makePoint(0.001f, 0.0f, 0.0f));
  OrientedPoints points = listFor(*cloud);
  std::vector<double> heights(2, 1.0), unused;
  testing::internal::CaptureStdout();
  EXPECT_THROW(calcDistFromLocalGauss(points, cloud, heights, 0, unused, unused, unused, 0, 0.0, "",
                                      "", 0, 0.002, 0.003),
               pcl::PCLException);
  testing::internal::GetCapturedStdout();
}

}  // namespace
