#pragma once
// A gzip stream (RFC 1952, members one after another) inflated into memory
// with a ceiling: inflation stops as soon as the output passes `limit`.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvoren::attachments {

struct InflateError {
  enum class Kind : std::uint8_t { NotGzip, TooLarge } kind = Kind::NotGzip;
  std::string message;
};

std::expected<std::vector<std::uint8_t>, InflateError> inflate_gzip(std::span<const std::uint8_t> gz,
                                                                    std::uint64_t limit);

// What came out before the stream ended, failed or passed the ceiling:
// at most `limit` bytes, whether more would have followed, and the
// decoder's error when it failed ("the gzip stream ends early" for input
// that stops inside a member). Nothing beyond `limit` + one chunk is
// decoded.
struct CappedInflate {
  std::vector<std::uint8_t> bytes;
  bool over_limit = false;
  std::optional<std::string> error;
};
CappedInflate inflate_gzip_capped(std::span<const std::uint8_t> gz, std::uint64_t limit);

}  // namespace halvoren::attachments
