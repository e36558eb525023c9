#pragma once
// The records a report is made of, gathered from the evidence and no longer
// needing the archive: one message (`ReportMessage`) with its recipients
// and attachments, and the deleted-item recovery results. Nothing here is
// translated: it is recorded evidence.
//
// An attachment keeps either its bytes (`data`, for one built in memory) or
// a way to read them block by block (`open`, a reader over the evidence
// source), so a message section streams each attachment into its exhibit
// file and hashes it as it is written, and nothing of a message outlives
// its section.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/checkpoints/recovered_item.hpp"
#include "src/mail_headers/block.hpp"

namespace halvoren::report {

struct ReportRecipient {
  std::string name;
  std::string email;
  bool operator==(const ReportRecipient&) const = default;
};

enum class ReportAttachmentKind : std::uint8_t { File, Message, Link, Unreadable };

// The next block of an attachment's bytes; an empty block ends them.
using AttachmentBlocks = std::function<std::expected<std::vector<std::uint8_t>, std::string>()>;
// Opens an attachment's bytes for one read from the start.
using AttachmentOpener = std::function<std::expected<AttachmentBlocks, std::string>()>;

struct ReportAttachment {
  ReportAttachmentKind kind = ReportAttachmentKind::File;
  std::string name;    // "(unnamed attachment)" when no name is known
  std::string target;  // Link: the reference text (may be empty)
  std::string reason;  // Unreadable: why the bytes cannot be read
  // File and Message: 64 lowercase hex digits of the bytes; empty while the
  // bytes are still to be read through `open`, and for Link and Unreadable.
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> data;  // bytes held in memory (empty when streamed)
  AttachmentOpener open;           // streamed bytes; when set, `data` is unused
};

inline constexpr std::string_view kUnnamedAttachment = "(unnamed attachment)";

// The one constructor: the hash of File and Message data is filled in.
ReportAttachment report_attachment_entry(std::string name, ReportAttachmentKind kind,
                                         std::vector<std::uint8_t> data);
// A streamed File or Message entry: size and hash come when it is read.
ReportAttachment streamed_attachment_entry(std::string name, ReportAttachmentKind kind, AttachmentOpener open);
ReportAttachment link_attachment_entry(std::string name, std::string target);
ReportAttachment unreadable_attachment_entry(std::string name, std::string reason);

// What reading an entry's bytes gave: their count and hash, or why they
// stopped (the reader's own words).
struct AttachmentRead {
  std::uint64_t size = 0;
  std::string sha256;
};
// Reads the entry's bytes front to back (held or streamed), handing each
// block to `sink` (which may refuse with its own error text, returned with
// `sink_failed` set) and hashing them. Never holds more than one block.
struct AttachmentReadError {
  std::string text;
  bool sink_failed = false;
};
std::expected<AttachmentRead, AttachmentReadError> read_attachment_bytes(
    const ReportAttachment& a, const std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>& sink);

struct ReportMessage {
  std::uint32_t node_id = 0;
  std::string subject;
  std::string sender_name;
  std::string sender_email;  // or the literal "(no SMTP address available)"
  std::string date;          // delivery time as text, empty when none
  std::vector<ReportRecipient> to, cc, bcc;
  std::string body_text;
  bool body_is_html = false;
  std::string sha256;  // per-message hash (canonical EML)
  std::vector<ReportAttachment> attachments;
  std::optional<std::string> message_id;
  std::optional<std::string> return_path;
  std::optional<std::string> raw_headers;
  mail_headers::AuthVerdicts auth;
  std::optional<std::string> source_ip;
  std::optional<std::string> source_host;
};

// Deleted-item recovery results as the recovery section prints them.
struct ReportRecovery {
  std::vector<checkpoints::RecoveredItem> items;  // file order
  std::vector<std::pair<checkpoints::RecoveryMethod, std::uint64_t>> method_counts;
  std::uint64_t bytes_scanned = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> csv_sha256;
  bool incomplete = false;
};

// ---- JSON forms of the companion files ----

// The text that may stand between the quotes of a JSON string.
std::string json_escape(std::string_view text);
// One object per entry: name, kind, bytes, sha256 (+ target / reason).
std::vector<std::string> attachment_json(const std::vector<ReportAttachment>& attachments);
// One object per recipient: name, email.
std::vector<std::string> recipient_json(const std::vector<ReportRecipient>& recipients);

}  // namespace halvoren::report
