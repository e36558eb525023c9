/*
 * Makes, fills and saves the transcript store of one evidence, and answers lookups in it. A store
 * is made for a fingerprint, takes entries under their digests, and is written whole to the path
 * that the same fingerprint gives. Adding an entry changes memory only, so a caller that wants it
 * kept must save afterwards. Lookups treat an absent store as an empty one.
 */
#include "src/local_ai/transcripts/transcripts.hpp"

#include "lib/uicore/utc_text.hpp"

#include "lib/platform/utf.hpp"

namespace halvoren::local_ai {

namespace fs = std::filesystem;

TranscriptStore new_transcript_store(const fs::path& evidence, const checkpoints::EvidenceFingerprint& fp) {
  TranscriptStore s;
  s.format_version = checkpoints::kTranscriptStoreVersion;
  s.fingerprint = fp;
  s.source_path = checkpoints::path_display_text(evidence);
  s.updated_at_ms = checkpoints::now_unix_ms();
  return s;
}

void insert_transcript(TranscriptStore& store, TranscriptEntry entry) {
  store.updated_at_ms = checkpoints::now_unix_ms();
  // The key is copied out first because the entry holding it is moved from in the next call; the
  // stored entry keeps its digest too.
  std::string key = entry.attachment_sha256;
  store.entries.insert_or_assign(std::move(key), std::move(entry));
}

std::expected<void, std::string> save_transcript_store(const TranscriptStore& store) {
  // Asked apart from the path so that an absent folder gets its own text instead of the general
  // one below.
  if (!checkpoints::transcripts_dir()) return std::unexpected(std::string("LOCALAPPDATA not set"));
  auto path = checkpoints::transcript_store_path(store.fingerprint);
  if (!path) return std::unexpected(std::string("cannot derive transcript store path"));
  auto written = checkpoints::write_record_file(*path, checkpoints::transcript_store_text(store));
  if (!written) return std::unexpected(written.error().text);
  return {};
}

std::string transcript_provenance(const TranscriptEntry& e) {
  std::string out;
  // Skips empty parts and puts the separator only between parts present, so an entry without a
  // model has no doubled or trailing dot.
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += " \u00B7 ";
    out += part;
  };
  add(e.engine);
  add(e.model);
  // A time of 0 counts as not recorded, and one at or past the end of the range the formatter
  // covers is left out.
  if (e.created_at_ms > 0 && e.created_at_ms / 1000 < uicore::kUtcTextEndSeconds)
    add(uicore::civil_text(uicore::civil_from_unix(e.created_at_ms / 1000)));
  return out;
}

// The result points into the store held here, so replacing or clearing `store` ends its life.
const TranscriptEntry* AnalysisResults::find(const std::string& sha256) const {
  if (!store) return nullptr;
  auto it = store->entries.find(sha256);
  return it == store->entries.end() ? nullptr : &it->second;
}

std::set<std::string> AnalysisResults::keys() const {
  std::set<std::string> out;
  if (store)
    for (const auto& [k, e] : store->entries) out.insert(k);
  return out;
}

}  // namespace halvoren::local_ai
