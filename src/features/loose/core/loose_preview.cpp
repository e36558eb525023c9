/*
 * Derives the preview's labels and body view from parsed data, and keeps the chosen view in two
 * session flags that a fallback to Text leaves alone, so the choice returns with the next message
 * that has HTML.
 */
#include "src/features/loose/core/loose_preview.hpp"

#include "lib/platform/utf.hpp"

namespace halvoren::loose {

std::string loose_attachment_display_name(const LooseAttachment& a) {
  if (a.is_message && !a.name.ends_with(".msg")) return a.name + " [embedded message]";
  return a.name;
}

std::string loose_folder_label(const LooseSession& s) {
  if (s.single) {
    const std::string last = s.single->path.filename().string();
    if (last.empty() || !platform::is_valid_utf8(last)) return "(message)";
    return last;
  }
  if (s.folder) return platform::sanitize_utf8(s.folder->root.string());
  return {};
}

PreviewBodyView stored_body_view(const LooseSession& s) {
  // Raw wins if both flags are set; set_body_view sets at most one of them.
  if (s.raw_source_mode) return PreviewBodyView::Raw;
  return s.formatted_mode ? PreviewBodyView::Formatted : PreviewBodyView::Text;
}

void set_body_view(LooseSession& s, PreviewBodyView view) {
  s.raw_source_mode = view == PreviewBodyView::Raw;
  s.formatted_mode = view == PreviewBodyView::Formatted;
}

bool has_formatted_body(const ParsedEmail& m) {
  if (!m.html_body) return false;
  // An HTML body of white space alone, such as a single line break, counts as no body.
  return m.html_body->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

PreviewBodyView effective_body_view(PreviewBodyView stored, const ParsedEmail& m) {
  if (stored == PreviewBodyView::Formatted && !has_formatted_body(m)) return PreviewBodyView::Text;
  return stored;
}

}  // namespace halvoren::loose
