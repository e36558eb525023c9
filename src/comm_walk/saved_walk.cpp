#include "src/comm_walk/saved_walk.hpp"

#include <system_error>

#include "lib/json/json.hpp"
#include "lib/platform/folders.hpp"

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

std::expected<void, std::string> save_saved_record(
    const std::optional<fs::path>& path, const std::function<std::expected<void, std::string>(StreamedWriter&)>& write) {
  if (!checkpoints::comm_map_cache_dir()) return std::unexpected(std::string("LOCALAPPDATA not set"));
  if (!path) return std::unexpected(std::string("cannot derive cache path"));
  if (auto made = platform::ensure_private_dir(path->parent_path()); !made) return std::unexpected(made.error());
  auto file = platform::AtomicFileWriter::open(*path);
  if (!file) return std::unexpected(file.error());
  StreamedWriter out(std::move(*file));
  if (auto w = write(out); !w) return w;
  return out.finish();
}

namespace {

// The cache's members in their order; `flush` after each record.
template <class Flush>
std::expected<void, std::string> write_comm_map_cache(json::Writer& w, const CommMapCache& c, Flush flush) {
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
std::optional<CommMapCache> read_walk(Input&& input) {
  MetaList records;
  StreamedArray metas{"metas", 4, [&](const json::Value& m) {
                        // The four fields by name, or by position in a
                        // record written as an array of its values.
                        static constexpr std::string_view kNames[] = {"from_display", "to_display", "subject",
                                                                      "date_filetime"};
                        const json::Value* f[4] = {};
                        if (m.kind == json::Kind::Object) {
                          for (const auto& [name, value] : m.members)
                            for (int k = 0; k < 4; ++k)
                              if (name == kNames[k]) f[k] = &value;
                        } else if (m.kind == json::Kind::Array && m.items.size() <= 4) {
                          for (std::size_t k = 0; k < m.items.size(); ++k) f[k] = &m.items[k];
                        } else {
                          throw json::ReadFailure{{"a record is neither an object nor an array of four values"}};
                        }
                        for (int k = 0; k < 4; ++k)
                          if (!f[k] || f[k]->is_null())
                            throw json::ReadFailure{{"missing field " + std::string(kNames[k])}};
                        for (int k = 0; k < 3; ++k)
                          if (f[k]->kind != json::Kind::String) throw json::ReadFailure{{"expected a string"}};
                        records.add(f[0]->text, f[1]->text, f[2]->text, json::ok_or_throw(json::to_i64(*f[3])));
                      }};
  auto c = read_saved_streamed<CommMapCache>(std::forward<Input>(input), metas);
  if (c) c->metas = std::move(records);
  return c;
}

}  // namespace

std::string serialize_comm_map_cache(const CommMapCache& c) {
  json::Writer w;
  (void)write_comm_map_cache(w, c, []() -> std::expected<void, std::string> { return {}; });
  return w.take();
}

std::optional<CommMapCache> parse_comm_map_cache(std::string_view text) { return read_walk(text); }
std::optional<CommMapCache> read_comm_map_cache(std::istream& in) { return read_walk(in); }

std::optional<CommMapCache> load_comm_map_cache(const checkpoints::EvidenceFingerprint& current) {
  return load_saved_record<CommMapCache>(
      checkpoints::comm_map_cache_path(current), [](std::istream& in) { return read_comm_map_cache(in); },
      kCommMapCacheVersion, current);
}

std::expected<void, std::string> save_comm_map_cache(const CommMapCache& cache) {
  return save_saved_record(checkpoints::comm_map_cache_path(cache.fingerprint), [&](StreamedWriter& out) {
    return write_comm_map_cache(out.json(), cache, [&] { return out.flush_if_large(); });
  });
}

void discard_comm_map_cache(const checkpoints::EvidenceFingerprint& current) {
  const auto path = checkpoints::comm_map_cache_path(current);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace halvoren::comm_walk
