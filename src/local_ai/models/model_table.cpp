/*
 * Resolves model rows to paths under the per-user folder and decides from the disk which rows
 * still have to be fetched. Both the tier list and the byte total go through one replaceable table
 * function, so a test table changes them together. The installed check turns a row into a path and
 * compares what lies there with the row. The provision answer and the digest sidecars are small
 * files written atomically and checked again on each read. Missing folders and unreadable files
 * come back as empty results or error strings.
 */
#include "src/local_ai/models/model_table.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/json/json.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/folders.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/local_ai/speech/speech_engine.hpp"

namespace halvoren::local_ai {

namespace fs = std::filesystem;

namespace {

// The last field is a second file name accepted in the same folder, and it must have the same
// exact size as the first. The sizes decide both the installed check and the download total, so a
// changed model file needs its new byte count here.
const ModelFile kSpeech{"speech-v1.bin", "whisper", 147951465, std::nullopt, "ggml-base.bin"};
const ModelFile kVisionLo{"vision-lo-v1.bin", "vision", 1107409952, std::nullopt, std::nullopt};
const ModelFile kVisionLoProj{"vision-lo-proj-v1.bin", "vision", 445053216, std::nullopt, std::nullopt};
const ModelFile kVisionHi{"vision-hi-v1.bin", "vision", 2497282240, std::nullopt, std::nullopt};
const ModelFile kVisionHiProj{"vision-hi-proj-v1.bin", "vision", 836180576, std::nullopt, std::nullopt};

std::optional<fs::path> halvoren_dir() {
  auto base = platform::local_appdata_dir();
  if (!base) return std::nullopt;
  return *base / "Halvoren";
}

// An exact match is required, so a partly copied file does not count. A missing path, a folder or
// a failed size query reads as false instead of throwing.
bool has_size(const fs::path& p, std::uint64_t size) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const auto s = fs::file_size(p, ec);
  return !ec && s == size;
}

// Converts the file clock to system time and cuts it to whole milliseconds, the unit stored in the
// sidecar. Times before 1970 become 0 because the stored field is unsigned. A failure returns 0 as
// well, so callers have to look at ec to tell the two apart.
std::uint64_t mtime_ms(const fs::path& p, std::error_code& ec) {
  const auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  const auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string_view tier_label(ModelTier tier) { return tier == ModelTier::Standard ? "Standard" : "High accuracy"; }

std::function<std::vector<ModelFile>(ModelTier)>& table_seam() {
  static std::function<std::vector<ModelFile>(ModelTier)> seam;
  return seam;
}

void set_model_table_for_tests(std::function<std::vector<ModelFile>(ModelTier)> table) { table_seam() = std::move(table); }

// The speech row comes first in both tiers, followed by the vision model and its projection row.
// Callers may index by position, so keep that order.
std::vector<ModelFile> model_files_for_tier(ModelTier tier) {
  if (table_seam()) return table_seam()(tier);
  if (tier == ModelTier::Standard) return {kSpeech, kVisionLo, kVisionLoProj};
  return {kSpeech, kVisionHi, kVisionHiProj};
}

// Sums the whole tier whether or not its files are present. Standard gives 147951465 + 1107409952
// + 445053216 = 1700414633.
std::uint64_t tier_download_bytes(ModelTier tier) {
  std::uint64_t n = 0;
  for (const auto& f : model_files_for_tier(tier)) n += f.size_bytes;
  return n;
}

std::optional<fs::path> model_file_path(const ModelFile& file) {
  auto d = halvoren_dir();
  if (!d) return std::nullopt;
  return *d / file.folder / file.file_name;
}

std::optional<fs::path> provision_prefs_path() {
  auto d = halvoren_dir();
  if (!d) return std::nullopt;
  return *d / "vision" / "provision.json";
}

std::vector<ModelFile> installed_model_status(const std::vector<ModelFile>& files, bool speech_installed_here) {
  std::vector<ModelFile> missing;
  for (const auto& f : files) {
    // The speech row is recognised by its file name, so a replacement table needs the same name
    // for this shortcut to apply.
    if (speech_installed_here && f.file_name == kSpeech.file_name) continue;
    auto p = model_file_path(f);
    // With no per-user folder nothing can be looked up, so the row is reported missing and not
    // dropped.
    if (!p) {
      missing.push_back(f);
      continue;
    }
    if (f.alt_name && has_size(p->parent_path() / *f.alt_name, f.size_bytes)) continue;
    // An archive row is installed when what it unpacks to is there.
    if (std::error_code ec; f.archive && fs::is_regular_file(p->parent_path() / f.archive->expected, ec)) continue;
    // Rows whose alternative name or unpacked file was not found also end here, so the row's own
    // name is the last chance before it is listed.
    if (has_size(*p, f.size_bytes)) continue;
    missing.push_back(f);
  }
  return missing;
}

std::vector<ModelFile> installed_model_status(const std::vector<ModelFile>& files) {
  return installed_model_status(files, pocketsphinx_installed());
}

// Doubled braces are fmt's escape for literal ones. With true and 12 the result is
// {"declined":true,"decided_at_ms":12}.
std::string provision_prefs_text(bool declined, std::uint64_t decided_at_ms) {
  return fmt::format("{{\"declined\":{},\"decided_at_ms\":{}}}", declined ? "true" : "false", decided_at_ms);
}

std::optional<bool> parse_provision_prefs(std::string_view text) {
  auto r = json::read_record(text, [](const json::Value& v) -> bool {
    if (v.kind == json::Kind::Array) {
      if (v.items.size() != 2 || v.items[0].kind != json::Kind::Bool) throw json::ReadFailure{{"not a provision answer"}};
      // The time is checked to be an unsigned integer and then discarded; a bad one makes the
      // whole answer invalid even though the boolean was readable.
      json::ok_or_throw(json::to_u64(v.items[1]));
      return v.items[0].boolean;
    }
    auto f = json::ok_or_throw(json::Fields::of(v, {"declined", "decided_at_ms"}));
    const json::Value* d = json::ok_or_throw(f.need("declined"));
    if (d->kind != json::Kind::Bool) throw json::ReadFailure{{"declined: not a boolean"}};
    json::ok_or_throw(json::to_u64(*json::ok_or_throw(f.need("decided_at_ms"))));
    return d->boolean;
  });
  if (!r) return std::nullopt;
  return *r;
}

std::optional<bool> load_provision_prefs() {
  auto p = provision_prefs_path();
  if (!p) return std::nullopt;
  auto text = checkpoints::read_state_file(*p, 1 << 16);
  if (!text) return std::nullopt;
  return parse_provision_prefs(*text);
}

std::expected<void, std::string> save_provision_prefs(bool declined) {
  auto p = provision_prefs_path();
  if (!p) return std::unexpected(std::string("LOCALAPPDATA not set"));
  // The folder is made first, since the answer may be stored before any vision model has created
  // it.
  if (auto made = platform::ensure_private_dir(p->parent_path()); !made) return std::unexpected(made.error());
  return platform::write_file_atomic(*p, provision_prefs_text(declined, checkpoints::now_unix_ms()));
}

std::optional<std::string> recorded_sha256(const fs::path& file) {
  fs::path side = file;
  // The suffix is appended to the full name, so a.bin gets a.bin.sha256 and files differing only
  // in extension keep separate sidecars.
  side += ".sha256";
  std::ifstream in(side);
  std::string digest;
  std::uint64_t size = 0, mtime = 0;
  // Three whitespace-separated fields must parse. The digest is tested for its length of 64 and
  // not for its characters.
  if (!(in >> digest >> size >> mtime) || digest.size() != 64) return std::nullopt;
  std::error_code ec;
  const auto now_size = fs::file_size(file, ec);
  if (ec || now_size != size) return std::nullopt;
  // The ec test matters because mtime_ms returns 0 on failure, which would equal a recorded time
  // of 0. It stands after the call so that it sees the call's result.
  if (mtime_ms(file, ec) != mtime || ec) return std::nullopt;
  return digest;
}

// Size and time are read here, after the caller has computed the digest, so the file must not
// change between hashing and this call. Otherwise an old digest would be tied to the new contents.
std::expected<void, std::string> record_sha256(const fs::path& file, const std::string& digest) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected(ec.message());
  const auto mtime = mtime_ms(file, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path side = file;
  side += ".sha256";
  return platform::write_file_atomic(side, fmt::format("{} {} {}\n", digest, size, mtime));
}

}  // namespace halvoren::local_ai
