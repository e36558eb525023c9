/*
 * Parses an HTML body with gumbo, copies it into a tree of SafeNodes that holds only allowed
 * elements, and flattens that tree into drawable blocks. sanitize_node builds the tree recursively
 * and drops or unwraps what is not listed, so later stages need no filtering of their own. From
 * the tree, serialize_safe_html writes HTML text, while html_blocks runs a Walker that gathers
 * text runs and turns them into a block at each paragraph boundary. cached_html_document keeps
 * recent trees per thread; prepare_html runs the path from parse to blocks without that cache.
 * Trees and blocks own their strings, so neither refers to the gumbo output or the input.
 */
#include "src/evidence/message/html_view.hpp"

#include "lib/integrity/hashing.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>

#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/bodies/html_text.hpp"
#include "src/loose/model.hpp"

namespace halvoren::reading_pane {
namespace {

// An element that is not listed here loses its tag but keeps its children, so adding a name
// changes structure and formatting, not which text is shown. The names must be lower case, because
// element_name returns them that way and the comparison is exact.
constexpr std::array<std::string_view, 50> kAllowed{
    "p",      "br",     "hr",   "div",  "span", "h1",   "h2",         "h3",    "h4",    "h5",
    "h6",     "b",      "strong", "i",  "em",   "u",    "ins",        "s",     "strike", "del",
    "sub",    "sup",    "small", "mark", "code", "pre",  "kbd",        "samp",  "ul",    "ol",
    "li",     "dl",     "dt",   "dd",   "blockquote", "q", "cite",    "a",     "img",   "table",
    "thead",  "tbody",  "tfoot", "tr",  "td",   "th",   "caption",    "col",   "colgroup", "font"};

// Removed together with everything inside them.
constexpr std::array<std::string_view, 2> kDropWithContent{"script", "style"};

// A hover text longer than this is cut: attribute values are evidence text
// of any size, a tooltip is not the place for megabytes.
constexpr std::size_t kHoverLimit = 2048;

// Only A to Z change; bytes of multi-byte UTF-8 characters stay as they are and the result does
// not depend on the locale. The length is kept, so an offset found in the copy also fits the
// original.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// For a tag gumbo knows, the view points at gumbo's own name table; for an unknown one it points
// into `storage`, which the caller must keep alive and unchanged as long as it uses the name.
std::string_view element_name(const GumboElement& e, std::string& storage) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  // Narrows the piece from the whole tag text, such as "<o:p class=x>", to the bare name "o:p".
  gumbo_tag_from_original_text(&piece);
  storage = ascii_lower(std::string_view(piece.data, piece.length));
  return storage;
}

// The first match wins. An attribute that is present but empty gives an empty string, which
// callers can tell from nullopt for an absent one.
std::optional<std::string> attribute(const GumboElement& e, std::string_view name) {
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (ascii_lower(a->name) == name) return std::string(a->value);
  }
  return std::nullopt;
}

// The URL's scheme, lower-cased: what stands before the first ":" when no
// "/", "?" or "#" comes earlier (ASCII control characters and spaces
// trimmed at the front, tabs and line breaks inside ignored, as a browser
// reads it); empty for a relative reference. Anything odd before the colon
// still counts as a scheme, so it is never taken for a harmless relative
// reference.
std::string url_scheme(std::string_view url) {
  // Tabs and line breaks go first, so a scheme split by them is still recognised: "java\nscript:x"
  // gives "javascript", which allowed_url then refuses.
  std::string cleaned;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::size_t b = 0;
  while (b < cleaned.size() && static_cast<unsigned char>(cleaned[b]) <= 0x20) ++b;
  std::string_view v = std::string_view(cleaned).substr(b);
  // The first of these four characters decides. "a/b:c" stops at "/" and counts as relative, while
  // "mailto:x" stops at ":" and gives "mailto".
  const auto stop = v.find_first_of(":/?#");
  if (stop == std::string_view::npos || v[stop] != ':') return {};
  // A URL that starts with ":" returns ":" rather than an empty string, since empty means relative
  // and would pass allowed_url.
  return stop == 0 ? std::string(":") : ascii_lower(v.substr(0, stop));
}

// A relative reference passes as well as the three listed schemes. The target is kept only as
// text, for the hover text and the serialised HTML.
bool allowed_url(std::string_view url) {
  const std::string scheme = url_scheme(url);
  return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto";
}

struct ImageInfo {
  SafeNode::ImageSource kind = SafeNode::ImageSource::None;
  std::string host;
};

// Decides what the placeholder may say about an image from its source text alone. The prefixes
// with a case of their own are tested before the general scheme check, which would otherwise turn
// http, cid and data sources into None.
ImageInfo classify_image(std::string_view source, std::string_view alt) {
  const std::string_view s = loose::trim_unicode(source);
  if (s.empty()) return {};
  const std::string lower = ascii_lower(s);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    std::string_view rest = s.substr(s.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the user part, so a name placed before it is never shown as the host. The
    // port can only be cut afterwards, because the user part may itself contain a colon.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    return {SafeNode::ImageSource::Remote, std::string(rest.substr(0, 255))};
  }
  if (lower.starts_with("cid:")) {
    const std::string_view name = loose::trim_unicode(alt);
    // `host` carries the display name here: the alt text if it is not blank, otherwise what
    // follows "cid:". It is limited to 255 bytes, like a remote host.
    return {SafeNode::ImageSource::Inline, std::string((name.empty() ? s.substr(4) : name).substr(0, 255))};
  }
  if (lower.starts_with("data:")) return {SafeNode::ImageSource::Embedded, {}};
  if (!url_scheme(s).empty()) return {};  // any other scheme: the source is dropped
  return {SafeNode::ImageSource::Relative, {}};
}

// `host` means the host for a remote image and the display name for an inline one; the other kinds
// ignore it.
std::string placeholder_for(SafeNode::ImageSource kind, std::string_view host) {
  switch (kind) {
    case SafeNode::ImageSource::Remote:
      return uicore::translate_fill("[blocked remote image: {host}]",
                                    {{"host", host.empty() ? std::string(uicore::translate("unknown host"))
                                                           : std::string(host)}});
    case SafeNode::ImageSource::Relative: return std::string(uicore::translate("[blocked image]"));
    case SafeNode::ImageSource::Inline: return uicore::translate_fill("[inline image: {name}]", {{"name", std::string(host)}});
    case SafeNode::ImageSource::Embedded: return std::string(uicore::translate("[blocked embedded image]"));
    case SafeNode::ImageSource::None: break;
  }
  return "[image]";
}

// Declared ahead because sanitize_node and sanitize_children call each other.
void sanitize_children(const GumboVector& children, SafeNode& into, std::size_t depth);

// Appends what survives of `node` to `into`, which may be no node, one node, or several when an
// element is unwrapped. `depth` counts the enclosing elements, including those that were
// unwrapped.
void sanitize_node(const GumboNode* node, SafeNode& into, std::size_t depth) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: {
      SafeNode t;
      // The name stays empty, which is what marks a text node for serialize_into and the Walker.
      // The text is stored unescaped; escaping happens only when HTML is written.
      t.text = node->v.text.text;
      into.children.push_back(std::move(t));
      return;
    }
    case GUMBO_NODE_COMMENT: return;  // comments are stripped
    case GUMBO_NODE_DOCUMENT: sanitize_children(node->v.document.children, into, depth); return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: break;
  }
  const GumboElement& e = node->v.element;
  std::string storage;
  const std::string_view name = element_name(e, storage);
  // This has to come before the allow-list test: unwrapping a script or style element would turn
  // its source into visible text.
  if (std::find(kDropWithContent.begin(), kDropWithContent.end(), name) != kDropWithContent.end()) return;
  // Deeper than the bound: the rest of this branch is not shown.
  if (depth >= kMaxSafeDepth) return;
  // Elements of other namespaces (svg, math) and templates are not allowed;
  // their text stays as if they were spans, like any other unknown element.
  const bool allowed = e.tag_namespace == GUMBO_NAMESPACE_HTML && node->type == GUMBO_NODE_ELEMENT &&
                       std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
  if (!allowed) {
    // The children go straight into the parent, so "<x>a<b>c</b></x>" leaves "a" and a "b"
    // element. The depth still grows, otherwise a long chain of unknown elements would escape the
    // bound on recursion.
    sanitize_children(e.children, into, depth + 1);
    return;
  }
  SafeNode el;
  el.name = std::string(name);
  if (name == "a") {
    // A refused target leaves href unset while the element and its text stay; the reader sees the
    // link text without a target.
    if (auto href = attribute(e, "href"); href && allowed_url(*href)) el.href = std::move(href);
    el.title = attribute(e, "title");
  } else if (name == "img") {
    // A missing src is treated like an empty one and gives ImageSource::None.
    const ImageInfo info = classify_image(attribute(e, "src").value_or(""), attribute(e, "alt").value_or(""));
    el.image = info.kind;
    el.image_host = info.host;
  }
  sanitize_children(e.children, el, depth + 1);
  into.children.push_back(std::move(el));
}

void sanitize_children(const GumboVector& children, SafeNode& into, std::size_t depth) {
  for (unsigned i = 0; i < children.length; ++i) sanitize_node(static_cast<const GumboNode*>(children.data[i]), into, depth);
}

// The double quote is escaped too, because the same function writes attribute values, which
// serialize_into puts between double quotes.
void escape_into(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// Writes the tag from the element name and adds at most href and alt. An image's source is never
// written; its alt holds the placeholder text instead.
void serialize_into(std::string& out, const SafeNode& n) {
  if (n.name.empty()) {
    escape_into(out, n.text);
    return;
  }
  out += '<';
  out += n.name;
  if (n.href) {
    out += " href=\"";
    escape_into(out, *n.href);
    out += '"';
  }
  if (n.name == "img" && n.image != SafeNode::ImageSource::None) {
    out += " alt=\"";
    escape_into(out, placeholder_for(n.image, n.image_host));
    out += '"';
  }
  out += '>';
  // These elements have no end tag in HTML, so they end here without children or closing tag.
  if (n.name == "br" || n.name == "hr" || n.name == "img" || n.name == "col") return;
  for (const auto& c : n.children) serialize_into(out, c);
  out += "</";
  out += n.name;
  out += '>';
}

// ---- the walk into blocks --------------------------------------------------

struct Walker {
  // Blocks are appended in drawing order to a vector owned by the caller, which must outlive the
  // Walker.
  std::vector<HtmlBlock>& blocks;

  // Ends the current paragraph. Runs that are blank altogether are discarded, so the white space
  // between two tags does not become an empty paragraph.
  void flush(std::vector<TextRun>& runs, float indent) {
    const bool visible = std::any_of(runs.begin(), runs.end(),
                                     [](const TextRun& r) { return !loose::is_blank(r.text); });
    if (visible) blocks.push_back({HtmlBlock::Kind::Paragraph, indent, {}, std::move(runs)});
    // Needed even after the move above, since a moved-from vector has no guaranteed content and
    // the caller goes on filling it.
    runs.clear();
  }

  void children(const SafeNode& n, const RunStyle& style, std::vector<TextRun>& runs, float indent, std::size_t depth) {
    for (const auto& c : n.children) node(c, style, runs, indent, depth);
  }

  // `style` is a copy, so a change made for one element reaches its descendants but not its
  // siblings. `runs` is shared, so inline neighbours such as text, a span and more text end up in
  // one paragraph. `depth` counts list nesting, not element nesting.
  void node(const SafeNode& n, RunStyle style, std::vector<TextRun>& runs, float indent, std::size_t depth) {
    if (n.name.empty()) {
      std::string shown = collapse_white_space(n.text);
      // A node of white space alone still adds a run with one space, which keeps the words of
      // neighbouring inline elements apart.
      if (!shown.empty()) runs.push_back({std::move(shown), std::nullopt, style});
      return;
    }
    const std::string& name = n.name;
    if (name == "p" || name == "div") {
      // The first flush closes text that came before the element and the second closes its own, so
      // neither runs into the other.
      flush(runs, indent);
      children(n, style, runs, indent, depth);
      flush(runs, indent);
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      static constexpr float kFactors[] = {1.6f, 1.4f, 1.25f, 1.15f, 1.05f, 1.0f};
      flush(runs, indent);
      // The factor replaces an inherited one and is not multiplied with it. For "h3" the index is
      // '3' - '1' = 2, which gives 1.25.
      style.size_factor = kFactors[name[1] - '1'];
      children(n, style, runs, indent, depth);
      flush(runs, indent);
    } else if (name == "br") {
      // Ends the paragraph; a second br in a row adds nothing, because flush drops an empty run
      // list.
      flush(runs, indent);
    } else if (name == "hr") {
      flush(runs, indent);
      blocks.push_back({HtmlBlock::Kind::Separator, indent, {}, {}});
    } else if (name == "ul" || name == "ol") {
      flush(runs, indent);
      int number = 1;
      for (const auto& c : n.children) {
        if (c.name == "li") {
          // The number moves on with each li only, so other children between items leave no gap in
          // the numbering.
          list_item(c, style, indent, depth, name == "ol", number++);
        } else {
          node(c, style, runs, indent, depth);
        }
      }
      flush(runs, indent);
    } else if (name == "li") {
      // An li that is not the direct child of a list still becomes a row, with a bullet.
      list_item(n, style, indent, depth, false, 1);
    } else if (name == "a") {
      std::optional<std::string> hover;
      if (n.href && !n.href->empty()) {
        std::string target = n.href->size() > kHoverLimit ? n.href->substr(0, kHoverLimit) + "\u2026" : *n.href;
        hover = uicore::translate_fill("link (not clickable): {href}", {{"href", std::move(target)}});
      }
      style.underline = true;
      style.colour = ColourRole::Accent;
      // The link's runs are gathered apart from `runs`, so that the hover text reaches them and
      // not the text before the link.
      std::vector<TextRun> inner;
      children(n, style, inner, indent, depth);
      for (auto& r : inner) {
        // A run from a link nested inside this one keeps its own target.
        if (!r.hover_text) r.hover_text = hover;
        runs.push_back(std::move(r));
      }
    } else if (name == "img") {
      // An image always stands in a paragraph of its own, showing the placeholder text in the
      // secondary colour.
      flush(runs, indent);
      RunStyle s = style;
      s.colour = ColourRole::Secondary;
      std::vector<TextRun> one{{placeholder_for(n.image, n.image_host), std::nullopt, s}};
      flush(one, indent);
    } else if (name == "table") {
      flush(runs, indent);
      std::vector<const SafeNode*> cells;
      // The pointers refer to nodes of `n`, which stays unchanged during the walk. Each cell
      // becomes its own paragraph or paragraphs, row by row, and a table inside a cell is handled
      // when that cell's children are walked.
      collect_cells(n, cells);
      for (const SafeNode* cell : cells) {
        std::vector<TextRun> cr;
        children(*cell, style, cr, indent, depth);
        flush(cr, indent);
      }
    } else if (name == "blockquote") {
      flush(runs, indent);
      RunStyle s = style;
      s.colour = ColourRole::Secondary;
      std::vector<TextRun> inner;
      // The indent adds up with nesting: a quote inside a quote is drawn at 20 points.
      children(n, s, inner, indent + 10.f, depth);
      flush(inner, indent + 10.f);
    } else if (name == "pre") {
      flush(runs, indent);
      style.monospace = true;
      std::vector<TextRun> inner;
      children(n, style, inner, indent, depth);
      flush(inner, indent);
    } else if (name == "code" || name == "samp" || name == "kbd") {
      style.monospace = true;
      children(n, style, runs, indent, depth);
    } else if (name == "u" || name == "ins") {
      style.underline = true;
      children(n, style, runs, indent, depth);
    } else if (name == "s" || name == "strike" || name == "del") {
      style.strikethrough = true;
      children(n, style, runs, indent, depth);
    } else if (name == "mark") {
      style.colour = ColourRole::Accent;
      children(n, style, runs, indent, depth);
    } else {
      // The remaining elements, such as span, b or font, leave the style as it is and let their
      // content flow into the current paragraph.
      children(n, style, runs, indent, depth);
    }
  }

  // Rows of a table (its own rows and those of thead/tbody/... inside it),
  // each row's td/th cells in order; cells are not searched for rows.
  void collect_cells(const SafeNode& n, std::vector<const SafeNode*>& cells) {
    for (const auto& c : n.children) {
      if (c.name.empty()) continue;
      if (c.name == "tr") {
        for (const auto& cell : c.children)
          if (cell.name == "td" || cell.name == "th") cells.push_back(&cell);
      } else {
        // Descends through thead, tbody and tfoot; it does not go into a row, so cells of nested
        // tables are not collected twice.
        collect_cells(c, cells);
      }
    }
  }

  void list_item(const SafeNode& item, const RunStyle& style, float indent, std::size_t depth, bool ordered, int number) {
    HtmlBlock row;
    row.kind = HtmlBlock::Kind::ListRow;
    row.marker = ordered ? std::to_string(number) + "." : "\u2022";
    // A top-level item (depth 0) sits 14 points in from `indent` and an item one list deeper 28.
    // The children get the unchanged `indent` with depth + 1, so the nesting is not counted twice.
    row.indent = indent + 14.f * static_cast<float>(depth) + 14.f;
    std::vector<TextRun> inner;
    children(item, style, inner, indent, depth + 1);
    row.runs = std::move(inner);
    blocks.push_back(std::move(row));
  }
};

struct CacheEntry {
  HtmlViewKey key;
  std::shared_ptr<const SafeNode> document;
};
// One cache per thread, so no lock is needed, and a document parsed on one thread is not found on
// another.
thread_local std::deque<CacheEntry> t_cache;
thread_local unsigned t_parse_count = 0;

}  // namespace

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    // The lead byte gives the length of the UTF-8 sequence; a stray continuation byte counts as
    // one byte, so the loop always advances.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text is shortened to the bytes that are there, which
    // keeps the reads below in bounds.
    n = std::min(n, text.size() - i);
    char32_t cp = c;
    if (n > 1) {
      // Keeps the payload bits of the lead byte. For the no-break space C2 A0, n is 2, the mask
      // 0x1F leaves 2, and the next byte makes it 0xA0, which counts as white space.
      cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (uicore::is_unicode_white_space(cp)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      // The original bytes are copied, not re-encoded from `cp`, so malformed input passes through
      // unchanged.
      out.append(text.substr(i, n));
      in_space = false;
    }
    i += n;
  }
  return out;
}

std::string image_placeholder_text(std::string_view source, std::string_view alt) {
  const ImageInfo info = classify_image(source, alt);
  return placeholder_for(info.kind, info.host);
}

// Never returns null: if there is no parse result or no body element, the root simply has no
// children.
std::shared_ptr<const SafeNode> sanitize_html_document(std::string_view html) {
  // Start tags nested deeper than the bodies layer's limit are dropped
  // before parsing (their text stays), so the parse stays shallow.
  const std::string limited = bodies::limit_html_nesting(html);
  // gumbo's nodes point into the buffer they were parsed from, and element_name reads tag text
  // through them, so `limited` must live until the output is destroyed.
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, limited.data(), limited.size());
  auto root = std::make_shared<SafeNode>();
  root->name = "body";
  if (out) {
    // Only the body is shown: the head holds no content of the message
    // (its title and meta text were never shown by a mail reader).
    const GumboNode* html_el = out->root;
    const GumboNode* body = nullptr;
    for (unsigned i = 0; html_el && i < html_el->v.element.children.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(html_el->v.element.children.data[i]);
      if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_BODY) body = c;
    }
    // Starts at depth 1 because the root already counts as one level.
    if (body) sanitize_children(body->v.element.children, *root, 1);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  ++t_parse_count;
  return root;
}

std::string serialize_safe_html(const SafeNode& root) {
  std::string out;
  for (const auto& c : root.children) serialize_into(out, c);
  return out;
}

std::string sanitize_html(std::string_view html) { return serialize_safe_html(*sanitize_html_document(html)); }

HtmlViewKey html_view_key(std::string_view identity, std::string_view html) {
  return HtmlViewKey{std::string(identity), integrity::sha256_hex(html)};
}

// A hit depends on `key` alone and `html` is not compared, so the key must have been made from the
// same bytes with html_view_key.
std::shared_ptr<const SafeNode> cached_html_document(const HtmlViewKey& key, std::string_view html) {
  for (const auto& e : t_cache)
    if (e.key == key) return e.document;
  auto doc = sanitize_html_document(html);
  // Removing the oldest entry when four are held leaves room for the new one. The order is that of
  // insertion; a hit does not renew an entry. Callers that still hold a removed document keep it
  // alive through their shared_ptr.
  if (t_cache.size() > 3) t_cache.pop_front();
  t_cache.push_back({key, doc});
  return doc;
}

std::shared_ptr<const SafeNode> cached_html_document(std::string_view html) {
  // With an empty identity, equal bodies share one entry whichever message they belong to.
  return cached_html_document(html_view_key({}, html), html);
}

std::shared_ptr<const PreparedHtml> prepare_html(const HtmlViewKey& key, std::string_view html) {
  auto out = std::make_shared<PreparedHtml>();
  out->key = key;
  out->blocks = html_blocks(*sanitize_html_document(html));
  return out;
}

unsigned html_parse_count() { return t_parse_count; }

std::vector<HtmlBlock> html_blocks(const SafeNode& root) {
  std::vector<HtmlBlock> blocks;
  Walker w{blocks};
  std::vector<TextRun> runs;
  w.children(root, RunStyle{}, runs, 0.f, 0);
  // Emits text after the last block element, which nothing else would have closed.
  w.flush(runs, 0.f);
  return blocks;
}

}  // namespace halvoren::reading_pane
