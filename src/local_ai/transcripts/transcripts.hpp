#pragma once
// The stored results of local analysis of the open evidence: made when the
// evidence's fingerprint is known, added to one result at a time and
// saved whole after each addition (a temporary file renamed over the
// last). The record and its file form are checkpoints::TranscriptStore.
//
// `AnalysisResults` is what the reading pane and the media gallery read:
// the store of the open evidence, when there is one, owned on the UI
// thread by the local analysis feature and found in the registry.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "src/checkpoints/transcript_store.hpp"

namespace halvoren::local_ai {

using checkpoints::TranscriptEntry;
using checkpoints::TranscriptStore;

TranscriptStore new_transcript_store(const std::filesystem::path& evidence, const checkpoints::EvidenceFingerprint& fp);
// Puts the entry under its digest (replacing one there) and stamps the
// store's update time; the entry keeps its own created_at_ms.
void insert_transcript(TranscriptStore& store, TranscriptEntry entry);
// What made a stored transcript or description, to be cited with it:
// "{engine} · {model} · {created_at_ms as UTC}", the parts it records.
std::string transcript_provenance(const TranscriptEntry& entry);
// Writes the whole store to its file. Texts: "LOCALAPPDATA not set",
// "cannot derive transcript store path", or the system's.
std::expected<void, std::string> save_transcript_store(const TranscriptStore& store);

struct AnalysisResults {
  // The open evidence's generation and store (none before its fingerprint
  // is known, or when no store could be made).
  std::uint64_t generation = 0;
  std::optional<TranscriptStore> store;

  const TranscriptEntry* find(const std::string& sha256) const;
  // The digests stored now (what a worker is handed when it starts).
  std::set<std::string> keys() const;
};

}  // namespace halvoren::local_ai
