#pragma once
// The type of a payload named from its leading bytes alone (never from a
// file name): a short kind label, a description, a risk note for risky
// types, and whether it is native code or an archive. Reads at most the
// first 4096 bytes (and the four bytes at an MZ payload's PE offset) and
// allocates nothing. The description and the risk note are English keys of
// the translation lookup; the kind label is never translated.
#include <cstdint>
#include <span>
#include <string_view>

namespace halvoren::attachments {

struct FileTypeSniff {
  std::string_view risk_note;  // empty: harmless type
  std::string_view kind;       // "PE", "MZ", "ELF", "Mach-O", "ZIP", "gzip", "7z", "RAR", "OLE2", "PDF", "RTF", "PNG", "GIF", "JPEG", "Text", "Unknown"
  std::string_view description;
  bool is_executable = false;
  bool is_archive = false;
};

FileTypeSniff sniff_file_type(std::span<const std::uint8_t> bytes);

}  // namespace halvoren::attachments
