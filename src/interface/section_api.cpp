/*
 * C entry points that run the section analysis into a caller's result struct and release the
 * arrays it holds.
 */
#include <cstdint>
#include <cstring>

#include "interface/c_boundary.h"
#include "kelvora/kelvora.h"
#include "pipeline/section_pipeline.h"

extern "C" {

int32_t kv_analyze_sections(const double* points, uint64_t count, const AnalysisRequest* request,
                            SectionResult* result) {
  if (!kelvora::detail::acceptPointArguments(points, count, {result, request})) return 1;
  // Clears stale pointers before kv_free_sections can see them; arrays from an earlier result must
  // be freed first, or their pointers are lost here.
  std::memset(result, 0, sizeof(SectionResult));
  return kelvora::detail::guardedCall(
      [&] { kelvora::detail::analyzeSections(points, count, *request, *result); },
      [&] { kv_free_sections(result); });
}

void kv_free_sections(SectionResult* result) {
  if (result == nullptr) return;
  delete[] result->sections;
  delete[] result->variogram;
  delete[] result->pointSections;
  // Nulls the pointers, so a repeated call deletes nothing twice.
  std::memset(result, 0, sizeof(SectionResult));
}

}  // extern "C"
