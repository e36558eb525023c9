#pragma once
// The benchmarks' open of an archive as the window opens it: the evidence
// context's per-frame steps run until it hands out a source opener.
#include <chrono>
#include <filesystem>
#include <thread>

#include "src/evidence/context/evidence_context.hpp"

namespace halvoren::bench {

// Opens `path` in `context` (whose job board is set) and runs its store and
// loose steps until a source opener is there, or about ten minutes passed.
inline bool open_until_source(evidence::EvidenceContext& context, const std::filesystem::path& path) {
  context.open(path);
  for (int i = 0; i < 600000 && !context.source_opener(); ++i) {
    context.update_store();
    context.update_loose();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return static_cast<bool>(context.source_opener());
}

}  // namespace halvoren::bench
