#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace halvoren::json {
namespace {

TEST(JsonParse, AcceptsWhiteSpaceAndRefusesTrailingText) {
  auto v = parse(" { \"a\" : [1, 2.5, -3e2, true, false, null, \"x\"] } \n");
  ASSERT_TRUE(v.has_value()) << v.error().text;
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_EQ(v->members[0].second.items.size(), 7u);
  for (const char* bad : {"{} x", "{\"a\":1,}", "[1,]", "01", "1.", ".5", "+1", "\"a", "{\"a\" 1}",
                          "nul", "", "[1 2]", "\"\x01\"", "\"\\x\"", "\"\\ud800\"",
                          "\"\\udc00\"", "\"\xff\"", "\"\xc0\xaf\""}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
}

TEST(JsonParse, RefusesADuplicateKeyAtAnyDepth) {
  EXPECT_FALSE(parse("{\"a\":1,\"a\":1}").has_value());
  EXPECT_FALSE(parse("{\"x\":{\"b\":1,\"c\":2,\"b\":3}}").has_value());
  EXPECT_TRUE(parse("[{\"a\":1},{\"a\":1}]").has_value());
}

TEST(JsonParse, BoundsNesting) {
  std::string deep(kMaxDepth + 5, '[');
  deep += std::string(kMaxDepth + 5, ']');
  EXPECT_FALSE(parse(deep).has_value());
  std::string ok(50, '[');
  ok += std::string(50, ']');
  EXPECT_TRUE(parse(ok).has_value());
}

// Walks {"n":[numbers], other keys skipped} item by item: white space is
// taken where `parse` takes it; a trailing comma, a key twice in one
// object (also inside a skipped value), text after the value, a cut text,
// another top value or a negative number are refused.
std::expected<std::vector<std::uint64_t>, Error> walk(std::string_view text) {
  Reader r(text);
  std::vector<std::uint64_t> out;
  std::string key;
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (key != "n") {
      if (auto v = r.value(); !v) return std::unexpected(v.error());
      continue;
    }
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    for (;;) {
      auto item = r.next_item();
      if (!item) return std::unexpected(item.error());
      if (!*item) break;
      auto v = r.value();
      if (!v) return std::unexpected(v.error());
      auto n = to_u64(*v);
      if (!n) return std::unexpected(n.error());
      out.push_back(*n);
    }
  }
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return out;
}

TEST(JsonReader, WalksAsParseReadsAndRefusesWhatItRefuses) {
  const auto ok = walk(" { \"skip\" : {\"a\":[1,{\"b\":null}]}, \"n\" : [ 1 , 2,3 ] } ");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(walk("{\"n\":[]}").value_or(std::vector<std::uint64_t>{9}), std::vector<std::uint64_t>{});
  for (const char* bad : {"{\"n\":[1,]}", "{\"n\":[1],}", "{\"n\":[1],\"n\":[2]}", "{\"n\":[1]} x", "{\"n\":[1",
                          "{\"n\" [1]}", "[1]", "{\"n\":[1 2]}", "{\"skip\":{\"a\":1,\"a\":2}}", "{\"n\":[-1]}", ""}) {
    EXPECT_FALSE(walk(bad)) << bad;
  }
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  auto v = parse("\"a\\u0000b\\t\\\"\\\\\\/\\ud83d\\ude00\\u00e9\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->text, std::string("a\0b\t\"\\/\xF0\x9F\x98\x80\xC3\xA9", 13));
}

TEST(JsonRead, IntegersAreCheckedForSignFractionAndWidth) {
  auto num = [](const char* t) { return *parse(t); };
  EXPECT_EQ(*to_u64(num("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(to_u64(num("18446744073709551616")).has_value());
  EXPECT_FALSE(to_u64(num("-1")).has_value());
  EXPECT_FALSE(to_u64(num("1.0")).has_value());
  EXPECT_FALSE(to_u64(num("1e3")).has_value());
  EXPECT_FALSE(to_u64(num("4294967296"), UINT32_MAX).has_value());
  EXPECT_EQ(*to_u64(num("4294967295"), UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(*to_i64(num("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(to_i64(num("9223372036854775808")).has_value());
  EXPECT_FALSE(to_u64(num("\"1\"")).has_value());
  EXPECT_FALSE(to_string(num("1")).has_value());
  EXPECT_FALSE(to_bool(num("null")).has_value());
  EXPECT_FALSE(to_f32(num("1e300")).has_value());
  EXPECT_EQ(*to_f32(num("612")), 612.0f);
}

TEST(JsonRead, FieldsByKeyOrPosition) {
  auto obj = *parse("{\"b\":2,\"later\":{\"x\":[1]},\"a\":1}");
  auto f = Fields::of(obj, {"a", "b", "c"});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->get("a")->text, "1");
  EXPECT_EQ(f->get("b")->text, "2");
  EXPECT_EQ(f->get("c"), nullptr);
  EXPECT_FALSE(f->need("c").has_value());
  EXPECT_EQ(f->need("c").error().text, "missing field `c`");

  auto arr = *parse("[1,2]");
  auto g = Fields::of(arr, {"a", "b", "c"});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->get("b")->text, "2");
  EXPECT_EQ(g->get("c"), nullptr);
  EXPECT_FALSE(Fields::of(*parse("[1,2,3,4]"), {"a", "b", "c"}).has_value());
  EXPECT_FALSE(Fields::of(*parse("3"), {"a"}).has_value());
}

TEST(JsonWrite, CompactWithRfc8259Escapes) {
  Writer w;
  w.begin_object().key("s").string(std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc2\x85 \0", 16));
  w.key("n").u64(0).key("i").i64(-5).key("t").boolean(true).key("z").null();
  w.key("a").begin_array().u64(1).begin_object().end_object().begin_array().end_array().end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"s\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc2\x85 \\u0000\",\"n\":0,"
            "\"i\":-5,\"t\":true,\"z\":null,\"a\":[1,{},[]]}");
  auto back = parse(w.text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->members[0].second.text,
            std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc2\x85 \0", 16));
}

TEST(JsonWrite, InvalidUtf8IsReplacedSoTheTextStaysReadable) {
  Writer w;
  w.string("a\xff" "b");
  EXPECT_EQ(w.text(), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_TRUE(parse(w.text()).has_value());
}

TEST(JsonWrite, ShortestFloatTexts) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {
      {612.0f, "612.0"}, {0.5f, "0.5"},     {1e30f, "1e30"},      {0.0f, "0.0"},
      {-0.0f, "-0.0"},   {-72.25f, "-72.25"}, {0.1f, "0.1"},       {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"}, {0.001234f, "0.001234"}, {123456.79f, "123456.79"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {3.4028235e38f, "3.4028235e38"},
      {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_text(c.v), c.text) << c.text;
    auto back = to_f32(*parse(f32_text(c.v)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.v);
  }
  Writer w;
  w.begin_array().f32(std::numeric_limits<float>::infinity()).f32(NAN).f32(2.0f).end_array();
  EXPECT_EQ(w.text(), "[null,null,2.0]");
}

TEST(JsonWrite, FloatRoundTripOverManyValues) {
  std::uint32_t bits = 0x3f800000;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 1664525u + 1013904223u;
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) continue;
    auto back = to_f32(*parse(f32_text(f)));
    ASSERT_TRUE(back.has_value()) << f32_text(f);
    EXPECT_EQ(std::memcmp(&*back, &f, 4), 0) << f32_text(f);
  }
}

}  // namespace
}  // namespace halvoren::json

namespace halvoren::json {
namespace {

TEST(JsonValue, PrettyCompactAndCanonicalForms) {
  auto v = *parse("{\"b\":[1,{\"z\":null,\"a\":true}],\"a\":\"\\u0001\xC3\xA9/\",\"ab\":{},\"e\":[]}");
  EXPECT_EQ(serialize_compact(v), "{\"b\":[1,{\"z\":null,\"a\":true}],\"a\":\"\\u0001\xC3\xA9/\",\"ab\":{},\"e\":[]}");
  EXPECT_EQ(serialize_compact(canonical_json(v)),
            "{\"a\":\"\\u0001\xC3\xA9/\",\"ab\":{},\"b\":[1,{\"a\":true,\"z\":null}],\"e\":[]}");
  EXPECT_EQ(serialize_pretty(v),
            "{\n  \"b\": [\n    1,\n    {\n      \"z\": null,\n      \"a\": true\n    }\n  ],\n"
            "  \"a\": \"\\u0001\xC3\xA9/\",\n  \"ab\": {},\n  \"e\": []\n}");
  // Byte order of UTF-8 keys: "Z" < "a" < "\xC3\xA9".
  auto u = *parse("{\"\xC3\xA9\":1,\"a\":2,\"Z\":3}");
  EXPECT_EQ(serialize_compact(canonical_json(u)), "{\"Z\":3,\"a\":2,\"\xC3\xA9\":1}");
}

}  // namespace
}  // namespace halvoren::json
