#pragma once
// The texts of a recovery run that are written or copied as they are: an
// item's details, the custody details of a run and of a save, the default
// name of saved bytes, and the number formats of the activity page.
#include <cstdint>
#include <string>
#include <string_view>

#include "src/recovery/contract.hpp"

namespace halvoren::recovery {

// A text of at most `limit` characters whole; a longer one as its first
// `limit` characters and the (translated) note of how many more there are.
std::string limit_shown_text(std::string_view text, std::size_t limit = 64000);
// Every recovered field of the item, one line each ("Method:         ...").
std::string recovered_item_details(const RecoveredItem& item);

// "items={n} bytes_scanned={b} elapsed_ms={ms}"
std::string run_custody_detail(const MethodRun& run);
// "artifacts={a} diagnostics={d}", 22 spaces, "scan_incomplete={s} bytes_scanned={b}", 22 spaces,
// "elapsed_ms={ms} [{label}={count} ...]"
std::string complete_custody_detail(const MethodRun& run);
std::uint64_t diagnostic_count(const MethodRun& run);

// "recovered-0x{o:08x}-{s}b.bin"
std::string saved_bytes_name(std::uint64_t offset, std::uint64_t size);
// "offset=0x{o:08x} size={s} written={w} sha256={h}"
std::string save_custody_detail(std::uint64_t offset, std::uint64_t size, std::uint64_t written,
                                std::string_view sha256);

// "1 KB", "1.5 MB", "3.0 GB".
std::string feed_byte_text(std::uint64_t bytes);
// "{minutes}:{seconds:02}" (minutes not wrapped at 60).
std::string feed_elapsed_text(std::uint64_t seconds);
// "12.3s"
std::string scan_time_text(std::uint64_t elapsed_ms);

}  // namespace halvoren::recovery
