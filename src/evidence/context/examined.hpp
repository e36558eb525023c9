#pragma once
// What an output may not be while evidence is open: the open evidence
// file, or anything inside the folder of loose messages under examination.
#include "lib/platform/output_guard.hpp"
#include "src/evidence/context/evidence_context.hpp"

namespace halvoren::evidence {

inline platform::EvidenceUnderExamination under_examination(const EvidenceContext& context) {
  platform::EvidenceUnderExamination e;
  if (!context.path()) return e;
  if (context.kind() == SourceKind::LooseFolder) e.email_folders.push_back(*context.path());
  else e.evidence_file = *context.path();
  return e;
}

}  // namespace halvoren::evidence
