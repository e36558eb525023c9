// One attachment's bytes from outside through the report's classification:
// the PDF signature check and, for a PDF, qpdf's load and the page walk
// that counts what a copy would take; for a picture, the size check before
// decoding, the decoders, the EXIF orientation, the fit and the JPEG
// encoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/report_appendix/appendix.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::report_appendix;
  (void)classify_attachment(std::span<const std::uint8_t>(data, size));
  return 0;
}
