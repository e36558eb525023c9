#include "src/comm_walk/saved_scan.hpp"

#include <system_error>

#include "lib/json/json.hpp"
#include "src/comm_walk/saved_walk.hpp"

namespace halvoren::comm_walk {
namespace fs = std::filesystem;

std::string serialize_timeline_cache(const TimelineCache& c) {
  json::Writer w;
  w.begin_object();
  write_saved_head(w, {c.format_version, c.fingerprint, c.source_path, c.updated_at_ms});
  w.key("filetimes").begin_array();
  for (std::uint64_t t : c.filetimes) w.u64(t);
  w.end_array();
  w.key("skipped_folders").begin_array();
  for (const auto& s : c.skipped_folders) w.string(s);
  w.end_array();
  w.end_object();
  return w.take();
}

std::optional<TimelineCache> parse_timeline_cache(std::string_view text) {
  auto read = json::read_record(text, [](const json::Value& v) {
    if (has_doubled_member(
            v, {"format_version", "fingerprint", "source_path", "updated_at_ms", "filetimes", "skipped_folders"}))
      throw json::ReadFailure{{"a member is given twice"}};
    auto f = json::ok_or_throw(json::Fields::of(
        v, {"format_version", "fingerprint", "source_path", "updated_at_ms", "filetimes", "skipped_folders"}));
    TimelineCache c;
    SavedHead head = read_saved_head(f);
    c.format_version = head.format_version;
    c.fingerprint = std::move(head.fingerprint);
    c.source_path = std::move(head.source_path);
    c.updated_at_ms = head.updated_at_ms;
    const auto* times = json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need("filetimes"))));
    c.filetimes.reserve(times->size());
    for (const json::Value& t : *times) c.filetimes.push_back(json::ok_or_throw(json::to_u64(t)));
    const auto* skipped = json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need("skipped_folders"))));
    for (const json::Value& s : *skipped) c.skipped_folders.push_back(json::ok_or_throw(json::to_string(s)));
    return c;
  });
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<TimelineCache> load_timeline_cache(const checkpoints::EvidenceFingerprint& current) {
  return load_saved_record<TimelineCache>(checkpoints::timeline_cache_path(current), parse_timeline_cache,
                                          kTimelineCacheVersion, current);
}

std::expected<void, std::string> save_timeline_cache(const TimelineCache& cache) {
  return save_saved_record(checkpoints::timeline_cache_path(cache.fingerprint), serialize_timeline_cache(cache));
}

}  // namespace halvoren::comm_walk
