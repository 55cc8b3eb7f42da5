/*
 * Checks the advice that the settings, unit and form checks give, by comparing it with tables of
 * inputs whose answers are known. Synthetic lattices fix the footprint and point spacing, so most
 * suggested values can be worked out by hand. Settings are written in millimetres and stored in
 * the request in metres. A list filled by a check is compared by kind, value and part of its text
 * before it is released, because the comparison reads text that belongs to the list.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvora/settings_advice.h"

namespace {

// A flat lattice of nx x ny points `pitch` mm apart.
std::vector<double> lattice(int nx, int ny, double pitch) {
  std::vector<double> points;
  // x runs fastest, and n points span n - 1 pitches: 21 x 11 points at 0.5 mm cover 10 mm x 5 mm.
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      points.insert(points.end(), {pitch * i, pitch * j, 0.0});
    }
  }
  return points;
}

AnalysisRequest request(bool grid, double stepMm, int lagCount, double lagWidthMm,
                        double longCutOffMm, double shortCutOffMm = 0.0) {
  AnalysisRequest r;
  std::memset(&r, 0, sizeof r);
  r.useGridMethod = grid ? 1 : 0;
  r.gridSpacing = stepMm / 1000.0;
  r.lagCount = lagCount;
  r.lagWidth = lagWidthMm / 1000.0;
  r.shortCutOff = 3.0 * stepMm / 1000.0;  // the least the S-filter acts with
  r.longCutOff = longCutOffMm / 1000.0;
  if (shortCutOffMm > 0.0) r.shortCutOff = shortCutOffMm / 1000.0;
  // The form test below expects these two back in its text, as 1 mm and 2 mm.
  r.meshVoxelSize = 0.001;
  r.remeshSize = 0.002;
  return r;
}

// One piece of advice. In a table, words is a fragment that the text must contain; in the output
// of adviceOf it is the whole text.
struct Expected {
  int kind;
  double suggested;
  const char* words;
};

// The text is borrowed, not copied: the returned items must not be used after kv_free_advice on
// the list.
std::vector<Expected> adviceOf(const KvAdviceList& list) {
  std::vector<Expected> items;
  for (uint64_t k = 0; k < list.count; ++k) {
    items.push_back({list.items[k].kind, list.items[k].suggested, list.items[k].text});
  }
  return items;
}

// Order matters, since items are compared by index. A wrong count ends this helper at once, before
// an index could run past the shorter list, but the calling test carries on and still releases the
// list.
void expectAdvice(const KvAdviceList& list, const std::vector<Expected>& expected) {
  const std::vector<Expected> got = adviceOf(list);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].kind, expected[k].kind);
    // The absolute part leaves some room when the expected value is 0; the relative part takes
    // over for large ones, giving about 1e-6 at 1000.
    EXPECT_NEAR(got[k].suggested, expected[k].suggested, 1e-9 + 1e-9 * expected[k].suggested);
    EXPECT_NE(std::string(list.items[k].text).find(expected[k].words), std::string::npos)
        << list.items[k].text;
  }
}

// The shorter side of 5 mm explains two suggestions: 2.5 mm is half of it, and 10 lag classes of
// 0.5 mm just reach it, where 10 of 1 mm would span 10 mm.
TEST(SettingsAdvice, EachSettingThatDoesNotFitTheScanIsNamedWithAValueThatFits) {
  // 10 mm x 5 mm at a 0.5 mm pitch: 21 x 11 points, spacing about 0.4652 mm.
  const std::vector<double> points = lattice(21, 11, 0.5);
  const double spacing = std::sqrt(10.0 * 5.0 / 231.0);
  struct Case {
    const char* name;
    AnalysisRequest request;
    // Tells the check whether the caller chose the cut-offs. The two mesh cases share one request
    // and differ just in this flag: 1 draws the advice, 0 draws none.
    int cutOffsGiven;
    std::vector<Expected> expected;
  } cases[] = {
      {"fitting settings", request(true, 0.5, 4, 1.0, 2.5), 1, {}},
      {"fine grid step",
       request(true, 0.05, 4, 1.0, 2.5),
       0,
       {{KV_ADVICE_GRID_STEP_TOO_FINE, spacing, "a grid step of about 0.4652 mm suits the scan"}}},
      {"cut-off beyond the scan",
       request(true, 0.5, 4, 1.0, 8.0),
       0,
       {{KV_ADVICE_CUT_OFF_BEYOND_SCAN, 2.5, "a cut-off of 2.5 mm suits the scan"}}},
      {"lag classes beyond the scan",
       request(true, 0.5, 10, 1.0, 2.5),
       0,
       {{KV_ADVICE_LAGS_BEYOND_SCAN, 0.5, "a lag width of at most 0.5 mm suits the scan"}}},
      {"cut-offs given to the mesh method",
       request(false, 0.5, 4, 1.0, 8.0),
       1,
       {{KV_ADVICE_MESH_IGNORES_CUT_OFFS, 0.0, "the mesh method ignores"}}},
      {"mesh method, cut-offs left at their defaults", request(false, 0.5, 4, 1.0, 8.0), 0, {}},
      {"short cut-off under three grid steps",
       request(true, 0.5, 4, 1.0, 2.5, 0.8),
       1,
       {{KV_ADVICE_SHORT_CUT_OFF_UNDER_GRID, 2.0, "a cut-off of 2 mm suits it"}}},
      {"coarse grid step",
       request(true, 5.0, 4, 1.0, 20.0, 15.0),
       1,
       {{KV_ADVICE_GRID_STEP_TOO_COARSE, 1.0, "10 times the scan's point spacing of about 0.5 mm"},
        {KV_ADVICE_CUT_OFF_BEYOND_SCAN, 2.5, "a cut-off of 2.5 mm suits the scan"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvAdviceList list;
    ASSERT_EQ(kv_check_settings(points.data(), points.size() / 3, &c.request, c.cutOffsGiven,
                                &list),
              0);
    expectAdvice(list, c.expected);
    kv_free_advice(&list);
    kv_free_advice(&list);  // a second release is harmless
    EXPECT_EQ(list.count, 0u);
  }
}

// The suggested value is the unit's length in millimetres, 1000 for m and 1 for mm, or 0 when
// neither is proposed. At a pitch of 0.001 the footprint reads as 0.02 mm x 0.01 mm, but as 20 mm
// x 10 mm once the unit is m.
TEST(SettingsAdvice, FootprintsOfTheWrongUnitNameTheUnitThatFits) {
  struct Case {
    const char* units;
    double pitch;
    std::vector<Expected> expected;
  } cases[] = {
      {"mm", 0.5, {}},
      {"mm", 0.001, {{KV_ADVICE_UNITS, 1000.0, "if the file is in metres, set the units to m"}}},
      {"m", 5000.0, {{KV_ADVICE_UNITS, 1.0, "if the file is in millimetres, set the units to mm"}}},
      {"mm", 1e9, {{KV_ADVICE_UNITS, 0.0, "check the unit of the file's coordinates"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.units) + " at pitch " + std::to_string(c.pitch));
    const std::vector<double> points = lattice(21, 11, c.pitch);
    KvAdviceList list;
    ASSERT_EQ(kv_check_units(points.data(), points.size() / 3, c.units, &list), 0);
    expectAdvice(list, c.expected);
    kv_free_advice(&list);
  }
  const std::vector<double> points = lattice(2, 2, 1.0);
  KvAdviceList list;
  // The list is not initialised here, so the zero count below must come from the failing call
  // itself.
  EXPECT_EQ(kv_check_units(points.data(), 4, "furlong", &list), 1);
  EXPECT_NE(std::string(kv_last_error()).find("unknown unit 'furlong'"), std::string::npos);
  EXPECT_EQ(list.count, 0u);
}

// No analysis runs: the result and profile are filled by hand with the few figures the check
// reports. The 900 in the text comes from pointValueCount and the 12 from keptNearHoleCount.
TEST(SettingsAdvice, ACoarseFormAndPointsNearHolesAreNamedAfterAMeshRun) {
  AnalysisRequest mesh = request(false, 0.2, 10, 0.5, 8.0);
  AnalysisResult result;
  std::memset(&result, 0, sizeof result);
  result.pointValueCount = 900;
  ProfileReport profile;
  std::memset(&profile, 0, sizeof profile);
  profile.meshPointCount = 40;
  profile.formFacetCount = 1;
  profile.suggestedMeshVoxelSize = 0.3;
  profile.keptNearHoleCount = 12;
  profile.formHoleCount = 1;
  KvAdviceList list;
  ASSERT_EQ(kv_check_form(&mesh, &result, &profile, &list), 0);
  expectAdvice(list, {{KV_ADVICE_FORM_TOO_COARSE, 0.3,
                       "40 mesh points and 1 facet with a mesh voxel of 1 mm and a remesh size of "
                       "2 mm: too few to follow the scan's form; a mesh voxel and remesh size of "
                       "about 0.3 mm suit the scan, with a grid step of at most 0.15 mm"},
                      {KV_ADVICE_KEPT_NEAR_HOLES, 0.0, "12 of the 900 kept points"}});
  kv_free_advice(&list);
  // The same result and profile draw no advice once the request selects the grid method, and that
  // still counts as success; a null result is an error.
  AnalysisRequest grid = request(true, 0.2, 10, 0.5, 8.0);
  ASSERT_EQ(kv_check_form(&grid, &result, &profile, &list), 0);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(kv_check_form(&mesh, nullptr, &profile, &list), 1);
}

}  // namespace
