#pragma once
// The saved communication-map walk of one evidence file: what a complete
// walk found (the number of its sender and recipient records, the contact
// graph built from them) and the folders it could not read, in the per-user
// cache folder under the file's fingerprint key (never next to the
// evidence). Compact JSON, written to a temporary name and moved over the
// final one; the cache folder is private (0700).
//
// The graph is saved as built, so the next opening of the same file reads a
// few hundred kilobytes instead of every record again. A walk saved in the
// older layout (version 2: every record, each naming its people texts in
// full) is still read, its graph built from the records as it is read; the
// walk job saves it again in this one.
//
// A file of another version or another fingerprint is deleted; one that
// cannot be parsed, or whose graph does not hold together (a connection or a
// contact list beyond the contacts, more contacts or messages than a graph
// keeps, a position outside the unit square), is left in place (the next
// complete walk replaces it).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "lib/json/json.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/comm_walk/contact_graph.hpp"
#include "src/comm_walk/meta_list.hpp"
#include "src/comm_walk/streamed_record.hpp"

namespace halvoren::comm_walk {

inline constexpr std::uint32_t kCommMapCacheVersion = 3;
// The oldest layout still read.
inline constexpr std::uint32_t kOldestCommMapCacheVersion = 2;

struct CommMapCache {
  std::uint32_t format_version = kCommMapCacheVersion;
  checkpoints::EvidenceFingerprint fingerprint;
  std::string source_path;
  std::uint64_t updated_at_ms = 0;
  std::uint64_t records = 0;  // the walk's sender and recipient records
  CommMapGraph graph;         // built from them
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
// values). An older layout's records are streamed: never held as text or as
// parsed values, only in a compact record list until the graph is built.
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

// A saved record read from `input` with its big arrays streamed through
// `arrays` (the caller keeps the elements): its head, each array member (an
// array, unless it is optional and left out), the unreadable folders, and
// what `more` reads of the other members (it may throw json::ReadFailure);
// none when it does not read. `members` names every member in its written
// order (an object also reads as an array of its values in that order).
template <class T, class Input, class More>
std::optional<T> read_saved_streamed(Input&& input, std::span<const StreamedArray> arrays,
                                     std::initializer_list<std::string_view> members, More more) {
  auto parsed = parse_streamed(std::forward<Input>(input), arrays);
  if (!parsed) return std::nullopt;
  try {
    auto f = json::ok_or_throw(json::Fields::of(*parsed, members));
    T c;
    SavedHead head = read_saved_head(f);
    c.format_version = head.format_version;
    c.fingerprint = std::move(head.fingerprint);
    c.source_path = std::move(head.source_path);
    c.updated_at_ms = head.updated_at_ms;
    for (const StreamedArray& a : arrays) {
      const json::Value* v = f.get(a.member);
      if (!(a.optional && (!v || v->is_null()))) json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need(a.member))));
    }
    const auto* skipped = json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need("skipped_folders"))));
    for (const json::Value& s : *skipped) c.skipped_folders.push_back(json::ok_or_throw(json::to_string(s)));
    more(f, c);
    return c;
  } catch (const json::ReadFailure&) {
    return std::nullopt;
  }
}

// The saved record at `path` when there is one (none: the caller has
// nothing), read by `read` from the file as a stream; a record of other
// evidence or of a version outside [oldest_version, wanted_version] is
// deleted, one that does not parse is left in place.
template <class T, class Read>
std::optional<T> load_saved_record(const std::optional<std::filesystem::path>& path, Read read,
                                   std::uint32_t wanted_version, const checkpoints::EvidenceFingerprint& current,
                                   std::uint32_t oldest_version = 0) {
  if (oldest_version == 0) oldest_version = wanted_version;
  if (!path) return std::nullopt;
  auto in = open_saved_record(*path);
  if (!in) return std::nullopt;
  std::optional<T> record = read(*in);
  if (!record) return std::nullopt;
  if (record->format_version < oldest_version || record->format_version > wanted_version ||
      !checkpoints::same_evidence(record->fingerprint, current)) {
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
