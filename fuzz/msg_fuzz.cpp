// A .msg compound file from outside bytes: parse it and read its header
// block the way the message view does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/mail_headers/block.hpp"
#include "src/loose/msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::loose;
  auto m = parse_msg_bytes(std::span(data, size), std::nullopt);
  if (!m || !m->raw_headers) return 0;
  (void)halvoren::mail_headers::received_hops(*m->raw_headers);
  (void)halvoren::mail_headers::explain_authentication(*m->raw_headers);
  return 0;
}
