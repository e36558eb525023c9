#pragma once
// Small text helpers shared by panes and workers: eliding to a width,
// digit grouping, safe file names, error-line joining, byte sizes, and the
// custody activity table's sort order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren::uicore {

// max = floor(width / (font_size * 0.55)) characters (negative or NaN: 0);
// longer texts keep max - 1 characters and "…", or "…" alone for max 0.
std::string elide_to_width(std::string_view text, double width, double font_size);
// As above with max = floor((width - 8) / (font_size * 0.55)), at least 3.
std::string elide_to_width_padded(std::string_view text, double width, double font_size);

// The theme text stored under "halvoren_theme": "light" and the "Light"
// older files wrote select the light theme; anything else (no text,
// "dark", "Dark", "LIGHT", garbage) the dark one. Saving writes "dark" or
// "light".
bool stored_theme_is_light(std::optional<std::string_view> stored);
inline const char* stored_theme_text(bool light) { return light ? "light" : "dark"; }

// 1234567 -> "1,234,567".
std::string format_thousands(std::uint64_t n);

// '"' * / : < > ? \ | and the hidden format characters (is_hidden_format_char)
// become '_'.
std::string sanitize_file_name(std::string_view text);
// The direction marks and overrides and the invisible format characters:
// U+200B..U+200F, U+202A..U+202E, U+2066..U+2069 and U+FEFF.
bool is_hidden_format_char(char32_t c);
// A name as it is drawn: each hidden format character as "·" (U+00B7), so
// that "invoice\u202Efdp.exe" cannot show as "invoiceexe.pdf".
std::string mark_hidden_format_chars(std::string_view text);
// The longest name one path component may have on the file systems a file
// is saved to.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// `name` cut to at most `max_bytes` bytes at a UTF-8 character boundary,
// its extension (from the last '.', at most 32 bytes) kept.
std::string fit_file_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);
// As sanitize_file_name, and U+0000..U+001F and U+007F..U+009F become '_'.
std::string sanitize_file_name_strict(std::string_view text);

// "first\tsecond\n" per pair.
std::string join_pair_lines(const std::vector<std::pair<std::string, std::string>>& pairs);

// "0 B", "1.5 KB", "1.0 MB", "1.00 GB" (1024 steps, no larger unit).
std::string format_byte_size(std::uint64_t n);

// One row of the chain-of-custody activity window.
struct ActivityRow {
  std::string time, action, target, detail;
  std::uint32_t segment = 0;
};
struct TableSort {
  int key = 0;  // 0 time, 1 action, 2 target, 3 detail
  bool ascending = true;
};
// Whether a sorts before b (for a stable sort).
bool compare_activity_rows(const TableSort& sort, const ActivityRow& a, const ActivityRow& b);

// The fields of one sensitive-data match that its table sorts on; the scan
// fills them from its own match record and rule catalogue (tier 0 is the
// most severe; a rule the catalogue lacks has tier 3).
struct SensitiveMatchKey {
  std::string_view rule_id;
  std::string_view message;
  bool has_origin = false;
  int tier = 3;
};
// Whether the match at position i sorts before the one at j: key 0 tier,
// 1 rule id, 2 message (byte order), 3 origin (present first). No
// tie-break; a cleared ascending flag reverses the order.
bool compare_sensitive_matches(const TableSort& sort, const std::vector<SensitiveMatchKey>& matches, std::size_t i,
                               std::size_t j);

// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view text);
// Full Unicode upper-casing (root locale): column titles in capitals.
std::string unicode_upper(std::string_view text);

}  // namespace halvoren::uicore
