/*
 * Builds small property maps by hand and checks the whole path from stored value to shown text:
 * the tag table, the order and labels of the rows, the formatting of times and binary data, and
 * then the filter and the copied text. Expected texts are spelled out in full, so a change of
 * wording, padding or digit count in the core shows up here. No archive or window is needed; each
 * test makes its own input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "src/features/mapi_explorer/core/property_rows.hpp"

using namespace halvoren;
using namespace halvoren::mapi_explorer;

TEST(PropertyRows, TableAndRowOrder) {
  const auto& tags = known_property_tags();
  EXPECT_EQ(tags.size(), 120u);
  std::set<std::uint16_t> ids;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    ids.insert(tags[i].id);
    // Strictly ascending neighbours also rule out a repeated id; the first entry has no
    // predecessor to compare with.
    if (i) EXPECT_LT(tags[i - 1].id, tags[i].id);
  }
  EXPECT_EQ(ids.size(), 120u);
  // 0x1046 is the original message id of a reply or resend, not a sender.
  const auto named = std::find_if(tags.begin(), tags.end(), [](const auto& t) { return t.id == 0x1046; });
  // Stops the test here if the id is missing, since the next line dereferences the iterator.
  ASSERT_NE(named, tags.end());
  EXPECT_EQ(std::string(named->name), "PR_ORIGINAL_MESSAGE_ID");
  ltp::PropertyMap props;
  props[0x8005] = ltp::PropertyValue::integer32(1);  // a named property, numbered
  props[0x8006] = ltp::PropertyValue::boolean(false);  // a named property, by string
  props[0x0E07] = ltp::PropertyValue::integer32(-2);
  props[0x0017] = ltp::PropertyValue::integer32(0);
  props[0x0E1B] = ltp::PropertyValue::boolean(true);
  props[0x0037] = ltp::PropertyValue::unicode(u"Hello");
  props[0x0E08] = ltp::PropertyValue::integer64(5);
  props[0x0039] = ltp::PropertyValue::time(0);
  mapi::NamedPropertyNames names;
  // The first field of a GUID is stored little-endian, so 08 20 06 00 reads as 00062008 in the
  // label expected for rows[6]; the last eight bytes are printed in stored order.
  names.guids.push_back({0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0x46});
  names.records.push_back({false, 0x8233, 0, 0x8005});
  names.records.push_back({true, 0, std::nullopt, 0x8006, 2, "x-custom"});
  // Every stored property is a row, in id order.
  const auto rows = mapi_property_rows(props, std::nullopt, &names);
  // The properties were inserted out of order; sorted by id the rows are 0x0017, 0x0037, 0x0039,
  // 0x0E07, 0x0E08, 0x0E1B, 0x8005 and 0x8006, which is what the indexes below rely on.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].value_text, "0 (0x00000000)");
  EXPECT_EQ(rows[1].tag_name, "PR_SUBJECT");
  EXPECT_EQ(rows[1].type_name, "String");
  EXPECT_EQ(rows[2].tag_name, "PR_CLIENT_SUBMIT_TIME");
  EXPECT_EQ(rows[2].type_name, "Time (FILETIME)");
  // The hex part is the two's complement at the width of the type: 2^32 - 2 is FFFFFFFE. An Int32
  // gets eight digits, the Int64 below sixteen.
  EXPECT_EQ(rows[3].value_text, "-2 (0xFFFFFFFE)");
  EXPECT_EQ(rows[4].type_name, "Int64");
  EXPECT_EQ(rows[4].value_text, "5 (0x0000000000000005)");
  EXPECT_EQ(rows[5].value_text, "true");
  EXPECT_EQ(rows[6].tag_name, "{00062008-0000-0000-C000-000000000046} 0x8233");
  EXPECT_EQ(rows[7].tag_name, "PS_PUBLIC_STRINGS \"x-custom\"");
  // Without the map a named property is labelled by its id.
  EXPECT_EQ(mapi_property_rows(props, std::nullopt)[6].tag_name, "0x8005");
  EXPECT_TRUE(mapi_property_rows({}, std::nullopt).empty());
}

TEST(PropertyRows, FiletimeTexts) {
  struct Case {
    std::int64_t v;
    std::string text;
  };
  // Values count 100 ns ticks from 1601. Fractions are cut to milliseconds, not rounded: one tick
  // before 1970 ends in .999, and a value of 1 shows as .000. In the 2021 case 1230000 ticks are
  // 0.123 s. Zero, negative and far too large values keep their raw number in the text.
  const Case cases[] = {
      {0, "(zero filetime: 0)"},
      {-5, "(zero filetime: -5)"},
      {116444736000000000, "1970-01-01T00:00:00.000Z"},
      // One tick before 1970, and other times between 1601 and 1970, are dates.
      {116444735999999999, "1969-12-31T23:59:59.999Z"},
      {1, "1601-01-01T00:00:00.000Z"},
      {116444736000000000 + 1614834367LL * 10000000 + 1230000, "2021-03-04T05:06:07.123Z"},
      {std::numeric_limits<std::int64_t>::max(), "(out-of-range filetime: 9223372036854775807)"},
  };
  for (const Case& c : cases) EXPECT_EQ(filetime_text(c.v), c.text) << c.v;
}

TEST(PropertyRows, HexDumps) {
  // Three sizes for three cases: exactly one full row of 16, one byte more, and more than the dump
  // shows.
  std::vector<std::uint8_t> b16(16), b17(17), b300(300);
  for (std::size_t i = 0; i < 300; ++i) {
    if (i < 16) b16[i] = static_cast<std::uint8_t>('A' + i);
    if (i < 17) b17[i] = static_cast<std::uint8_t>(i);
    b300[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(hex_dump({}), "(empty)");
  EXPECT_EQ(hex_dump(b16), "16 bytes\n00000000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n");
  const std::string d17 = hex_dump(b17);
  // The 15 absent bytes are padded with three spaces each, so the text column stays aligned; the
  // unprintable byte 0x10 appears there as a dot.
  EXPECT_NE(d17.find("\n00000010  10 " + std::string(15 * 3, ' ') + " .\n"), std::string::npos) << d17;
  const std::string d300 = hex_dump(b300);
  // One header line, 16 rows for the first 256 bytes and the truncation line make 18; the
  // remaining 300 - 256 = 44 bytes are only counted.
  EXPECT_EQ(line_count(d300), 18u);
  EXPECT_TRUE(d300.ends_with("... (44 more bytes truncated)\n"));
  EXPECT_TRUE(d300.starts_with("300 bytes\n"));
}

TEST(PropertyRows, FilterAndCopyAll) {
  ltp::PropertyMap props;
  props[0x0037] = ltp::PropertyValue::unicode(u"Budget subject");
  props[0x003D] = ltp::PropertyValue::unicode(u"RE");
  props[0x0E1D] = ltp::PropertyValue::unicode(u"Budget");
  props[0x0017] = ltp::PropertyValue::integer32(1);
  props[0x1000] = ltp::PropertyValue::unicode(u"About the SUBJECT\nline two");
  props[0x0E07] = ltp::PropertyValue::integer32(55);
  const auto rows = mapi_property_rows(props, std::nullopt);
  auto shown = [&](std::string_view filter) {
    std::vector<std::string> out;
    // `property_row_matches` gets a key that is already trimmed and lower-cased; the literal
    // "int32" further down has that form and skips this step.
    const std::string key = filter_key(filter);
    for (const auto& r : rows)
      if (property_row_matches(key, r)) out.emplace_back(r.tag_name);
    return out;
  };
  using V = std::vector<std::string>;
  // PR_BODY is found through its value, where the word stands in capitals, so values are searched
  // without regard to case too.
  EXPECT_EQ(shown("  Subject  "), (V{"PR_SUBJECT", "PR_SUBJECT_PREFIX", "PR_NORMALIZED_SUBJECT", "PR_BODY"}));
  EXPECT_EQ(shown("0X0037"), (V{"PR_SUBJECT"}));
  EXPECT_EQ(shown("55"), (V{"PR_SUBJECT", "PR_MESSAGE_FLAGS"}));  // decimal id 55, and a value holding 55
  EXPECT_EQ(shown("int32"), (V{"PR_IMPORTANCE", "PR_MESSAGE_FLAGS"}));
  EXPECT_EQ(shown("string"), (V{"PR_SUBJECT", "PR_SUBJECT_PREFIX", "PR_NORMALIZED_SUBJECT", "PR_BODY"}));
  std::vector<const PropertyRow*> ints;
  for (const auto& r : rows)
    if (property_row_matches("int32", r)) ints.push_back(&r);
  // Line breaks stand only between rows; the last row has none after it.
  EXPECT_EQ(copy_all_text(ints), "0x0017\tPR_IMPORTANCE\tInt32\t1 (0x00000001)\n0x0E07\tPR_MESSAGE_FLAGS\tInt32\t55 (0x00000037)");
  EXPECT_EQ(line_count("a\nb\nc"), 3u);
  EXPECT_EQ(line_count("a\n"), 1u);
}
