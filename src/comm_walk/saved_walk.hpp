#pragma once
// The saved communication-map walk of one evidence file: every sender and
// recipient record of a complete walk and the folders it could not read,
// in the per-user cache folder under the file's fingerprint key (never next
// to the evidence). Compact JSON, written to a temporary name and moved over
// the final one; the cache folder is private (0700).
//
// A file whose version or fingerprint does not match is deleted; one that
// cannot be parsed is left in place (the next complete walk replaces it).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lib/json/json.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/comm_walk/meta_list.hpp"

namespace halvoren::comm_walk {

inline constexpr std::uint32_t kCommMapCacheVersion = 2;

struct CommMapCache {
  std::uint32_t format_version = kCommMapCacheVersion;
  checkpoints::EvidenceFingerprint fingerprint;
  std::string source_path;
  std::uint64_t updated_at_ms = 0;
  MetaList metas;
  std::vector<std::string> skipped_folders;
};

// The saved walk of the evidence whose current fingerprint is `current`;
// none when there is none, it cannot be read, or it belongs to other
// evidence (then it is deleted).
std::optional<CommMapCache> load_comm_map_cache(const checkpoints::EvidenceFingerprint& current);
// Writes the cache under its fingerprint's key; the error's text.
std::expected<void, std::string> save_comm_map_cache(const CommMapCache& cache);
// Deletes the saved walk of that evidence; every failure is ignored.
void discard_comm_map_cache(const checkpoints::EvidenceFingerprint& current);

// The JSON text of a cache, and a cache read from one (the reading rules:
// members in any order, unknown ones ignored, every member required but the
// version, a member given twice refused, an object also as an array of its
// values).
std::string serialize_comm_map_cache(const CommMapCache& cache);
std::optional<CommMapCache> parse_comm_map_cache(std::string_view text);

// ---- shared by the saved walk and the saved timeline scan ----

// Whether an object names any of `names` twice.
bool has_doubled_member(const json::Value& v, std::initializer_list<std::string_view> names);

// The four leading members of both records.
struct SavedHead {
  std::uint32_t format_version = 0;
  checkpoints::EvidenceFingerprint fingerprint;
  std::string source_path;
  std::uint64_t updated_at_ms = 0;
};
void write_saved_head(json::Writer& w, const SavedHead& head);
// Reads them (throws json::ReadFailure); a missing version reads as 0.
SavedHead read_saved_head(const json::Fields& f);

// The text of the saved record at `path` when there is one (none: the
// caller has nothing); `accept` says whether the parsed record belongs to
// the evidence: a record it refuses is deleted, one that does not parse is
// left in place.
template <class T, class Parse>
std::optional<T> load_saved_record(const std::optional<std::filesystem::path>& path, Parse parse,
                                   std::uint32_t wanted_version, const checkpoints::EvidenceFingerprint& current) {
  if (!path) return std::nullopt;
  const auto text = checkpoints::read_state_file(*path);
  if (!text) return std::nullopt;
  std::optional<T> record = parse(*text);
  if (!record) return std::nullopt;
  if (record->format_version != wanted_version || !checkpoints::same_evidence(record->fingerprint, current)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return std::nullopt;
  }
  return record;
}
// Writes a record's text under `path` (temporary name, then renamed).
std::expected<void, std::string> save_saved_record(const std::optional<std::filesystem::path>& path,
                                                   const std::string& text);

}  // namespace halvoren::comm_walk
