/*
 * Reads and writes JSON text. Parsing checks the text strictly and keeps a number as its literal,
 * so conversion and range checks wait until a caller asks for an integer or a float. Parser turns
 * a text into a tree of Value; Reader uses the same Parser to walk a text step by step, with its
 * own stack of open containers, so both share the grammar and one read position. Fields and the
 * to_ functions take typed data out of a tree. Output comes either from a tree, compact or
 * indented, or straight from Writer, and both quote text through append_quoted.
 */
#include "lib/json/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "lib/platform/utf.hpp"

namespace halvoren::json {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  // Exactly one value may stand in the text, with white space around it. The check after it
  // catches leftovers: "1 2" fails with trailing characters at offset 2.
  std::expected<Value, Error> document() {
    Value v;
    if (auto r = value(v, 0); !r) return std::unexpected(r.error());
    skip_ws();
    if (pos_ != t_.size()) return fail(fmt::format("trailing characters at offset {}", pos_));
    return v;
  }

  // The parts below are also what `Reader` walks a text with.
  void skip_ws() {
    while (pos_ < t_.size() && is_ws(t_[pos_])) ++pos_;
  }

  // The offset is the read position at the moment of the call, so a method must not move pos_
  // between meeting a fault and calling this. Methods that return something other than void take
  // the error out of the result.
  std::expected<void, Error> err(std::string_view what) {
    return fail(fmt::format("{} at offset {}", what, pos_));
  }

  // Moves past the word only when it matches in full; on a mismatch, or when too little text is
  // left, the position stays put so the caller can try something else. What follows the word is
  // not looked at: in "truex" the x is left for the next step to refuse.
  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Decides by the first character after white space, which is enough to tell the kinds of JSON
  // value apart. The depth check comes before anything is read; it bounds the recursion through
  // array and object and keeps depth a valid index into scratch_. `out` should be a fresh Value,
  // since array adds to the items already there.
  std::expected<void, Error> value(Value& out, int depth) {
    if (depth > kMaxDepth) return err("nesting too deep");
    skip_ws();
    if (pos_ >= t_.size()) return err("unexpected end of text");
    char c = t_[pos_];
    switch (c) {
      case 'n':
        if (!literal("null")) return err("invalid literal");
        out.kind = Kind::Null;
        return {};
      case 't':
        if (!literal("true")) return err("invalid literal");
        out.kind = Kind::Bool;
        out.boolean = true;
        return {};
      case 'f':
        if (!literal("false")) return err("invalid literal");
        out.kind = Kind::Bool;
        out.boolean = false;
        return {};
      case '"':
        out.kind = Kind::String;
        return string(out.text);
      case '[':
        return array(out, depth);
      case '{':
        return object(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return err("unexpected character");
    }
  }

  // Only the literal is stored, so no digits are lost and serializing gives the number back as it
  // was written: 1.0 stays 1.0 and does not become 1.
  std::expected<void, Error> number(Value& out) {
    auto t = number_text();
    if (!t) return std::unexpected(t.error());
    out.kind = Kind::Number;
    out.text.assign(*t);
    return {};
  }

  // The literal of the number that starts here, checked as JSON spells a number.
  std::expected<std::string_view, Error> number_text() {
    // The caller has already seen a '-' or a digit here, so reading t_[pos_] without a bounds
    // check is within the text.
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9'; };
    if (t_[pos_] == '-') ++pos_;
    if (!digit()) return std::unexpected(err("invalid number").error());
    // A leading zero stands alone. For "01" the literal ends after the 0, and the 1 is left for
    // the caller, which fails on it: document reports trailing characters at offset 1.
    if (t_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      // JSON needs a digit after the point, and likewise after the exponent sign, so "1." and
      // "1e+" are refused here although some number parsers would take them.
      if (!digit()) return std::unexpected(err("invalid number").error());
      while (digit()) ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (!digit()) return std::unexpected(err("invalid number").error());
      while (digit()) ++pos_;
    }
    return t_.substr(start, pos_ - start);
  }

  std::expected<unsigned, Error> hex4() {
    // Checked once for all four digits, so the loop can read without looking at the end again.
    if (pos_ + 4 > t_.size()) return fail("truncated \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else return fail("invalid \\u escape");
    }
    return v;
  }

  // Where the run of printable ASCII other than '"' and '\\' that goes on
  // at `i` ends.
  std::size_t plain_ascii_end(std::size_t i) const {
    // has_zero flags the top bit of a byte that is zero. Clearing the low five bits makes bytes
    // below 0x20 zero, and the exclusive or with a repeated quote or backslash makes exactly those
    // bytes zero, so one test serves three questions.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
    while (i + 8 <= t_.size()) {
      std::uint64_t w;
      std::memcpy(&w, t_.data() + i, 8);
      // A byte below 0x20, at or above 0x80, a quote or a backslash stops
      // the run; the lowest flag of each test is exact (a false flag only
      // ever sits above a true one), so the first stop is the lowest flag.
      const std::uint64_t stop =
          has_zero(w & ~(kOnes * 0x1F)) | (w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
      if (stop) {
        // The lowest flag sits in the top bit of its byte, so dividing by eight gives the byte's
        // index: a flag at bit 23 means the third byte, offset 2. This holds only where the first
        // byte in memory is the lowest of the word; on other machines the loop below finds the
        // stop byte by byte.
        if constexpr (std::endian::native == std::endian::little) return i + static_cast<std::size_t>(std::countr_zero(stop)) / 8;
        break;
      }
      i += 8;
    }
    // Handles the last bytes, fewer than eight, with the same four stop conditions as the word
    // test. The two must agree, or the result would depend on where a string lies in the text.
    while (i < t_.size()) {
      const unsigned char d = static_cast<unsigned char>(t_[i]);
      if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
      ++i;
    }
    return i;
  }

  // Expects the position on the opening quote and leaves it just after the closing one. Each round
  // takes a plain run, an escape or a multi-byte character. `out` is cleared first but on failure
  // keeps the part decoded so far.
  std::expected<void, Error> string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (pos_ >= t_.size()) return err("unterminated string");
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // The current byte is known to be plain, so the search starts at the next one and each round
      // moves on by at least one byte.
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        // A run of plain ASCII is taken whole, looked over eight bytes at a time.
        const std::size_t end = plain_ascii_end(pos_ + 1);
        out.append(t_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      if (c < 0x20) return err("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= t_.size()) return err("unterminated string");
        char e = t_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(hi.error());
            char32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone surrogate in \\u escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!literal("\\u")) return err("lone surrogate in \\u escape");
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return err("lone surrogate in \\u escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            platform::append_utf8(out, cp);
            break;
          }
          default:
            return err("invalid escape");
        }
        continue;
      }
      char32_t cp;
      // Bytes from 0x80 up are checked as a whole character and then copied unchanged, so decoded
      // strings are valid UTF-8.
      std::size_t n = utf8_decode(t_, pos_, cp);
      if (n == 0) return err("invalid UTF-8 in string");
      out.append(t_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::expected<void, Error> array(Value& out, int depth) {
    ++pos_;
    out.kind = Kind::Array;
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // The item is made first and parsed in place. The reference to it stays good because the
      // nested call only adds to the item's own lists, not to this one.
      out.items.emplace_back();
      if (auto r = value(out.items.back(), depth + 1); !r) return r;
      skip_ws();
      if (pos_ >= t_.size()) return err("unterminated array");
      if (t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (t_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return err("expected , or ]");
    }
  }

  std::expected<void, Error> object(Value& out, int depth) {
    ++pos_;
    out.kind = Kind::Object;
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      ++pos_;
      return {};
    }
    // The members gather in this depth's scratch list and move into the
    // object at its end, sized once.
    auto& members = scratch_[static_cast<std::size_t>(depth)];
    // An object that failed halfway leaves its members behind, and the parser inside a Reader
    // lives on after such a failure, so the list is emptied at the start as well as at the end.
    members.clear();
    for (;;) {
      skip_ws();
      if (pos_ >= t_.size() || t_[pos_] != '"') return err("expected a key");
      std::string name;
      if (auto r = string(name); !r) return r;
      for (const auto& m : members) {
        if (m.first == name) return fail(fmt::format("duplicate field `{}`", name));
      }
      skip_ws();
      if (pos_ >= t_.size() || t_[pos_] != ':') return err("expected :");
      ++pos_;
      // The member goes in with an empty value that is then filled in place. A nested object uses
      // the list of a greater depth, so this list does not grow and the reference from back()
      // stays valid meanwhile.
      members.emplace_back(std::move(name), Value{});
      if (auto r = value(members.back().second, depth + 1); !r) return r;
      skip_ws();
      if (pos_ >= t_.size()) return err("unterminated object");
      if (t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (t_[pos_] == '}') {
        ++pos_;
        out.members.reserve(members.size());
        // The strings and values are moved out, and the clear that follows keeps the list's
        // storage for the next object at this depth.
        for (auto& m : members) out.members.emplace_back(std::move(m));
        members.clear();
        return {};
      }
      return err("expected , or }");
    }
  }

  // One list per depth, made up front so no list moves while a deeper one is used.
  std::vector<std::vector<std::pair<std::string, Value>>> scratch_ =
      std::vector<std::vector<std::pair<std::string, Value>>>(kMaxDepth + 2);

  std::string_view t_;
  std::size_t pos_ = 0;
};

// A number's literal as the integer a field wants.
bool is_integer_text(std::string_view t) {
  // The literal has already passed number_text, so a point or an exponent is all that can make it
  // a non-integer. The spelling decides, not the value: 1.0 and 1e3 are refused.
  for (const char c : t)
    if (c == '.' || c == 'e' || c == 'E') return false;
  return true;
}

// `t` must not be empty, as its first character is read. The limit `max` is inclusive, and a
// number too big for 64 bits gives the same out of range error as one above `max`.
std::expected<std::uint64_t, Error> u64_of(std::string_view t, std::uint64_t max) {
  if (!is_integer_text(t)) return fail(fmt::format("expected an integer, found {}", t));
  if (t[0] == '-') {
    // Minus zero is a valid JSON number equal to zero, so it is taken; any other minus sign is
    // refused before the conversion.
    if (t == "-0") return 0;
    return fail(fmt::format("expected an unsigned integer, found {}", t));
  }
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || p != t.data() + t.size() || out > max) return fail(fmt::format("integer {} out of range", t));
  return out;
}

std::expected<std::int64_t, Error> i64_of(std::string_view t) {
  if (!is_integer_text(t)) return fail(fmt::format("expected an integer, found {}", t));
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || p != t.data() + t.size()) return fail(fmt::format("integer {} out of range", t));
  return out;
}

}  // namespace

// What a Reader keeps between calls: the parser with its read position, and one entry for each
// container that has been entered and not yet closed.
struct Reader::State {
  explicit State(std::string_view t) : parser(t) {}
  struct Open {
    bool object = false;
    bool first = true;
    // An object's keys so far: the hash of each key's text, compared first,
    // and where the key is written (between its quotes).
    struct Key {
      std::uint64_t hash;
      std::size_t at, size;
    };
    std::vector<Key> keys;
    std::uint64_t fields = 0;  // the named fields `next_field` has met
  };
  Parser parser;
  std::vector<Open> open;
  std::size_t depth = 0;  // entries of `open` in use (the lists are kept for reuse)
};

Reader::Reader(std::string_view text) : state_(std::make_unique<State>(text)) {}
Reader::~Reader() = default;

// Steps over the opening bracket and pushes an entry. Entries below `depth` are live and those
// above are left from closed containers, so a reused one must have all its fields reset. The
// reference is taken only after emplace_back, which may move the list.
std::expected<void, Error> Reader::enter(bool object) {
  auto& p = state_->parser;
  p.skip_ws();
  const char want = object ? '{' : '[';
  if (p.pos_ >= p.t_.size() || p.t_[p.pos_] != want) return p.err(object ? "expected an object" : "expected an array");
  if (state_->depth >= static_cast<std::size_t>(kMaxDepth)) return p.err("nesting too deep");
  ++p.pos_;
  if (state_->open.size() <= state_->depth) state_->open.emplace_back();
  auto& o = state_->open[state_->depth++];
  o.object = object;
  o.first = true;
  o.keys.clear();
  o.fields = 0;
  return {};
}

std::expected<void, Error> Reader::begin_object() { return enter(true); }
std::expected<void, Error> Reader::begin_array() { return enter(false); }

// Moves to the next member or item of the innermost container, or closes it and returns false. The
// caller must have read the whole previous value, since the position has to be at a comma or the
// closing bracket. Asking for the wrong kind of container is an error and reads nothing.
std::expected<bool, Error> Reader::next(bool object) {
  auto& p = state_->parser;
  if (state_->depth == 0 || state_->open[state_->depth - 1].object != object)
    return std::unexpected(p.err(object ? "no object is open" : "no array is open").error());
  auto& o = state_->open[state_->depth - 1];
  p.skip_ws();
  if (p.pos_ >= p.t_.size()) return std::unexpected(p.err(object ? "unterminated object" : "unterminated array").error());
  const char close = object ? '}' : ']';
  if (p.t_[p.pos_] == close) {
    ++p.pos_;
    --state_->depth;
    return false;
  }
  // After a comma nothing checks for a closing bracket, so "[1,]" returns true here and the read
  // that follows fails on the ']'.
  if (!o.first) {
    if (p.t_[p.pos_] != ',') return std::unexpected(p.err(object ? "expected , or }" : "expected , or ]").error());
    ++p.pos_;
    p.skip_ws();
  }
  o.first = false;
  return true;
}

namespace {

// A quick hash of a key: its size and its first and last eight bytes (equal
// hashes are compared as text).
std::uint64_t key_hash(std::string_view k) {
  std::uint64_t front = 0, back = 0;
  std::memcpy(&front, k.data(), std::min<std::size_t>(k.size(), 8));
  if (k.size() > 8) std::memcpy(&back, k.data() + k.size() - std::min<std::size_t>(k.size() - 8, 8), std::min<std::size_t>(k.size() - 8, 8));
  return (front * 0x9E3779B97F4A7C15ull) ^ std::rotl(back, 29) ^ k.size();
}

}  // namespace

// The key that starts here: a key of plain ASCII is looked at where it is
// written; another is decoded into `name`.
std::expected<std::string_view, Error> Reader::key_text(std::string& name) {
  auto& p = state_->parser;
  if (p.pos_ >= p.t_.size() || p.t_[p.pos_] != '"') return std::unexpected(p.err("expected a key").error());
  const std::size_t end = p.plain_ascii_end(p.pos_ + 1);
  // Only when the plain run ends at the closing quote is the written text also the decoded text.
  // The view then points into the input and `name` is untouched; otherwise it points into `name`
  // and lasts only until that changes.
  if (end < p.t_.size() && p.t_[end] == '"') {
    const std::string_view key = p.t_.substr(p.pos_ + 1, end - p.pos_ - 1);
    p.pos_ = end + 1;
    return key;
  }
  if (auto r = p.string(name); !r) return std::unexpected(r.error());
  return std::string_view(name);
}

// Remembers a key of the innermost object, failing when it was given
// before; `at` and `size` say where it is written.
std::expected<void, Error> Reader::remember_key(std::string_view key, std::size_t at, std::size_t size) {
  auto& p = state_->parser;
  auto& o = state_->open[state_->depth - 1];
  const std::uint64_t h = key_hash(key);
  for (const auto& k : o.keys) {
    if (k.hash != h) continue;
    // The same hash: the earlier key's text, read again when it was written with escapes.
    std::string_view earlier = p.t_.substr(k.at, k.size);
    std::string decoded;
    // Without a backslash the written bytes are the decoded ones, since string copies everything
    // else unchanged. With one, the key is decoded again from its opening quote, one byte before
    // `at`, and the read position is put back afterwards.
    if (earlier.find('\\') != std::string_view::npos) {
      const std::size_t here = p.pos_;
      p.pos_ = k.at - 1;
      (void)p.string(decoded);  // it was read once already
      p.pos_ = here;
      earlier = decoded;
    }
    if (earlier == key) return fail(fmt::format("duplicate field `{}`", key));
  }
  o.keys.push_back({h, at, size});
  return {};
}

std::expected<void, Error> Reader::colon() {
  auto& p = state_->parser;
  p.skip_ws();
  if (p.pos_ >= p.t_.size() || p.t_[p.pos_] != ':') return std::unexpected(p.err("expected :").error());
  ++p.pos_;
  return {};
}

// Reads a key and its colon and leaves the position before the value, which the caller must read
// before asking for the next key. False means the object has ended and is closed.
std::expected<bool, Error> Reader::next_key(std::string& name) {
  auto more = next(true);
  if (!more || !*more) return more;
  // The key's first byte, after the quote. Once the key is read the position is just past the
  // closing quote, so the size is pos_ - 1 - at: with the quote at 5 and the key ab, at is 6, the
  // position 9 and the size 2.
  const std::size_t at = state_->parser.pos_ + 1;
  auto key = key_text(name);
  if (!key) return std::unexpected(key.error());
  // When the key was decoded it already lies in `name`, and assigning it to itself is pointless;
  // only a view into the input needs copying.
  if (key->data() != name.data()) name.assign(*key);
  if (auto r = remember_key(name, at, state_->parser.pos_ - 1 - at); !r) return std::unexpected(r.error());
  if (auto r = colon(); !r) return std::unexpected(r.error());
  return true;
}

// Returns the key's index in `names`, -1 for a key that has none, or an empty optional at the end
// of the object. `name` is sure to hold the key only with -1. The value of an unknown key must
// still be read. `names` must stay the same through one object, because the duplicate check
// remembers positions.
std::expected<std::optional<int>, Error> Reader::next_field(std::span<const std::string_view> names, int after,
                                                            std::string& name) {
  auto more = next(true);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<int>();
  const std::size_t at = state_->parser.pos_ + 1;
  auto key = key_text(name);
  if (!key) return std::unexpected(key.error());
  int k = -1;
  // `after` is the index the last call gave, or -1 at the start. Fields often come in the listed
  // order, so the one after it is tried before searching: after 1, names[2] is compared first.
  const auto next_one = static_cast<std::size_t>(after + 1);
  if (after >= -1 && next_one < names.size() && names[next_one] == *key) {
    k = static_cast<int>(next_one);
  } else {
    for (std::size_t i = 0; i < names.size() && i < 64; ++i)
      if (names[i] == *key) {
        k = static_cast<int>(i);
        break;
      }
  }
  // One bit per listed field makes the duplicate check a single test, but there are only 64 bits.
  // Keys at a later position are treated as unknown and remembered by text instead.
  if (k >= 0 && k < 64) {
    auto& o = state_->open[state_->depth - 1];
    if (o.fields & (1ull << k)) return fail(fmt::format("duplicate field `{}`", *key));
    o.fields |= 1ull << k;
  } else {
    k = -1;
    if (key->data() != name.data()) name.assign(*key);
    if (auto r = remember_key(name, at, state_->parser.pos_ - 1 - at); !r) return std::unexpected(r.error());
  }
  if (auto r = colon(); !r) return std::unexpected(r.error());
  return std::optional<int>(k);
}

std::expected<bool, Error> Reader::next_item() { return next(false); }

// The tree is parsed at the current depth, so the nesting limit counts the containers already
// entered.
std::expected<Value, Error> Reader::value() {
  Value v;
  if (auto r = state_->parser.value(v, static_cast<int>(state_->depth)); !r) return std::unexpected(r.error());
  return v;
}

// A value of another kind than asked for is read whole first, so a text
// that is also malformed fails as `value` would.
std::unexpected<Error> Reader::not_a(std::string_view what) {
  Value skipped;
  if (auto r = state_->parser.value(skipped, static_cast<int>(state_->depth)); !r) return std::unexpected(r.error());
  return fail(std::string(what));
}

std::expected<void, Error> Reader::string_into(std::string& out) {
  auto& p = state_->parser;
  p.skip_ws();
  if (p.pos_ >= p.t_.size() || p.t_[p.pos_] != '"') return not_a("expected a string");
  return p.string(out);
}

// Reads white space and then a number, or fails with the caller's wording when another kind of
// value stands here. The view returned points into the input text.
std::expected<std::string_view, Error> Reader::number_literal(std::string_view what) {
  auto& p = state_->parser;
  p.skip_ws();
  if (p.pos_ >= p.t_.size() || !(p.t_[p.pos_] == '-' || (p.t_[p.pos_] >= '0' && p.t_[p.pos_] <= '9'))) return not_a(what);
  return p.number_text();
}

std::expected<std::uint64_t, Error> Reader::u64(std::uint64_t max) {
  auto t = number_literal("expected an unsigned integer");
  if (!t) return std::unexpected(t.error());
  return u64_of(*t, max);
}

std::expected<std::int64_t, Error> Reader::i64() {
  auto t = number_literal("expected an integer");
  if (!t) return std::unexpected(t.error());
  return i64_of(*t);
}

std::expected<bool, Error> Reader::boolean() {
  auto& p = state_->parser;
  p.skip_ws();
  if (p.literal("true")) return true;
  if (p.literal("false")) return false;
  return not_a("expected a boolean");
}

// False is not a failure: apart from white space nothing has been read, so the caller can go on to
// read the value as another kind. This lets an optional field be tested for null first.
std::expected<bool, Error> Reader::null() {
  auto& p = state_->parser;
  p.skip_ws();
  return p.literal("null");
}

// To be called once the outermost value is read; an open container or any text other than white
// space after the value is an error.
std::expected<void, Error> Reader::end() {
  auto& p = state_->parser;
  if (state_->depth) return p.err("unterminated value");
  p.skip_ws();
  if (p.pos_ != p.t_.size()) return fail(fmt::format("trailing characters at offset {}", p.pos_));
  return {};
}


// Returns the number of bytes the character at `i` takes, or 0 when it is not valid UTF-8, in
// which case `cp` is not set. `i` must lie within `s`.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t v;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values
  // past 0x10FFFF, so neither range is taken.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Each further byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Refuses characters written with more bytes than they need and values beyond Unicode; the next
  // test refuses surrogates, which UTF-8 may not carry.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
  if (v >= 0xD800 && v <= 0xDFFF) return 0;
  cp = v;
  return n;
}

std::expected<Value, Error> parse(std::string_view text) { return Parser(text).document(); }

std::expected<std::uint64_t, Error> to_u64(const Value& v, std::uint64_t max) {
  if (v.kind != Kind::Number) return fail("expected an unsigned integer");
  return u64_of(v.text, max);
}

std::expected<std::int64_t, Error> to_i64(const Value& v) {
  if (v.kind != Kind::Number) return fail("expected an integer");
  return i64_of(v.text);
}

std::expected<bool, Error> to_bool(const Value& v) {
  if (v.kind != Kind::Bool) return fail("expected a boolean");
  return v.boolean;
}

std::expected<std::string, Error> to_string(const Value& v) {
  if (v.kind != Kind::String) return fail("expected a string");
  return v.text;
}

// The whole literal must be used up and the result finite, so 1e999 is an error and does not
// become infinity.
std::expected<double, Error> to_f64(const Value& v) {
  if (v.kind != Kind::Number) return fail("expected a number");
  double out = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || p != v.text.data() + v.text.size() || !std::isfinite(out))
    return fail(fmt::format("number {} out of range", v.text));
  return out;
}

std::expected<float, Error> to_f32(const Value& v) {
  auto d = to_f64(v);
  if (!d) return std::unexpected(d.error());
  float f = static_cast<float>(*d);
  // A number can fit a double and still be too big for a float, as 1e39 is, so the range is
  // checked again after narrowing.
  if (!std::isfinite(f)) return fail(fmt::format("number {} out of range", v.text));
  return f;
}

std::expected<const std::vector<Value>*, Error> to_array(const Value& v) {
  if (v.kind != Kind::Array) return fail("expected an array");
  return &v.items;
}

// Accepts a record written as an object or as an array in the order of `names`. With names a, b, c
// the array [1,2] gives a and b their values and leaves c missing, while a fourth item would be an
// error. Object keys not in `names` are passed over. The entries point into `v`, which must
// outlive the result and stay unchanged.
std::expected<Fields, Error> Fields::of(const Value& v,
                                        std::initializer_list<std::string_view> names) {
  Fields f;
  f.fields_.reserve(names.size());
  if (v.kind == Kind::Object) {
    for (auto n : names) {
      const Value* found = nullptr;
      for (const auto& m : v.members) {
        if (m.first == n) {
          found = &m.second;
          break;
        }
      }
      f.fields_.emplace_back(n, found);
    }
    return f;
  }
  if (v.kind == Kind::Array) {
    if (v.items.size() > names.size())
      return fail(fmt::format("invalid length {}, expected {} values", v.items.size(),
                              names.size()));
    std::size_t i = 0;
    for (auto n : names) {
      f.fields_.emplace_back(n, i < v.items.size() ? &v.items[i] : nullptr);
      ++i;
    }
    return f;
  }
  return fail("expected an object or an array");
}

const Value* Fields::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return v;
  }
  return nullptr;
}

// Missing means the key or position was absent. A field that is present with the value null is
// returned like any other.
std::expected<const Value*, Error> Fields::need(std::string_view name) const {
  const Value* v = get(name);
  if (v == nullptr) return fail(fmt::format("missing field `{}`", name));
  return v;
}

// Writes the shortest digits that read back as the same float, with a point or an exponent so that
// it still looks like a float. Expects a finite value; Writer::f32 writes the others as null.
std::string f32_text(float value) {
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus is left in place.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  // For 1500 the digits are 15 and the exponent 3, so k is 2 and kk is 4: two zeros and ".0" are
  // added, giving 1500.0. For 1.5, k is -1 and kk is 1, so the point goes after the first digit.
  const int k = exp10 - (length - 1);  // value = digits × 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (digits == "0") return out + "0.0";
  // Values below 10^13 are written out in full: 1e12 becomes 1000000000000.0, while 1e13 has kk 14
  // and stays 1e13. On the small side 0.000001 has kk -5 and is written out, and 1e-7 has kk -6
  // and takes the exponent form.
  if (k >= 0 && kk <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_quoted(std::string& out, std::string_view raw) {
  std::string clean;
  std::string_view text = raw;
  // Most texts are plain ASCII: appended whole when no byte needs an
  // escape or a UTF-8 check.
  std::size_t plain_end = 0;
  while (plain_end < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[plain_end]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++plain_end;
  }
  if (plain_end == raw.size()) {
    out += '"';
    out += raw;
    out += '"';
    return;
  }
  // Everything before plain_end is ASCII, so the check starts there. The first invalid sequence
  // sends the whole text through sanitize_utf8; `clean` is declared outside the loop because
  // `text` goes on viewing it.
  for (std::size_t i = plain_end; i < raw.size();) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = utf8_decode(raw, i, cp);
    if (n == 0) {
      clean = platform::sanitize_utf8(raw);
      text = clean;
      break;
    }
    i += n;
  }
  out += '"';
  // Runs that need no escape are appended whole.
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && plain(static_cast<unsigned char>(text[j]))) ++j;
    out.append(text.data() + i, j - i);
    if (j == text.size()) break;
    i = j + 1;
    const char ch = text[j];
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

void compact_into(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Kind::Number: out += v.text; break;
    case Kind::String: append_quoted(out, v.text); break;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        compact_into(out, v.items[i]);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        append_quoted(out, v.members[i].first);
        out += ':';
        compact_into(out, v.members[i].second);
      }
      out += '}';
      break;
  }
}

// The caller has already indented the line the value starts on, so only inner lines and the
// closing bracket are indented here, by two spaces a level. Empty containers and simple values go
// to compact_into, so an empty array is written as [] on one line.
void pretty_into(std::string& out, const Value& v, int level) {
  auto indent = [&](int l) { out.append(static_cast<std::size_t>(2 * l), ' '); };
  if (v.kind == Kind::Array && !v.items.empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      indent(level + 1);
      pretty_into(out, v.items[i], level + 1);
      out += i + 1 < v.items.size() ? ",\n" : "\n";
    }
    indent(level);
    out += ']';
  } else if (v.kind == Kind::Object && !v.members.empty()) {
    out += "{\n";
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      indent(level + 1);
      append_quoted(out, v.members[i].first);
      out += ": ";
      pretty_into(out, v.members[i].second, level + 1);
      out += i + 1 < v.members.size() ? ",\n" : "\n";
    }
    indent(level);
    out += '}';
  } else {
    compact_into(out, v);
  }
}

}  // namespace

std::string serialize_compact(const Value& v) {
  std::string out;
  compact_into(out, v);
  return out;
}

std::string serialize_pretty(const Value& v) {
  std::string out;
  pretty_into(out, v, 0);
  return out;
}

Value canonical_json(const Value& v) {
  Value out = v;
  for (auto& item : out.items) item = canonical_json(item);
  for (auto& m : out.members) m.second = canonical_json(m.second);
  std::stable_sort(out.members.begin(), out.members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Value make_string(std::string text) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(text);
  return v;
}

Value make_u64(std::uint64_t n) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::to_string(n);
  return v;
}

Value make_object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

Value make_array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

// Every value and key passes through here before it is written. first_ has one flag per open
// container, true until something is written in it, which decides about the comma. A value right
// after its key takes neither a comma nor a change of the flag, since key has done both.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// Must match an open begin_object, as it removes that container's flag. The parent's flag was
// already cleared when the object began, so the next value there gets its comma.
Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

// The comma between members is written before the key; after_key_ then keeps the value from adding
// another one after the colon.
Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

// The text goes in unchecked and unescaped, so it must be exactly one complete JSON value.
Writer& Writer::raw_value(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out_.append(digits, r.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::f32(float v) {
  // JSON has no spelling for infinity or NaN. The test comes before before_value because null
  // calls it too, and a second call would add a stray comma inside an array.
  if (!std::isfinite(v)) return null();
  before_value();
  out_ += f32_text(v);
  return *this;
}

}  // namespace halvoren::json
