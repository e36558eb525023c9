/*
 * Decides what an attachment is by its bytes and which analysis it goes to. Sniffing tries
 * signatures in a fixed order, first match wins; the route then weighs that kind against a PDF
 * marker near the start, and falls back on the file name's extension when the bytes settle
 * nothing. No state is kept between calls, and reads are bounds-checked, so short or empty input
 * simply fails to match.
 */
#include "src/office_threat/triage.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace halvoren::office_threat {

namespace {

bool at(Bytes b, std::size_t offset, std::string_view sig) {
  return b.size() >= offset + sig.size() && std::memcmp(b.data() + offset, sig.data(), sig.size()) == 0;
}

// A match must end inside the window, not just start there: with a window of 1024 and a five-byte
// needle the last offset tried is 1019. A start past the window finds nothing.
bool find_in(Bytes b, std::string_view needle, std::size_t from, std::size_t window) {
  const std::size_t w = std::min(b.size(), window);
  if (w < needle.size()) return false;
  for (std::size_t k = from; k + needle.size() <= w; ++k) {
    if (std::memcmp(b.data() + k, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

// Entries are lower case and compared exactly. Keep the size equal to the number of entries: a
// larger one would leave empty strings at the end, and an empty extension would then match.
constexpr std::array<std::string_view, 69> kContainerScanExtensions = {
    "doc",  "dot",  "xls",  "xlt", "xla",  "ppt",  "pps",  "pot",  "msg",  "docm", "dotm", "xlsm",
    "xltm", "xlam", "pptm", "ppsm", "potm", "docx", "dotx", "xlsx", "xltx", "pptx", "potx", "zip",
    "rar",  "7z",   "iso",  "img",  "vhd",  "vhdx", "jar",  "gz",   "tgz",  "tar",  "bz2",  "tbz",
    "tbz2", "xz",   "txz",  "zst",  "tzst", "lz",   "lzma", "cab",  "arj",  "lha",  "lzh",  "z",
    "cpio", "wim",  "dmg",  "ps1",  "psm1", "vbs",  "vbe",  "js",   "jse",  "bat",  "cmd",  "wsf",
    "wsh",  "hta",  "sh",   "py",   "reg",  "scf",  "url",  "iqy",  "slk"};

}  // namespace

std::string_view content_kind_name(ContentKind k) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind.
  switch (k) {
    case ContentKind::OleCompound: return "OLE compound file";
    case ContentKind::Zip: return "ZIP container";
    case ContentKind::Rar: return "RAR archive";
    case ContentKind::Archive7z: return "7-Zip archive";
    case ContentKind::Iso9660: return "ISO 9660 disk image";
    case ContentKind::Vhd: return "VHD disk image";
    case ContentKind::Vhdx: return "VHDX disk image";
    case ContentKind::Executable: return "Windows executable (MZ/PE)";
    case ContentKind::Pdf: return "PDF document";
    case ContentKind::Gzip: return "gzip stream";
    case ContentKind::Bzip2: return "bzip2 stream";
    case ContentKind::Xz: return "xz stream";
    case ContentKind::Zstd: return "zstd stream";
    case ContentKind::Tar: return "tar archive";
    case ContentKind::Cabinet: return "Microsoft cabinet";
    case ContentKind::Unknown: break;
  }
  return {};
}

std::string with_article(std::string_view name) {
  // Setting bit 0x20 lowers an ASCII letter, so the O of OLE is tested as o. An empty name yields
  // "a ".
  const char c = name.empty() ? ' ' : static_cast<char>(name[0] | 0x20);
  // xz starts with a consonant but is spoken with a vowel, hence the exception.
  const bool vowel = std::string_view("aeiou").find(c) != std::string_view::npos || name.starts_with("xz");
  return std::string(vowel ? "an " : "a ") + std::string(name);
}

ContentKind sniff_content_kind(Bytes b) {
  using K = ContentKind;
  const std::size_t n = b.size();
  if (n < 2) return K::Unknown;
  if (at(b, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return K::OleCompound;
  if (at(b, 0, "PK\x03\x04")) return K::Zip;
  if (at(b, 0, "Rar!\x1A\x07")) return K::Rar;
  if (at(b, 0, "7z\xBC\xAF\x27\x1C")) return K::Archive7z;
  if (at(b, 0, "vhdxfile")) return K::Vhdx;
  if (at(b, 0, "%PDF-")) return K::Pdf;
  if (at(b, 0, "MZ")) return K::Executable;
  if (at(b, 0, "\x1F\x8B")) return K::Gzip;
  if (at(b, 0, "BZh")) return K::Bzip2;
  // The length is given because the signature ends in a zero byte, which a plain literal would
  // drop. The split keeps 7 out of the hex escape.
  if (at(b, 0, std::string_view("\xFD" "7zXZ\x00", 6))) return K::Xz;
  if (at(b, 0, "\x28\xB5\x2F\xFD")) return K::Zstd;
  if (at(b, 0, "MSCF")) return K::Cabinet;
  if (n > 264 && at(b, 257, "ustar")) return K::Tar;
  // ISO 9660 volume descriptors start at sector 16 of 2048 bytes, and the identifier follows a
  // type byte: 16 * 2048 + 1 = 32769, then one sector further each time.
  for (std::size_t off : {32769u, 34817u, 36865u}) {
    if (at(b, off, "CD001")) return K::Iso9660;
  }
  if (at(b, 0, "conectix")) return K::Vhd;
  // The size test comes first because n - 512 would wrap around on a smaller file.
  if (n >= 512 && at(b, n - 512, "conectix")) return K::Vhd;
  return K::Unknown;
}

bool is_container_scan_extension(std::string_view e) {
  return std::find(kContainerScanExtensions.begin(), kContainerScanExtensions.end(), e) !=
         kContainerScanExtensions.end();
}

bool has_pdf_marker(Bytes b, std::size_t window) { return find_in(b, "%PDF-", 0, window); }

bool has_zip_local_header(Bytes b, std::size_t window, std::size_t from) {
  // find_in takes the start before the window, the reverse of this function. Both are size_t, so a
  // mix-up would compile.
  return find_in(b, "PK\x03\x04", from, window);
}

bool needs_container_scan(std::string_view name, Bytes b) {
  if (b.empty()) return false;
  const ContentKind kind = sniff_content_kind(b);
  if (kind != ContentKind::Pdf && kind != ContentKind::Unknown) return true;
  // The search can start at 1, since offset 0 already holds the PDF signature. A PDF without a ZIP
  // header goes on to the extension test.
  if (kind == ContentKind::Pdf && has_zip_local_header(b, 4096, 1)) return true;
  const auto ext = attachment_extension(name);
  return ext && is_container_scan_extension(*ext);
}

AttachmentRoute route_attachment(std::string_view name, Bytes b) {
  if (b.size() >= 5 && has_pdf_marker(b, 1024)) {
    const ContentKind kind = sniff_content_kind(b);
    const bool other_kind = kind != ContentKind::Pdf && kind != ContentKind::Unknown;
    // Same window and start as in needs_container_scan; change them together, or the two would
    // disagree about the same PDF.
    const bool pdf_and_zip = kind == ContentKind::Pdf && has_zip_local_header(b, 4096, 1);
    return other_kind || pdf_and_zip ? AttachmentRoute::Both : AttachmentRoute::Pdf;
  }
  // Without a marker in the window the kind cannot be Pdf, so another signature or the extension
  // decides.
  return needs_container_scan(name, b) ? AttachmentRoute::Content : AttachmentRoute::None;
}

}  // namespace halvoren::office_threat
