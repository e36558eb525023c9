#pragma once
// What a file is by its first bytes, for files whose extension does not say
// (".txt", an extension no reader claims, or none): "!BDN" is a PST or OST,
// the compound-file signature an MSG, a ZIP archive holding an OLM layout an
// OLM archive, and an RFC 5322 header block an EML message.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace halvoren::loose {

enum class ContentKind : std::uint8_t { Empty, PstOrOst, Msg, Olm, Eml, Unknown };

// Bytes read from the front of a file to decide.
inline constexpr std::size_t kContentSniffBytes = 4096;

// Whether an extension (lower-cased, without the dot; empty when none) is
// one whose file is routed by content: "txt", empty, or any extension that
// is not "pst", "ost", "olm", "msg" or "eml".
bool routes_by_content(std::string_view extension);

// The kind the first bytes of a file say. A ZIP archive is Unknown here
// (only the archive's member list can tell an OLM layout).
ContentKind content_kind_of_head(std::span<const std::uint8_t> head);

// Whether the first bytes begin with an RFC 5322 header block: header
// fields (a name of printable characters and a colon, continuation lines
// allowed) up to a blank line or the end of the bytes, with at least one
// field a message carries (From, To, Subject, Date, Message-ID, Received,
// Return-Path, MIME-Version).
bool looks_like_header_block(std::string_view head);

// Reads at most kContentSniffBytes of a regular file (opened read-only) and
// decides; a ZIP archive is opened as an OLM archive to see whether its
// members form an OLM layout. A file that cannot be read is Unknown.
// `with_archives` false leaves ZIP archives Unknown without opening them.
ContentKind sniff_file_content(const std::filesystem::path& path, bool with_archives = true);

// The translated status of a file opened by its content: "Opened by
// content: the extension says {ext}" ({ext} ".dat", or the translated
// "(none)" when the name has no extension).
std::string opened_by_content_text(const std::string& extension);

}  // namespace halvoren::loose
