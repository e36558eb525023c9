// An RTF body from outside bytes: both tokenizer modes, the body choice and
// the diagnostic. The two tokenizer passes are made once and shared, as the
// reading pane shares them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/bodies/rtf_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::bodies;
  const std::span<const std::uint8_t> rtf(data, size);
  (void)rtf_code_page(rtf);
  RtfDecode decode(rtf);
  auto body = extract_rtf_body(decode);
  (void)is_readable_text(body.text);
  (void)strip_control_chars(decode.plain_mode());
  (void)describe_rtf_decode(decode);
  return 0;
}
