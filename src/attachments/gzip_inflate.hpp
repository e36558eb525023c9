#pragma once
// A gzip stream (RFC 1952, members one after another) inflated into memory
// with a ceiling: inflation stops as soon as the output passes `limit`.
#include <cstdint>
#include <expected>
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

}  // namespace halvoren::attachments
