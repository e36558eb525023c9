#pragma once
// The model files local analysis needs, in two tiers, where each lies
// under the per-user Halvoren folder, when one counts as installed, and
// the stored answer to the set-up offer (vision/provision.json).
//
// No row pins a digest (none is published yet): a file counts on its
// exact size, and the SHA-256 of each accepted file is kept beside it in
// "{file}.sha256" (with the size and modification time it was taken at),
// written on arrival or computed once for a file placed by hand. On this
// platform the speech row is also installed when PocketSphinx's model is,
// so only the vision rows are fetched.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::local_ai {

enum class ModelTier : std::uint8_t { Standard = 0, HighAccuracy = 1 };
std::string_view tier_label(ModelTier tier);  // "Standard", "High accuracy"

// A row fetched as a gzip-compressed tar archive: unpacked into the model
// file's folder (its leading `strip` path components dropped), after which
// `expected` (relative to that folder) must exist. The archive itself is
// not kept.
struct ModelArchive {
  std::string expected;
  std::uint64_t strip = 0;
  bool operator==(const ModelArchive&) const = default;
};

struct ModelFile {
  std::string file_name;
  std::string folder;  // under the per-user Halvoren folder
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;  // the pinned digest (none in this build)
  std::optional<std::string> alt_name;
  std::optional<ModelArchive> archive;  // none in this build's table
  bool operator==(const ModelFile&) const = default;
};

std::vector<ModelFile> model_files_for_tier(ModelTier tier);
// Tests put small rows in place of the table (empty: the table again).
void set_model_table_for_tests(std::function<std::vector<ModelFile>(ModelTier)> table);
std::uint64_t tier_download_bytes(ModelTier tier);
std::optional<std::filesystem::path> model_file_path(const ModelFile& file);
std::optional<std::filesystem::path> provision_prefs_path();

// The rows of `files` not installed, in order. `speech_installed_here`:
// the speech row counts as installed (PocketSphinx's model is present).
std::vector<ModelFile> installed_model_status(const std::vector<ModelFile>& files, bool speech_installed_here);
std::vector<ModelFile> installed_model_status(const std::vector<ModelFile>& files);

// The stored answer: true (declined), false (the offer turned back on),
// or none when no valid answer is stored.
std::optional<bool> load_provision_prefs();
std::expected<void, std::string> save_provision_prefs(bool declined);
// The text of provision.json, and its reading (both fields required; the
// array form [declined, decided_at_ms] is accepted too).
std::string provision_prefs_text(bool declined, std::uint64_t decided_at_ms);
std::optional<bool> parse_provision_prefs(std::string_view text);

// The SHA-256 kept beside an accepted file, when it still describes it
// (same size and modification time).
std::optional<std::string> recorded_sha256(const std::filesystem::path& file);
// Writes "{file}.sha256": "{digest} {size} {mtime_ms}\n".
std::expected<void, std::string> record_sha256(const std::filesystem::path& file, const std::string& digest);

}  // namespace halvoren::local_ai
