#pragma once
// The saved whole-archive timeline scan of one evidence file: every
// collected delivery time (raw FILETIMEs, in collection order) and the
// folders that gave none, beside the saved walk in the per-user cache
// folder (".timeline.json"), under the same fingerprint rules.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/checkpoints/fingerprint.hpp"

namespace halvoren::comm_walk {

inline constexpr std::uint32_t kTimelineCacheVersion = 1;

struct TimelineCache {
  std::uint32_t format_version = kTimelineCacheVersion;
  checkpoints::EvidenceFingerprint fingerprint;
  std::string source_path;
  std::uint64_t updated_at_ms = 0;
  std::vector<std::uint64_t> filetimes;
  std::vector<std::string> skipped_folders;
};

std::optional<TimelineCache> load_timeline_cache(const checkpoints::EvidenceFingerprint& current);
std::expected<void, std::string> save_timeline_cache(const TimelineCache& cache);
std::string serialize_timeline_cache(const TimelineCache& cache);
std::optional<TimelineCache> parse_timeline_cache(std::string_view text);

}  // namespace halvoren::comm_walk
