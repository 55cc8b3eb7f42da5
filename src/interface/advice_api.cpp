// The C entries of the settings advice: figures and texts handed to hosts in
// records they release with kv_free_advice.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/units.h"
#include "interface/c_boundary.h"
#include "kelvora/settings_advice.h"
#include "pipeline/settings_advice.h"

namespace {

using kelvora::detail::Advice;

using kelvora::units::kMetresToMillimetres;

// The copy comes from malloc because kv_free_advice releases it with std::free, so both sides must
// change together. The extra byte holds the terminator: a text of 5 characters takes 6 bytes. A
// failed allocation is thrown as bad_alloc, which guardedCall turns into status 1.
char* copiedText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Moves `advice` into `list`, which the caller zeroed; on a failure the
// guard's clean-up releases what was handed out so far.
void handOut(const std::vector<Advice>& advice, KvAdviceList* list) {
  // No advice is a valid outcome: items stays null and count stays 0, and the call still returns
  // 0. Returning here also avoids calloc with a size of zero, which may give null and would then
  // be mistaken for a lack of memory.
  if (advice.empty()) return;
  list->items = static_cast<KvAdvice*>(std::calloc(advice.size(), sizeof(KvAdvice)));
  if (list->items == nullptr) throw std::bad_alloc();
  for (const Advice& a : advice) {
    KvAdvice& item = list->items[list->count];
    item.kind = a.kind;
    item.value = a.value;
    item.suggested = a.suggested;
    item.text = copiedText(a.text);
    // The count rises only once the item owns its text, since kv_free_advice walks exactly count
    // items. If the third text cannot be allocated, count is 2, so two texts and the array are
    // released.
    ++list->count;
  }
}

// Shared frame of the advice entries: it refuses a null list, zeroes the list, then runs `body`
// and handOut under one guard. The zeroing has to come first, because the clean-up frees whatever
// items and count hold. It also overwrites an earlier list without releasing it, so a host reusing
// a record must call kv_free_advice before.
template <typename Body>
std::int32_t adviceCall(KvAdviceList* advice, Body&& body) noexcept {
  if (advice == nullptr) {
    kelvora::detail::setThreadErrorText("Invalid native API arguments");
    return 1;
  }
  *advice = KvAdviceList{};
  return kelvora::detail::guardedCall([&] { handOut(body(), advice); },
                                      [advice] { kv_free_advice(advice); });
}

}  // namespace

extern "C" {

// The arguments are checked before `body` reads `request`. A refused call still zeroes a given
// list, so the host can pass it to kv_free_advice whatever the status. A null `advice` is refused
// later, in adviceCall.
int32_t kv_check_settings(const double* points, uint64_t count, const AnalysisRequest* request,
                          int32_t cutOffsGiven, KvAdviceList* advice) {
  if (!kelvora::detail::acceptPointArguments(points, count, {request})) {
    if (advice != nullptr) *advice = KvAdviceList{};
    return 1;
  }
  return adviceCall(advice, [&] {
    kelvora::detail::SettingsToCheck settings;
    settings.gridMethod = request->useGridMethod != 0;
    // The request carries metres and the checks take millimetres: a gridSpacing of 0.0005 becomes
    // 0.5.
    settings.gridStepMm = request->gridSpacing * kMetresToMillimetres;
    settings.lagWidthMm = request->lagWidth * kMetresToMillimetres;
    settings.longCutOffMm = request->longCutOff * kMetresToMillimetres;
    settings.shortCutOffMm = request->shortCutOff * kMetresToMillimetres;
    settings.lagCount = request->lagCount;
    settings.cutOffsGiven = cutOffsGiven != 0;
    return kelvora::detail::settingsAdvice(points, count, settings);
  });
}

int32_t kv_check_form(const AnalysisRequest* request, const AnalysisResult* result,
                      const ProfileReport* profileReport, KvAdviceList* advice) {
  if (request == nullptr || result == nullptr || profileReport == nullptr) {
    if (advice != nullptr) *advice = KvAdviceList{};
    kelvora::detail::setThreadErrorText("Invalid native API arguments");
    return 1;
  }
  return adviceCall(advice, [&] {
    // The grid method skips the form checks: the host gets an empty list and status 0, not an
    // error.
    if (request->useGridMethod != 0) return std::vector<Advice>{};
    kelvora::detail::FormFigures form;
    form.meshPoints = profileReport->meshPointCount;
    form.facets = profileReport->formFacetCount;
    form.meshVoxelMm = request->meshVoxelSize * kMetresToMillimetres;
    form.remeshMm = request->remeshSize * kMetresToMillimetres;
    form.gridStepMm = request->gridSpacing * kMetresToMillimetres;
    form.suggestedMeshVoxelMm = profileReport->suggestedMeshVoxelSize;
    form.keptPoints = result->pointValueCount;
    form.keptNearHoles = profileReport->keptNearHoleCount;
    form.holes = profileReport->formHoleCount;
    return kelvora::detail::formAdvice(form);
  });
}

int32_t kv_check_units(const double* points, uint64_t count, const char* units,
                       KvAdviceList* advice) {
  if (!kelvora::detail::acceptPointArguments(points, count, {units})) {
    if (advice != nullptr) *advice = KvAdviceList{};
    return 1;
  }
  return adviceCall(advice, [&] { return kelvora::detail::unitsAdvice(points, count, units); });
}

// `chosen` is both input and output: its four lengths go in as given values and come back as the
// chosen ones. Refused arguments leave the record as it was, while a failure inside chooseSettings
// leaves it zeroed.
int32_t kv_choose_settings(const double* points, uint64_t count, uint64_t latticeColumns,
                           uint64_t latticeRows, int32_t lagCount, KvChosenSettings* chosen) {
  if (!kelvora::detail::acceptPointArguments(points, count, {chosen})) return 1;
  // The given lengths must be copied out before the record is zeroed below, or chooseSettings
  // would see only zeros.
  kelvora::detail::ChosenSettings given;
  given.gridStepMm = chosen->gridStep;
  given.lambdaSMm = chosen->lambdaS;
  given.lambdaCMm = chosen->lambdaC;
  given.lagWidthMm = chosen->lagWidth;
  *chosen = KvChosenSettings{};
  return kelvora::detail::guardedCall(
      [&] {
        const kelvora::detail::ChosenSettings s = kelvora::detail::chooseSettings(
            points, count, latticeColumns, latticeRows, lagCount, given);
        chosen->gridStep = s.gridStepMm;
        chosen->lambdaS = s.lambdaSMm;
        chosen->lambdaC = s.lambdaCMm;
        chosen->lagWidth = s.lagWidthMm;
        chosen->pointSpacing = s.pointSpacingMm;
        chosen->shorterSide = s.shorterSideMm;
        chosen->latticePitch = s.lattice ? 1 : 0;
      },
      [chosen] { *chosen = KvChosenSettings{}; });
}

// Texts go before the array that holds their pointers. Zeroing the record afterwards makes a
// second call harmless, as count is then 0 and items is null.
void kv_free_advice(KvAdviceList* advice) {
  if (advice == nullptr) return;
  for (uint64_t k = 0; k < advice->count; ++k) std::free(advice->items[k].text);
  std::free(advice->items);
  *advice = KvAdviceList{};
}

}  // extern "C"
