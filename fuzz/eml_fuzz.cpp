// An .eml file from outside bytes: parse it, then read its header block the
// way the message view does, both as the parser kept it and as the raw
// bytes before the first blank line (a PST message's transport headers
// reach the same readers without passing through the MIME parser). For the
// raw bytes, the From name and address the analysis gets are cut from the
// front of the block, at most a few hundred bytes as in a real message: a
// longer name only runs the same loops longer. For the kept block they are
// the sender the parser read (cut the same), as the Headers tab gives them:
// the front of that block is mostly the raw block's front again. The parser has
// already run the Received and authentication readers on the block it
// kept, so that block goes through the others only (the same reader on the
// same bytes reaches nothing new). Each block is read once for all of its
// readers, as the message readers and the Headers tab read it, and a
// Received line the two blocks share is read once for both.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/loose/eml.hpp"
#include "src/mail_headers/analysis.hpp"
#include "src/mail_headers/block.hpp"
#include "src/mail_headers/header_block.hpp"
#include "src/mail_headers/transport.hpp"

namespace {
struct Sender {
  std::string_view name, address;
};

// `parsed`: the block the parser kept, which it has read with
// received_from_host, received_hops and explain_authentication, and the
// sender it read; none for the raw block.
void read_headers(const halvoren::mail_headers::HeaderBlock& block, const Sender* parsed) {
  using namespace halvoren::mail_headers;
  const std::string_view raw = block.text();
  (void)split_header_block(block);
  (void)header_values(block, "received");
  if (!parsed) {
    (void)received_from_host(block);
    (void)received_hops(block);
    (void)explain_authentication(block);
  }
  (void)authentication_findings(block);
  const std::size_t name = std::min<std::size_t>(raw.size() / 3, 256), address = std::min<std::size_t>(raw.size() / 2, 320);
  const Sender front{raw.substr(0, name), raw.substr(0, address)}, sender = parsed ? *parsed : front;
  (void)analyze_message_headers(block, {raw, sender.name, sender.address, {}, {}}, {});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::loose;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The header block ends at the first blank line, in either line ending.
  const halvoren::mail_headers::HeaderBlock stored(raw.substr(0, std::min(raw.find("\n\n"), raw.find("\r\n\r\n"))));
  read_headers(stored, nullptr);
  auto m = parse_eml_bytes(std::span(data, size), std::nullopt);
  if (!m) return 0;
  for (const auto& to : m->to) (void)split_name_address(to.address);
  if (m->raw_headers) {
    const Sender sender{std::string_view(m->from_name).substr(0, 256), std::string_view(m->from_address).substr(0, 320)};
    read_headers(halvoren::mail_headers::HeaderBlock(*m->raw_headers, stored), &sender);
  }
  return 0;
}
