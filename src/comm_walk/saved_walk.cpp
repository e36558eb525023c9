#include "src/comm_walk/saved_walk.hpp"

#include <system_error>

#include "lib/json/json.hpp"

namespace halvoren::comm_walk {
namespace fs = std::filesystem;

bool has_doubled_member(const json::Value& v, std::initializer_list<std::string_view> names) {
  if (v.kind != json::Kind::Object) return false;
  for (std::string_view n : names) {
    int seen = 0;
    for (const auto& m : v.members)
      if (m.first == n && ++seen > 1) return true;
  }
  return false;
}

void write_saved_head(json::Writer& w, const SavedHead& h) {
  w.key("format_version").u64(h.format_version);
  w.key("fingerprint");
  checkpoints::write_fingerprint(w, h.fingerprint);
  w.key("source_path").string(h.source_path);
  w.key("updated_at_ms").u64(h.updated_at_ms);
}

SavedHead read_saved_head(const json::Fields& f) {
  SavedHead h;
  const json::Value* version = f.get("format_version");
  h.format_version = version && !version->is_null()
                         ? static_cast<std::uint32_t>(json::ok_or_throw(json::to_u64(*version, UINT32_MAX)))
                         : 0;
  auto fp = checkpoints::deserialize_evidence_fingerprint(*json::ok_or_throw(f.need("fingerprint")));
  if (!fp) throw json::ReadFailure{fp.error()};
  h.fingerprint = std::move(*fp);
  h.source_path = json::ok_or_throw(json::to_string(*json::ok_or_throw(f.need("source_path"))));
  h.updated_at_ms = json::ok_or_throw(json::to_u64(*json::ok_or_throw(f.need("updated_at_ms"))));
  return h;
}

std::expected<void, std::string> save_saved_record(const std::optional<fs::path>& path, const std::string& text) {
  if (!checkpoints::comm_map_cache_dir()) return std::unexpected(std::string("LOCALAPPDATA not set"));
  if (!path) return std::unexpected(std::string("cannot derive cache path"));
  if (auto w = checkpoints::write_record_file(*path, text); !w) return std::unexpected(w.error().text);
  return {};
}

std::string serialize_comm_map_cache(const CommMapCache& c) {
  json::Writer w;
  w.begin_object();
  write_saved_head(w, {c.format_version, c.fingerprint, c.source_path, c.updated_at_ms});
  w.key("metas").begin_array();
  for (std::size_t i = 0; i < c.metas.size(); ++i) {
    w.begin_object();
    w.key("from_display").string(c.metas.from(i));
    w.key("to_display").string(c.metas.to(i));
    w.key("subject").string(c.metas.subject(i));
    w.key("date_filetime").i64(c.metas.date(i));
    w.end_object();
  }
  w.end_array();
  w.key("skipped_folders").begin_array();
  for (const auto& s : c.skipped_folders) w.string(s);
  w.end_array();
  w.end_object();
  return w.take();
}

std::optional<CommMapCache> parse_comm_map_cache(std::string_view text) {
  auto read = json::read_record(text, [](const json::Value& v) {
    if (has_doubled_member(
            v, {"format_version", "fingerprint", "source_path", "updated_at_ms", "metas", "skipped_folders"}))
      throw json::ReadFailure{{"a member is given twice"}};
    auto f = json::ok_or_throw(json::Fields::of(
        v, {"format_version", "fingerprint", "source_path", "updated_at_ms", "metas", "skipped_folders"}));
    CommMapCache c;
    SavedHead head = read_saved_head(f);
    c.format_version = head.format_version;
    c.fingerprint = std::move(head.fingerprint);
    c.source_path = std::move(head.source_path);
    c.updated_at_ms = head.updated_at_ms;
    const auto* metas = json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need("metas"))));
    c.metas.reserve(metas->size());
    for (const json::Value& m : *metas) {
      if (has_doubled_member(m, {"from_display", "to_display", "subject", "date_filetime"}))
        throw json::ReadFailure{{"a member is given twice"}};
      auto mf = json::ok_or_throw(json::Fields::of(m, {"from_display", "to_display", "subject", "date_filetime"}));
      const std::string from = json::ok_or_throw(json::to_string(*json::ok_or_throw(mf.need("from_display"))));
      const std::string to = json::ok_or_throw(json::to_string(*json::ok_or_throw(mf.need("to_display"))));
      const std::string subject = json::ok_or_throw(json::to_string(*json::ok_or_throw(mf.need("subject"))));
      const std::int64_t date = json::ok_or_throw(json::to_i64(*json::ok_or_throw(mf.need("date_filetime"))));
      c.metas.add(from, to, subject, date);
    }
    const auto* skipped = json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need("skipped_folders"))));
    for (const json::Value& s : *skipped) c.skipped_folders.push_back(json::ok_or_throw(json::to_string(s)));
    return c;
  });
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<CommMapCache> load_comm_map_cache(const checkpoints::EvidenceFingerprint& current) {
  return load_saved_record<CommMapCache>(checkpoints::comm_map_cache_path(current), parse_comm_map_cache,
                                         kCommMapCacheVersion, current);
}

std::expected<void, std::string> save_comm_map_cache(const CommMapCache& cache) {
  return save_saved_record(checkpoints::comm_map_cache_path(cache.fingerprint), serialize_comm_map_cache(cache));
}

void discard_comm_map_cache(const checkpoints::EvidenceFingerprint& current) {
  const auto path = checkpoints::comm_map_cache_path(current);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace halvoren::comm_walk
