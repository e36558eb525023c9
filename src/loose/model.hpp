#pragma once
// The one record of a message that did not come out of a PST/OST store: a
// .msg file, an .eml file or a message member of an OLM archive. Plain owned
// data: no handles, no references into the parsed bytes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/mail_headers/block.hpp"

namespace halvoren::loose {

enum class LooseMessageKind : std::uint8_t { Msg = 0, Eml = 1, Olm = 2 };

// "MSG", "EML", "OLM".
std::string_view kind_label(LooseMessageKind kind);

struct AddressEntry {
  std::string name;
  std::string address;
  bool operator==(const AddressEntry&) const = default;
};

// What a reader could not read of a message, as a kind and its values; the
// text is made where it is drawn (loose_note_text).
enum class LooseNoteKind : std::uint8_t {
  HeaderLineCut,   // byte: the file ends inside a header line there
  StreamsNotRead,  // count, names: compound-file streams that could not be read
  StructuresNotRead,  // names: compound-file structures read only in part
  AttachmentDataMissing,  // name: an attachment kept by value has no data stream
  AttachmentDataEmpty,    // name, declared: its data stream holds 0 bytes, the message declares more
  PartNotClosed,          // boundary: a MIME multipart whose closing boundary never comes
  AttachmentIncomplete,   // name, bytes: an attachment the message ends inside (before its closing boundary)
  BodyNotDecoded,         // name, count: a base64 part with bytes outside the alphabet (count) or cut mid-group (count 0)
  HeaderLineNotRead,      // byte: a header line the parser cannot read (no name and colon, or control bytes)
  TextBeforeFirstBoundary,   // boundary, bytes: a multipart's preamble holds more than white space
  TextAfterClosingBoundary,  // boundary, bytes: a multipart's epilogue holds more than white space
};

struct LooseNote {
  LooseNoteKind kind = LooseNoteKind::StreamsNotRead;
  std::vector<std::pair<std::string, std::string>> values;
  bool operator==(const LooseNote&) const = default;
};

// The value named `name` of a note, or empty.
std::string loose_note_value(const LooseNote& note, std::string_view name);
// A note about one attachment (its LooseAttachment::not_read says it too).
bool is_attachment_note(const LooseNote& note);

struct ParsedEmail;

struct LooseAttachment {
  std::string name;  // "(unnamed)" when the message gives none
  std::string content_type;
  std::optional<std::vector<std::uint8_t>> data;
  std::uint64_t size = 0;
  bool is_message = false;
  // Why its data is missing (English; its note is in ParsedEmail::not_read).
  std::optional<std::string> not_read;
  // An embedded message of a .msg file, read with it (none for other kinds:
  // an EML's attached message is its `data`).
  std::shared_ptr<const ParsedEmail> message;
  // A part found outside the message's structure (a MIME part in the text
  // before the first or after the closing boundary of a multipart): the
  // boundary whose preamble or epilogue held it. It is offered for a look
  // as that part, marked as recovered.
  std::optional<std::string> recovered_from;
  bool recovered_from_preamble = false;
};

struct ParsedEmail {
  std::optional<LooseMessageKind> source_format;
  std::optional<std::filesystem::path> source_path;
  std::uint64_t file_size = 0;
  std::string subject;
  std::string from_name;
  std::string from_address;
  // Every mailbox of the From header in order; `from_name` and
  // `from_address` are its first (the sender).
  std::vector<AddressEntry> from_all;
  std::vector<AddressEntry> to;
  std::vector<AddressEntry> cc;
  std::vector<AddressEntry> bcc;
  std::int64_t date = 0;  // FILETIME
  std::int64_t sent_time = 0;
  std::int64_t received_time = 0;
  std::int64_t created_time = 0;
  std::int64_t modified_time = 0;
  std::optional<std::string> message_id;
  std::optional<std::string> return_path;
  std::optional<std::string> message_class;
  std::optional<std::string> raw_headers;
  mail_headers::AuthVerdicts auth_verdicts;
  std::vector<mail_headers::ReceivedHop> received_chain;
  std::optional<std::string> origin_ip;
  std::optional<std::string> origin_host;
  std::optional<std::string> text_body;
  std::optional<std::string> html_body;
  // PR_RTF_COMPRESSED as stored (MSG only): the reading pane renders it
  // when neither text nor HTML body gives text, as for a PST message.
  std::optional<std::vector<std::uint8_t>> rtf_compressed;
  std::vector<LooseAttachment> attachments;
  std::optional<bool> unicode;  // MSG only
  // What was not read, in the order found (empty when everything was).
  std::vector<LooseNote> not_read;
  // Some 8-bit text declared as UTF-8 was not UTF-8 and was read as
  // Windows-1252 ("suspect text" in the panes). MSG only.
  bool suspect_text = false;
};

// FILETIME (100 ns since 1601) of a Unix time in seconds, saturating.
std::int64_t unix_to_filetime(std::int64_t unix_seconds);

// True when a body text is really HTML: after leading U+FEFF and white
// space, the first 4096 characters (ASCII lower-cased) begin with
// "<!doctype html", "<html", "<head" or "<body", or begin with "<" and
// contain "<html" or "<body".
bool looks_like_html(std::string_view text);

// Moves a plain-text body that is really HTML into the HTML slot (when that
// slot is absent or blank); drops it when a real HTML body exists.
void promote_html_text_body(std::optional<std::string>& text_body,
                            std::optional<std::string>& html_body);

// Stable sort by full-Unicode lower-cased name, compared byte by byte.
void sort_attachments_by_name(std::vector<LooseAttachment>& attachments);

// Full Unicode lower-casing of UTF-8 text.
std::string lower_unicode(std::string_view text);
// Trims Unicode White_Space from both ends.
std::string_view trim_unicode(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace halvoren::loose
