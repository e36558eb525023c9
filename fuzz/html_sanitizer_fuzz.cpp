// An HTML body from outside bytes through the reading pane's allow-list
// sanitiser: the safe tree, its serialised form and the blocks the HTML
// view draws. The safe tree must hold no active element, no link with a
// script or data target, and no deeper nesting than its bound.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/evidence/message/html_view.hpp"

namespace {
using halvoren::reading_pane::SafeNode;

bool dangerous_target(const std::string& href) {
  std::string scheme;
  for (unsigned char c : href) {
    if (c <= 0x20 && scheme.empty()) continue;  // leading blanks and controls
    if (c == ':') return scheme == "javascript" || scheme == "vbscript" || scheme == "data";
    if (c == '/' || c == '?' || c == '#') return false;
    if (c > 0x20) scheme += static_cast<char>(std::tolower(c));
  }
  return false;  // no scheme: a relative target
}

void check(const SafeNode& n, std::size_t depth) {
  if (depth > halvoren::reading_pane::kMaxSafeDepth + 2) std::abort();
  for (const char* bad : {"script", "style", "iframe", "object", "embed", "link", "meta", "base", "form", "svg"}) {
    if (n.name == bad) std::abort();
  }
  if (n.href && dangerous_target(*n.href)) std::abort();
  for (const auto& c : n.children) check(c, depth + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::reading_pane;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  auto root = sanitize_html_document(html);
  if (!root) return 0;
  check(*root, 0);
  (void)serialize_safe_html(*root);
  (void)html_blocks(*root);
  return 0;
}
