// The records of one call of the options entry, released when they go.
#ifndef KELVORA_TESTS_SUPPORT_ANALYSIS_RECORDS_H
#define KELVORA_TESTS_SUPPORT_ANALYSIS_RECORDS_H

#include <string>

#include "kelvora/kelvora.h"

namespace fixtures {

struct AnalysisRecords {
  int status = 1;
  std::string error;
  AnalysisResult result{};
  EvaluationReport report{};
  ProfileReport profile{};
  SurfaceParameters parameters{};
  AnalysisRecords() = default;
  AnalysisRecords(const AnalysisRecords&) = delete;
  AnalysisRecords& operator=(const AnalysisRecords&) = delete;
  ~AnalysisRecords() {
    kv_free_result(&result);
    kv_free_report(&report);
    kv_free_profile_report(&profile);
  }
};

}  // namespace fixtures

#endif
