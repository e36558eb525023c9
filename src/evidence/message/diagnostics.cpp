/*
 * Builds plain-text reports on how a message's body was found, giving the types and sizes of its
 * properties in place of their values. The one-argument body_diagnostics_report reads the RTF body
 * and chooses a body, then passes both to the longer overload, which decodes nothing itself and
 * describes the results it is given. open_failure_report stands in when the message could not be
 * opened.
 */
#include "src/evidence/message/diagnostics.hpp"

#include <fmt/format.h>

#include "src/bodies/compressed_rtf.hpp"
#include "src/bodies/rtf_text.hpp"
#include "src/evidence/message/message.hpp"

namespace halvoren::reading_pane {
namespace {

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is C3 A9: C3 counts and
  // A9 does not, giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string header() {
  return fmt::format("Halvoren PST/OST Viewer - message diagnostics (no email content)\nviewer version: {}\n\n",
                     kViewerVersion);
}

}  // namespace

std::string describe_body_property(const bodies::MessagePropertySource& props, std::uint16_t id,
                                   std::string_view name) {
  const auto* v = props.find(id);
  if (!v) return fmt::format("  {} (0x{:04X}): absent\n", name, id);
  std::string desc;
  switch (v->kind) {
    case bodies::MessagePropertyKind::Integer32: desc = "int32"; break;
    // The store hands every string over as UTF-8; it is counted in characters.
    case bodies::MessagePropertyKind::Text: desc = fmt::format("unicode, {} chars", utf8_chars(v->text)); break;
    case bodies::MessagePropertyKind::Time: desc = "time"; break;
    case bodies::MessagePropertyKind::Bytes: desc = fmt::format("binary, {} bytes", v->bytes.size()); break;
    default: desc = "present"; break;
  }
  return fmt::format("  {} (0x{:04X}): {}\n", name, id, desc);
}

std::string body_diagnostics_report(const bodies::MessagePropertySource& props) {
  // Read once and shared, so the choice and the report describe the same decode.
  const bodies::RtfBodyRead rtf = bodies::read_rtf_body(props);
  return body_diagnostics_report(props, rtf, choose_body(props, rtf));
}

std::string body_diagnostics_report(const bodies::MessagePropertySource& props, const bodies::RtfBodyRead& rtf,
                                    const BodyChoice& choice) {
  namespace bp = bodies::prop;
  std::string r = header();
  r += "BODY PROPERTIES:\n";
  r += describe_body_property(props, bp::kBody, "PR_BODY");
  r += describe_body_property(props, bp::kHtml, "PR_BODY_HTML");
  r += describe_body_property(props, bp::kRtfCompressed, "PR_RTF_COMPRESSED");
  r += describe_body_property(props, bp::kInternetCodepage, "PR_INTERNET_CPID");
  r += describe_body_property(props, prop::kMessageClass, "PR_MESSAGE_CLASS");
  if (const auto* blob = props.bytes(bp::kRtfCompressed)) {
    r += "\nRTF DECODE (PR_RTF_COMPRESSED):\n";
    r += fmt::format("  on-disk blob: {} bytes\n", blob->size());
    // The magic is bytes 8 to 11, so a shorter blob gets no magic line and the loop never reads
    // past its end.
    if (blob->size() >= 12) {
      std::string sig;
      for (std::size_t i = 8; i < 12; ++i) {
        const std::uint8_t b = (*blob)[i];
        // Spaces, control bytes and bytes above 126 become dots, which keeps the report line
        // intact.
        sig += (b >= 33 && b <= 126) ? static_cast<char>(b) : '.';
      }
      r += fmt::format("  container magic: '{}'  (LZFu=compressed, MELA=uncompressed)\n", sig);
    }
    // When there is neither a decompressed body nor a decode error, the section ends after the
    // lines above.
    if (rtf.decompressed) {
      const bodies::RtfBody& body = rtf.extracted;
      const bool html = body.html.has_value();
      // HTML that is present but empty still counts as HTML, so the length is 0 even if the plain
      // text has content.
      const std::size_t m = utf8_chars(html ? *body.html : body.text);
      r += fmt::format("  decompress: OK ({} bytes RTF)\n", rtf.rtf_bytes);
      r += fmt::format("  body kind : {}\n", html ? "encapsulated-HTML" : "plain-RTF");
      r += fmt::format("  rendered  : {} chars\n", m);
      // Decompression worked but gave no body, so the probe is added to show the RTF's structure.
      if (m == 0) {
        r += "  >>> decode produced EMPTY output - de-encapsulation gap <<<\n";
        r += "\nRTF STRUCTURE PROBE (no body content - literal text shown as [Nc]):\n";
        r += rtf.probe;
      }
    } else if (rtf.decode_error) {
      r += fmt::format("  decompress: FAILED - {}\n", bodies::lzfu_error_text(*rtf.decode_error));
      r += "  >>> this is why the body is blank <<<\n";
    }
  }
  // These lines come from the choice passed in, so the length can differ from the rendered RTF's.
  r += "\nEXTRACTOR RESULT:\n";
  r += fmt::format("  label      : {}\n", choice.kind);
  r += fmt::format("  body length: {} chars\n", utf8_chars(choice.text));
  return r;
}

std::string open_failure_report(std::string_view error) {
  return fmt::format(
      "Halvoren PST/OST Viewer - message diagnostics (no email content)\nviewer version: {}\n\nopen_message FAILED: "
      "{}\nThe message sub-node tree (body / attachments / recipients) is missing or unreadable, so no body "
      "properties could be read.\n",
      kViewerVersion, error);
}

}  // namespace halvoren::reading_pane
