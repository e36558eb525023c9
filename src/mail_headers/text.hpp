#pragma once
// Text rules shared by the header readers: white space is the Unicode
// White_Space set (decoded from UTF-8), lower-casing touches only A to Z
// unless a function says otherwise. Nothing here splits a character.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace halvoren::mail_headers {

// Byte length of the white-space character starting at `i`, 0 when the
// character there is not white space (or `i` is at the end).
std::size_t white_space_at(std::string_view s, std::size_t i);
// Byte length of the white-space character ending just before `end`, 0 when none.
std::size_t white_space_before(std::string_view s, std::size_t end);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string lower_ascii(std::string_view s);
bool is_ascii_alnum(char c);
// `s` with the characters of `set` removed from both ends.
std::string_view strip_chars(std::string_view s, std::string_view set);
// The position of the first white-space character at or after `from`, npos when none.
std::size_t find_white_space(std::string_view s, std::size_t from = 0);
// `s` cut to at most `max` bytes, moved back to the start of a UTF-8 character.
std::string_view cut_utf8(std::string_view s, std::size_t max);

// How a text meant for a reader is worded: its English template in, the
// template to fill out. Records and workers keep English (`english`); a
// view passes the interface language's lookup, so the same finding reads
// in the examiner's language while what is stored stays as it was.
using Wording = std::string_view (*)(std::string_view english_template);
inline std::string_view english(std::string_view t) { return t; }
// `templ` worded, then {0}, {1}, ... replaced by `values` as they are (a
// value is never read as a template).
std::string worded(Wording w, std::string_view templ, std::initializer_list<std::string_view> values = {});

}  // namespace halvoren::mail_headers
