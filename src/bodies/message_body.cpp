#include "src/bodies/message_body.hpp"

#include <unicode/uchar.h>

#include "src/bodies/codepage.hpp"
#include "src/bodies/html_text.hpp"
#include "src/bodies/text_util.hpp"

namespace halvoren::bodies {

RtfBodyRead read_rtf_body(const MessagePropertySource& props) {
  RtfBodyRead read;
  const std::vector<std::uint8_t>* blob = props.bytes(prop::kRtfCompressed);
  if (blob == nullptr) return read;
  std::vector<std::uint8_t> rtf;
  auto checked = decompress_rtf_checked(*blob);
  if (checked) {
    rtf = std::move(*checked);
  } else {
    read.stream_error = checked.error();
    auto lenient = decompress_rtf(*blob);
    if (!lenient) {
      read.decode_error = lenient.error();
      return read;
    }
    rtf = std::move(*lenient);
  }
  read.decompressed = true;
  read.rtf_bytes = rtf.size();
  RtfDecode decode(rtf);
  RtfBody body = extract_rtf_body(decode);
  read.extracted = body;
  if (body.html) {
    std::string text = html_to_text(*body.html, kRenderedBodyWidth);
    if (!is_blank_text(text)) read.rendered = RenderedBody{std::move(text), "HTML (rendered to text)"};
    else read.empty = true;
  } else if (!is_blank_text(body.text)) {
    read.rendered = RenderedBody{body.text, "RTF (rendered to text)"};
  } else {
    // Nothing came out: empty when the tokenizer found no literal text,
    // undecodable when what it found was not readable.
    read.empty = is_blank_text(decode.plain_mode());
  }
  if ((body.html ? body.html->empty() : body.text.empty())) read.probe = describe_rtf_decode(decode);
  if (body.html || !body.text.empty()) read.body = std::move(body);
  return read;
}

std::optional<RtfBody> rtf_body_text(const MessagePropertySource& props) {
  return read_rtf_body(props).body;
}

std::string message_html_body(const MessagePropertySource& props) {
  if (props.text(prop::kHtml) || props.bytes(prop::kHtml)) return message_html_body(props, RtfBodyRead{});
  return message_html_body(props, read_rtf_body(props));
}

std::string message_html_body(const MessagePropertySource& props, const RtfBodyRead& read) {
  if (const std::string* html = props.text(prop::kHtml)) return *html;
  if (const std::vector<std::uint8_t>* bytes = props.bytes(prop::kHtml)) {
    std::uint32_t code_page = 65001;
    const MessageProperty* cpid = props.find(prop::kInternetCodepage);
    if (cpid != nullptr && cpid->kind == MessagePropertyKind::Integer32) {
      code_page = static_cast<std::uint32_t>(cpid->integer);
    }
    return decode_codepage_text(*bytes, code_page);
  }
  if (read.body && read.body->html) return *read.body->html;
  if (const std::string* body = props.text(prop::kBody); body && looks_like_html(*body)) return *body;
  return std::string();
}

std::optional<RenderedBody> rendered_body_text(const MessagePropertySource& props) {
  auto rtf = rtf_body_text(props);
  if (!rtf) return std::nullopt;
  if (rtf->html) return RenderedBody{html_to_text(*rtf->html, kRenderedBodyWidth), "HTML (rendered to text)"};
  if (!rtf->text.empty()) return RenderedBody{rtf->text, "RTF (rendered to text)"};
  return std::nullopt;
}

bool is_blank_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = utf8_next(text, i);
    if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

bool looks_like_html(std::string_view text) {
  std::size_t i = 0;
  // Byte-order marks, then Unicode white space.
  while (i < text.size()) {
    std::size_t j = i;
    if (utf8_next(text, j) != 0xFEFF) break;
    i = j;
  }
  while (i < text.size()) {
    std::size_t j = i;
    const char32_t cp = utf8_next(text, j);
    if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)) break;
    i = j;
  }
  std::size_t end = i;
  for (int n = 0; n < 4096 && end < text.size(); ++n) utf8_next(text, end);
  const std::string prefix = ascii_lower(text.substr(i, end - i));
  for (std::string_view start : {"<!doctype html", "<html", "<head", "<body"}) {
    if (prefix.starts_with(start)) return true;
  }
  if (!prefix.empty() && prefix.front() == '<' &&
      (prefix.find("<body") != std::string::npos || prefix.find("<html") != std::string::npos)) {
    return true;
  }
  return false;
}

}  // namespace halvoren::bodies
