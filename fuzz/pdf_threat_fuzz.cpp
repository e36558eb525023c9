// One PDF file from outside bytes through the whole PDF scan: the nesting
// pre-check, qpdf's load (with the empty password), the catalog, name-tree,
// page and annotation walks, JavaScript streams and the URL labels. The
// first bytes also go through the URL and script checks on their own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/pdf_threat/pdf_threat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::pdf_threat;
  (void)scan_pdf_threats(std::span<const std::uint8_t>(data, size));
  const std::string_view text(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
  (void)url_label_severity(classify_pdf_url(text));
  (void)check_pdf_javascript(text);
  (void)javascript_detail(text);
  (void)decode_pdf_text(text);
  return 0;
}
