#include "lib/codepage/codepage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/codepage/tests/suspect_cases.hpp"

using namespace halvoren::codepage;
namespace cpt = halvoren::codepage::testing;

TEST(CleanSubject, RemovesMarkerAndPrefixLength) {
  EXPECT_EQ(clean_subject("\x01\x04Hello world"), "Hello world");
  EXPECT_EQ(clean_subject("\x01" "a"), "a");
  EXPECT_EQ(clean_subject("\x01"), "");
  EXPECT_EQ(clean_subject("Plain subject"), "Plain subject");
  EXPECT_EQ(clean_subject(""), "");
  // U+00E9 is two bytes in UTF-8 and goes as a whole.
  EXPECT_EQ(clean_subject("\x01\xC3\xA9more"), "more");
}

struct CpCase {
  const char* name;
  std::string bytes;
  std::uint32_t codepage;
  std::string expected;
};

class Decode : public ::testing::TestWithParam<CpCase> {};

TEST_P(Decode, GivesExpectedText) {
  const auto& c = GetParam();
  EXPECT_EQ(encoding_for_codepage(c.bytes, c.codepage), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        CpCase{"utf16le_bom_wins", std::string("\xFF\xFE" "A\0B\0", 6), 1252, "AB"},
        CpCase{"utf16be_bom", std::string("\xFE\xFF\0A\0B", 6), 1252, "AB"},
        CpCase{"utf8_bom_over_932", "\xEF\xBB\xBF" "abc", 932, "abc"},
        CpCase{"two_bytes_efbb_not_a_mark", "\xEF\xBB", 1252, "\xC3\xAF\xC2\xBB"},
        CpCase{"not_in_table_is_utf8", "\xC3\xA9", 28600, "\xC3\xA9"},
        CpCase{"utf7_reads_as_utf8", "caf\xC3\xA9", 65000, "caf\xC3\xA9"},
        CpCase{"koi8_r", "\xF0", 20866, "\xD0\x9F"},
        CpCase{"iso_8859_13", "\xE0", 28603, "\xC4\x85"},
        CpCase{"us_ascii_is_1252", "\x80", 20127, "\xE2\x82\xAC"},
        CpCase{"latin1_is_1252", "\x80", 28591, "\xE2\x82\xAC"},
        CpCase{"iso_8859_9_is_1254", "\xD0", 28599, "\xC4\x9E"},
        CpCase{"cp1251", "\xCF\xF0\xE8", 1251, "\xD0\x9F\xD1\x80\xD0\xB8"},
        CpCase{"cp1250", "\x9A", 1250, "\xC5\xA1"},
        CpCase{"iso_8859_2", "\xB1", 28592, "\xC4\x85"},
        CpCase{"iso_8859_5", "\xBF", 28595, "\xD0\x9F"},
        CpCase{"iso_8859_15_euro", "\xA4", 28605, "\xE2\x82\xAC"},
        CpCase{"shift_jis", "\x82\xA0", 932, "\xE3\x81\x82"},
        CpCase{"gbk", "\xC4\xE3", 936, "\xE4\xBD\xA0"},
        CpCase{"euc_kr", "\xC7\xD1", 949, "\xED\x95\x9C"},
        CpCase{"big5", "\xA4\xA4", 950, "\xE4\xB8\xAD"},
        CpCase{"utf8_invalid_replaced", "a\xFF" "b", 65001, "a\xEF\xBF\xBD" "b"},
        CpCase{"shift_jis_truncated_lead", "\x82", 932, "\xEF\xBF\xBD"},
        CpCase{"sub_control_kept", "\x1A", 1252, "\x1A"},
        CpCase{"cp1252_undefined_bytes_are_c1", "\x81\x9D", 1252, "\xC2\x81\xC2\x9D"},
        CpCase{"latin1_label_same_rule", "\x8F", 28591, "\xC2\x8F"},
        CpCase{"empty", "", 1251, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode8bit, DefaultsToWindows1252) {
  EXPECT_EQ(decode_8bit(std::string_view("\x93q\x94"), std::nullopt), "\xE2\x80\x9Cq\xE2\x80\x9D");
  EXPECT_EQ(decode_8bit(std::string_view("\xE9"), 1252), "\xC3\xA9");
  EXPECT_EQ(decode_8bit(std::string_view("\xC3\xA9"), 65001), "\xC3\xA9");
  // None declared: Windows-1252 even for bytes that would be valid UTF-8.
  EXPECT_EQ(decode_8bit(std::string_view("\xC3\xA9"), std::nullopt), "\xC3\x83\xC2\xA9");
  // A page outside the table (1200 is no 8-bit page; 0 is none): valid
  // UTF-8 stays UTF-8, anything else reads as Windows-1252, never U+FFFD.
  for (const std::uint32_t cp : {1200u, 0u, 99999u}) {
    EXPECT_EQ(decode_8bit(std::string_view("caf\xC3\xA9"), cp), "caf\xC3\xA9") << cp;
    EXPECT_EQ(decode_8bit(std::string_view("caf\xE9 \x80"), cp), "caf\xC3\xA9 \xE2\x82\xAC") << cp;
  }
}

// Declared UTF-8 whose bytes are not UTF-8 reads as Windows-1252 and is
// marked suspect; valid UTF-8, other pages and a UTF-16 mark are not.
TEST(Decode8bit, DeclaredUtf8ThatIsNotUtf8IsSuspect) {
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct Case {
    std::string_view bytes;
    std::optional<std::uint32_t> codepage;
    std::string_view text;
    bool suspect;
  };
  const Case cases[] = {
      {"caf\xE9 \x80", 65001, "caf\xC3\xA9 \xE2\x82\xAC", true},
      {"caf\xC3\xA9", 65001, "caf\xC3\xA9", false},
      {"\xEF\xBF\xBD", 65001, "\xEF\xBF\xBD", false},  // a stored U+FFFD is valid UTF-8
      {"\xE9", 1252, "\xC3\xA9", false},
      {"\xE9", std::nullopt, "\xC3\xA9", false},
      {std::string_view("\xFF\xFE" "A\0", 4), 65001, "A", false},
  };
  for (const auto& c : cases) {
    const Text8 t = decode_8bit_checked(bytes(c.bytes), c.codepage);
    EXPECT_EQ(t.text, c.text) << c.bytes;
    EXPECT_EQ(t.suspect, c.suspect) << c.bytes;
    EXPECT_EQ(decode_8bit(c.bytes, c.codepage), c.text) << c.bytes;
  }
}

// The message code page comes before the internet code page; neither, or
// a value of 0 or below, declares nothing.
TEST(DeclaredCodepage, MessageCodepageFirst) {
  EXPECT_EQ(declared_codepage(1251, 65001), 1251u);
  EXPECT_EQ(declared_codepage(std::nullopt, 65001), 65001u);
  EXPECT_EQ(declared_codepage(0, 1250), 1250u);
  EXPECT_EQ(declared_codepage(-5, std::nullopt), std::nullopt);
  EXPECT_EQ(declared_codepage(std::nullopt, std::nullopt), std::nullopt);
}

TEST(Labels, TableLabels) {
  EXPECT_EQ(encoding_label_for_codepage(28591), "iso-8859-1");
  EXPECT_EQ(encoding_label_for_codepage(28593), "iso-8859-3");
  EXPECT_EQ(encoding_label_for_codepage(28605), "iso-8859-15");
  EXPECT_EQ(encoding_label_for_codepage(1200), "utf-8");
  EXPECT_EQ(encoding_label_for_codepage(28600), "utf-8");
  EXPECT_EQ(encoding_label_for_codepage(65001), "utf-8");
}

TEST(Latin1, EveryByteIsItsCodePoint) {
  const std::uint8_t b[] = {0x48, 0xE9};
  EXPECT_EQ(latin1_to_utf8(b), "H\xC3\xA9");
}

TEST(Table, EveryKnownCodepageHasARowAndAConverter) {
  for (std::uint32_t cp : known_codepages()) {
    auto enc = codepage_encoding(cp);
    ASSERT_TRUE(enc.has_value()) << cp;
    EXPECT_EQ(encoding_label_for_codepage(cp), enc->label) << cp;
  }
  EXPECT_FALSE(codepage_encoding(28600).has_value());
}

// Every decoding that yields U+FFFD is marked suspect, over the
// ISO-2022-JP family and other declared pages; the family reads 8-bit
// bytes as Shift-JIS and 7-bit escape sequences as ISO-2022-JP.
TEST(Decode8bit, ReplacementCharactersAreNeverUnmarked) {
  for (const auto& c : cpt::suspect_cases()) {
    const auto cp = declared_codepage(c.message_codepage, c.internet_codepage);
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    const Text8 t = decode_8bit_checked(std::span<const std::uint8_t>(data, c.bytes.size()), cp);
    EXPECT_EQ(t.text, c.text) << c.name;
    EXPECT_EQ(t.suspect, c.suspect) << c.name;
    if (t.text.find("\xEF\xBF\xBD") != std::string::npos && c.bytes.find("\xEF\xBF\xBD") == std::string::npos)
      EXPECT_TRUE(t.suspect) << c.name;
  }
}
