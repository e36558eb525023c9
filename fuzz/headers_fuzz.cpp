// A transport header block from outside bytes, through every reader of the
// header library: the unfolded lines, the Received chain, the verdicts, the
// summary of the Headers tab and the offline analysis (with a sender taken
// from the same bytes and an archive's inferred domains). The From name and
// address are cut from the front of the input at most 256 bytes each: a
// longer name only runs the same loops longer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/mail_headers/analysis.hpp"
#include "src/mail_headers/block.hpp"
#include "src/mail_headers/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::mail_headers;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)parse_header_block(raw);
  (void)header_values(raw, "authentication-results");
  (void)received_hops(raw);
  (void)received_from_host(raw);
  (void)explain_authentication(raw);
  const HeaderSummary s = authentication_findings(raw);
  (void)sender_address(s, raw.substr(0, 40));
  const std::size_t part = std::min<std::size_t>(size / 4, 256);
  const std::string_view name = raw.substr(0, part), address = raw.substr(part, part);
  const InternalDomains internal =
      infer_internal_domains({std::string(address), "x@corp.example", "y@corp.example"}, {std::string(name), "A B", "C"});
  (void)analyze_message_headers({raw, name, address, raw.substr(size / 2, 60), raw.substr(size / 3, 60)}, internal);
  (void)analyze_message_headers({raw, name, address, {}, {}}, {});
  return 0;
}
