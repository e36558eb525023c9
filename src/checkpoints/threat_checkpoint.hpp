#pragma once
// The threat-scan checkpoint: the node ids a whole-archive scan has gone
// through, its findings and skips so far and whether it finished, in one JSON
// file per evidence file under the cache key of its fingerprint.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/checkpoints/fingerprint.hpp"
#include "src/threat_findings/findings.hpp"

namespace halvoren::checkpoints {

inline constexpr std::uint32_t kThreatCheckpointVersion = 2;

// The live records of a running scan live with the checks that make them;
// the checkpoint keeps their stored form.
using threat_findings::PdfAnchor;
using threat_findings::ScanFinding;
using threat_findings::ScanSkip;
using threat_findings::ThreatFindingItem;
using threat_findings::ThreatScanResults;
using threat_findings::ThreatSeverity;

// Stored form.
struct StoredAnchor {
  std::uint16_t page = 0;
  // A coordinate that is not a finite number is written as null and reads
  // back as NaN, so such a rectangle never makes the file unreadable.
  std::optional<std::array<float, 4>> rect_pt;
};

struct StoredItem {
  std::string kind;
  std::uint8_t severity = 0;
  std::string location;
  std::string detail;
  std::vector<std::string> flags;
  std::optional<StoredAnchor> anchor;
};

// `attachment_id` is written only when present (key "attachment_id"); a
// file saved without it reads back with none, and a reader that does not
// know the key passes over it, so the format version stays the same.
struct StoredFinding {
  std::string message_label;
  std::uint32_t node_id = 0;
  std::string filename;
  StoredItem item;
  std::optional<std::uint32_t> attachment_id;
};

struct StoredSkip {
  std::string message_label;
  std::uint32_t node_id = 0;
  std::string filename;
  std::string reason;
  std::optional<std::uint32_t> attachment_id;
};

struct ThreatCheckpoint {
  std::uint32_t format_version = kThreatCheckpointVersion;
  EvidenceFingerprint fingerprint;
  std::string source_path;
  std::uint64_t updated_at_ms = 0;
  std::vector<std::uint32_t> done_nodes;
  std::uint64_t examined = 0;
  std::uint64_t headers_examined = 0;  // absent in records saved before they were counted: 0
  std::uint64_t bodies_examined = 0;
  // Attachments and bodies read only part-way; absent in records saved
  // before they were counted apart (then `examined` still holds them).
  std::optional<std::uint64_t> partly_examined;
  std::uint64_t bodies_partly = 0;
  bool complete = false;
  std::uint64_t completed_at_ms = 0;
  std::vector<StoredFinding> findings;
  std::vector<StoredSkip> skipped;
};

ThreatCheckpoint threat_checkpoint_from_scan(const std::filesystem::path& evidence,
                                             const EvidenceFingerprint& fingerprint,
                                             std::vector<std::uint32_t> done_nodes,
                                             const ThreatScanResults& scan);

// Errors: "LOCALAPPDATA not set" (no per-user data folder), "cannot derive
// checkpoint path", or the file system's error.
std::expected<void, SaveError> save_threat_checkpoint(const ThreatCheckpoint& checkpoint);

// The finished snapshot (`complete` true, `completed_at_ms` now), saved.
std::expected<void, SaveError> checkpoint_threat_scan(const std::filesystem::path& evidence,
                                                      const EvidenceFingerprint& fingerprint,
                                                      std::vector<std::uint32_t> done_nodes,
                                                      const ThreatScanResults& scan);

// `evidence_sha256`: the full hash of the evidence when it is known.
std::optional<ThreatCheckpoint> load_threat_checkpoint(
    const std::filesystem::path& evidence,
    const std::optional<std::string>& evidence_sha256 = std::nullopt);

// The same by a fingerprint already taken (a worker's, through its own
// descriptor of the evidence): the path is never opened again.
std::optional<ThreatCheckpoint> load_threat_checkpoint(const EvidenceFingerprint& fingerprint);
// The same, saying why a checkpoint file that is there could not be read
// or parsed (the reason, English); none when there is no usable one.
std::expected<std::optional<ThreatCheckpoint>, std::string> read_threat_checkpoint(
    const EvidenceFingerprint& fingerprint);

ThreatScanResults threat_scan_from_checkpoint(ThreatCheckpoint checkpoint);

void discard_threat_checkpoint(const std::filesystem::path& evidence);
void discard_threat_checkpoint(const EvidenceFingerprint& fingerprint);

std::string threat_checkpoint_json(const ThreatCheckpoint& checkpoint);
std::expected<ThreatCheckpoint, json::Error> parse_threat_checkpoint(std::string_view text);

}  // namespace halvoren::checkpoints
