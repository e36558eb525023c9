#pragma once
// One table of declared code pages and 8-bit bytes, shared by the code page
// tests and the MSG and PST readers' tests: the text each road must show and
// whether that text is marked suspect. Every case whose decoding yields
// U+FFFD is marked; the ISO-2022-JP family reads 8-bit bytes as Shift-JIS.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::codepage::testing {

struct SuspectCase {
  const char* name;
  std::string bytes;
  std::optional<std::int32_t> message_codepage, internet_codepage;
  std::string text;
  bool suspect;
};

inline const std::vector<SuspectCase>& suspect_cases() {
  // "日本語" in Shift-JIS, in ISO-2022-JP and in UTF-8.
  static const std::string sjis = "\x93\xFA\x96{\x8C\xEA";
  static const std::string jis = "\x1B$BF|K\\8l\x1B(B";
  static const std::string nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  static const std::vector<SuspectCase> cases = {
      {"shift_jis_declared_50220", sjis, std::nullopt, 50220, nihongo, false},
      {"shift_jis_declared_50221", sjis, std::nullopt, 50221, nihongo, false},
      {"shift_jis_declared_50222", sjis, 50222, std::nullopt, nihongo, false},
      {"iso_2022_jp_declared_50220", jis, std::nullopt, 50220, nihongo, false},
      {"shift_jis_cut_declared_50220", "\x93\xFA\x96", std::nullopt, 50220, "\xE6\x97\xA5\xEF\xBF\xBD", true},
      {"iso_2022_jp_bad_pair_50221", "\x1B$B\x7F\x7F\x1B(B", std::nullopt, 50221, "\xEF\xBF\xBD", true},
      {"shift_jis_declared_932", sjis, 932, std::nullopt, nihongo, false},
      {"shift_jis_cut_declared_932", "ab\x82", 932, std::nullopt, "ab\xEF\xBF\xBD", true},
      {"euc_kr_cut_declared_949", "\xC7\xD1\xC7", 949, std::nullopt, "\xED\x95\x9C\xEF\xBF\xBD", true},
      {"gbk_declared_936", "\xC4\xE3", 936, std::nullopt, "\xE4\xBD\xA0", false},
      {"cyrillic_declared_1251", "\xCF\xF0\xE8", 1251, 65001, "\xD0\x9F\xD1\x80\xD0\xB8", false},
      {"not_utf8_declared_65001", "caf\xE9", 65001, std::nullopt, "caf\xC3\xA9", true},
      {"stored_fffd_declared_65001", "a\xEF\xBF\xBD", std::nullopt, 65001, "a\xEF\xBF\xBD", false},
      {"nothing_declared", "caf\xE9", std::nullopt, std::nullopt, "caf\xC3\xA9", false},
  };
  return cases;
}

}  // namespace halvoren::codepage::testing
