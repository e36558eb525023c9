#pragma once
// Re-reading one loose message by kind, and the raw-source view of one.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/loose/loose_error.hpp"
#include "src/loose/model.hpp"

#include "src/loose/olm_salvaged.hpp"

namespace halvoren::evidence {
class EvidenceFile;
}

namespace halvoren::loose {

// MSG and EML by their file readers; an OLM member through the archive
// reader (the member name is required).
std::expected<ParsedEmail, LooseError> open_loose_message(const std::filesystem::path& path, LooseMessageKind kind,
                                                           const std::optional<std::string>& olm_member);

// A .msg or .eml file's bytes parsed by its kind (an OLM kind fails: an
// archive is not a loose message file).
std::expected<ParsedEmail, LooseError> parse_loose_bytes(std::span<const std::uint8_t> bytes,
                                                          const std::filesystem::path& path, LooseMessageKind kind);

// What opening one .msg or .eml file as the evidence of the main window
// needs from the file: the record (or the reader's error), the SHA-256 of
// the very bytes that were parsed, the evidence size (the bytes parsed, else
// the size the file system reports), the kind label, the file name and the
// custody action and target. Names and targets are empty when the path is
// not valid Unicode.
struct SingleMessageOpen {
  std::expected<ParsedEmail, LooseError> message = std::unexpected(LooseError{});
  std::optional<std::string> sha256;  // of the bytes read; absent when the read failed
  std::uint64_t evidence_size = 0;
  std::string kind_label;
  std::string file_name;
  std::string custody_action;  // "OPEN_MSG" or "OPEN_EML"
  std::string custody_target;
  std::shared_ptr<const evidence::EvidenceFile> file;  // the held file that was read, if any
};
// Reads the file once (at most kMaxMessageBytes, the reader's "too large"
// error above that) and parses and hashes that one buffer.
SingleMessageOpen open_single_message_file(const std::filesystem::path& path, LooseMessageKind kind);
// The same for the file the evidence open holds, read through a duplicate
// of its descriptor, never by its path (without a held file, `path` is
// read once, here).
SingleMessageOpen open_single_message_file(const std::shared_ptr<const evidence::EvidenceFile>& file,
                                           const std::filesystem::path& path, LooseMessageKind kind);
// An archive member of the OLM archive the evidence open holds, read
// through a duplicate of its descriptor.
std::expected<ParsedEmail, LooseError> open_olm_member(const evidence::EvidenceFile& archive,
                                                       const std::optional<std::string>& olm_member);
// A message salvaged from an archive whose index did not open, read again
// from where the salvage found it, through a duplicate of the held file's
// descriptor (or the path, opened read-only, without a held file).
std::expected<ParsedEmail, LooseError> open_salvaged_olm_message(const evidence::EvidenceFile& archive,
                                                                 const SalvagedOlmPlace& place);
std::expected<ParsedEmail, LooseError> open_salvaged_olm_message(const std::filesystem::path& archive,
                                                                 const SalvagedOlmPlace& place);
// The same from bytes already read (or the read's error); the path only
// names the file, it is not read again.
SingleMessageOpen open_single_message_bytes(const std::filesystem::path& path, LooseMessageKind kind,
                                            std::expected<std::vector<std::uint8_t>, std::string> bytes);

// The raw-source view of a loose message: the original .eml bytes (at most
// 2 MiB, read as the cap plus one byte), else the header block and body,
// else the fixed "NOT AVAILABLE" text. Captions are English keys that the
// view passes through the translation lookup (the byte sizes are filled in
// by the view with its own size formatting).
struct LooseSourceView {
  enum class Origin { OriginalEml, Headers, NoHeaders };
  std::string text;
  Origin origin = Origin::NoHeaders;
  bool is_original = false;
  bool complete = false;      // the whole .eml is in `text`
  std::uint64_t file_size = 0;  // of the .eml on disk
  bool body_truncated = false;
  std::string caption;  // which text explains where `text` comes from
};

inline constexpr const char* kSourceCaptionOriginal = "Original .eml on disk, byte for byte - {size} total.";
inline constexpr const char* kSourceCaptionOriginalCut =
    "  SHOWING THE FIRST {cap} ONLY; export the message to read the rest.";
inline constexpr const char* kSourceCaptionMsg =
    "PR_TRANSPORT_MESSAGE_HEADERS (0x007D) verbatim, followed by the message body stream. The .msg itself is a "
    "binary CFB container, so this is assembled from its streams rather than read off the disk.";
inline constexpr const char* kSourceCaptionEml =
    "Headers rebuilt from the parse (continuation lines unfolded, RFC-2047 words decoded), followed by the message "
    "body. Not byte-identical to the source.";
inline constexpr const char* kSourceCaptionOlm =
    "Synthesised from the message's XML elements (OPFMessageCopy*) inside the OLM archive. Outlook for Mac stores "
    "fields discretely, so the archive holds no original header block: this is a rendering of the parsed fields, not "
    "a transmitted header.";
inline constexpr const char* kSourceCaptionNoHeaders = "No transport headers present on this message.";
inline constexpr const char* kSourceNotAvailable =
    "NOT AVAILABLE\r\n\r\nThis message carries no PR_TRANSPORT_MESSAGE_HEADERS (0x007D) stream, so there are no "
    "internet headers to show. That property is written by the receiving transport, so it is normally absent on a "
    "message that was never carried over SMTP - an item sent and delivered inside one Exchange organisation, a "
    "draft, or an appointment. It is a fact about the message, not a parse failure.\r\n\r\nEvery MAPI property "
    "this message DOES carry is listed under VUVOVAVEZ -> MAPI properties.";
// With `file` (the evidence file held for a single message) the .eml bytes
// are read through a duplicate of its descriptor, not by the path.
LooseSourceView build_loose_source_view(const std::filesystem::path& path, LooseMessageKind kind, const ParsedEmail& m,
                                        const std::shared_ptr<const evidence::EvidenceFile>& file = nullptr);

}  // namespace halvoren::loose
