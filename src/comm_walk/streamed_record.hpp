#pragma once
// Reading and writing a saved record whose big arrays (a walk's people texts
// and records, a scan's times) are never held whole: neither the file's text nor the
// array's parsed values are kept, each element is handed over as soon as it
// is read. The reading rules are those of lib/json's reader (one value and
// only white space after it, a key given twice in one object refused, valid
// UTF-8 and escapes, nesting limited); everything else of the record is
// parsed into a json::Value as usual, with the streamed arrays left empty.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"
#include "lib/platform/atomic_file.hpp"

namespace halvoren::comm_walk {

// The array streamed: the top object's member `member`, or the value at
// `position` when the record is written as an array of its values. Each
// element goes to `element`, which may throw json::ReadFailure to refuse it.
struct StreamedArray {
  std::string_view member;
  std::size_t position = 0;
  std::function<void(const json::Value&)> element;
  bool optional = false;  // the record may leave it out
};

std::expected<json::Value, json::Error> parse_streamed(std::istream& in, std::span<const StreamedArray> streamed);
std::expected<json::Value, json::Error> parse_streamed(std::string_view text, std::span<const StreamedArray> streamed);

// Opens a saved record for streaming; none when it is missing, unreadable
// or larger than `max_bytes`.
std::optional<std::ifstream> open_saved_record(const std::filesystem::path& path,
                                               std::uint64_t max_bytes = 1ull << 32);

// Writes a json::Writer's text to a file in pieces as it grows, so that a
// record of any size never sits whole in memory. `flush_if_large` after
// each element; `finish` writes the rest and moves the file into place.
class StreamedWriter {
 public:
  explicit StreamedWriter(platform::AtomicFileWriter file) : file_(std::move(file)) {}
  json::Writer& json() { return w_; }
  std::expected<void, std::string> flush_if_large();
  std::expected<void, std::string> finish();

 private:
  platform::AtomicFileWriter file_;
  json::Writer w_;
};

}  // namespace halvoren::comm_walk
