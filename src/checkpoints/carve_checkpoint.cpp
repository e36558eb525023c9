#include "src/checkpoints/carve_checkpoint.hpp"

#include <cerrno>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/folders.hpp"

namespace halvoren::checkpoints {
namespace fs = std::filesystem;
using json::ok_or_throw;

CarveCheckpoint new_carve_checkpoint(EvidenceFingerprint fingerprint, const fs::path& evidence) {
  CarveCheckpoint c;
  c.created_at_ms = c.updated_at_ms = now_unix_ms();
  c.source_path = path_display_text(evidence);
  c.format_version = kCarveCheckpointVersion;
  c.fingerprint = std::move(fingerprint);
  c.methods.resize(4);
  return c;
}

namespace {

// The checkpoint's text with `updated_at_ms` as given, handed to `piece`
// a part at a time (about 64 KiB each), so a checkpoint of many items is
// never one string and the items are never copied.
template <class Piece>
void write_checkpoint_text(const CarveCheckpoint& c, std::uint64_t updated_at_ms, Piece&& piece,
                           std::span<const std::string* const> rendered = {}) {
  constexpr std::size_t kPiece = 65536;
  json::Writer w;
  w.begin_object();
  w.key("format_version").u64(c.format_version);
  w.key("fingerprint");
  write_fingerprint(w, c.fingerprint);
  w.key("created_at_ms").u64(c.created_at_ms);
  w.key("updated_at_ms").u64(updated_at_ms);
  w.key("source_path").string(c.source_path);
  w.key("methods").begin_array();
  for (std::size_t i = 0; i < c.methods.size(); ++i) {
    const MethodCheckpoint& m = c.methods[i];
    w.begin_object();
    w.key("cursor").u64(m.cursor);
    w.key("complete").boolean(m.complete);
    w.key("items");
    if (i < rendered.size() && rendered[i]) {
      w.raw_value(*rendered[i]);
      if (w.text().size() >= kPiece && !piece(w.drain())) return;
    } else {
      w.begin_array();
      for (const auto& item : m.items) {
        write_recovered_item(w, item);
        if (w.text().size() >= kPiece && !piece(w.drain())) return;
      }
      w.end_array();
    }
    w.key("bytes_scanned").u64(m.bytes_scanned);
    w.key("elapsed_ms").u64(m.elapsed_ms);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  piece(w.drain());
}

}  // namespace

std::string carve_checkpoint_json(const CarveCheckpoint& c) {
  std::string out;
  write_checkpoint_text(c, c.updated_at_ms, [&](std::string part) {
    out += part;
    return true;
  });
  return out;
}

namespace {

std::expected<CarveCheckpoint, json::Error> parse_carve_checkpoint_frame(std::string_view text);

// Splits a checkpoint's text, handed over a piece at a time, into its frame
// (the text with every method's item list left empty) and its items, each
// read on its own as soon as its text closes: a checkpoint of many items is
// never held as one text or one parsed tree.
class CheckpointSplitter {
 public:
  // False once an item failed to read (`error()` says why).
  bool feed(std::string_view piece) {
    for (const char c : piece)
      if (!take(c)) return false;
    return true;
  }
  std::expected<CarveCheckpoint, json::Error> finish();
  const json::Error& error() const { return *error_; }

 private:
  bool take(char c);
  // Strings and escapes, for the text inside items and outside alike.
  bool in_string(char c) {
    if (!in_string_) return false;
    if (escaped_) escaped_ = false;
    else if (c == '\\') escaped_ = true;
    else if (c == '"') in_string_ = false;
    return true;
  }
  bool close_item();

  std::string frame_, item_, key_;
  std::vector<RecoveredItemList> lists_;
  std::vector<char> open_;       // the '{' and '[' not yet closed
  std::size_t list_depth_ = 0;   // depth of the item list being split (0: none)
  bool in_string_ = false, escaped_ = false;
  bool items_key_ = false;       // "items": read, its value not yet begun
  std::optional<json::Error> error_;
};

bool CheckpointSplitter::close_item() {
  auto item = json::read_record(item_, [](const json::Value& v) { return read_recovered_item(v); });
  item_.clear();
  if (!item) {
    error_ = item.error();
    return false;
  }
  lists_.back().push_back(std::move(*item));
  return true;
}

bool CheckpointSplitter::take(char c) {
  if (list_depth_ != 0 && open_.size() > list_depth_) {
    // Inside one item.
    item_ += c;
    if (in_string(c)) return true;
    if (c == '"') in_string_ = true;
    else if (c == '{' || c == '[') open_.push_back(c);
    else if (c == '}' || c == ']') {
      open_.pop_back();
      if (open_.size() == list_depth_) return close_item();
    }
    return true;
  }
  if (list_depth_ != 0) {
    // Between the items of a list.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',') return true;
    if (c == '{') {
      open_.push_back(c);
      item_.assign(1, c);
      return true;
    }
    if (c == ']') {
      open_.pop_back();
      list_depth_ = 0;
      frame_ += c;
      return true;
    }
    error_ = json::Error{"a carve checkpoint item is not an object"};
    return false;
  }
  frame_ += c;
  if (in_string(c)) {
    if (in_string_ && key_.size() <= 8) key_ += c;
    else if (!in_string_) items_key_ = key_ == "items";
    return true;
  }
  if (c == '"') {
    in_string_ = true;
    key_.clear();
  } else if (c == '{' || c == '[') {
    // A method's "items" list: the root object, its "methods" list, the
    // method's object.
    if (c == '[' && items_key_ && open_.size() == 3 && open_[0] == '{' && open_[1] == '[' && open_[2] == '{') {
      list_depth_ = open_.size() + 1;
      lists_.emplace_back();
    }
    open_.push_back(c);
  } else if ((c == '}' || c == ']') && !open_.empty()) {
    open_.pop_back();
  }
  if (c != ':' && c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '"') items_key_ = false;
  return true;
}

std::expected<CarveCheckpoint, json::Error> CheckpointSplitter::finish() {
  if (error_) return std::unexpected(*error_);
  if (list_depth_ != 0 || in_string_) return std::unexpected(json::Error{"the carve checkpoint text ends early"});
  auto c = parse_carve_checkpoint_frame(frame_);
  if (!c) return c;
  if (lists_.size() != c->methods.size())
    return std::unexpected(json::Error{"a carve checkpoint method has no item list"});
  for (std::size_t i = 0; i < lists_.size(); ++i) c->methods[i].items = std::move(lists_[i]);
  return c;
}

}  // namespace

std::expected<CarveCheckpoint, json::Error> parse_carve_checkpoint(std::string_view text) {
  CheckpointSplitter split;
  if (!split.feed(text)) return std::unexpected(split.error());
  return split.finish();
}

namespace {

std::expected<CarveCheckpoint, json::Error> parse_carve_checkpoint_frame(std::string_view text) {
  return json::read_record(text, [](const json::Value& v) {
    auto f = ok_or_throw(json::Fields::of(v, {"format_version", "fingerprint", "created_at_ms",
                                              "updated_at_ms", "source_path", "methods"}));
    CarveCheckpoint c;
    const json::Value* ver = f.get("format_version");
    c.format_version =
        ver == nullptr ? 0 : static_cast<std::uint32_t>(ok_or_throw(json::to_u64(*ver, UINT32_MAX)));
    c.fingerprint = ok_or_throw(deserialize_evidence_fingerprint(*ok_or_throw(f.need("fingerprint"))));
    c.created_at_ms = ok_or_throw(json::to_u64(*ok_or_throw(f.need("created_at_ms"))));
    c.updated_at_ms = ok_or_throw(json::to_u64(*ok_or_throw(f.need("updated_at_ms"))));
    c.source_path = ok_or_throw(json::to_string(*ok_or_throw(f.need("source_path"))));
    for (const auto& mv : *ok_or_throw(json::to_array(*ok_or_throw(f.need("methods"))))) {
      auto mf = ok_or_throw(
          json::Fields::of(mv, {"cursor", "complete", "items", "bytes_scanned", "elapsed_ms"}));
      MethodCheckpoint m;
      m.cursor = ok_or_throw(json::to_u64(*ok_or_throw(mf.need("cursor"))));
      m.complete = ok_or_throw(json::to_bool(*ok_or_throw(mf.need("complete"))));
      for (const auto& iv : *ok_or_throw(json::to_array(*ok_or_throw(mf.need("items"))))) {
        m.items.push_back(read_recovered_item(iv));
      }
      m.bytes_scanned = ok_or_throw(json::to_u64(*ok_or_throw(mf.need("bytes_scanned"))));
      m.elapsed_ms = ok_or_throw(json::to_u64(*ok_or_throw(mf.need("elapsed_ms"))));
      c.methods.push_back(std::move(m));
    }
    return c;
  });
}

// The saved checkpoint at `path`, read in pieces of 64 KiB; why not when
// it cannot be read or parsed (or is larger than a state file may be).
std::expected<CarveCheckpoint, std::string> read_carve_checkpoint_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected("the file cannot be read: " + ec.message());
  if (size > kMaxStateFileBytes)
    return std::unexpected(fmt::format("the file is {} bytes, more than a checkpoint may be", size));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("the file cannot be opened"));
  CheckpointSplitter split;
  std::string piece(65536, '\0');
  std::uint64_t read = 0;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    read += got;
    if (!split.feed(std::string_view(piece.data(), got))) return std::unexpected(split.error().text);
  }
  if (in.bad() || read != size) return std::unexpected(std::string("the file cannot be read to its end"));
  auto c = split.finish();
  if (!c) return std::unexpected(c.error().text);
  return std::move(*c);
}

}  // namespace

std::optional<CarveCheckpoint> load_carve_checkpoint(
    const fs::path& evidence, const std::optional<std::string>& evidence_sha256) {
  auto fresh = evidence_fingerprint(evidence);
  if (!fresh) return std::nullopt;
  fresh->sha256 = evidence_sha256;
  return load_carve_checkpoint(*fresh);
}

std::optional<CarveCheckpoint> load_carve_checkpoint(const EvidenceFingerprint& fresh) {
  auto c = read_carve_checkpoint(fresh);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::expected<std::optional<CarveCheckpoint>, std::string> read_carve_checkpoint(const EvidenceFingerprint& fresh) {
  auto path = carve_checkpoint_path(fresh);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::nullopt;
  auto c = read_carve_checkpoint_file(*path);
  if (!c) return std::unexpected(std::move(c.error()));  // left in place for the next save
  // Stale: deleted, and said.
  std::optional<std::string> stale;
  if (c->format_version != kCarveCheckpointVersion)
    stale = fmt::format("it was written in format version {}, this program reads version {}", c->format_version,
                        kCarveCheckpointVersion);
  else if (!same_evidence(c->fingerprint, fresh))
    stale = std::string("it was saved for a file of other content");
  if (stale) {
    fs::remove(*path, ec);
    return std::unexpected(std::move(*stale));
  }
  if (c->methods.size() != 4)
    return std::unexpected(fmt::format("it holds {} method entries, not 4", c->methods.size()));
  return std::optional<CarveCheckpoint>(std::move(*c));
}

std::string carve_items_json(const RecoveredItemList& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& item : items) write_recovered_item(w, item);
  w.end_array();
  return w.take();
}

std::expected<void, SaveError> save_carve_checkpoint(const CarveCheckpoint& checkpoint,
                                                     const std::function<bool()>& give_way,
                                                     std::span<const std::string* const> rendered) {
  if (!cache_root_dir()) {
    return std::unexpected(
        SaveError{SaveErrorKind::NoCacheFolder, "no per-user data folder: checkpoint not saved"});
  }
  auto path = carve_checkpoint_path(checkpoint.fingerprint);
  if (!path) {
    return std::unexpected(
        SaveError{SaveErrorKind::FolderNotCreated, "cannot create the checkpoint folder"});
  }
  if (auto made = platform::ensure_private_dir(path->parent_path()); !made)
    return std::unexpected(SaveError{SaveErrorKind::FolderNotCreated, made.error()});
  auto file = platform::AtomicFileWriter::open(*path);
  if (!file) return std::unexpected(SaveError{SaveErrorKind::WriteFailed, file.error()});
  std::optional<std::string> failed;
  bool gave_way = false;
  write_checkpoint_text(
      checkpoint, now_unix_ms(),
      [&](std::string part) {
        if (auto w = file->write(part); !w) failed = w.error();
        if (!failed && give_way && give_way()) gave_way = true;
        return !failed && !gave_way;
      },
      rendered);
  if (failed) return std::unexpected(SaveError{SaveErrorKind::WriteFailed, *failed});
  if (gave_way) return std::unexpected(SaveError{SaveErrorKind::GaveWay, "the save gave way"});
  // Not flushed to disk: the checkpoint only saves a later run work, a
  // run reads it whole and checks it (a file cut short by a crash of the
  // machine is refused, and that run carves from the start), and a crash
  // of this program still leaves the old checkpoint or the new one.
  if (auto c = file->commit_unflushed(); !c)
    return std::unexpected(SaveError{SaveErrorKind::WriteFailed, c.error()});
  return {};
}

std::expected<void, std::error_code> discard_carve_checkpoint(const fs::path& evidence) {
  auto fresh = evidence_fingerprint(evidence);
  if (!fresh) return {};
  return discard_carve_checkpoint(*fresh);
}

std::expected<void, std::error_code> discard_carve_checkpoint(const EvidenceFingerprint& fresh) {
  auto path = carve_checkpoint_path(fresh);
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace halvoren::checkpoints
