/*
 * Keeps a media index on disk as JSON, in a file whose path comes from the evidence's fingerprint.
 * save_media_index wraps the index in a record with a format version, the fingerprint, the source
 * path and a time; load_media_index finds the file by the same path and gives the index back only
 * when version and evidence both match. The readers throw json::ReadFailure on a bad or missing
 * field, and parse_saved_media_index turns that into a returned error. The field names written by
 * saved_media_index_json must agree with the kNames tables of the readers.
 */
#include "src/media/media_index_file.hpp"

#include <array>

namespace halvoren::media {

namespace fs = std::filesystem;
using json::ok_or_throw;

namespace {

// A field's text, moved out of its value.
std::string take_text(json::Value& v) {
  // Moving spares a copy of the text but empties `v`, so the caller must not read it afterwards. A
  // value of another kind is left to json::to_string to judge.
  if (v.kind == json::Kind::String) return std::move(v.text);
  return ok_or_throw(json::to_string(v));
}

// The fields a record must hold, by name; a field given twice has already
// failed in the reader.
template <std::size_t N>
void need_all(const std::array<std::string_view, N>& names, std::uint32_t seen) {
  // Bit k of `seen` stands for names[k], so a table may hold at most 32 names. With the three
  // names of read_index and seen = 0b101, bit 1 is clear and the failure names `unreadable`.
  for (std::size_t k = 0; k < N; ++k)
    if (!(seen & (1u << k))) throw json::ReadFailure{{"missing field `" + std::string(names[k]) + "`"}};
}

template <std::size_t N>
int field_number(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t k = 0; k < N; ++k)
    if (names[k] == key) return static_cast<int>(k);
  // Callers must test for this -1 before they shift by the result; it marks a field to be read
  // past.
  return -1;
}

// One media item, walked field by field (a saved file writes them in
// order), each value read straight into its field (unknown fields are read
// and dropped).
MediaItem read_item(json::Reader& r, std::string& key, std::string& kind) {
  // A name's position here is its case number in the switch below and its bit in `seen`, so the
  // three change together. The order is also the one saved_media_index_json writes.
  static constexpr std::array<std::string_view, 11> kNames = {"node_id", "attach",  "sent_filetime", "sender",
                                                              "folder_name", "message_label", "filename", "kind",
                                                              "bytes", "sha256", "analysed"};
  ok_or_throw(r.begin_object());
  MediaItem item;
  // Bit 9 is set in advance, so need_all accepts a record without sha256, and the item's hash
  // stays empty.
  std::uint32_t seen = 1u << 9;  // sha256 may be missing
  int last = -1;  // the last named field, after which the next is looked for first
  for (;;) {
    const std::optional<int> field = ok_or_throw(r.next_field(kNames, last, key));
    if (!field) break;
    const int k = *field;
    // An unknown field sets no bit and leaves `last` alone, so the search goes on from the last
    // field that was known.
    if (k >= 0) seen |= 1u << k, last = k;
    switch (k) {
      case 0: item.node_id = ok_or_throw(r.u64()); break;
      // The limit is given to the reader, so a larger number fails there and the cast cannot cut
      // it short.
      case 1: item.attach = static_cast<std::uint32_t>(ok_or_throw(r.u64(UINT32_MAX))); break;
      case 2: item.sent_filetime = ok_or_throw(r.i64()); break;
      case 3: ok_or_throw(r.string_into(item.sender)); break;
      case 4: ok_or_throw(r.string_into(item.folder_name)); break;
      case 5: ok_or_throw(r.string_into(item.message_label)); break;
      case 6: ok_or_throw(r.string_into(item.filename)); break;
      case 7: {
        ok_or_throw(r.string_into(kind));
        const auto mk = media_kind_from_name(kind);
        // One unknown kind fails the whole file, not just this item: load_media_index then returns
        // nothing, and build_media_index walks the evidence instead.
        if (!mk) throw json::ReadFailure{{"unknown media kind \"" + kind + "\""}};
        item.kind = *mk;
        break;
      }
      case 8: item.bytes = ok_or_throw(r.u64()); break;
      case 9:
        // A null leaves the hash empty, just as a missing field does; otherwise emplace makes the
        // string that the text is read into.
        if (!ok_or_throw(r.null())) ok_or_throw(r.string_into(item.sha256.emplace()));
        break;
      case 10: item.analysed = ok_or_throw(r.boolean()); break;
      // The value of an unknown field still has to be read, so that the reader stands at the next
      // field.
      default: ok_or_throw(r.value()); break;
    }
  }
  need_all(kNames, seen);
  return item;
}

MediaIndex read_index(json::Reader& r, std::string& key) {
  static constexpr std::array<std::string_view, 3> kNames = {"items", "unreadable", "messages_seen"};
  ok_or_throw(r.begin_object());
  MediaIndex index;
  std::uint32_t seen = 0;
  while (ok_or_throw(r.next_key(key))) {
    const int k = field_number(kNames, key);
    if (k >= 0) seen |= 1u << k;
    if (k == 0) {
      ok_or_throw(r.begin_array());
      // Both buffers live outside the loop so that their memory is reused from item to item.
      std::string item_key, kind;
      while (ok_or_throw(r.next_item())) index.items.push_back(read_item(r, item_key, kind));
    } else if (k == 1) {
      // Kept in a named value because the loop below runs over the array inside it.
      const json::Value v = ok_or_throw(r.value());
      for (const json::Value& u : *ok_or_throw(json::to_array(v))) index.unreadable.push_back(ok_or_throw(json::to_string(u)));
    } else if (k == 2) {
      index.messages_seen = ok_or_throw(json::to_u64(ok_or_throw(r.value())));
    } else {
      ok_or_throw(r.value());
    }
  }
  need_all(kNames, seen);
  return index;
}

}  // namespace

// Writes the fields in the order read_item looks for them, which keeps its search short. The kind
// is written as its name, so media_kind_name and media_kind_from_name must stay each other's
// inverse. An item's `evidence` is not written and is 0 after loading.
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

// The saved file is read as it is walked, never held whole as a tree: a
// large index loads in a fraction of the time.
std::expected<SavedMediaIndex, json::Error> parse_saved_media_index(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNames = {"format_version", "fingerprint", "source_path",
                                                             "created_at_ms", "index"};
  try {
    json::Reader r(text);
    ok_or_throw(r.begin_object());
    SavedMediaIndex s;
    std::string key;
    std::uint32_t seen = 0;
    while (ok_or_throw(r.next_key(key))) {
      const int k = field_number(kNames, key);
      if (k >= 0) seen |= 1u << k;
      switch (k) {
        // The version is only read here; load_media_index compares it. A file of another version
        // must therefore still parse with all five fields before its version is looked at.
        case 0: s.format_version = static_cast<std::uint32_t>(ok_or_throw(json::to_u64(ok_or_throw(r.value()), UINT32_MAX))); break;
        case 1: s.fingerprint = ok_or_throw(checkpoints::deserialize_evidence_fingerprint(ok_or_throw(r.value()))); break;
        case 2: {
          json::Value v = ok_or_throw(r.value());
          s.source_path = take_text(v);
          break;
        }
        case 3: s.created_at_ms = ok_or_throw(json::to_u64(ok_or_throw(r.value()))); break;
        // read_index overwrites `key`, which does no harm because `k` was already worked out from
        // it.
        case 4: s.index = read_index(r, key); break;
        default: ok_or_throw(r.value()); break;
      }
    }
    need_all(kNames, seen);
    ok_or_throw(r.end());
    return s;
  } catch (const json::ReadFailure& f) {
    // The partly filled record is dropped, so a caller gets either a whole record or the error.
    return std::unexpected(f.error);
  }
}

std::expected<void, std::string> save_media_index(const checkpoints::EvidenceFingerprint& fingerprint,
                                                  const std::string& source_path, const MediaIndex& index) {
  // Asked before the path so that a missing state folder gets its own message, apart from a path
  // that cannot be derived.
  if (!checkpoints::media_index_dir()) return std::unexpected(std::string("LOCALAPPDATA not set"));
  const auto path = checkpoints::media_index_path(fingerprint);
  if (!path) return std::unexpected(std::string("cannot derive media index path"));
  SavedMediaIndex s{kMediaIndexFormatVersion, fingerprint, source_path, checkpoints::now_unix_ms(), index};
  auto written = checkpoints::write_record_file(*path, saved_media_index_json(s));
  if (!written) return std::unexpected(written.error().text);
  return {};
}

// Each failure gives an empty result rather than an error, which build_media_index takes as the
// sign to walk the evidence.
std::optional<MediaIndex> load_media_index(const checkpoints::EvidenceFingerprint& fresh) {
  const auto path = checkpoints::media_index_path(fresh);
  if (!path) return std::nullopt;
  auto text = checkpoints::read_state_file(*path);
  if (!text) return std::nullopt;
  auto saved = parse_saved_media_index(*text);
  if (!saved) return std::nullopt;  // unreadable: left for the next save to replace
  // The path alone is not taken as proof: the fingerprint inside the file must also match the
  // fresh one. A file that parses but fails either test is deleted, unlike one that does not
  // parse.
  if (saved->format_version != kMediaIndexFormatVersion || !checkpoints::same_evidence(saved->fingerprint, fresh)) {
    std::error_code ec;
    // With `ec` a failed removal does not throw; the stale file then stays, and the next load
    // turns it down again.
    fs::remove(*path, ec);
    return std::nullopt;
  }
  return std::move(saved->index);
}

}  // namespace halvoren::media
