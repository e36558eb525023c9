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
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lib/json/json.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/comm_walk/meta_list.hpp"
#include "src/comm_walk/streamed_record.hpp"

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
// values). The file is read and written in pieces: its records are never
// held as text or as parsed values, only in the cache's record list.
std::string serialize_comm_map_cache(const CommMapCache& cache);
std::optional<CommMapCache> parse_comm_map_cache(std::string_view text);
std::optional<CommMapCache> read_comm_map_cache(std::istream& in);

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

// A saved record read from `input` with its big array streamed through
// `array` (the caller keeps the elements): its head, the array member (an
// array) and the unreadable folders; none when it does not read.
template <class T, class Input>
std::optional<T> read_saved_streamed(Input&& input, const StreamedArray& array) {
  auto parsed = parse_streamed(std::forward<Input>(input), array);
  if (!parsed) return std::nullopt;
  try {
    auto f = json::ok_or_throw(json::Fields::of(
        *parsed, {"format_version", "fingerprint", "source_path", "updated_at_ms", array.member, "skipped_folders"}));
    T c;
    SavedHead head = read_saved_head(f);
    c.format_version = head.format_version;
    c.fingerprint = std::move(head.fingerprint);
    c.source_path = std::move(head.source_path);
    c.updated_at_ms = head.updated_at_ms;
    json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need(array.member))));
    const auto* skipped = json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need("skipped_folders"))));
    for (const json::Value& s : *skipped) c.skipped_folders.push_back(json::ok_or_throw(json::to_string(s)));
    return c;
  } catch (const json::ReadFailure&) {
    return std::nullopt;
  }
}

// The saved record at `path` when there is one (none: the caller has
// nothing), read by `read` from the file as a stream; a record of other
// evidence or another version is deleted, one that does not parse is left
// in place.
template <class T, class Read>
std::optional<T> load_saved_record(const std::optional<std::filesystem::path>& path, Read read,
                                   std::uint32_t wanted_version, const checkpoints::EvidenceFingerprint& current) {
  if (!path) return std::nullopt;
  auto in = open_saved_record(*path);
  if (!in) return std::nullopt;
  std::optional<T> record = read(*in);
  if (!record) return std::nullopt;
  if (record->format_version != wanted_version || !checkpoints::same_evidence(record->fingerprint, current)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return std::nullopt;
  }
  return record;
}
// Writes a record under `path` (temporary name, then renamed), `write`
// filling the streamed writer (calling its flush_if_large as it goes).
std::expected<void, std::string> save_saved_record(
    const std::optional<std::filesystem::path>& path,
    const std::function<std::expected<void, std::string>(StreamedWriter&)>& write);

}  // namespace halvoren::comm_walk
