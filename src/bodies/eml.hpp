#pragma once
// The message-for-export model and its canonical EML: one RFC 5322 / MIME
// byte form per message, the same on every run and in every process (no
// clock, random value, counter or host name; fixed boundaries), whose
// SHA-256 is the message's hash in every report and export.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/bodies/properties.hpp"

namespace halvoren::bodies {

// One message gathered for serialisation: headers and bodies, no
// attachments, no recipient list.
struct ExportMessage {
  std::string subject;
  std::string from;          // "name <address>", the name, the address, or empty
  std::string from_address;  // SMTP address (holds "@"), or empty
  std::string to;            // stored display list
  std::string cc;
  std::string message_id;
  std::string transport_headers;
  std::string body_text;
  std::string body_html;
  std::int64_t delivery_time = 0;  // FILETIME, 0 = none
};

struct ExportAttachment {
  std::string file_name;
  std::vector<std::uint8_t> bytes;
};

// The borrowed view every message writer takes.
struct MessageFields {
  std::string_view subject;
  std::string_view from;
  std::string_view to;
  std::string_view cc;
  std::string_view transport_headers;
  std::string_view body_text;
  std::string_view body_html;
  std::span<const ExportAttachment> attachments;
  std::string_view message_id;
  std::int64_t date = 0;  // FILETIME, 0 = none
};

struct EmlSerialization {
  std::vector<std::uint8_t> eml;
  std::string subject;
  std::string from;
  std::string from_address;
  std::string date_utc;  // "%Y-%m-%dT%H:%M:%SZ", or empty
};

inline constexpr std::string_view kExporterHeader = "X-Halvoren-Exporter";
inline constexpr std::string_view kExporterValue = "halvoren-rov-urirav";

// Reads the message's properties; never fails (missing gives empty).
ExportMessage gather_export_message(const MessagePropertySource& props);

MessageFields message_fields(const ExportMessage& message, std::span<const ExportAttachment> attachments);

std::vector<std::uint8_t> write_eml(const MessageFields& fields);

// One attachment whose bytes are read a block at a time (an empty block
// ends them; an error text stops the message).
struct StreamedAttachment {
  std::string file_name;
  std::function<std::expected<std::vector<std::uint8_t>, std::string>()> next;
};
// Takes the next piece of a message; an error text stops the writing.
using EmlSink = std::function<std::expected<void, std::string>(std::string_view piece)>;
// The same, handed the writer's own buffer: the sink may keep the piece's
// bytes by swapping in a buffer of its own, which the writer empties and
// fills next (no copy of a piece the sink takes as it is).
using EmlBufferSink = std::function<std::expected<void, std::string>(std::string& piece)>;
// The canonical EML pushed a piece at a time: the head, then each
// attachment's name and bytes in any blocks, then the end. The bytes are
// those of write_eml; what is handed to the sink is bounded in size.
class EmlStreamWriter {
 public:
  explicit EmlStreamWriter(EmlSink sink);
  // (The tag keeps a lambda taking a string_view from meaning either.)
  struct TakesBuffers {};
  EmlStreamWriter(EmlBufferSink sink, TakesBuffers);
  std::expected<void, std::string> head(const MessageFields& fields, bool with_attachments);
  std::expected<void, std::string> begin_attachment(std::string_view file_name);
  std::expected<void, std::string> bytes(std::span<const std::uint8_t> data);
  std::expected<void, std::string> end_attachment();
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> flush_if_full();
  EmlBufferSink sink_;
  std::string out_;
  std::vector<std::uint8_t> carry_;  // fewer than one line's bytes
  bool with_attachments_ = false;
};
// The same bytes as write_eml with these attachments (`fields.attachments`
// is not read), handed to `sink` in pieces of bounded size, so an
// attachment of any size is never held whole.
std::expected<void, std::string> write_eml_streamed(const MessageFields& fields,
                                                    std::span<StreamedAttachment> attachments,
                                                    const EmlSink& sink);
// The same pieces handed to a sink that may take each buffer.
std::expected<void, std::string> write_eml_streamed_buffers(const MessageFields& fields,
                                                            std::span<StreamedAttachment> attachments,
                                                            EmlBufferSink sink);

// The same canonical EML pulled a piece at a time, in the shape of an
// attachment's blocks, so an attached message can be written or hashed as
// its .eml part with none of its own attachments held whole: the head,
// then attachment i's bytes as `open(i)` hands them (opened only when its
// turn comes), then the end. Each call gives the next piece, of bounded
// size; an empty piece once everything was given. An error (an attachment
// that did not open or read) is given again on every later call.
class EmlPullStream {
 public:
  using Blocks = std::function<std::expected<std::vector<std::uint8_t>, std::string>()>;
  using Opener = std::function<std::expected<Blocks, std::string>(std::size_t index)>;
  EmlPullStream(ExportMessage message, std::vector<std::string> attachment_names, Opener open);
  EmlPullStream(const EmlPullStream&) = delete;
  EmlPullStream& operator=(const EmlPullStream&) = delete;
  std::expected<std::vector<std::uint8_t>, std::string> next();

 private:
  std::expected<void, std::string> step();
  ExportMessage message_;
  std::vector<std::string> names_;
  Opener open_;
  std::string pending_;
  EmlStreamWriter writer_;
  std::optional<Blocks> blocks_;
  std::optional<std::string> error_;
  std::size_t at_ = 0;
  bool headed_ = false, done_ = false;
};

// Serialises a gathered message with the given attachments (none: no
// multipart/mixed wrapper).
EmlSerialization serialize_export_message(ExportMessage message, std::span<const ExportAttachment> attachments);

// gather_export_message, then serialize_export_message.
EmlSerialization message_to_eml(const MessagePropertySource& props, std::span<const ExportAttachment> attachments);

// Writer steps, public for the writers that share them.
std::string quoted_printable(std::string_view text);
std::string mime_boundary(std::string_view tag);
std::string_view attachment_media_type(std::string_view file_name);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Base64 without line breaks written at `dst` (base64_size(bytes.size())
// characters); returns the end.
std::size_t base64_size(std::size_t bytes);
char* base64_encode_into(char* dst, std::span<const std::uint8_t> bytes);
// The Date header value ("Thu, 1 Jan 1970 00:00:01 +0000"), empty when the
// time is before 1970-01-01 00:00:01 or past year 9999.
std::string rfc2822_date(std::int64_t filetime);
std::string utc_date_text(std::int64_t filetime);  // "%Y-%m-%dT%H:%M:%SZ" or empty

}  // namespace halvoren::bodies
