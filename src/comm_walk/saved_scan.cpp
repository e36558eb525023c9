/*
 * Turns a timeline scan into one JSON object and back. One writer template serves both the
 * in-memory string and the saved file, which differ only in the flush callback, and one reader
 * template takes either text or a stream. The head members and the save and load steps are shared
 * with the saved communication map.
 */
#include "src/comm_walk/saved_scan.hpp"

#include <system_error>

#include "lib/json/json.hpp"
#include "src/comm_walk/saved_walk.hpp"

namespace halvoren::comm_walk {
namespace fs = std::filesystem;

namespace {

// `flush` runs after each delivery time, the list that grows with the archive. When it fails,
// writing stops at once and the arrays and object stay unclosed, so the output is usable only on
// success.
template <class Flush>
std::expected<void, std::string> write_timeline_cache(json::Writer& w, const TimelineCache& c, Flush flush) {
  w.begin_object();
  write_saved_head(w, {c.format_version, c.fingerprint, c.source_path, c.updated_at_ms});
  w.key("filetimes").begin_array();
  for (std::uint64_t t : c.filetimes) {
    w.u64(t);
    if (auto f = flush(); !f) return f;
  }
  w.end_array();
  w.key("skipped_folders").begin_array();
  for (const auto& s : c.skipped_folders) w.string(s);
  w.end_array();
  w.end_object();
  return {};
}

template <class Input>
std::optional<TimelineCache> read_scan(Input&& input) {
  std::vector<std::uint64_t> times;
  // The 4 equals the zero-based place of "filetimes" in the member list below; keep the two in
  // step.
  const StreamedArray filetimes[] = {
      {"filetimes", 4, [&](const json::Value& t) { times.push_back(json::ok_or_throw(json::to_u64(t))); }}};
  auto c = read_saved_streamed<TimelineCache>(
      std::forward<Input>(input), filetimes,
      {"format_version", "fingerprint", "source_path", "updated_at_ms", "filetimes", "skipped_folders"},
      [](const json::Fields&, TimelineCache&) {});
  // The times are gathered outside the record and joined to it only when the read gave one.
  if (c) c->filetimes = std::move(times);
  return c;
}

}  // namespace

std::string serialize_timeline_cache(const TimelineCache& c) {
  json::Writer w;
  (void)write_timeline_cache(w, c, []() -> std::expected<void, std::string> { return {}; });
  return w.take();
}

std::optional<TimelineCache> parse_timeline_cache(std::string_view text) { return read_scan(text); }

std::optional<TimelineCache> load_timeline_cache(const checkpoints::EvidenceFingerprint& current) {
  return load_saved_record<TimelineCache>(
      checkpoints::timeline_cache_path(current), [](std::istream& in) { return read_scan(in); },
      kTimelineCacheVersion, current);
}

std::expected<void, std::string> save_timeline_cache(const TimelineCache& cache) {
  return save_saved_record(checkpoints::timeline_cache_path(cache.fingerprint), [&](StreamedWriter& out) {
    return write_timeline_cache(out.json(), cache, [&] { return out.flush_if_large(); });
  });
}

}  // namespace halvoren::comm_walk
