#pragma once
// One header block read once for all of its readers. The message readers,
// the Headers tab and the analysis each want the same block several ways
// (its logical lines, its fields, every Received value read by its
// grammar); a `HeaderBlock` makes each of those readings the first time a
// reader asks for it and hands the same result to the next. The readers in
// block.hpp, transport.hpp and analysis.hpp take one in place of the text
// and answer exactly as they do from the text.
//
// The block's bytes must outlive it. It fills itself as it is read, so one
// block is not for several threads at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/mail_headers/received.hpp"
#include "src/mail_headers/text.hpp"

namespace halvoren::mail_headers {

// The fields of a block as the transport reading splits them (it ends at
// the first empty line; see transport.hpp), before any note is worded.
struct TransportFields {
  std::vector<std::pair<std::string, std::string>> fields;  // (name lower-cased, value unfolded)
  std::vector<std::string> written;                          // each field's name as written, trimmed
  std::uint64_t received_count = 0;                          // also those past the field limit
  std::size_t total_bytes = 0;                               // the block's size before it was cut
  bool cut = false;                                          // longer than kMaxBlockBytes
  bool surplus = false;                                      // more fields than kMaxLines
};

TransportFields read_transport_fields(std::string_view text);
// The notes of the limits the reading hit, worded by `w`.
std::vector<std::string> transport_notes(const TransportFields& fields, Wording w = english);

class HeaderBlock {
 public:
  explicit HeaderBlock(std::string_view text) : text_(text) {}
  // A block whose Received values are read through `shares_with`'s, which
  // must outlive it: two blocks of one message (its headers as stored and
  // as decoded) hold mostly the same Received lines.
  HeaderBlock(std::string_view text, const HeaderBlock& shares_with) : text_(text), stamps_(shares_with.stamps_) {}
  HeaderBlock(const HeaderBlock&) = delete;
  HeaderBlock& operator=(const HeaderBlock&) = delete;

  std::string_view text() const { return text_; }
  // parse_header_block's logical lines.
  const std::vector<std::string>& lines() const;
  // read_transport_fields's fields.
  const TransportFields& fields() const;
  // parse_received of one Received value of this block, read once however
  // many readers ask for it.
  const ReceivedStamp& received(std::string_view value) const;

 private:
  std::string_view text_;
  mutable std::optional<std::vector<std::string>> lines_;
  mutable std::optional<TransportFields> fields_;
  // Looked up by the value's text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Stamps = std::unordered_map<std::string, ReceivedStamp, TextHash, std::equal_to<>>;
  mutable Stamps own_stamps_;
  Stamps* stamps_ = &own_stamps_;
};

}  // namespace halvoren::mail_headers
