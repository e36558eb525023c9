/*
 * Writes a transcript store as JSON text, parses it back and decides what becomes of a stored file
 * that cannot be used. Loading goes through fixed steps: derive the path from the fingerprint,
 * read the text, parse it, check the version, then compare the evidence. The order matters because
 * a failure at the parse or version step renames the file, while a mismatch of the evidence
 * deletes it.
 */
#include "src/checkpoints/transcript_store.hpp"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace halvoren::checkpoints {

namespace fs = std::filesystem;

// Entries come out in the order of the map's keys, so equal stores give equal text.
std::string transcript_store_text(const TranscriptStore& s) {
  json::Writer w;
  w.begin_object();
  w.key("format_version").u64(s.format_version);
  w.key("fingerprint");
  write_fingerprint(w, s.fingerprint);
  w.key("source_path").string(s.source_path);
  w.key("updated_at_ms").u64(s.updated_at_ms);
  w.key("entries").begin_object();
  for (const auto& [key, e] : s.entries) {
    w.key(key).begin_object();
    w.key("node_id").u64(e.node_id);
    w.key("filename").string(e.filename);
    w.key("attachment_sha256").string(e.attachment_sha256);
    w.key("text").string(e.text);
    w.key("engine").string(e.engine);
    w.key("model").string(e.model);
    w.key("created_at_ms").u64(e.created_at_ms);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::expected<TranscriptStore, json::Error> parse_transcript_store(std::string_view text) {
  using json::ok_or_throw;
  return json::read_record(text, [](const json::Value& v) {
    auto f = ok_or_throw(json::Fields::of(v, {"format_version", "fingerprint", "source_path", "updated_at_ms", "entries"}));
    TranscriptStore s;
    const json::Value* ver = f.get("format_version");
    // A missing version is accepted here as 0 and turned down by load_transcript_store, which then
    // keeps the file under another name.
    s.format_version = ver == nullptr ? 0 : static_cast<std::uint32_t>(ok_or_throw(json::to_u64(*ver, UINT32_MAX)));
    s.fingerprint = ok_or_throw(deserialize_evidence_fingerprint(*ok_or_throw(f.need("fingerprint"))));
    s.source_path = ok_or_throw(json::to_string(*ok_or_throw(f.need("source_path"))));
    s.updated_at_ms = ok_or_throw(json::to_u64(*ok_or_throw(f.need("updated_at_ms"))));
    const json::Value* entries = ok_or_throw(f.need("entries"));
    // The loop below reads `members` directly instead of going through a checked accessor, so the
    // kind has to be tested first.
    if (entries->kind != json::Kind::Object) throw json::ReadFailure{{"entries: not an object"}};
    for (const auto& [key, ev] : entries->members) {
      auto ef = ok_or_throw(json::Fields::of(
          ev, {"node_id", "filename", "attachment_sha256", "text", "engine", "model", "created_at_ms"}));
      auto str = [&](std::string_view name) { return ok_or_throw(json::to_string(*ok_or_throw(ef.need(name)))); };
      TranscriptEntry e;
      e.node_id = static_cast<std::uint32_t>(ok_or_throw(json::to_u64(*ok_or_throw(ef.need("node_id")), UINT32_MAX)));
      e.filename = str("filename");
      e.attachment_sha256 = str("attachment_sha256");
      e.text = str("text");
      e.engine = str("engine");
      e.model = str("model");
      e.created_at_ms = ok_or_throw(json::to_u64(*ok_or_throw(ef.need("created_at_ms"))));
      // Filed under the key from the file, not under the digest inside the entry. Assignment means
      // that a later entry with the same key replaces an earlier one.
      s.entries[key] = std::move(e);
    }
    return s;
  });
}

std::optional<fs::path> set_transcripts_aside(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // The plain stamped name is tried first, then the suffixes "-1" to "-999", so several files set
  // aside within one second each keep their own name.
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = path;
    aside += n == 0 ? fmt::format(".bad-{}", stamp) : fmt::format(".bad-{}-{}", stamp, n);
    std::error_code ec;
    // A rename would replace an existing file, so a name is skipped when it is taken and also when
    // that cannot be determined.
    if (fs::exists(aside, ec) || ec) continue;
    fs::rename(path, aside, ec);
    if (!ec) return aside;
    // A failed rename ends the attempt; other names are tried only when one is taken.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<TranscriptStore> load_transcript_store(const EvidenceFingerprint& fresh) {
  auto path = transcript_store_path(fresh);
  if (!path) return std::nullopt;
  auto text = read_state_file(*path);
  // Without text there is nothing to judge, so the file, if there is one, is neither renamed nor
  // deleted.
  if (!text) return std::nullopt;
  auto s = parse_transcript_store(*text);
  // A file that does not read, or is of another version, holds results
  // that cannot be shown here: it is kept beside, never deleted, and the
  // next save does not replace it.
  if (!s || s->format_version != kTranscriptStoreVersion) {
    set_transcripts_aside(*path);
    return std::nullopt;
  }
  // Comes after the version check, so only a file that parsed in the current version can be
  // deleted as belonging to other evidence.
  if (s->fingerprint.size != fresh.size || s->fingerprint.sample_sha256 != fresh.sample_sha256) {
    std::error_code ec;
    fs::remove(*path, ec);
    return std::nullopt;
  }
  return std::move(*s);
}

}  // namespace halvoren::checkpoints
