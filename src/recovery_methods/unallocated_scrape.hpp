#pragma once
// The unallocated-space scrape: the evidence read as one run of raw bytes,
// allocated or not, in windows of 16 MiB (each carried 4 KiB into the
// next), searched for what mail leaves behind in freed pages and blocks:
// RFC 822 header blocks, Message-ID lines, MAPI property tags followed by a
// readable value, and bare e-mail addresses. A store whose header says its
// blocks are permutation-encoded is searched a second time, decoded.
// Findings close together merge into one item.
//
//   recovery::MethodRun r = scrape_unallocated_space(recovery::limits_for(0), ctx);
//
// Reads go through `ctx.fd` (pread; each of at most kScrapeMaxWorkers
// workers has one buffer of 16 MiB + 4 KiB, reused for the raw and the
// decoded pass, and the windows' findings are merged in file order), or,
// for a file the run shares (`ctx.shared`), the shared bytes are searched
// where they lie, the decoded pass reading them through the decoding
// table; `ctx.cancel` is read before every
// window, the feed gets each window's new items, and the checkpoint hook
// runs every 512 MiB with a cursor a resumed run accepts (a multiple of
// 16 MiB).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/recovery/contract.hpp"
#include "src/recovery_methods/raw_read.hpp"

namespace halvoren::recovery_methods {

inline constexpr std::uint64_t kScrapeWindow = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kScrapeOverlap = 4096;
// Windows carved at once, each on its own worker with its own buffer.
inline constexpr std::uint64_t kScrapeMaxWorkers = 8;

// The spans [start, end) of the header blocks of `w`, from the left and
// non-overlapping: a "Date:" or "From:" line followed within 4,096
// characters by a "Subject:" line, or a "Subject:" line followed within
// 4,096 characters by a "From:" line (case ignored; a line value 1 to 256
// characters, a subject 1 to 512; only well-formed UTF-8 counts as
// characters, so bytes that are not text break a block).
std::vector<std::pair<std::size_t, std::size_t>> find_header_blocks(std::string_view w);

// The fields a header block's item takes from its lines.
enum class HeaderField : std::uint8_t { From, To, Subject, Date };

// The value of the first "From:", "To:", "Subject:" or "Date:" in `text`
// that has one: the name with case ignored (an "s" also as U+017F, the
// long s, which Unicode case folding pairs with it), blanks and tabs,
// then 1 to 256 characters (a subject 1 to 512) up to a line break,
// taken as far as they go; when no character follows the blanks, the
// last blank is the value. A character is one byte below 0x80, or a lead
// byte C2-DF, E0-EF or F0-F4 with one, two or three bytes 80-BF after it.
// [start, end) of the value.
std::optional<std::pair<std::size_t, std::size_t>> first_field_value(std::string_view text, HeaderField field);

// "Message-ID:" (case ignored as above), blanks and tabs, then
// "<" local "@" domain ">": the local part of letters, digits and
// "._%+-", the domain of letters, digits and ".-" (a letter of either
// also U+017F or U+212A, the Kelvin sign, as case folding pairs them
// with "s" and "k"). The whole and the part inside the angle brackets.
struct MessageIdMatch {
  std::size_t start = 0, end = 0, id_start = 0, id_end = 0;
};
std::optional<MessageIdMatch> next_message_id(std::string_view text, std::size_t from);

// The leftmost e-mail-like string starting at or after `from`: letters,
// digits and "._%+-", "@", then letters, digits and ".-" up to the last
// "." that two letters follow, and 2 to 24 letters (ASCII only, case as
// written). [start, end).
std::optional<std::pair<std::size_t, std::size_t>> next_email_like(std::string_view text, std::size_t from);

// The items of one pass over the file (raw or decoded).
struct ScrapeCollector {
  recovery::RecoveredItemList items;
  std::uint64_t max_items = recovery::kMaxItems;
  std::uint64_t merge_distance = 4096;
  std::uint64_t filtered = 0;  // bare addresses rejected as coincidental
  bool full = false;
};

// Appends `n`, or merges it into the most recent item when it lies within
// the merge distance and brings a field that item lacks.
void push_merged(ScrapeCollector& c, recovery::RecoveredItem n);

// The four passes over one window whose first byte is at file offset
// `base`; returns at once when the collector is full.
void carve_window(std::span<const std::uint8_t> w, std::uint64_t base, ScrapeCollector& c);

// A printable ASCII run (3 to 1,024 bytes) starting in the first 256 bytes
// of `r` at or after `from`, and its UTF-16LE counterpart.
std::optional<std::string> ascii_value_run(std::span<const std::uint8_t> r, std::size_t from);
std::optional<std::string> utf16_value_run(std::span<const std::uint8_t> r, std::size_t from);
// TAB and 0x20-0x7E kept, blanks trimmed; absent when nothing is left.
std::optional<std::string> clean_header_value(std::string_view bytes);
// At most 80 characters, then "...".
std::string shorten_note_value(std::string_view text);

// The method (thread 0). An I/O error is the system's text.
std::expected<recovery::MethodRun, std::string> scrape_unallocated_space(const recovery::CarveLimits& limits,
                                                                         recovery::MethodContext& ctx);

}  // namespace halvoren::recovery_methods
