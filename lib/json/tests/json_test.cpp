/*
 * Checks the JSON library's parsing, streaming reads, field lookup and writing against fixed texts
 * and round trips. Every test builds its own input, so no state passes between them and they may
 * run in any order. The helper that walks a whole object with the streaming reader stops at the
 * first error and hands it back, which lets tests compare error texts as well as success. Other
 * cases hold two routes to the same result against each other: typed reads against a read followed
 * by a conversion, and written text against what parsing gives back.
 */
#include "lib/json/json.hpp"
#include "lib/platform/utf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace halvoren::json {
namespace {

TEST(JsonParse, AcceptsWhiteSpaceAndRefusesTrailingText) {
  auto v = parse(" { \"a\" : [1, 2.5, -3e2, true, false, null, \"x\"] } \n");
  ASSERT_TRUE(v.has_value()) << v.error().text;
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_EQ(v->members[0].second.items.size(), 7u);
  // Each text breaks one rule. The last is an overlong form: 0xC0 0xAF would decode to 0x2F, a
  // slash, which UTF-8 allows only as one byte.
  for (const char* bad : {"{} x", "{\"a\":1,}", "[1,]", "01", "1.", ".5", "+1", "\"a", "{\"a\" 1}",
                          "nul", "", "[1 2]", "\"\x01\"", "\"\\x\"", "\"\\ud800\"",
                          "\"\\udc00\"", "\"\xff\"", "\"\xc0\xaf\""}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
}

TEST(JsonParse, RefusesADuplicateKeyAtAnyDepth) {
  EXPECT_FALSE(parse("{\"a\":1,\"a\":1}").has_value());
  EXPECT_FALSE(parse("{\"x\":{\"b\":1,\"c\":2,\"b\":3}}").has_value());
  // Keys are compared within one object only, so two array items may both hold `a`.
  EXPECT_TRUE(parse("[{\"a\":1},{\"a\":1}]").has_value());
}

TEST(JsonParse, BoundsNesting) {
  // With a limit of 128 this gives 133 levels. The brackets balance, so depth is the only ground
  // for refusing the text.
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
// another top value or a negative number are refused. The keys of the top
// object come back too.
struct Walked {
  std::vector<std::uint64_t> n;
  std::vector<std::string> keys;
};
std::expected<Walked, Error> walk(std::string_view text) {
  Reader r(text);
  Walked out;
  // One string serves all keys: `next_key` overwrites it, so a key to be kept is copied first.
  std::string key;
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.keys.push_back(key);
    // The value of a key must be taken before the next key is asked for. Reading it whole also
    // finds a duplicate key inside it, as in {"skip":{"a":1,"a":2}}.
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
      // A minus sign is valid JSON, so `value` accepts -1 and it is this conversion that refuses
      // it.
      auto n = to_u64(*v);
      if (!n) return std::unexpected(n.error());
      out.n.push_back(*n);
    }
  }
  // The loop ends at the closing brace of the top object. Without this call the text {"n":[1]} x
  // would pass.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return out;
}

TEST(JsonReader, WalksAsParseReadsAndRefusesWhatItRefuses) {
  const auto ok = walk(" { \"skip\" : {\"a\":[1,{\"b\":null}]}, \"n\" : [ 1 , 2,3 ] } ");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->n, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(ok->keys, (std::vector<std::string>{"skip", "n"}));
  const auto empty = walk("{\"n\":[]}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->n.empty());
  for (const char* bad : {"{\"n\":[1,]}", "{\"n\":[1],}", "{\"n\":[1],\"n\":[2]}", "{\"n\":[1]} x", "{\"n\":[1",
                          "{\"n\" [1]}", "[1]", "{\"n\":[1 2]}", "{\"skip\":{\"a\":1,\"a\":2}}", "{\"n\":[-1]}", ""}) {
    EXPECT_FALSE(walk(bad)) << bad;
  }
}

// The typed reads agree with `value` followed by the matching `to_*`: the
// same result, or a failure with the same text, over well-formed values of
// every kind, malformed ones and ones cut short; the reader goes on after a
// value taken.
TEST(JsonReader, TypedReadsAgreeWithValueThenConversion) {
  // The numbers sit on both sides of the limits: 4294967295 fits 32 bits and 4294967296 does not,
  // and the same holds at the ends of the signed and unsigned 64-bit ranges.
  const char* texts[] = {"0", "-0", "7", "-7", "4294967295", "4294967296", "18446744073709551615", "18446744073709551616",
                         "-9223372036854775808", "9223372036854775808", "1.5", "1e3", "-", "-x", "true", "false", "tru",
                         "null", "nul", "\"a\"", "\"\"", "\"caf\xc3\xa9 \\u00e9\\n and some more text\"",
                         "\"cut", "\"\xff\"", "\"x\\q\"", "[1]", "{\"a\":1}", "{\"a\":1,\"a\":2}", "", " 12 "};
  // The 5 that follows shows where a read stopped. A text cut short runs into it: "cut without its
  // closing quote becomes a string that never ends.
  auto in_array = [](const char* t) { return std::string("[") + t + ",5]"; };
  // Opens the array, reads its first value with `read` and the second as a number.
  auto through = [&](const char* t, auto read) {
    // The reader is given only a view, so the text stays in a named string for as long as it is
    // read.
    const std::string text = in_array(t);
    Reader r(text);
    // The ASSERT macros return without a value, which a lambda that returns one does not allow,
    // hence EXPECT here.
    EXPECT_TRUE(r.begin_array());
    EXPECT_TRUE(*r.next_item());
    auto got = read(r);
    // Only after a successful read must the reader stand right behind the value: next comes 5,
    // then the end of the array. After a failure its position is not checked.
    if (got) {
      EXPECT_TRUE(r.next_item().value_or(false)) << t;
      // The fallbacks turn a failed read into a null value and then into 0, so it shows up as a
      // mismatch with 5.
      EXPECT_EQ(to_u64(r.value().value_or(Value{})).value_or(0), 5u) << t;
      EXPECT_FALSE(r.next_item().value_or(true)) << t;
    }
    return got;
  };
  // Both sides must first agree on success, since the next lines dereference either the values or
  // the errors of both. A failed ASSERT leaves only this lambda, and the loop goes on to the next
  // text.
  auto expect_same = [](const char* t, const auto& got, const auto& want) {
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (got) EXPECT_EQ(*got, *want) << t;
    else EXPECT_EQ(got.error().text, want.error().text) << t;
  };
  for (const char* t : texts) {
    const std::string text = in_array(t);
    // Each call starts a new reader, because a value can be taken from one only once.
    auto first = [&]() -> std::expected<Value, Error> {
      Reader r(text);
      (void)r.begin_array();
      (void)r.next_item();
      return r.value();
    };
    // The return type is that of the conversion, so a failed read and a failed conversion come
    // back in the same form and can be compared.
    auto then = [&](auto conv) -> decltype(conv(Value{})) {
      auto v = first();
      if (!v) return std::unexpected(v.error());
      return conv(*v);
    };
    expect_same(t, through(t, [](Reader& r) { return r.u64(UINT32_MAX); }),
                then([](const Value& v) { return to_u64(v, UINT32_MAX); }));
    expect_same(t, through(t, [](Reader& r) { return r.u64(); }), then([](const Value& v) { return to_u64(v); }));
    expect_same(t, through(t, [](Reader& r) { return r.i64(); }), then([](const Value& v) { return to_i64(v); }));
    expect_same(t, through(t, [](Reader& r) { return r.boolean(); }), then([](const Value& v) { return to_bool(v); }));
    expect_same(t,
                through(t, [](Reader& r) -> std::expected<std::string, Error> {
                  // The old content must be replaced: reading "a" has to give a, not left overa.
                  std::string out = "left over";
                  if (auto s = r.string_into(out); !s) return std::unexpected(s.error());
                  return out;
                }),
                then([](const Value& v) { return to_string(v); }));
    // `null` takes only a null and leaves anything else to be read.
    const std::string nt = in_array(t);
    Reader r(nt);
    (void)r.begin_array();
    (void)r.next_item();
    // This must succeed even before malformed text: for nul it gives false, and the error comes
    // from the `value` call that follows.
    auto n = r.null();
    ASSERT_TRUE(n) << t;
    EXPECT_EQ(*n, std::string_view(t) == "null") << t;
    if (!*n) {
      // Value has no equality operator, so the kinds are compared instead.
      auto kind_of = [](std::expected<Value, Error> v) -> std::expected<Kind, Error> {
        if (!v) return std::unexpected(v.error());
        return v->kind;
      };
      expect_same(t, kind_of(r.value()), kind_of(first()));
    }
  }
}

// A key given twice in one object is refused however it is spelt, keys of
// the same size and ends are told apart, and the same key in sibling
// objects is fine.
TEST(JsonReader, ADuplicateKeyIsRefusedHoweverItIsSpelt) {
  const std::pair<const char*, const char*> dup[] = {
      {R"({"sha256":1,"sha256":2})", "duplicate field `sha256`"},
      {R"({"a\u0062c":1,"abc":2})", "duplicate field `abc`"},
      {R"({"abc":1,"a\u0062c":2})", "duplicate field `abc`"},
      {R"({"x\"y":1,"x\u0022y":2})", "duplicate field `x\"y`"},
      {R"({"":1,"":2})", "duplicate field ``"},
      {R"({"message_label_x":1,"b":2,"message_label_x":3})", "duplicate field `message_label_x`"},
  };
  for (const auto& [text, error] : dup) {
    auto k = walk(text);
    ASSERT_FALSE(k) << text;
    EXPECT_EQ(k.error().text, error) << text;
  }
  // The same size, the same first and last eight bytes: different keys.
  auto k = walk(R"({"abcdefgh12345678":1,"abcdefgh87654321":2,"abcdefghX2345678":3,"abcdefgh1234567":4,"A":5})");
  // Three keys of 16 bytes share their first eight, and a fourth is 15 bytes long. Comparing only
  // sizes or beginnings would report a duplicate that is not there.
  ASSERT_TRUE(k) << k.error().text;
  EXPECT_EQ(k->keys.size(), 5u);
  EXPECT_TRUE(walk(R"({"a":{"a":1},"b":{"a":1}})"));
}

// A record's named fields by number, in any order and however a key is
// spelt; another key by its text; a field or another key given twice fails.
TEST(JsonReader, NamedFieldsByNumber) {
  // A field's number is its position here: node_id 0, attach 1, kind 2. Being static, the array is
  // usable in the lambda without a capture.
  static constexpr std::string_view kNames[] = {"node_id", "attach", "kind"};
  auto fields_of = [](std::string_view text) -> std::expected<std::vector<std::string>, Error> {
    Reader r(text);
    std::vector<std::string> out;
    std::string key;
    if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
    // With -1 the first name tried is number 0.
    int last = -1;
    for (;;) {
      auto f = r.next_field(kNames, last, key);
      if (!f) return std::unexpected(f.error());
      // Three outcomes are told apart in turn: an error, the end of the object, and a number that
      // is -1 for a key not in the list.
      if (!*f) break;
      out.push_back(**f >= 0 ? std::to_string(**f) : key);
      // Other keys leave the hint alone. It only sets which name is tried first: after kind (2),
      // node_id is still found as 0.
      if (**f >= 0) last = **f;
      if (auto v = r.value(); !v) return std::unexpected(v.error());
    }
    return out;
  };
  const std::pair<const char*, std::vector<std::string>> read[] = {
      {R"({"node_id":1,"attach":2,"kind":3})", {"0", "1", "2"}},
      {R"({ "kind" : 3 , "other":[1], "node_id":1 })", {"2", "other", "0"}},
      {R"({"\u006bind":3,"caf\u00e9":1,"x\"y":2,"":0})", {"2", "caf\xc3\xa9", "x\"y", ""}},
      {R"({})", {}},
  };
  for (const auto& [text, want] : read) {
    auto got = fields_of(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text;
    EXPECT_EQ(*got, want) << text;
  }
  // Repeats need not be adjacent, and a key outside the list, such as `ab`, is refused too.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"attach":1,"attach":2})", "duplicate field `attach`"},
      {R"({"attach":1,"\u0061ttach":2})", "duplicate field `attach`"},
      {R"({"a\u0062":1,"ab":2})", "duplicate field `ab`"},
      {R"({"kind":1,"node_id":2,"kind":3})", "duplicate field `kind`"},
  };
  for (const auto& [text, error] : refused) {
    auto got = fields_of(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text, error) << text;
  }
  for (const char* bad : {R"({"kind" 1})", R"({"kind":1,})", R"({kind:1})", R"({"ki)"}) EXPECT_FALSE(fields_of(bad)) << bad;
  // A field in a nested object is its own.
  EXPECT_TRUE(fields_of(R"({"kind":{"kind":1},"attach":{"kind":2}})"));
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  auto v = parse("\"a\\u0000b\\t\\\"\\\\\\/\\ud83d\\ude00\\u00e9\"");
  ASSERT_TRUE(v.has_value());
  // The length is given because the text holds a zero byte: seven single bytes, four for the pair
  // and two for the last letter make 13. The pair D83D DE00 joins to U+1F600.
  EXPECT_EQ(v->text, std::string("a\0b\t\"\\/\xF0\x9F\x98\x80\xC3\xA9", 13));
}

// A run of plain characters ends at an escape, a control character, a
// non-ASCII letter or the closing quote wherever it falls in the text.
TEST(JsonParse, PlainRunsEndAtEveryPlace) {
  // Twenty lengths, 0 to 19, move the end of the run through successive offsets.
  for (std::size_t n = 0; n < 20; ++n) {
    const std::string run(n, 'a');
    SCOPED_TRACE(n);
    EXPECT_EQ(parse("\"" + run + "\"")->text, run);
    EXPECT_EQ(parse("\"" + run + "\\n" + run + "\"")->text, run + "\n" + run);
    EXPECT_EQ(parse("\"" + run + "\xc3\xa9" + run + "\"")->text, run + "\xc3\xa9" + run);
    // 0x7F may stand unescaped in a JSON string; only controls up to 0x1F may not.
    EXPECT_EQ(parse("\"" + run + "\x7f~" + run + "\"")->text, run + "\x7f~" + run);
    EXPECT_FALSE(parse("\"" + run + "\x1f" + run + "\""));
    EXPECT_FALSE(parse("\"" + run + "\xff" + run + "\""));
    EXPECT_FALSE(parse("\"" + run));
  }
}

TEST(JsonRead, IntegersAreCheckedForSignFractionAndWidth) {
  // The result is dereferenced unchecked, so the texts passed in must be valid JSON.
  auto num = [](const char* t) { return *parse(t); };
  EXPECT_EQ(*to_u64(num("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(to_u64(num("18446744073709551616")).has_value());
  EXPECT_FALSE(to_u64(num("-1")).has_value());
  // The literal decides, not its value: 1.0 and 1e3 are whole numbers but are refused.
  EXPECT_FALSE(to_u64(num("1.0")).has_value());
  EXPECT_FALSE(to_u64(num("1e3")).has_value());
  EXPECT_FALSE(to_u64(num("4294967296"), UINT32_MAX).has_value());
  EXPECT_EQ(*to_u64(num("4294967295"), UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(*to_i64(num("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(to_i64(num("9223372036854775808")).has_value());
  EXPECT_FALSE(to_u64(num("\"1\"")).has_value());
  EXPECT_FALSE(to_string(num("1")).has_value());
  EXPECT_FALSE(to_bool(num("null")).has_value());
  // The largest 32-bit float is about 3.4e38; a larger number fails instead of becoming infinity.
  EXPECT_FALSE(to_f32(num("1e300")).has_value());
  EXPECT_EQ(*to_f32(num("612")), 612.0f);
}

TEST(JsonRead, FieldsByKeyOrPosition) {
  auto obj = *parse("{\"b\":2,\"later\":{\"x\":[1]},\"a\":1}");
  // The fields are kept as pointers to values, so `obj` must outlive `f`.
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
  // The length 16 keeps the final zero byte in the string. 0x7F and the two bytes of U+0085 come
  // out unescaped.
  w.begin_object().key("s").string(std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc2\x85 \0", 16));
  w.key("n").u64(0).key("i").i64(-5).key("t").boolean(true).key("z").null();
  // Empty containers inside an array test the commas: one before each later item, none after an
  // opening bracket.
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
  // The literal is split because a hex escape would otherwise take the b as another digit.
  w.string("a\xff" "b");
  EXPECT_EQ(w.text(), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_TRUE(parse(w.text()).has_value());
}

TEST(JsonWrite, ShortestFloatTexts) {
  struct Case {
    float v;
    const char* text;
  };
  // The switch to exponent form lies between 1e12, written out in full, and 1e13; among small
  // values 0.001234 stays plain and 1e-7 does not.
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
    // This comparison holds 0.0 and -0.0 equal, so the sign of zero rests on the text check above.
    EXPECT_EQ(*back, c.v);
  }
  Writer w;
  w.begin_array().f32(std::numeric_limits<float>::infinity()).f32(NAN).f32(2.0f).end_array();
  EXPECT_EQ(w.text(), "[null,null,2.0]");
}

TEST(JsonWrite, FloatRoundTripOverManyValues) {
  std::uint32_t bits = 0x3f800000;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps at 32 bits, and the fixed start makes the sequence the same in
    // every run.
    bits = bits * 1664525u + 1013904223u;
    float f;
    std::memcpy(&f, &bits, 4);
    // Random bits can form an infinity or a NaN, which `f32_text` does not take.
    if (!std::isfinite(f)) continue;
    auto back = to_f32(*parse(f32_text(f)));
    ASSERT_TRUE(back.has_value()) << f32_text(f);
    // Comparing bytes also tells -0.0 from 0.0.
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
  // Sorting reaches the object inside the array, while the array's items keep their order.
  EXPECT_EQ(serialize_compact(canonical_json(v)),
            "{\"a\":\"\\u0001\xC3\xA9/\",\"ab\":{},\"b\":[1,{\"a\":true,\"z\":null}],\"e\":[]}");
  EXPECT_EQ(serialize_pretty(v),
            "{\n  \"b\": [\n    1,\n    {\n      \"z\": null,\n      \"a\": true\n    }\n  ],\n"
            "  \"a\": \"\\u0001\xC3\xA9/\",\n  \"ab\": {},\n  \"e\": []\n}");
  // Byte order of UTF-8 keys: "Z" < "a" < "\xC3\xA9".
  auto u = *parse("{\"\xC3\xA9\":1,\"a\":2,\"Z\":3}");
  // Bytes count as unsigned: 0x5A, 0x61, 0xC3. As signed values 0xC3 would be negative and sort
  // first.
  EXPECT_EQ(serialize_compact(canonical_json(u)), "{\"Z\":3,\"a\":2,\"\xC3\xA9\":1}");
}

// A quoted text: quote and backslash escaped, the short escapes, other
// control characters as \u00XX, everything else as it is (runs that need
// no escape included at every place), malformed UTF-8 made well-formed first.
TEST(JsonWrite, QuotedTextsEscapeExactlyWhatJsonNeeds) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\"", R"("\"")"},
      {"\\\\", R"("\\\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("x\0y\x01\x1f", 5), R"("x\u0000y\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\x7f~ ", "\"\x7f~ \""},
      {"end\n", R"("end\n")"},
  };
  for (const auto& c : cases) {
    // The bracket already in place shows that the call appends and does not clear.
    std::string out = "[";
    append_quoted(out, c.in);
    EXPECT_EQ(out, "[" + std::string(c.want)) << c.in;
  }
  std::string bad;
  append_quoted(bad, "a\xff\"b");
  std::string want;
  append_quoted(want, halvoren::platform::sanitize_utf8("a\xff\"b"));
  EXPECT_EQ(bad, want);
  // The quote after the bad byte must still be escaped, or it would end the string early.
  EXPECT_NE(bad.find("\\\""), std::string::npos);
}

}  // namespace
}  // namespace halvoren::json
