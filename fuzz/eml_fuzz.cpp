// An .eml file from outside bytes: parse it, then read its header block the
// way the message view does, both as the parser kept it and as the raw
// bytes before the first blank line (a PST message's transport headers
// reach the same readers without passing through the MIME parser).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/loose/eml.hpp"
#include "src/mail_headers/analysis.hpp"
#include "src/mail_headers/block.hpp"
#include "src/mail_headers/transport.hpp"

namespace {
void read_headers(std::string_view raw) {
  using namespace halvoren::mail_headers;
  (void)split_header_block(raw);
  (void)header_values(raw, "received");
  (void)received_from_host(raw);
  (void)received_hops(raw);
  (void)explain_authentication(raw);
  (void)authentication_findings(raw);
  (void)analyze_message_headers({raw, raw.substr(0, raw.size() / 3), raw.substr(0, raw.size() / 2), {}, {}}, {});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::loose;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  read_headers(raw.substr(0, raw.find("\n\n")));
  auto m = parse_eml_bytes(std::span(data, size), std::nullopt);
  if (!m) return 0;
  for (const auto& to : m->to) (void)split_name_address(to.address);
  if (m->raw_headers) read_headers(*m->raw_headers);
  return 0;
}
