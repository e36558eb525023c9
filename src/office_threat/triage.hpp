#pragma once
// What an attachment is by its first bytes, and which analysis it goes to.
#include <cstdint>
#include <string_view>

#include "src/office_threat/helpers.hpp"

namespace halvoren::office_threat {

enum class ContentKind : std::uint8_t {
  OleCompound = 0,
  Zip = 1,
  Rar = 2,
  Archive7z = 3,
  Iso9660 = 4,
  Vhd = 5,
  Vhdx = 6,
  Executable = 7,
  Pdf = 8,
  Gzip = 9,
  Bzip2 = 10,
  Xz = 11,
  Zstd = 12,
  Tar = 13,
  Cabinet = 14,
  Unknown = 15,
};

// "OLE compound file", "ZIP container", ...; empty for Unknown.
std::string_view content_kind_name(ContentKind k);
// A kind's or a label's name after its English article: "an ISO 9660 disk
// image", "an OLE compound file", "an xz stream", "a ZIP container".
std::string with_article(std::string_view name);

// The first signature that matches, in a fixed order; reads only the few
// offsets it needs and never fails.
ContentKind sniff_content_kind(Bytes bytes);

// The 69 extensions that send an attachment without a recognised signature
// to the content analysis (no executable extension, no pdf).
bool is_container_scan_extension(std::string_view lower_ext);

// Whether the content analysis should see the attachment: any recognised
// kind but PDF; a PDF with a ZIP local header in its first 4 KB; else by
// the name's extension.
bool needs_container_scan(std::string_view name, Bytes bytes);

// "%PDF-" at some offset k with k + 5 <= min(size, window).
bool has_pdf_marker(Bytes bytes, std::size_t window = 1024);
// 50 4B 03 04 at some offset from `from` with k + 4 <= min(size, window).
bool has_zip_local_header(Bytes bytes, std::size_t window, std::size_t from = 0);

enum class AttachmentRoute : std::uint8_t { None, Pdf, Content, Both };

// The one routing of an attachment with bytes, for the threat scans and the
// cleaned copies alike. A PDF marker in the first 1 KB sends it to the PDF
// scan; it also goes to the content analysis when its signature names
// another kind, or when it is a PDF with a ZIP local header in its first
// 4 KB, so a marker planted in an executable or an archive cannot hide it
// from the content checks. Without the marker, `needs_container_scan`
// decides. An attachment sent to both counts once as examined.
AttachmentRoute route_attachment(std::string_view name, Bytes bytes);

inline bool route_has_pdf(AttachmentRoute r) { return r == AttachmentRoute::Pdf || r == AttachmentRoute::Both; }
inline bool route_has_content(AttachmentRoute r) {
  return r == AttachmentRoute::Content || r == AttachmentRoute::Both;
}

}  // namespace halvoren::office_threat
