#pragma once
// The evidence fingerprint that keys every saved result, the cache key made
// from it and the per-user cache folders.
//
// A fingerprint is the file's size, its modification time and the SHA-256 of
// three 1 MiB samples (start, middle, end). A saved record is reused only for
// a file of the same size and sample hash; the modification time is kept but
// never compared. When the caller knows the full SHA-256 of the evidence (it
// is computed when the file is opened) it is stored too, and a record whose
// full hash differs is refused even when the samples agree: the sampled
// fingerprint alone cannot see a change between the samples.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "lib/json/json.hpp"

namespace halvoren::checkpoints {

struct EvidenceFingerprint {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::string sample_sha256;
  // Full SHA-256 of the file when known (written as `sha256` after the three
  // sampled fields, only when present).
  std::optional<std::string> sha256;

  bool operator==(const EvidenceFingerprint&) const = default;
};

inline constexpr std::uint64_t kSampleBytes = 1024 * 1024;

std::expected<EvidenceFingerprint, std::error_code> evidence_fingerprint(
    const std::filesystem::path& path);
// The same over an open descriptor (a worker's own handle of the evidence;
// read with pread, never moved or closed). `whole`: the file's bytes when
// they are already in memory; used when they are as long as the file is
// now, the samples then hashed from there instead of read again.
std::expected<EvidenceFingerprint, std::error_code> evidence_fingerprint(int fd,
                                                                        std::span<const std::uint8_t> whole = {});

// A loose folder has no one file: its fingerprint is its manifest's
// SHA-256 (as the sample hash and as the full hash), size and time 0.
EvidenceFingerprint folder_fingerprint(std::string_view manifest_sha256);

// Whether a stored fingerprint names the same evidence as a fresh one: same
// size and sample hash, and the same full hash when both sides have one.
bool same_evidence(const EvidenceFingerprint& stored, const EvidenceFingerprint& fresh);

void write_fingerprint(json::Writer& w, const EvidenceFingerprint& fp);
std::expected<EvidenceFingerprint, json::Error> deserialize_evidence_fingerprint(
    const json::Value& v);

// "{:016x}-{}" of the size and the first 32 characters of the sample hash.
std::string cache_file_key(const EvidenceFingerprint& fp);

// The cache root: the per-user local data folder / "Halvoren Zaruderor".
std::optional<std::filesystem::path> cache_root_dir();

// Folders (not created); none when there is no per-user data folder.
std::optional<std::filesystem::path> media_index_dir();
std::optional<std::filesystem::path> transcripts_dir();
std::optional<std::filesystem::path> comm_map_cache_dir();
std::optional<std::filesystem::path> threat_checkpoints_dir();
std::optional<std::filesystem::path> carve_checkpoints_dir();

// File paths (nothing created).
std::optional<std::filesystem::path> media_index_path(const EvidenceFingerprint& fp);
std::optional<std::filesystem::path> transcript_store_path(const EvidenceFingerprint& fp);
std::optional<std::filesystem::path> comm_map_cache_path(const EvidenceFingerprint& fp);
std::optional<std::filesystem::path> timeline_cache_path(const EvidenceFingerprint& fp);
std::optional<std::filesystem::path> threat_checkpoint_path(const EvidenceFingerprint& fp);
// Creates the carve-checkpoints folder (mode 0700); none when it cannot.
std::optional<std::filesystem::path> carve_checkpoint_path(const EvidenceFingerprint& fp);

// Milliseconds since 1970 of the system clock; 0 before 1970.
std::uint64_t now_unix_ms();
// A path as display text (UTF-8, invalid parts as U+FFFD).
std::string path_display_text(const std::filesystem::path& p);

// Why a saved record was not written.
enum class SaveErrorKind {
  NoCacheFolder,    // no per-user data folder: nothing saved
  NoPath,           // the file's path could not be formed
  FolderNotCreated,
  WriteFailed,
  GaveWay,          // stopped part-way because the caller asked (nothing replaced)
};
struct SaveError {
  SaveErrorKind kind;
  std::string text;
};

// Creates the folder of `target` and writes `text` to a temporary file in it
// that is then renamed over `target`.
std::expected<void, SaveError> write_record_file(const std::filesystem::path& target,
                                                 const std::string& text);

// The largest state file read back (2 GiB).
inline constexpr std::uint64_t kMaxStateFileBytes = 1ull << 31;

// Reads a whole state file; none when it cannot be read. Files larger than
// `max_bytes` are treated as unreadable.
std::optional<std::string> read_state_file(const std::filesystem::path& p,
                                           std::uint64_t max_bytes = kMaxStateFileBytes);

}  // namespace halvoren::checkpoints
