#pragma once
// The saved media index of one evidence file: one compact JSON record in
// the per-user media-index cache folder, named by the evidence key, written
// under a temporary name and moved into place. Read strictly: any missing
// field, wrong type, out-of-range number or unknown kind makes the whole
// file unusable (it is then left alone); a record of another format
// version or another state of the evidence is deleted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/json/json.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/media/media_index.hpp"

namespace halvoren::media {

inline constexpr std::uint32_t kMediaIndexFormatVersion = 4;

struct SavedMediaIndex {
  std::uint32_t format_version = kMediaIndexFormatVersion;
  checkpoints::EvidenceFingerprint fingerprint;
  std::string source_path;
  std::uint64_t created_at_ms = 0;
  MediaIndex index;
};

std::string saved_media_index_json(const SavedMediaIndex& saved);
std::expected<SavedMediaIndex, json::Error> parse_saved_media_index(std::string_view text);

// Writes the index for the evidence of `fingerprint`; the error text is
// "LOCALAPPDATA not set", "cannot derive media index path" or the system's.
std::expected<void, std::string> save_media_index(const checkpoints::EvidenceFingerprint& fingerprint,
                                                  const std::string& source_path, const MediaIndex& index);
// The saved index of this evidence, or none (no file, unreadable, or not
// of this evidence; the last is deleted). `analysed` flags come back as
// stored: the caller sets them from its own analysis results.
std::optional<MediaIndex> load_media_index(const checkpoints::EvidenceFingerprint& fresh);

}  // namespace halvoren::media
