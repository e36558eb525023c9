#include "src/media/media_index_file.hpp"

namespace halvoren::media {

namespace fs = std::filesystem;
using json::ok_or_throw;

namespace {

const json::Value& need(const json::Fields& f, std::string_view name) { return *ok_or_throw(f.need(name)); }
std::string str(const json::Fields& f, std::string_view name) { return ok_or_throw(json::to_string(need(f, name))); }
std::uint64_t num(const json::Fields& f, std::string_view name, std::uint64_t max = UINT64_MAX) {
  return ok_or_throw(json::to_u64(need(f, name), max));
}

MediaItem read_item(const json::Value& v) {
  if (v.kind != json::Kind::Object) throw json::ReadFailure{{"a media item must be an object"}};
  auto f = ok_or_throw(json::Fields::of(v, {"node_id", "attach", "sent_filetime", "sender", "folder_name",
                                            "message_label", "filename", "kind", "bytes", "sha256", "analysed"}));
  MediaItem item;
  item.node_id = num(f, "node_id");
  item.attach = static_cast<std::uint32_t>(num(f, "attach", UINT32_MAX));
  item.sent_filetime = ok_or_throw(json::to_i64(need(f, "sent_filetime")));
  item.sender = str(f, "sender");
  item.folder_name = str(f, "folder_name");
  item.message_label = str(f, "message_label");
  item.filename = str(f, "filename");
  const std::string kind = str(f, "kind");
  const auto k = media_kind_from_name(kind);
  if (!k) throw json::ReadFailure{{"unknown media kind \"" + kind + "\""}};
  item.kind = *k;
  item.bytes = num(f, "bytes");
  if (const json::Value* s = f.get("sha256"); s && !s->is_null()) item.sha256 = ok_or_throw(json::to_string(*s));
  item.analysed = ok_or_throw(json::to_bool(need(f, "analysed")));
  return item;
}

}  // namespace

std::string saved_media_index_json(const SavedMediaIndex& s) {
  json::Writer w;
  w.begin_object();
  w.key("format_version").u64(s.format_version);
  w.key("fingerprint");
  checkpoints::write_fingerprint(w, s.fingerprint);
  w.key("source_path").string(s.source_path);
  w.key("created_at_ms").u64(s.created_at_ms);
  w.key("index").begin_object();
  w.key("items").begin_array();
  for (const MediaItem& i : s.index.items) {
    w.begin_object();
    w.key("node_id").u64(i.node_id);
    w.key("attach").u64(i.attach);
    w.key("sent_filetime").i64(i.sent_filetime);
    w.key("sender").string(i.sender);
    w.key("folder_name").string(i.folder_name);
    w.key("message_label").string(i.message_label);
    w.key("filename").string(i.filename);
    w.key("kind").string(media_kind_name(i.kind));
    w.key("bytes").u64(i.bytes);
    w.key("sha256").optional_string(i.sha256);
    w.key("analysed").boolean(i.analysed);
    w.end_object();
  }
  w.end_array();
  w.key("unreadable").begin_array();
  for (const std::string& u : s.index.unreadable) w.string(u);
  w.end_array();
  w.key("messages_seen").u64(s.index.messages_seen);
  w.end_object();
  w.end_object();
  return w.take();
}

std::expected<SavedMediaIndex, json::Error> parse_saved_media_index(std::string_view text) {
  return json::read_record(text, [](const json::Value& v) {
    if (v.kind != json::Kind::Object) throw json::ReadFailure{{"the saved index must be an object"}};
    auto f = ok_or_throw(
        json::Fields::of(v, {"format_version", "fingerprint", "source_path", "created_at_ms", "index"}));
    SavedMediaIndex s;
    s.format_version = static_cast<std::uint32_t>(num(f, "format_version", UINT32_MAX));
    s.fingerprint = ok_or_throw(checkpoints::deserialize_evidence_fingerprint(need(f, "fingerprint")));
    s.source_path = str(f, "source_path");
    s.created_at_ms = num(f, "created_at_ms");
    const json::Value& iv = need(f, "index");
    if (iv.kind != json::Kind::Object) throw json::ReadFailure{{"index must be an object"}};
    auto fi = ok_or_throw(json::Fields::of(iv, {"items", "unreadable", "messages_seen"}));
    for (const json::Value& item : *ok_or_throw(json::to_array(need(fi, "items")))) s.index.items.push_back(read_item(item));
    for (const json::Value& u : *ok_or_throw(json::to_array(need(fi, "unreadable"))))
      s.index.unreadable.push_back(ok_or_throw(json::to_string(u)));
    s.index.messages_seen = num(fi, "messages_seen");
    return s;
  });
}

std::expected<void, std::string> save_media_index(const checkpoints::EvidenceFingerprint& fingerprint,
                                                  const std::string& source_path, const MediaIndex& index) {
  if (!checkpoints::media_index_dir()) return std::unexpected(std::string("LOCALAPPDATA not set"));
  const auto path = checkpoints::media_index_path(fingerprint);
  if (!path) return std::unexpected(std::string("cannot derive media index path"));
  SavedMediaIndex s{kMediaIndexFormatVersion, fingerprint, source_path, checkpoints::now_unix_ms(), index};
  auto written = checkpoints::write_record_file(*path, saved_media_index_json(s));
  if (!written) return std::unexpected(written.error().text);
  return {};
}

std::optional<MediaIndex> load_media_index(const checkpoints::EvidenceFingerprint& fresh) {
  const auto path = checkpoints::media_index_path(fresh);
  if (!path) return std::nullopt;
  auto text = checkpoints::read_state_file(*path);
  if (!text) return std::nullopt;
  auto saved = parse_saved_media_index(*text);
  if (!saved) return std::nullopt;  // unreadable: left for the next save to replace
  if (saved->format_version != kMediaIndexFormatVersion || !checkpoints::same_evidence(saved->fingerprint, fresh)) {
    std::error_code ec;
    fs::remove(*path, ec);
    return std::nullopt;
  }
  return std::move(saved->index);
}

}  // namespace halvoren::media
