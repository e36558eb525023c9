#pragma once
// The record a message view draws from (`OpenedMessage`) and the input it is
// built from (`MessageSource`): the message's properties, recipients and
// attachments, whatever store they came from. Adapters fill a
// MessageSource from a loose message (MSG, EML, OLM member); the PST road
// fills the same record from its property map.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/bodies/message_body.hpp"
#include "src/bodies/properties.hpp"
#include "src/loose/model.hpp"

namespace halvoren::reading_pane {

namespace prop {
using namespace ::halvoren::mapi::prop;
}  // namespace prop

enum class RecipientKind : std::uint8_t { To = 1, Cc = 2, Bcc = 3 };

struct SourceRecipient {
  std::string name;
  std::string address;
  std::optional<std::int32_t> kind;  // stored recipient type; none counts as To
};

struct SourceAttachment {
  std::string name;  // chosen display name
  std::uint64_t size = 0;  // 0 when not_read: the size is not known
  std::string mime_type;  // as stored, may be empty
  std::optional<std::vector<std::uint8_t>> data;
  // Why its data could not be read (the reader's English words): it is
  // listed from what names it, with no data and no size.
  std::optional<std::string> not_read;
  // The stored creation and last-modification times (raw FILETIME; below 1:
  // not recorded), the table row's id (the attachment's node id; 0: none)
  // and the stored attach method.
  std::int64_t created = 0, modified = 0;
  std::uint32_t attachment_id = 0;
  std::optional<std::int32_t> method;
  // A part found outside the message's parts (text after a closing boundary
  // or before the first): offered for a look, with this mark (translated).
  std::optional<std::string> recovered;
};

struct MessageSource {
  bodies::MessagePropertyTable props;
  // Every mailbox of a From header with more than one, in order (a loose
  // message's); empty: the sender properties name the one sender.
  std::vector<loose::AddressEntry> from_all;
  std::optional<std::vector<SourceRecipient>> recipients;  // none: no recipient table
  std::vector<SourceAttachment> attachments;
  // Some 8-bit text was declared as UTF-8 but was not, and was read as
  // Windows-1252 ("suspect text" in the pane).
  bool suspect_text = false;
  // What the reader could not read (its English words). The message is
  // still shown with everything that was read; each mark is counted and
  // shown where the item would be.
  std::optional<std::string> recipients_not_read;   // the recipient table is there but was not read
  std::optional<std::string> attachments_not_read;  // the attachment table is there but was not read
  std::vector<loose::LooseNote> reader_notes;       // a loose reader's notes (ParsedEmail::not_read)
};

// How many "not read" marks a message carries (tables, attachments' data,
// reader notes): what a walk counts for it.
std::size_t not_read_count(const MessageSource& source);
// The marks as English lines ("recipients not read: {reason}", ...), for a
// walk's notes.
std::vector<std::string> not_read_notes(const MessageSource& source);

struct AttachmentEntry {
  std::string display_name;
  std::uint64_t size = 0;
  std::string mime_type;
  std::size_t row = 0;
  std::optional<std::string> not_read;  // see SourceAttachment::not_read
  std::int64_t created = 0, modified = 0;  // see SourceAttachment
  std::uint32_t attachment_id = 0;
  std::optional<std::int32_t> method;
  std::optional<std::string> recovered;  // see SourceAttachment::recovered
};

struct OpenedMessage {
  std::string subject;
  std::string from;
  std::string sender_name;
  std::string sender_smtp;
  std::string sender_addrtype;
  std::string to, cc, bcc;
  std::string received;
  std::int64_t delivery_time = 0;
  std::optional<std::int64_t> start_time, end_time;
  std::optional<std::int32_t> importance, sensitivity;
  std::string message_class;
  std::string internet_message_id;
  std::string transport_headers;
  std::string conversation_index;
  std::string body_text;
  std::string body_kind;  // a text key: translated where it is drawn
  std::string html_body;
  // SHA-256 of html_body (computed with the message, off the frame): with
  // the message's identity it keys the formatted view's cache.
  std::string html_sha256;
  std::optional<std::string> rtf_base64;
  std::string body_diagnostics;
  std::vector<AttachmentEntry> attachments;
  std::size_t attachment_count = 0;
  std::string eml_sha256;  // filled by the open job; empty until then or on failure
  // Label (a text key, translated where drawn) and value.
  std::vector<std::pair<std::string, std::string>> extra_fields;
  bool suspect_text = false;  // see MessageSource::suspect_text
  // See MessageSource: the reasons as the reader gave them; the pane shows
  // them in its sentences ("Recipients could not be read: {reason}").
  std::optional<std::string> recipients_not_read;
  std::optional<std::string> attachments_not_read;
  std::vector<loose::LooseNote> reader_notes;
};

// "\n\n... (truncated at 256 KB)" after the first 262,144 bytes; the cut
// moves back to a character boundary when it would split one.
inline constexpr std::size_t kBodyTextLimit = 262144;
std::string truncate_body_text(std::string_view text);

struct BodyChoice {
  std::string text;
  std::string kind;
};
// The stored body to show (PR_BODY, PR_HTML, compressed RTF, in that order).
// Compressed RTF that decompresses to RTF with no literal text is an empty
// body ("(no body)" when nothing else is stored), not an undecodable one.
BodyChoice choose_body(const bodies::MessagePropertySource& props);
// The same with the RTF already read (read_rtf_body of the same props).
BodyChoice choose_body(const bodies::MessagePropertySource& props, const bodies::RtfBodyRead& rtf);

// Everything but the hash, which the open job computes off the frame.
// `display_zone` is the zone for `received` (empty: UTC).
OpenedMessage build_opened_message(const MessageSource& source, std::string_view display_zone);

// The header-only preview of a message whose body could not be read.
struct ListRowSummary {
  std::string subject, from, display_to;
  std::int64_t delivery_time = 0;
  std::uint64_t node_id = 0;
};
// `partial`: what was read around the message's own properties (its
// recipient and attachment tables), shown with the row's fields.
OpenedMessage header_only_preview(const ListRowSummary& row, std::string_view error, std::string_view display_zone,
                                  const MessageSource* partial = nullptr);
// The list row's fields while the message is still being read: the body
// says it is loading ("Loading message..."), never that it failed.
OpenedMessage loading_preview(const ListRowSummary& row, std::string_view display_zone);

// A loose message as a message source: its fields as the properties a
// store would hold.
MessageSource source_from_parsed_email(const loose::ParsedEmail& email);
// The body of a loose message chosen as for a store's (choose_body: text,
// HTML, else compressed RTF), its text cut as the pane cuts it.
BodyChoice choose_loose_body(const loose::ParsedEmail& email);

// Lower-case hexadecimal of bytes.
std::string hex_lower(const std::vector<std::uint8_t>& bytes);

}  // namespace halvoren::reading_pane

namespace halvoren::reading_pane {

enum class DetailStyle : std::uint8_t { Plain, Badge, Coloured, Mono };
struct DetailRow {
  std::string label;  // translated
  std::string value;  // as stored
  bool copyable = false;
  DetailStyle style = DetailStyle::Plain;
};

// The fourteen identifying rows of the message details, in order (rows
// with an empty value are kept; the view skips them). `source_archive` is
// the evidence path as displayed.
std::vector<DetailRow> message_details_rows(const OpenedMessage& m, std::string_view source_archive);
// "label: value" lines of the non-blank rows, joined by line feeds.
std::string details_text(const std::vector<DetailRow>& rows);
// "%Y-%m-%d %H:%M:%S UTC" of a FILETIME above 0; empty otherwise.
std::string filetime_utc_text(std::int64_t filetime);

}  // namespace halvoren::reading_pane
