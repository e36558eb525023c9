/*
 * Parses JSON text into a json::Value while passing the elements of chosen arrays to callbacks,
 * and writes records out in pieces. Both parse_streamed functions run nlohmann's event parser over
 * a Builder, which keeps one frame per open container: open prepares a frame, key names the next
 * member, and close passes the finished value to add or hand_over. A false from a handler stops
 * the parse, and result then reports the first error kept. For writing, flush_if_large may be
 * called repeatedly and finish comes last.
 */
#include "src/comm_walk/streamed_record.hpp"

#include <charconv>
#include <fstream>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvoren::comm_walk {
namespace {

using nl = nlohmann::json;

// Builds json::Values from the parser's events, except the streamed array's
// elements, which are handed over one by one.
class Builder : public nlohmann::json_sax<nl> {
 public:
  explicit Builder(std::span<const StreamedArray> streamed) : streamed_(streamed) {}

  bool null() override { return add(json::Value()); }
  bool boolean(bool v) override {
    json::Value out;
    out.kind = json::Kind::Bool;
    out.boolean = v;
    return add(std::move(out));
  }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return integer(v); }
  // The literal is kept instead of the converted double, so the number's digits are not rounded.
  bool number_float(number_float_t, const string_t& literal) override { return number(literal); }
  bool string(string_t& v) override {
    json::Value out;
    out.kind = json::Kind::String;
    out.text = std::move(v);
    return add(std::move(out));
  }
  bool binary(binary_t&) override { return fail("binary value"); }
  bool start_object(std::size_t) override { return open(json::Kind::Object); }
  bool key(string_t& k) override {
    Frame& top = stack_[depth_ - 1];
    if (given_before(top, k)) return fail(fmt::format("key \"{}\" given twice", k));
    top.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = fmt::format("{} (at byte {})", e.what(), position);
    return false;
  }

  json::Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json::Value value;
    std::string key;
    std::unordered_set<std::string> keys;  // of a large object (the small ones look at their members)
    const StreamedArray* streamed = nullptr;  // the elements go to its callback
  };

  // Small objects are scanned; from the 33rd key on a hash set is used. The first such call copies
  // in the 32 names already stored, and the insert then both tests the new key and records it for
  // the next check.
  static bool given_before(Frame& top, const std::string& k) {
    const auto& members = top.value.members;
    if (members.size() < 32) {
      for (const auto& m : members)
        if (m.first == k) return true;
      return false;
    }
    if (top.keys.empty())
      for (const auto& m : members) top.keys.insert(m.first);
    return !top.keys.insert(k).second;
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool number(std::string_view literal) {
    json::Value out;
    out.kind = json::Kind::Number;
    out.text = literal;
    return add(std::move(out));
  }
  template <class Int>
  bool integer(Int v) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the
    // conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    return number(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // Frames are kept for reuse: an element of the streamed array is built
  // in the same frame each time, its vectors keeping their room.
  bool open(json::Kind kind) {
    if (depth_ >= json::kMaxDepth) return fail("nesting too deep");
    // Growing the vector can move the frames, so the reference to this one is taken only
    // afterwards.
    if (depth_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[depth_];
    f.value.kind = kind;
    f.value.members.clear();
    f.value.items.clear();
    f.keys.clear();
    f.streamed = nullptr;
    // Only a direct child of the root can be streamed. In a root array the number of items already
    // stored is the index of the one now opening, because a finished streamed array is itself
    // added as an empty item: with two items stored, position 2 matches.
    if (kind == json::Kind::Array && depth_ == 1) {
      const Frame& top = stack_.front();
      for (const StreamedArray& a : streamed_)
        if (top.value.kind == json::Kind::Object ? top.key == a.member : top.value.items.size() == a.position)
          f.streamed = &a;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    Frame& f = stack_[depth_];
    // An element of the streamed array is handed over where it was built.
    if (depth_ > 0 && stack_[depth_ - 1].streamed) return hand_over(*stack_[depth_ - 1].streamed, f.value);
    return add(std::move(f.value));
  }
  bool hand_over(const StreamedArray& to, const json::Value& v) {
    try {
      // An element without a callback is dropped. A ReadFailure becomes a parse error with its own
      // text instead of travelling through the parser.
      if (to.element) to.element(v);
    } catch (const json::ReadFailure& f) {
      return fail(f.error.text);
    }
    return true;
  }
  bool add(json::Value v) {
    // With no container open the value is the document itself, either a lone scalar or the root
    // that close has just finished.
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_[depth_ - 1];
    if (top.streamed) return hand_over(*top.streamed, v);
    if (top.value.kind == json::Kind::Object)
      top.value.members.emplace_back(std::move(top.key), std::move(v));
    else
      top.value.items.push_back(std::move(v));
    return true;
  }

  std::span<const StreamedArray> streamed_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  json::Value root_;
  std::string error_;
};

std::expected<json::Value, json::Error> result(bool ok, Builder& b) {
  if (!ok) return std::unexpected(json::Error{b.error().empty() ? std::string("not valid JSON") : b.error()});
  return b.take_root();
}

}  // namespace

std::expected<json::Value, json::Error> parse_streamed(std::istream& in, std::span<const StreamedArray> streamed) {
  Builder b(streamed);
  // Strict mode refuses anything but white space after the value; the last argument refuses
  // comments.
  const bool ok = nl::sax_parse(in, &b, nl::input_format_t::json, true, false);
  return result(ok, b);
}

std::expected<json::Value, json::Error> parse_streamed(std::string_view text, std::span<const StreamedArray> streamed) {
  Builder b(streamed);
  const bool ok = nl::sax_parse(text.begin(), text.end(), &b, nl::input_format_t::json, true, false);
  return result(ok, b);
}

std::optional<std::ifstream> open_saved_record(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return in;
}

std::expected<void, std::string> StreamedWriter::flush_if_large() {
  // Below 1 MiB nothing is written and the call succeeds, so calling it after each element does
  // not cost a write each time.
  if (w_.text().size() < (1u << 20)) return {};
  return file_.write(w_.drain());
}

std::expected<void, std::string> StreamedWriter::finish() {
  // A failure to write the last piece returns before the commit.
  if (auto r = file_.write(w_.drain()); !r) return r;
  return file_.commit();
}

}  // namespace halvoren::comm_walk
