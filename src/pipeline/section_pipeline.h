// The section entry's work: the scan cut into sections at its edges, each
// measured by the mesh-variogram method.
#ifndef KELVORA_PIPELINE_SECTION_PIPELINE_H
#define KELVORA_PIPELINE_SECTION_PIPELINE_H

#include <cstdint>

#include "kelvora/kelvora.h"

namespace kelvora::detail {

// Fills `result` (zeroed by the caller); throws on any failure, leaving what
// was attached to `result` for the caller to release.
void analyzeSections(const double* points, std::uint64_t count, const AnalysisRequest& request,
                     SectionResult& result);

}  // namespace kelvora::detail

#endif
