// An .eml file from outside bytes: parse it, then read its header block the
// way the message view does, both as the parser kept it and as the raw
// bytes before the first blank line (a PST message's transport headers
// reach the same readers without passing through the MIME parser). The
// From name and address the analysis gets are cut from the front of the
// block, at most a few hundred bytes as in a real message: a longer name
// only runs the same loops longer. The parser has already run the Received
// and authentication readers on the block it kept, so that block goes
// through the others only (the same reader on the same bytes reaches
// nothing new).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/loose/eml.hpp"
#include "src/mail_headers/analysis.hpp"
#include "src/mail_headers/block.hpp"
#include "src/mail_headers/transport.hpp"

namespace {
// `read_by_parser`: the block the parser kept, which it has read with
// received_from_host, received_hops and explain_authentication.
void read_headers(std::string_view raw, bool read_by_parser) {
  using namespace halvoren::mail_headers;
  (void)split_header_block(raw);
  (void)header_values(raw, "received");
  if (!read_by_parser) {
    (void)received_from_host(raw);
    (void)received_hops(raw);
    (void)explain_authentication(raw);
  }
  (void)authentication_findings(raw);
  const std::size_t name = std::min<std::size_t>(raw.size() / 3, 256), address = std::min<std::size_t>(raw.size() / 2, 320);
  (void)analyze_message_headers({raw, raw.substr(0, name), raw.substr(0, address), {}, {}}, {});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::loose;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The header block ends at the first blank line, in either line ending.
  read_headers(raw.substr(0, std::min(raw.find("\n\n"), raw.find("\r\n\r\n"))), false);
  auto m = parse_eml_bytes(std::span(data, size), std::nullopt);
  if (!m) return 0;
  for (const auto& to : m->to) (void)split_name_address(to.address);
  if (m->raw_headers) read_headers(*m->raw_headers, true);
  return 0;
}
