#pragma once
// The body of a message from its three body properties (PR_BODY, PR_HTML,
// PR_RTF_COMPRESSED), shared by the reading pane, reports, searches and
// exports so that every one of them sees the same body.
#include <optional>
#include <string>
#include <string_view>

#include "src/bodies/compressed_rtf.hpp"
#include "src/bodies/properties.hpp"
#include "src/bodies/rtf_text.hpp"

namespace halvoren::bodies {

inline constexpr std::size_t kRenderedBodyWidth = 96;

struct RenderedBody {
  std::string text;
  std::string source_label;  // "HTML (rendered to text)" or "RTF (rendered to text)"
};

// The HTML body: PR_HTML as text or as bytes in PR_INTERNET_CPID, else the
// HTML inside PR_RTF_COMPRESSED, else PR_BODY when it looks like HTML.
std::string message_html_body(const MessagePropertySource& props);

// The RTF body together with what was wrong with its stored stream, and
// what the body choice, the HTML body and the diagnostics need of it, so
// one decode serves them all.
struct RtfBodyRead {
  std::optional<RtfBody> body;                 // none: nothing readable
  std::optional<RtfStreamError> stream_error;  // the strict check's finding
  std::optional<LzfuError> decode_error;       // the stream could not be read at all
  bool decompressed = false;                   // PR_RTF_COMPRESSED decompressed (strictly or leniently)
  std::size_t rtf_bytes = 0;                   // the decompressed RTF's size
  RtfBody extracted;                           // what extraction gave, readable or not
  // Decompressed RTF with no literal text in it (only white space, or an
  // encapsulated HTML document that shows no text): an empty body, not one
  // that could not be decoded.
  bool empty = false;
  std::optional<RenderedBody> rendered;  // the text and label when it is not blank
  std::string probe;                     // describe_rtf_decode's outline when extraction gave nothing
};

// Reads PR_RTF_COMPRESSED: the stream is checked (sizes, CRC, end marker);
// a stream that fails the check is still decoded leniently so its text is
// not lost, and the finding is kept for the body diagnostics.
RtfBodyRead read_rtf_body(const MessagePropertySource& props);

// The RTF body as extraction gives it; none when PR_RTF_COMPRESSED is
// missing, not bytes, does not decompress, or holds nothing readable.
std::optional<RtfBody> rtf_body_text(const MessagePropertySource& props);

// The RTF body rendered to text with the label of what was used.
std::optional<RenderedBody> rendered_body_text(const MessagePropertySource& props);
// The HTML body with the RTF already read (read_rtf_body of the same props).
std::string message_html_body(const MessagePropertySource& props, const RtfBodyRead& rtf);

// The same operation for the reading pane's message: one implementation, so
// both give identical results for the same properties.
inline std::optional<RenderedBody> preview_body_text(const MessagePropertySource& props) {
  return rendered_body_text(props);
}

// Only Unicode white space (or nothing).
bool is_blank_text(std::string_view text);

// True when the text starts like an HTML document.
bool looks_like_html(std::string_view text);

}  // namespace halvoren::bodies
