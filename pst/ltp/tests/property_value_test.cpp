#include <gtest/gtest.h>

#include "pst/ltp/property_value.hpp"
#include "pst/ltp/string8.hpp"
#include "pst/ltp/tests/ltp_builder.hpp"

namespace halvoren::ltp {
namespace {

using testing::cat;
using testing::le32s;

const LtpError* ltp_of(const IoError& e) { return e.template get<LtpError>(); }

void expect_ltp(const Result<PropertyValue>& r, LtpErrorKind kind, std::uint64_t value) {
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(ltp_of(r.error()), nullptr) << r.error().message();
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(ltp_of(r.error())->kind(), kind) << r.error().message();
  EXPECT_EQ(ltp_of(r.error())->value(), value);
}

void expect_eof(const Result<PropertyValue>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(ltp_of(r.error()), nullptr);
}

Result<PropertyValue> decode(const Bytes& b, PropertyType t) {
  return read_property_value(std::span<const std::uint8_t>(b), t);
}

TEST(PropertyType, EveryCodeConvertsBackToItsType) {
  for (int i = 0; i < kPropertyTypeCount; ++i) {
    const auto t = static_cast<PropertyType>(i);
    auto back = property_type_from_code(property_type_code(t));
    ASSERT_TRUE(back.has_value()) << property_type_name(t);
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(property_type_from_code(0x000D).value(), PropertyType::Object);
  EXPECT_EQ(property_type_name(PropertyType::MultipleGuid), "MultipleGuid");
}

TEST(PropertyType, UnknownCodesAreRefused) {
  for (std::uint16_t code : {0x0000, 0x1001, 0x0008, 0xFFFF}) {
    auto r = property_type_from_code(code);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LtpErrorKind::InvalidPropertyType);
    EXPECT_EQ(r.error().value(), code);
  }
  EXPECT_EQ(property_type_from_code(0x1001).error().text(),
            "Invalid PC BTH Record wPropType: 0x1001");
}

TEST(ReadPropertyValue, String8IsCutAtTheFirstZero) {
  auto v = decode({0x61, 0x62, 0x63, 0x00, 0x78}, PropertyType::String8);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->get<Bytes>(), (Bytes{0x61, 0x62, 0x63}));
  EXPECT_EQ(decode({0x61, 0x62}, PropertyType::String8)->get<Bytes>()->size(), 2u);
}

TEST(ReadPropertyValue, UnicodeUnits) {
  struct Case {
    Bytes in;
    std::u16string want;
  } cases[] = {
      {{0x41, 0x00, 0x42, 0x00, 0x43}, u"AB"},            // odd last byte ignored
      {{0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, u"A"},        // cut at zero unit
      {{}, u""},
      {{0x00, 0xD8}, std::u16string(1, char16_t(0xD800))},  // not validated
  };
  for (const auto& c : cases) {
    auto v = decode(c.in, PropertyType::Unicode);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type(), PropertyType::Unicode);
    EXPECT_EQ(*v->get<std::u16string>(), c.want);
  }
}

// The text ends at its first zero unit wherever that falls in the blocks of
// four units looked at together, next to units whose bytes are zero alone or
// that borrow across a block's lanes.
TEST(ReadPropertyValue, UnicodeCutAtTheFirstZeroUnitAnywhere) {
  const char16_t fill[] = {0x0100, 0x0001, 0x8000, 0x00FF, 0xFFFF, 0x0080, u'x'};
  // Past 32 units the zero is looked for 32 units at a time.
  for (std::size_t len = 0; len <= 70; ++len) {
    for (std::size_t nul = 0; nul <= len; ++nul) {
      std::u16string units;
      for (std::size_t i = 0; i < len; ++i) units += fill[(i + nul) % std::size(fill)];
      if (nul < len) units[nul] = 0;
      if (nul + 2 < len) units[nul + 2] = 0;
      Bytes in;
      for (char16_t u : units) in.push_back(static_cast<std::uint8_t>(u & 0xFF)), in.push_back(static_cast<std::uint8_t>(u >> 8));
      auto v = decode(in, PropertyType::Unicode);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v->get<std::u16string>(), units.substr(0, nul)) << "length " << len << ", zero at " << nul;
    }
  }
}

TEST(ReadPropertyValue, FixedSizeMultiValuesDropAPartialLastValue) {
  Bytes ten = cat({le32s({1, 2}), {0xFF, 0xFF}});
  auto v = decode(ten, PropertyType::MultipleInteger32);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->get<std::vector<std::int32_t>>(), (std::vector<std::int32_t>{1, 2}));

  auto i16 = decode({1, 0, 2, 0, 3}, PropertyType::MultipleInteger16);
  EXPECT_EQ(*i16->get<std::vector<std::int16_t>>(), (std::vector<std::int16_t>{1, 2}));

  auto empty = decode({}, PropertyType::MultipleTime);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->get<std::vector<std::int64_t>>()->empty());

  Bytes b;
  testing::put64(b, 0x0102030405060708ull);
  b.push_back(9);
  auto i64 = decode(b, PropertyType::MultipleInteger64);
  EXPECT_EQ(*i64->get<std::vector<std::int64_t>>(),
            (std::vector<std::int64_t>{0x0102030405060708ll}));
}

TEST(ReadPropertyValue, VariableMultiValueOffsets) {
  // count 2, offsets 12 and 15, then five bytes.
  Bytes good = cat({le32s({2, 12, 15}), {'a', 'b', 'c', 'd', 'e'}});
  auto v = decode(good, PropertyType::MultipleString8);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v->get<std::vector<Bytes>>(), (std::vector<Bytes>{{'a', 'b', 'c'}, {'d', 'e'}}));

  auto bin = decode(good, PropertyType::MultipleBinary);
  EXPECT_EQ(bin->get<std::vector<Bytes>>()->size(), 2u);

  // String8 items are cut at their first zero byte; zero-length items are
  // empty strings.
  Bytes nul = cat({le32s({3, 16, 19, 19}), {'a', 0, 'b', 'z'}});
  auto cut = decode(nul, PropertyType::MultipleString8);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(*cut->get<std::vector<Bytes>>(), (std::vector<Bytes>{{'a'}, {}, {'z'}}));

  // The first item must start right after the offsets.
  expect_ltp(decode(cat({le32s({1, 4}), {'x'}}), PropertyType::MultipleString8),
             LtpErrorKind::InvalidMultiValuePropertyOffset, 4);
  // A next offset below the current one.
  expect_ltp(decode(cat({le32s({2, 12, 11}), {'x', 'y'}}), PropertyType::MultipleBinary),
             LtpErrorKind::InvalidMultiValuePropertyOffset, 11);
  // An item longer than the data left.
  expect_eof(decode(cat({le32s({2, 12, 40}), {'x'}}), PropertyType::MultipleBinary));
  // Count 0: empty, nothing more read.
  auto none = decode(le32s({0}), PropertyType::MultipleUnicode);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->get<std::vector<std::u16string>>()->empty());
  // Missing count.
  expect_eof(decode({1, 0}, PropertyType::MultipleString8));
}

TEST(ReadPropertyValue, MultipleUnicodeItems) {
  Bytes good = cat({le32s({2, 12, 16}), {'h', 0, 'i', 0, 'y', 0, 'o', 0, 0, 0, 'z', 0}});
  auto v = decode(good, PropertyType::MultipleUnicode);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v->get<std::vector<std::u16string>>(), (std::vector<std::u16string>{u"hi", u"yo"}));

  // An odd-length item reads one byte past its end, so the next offset is
  // not where reading stopped.
  Bytes odd = cat({le32s({2, 12, 15}), {'a', 0, 'b', 0, 'c', 0, 'd', 0}});
  expect_ltp(decode(odd, PropertyType::MultipleUnicode),
             LtpErrorKind::InvalidMultiValuePropertyOffset, 15);
}

TEST(ReadPropertyValue, MultipleGuidCountMustBeMet) {
  Bytes three = cat({le32s({3}), Bytes(32, 0x11)});
  expect_eof(decode(three, PropertyType::MultipleGuid));
  Bytes two = cat({le32s({2}), Bytes(32, 0x11)});
  auto v = decode(two, PropertyType::MultipleGuid);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->get<std::vector<Guid>>()->size(), 2u);
  EXPECT_EQ((*v->get<std::vector<Guid>>())[1].data1, 0x11111111u);
  // A corrupt count costs only the entries that are really there.
  expect_eof(decode(cat({le32s({0xFFFFFFFF}), Bytes(16, 0)}), PropertyType::MultipleGuid));
  expect_eof(decode(cat({le32s({0xFFFFFFFF}), le32s({4})}), PropertyType::MultipleBinary));
  // GUIDs back to back with no count (as Outlook stores them in offline stores).
  auto bare = decode(cat({Bytes(16, 0x22), Bytes(16, 0x33)}), PropertyType::MultipleGuid);
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->get<std::vector<Guid>>()->size(), 2u);
  EXPECT_EQ((*bare->get<std::vector<Guid>>())[1].data1, 0x33333333u);
}

TEST(ReadPropertyValue, FixedSizeValues) {
  Bytes g = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56, 1, 2, 3, 4, 5, 6, 7, 8};
  auto guid = decode(g, PropertyType::Guid);
  ASSERT_TRUE(guid.has_value());
  const Guid want{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(*guid->get<Guid>(), want);
  expect_eof(decode(Bytes(15, 0), PropertyType::Guid));

  Bytes t;
  testing::put64(t, 0x01D0000000000000ull);
  EXPECT_EQ(*decode(t, PropertyType::Time)->get<std::int64_t>(), 0x01D0000000000000ll);
  EXPECT_EQ(decode(t, PropertyType::Currency)->type(), PropertyType::Currency);
  Bytes d;
  testing::put64(d, 0x3FF8000000000000ull);
  EXPECT_EQ(*decode(d, PropertyType::Floating64)->get<double>(), 1.5);
  expect_eof(decode(Bytes(7, 0), PropertyType::Integer64));

  auto obj = decode(le32s({0x8025, 1234}), PropertyType::Object);
  EXPECT_EQ(*obj->get<ObjectRef>(), (ObjectRef{0x8025, 1234}));

  auto bin = decode({}, PropertyType::Binary);
  ASSERT_TRUE(bin.has_value());
  EXPECT_TRUE(bin->get<Bytes>()->empty());
}

TEST(ReadPropertyValue, InlineTypesHaveNoStreamForm) {
  for (auto t : {PropertyType::Null, PropertyType::Integer16, PropertyType::Integer32,
                 PropertyType::Floating32, PropertyType::ErrorCode, PropertyType::Boolean}) {
    auto r = decode({1, 2, 3, 4}, t);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().template get<LtpError>(), nullptr);
    EXPECT_EQ(r.error().template get<LtpError>()->kind(), LtpErrorKind::InvalidVariableLengthPropertyType);
    EXPECT_EQ(r.error().template get<LtpError>()->prop_type(), t);
    EXPECT_EQ(r.error().message(), "Invalid variable length PC value property type: " +
                                       std::string(property_type_name(t)));
  }
}

TEST(ReadPropertyValue, StreamSourceRefusesValuesAboveItsLimit) {
  MemoryStream big(Bytes(20, 'x'));
  StreamSource capped(big, 10);
  auto r = read_property_value(capped, PropertyType::Binary);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "property value larger than 10 bytes is not read into memory");

  MemoryStream fits(Bytes(10, 'x'));
  StreamSource ok(fits, 10);
  EXPECT_EQ(read_property_value(ok, PropertyType::Binary)->get<Bytes>()->size(), 10u);

  // Fixed-size reads through a stream.
  MemoryStream guid(Bytes(16, 1));
  StreamSource gs(guid, 100);
  EXPECT_EQ(read_property_value(gs, PropertyType::Guid)->get<Guid>()->data2, 0x0101);
  MemoryStream short_guid(Bytes(15, 1));
  StreamSource ss(short_guid, 100);
  expect_eof(read_property_value(ss, PropertyType::Guid));
}

TEST(PropertyMap, FindProperty) {
  PropertyMap map;
  EXPECT_EQ(find_property(map, 0x0037), nullptr);
  map.emplace(0x0037, PropertyValue::null());
  ASSERT_NE(find_property(map, 0x0037), nullptr);
  EXPECT_TRUE(find_property(map, 0x0037)->is_null());
  EXPECT_EQ(find_property(map, 0x0038), nullptr);
}

TEST(TextForms, String8AndUnicode) {
  std::string out;
  format_string8_value(Bytes{0xE9}, out);
  EXPECT_EQ(out, "\xC3\xA9");  // U+00E9
  out.clear();
  format_unicode_value(std::u16string(1, char16_t(0xD800)), out);
  EXPECT_EQ(out, "\xEF\xBF\xBD");  // U+FFFD
  out.clear();
  format_unicode_value(u"Gr\u00FC\u00DFe \U0001F600", out);
  EXPECT_EQ(out, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
}

TEST(DecodeString8, DeclaredCodePageElseWindows1252) {
  struct Case {
    Bytes in;
    std::optional<std::uint32_t> cp;
    std::string want;
  } cases[] = {
      {{'a', 0xE9}, std::nullopt, "a\xC3\xA9"},
      {{0x80}, std::nullopt, "\xE2\x82\xAC"},          // euro sign in Windows-1252
      {{0x80}, 0, "\xE2\x82\xAC"},                     // 0: none declared
      {{0x80}, 99999, "\xE2\x82\xAC"},                 // unknown: Windows-1252
      {{0xC0, 0xE1}, 1251, "\xD0\x90\xD0\xB1"},        // Cyrillic А б
      {{0xE4, 0xB8, 0xAD}, 65001, "\xE4\xB8\xAD"},     // UTF-8
      {{0x93, 0xFA}, 932, "\xE6\x97\xA5"},             // Shift-JIS 日
      {{0xA4, 0xA4}, 28591, "\xC2\xA4\xC2\xA4"},       // ISO-8859-1
      {{0x80}, 28591, "\xE2\x82\xAC"},                 // ISO-8859-1 reads as Windows-1252
      {{0x80}, 1200, "\xE2\x82\xAC"},                  // 8-bit text is never UTF-16
      {{'a', 0}, 1201, std::string("a\0", 2)},
      {{0xFF, 0xFE, 'a', 0}, 1252, "a"},                // a byte-order mark wins
      {{0xEF, 0xBB, 0xBF, 'o', 'k'}, 1251, "ok"},
      {{0xFF, 'a'}, 65001, "\xC3\xBF" "a"},              // declared UTF-8 that is not: Windows-1252
      {{0x81, 0x8D}, std::nullopt, "\xC2\x81\xC2\x8D"}, // Windows-1252's undefined bytes
      {{'a', 0xFF}, 932, "a\xEF\xBF\xBD"},              // unassigned in Shift-JIS
      {{0x82}, 932, "\xEF\xBF\xBD"},                    // lead byte without its trail
      {{}, 1252, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_string8(c.in, c.cp), c.want);
  EXPECT_TRUE(string8_codepage_supported(1252));
  EXPECT_FALSE(string8_codepage_supported(99999));
  EXPECT_FALSE(string8_codepage_supported(1200));
}

TEST(TextForms, PropertyValueText) {
  EXPECT_EQ(property_value_text(PropertyValue::string8({0x80, 'x'})), "\xE2\x82\xAC" "x");
  EXPECT_EQ(property_value_text(PropertyValue::string8({0xC0}), 1251), "\xD0\x90");
  EXPECT_EQ(property_value_text(PropertyValue::unicode(u"ok")), "ok");
  EXPECT_EQ(property_value_text(PropertyValue::binary({'x'})), std::nullopt);
  EXPECT_EQ(property_value_text(PropertyValue::null()), std::nullopt);
}

TEST(DecodeString8, LongTextCrossesConversionChunks) {
  // Long enough to need several conversion chunks; 4-byte UTF-8 characters
  // become surrogate pairs that may straddle a chunk boundary.
  std::string utf8;
  for (int i = 0; i < 5000; ++i) utf8 += i % 3 ? "\xF0\x9F\x98\x80" : "x";
  Bytes in(utf8.begin(), utf8.end());
  EXPECT_EQ(decode_string8(in, 65001), utf8);
}

}  // namespace
}  // namespace halvoren::ltp
