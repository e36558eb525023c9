/*
 * Turns a gathered list of report messages into one output file, with write_report_files as the
 * way in. The PDF route hands the list to the PDF writer through a small one-pass source. The CSV
 * and JSON routes first fill in attachment sizes and hashes in the list itself, then build the
 * whole text in memory and write it in one atomic step. The text builders only read the entries,
 * so the hashes must be resolved before they run.
 */
#include "src/features/report/core/companions.hpp"

#include <fmt/format.h>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/report/report_message.hpp"

namespace halvoren::report_feature {

namespace {

using report::ReportAttachmentKind;
using report::ReportMessage;
using report::ReportRecipient;

// A preamble value on its own line: CR and LF are written as \r and \n so
// a value can never start a line of its own.
std::string preamble_value(std::string_view v) {
  // A value of a, LF, b comes out as the four characters a, \, n, b, still on its preamble line.
  std::string out;
  for (char c : v) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Empty text skips the CSV quoting, so the field is simply nothing between two commas.
std::string cell(std::string_view text) { return text.empty() ? std::string() : platform::csv_field(text); }

// The list is joined first and quoted once at the end, so all recipients share one field.
std::string recipients_cell(const std::vector<ReportRecipient>& list) {
  std::string out;
  for (const auto& r : list) {
    if (!out.empty()) out += "; ";
    out += r.name + " <" + r.email + ">";
  }
  return cell(out);
}

// Each kind appends some fixed text, so `out` is non-empty after the first entry and the separator
// test holds even for blank names. A 12-byte a.txt reads "a.txt (12 bytes, sha256 ...)".
std::string attachments_cell(const std::vector<report::ReportAttachment>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += "; ";
    switch (a.kind) {
      case ReportAttachmentKind::File:
      case ReportAttachmentKind::Message: out += fmt::format("{} ({} bytes, sha256 {})", a.name, a.size, a.sha256); break;
      case ReportAttachmentKind::Link: out += fmt::format("{} (link: {})", a.name, a.target); break;
      case ReportAttachmentKind::Unreadable: out += fmt::format("{} (unreadable)", a.name); break;
    }
  }
  return cell(out);
}

// The comma depends on what is already written, not on an index, so an empty first part would get
// no comma after it. Parts are expected to be whole JSON values.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Adds the surrounding quotes itself, so callers must not write their own.
std::string q(std::string_view text) { return "\"" + report::json_escape(text) + "\""; }

}  // namespace

std::string report_csv_text(const std::vector<ReportMessage>& messages, const report::ReportContext& ctx) {
  std::string out = "# Halvoren Zaruderor PST Viewer report\n";
  out += "# product_version=" + preamble_value(ctx.version) + "\n";
  out += "# session_id=" + preamble_value(ctx.session_id) + "\n";
  out += "# source_path=" + preamble_value(ctx.source_path.string()) + "\n";
  if (ctx.source_sha256) out += "# source_sha256=" + preamble_value(*ctx.source_sha256) + "\n";
  // These 12 names must stay in step with the 12 placeholders and arguments in the row below; Bcc
  // and attachments come after the excerpt.
  out += "node_id,subject,sender_name,sender_email,date,recipients_to,recipients_cc,message_id,sha256,body_excerpt,"
         "recipients_bcc,attachments\n";
  for (const ReportMessage& m : messages) {
    // substr counts bytes, so a plain cut at 500 could split a multi-byte character; the length
    // comes from the UTF-8 helper instead.
    const std::string excerpt = m.body_text.substr(0, uicore::utf8_prefix_bytes(m.body_text, 500));
    out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{}\n", m.node_id, cell(m.subject), cell(m.sender_name),
                       cell(m.sender_email), cell(m.date), recipients_cell(m.to), recipients_cell(m.cc),
                       cell(m.message_id.value_or("")), cell(m.sha256), cell(excerpt), recipients_cell(m.bcc),
                       attachments_cell(m.attachments));
  }
  return out;
}

std::string report_json_text(const std::vector<ReportMessage>& messages, const report::ReportContext& ctx) {
  std::string out = "{\n";
  out += "  \"schema\": " + q(kReportSchema) + ",\n";
  out += "  \"product_version\": \"" + ctx.version + "\",\n";
  out += "  \"session_id\": " + q(ctx.session_id) + ",\n";
  out += "  \"source_path\": " + q(ctx.source_path.string()) + ",\n";
  if (ctx.source_sha256) out += "  \"source_sha256\": " + q(*ctx.source_sha256) + ",\n";
  out += "  \"messages\": [\n";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ReportMessage& m = messages[i];
    out += "    {\n";
    out += fmt::format("      \"node_id\": {},\n", m.node_id);
    out += "      \"subject\": " + q(m.subject) + ",\n";
    out += "      \"from\": {\"name\": " + q(m.sender_name) + ", \"email\": " + q(m.sender_email) + "},\n";
    out += "      \"date\": " + q(m.date) + ",\n";
    out += "      \"to\": [" + joined(report::recipient_json(m.to)) + "],\n";
    out += "      \"cc\": [" + joined(report::recipient_json(m.cc)) + "],\n";
    out += "      \"bcc\": [" + joined(report::recipient_json(m.bcc)) + "],\n";
    out += "      \"attachments\": [" + joined(report::attachment_json(m.attachments)) + "],\n";
    // An absent id drops the member here, while the CSV leaves its cell empty. Optional members
    // carry their own comma, and body_text always closes the object without one.
    if (m.message_id) out += "      \"message_id\": " + q(*m.message_id) + ",\n";
    out += "      \"sha256\": " + q(m.sha256) + ",\n";
    // The member appears only when full headers were asked for; missing or blank headers then give
    // null, not an empty string.
    if (ctx.full_headers) {
      const std::string_view h = m.raw_headers ? uicore::trim_unicode(*m.raw_headers) : std::string_view();
      out += "      \"raw_headers\": " + (h.empty() ? std::string("null") : q(h)) + ",\n";
    }
    out += "      \"body_text\": " + q(m.body_text) + "\n";
    // Only the last message goes without a comma: of three, indexes 0 and 1 get one and index 2
    // does not.
    out += i + 1 < messages.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}\n";
  return out;
}

void resolve_attachment_hashes(std::vector<ReportMessage>& messages) {
  for (auto& m : messages)
    for (auto& a : m.attachments) {
      // Links and unreadable entries have no bytes to hash.
      if (a.kind != ReportAttachmentKind::File && a.kind != ReportAttachmentKind::Message) continue;
      // An entry with no opener that already has its hash is kept. One with an opener is read even
      // if a hash is present, so calling this again reads it again.
      if (!a.open && !a.sha256.empty()) continue;
      auto read = report::read_attachment_bytes(a, {});
      if (!read) {
        // Replaces the whole entry, keeping just its name and the reason; one failed attachment
        // does not stop the others.
        a = report::unreadable_attachment_entry(a.name, read.error().text);
        continue;
      }
      a.size = read->size;
      a.sha256 = read->sha256;
    }
}

std::expected<void, std::string> write_report_files(std::vector<ReportMessage>& messages,
                                                    const report::ReportContext& context, ReportFormat format,
                                                    const std::filesystem::path& path,
                                                    const report::ReportSections& sections) {
  switch (format) {
    case ReportFormat::Pdf: {
      // The prepared list as the writer's source.
      struct Prepared : report::ReportMessageSource {
        // Held by reference, and next() returns pointers into it, so the list must stay alive and
        // unchanged while the PDF is written. For two messages next() gives the first, the second,
        // then null.
        const std::vector<ReportMessage>& list;
        std::size_t at = 0;
        explicit Prepared(const std::vector<ReportMessage>& l) : list(l) {}
        std::optional<std::uint64_t> total() const override { return list.size(); }
        const ReportMessage* next() override { return at < list.size() ? &list[at++] : nullptr; }
      } source(messages);
      return report::write_report_pdf(source, path, context, sections);
    }
    case ReportFormat::Csv:
      resolve_attachment_hashes(messages);
      return platform::write_file_atomic(path, report_csv_text(messages, context));
    case ReportFormat::Json:
      resolve_attachment_hashes(messages);
      return platform::write_file_atomic(path, report_json_text(messages, context));
    // Falls out of the switch to the error below, with nothing written.
    case ReportFormat::AllFormats: break;
  }
  return std::unexpected(std::string("internal error: AllFormats reaches the writer only expanded"));
}

}  // namespace halvoren::report_feature
