#include "src/loose/model.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace halvoren::loose {

std::string_view kind_label(LooseMessageKind kind) {
  switch (kind) {
    case LooseMessageKind::Msg: return "MSG";
    case LooseMessageKind::Eml: return "EML";
    case LooseMessageKind::Olm: return "OLM";
  }
  return "MSG";
}

std::string loose_note_value(const LooseNote& note, std::string_view name) {
  for (const auto& [k, v] : note.values)
    if (k == name) return v;
  return {};
}

bool is_attachment_note(const LooseNote& note) {
  return note.kind == LooseNoteKind::AttachmentDataMissing || note.kind == LooseNoteKind::AttachmentDataEmpty ||
         note.kind == LooseNoteKind::AttachmentIncomplete;
}

std::int64_t unix_to_filetime(std::int64_t t) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  __int128 v = (static_cast<__int128>(t) + 11644473600LL) * 10000000LL;
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

namespace {

// Decodes one code point at i (advancing i); invalid bytes give U+FFFD.
UChar32 next_cp(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!u_hasBinaryProperty(next_cp(s, j), UCHAR_WHITE_SPACE)) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    int32_t idx = static_cast<int32_t>(e);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(b), idx, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    e = static_cast<std::size_t>(idx);
  }
  return s.substr(b, e - b);
}

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::string lower_unicode(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool looks_like_html(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (next_cp(text, j) != 0xFEFF) break;
    i = j;
  }
  while (i < text.size()) {
    std::size_t j = i;
    if (!u_hasBinaryProperty(next_cp(text, j), UCHAR_WHITE_SPACE)) break;
    i = j;
  }
  // The first 4096 characters, ASCII letters lower-cased.
  std::string head;
  std::size_t chars = 0;
  std::size_t k = i;
  while (k < text.size() && chars < 4096) {
    std::size_t start = k;
    next_cp(text, k);
    for (std::size_t m = start; m < k; ++m) {
      char c = text[m];
      head.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    ++chars;
  }
  if (head.empty()) return false;
  for (std::string_view p : {"<!doctype html", "<html", "<head", "<body"})
    if (head.starts_with(p)) return true;
  return head[0] == '<' && (head.contains("<html") || head.contains("<body"));
}

void promote_html_text_body(std::optional<std::string>& text_body,
                            std::optional<std::string>& html_body) {
  if (!text_body || !looks_like_html(*text_body)) return;
  std::string taken = std::move(*text_body);
  text_body.reset();
  if (!html_body || is_blank(*html_body)) html_body = std::move(taken);
}

void sort_attachments_by_name(std::vector<LooseAttachment>& attachments) {
  if (attachments.size() < 2) return;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(attachments.size());
  for (std::size_t i = 0; i < attachments.size(); ++i) keys.emplace_back(lower_unicode(attachments[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LooseAttachment> sorted;
  sorted.reserve(attachments.size());
  for (auto& k : keys) sorted.push_back(std::move(attachments[k.second]));
  attachments = std::move(sorted);
}

}  // namespace halvoren::loose
