// The sequence of stages behind one kv_analyze_points call.
#ifndef KELVORA_INTERFACE_ANALYSIS_DRIVER_H
#define KELVORA_INTERFACE_ANALYSIS_DRIVER_H

#include "kelvora/kelvora.h"
#include "kelvora/types.h"

namespace kelvora::detail {

// Conditions `cloud`, runs the method the request selects and fills `result`
// (which the caller has zeroed) and, when it is not null, `report` (also
// zeroed; its secondsTotal is the caller's to set). Throws on any failure;
// arrays already attached to either record are then the caller's to release.
void runAnalysis(PointCloudPtr& cloud, std::uint64_t inputPointCount,
                 const AnalysisRequest& request, AnalysisResult& result,
                 EvaluationReport* report = nullptr);

}  // namespace kelvora::detail

#endif
