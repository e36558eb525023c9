#pragma once
// The stored results of local analysis of one evidence file (speech
// transcripts and picture descriptions), one JSON file in the transcripts
// folder named by the evidence fingerprint: reading it back (accepted only
// for the same evidence size and sampled digest; a foreign file is
// deleted, an unreadable or outdated one renamed aside as
// "{name}.bad-{UTC time}") and its compact text.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"
#include "src/checkpoints/fingerprint.hpp"

namespace halvoren::checkpoints {

inline constexpr std::uint32_t kTranscriptStoreVersion = 1;

struct TranscriptEntry {
  std::uint32_t node_id = 0;  // the message carrying the attachment (0: not known)
  std::string filename;       // the attachment's file name
  std::string attachment_sha256;
  std::string text;
  std::string engine;
  std::string model;
  std::uint64_t created_at_ms = 0;
};

struct TranscriptStore {
  std::uint32_t format_version = kTranscriptStoreVersion;
  EvidenceFingerprint fingerprint;
  std::string source_path;
  std::uint64_t updated_at_ms = 0;
  // By attachment SHA-256 (lower-case hex), in ascending byte order.
  std::map<std::string, TranscriptEntry> entries;
};

// The file's text: compact JSON, fields in the record's order.
std::string transcript_store_text(const TranscriptStore& store);
// The record of a file's text (a file without format_version reads as 0).
std::expected<TranscriptStore, json::Error> parse_transcript_store(std::string_view text);
// The store of the evidence whose fingerprint is `fresh`, when its file
// reads and names the same evidence (size and sampled digest; the
// modification time is not compared).
std::optional<TranscriptStore> load_transcript_store(const EvidenceFingerprint& fresh);
// Renames a transcripts file to "{path}.bad-{YYYYMMDDTHHMMSSZ}" (a "-{n}"
// after it when that name is taken); the new path, or none.
std::optional<std::filesystem::path> set_transcripts_aside(const std::filesystem::path& path);

}  // namespace halvoren::checkpoints
