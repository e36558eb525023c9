#pragma once
// Helpers shared by every attachment check: the extension of a name, text
// from the evidence made safe to show in a finding, the executable and
// script extension lists, and the guarded parse that turns an exception of
// a parser on hostile bytes into a "could NOT be examined" text.
#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/shell/panic.hpp"

namespace halvoren::office_threat {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::array<std::string_view, 11> kExecutableExtensions = {
    "exe", "scr", "lnk", "hta", "com", "msi", "msp", "dll", "cpl", "pif", "jar"};
inline constexpr std::array<std::string_view, 18> kScriptExtensions = {
    "js", "sh", "py", "vb", "vbs", "vbe", "jse", "ps1", "bat", "cmd", "wsf", "wsh", "reg", "scf", "url", "iqy", "slk", "psm1"};

bool is_executable_extension(std::string_view lower_ext);
bool is_script_extension(std::string_view lower_ext);
// Exact match against either list (the extension must already be lower case).
bool is_executable_or_script_extension(std::string_view lower_ext);

// The text after the last '.' of the last '/'- or '\'-separated part,
// trimmed of white space and lower-cased in ASCII; none when there is no
// dot, or the result is empty, longer than 8 characters, or holds anything
// but ASCII letters and digits.
std::optional<std::string> attachment_extension(std::string_view name);

// At most 200 characters (then "..."); control characters (below U+0020,
// U+007F..U+009F), the bidirectional marks and overrides and the invisible
// format characters (U+200B..U+200F, U+202A..U+202E, U+2066..U+2069,
// U+FEFF) each shown as U+00B7.
// Invalid UTF-8 is replaced first.
std::string display_safe_text(std::string_view text);

// ASCII lower case of a text.
std::string ascii_lower(std::string_view text);

// "the {label} parser panicked on these bytes - the attachment could NOT be examined"
std::string guarded_parse_panic_text(std::string_view label);

// Runs `fn` with the calling thread's panic log silenced for exceptions
// (a fault signal is still logged) and catches every exception it throws:
// the result of `fn`, or the panic text with `label`.
template <class F>
auto guarded_parse(std::string_view label, F&& fn) -> std::expected<std::invoke_result_t<F&>, std::string> {
  shell::PanicLogSuppressed quiet;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return std::unexpected(guarded_parse_panic_text(label));
  }
}

// Whether the parser guard is active on the calling thread.
inline bool in_guarded_parse() { return shell::panic_log_suppressed(); }

}  // namespace halvoren::office_threat
