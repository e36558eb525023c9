// One attachment from outside bytes through the whole content analysis:
// signature triage, the compound-file walk, ZIP, 7-Zip, gzip, zstd, tar,
// disk images, nested containers and the script checks. The first byte
// picks the name the attachment arrives with, so the name-driven routes
// (scripts, disk images, extension mismatches) are reached too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/office_threat/analysis.hpp"
#include "src/office_threat/triage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::office_threat;
  static constexpr std::array<std::string_view, 12> kNames = {
      "a.zip", "a.docx", "a.doc", "a.7z", "a.tar.gz", "a.zst", "a.tar", "a.iso", "a.img", "run.ps1", "a.js", "a.bin"};
  if (size == 0) return 0;
  const std::string_view name = kNames[data[0] % kNames.size()];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  (void)route_attachment(name, bytes);
  (void)analyse_attachment_bytes(name, bytes);
  return 0;
}
