#pragma once
// A strict JSON reader and a compact writer for the records we save.
//
// Reader: the whole text must be one value with only white space after it;
// a key given twice in one object fails the read; strings must be valid
// UTF-8 and their escapes valid (no lone surrogates); nesting is limited.
// Records are read by field name with `Fields`, which takes an object (keys
// in any order, unknown keys skipped) or an array of the values in field
// order.
//
// Writer: no white space, keys in the order the caller writes them, strings
// escaped as RFC 8259 asks (\" \\ \b \t \n \f \r, other controls as \u00xx),
// 32-bit floats in their shortest round-trip form ("612.0", "0.5", "1e30").
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content, or a number's literal text
  std::vector<Value> items;                             // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in text order

  bool is_null() const { return kind == Kind::Null; }

  // Declared here and defined in json.cpp, where Value is complete: clang
  // with libstdc++ refuses to instantiate the members' vector operations
  // while Value is still incomplete.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
};

struct Error {
  std::string text;
};

inline constexpr int kMaxDepth = 128;

std::expected<Value, Error> parse(std::string_view text);

// Typed reads of one value; each fails with a text naming the problem.
std::expected<std::uint64_t, Error> to_u64(const Value& v, std::uint64_t max = UINT64_MAX);
std::expected<std::int64_t, Error> to_i64(const Value& v);
std::expected<bool, Error> to_bool(const Value& v);
std::expected<std::string, Error> to_string(const Value& v);
std::expected<float, Error> to_f32(const Value& v);
std::expected<double, Error> to_f64(const Value& v);
std::expected<const std::vector<Value>*, Error> to_array(const Value& v);

// Walks one text value by value, for records too large to hold whole as a
// tree: the caller enters objects and arrays and asks for their keys and
// items; any value it does not walk into is read whole with `value`. The
// rules are those of `parse`: strict syntax, a key given twice in one
// object fails, valid UTF-8, nesting limited, nothing but white space after
// the text (`end`).
class Reader {
 public:
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  std::expected<void, Error> begin_object();
  // The next key of the innermost open object (its value is read next), or
  // false when the object ended.
  std::expected<bool, Error> next_key(std::string& name);
  // The same for a record whose fields are named: the number of the key in
  // `names` (at most 64; the one after `after` is tried first), -1 for
  // another key (then in `name`), or none when the object ended. A field
  // given twice fails as with `next_key`; an object is walked with one of
  // the two, not both.
  std::expected<std::optional<int>, Error> next_field(std::span<const std::string_view> names, int after,
                                                     std::string& name);
  std::expected<void, Error> begin_array();
  // Whether the innermost open array has another item (read next).
  std::expected<bool, Error> next_item();
  std::expected<Value, Error> value();
  // The next value read straight into what a field wants, without a Value
  // between: each fails where `value` followed by the matching `to_*`
  // fails, with the same text.
  std::expected<void, Error> string_into(std::string& out);
  std::expected<std::uint64_t, Error> u64(std::uint64_t max = UINT64_MAX);
  std::expected<std::int64_t, Error> i64();
  std::expected<bool, Error> boolean();
  // Takes a null and gives true; gives false, reading nothing, before any
  // other value.
  std::expected<bool, Error> null();
  std::expected<void, Error> end();

 private:
  std::unexpected<Error> not_a(std::string_view what);
  std::expected<std::string_view, Error> key_text(std::string& name);
  std::expected<void, Error> remember_key(std::string_view key, std::size_t at, std::size_t size);
  std::expected<void, Error> colon();
  std::expected<std::string_view, Error> number_literal(std::string_view what);
  struct State;
  std::expected<void, Error> enter(bool object);
  std::expected<bool, Error> next(bool object);
  std::unique_ptr<State> state_;
};

// The fields of one record, read from an object by key or from an array by
// position. Unknown keys are skipped; more array values than fields fail.
class Fields {
 public:
  static std::expected<Fields, Error> of(const Value& v,
                                         std::initializer_list<std::string_view> names);
  // The value of a field, or null when it is absent.
  const Value* get(std::string_view name) const;
  // The value of a field that must be present.
  std::expected<const Value*, Error> need(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, const Value*>> fields_;
};

// Shortest text that reads back as the same 32-bit float, in the form
// "612.0", "0.5", "1e30", "1.5e-7". Only for finite values.
std::string f32_text(float value);

class Writer {
 public:
  Writer() { out_.reserve(128); }
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);  // invalid UTF-8 becomes U+FFFD
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& f32(float v);  // non-finite values are written as null
  // A value already written as JSON text (by a writer of its own), put in
  // as it stands.
  Writer& raw_value(std::string_view json_text);
  Writer& optional_string(const std::optional<std::string>& v) {
    return v ? string(*v) : null();
  }
  Writer& optional_i64(const std::optional<std::int64_t>& v) { return v ? i64(*v) : null(); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // The text written so far, handed over and cleared; what is written next
  // continues it (for a writer that sends a large text out in pieces).
  std::string drain() {
    std::string out;
    out.swap(out_);
    return out;
  }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no value written yet
  bool after_key_ = false;
};

// Record readers that read many fields throw ReadFailure from deep inside
// and catch it once at the top with `read_record`.
struct ReadFailure {
  Error error;
};
template <class T>
T ok_or_throw(std::expected<T, Error> r) {
  if (!r) throw ReadFailure{std::move(r.error())};
  return std::move(*r);
}
inline void ok_or_throw(std::expected<void, Error> r) {
  if (!r) throw ReadFailure{std::move(r.error())};
}
// Parses `text` and hands the value to `read`, which may throw ReadFailure.
template <class F>
auto read_record(std::string_view text, F&& read)
    -> std::expected<decltype(read(std::declval<const Value&>())), Error> {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  try {
    return read(*v);
  } catch (const ReadFailure& f) {
    return std::unexpected(f.error);
  }
}

// The code point of the valid UTF-8 sequence at s[i] and its length, or 0
// (cp untouched) when the bytes there are not valid UTF-8.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp);

// A value written back: compactly (no white space), or in the indented
// form (two spaces per level, ": " after keys, "[]" and "{}" when empty,
// no final line break). Numbers keep their literal text.
std::string serialize_compact(const Value& v);
std::string serialize_pretty(const Value& v);
// A copy with the keys of every object in byte order of their UTF-8 text.
Value canonical_json(const Value& v);

// Builders for values.
Value make_string(std::string text);
Value make_u64(std::uint64_t v);
Value make_object();
Value make_array();

// Appends `text` as a JSON string literal (with quotes).
void append_quoted(std::string& out, std::string_view text);

}  // namespace halvoren::json
