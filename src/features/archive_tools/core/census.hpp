#pragma once
// The attachment census of one archive: messages, attachments and the bytes
// they take, from the stored sizes (quick count) or from every
// attachment's contents (exact sizes); cancelled and continued by position.
// Read through an EvidenceSource walked from the store's root.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::archive_tools {

enum class CountMode : std::uint8_t { QuickCount, ExactSizes };

struct ArchiveInventory {
  std::vector<std::string> read_issues;
  std::uint64_t folders = 0;
  std::uint64_t messages_checked = 0;
  std::uint64_t messages_total = 0;
  std::uint64_t source_size = 0;
  std::uint64_t messages_with_attachments = 0;
  std::uint64_t attachments = 0;
  std::uint64_t reported_bytes = 0;
  std::uint64_t measured_bytes = 0;
  std::uint64_t unmeasured_attachments = 0;
  std::uint64_t unknown_sizes = 0;
  std::optional<std::int64_t> source_modified;  // nanoseconds since the epoch
  bool complete = false;
  bool cancelled = false;
  bool exact_sizes = false;
  // The folder walk ended: `folders` and the walk's issues are in.
  bool walked = false;
  bool operator==(const ArchiveInventory&) const = default;
};

inline constexpr const char* kArchiveChanged =
    "The archive has changed since this count. Recalculate to start a new summary; the partial results have been kept.";
inline constexpr const char* kModeChanged = "The measurement mode has changed. Recalculate instead of resuming.";

// Called with the totals so far (throttled to one call per 250 ms while
// counting; always at the start, at the end and on a cancel).
using InventoryProgress = std::function<void(const ArchiveInventory&)>;

struct CensusInput {
  std::filesystem::path path;  // the archive (its size and modification time identify the count)
  evidence::SourceOpener open;
  CountMode mode = CountMode::QuickCount;
  std::optional<ArchiveInventory> resume;
};

std::expected<ArchiveInventory, std::string> measure_archive_inventory(const CensusInput& in,
                                                                       const platform::CancelFlag& cancel,
                                                                       const InventoryProgress& progress);

// The status line of a progress report ("{mode}: {checked} / {total} messages").
std::string census_status_line(const ArchiveInventory& totals);

std::string archive_summary_text(const ArchiveInventory& totals, const std::filesystem::path& archive);

}  // namespace halvoren::archive_tools
