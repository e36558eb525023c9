#pragma once
// The container inspections: ZIP and Office packages, 7-Zip, gzip and
// Zstandard streams, tar, compound files nested in archives, disk images,
// and the nested-member dispatch that ties them together. Each appends
// findings to the caller's list and returns an optional not-examined note
// (what it could not examine at all). Nothing is extracted or run; every
// read has a cap, and one `AttachmentBudget` bounds what the compressed
// streams of one attachment may hold at all nesting levels together.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/office_threat/office_checks.hpp"
#include "src/office_threat/triage.hpp"

namespace halvoren::office_threat {

inline constexpr std::uint64_t kArchiveMemberLimit = 2000;
inline constexpr std::uint64_t kArchiveReadBudget = 67108864;
inline constexpr std::uint64_t kMemberReadLimit = 1048576;
inline constexpr std::uint64_t kDecompressedLimit = 67108864;
inline constexpr unsigned kNestingLimit = 3;
inline constexpr std::uint64_t kDiskImageScanLimit = 33554432;
inline constexpr std::size_t kImageNameLimit = 80;
inline constexpr std::size_t kImageNamesShown = 20;
// A 7-Zip header (plain, or unpacked from an encoded one) larger than this
// is refused before the reader sees it.
inline constexpr std::uint64_t k7zHeaderLimit = 16u << 20;

using Note = std::optional<std::string>;

// Output of gzip and Zstandard streams held for one attachment, over all
// nesting levels: an inner stream decodes at most what is left.
struct AttachmentBudget {
  std::uint64_t stream_left = kDecompressedLimit;
};

Note inspect_zip_container(Bytes bytes, unsigned depth, AttachmentBudget& budget, Findings& out);
Note inspect_7z_archive(Bytes bytes, unsigned depth, AttachmentBudget& budget, Findings& out);
Note inspect_gzip_stream(Bytes bytes, unsigned depth, AttachmentBudget& budget, Findings& out);
Note inspect_zstd_stream(Bytes bytes, unsigned depth, AttachmentBudget& budget, Findings& out);
Note walk_tar_members(Bytes bytes, std::string_view label, unsigned depth, AttachmentBudget& budget, Findings& out);

// A member's bytes that are themselves a container (or a compound file)
// are opened at depth + 1, up to the nesting limit.
void inspect_nested_member(Bytes bytes, std::string_view location, unsigned depth, AttachmentBudget& budget,
                           Findings& out);
// "Executable inside archive" / "Script inside archive" (then the script
// content check) for a 7-Zip or tar member's name.
void check_archive_member_name(std::string_view name, Bytes content, std::string_view location, Findings& out);
// "Disk image attachment" and a raw scan of the leading bytes for
// executable and script names; the file system is never parsed.
void inspect_disk_image(Bytes bytes, std::string_view label, Findings& out);
// The executable and script file names visible in raw bytes (ASCII,
// UTF-16LE, UTF-16BE), each once, at most 80; nothing is parsed.
std::vector<std::string> executable_names_in(Bytes head);

// The compound-file walk: VBA storages, then every stream's first MiB
// through the auto-run and embedded-object checks. `prefix` goes before
// each entry path in locations ("" for the attachment itself). A note when
// the file does not open.
Note walk_compound_file(Bytes bytes, std::string_view prefix, Findings& out);
// The entry path as shown: '\' as '/', then display_safe_text.
std::string display_entry_path(std::string_view path);

// The finding for a member or stream read only to `read` bytes (a cap of
// `limit`): the partly-examined flags with what was read and what the
// container declares.
ThreatFindingItem partly_read_finding(std::string_view title, std::string location, std::uint64_t read,
                                      std::optional<std::uint64_t> declared, std::uint64_t limit);
// A finding's location inside a nested member, through that member:
// "level1.zip › level2.zip › setup.exe"; the member alone for a
// whole-file finding of the member.
std::string chained_location(std::string_view member, std::string_view inner);

// "Archive contents NOT EXAMINED" for a kind this build cannot unpack
// (RAR, bzip2, xz, cabinet).
ThreatFindingItem no_unpacker_finding(ContentKind kind);

// A member path that leaves the directory it is unpacked into, by the
// Windows forms: a leading '\', "..\" anywhere, or a drive prefix (an ASCII
// letter and ':').
bool windows_traversal(std::string_view name);

}  // namespace halvoren::office_threat
