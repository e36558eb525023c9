/*
 * Fills a block's readings on first request and returns references to the stored results
 * afterwards.
 */
#include "src/mail_headers/header_block.hpp"

#include "src/mail_headers/block.hpp"

namespace halvoren::mail_headers {

const std::vector<std::string>& HeaderBlock::lines() const {
  if (!lines_) lines_ = parse_header_block(text_);
  return *lines_;
}

const TransportFields& HeaderBlock::fields() const {
  if (!fields_) fields_ = read_transport_fields(text_);
  return *fields_;
}

// The reference survives later insertions, since unordered_map does not move its elements when it
// rehashes.
const ReceivedStamp& HeaderBlock::received(std::string_view value) const {
  if (const auto it = stamps_->find(value); it != stamps_->end()) return it->second;
  return stamps_->emplace(std::string(value), parse_received(value)).first->second;
}

}  // namespace halvoren::mail_headers
