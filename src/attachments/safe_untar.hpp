#pragma once
// A gzip-compressed tar archive held in memory, unpacked into one folder
// with every entry that could land outside it, make a device, pipe or
// other special file, or grow without bound refused. Links are never made
// as links: one whose target is a file this archive wrote becomes a copy
// of it; any other link fails the unpack. Files are written straight to
// their paths (no staging); what was written before a failure stays.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::attachments {

inline constexpr std::uint64_t kUntarFileCeiling = 536870912;    // 512 MiB a file
inline constexpr std::uint64_t kUntarTotalCeiling = 1073741824;  // 1 GiB in all
// Inflation stops here: past the total ceiling by a margin for headers.
inline constexpr std::uint64_t kUntarInflateLimit = kUntarTotalCeiling + (16ull << 20);

struct UntarError {
  enum class Kind : std::uint8_t { NotGzip, Malformed, Unsafe, Write } kind = Kind::Malformed;
  std::string message;
};

// Nothing: skip the entry; else the relative path below the destination.
std::expected<std::optional<std::filesystem::path>, UntarError> safe_entry_path(std::string_view name,
                                                                                 std::uint64_t strip);

std::expected<std::vector<std::filesystem::path>, UntarError> unpack_tar_safely(std::span<const std::uint8_t> archive,
                                                                                const std::filesystem::path& destination,
                                                                                std::uint64_t strip);

}  // namespace halvoren::attachments
