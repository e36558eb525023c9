#pragma once
// The recovery checkpoint: per carving method, how far it got, whether it
// finished and what it found, in one JSON file per evidence file under the
// cache key of its fingerprint.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/checkpoints/fingerprint.hpp"
#include "src/checkpoints/recovered_item.hpp"

namespace halvoren::checkpoints {

inline constexpr std::uint32_t kCarveCheckpointVersion = 3;

struct MethodCheckpoint {
  std::uint64_t cursor = 0;
  bool complete = false;
  RecoveredItemList items;
  std::uint64_t bytes_scanned = 0;
  std::uint64_t elapsed_ms = 0;

  bool operator==(const MethodCheckpoint&) const = default;
};

// Entries 0..3 belong to the first four RecoveryMethod values, by position.
struct CarveCheckpoint {
  std::uint32_t format_version = kCarveCheckpointVersion;
  EvidenceFingerprint fingerprint;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::string source_path;
  std::vector<MethodCheckpoint> methods;

  bool operator==(const CarveCheckpoint&) const = default;
};

CarveCheckpoint new_carve_checkpoint(EvidenceFingerprint fingerprint,
                                     const std::filesystem::path& evidence);

// `evidence_sha256`: the full hash of the evidence when it is known; a saved
// checkpoint that records a different full hash is stale.
std::optional<CarveCheckpoint> load_carve_checkpoint(
    const std::filesystem::path& evidence,
    const std::optional<std::string>& evidence_sha256 = std::nullopt);

// The same for a fingerprint already taken (of the evidence descriptor);
// its `sha256`, when set, is the full hash compared.
std::optional<CarveCheckpoint> load_carve_checkpoint(const EvidenceFingerprint& fresh);
// The same, saying why a checkpoint file that is there is not used (the
// reason, English): it cannot be read or parsed, holds other than four
// method entries, or is stale (another format version or other evidence;
// such a file is deleted). None when there is no checkpoint file.
std::expected<std::optional<CarveCheckpoint>, std::string> read_carve_checkpoint(const EvidenceFingerprint& fresh);

// Writes the checkpoint with `updated_at_ms` set to now. With no per-user
// data folder nothing is written and the NoCacheFolder error says so.
// `give_way`, asked between the pieces of the text, stops the write when
// it says so (GaveWay): the saved file stays as it was.
// `rendered[i]`, when given, is method i's item list as
// `carve_items_json` wrote it, put in the text as it stands (the items of a
// finished method, written while the others still ran).
std::expected<void, SaveError> save_carve_checkpoint(const CarveCheckpoint& checkpoint,
                                                     const std::function<bool()>& give_way = {},
                                                     std::span<const std::string* const> rendered = {});
// A method's item list as the checkpoint's text holds it.
std::string carve_items_json(const RecoveredItemList& items);

// Deletes the saved checkpoint; a missing one is success.
std::expected<void, std::error_code> discard_carve_checkpoint(
    const std::filesystem::path& evidence);

std::expected<void, std::error_code> discard_carve_checkpoint(const EvidenceFingerprint& fresh);

std::string carve_checkpoint_json(const CarveCheckpoint& checkpoint);
std::expected<CarveCheckpoint, json::Error> parse_carve_checkpoint(std::string_view text);

}  // namespace halvoren::checkpoints
