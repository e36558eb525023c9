#pragma once
// OLM archive reader (Outlook for Mac export): a ZIP container of XML
// members read with libzip and pugixml. Members are read whole up to a size
// cap, with a compression-ratio cap; XML with a DOCTYPE, or with more nodes
// than the limit, is refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/loose/model.hpp"

namespace halvoren::evidence {
class EvidenceFile;
}

namespace halvoren::loose {

enum class OlmErrorKind { Open, Container, Member, Xml };

struct OlmError {
  OlmErrorKind kind;
  std::string text;
  // Fixed prefix by kind followed by the text.
  std::string display() const;
};

struct OlmFolderGroup {
  std::string account;
  std::string folder;
  std::vector<std::string> members;
};

struct OlmCalendarMember {
  std::string account;
  std::string folder;
  std::string member;
};

struct OlmAttachmentRef {
  std::string name = "(unnamed)";
  std::string content_type;
  std::optional<std::string> url;
  std::uint64_t size = 0;
};

struct ZipArchive;  // the open ZIP reader and its file
struct ZipArchiveDeleter {
  void operator()(ZipArchive* z) const;
};

struct OlmArchiveIndex {
  std::filesystem::path path;
  std::vector<OlmFolderGroup> folders;
  std::vector<OlmCalendarMember> calendars;
  std::unique_ptr<ZipArchive, ZipArchiveDeleter> archive;
};

// Where one member name goes in the index.
struct OlmMemberPlace {
  enum class Kind { Message, Calendar, Skipped } kind = Kind::Skipped;
  std::string account;
  std::string folder;
};
OlmMemberPlace classify_olm_member(std::string_view name);

// Opens the archive at `path` once (the content router's look, tests).
std::expected<OlmArchiveIndex, OlmError> olm_open_archive(const std::filesystem::path& path);
// The archive the evidence open holds, read through a duplicate of its
// descriptor (libzip reads it with pread; the path is never opened again).
std::expected<OlmArchiveIndex, OlmError> olm_open_archive(const evidence::EvidenceFile& file);
// The same for an archive in memory; the index keeps the bytes and its path
// is empty.
std::expected<OlmArchiveIndex, OlmError> olm_open_archive_bytes(std::vector<std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, OlmError> olm_read_member(const OlmArchiveIndex& index,
                                                                  const std::string& member);
std::expected<std::string, OlmError> olm_read_member_text(const OlmArchiveIndex& index, const std::string& member);
std::expected<std::vector<ParsedEmail>, OlmError> olm_parse_message_xml(const OlmArchiveIndex& index,
                                                                       const std::string& member,
                                                                       bool with_attachment_bytes);
std::expected<ParsedEmail, OlmError> olm_parse_first_message(const OlmArchiveIndex& index, const std::string& member);
std::expected<ParsedEmail, OlmError> olm_read_message(const std::filesystem::path& path, const std::string& member);
std::expected<ParsedEmail, OlmError> olm_read_message(const evidence::EvidenceFile& file, const std::string& member);
// The bytes of the member an attachment's URL names, or why not (an empty
// text: no reason to keep).
using OlmAttachmentFetch = std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::string& url)>;
// Message XML found outside an archive index; attachments get their bytes
// through `fetch` when one is given.
std::expected<std::vector<ParsedEmail>, OlmError> olm_parse_recovered_message(std::string_view xml,
                                                                             const OlmAttachmentFetch& fetch = {});

// FILETIME of "%Y-%m-%dT%H:%M:%S" (UTC), white space trimmed; 0 otherwise.
std::int64_t olm_parse_time(std::string_view text);
// Unsigned decimal with an optional leading "+"; 0 for anything else.
std::uint64_t olm_parse_size(std::string_view text);

// (folder label, member name) pairs in index order; label = account "/" folder.
std::vector<std::pair<std::string, std::string>> join_member_paths(const std::vector<OlmFolderGroup>& folders);

}  // namespace halvoren::loose
