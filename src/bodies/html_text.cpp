/*
 * Turns HTML into plain text laid out at a given column width. A filter over the raw markup can
 * first drop images, scripts and styles and turn links into spans; a second pass then caps how
 * deeply elements nest, and Gumbo parses what is left into a tree. The tree is walked with an
 * explicit stack, and the walk drives a line builder that holds the open line, the nested line
 * prefixes and the break still owed before the next output. Tables are first gathered into a grid
 * of cell texts and reach the builder as finished lines. No-break spaces stay inside their words
 * until the builder joins its lines.
 */
#include "src/bodies/html_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "lib/platform/utf.hpp"
#include "src/bodies/text_util.hpp"

namespace halvoren::bodies {
namespace {

// Matches ASCII characters only, so no byte of a multi-byte UTF-8 character is ever taken for
// white space, and the no-break space does not count as one.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ---------------------------------------------------------------- filter

class NextFinder {
 public:
  // Keeps only a view of the haystack, so the text searched must outlive the finder; the needle is
  // owned.
  NextFinder(std::string_view hay, std::string needle) : hay_(hay), needle_(std::move(needle)) {}
  // First occurrence at or after from; npos when none. Amortised linear for
  // increasing from.
  std::size_t find(std::size_t from) {
    // The last answer holds for any start between the last query and it.
    if (from >= queried_ && (cached_ == std::string_view::npos || from <= cached_) && has_query_) return cached_;
    // Reached for the first query, for a start before the last one, or for a start past the cached
    // hit. If a query from 5 found 20, starts 6 to 20 are answered from the cache and 21 searches
    // again. A cached npos answers every later start, which keeps markup with many '<' and no '>'
    // from being scanned to its end each time.
    cached_ = hay_.find(needle_, from);
    queried_ = from;
    has_query_ = true;
    return cached_;
  }

 private:
  std::string_view hay_;
  std::string needle_;
  std::size_t cached_ = std::string_view::npos;
  std::size_t queried_ = 0;
  bool has_query_ = false;
};

// ---------------------------------------------------------------- nesting

bool in_list(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements without an end tag. limit_html_nesting must not push them, since nothing would ever pop
// them and the depth would only grow.
bool is_void_element(std::string_view n) {
  return in_list(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                     "param", "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame"});
}

// Inline elements that limit_html_nesting looks through when it searches for an open p; anything
// else on the stack ends that search.
bool is_phrasing(std::string_view n) {
  return in_list(n, {"a", "abbr", "b", "bdi", "bdo", "cite", "code", "data", "dfn", "em", "font",
                     "i", "kbd", "mark", "q", "s", "samp", "small", "span", "strike", "strong",
                     "sub", "sup", "time", "tt", "u", "var", "big", "nobr", "label"});
}

// Start tags that end an open paragraph without a </p>, as an HTML parser does by itself.
bool closes_p(std::string_view n) {
  return in_list(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog",
                     "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer", "form",
                     "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "main", "menu",
                     "nav", "ol", "p", "pre", "section", "summary", "table", "ul", "li", "dd", "dt"});
}

// For a start tag `tag`: the open elements it ends implicitly, and the elements at which the
// outward search for one stops.
struct ImpliedClose {
  std::string_view tag;
  std::initializer_list<std::string_view> closes;
  std::initializer_list<std::string_view> boundary;
};

const ImpliedClose* implied_close_rule(std::string_view n) {
  // Static, so the pointer handed back stays valid after the call. With ul, li, b open, a new li
  // closes the li and the b inside it; with ul, li, ul open, the inner ul is a boundary and the
  // outer li stays open.
  static const ImpliedClose rules[] = {
      {"li", {"li"}, {"ul", "ol", "menu", "table"}},
      {"dt", {"dt", "dd"}, {"dl", "table"}},
      {"dd", {"dt", "dd"}, {"dl", "table"}},
      {"tr", {"tr", "td", "th"}, {"table", "tbody", "thead", "tfoot"}},
      {"td", {"td", "th"}, {"tr", "table"}},
      {"th", {"td", "th"}, {"tr", "table"}},
      {"tbody", {"tbody", "thead", "tfoot", "tr", "td", "th"}, {"table"}},
      {"thead", {"tbody", "thead", "tfoot", "tr", "td", "th"}, {"table"}},
      {"tfoot", {"tbody", "thead", "tfoot", "tr", "td", "th"}, {"table"}},
      {"option", {"option"}, {"select", "datalist"}},
      {"optgroup", {"option", "optgroup"}, {"select"}},
  };
  for (const auto& r : rules) {
    if (r.tag == n) return &r;
  }
  return nullptr;
}

// Keeps the first `index` entries, so the element at `index` and everything opened inside it go.
// `index` must not exceed the stack's size, or resize would add empty names.
void pop_to(std::vector<std::string>& stack, std::size_t index) { stack.resize(index); }

// Also stops at '/', so "<br/>" gives "br"; the name is lower-cased to match the lists above.
std::string tag_name_at(std::string_view s, std::size_t start) {
  std::size_t e = start;
  while (e < s.size() && !is_ascii_space(s[e]) && s[e] != '/' && s[e] != '>') ++e;
  return ascii_lower(s.substr(start, e - start));
}

// ---------------------------------------------------------------- layout

std::size_t columns(std::string_view s) { return text_columns(s); }

// Splits text into pieces of at most width columns (at least one character each).
std::vector<std::string> hard_break(std::string_view word, std::size_t width) {
  std::vector<std::string> parts;
  std::string cur;
  std::size_t cols = 0;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t start = i;
    const char32_t cp = utf8_next(word, i);
    const std::size_t w = char_columns(cp);
    // The check for a non-empty piece lets a character wider than the whole width stand alone
    // instead of looping or giving an empty piece. "abcdef" at width 4 gives "abcd" and "ef"; an
    // empty word gives no pieces.
    if (cols + w > width && !cur.empty()) {
      parts.push_back(std::move(cur));
      cur.clear();
      cols = 0;
    }
    cur.append(word.substr(start, i - start));
    cols += w;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Words of a text at a width: greedy filling, over-long words broken.
std::vector<std::string> wrap_words(const std::vector<std::string>& words, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t cols = 0;
  for (const auto& word : words) {
    const std::size_t w = columns(word);
    // The 1 is the joining space: at width 10, "hello" and "world" need 5 + 1 + 5 = 11 columns, so
    // "world" starts a new line.
    if (!line.empty() && cols + 1 + w <= width) {
      line += ' ';
      line += word;
      cols += 1 + w;
      continue;
    }
    if (!line.empty()) {
      lines.push_back(std::move(line));
      line.clear();
      cols = 0;
    }
    if (w <= width) {
      line = word;
      cols = w;
    } else {
      auto parts = hard_break(word, width);
      for (std::size_t k = 0; k + 1 < parts.size(); ++k) lines.push_back(std::move(parts[k]));
      // The last piece stays open so that following words can share its line. back() is valid
      // because a word wider than the width is not empty and so gives at least one piece.
      line = parts.back();
      cols = columns(line);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (is_ascii_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // Needed after the move above, which leaves the string in an unspecified state.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// No-break spaces read as spaces in plain text but never break a line, so
// they are swapped in only when a line is finished.
std::string finish_text(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // 0xC2 0xA0 is the no-break space in UTF-8. 0xC2 can only be a lead byte, so in valid UTF-8
    // the pair never straddles two characters.
    if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      out += ' ';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Text put before the lines of a nested block: `first` until a line has been started with it,
// `rest` from then on. A list item has "1. " and then three spaces; a quote has "> " for both.
struct Prefix {
  std::string first;
  std::string rest;
  bool used = false;
};

// Builds the output line by line. Breaks are not written at once but remembered in pending_ and
// settled when the next line starts, so neighbouring blocks share one gap and none is left at the
// end.
class Layout {
 public:
  explicit Layout(std::size_t width) : width_(std::max<std::size_t>(width, 8)) {}

  void push_prefix(std::string first, std::string rest) {
    // Deep nesting stops indenting once half the width is used.
    if (prefix_columns() + std::max(columns(first), columns(rest)) > width_ / 2) {
      first.clear();
      rest.clear();
    }
    // An entry is pushed even when both texts were cleared, so that each pop_prefix still matches
    // its push. At width 80 the limit is 40 columns: twenty nested "> " prefixes fit and the
    // twenty-first adds nothing.
    prefixes_.push_back({std::move(first), std::move(rest), false});
  }
  void pop_prefix() {
    if (!prefixes_.empty()) prefixes_.pop_back();
  }

  // `n` is 1 for a new line and 2 for a blank line between. The larger of the requests counts, not
  // their sum, so the end of one paragraph and the start of the next give one blank line. Before
  // any output the request is dropped.
  void block_break(int n) {
    end_line();
    if (!lines_.empty()) pending_ = std::max(pending_, n);
  }

  // The first break after text ends the line and a further one adds an empty line, so "a<br><br>b"
  // gives "a", an empty line and "b".
  void line_break() {
    if (line_started_) {
      end_line();
    } else {
      flush_pending();
      lines_.push_back(trimmed_prefix());
    }
  }

  // White space is only noted in space_, and word() turns it into one space if more text follows
  // on the line. Pieces without white space between them join up: "<b>a</b>b" arrives as two calls
  // and gives "ab".
  void text(std::string_view t) {
    bool leading_space = !t.empty() && is_ascii_space(t.front());
    if (leading_space && !line_.empty()) space_ = true;
    const auto words = split_words(t);
    for (std::size_t k = 0; k < words.size(); ++k) {
      word(words[k]);
      if (k + 1 < words.size()) space_ = true;
    }
    if (!words.empty() && is_ascii_space(t.back())) space_ = true;
  }

  // Keeps spaces as they are and takes each '\n' as a line break; a '\r' before it is dropped and
  // a tab becomes four spaces. The last piece leaves its line open, so following inline text
  // continues there.
  void preformatted(std::string_view t) {
    std::size_t start = 0;
    while (start <= t.size()) {
      const std::size_t nl = t.find('\n', start);
      std::string_view piece = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      std::string expanded;
      for (char c : piece) {
        if (c == '\t') {
          expanded.append(4, ' ');
        } else {
          expanded += c;
        }
      }
      if (!expanded.empty()) {
        for (const auto& part : hard_break(expanded, available())) raw_segment(part);
      }
      if (nl == std::string_view::npos) break;
      line_break();
      start = nl + 1;
    }
  }

  // Lines already laid out (a table), each on its own line.
  void block_lines(const std::vector<std::string>& lines) {
    end_line();
    for (const auto& l : lines) {
      flush_pending();
      lines_.push_back(current_prefix(false) + l);
    }
  }

  // Columns left for text beside the prefixes, but never fewer than 8: 80 columns with a 4-column
  // prefix leave 76.
  std::size_t available() const {
    const std::size_t p = prefix_columns();
    return p + 8 > width_ ? 8 : width_ - p;
  }

  // Moves the lines out, so it is to be called once, at the end. finish_text runs before the
  // trimming so that trailing no-break spaces, by then plain spaces, are removed too.
  std::string result() {
    end_line();
    std::string out;
    for (auto& l : lines_) {
      std::string s = finish_text(std::move(l));
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
      out += s;
      out += '\n';
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::size_t lead = 0;
    while (lead < out.size() && out[lead] == '\n') ++lead;
    return out.substr(lead);
  }

 private:
  std::size_t prefix_columns() const {
    std::size_t n = 0;
    for (const auto& p : prefixes_) n += columns(p.used ? p.rest : p.first);
    return n;
  }

  // With `consume` set, each prefix switches to its `rest` text for later lines, which is how a
  // list marker appears once and the following lines are only indented.
  std::string current_prefix(bool consume) {
    std::string s;
    for (auto& p : prefixes_) {
      s += p.used ? p.rest : p.first;
      if (consume) p.used = true;
    }
    return s;
  }

  void flush_pending() {
    // A blank line between blocks, unless the last line already is one.
    if (pending_ >= 2 && !lines_.empty() && !is_blank(lines_.back())) lines_.push_back(trimmed_prefix());
    pending_ = 0;
  }

  // A line holding only quote marks and spaces counts as blank, so a quoted ">" line is not
  // followed by a second one.
  static bool is_blank(const std::string& l) {
    for (char c : l) {
      if (c != ' ' && c != '>') return false;
    }
    return true;
  }

  // Prefix for an empty line. Prefixes not yet used are left out, so the blank line before a list
  // item or quote does not show a marker that belongs to its first line of text.
  std::string trimmed_prefix() {
    std::string s;
    for (auto& p : prefixes_) s += p.used ? p.rest : "";
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  void start_line() {
    // Must come before current_prefix(true): that call marks the prefixes as used, and the blank
    // line written here would then carry the prefix of the block it precedes.
    flush_pending();
    line_ = current_prefix(true);
    line_cols_ = columns(line_);
    line_started_ = true;
    line_has_text_ = false;
  }

  void raw_segment(const std::string& seg) {
    if (!line_started_) start_line();
    line_ += seg;
    line_cols_ += columns(seg);
    line_has_text_ = true;
  }

  void word(const std::string& w) {
    const std::size_t wc = columns(w);
    if (!line_started_) start_line();
    // A space is owed only between two texts on the same line; after a prefix alone it is dropped.
    std::size_t sep = (line_has_text_ && space_) ? 1 : 0;
    space_ = false;
    // Only a line that already has text is wrapped here. Wrapping one that holds just its prefix
    // would give an empty line and leave the word no more room than before.
    if (line_has_text_ && line_cols_ + sep + wc > width_) {
      end_line();
      start_line();
      sep = 0;
    }
    if (sep) {
      line_ += ' ';
      line_cols_ += 1;
    }
    if (line_cols_ + wc <= width_) {
      line_ += w;
      line_cols_ += wc;
      line_has_text_ = true;
      return;
    }
    // Longer than a whole line: broken into line-sized pieces.
    auto parts = hard_break(w, available());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k > 0 || line_has_text_) {
        end_line();
        start_line();
      }
      line_ += parts[k];
      line_cols_ += columns(parts[k]);
      line_has_text_ = true;
    }
  }

  void end_line() {
    if (line_started_) {
      lines_.push_back(std::move(line_));
      line_.clear();
      line_started_ = false;
      line_has_text_ = false;
      line_cols_ = 0;
    }
    // White space at the end of a line must not become a space at the start of the next.
    space_ = false;
  }

  std::size_t width_;
  std::vector<std::string> lines_;
  std::string line_;
  // Columns of line_, its prefix included.
  std::size_t line_cols_ = 0;
  // True once the prefix has been placed in line_; line_has_text_ follows when something is added
  // after it.
  bool line_started_ = false;
  bool line_has_text_ = false;
  bool space_ = false;
  // Break owed before the next line: 0 for none, 1 for a new line, 2 for a blank line.
  int pending_ = 0;
  std::vector<Prefix> prefixes_;
};

// ---------------------------------------------------------------- tables

std::string collapse_spaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (is_ascii_space(c)) {
      // Leading white space is ignored and a space is written only once another character follows,
      // so " a \n b " gives "a b" with nothing trailing.
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

bool skipped_element(GumboTag tag) {
  return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE ||
         tag == GUMBO_TAG_TITLE || tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_IMG;
}

// The text of a subtree on one line (nested tables included).
void collect_inline_text(const GumboNode* root, std::string& out) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    if (skipped_element(n->v.element.tag)) continue;
    // Separates the texts of neighbouring elements, so two paragraphs or a <br> in a cell do not
    // run words together. Callers pass the result through collapse_spaces, which removes the
    // surplus.
    out += ' ';
    const GumboVector& ch = n->v.element.children;
    // Pushed in reverse so that the first child is popped first and the text keeps document order.
    for (unsigned i = ch.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(ch.data[i - 1]));
  }
}

// Cell texts of one table, already on one line each. Rows may differ in length, and a cell fills
// one column whatever span it declares. `captions` also takes text found outside any cell.
struct TableGrid {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> captions;
};

void collect_table(const GumboNode* table, TableGrid& grid) {
  // Rows of this table only: nested tables are text of their cell.
  std::vector<const GumboNode*> stack;
  const GumboVector& top = table->v.element.children;
  for (unsigned i = top.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(top.data[i - 1]));
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) {
      if (n->type == GUMBO_NODE_TEXT) {
        std::string t = collapse_spaces(n->v.text.text);
        if (!t.empty()) grid.captions.push_back(t);
      }
      continue;
    }
    const GumboTag tag = n->v.element.tag;
    if (tag == GUMBO_TAG_TR) {
      // A row is not descended into further: only its direct td and th children become cells.
      grid.rows.emplace_back();
      const GumboVector& cells = n->v.element.children;
      for (unsigned i = 0; i < cells.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(cells.data[i]);
        if (c->type == GUMBO_NODE_ELEMENT && (c->v.element.tag == GUMBO_TAG_TD || c->v.element.tag == GUMBO_TAG_TH)) {
          std::string text;
          collect_inline_text(c, text);
          grid.rows.back().push_back(collapse_spaces(text));
        }
      }
      continue;
    }
    if (tag == GUMBO_TAG_CAPTION) {
      std::string text;
      collect_inline_text(n, text);
      text = collapse_spaces(text);
      if (!text.empty()) grid.captions.push_back(text);
      continue;
    }
    if (tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TFOOT || tag == GUMBO_TAG_FORM) {
      const GumboVector& ch = n->v.element.children;
      for (unsigned i = ch.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(ch.data[i - 1]));
      continue;
    }
    // Anything else inside a table (foster content): its text as a caption line.
    std::string text;
    collect_inline_text(n, text);
    text = collapse_spaces(text);
    if (!text.empty()) grid.captions.push_back(text);
  }
  // Drop rows without any text.
  std::erase_if(grid.rows, [](const std::vector<std::string>& r) {
    // Also true for a row without cells, so such rows go as well.
    return std::all_of(r.begin(), r.end(), [](const std::string& c) { return c.empty(); });
  });
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> layout_table(const TableGrid& grid, std::size_t width) {
  std::vector<std::string> out;
  for (const auto& c : grid.captions) {
    // Captions and stray text come before the grid, wherever they stood in the table.
    for (auto& l : wrap_words(split_words(c), width)) out.push_back(std::move(l));
  }
  std::size_t ncols = 0;
  for (const auto& r : grid.rows) ncols = std::max(ncols, r.size());
  if (ncols == 0) return out;
  // Borders take 3 columns per cell plus 1.
  if (width < 3 * ncols + 1 + ncols) {
    // Too narrow for a grid: one cell per line.
    for (const auto& r : grid.rows) {
      for (const auto& c : r) {
        for (auto& l : wrap_words(split_words(c), width)) out.push_back(std::move(l));
      }
    }
    return out;
  }
  // Each cell costs a bar and two spaces, and one more bar closes the row: three columns at width
  // 80 leave 80 - 10 = 70 for text. The check above ensures at least one column of text per cell.
  const std::size_t avail = width - (3 * ncols + 1);
  // Starts at 1 so that a column with no text still has a width.
  std::vector<std::size_t> natural(ncols, 1);
  for (const auto& r : grid.rows) {
    for (std::size_t i = 0; i < r.size(); ++i) natural[i] = std::max(natural[i], columns(r[i]));
  }
  std::vector<std::size_t> w(ncols, 0);
  std::size_t total = 0;
  for (auto n : natural) total += n;
  if (total <= avail) {
    w = natural;
  } else {
    // Fair share first, then hand what is left to the columns that want more.
    std::size_t left = avail;
    std::vector<bool> fixed(ncols, false);
    bool changed = true;
    // Each pass settles the columns that need no more than an equal share, which raises the share
    // for the others, until a pass settles none. With 70 available and natural widths 10, 50 and
    // 60, the share is 23 and the first column takes 10; the other two then share 60, and neither
    // fits in 30.
    while (changed) {
      changed = false;
      std::size_t open = 0;
      for (std::size_t i = 0; i < ncols; ++i) open += fixed[i] ? 0 : 1;
      if (open == 0) break;
      const std::size_t share = std::max<std::size_t>(1, left / open);
      for (std::size_t i = 0; i < ncols; ++i) {
        if (!fixed[i] && natural[i] <= share) {
          w[i] = natural[i];
          fixed[i] = true;
          left -= std::min(left, natural[i]);
          changed = true;
        }
      }
    }
    std::size_t open = 0;
    for (std::size_t i = 0; i < ncols; ++i) open += fixed[i] ? 0 : 1;
    for (std::size_t i = 0, k = 0; i < ncols; ++i) {
      if (fixed[i]) continue;
      // The columns still open split the rest evenly, and the first ones take the remainder: 61
      // over two columns gives 31 and 30. `open` is not zero here, since settled columns were
      // skipped.
      const std::size_t share = std::max<std::size_t>(1, left / open + (k < left % open ? 1 : 0));
      w[i] = share;
      ++k;
    }
  }
  const auto border = [&](std::string_view l, std::string_view m, std::string_view r) {
    std::string s(l);
    for (std::size_t i = 0; i < ncols; ++i) {
      // The 2 covers the spaces on both sides of the cell text, so borders line up with the rows.
      s += repeat("-", w[i] + 2);
      s += (i + 1 < ncols) ? m : r;
    }
    return s;
  };
  // ASCII borders: every font the text view draws with has them (the box
  // drawing block is missing from the body font and would draw as boxes).
  out.push_back(border("+", "+", "+"));
  for (std::size_t ri = 0; ri < grid.rows.size(); ++ri) {
    const auto& r = grid.rows[ri];
    std::vector<std::vector<std::string>> cells(ncols);
    std::size_t height = 1;
    for (std::size_t i = 0; i < ncols; ++i) {
      // Cells missing from a short row stay empty and are drawn blank.
      if (i < r.size()) cells[i] = wrap_words(split_words(r[i]), w[i]);
      height = std::max(height, cells[i].size());
    }
    for (std::size_t h = 0; h < height; ++h) {
      std::string s = "|";
      for (std::size_t i = 0; i < ncols; ++i) {
        const std::string cell = h < cells[i].size() ? cells[i][h] : std::string();
        s += ' ';
        s += cell;
        // The min keeps the subtraction from wrapping below zero when a cell holds a character
        // wider than its column.
        s += std::string(w[i] - std::min(w[i], columns(cell)) + 1, ' ');
        s += "|";
      }
      out.push_back(s);
    }
    out.push_back(border("+", "+", "+"));
  }
  return out;
}

// ---------------------------------------------------------------- walk

int block_kind(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_DL: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_FIGURE: case GUMBO_TAG_HR:
      return 2;
    case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV: case GUMBO_TAG_MAIN: case GUMBO_TAG_ASIDE: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FORM: case GUMBO_TAG_CENTER: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY: case GUMBO_TAG_CAPTION: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_TR:
    case GUMBO_TAG_OPTION: case GUMBO_TAG_LEGEND: case GUMBO_TAG_HGROUP: case GUMBO_TAG_BODY:
      return 1;
    default:
      return 0;
  }
}

// One level of the walk: the node, the child to visit next, and what must be undone when the node
// is left.
struct Frame {
  const GumboNode* node;
  unsigned next_child = 0;
  bool prefix_pushed = false;
  int list_counter = 0;  // ol: next number
  bool ordered = false;
};

int list_start(const GumboNode* ol) {
  const GumboAttribute* a = gumbo_get_attribute(&ol->v.element.attributes, "start");
  if (a == nullptr) return 1;
  char* end = nullptr;
  // Text without a leading number and values beyond a million either way fall back to 1. strtol
  // clamps on overflow, so huge numbers end up there too. "5x" gives 5 and negative starts are
  // kept.
  const long v = std::strtol(a->value, &end, 10);
  if (end == a->value || v < -1000000 || v > 1000000) return 1;
  return static_cast<int>(v);
}

// Depth-first walk in document order without recursion, so the depth of the tree costs heap and
// not call stack. A frame is revisited after each child and left when none remain; text nodes get
// a frame of their own that is popped on the next turn.
void render_tree(const GumboNode* root, Layout& layout) {
  std::vector<Frame> stack;
  stack.push_back({root});
  int pre_depth = 0;
  int li_depth = 0;
  while (!stack.empty()) {
    // This reference is invalid after a push_back on the stack, so nothing may use `f` between
    // pushing a child's frame and the next turn.
    Frame& f = stack.back();
    const GumboNode* n = f.node;
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) {
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
        if (pre_depth > 0) {
          layout.preformatted(n->v.text.text);
        } else {
          layout.text(n->v.text.text);
        }
      }
      stack.pop_back();
      continue;
    }
    const GumboVector& children =
        n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    if (f.next_child < children.length) {
      const auto* child = static_cast<const GumboNode*>(children.data[f.next_child++]);
      if (child->type == GUMBO_NODE_ELEMENT) {
        const GumboTag tag = child->v.element.tag;
        if (skipped_element(tag)) continue;
        if (tag == GUMBO_TAG_BR) {
          layout.line_break();
          continue;
        }
        if (tag == GUMBO_TAG_HR) {
          layout.block_break(2);
          layout.block_lines({repeat("-", std::min<std::size_t>(layout.available(), 40))});
          layout.block_break(2);
          continue;
        }
        if (tag == GUMBO_TAG_TABLE) {
          // The whole table is laid out here and its node is never pushed, so the walk does not
          // write its cells a second time.
          TableGrid grid;
          collect_table(child, grid);
          layout.block_break(2);
          layout.block_lines(layout_table(grid, layout.available()));
          layout.block_break(2);
          continue;
        }
        int kind = block_kind(tag);
        // Lists and paragraphs inside a list item follow it on the next line.
        if (kind == 2 && li_depth > 0 && (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL || tag == GUMBO_TAG_P)) kind = 1;
        if (kind > 0) layout.block_break(kind);
        if (tag == GUMBO_TAG_LI) ++li_depth;
        Frame cf{child};
        if (tag == GUMBO_TAG_LI) {
          std::string marker = "* ";
          // The number is taken even if the item writes nothing, while a marker shows only once a
          // line starts: an empty first item followed by "b" gives just "2. b". Only an li
          // directly under an ol is numbered.
          if (f.node->type == GUMBO_NODE_ELEMENT && f.ordered) marker = std::to_string(f.list_counter++) + ". ";
          cf.prefix_pushed = true;
          // As wide as the marker, so wrapped lines align with the item's text.
          layout.push_prefix(marker, std::string(marker.size(), ' '));
        } else if (tag == GUMBO_TAG_BLOCKQUOTE) {
          cf.prefix_pushed = true;
          layout.push_prefix("> ", "> ");
        } else if (tag == GUMBO_TAG_DD) {
          cf.prefix_pushed = true;
          layout.push_prefix("  ", "  ");
        } else if (tag == GUMBO_TAG_OL) {
          cf.ordered = true;
          cf.list_counter = list_start(child);
        }
        if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP ||
            tag == GUMBO_TAG_PLAINTEXT) {
          // A depth and not a flag, because these elements can nest. The tag list must stay the
          // same as the one on leaving, or the count would not return to zero.
          ++pre_depth;
        }
        stack.push_back(cf);
      } else {
        stack.push_back({child});
      }
      continue;
    }
    // Leaving an element.
    if (n->type == GUMBO_NODE_ELEMENT) {
      const GumboTag tag = n->v.element.tag;
      if (f.prefix_pushed) {
        layout.block_break(1);
        layout.pop_prefix();
      }
      if (tag == GUMBO_TAG_LI) --li_depth;
      int kind = block_kind(tag);
      // Same adjustment as on entry. li_depth still counts the enclosing item here, so a list
      // inside an item gets the small break on both sides.
      if (kind == 2 && li_depth > 0 && (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL || tag == GUMBO_TAG_P)) kind = 1;
      if (kind > 0) layout.block_break(kind);
      if (tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP ||
          tag == GUMBO_TAG_PLAINTEXT) {
        --pre_depth;
      }
    }
    stack.pop_back();
  }
}

}  // namespace

// Works on the text without parsing it. Markup it does not handle is copied unchanged, and so is a
// '<' with no '>' after it or with no name.
std::string filter_html_markup(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  // Offsets found in this copy are used on `html`, so it must keep the same length. It also has to
  // outlive the two finders that view it.
  const std::string lower = ascii_lower(html);
  NextFinder next_gt(html, ">");
  NextFinder script_close(lower, "</script");
  NextFinder style_close(lower, "</style");
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    const std::size_t gt = next_gt.find(lt + 1);
    if (gt == std::string_view::npos) {
      out += '<';
      ++i;
      continue;
    }
    std::string_view tag_text = html.substr(lt + 1, gt - lt - 1);
    const bool closing = !tag_text.empty() && tag_text.front() == '/';
    while (!tag_text.empty() && tag_text.front() == '/') tag_text.remove_prefix(1);
    while (!tag_text.empty() && is_ascii_space(tag_text.front())) tag_text.remove_prefix(1);
    std::size_t e = 0;
    while (e < tag_text.size() && !is_ascii_space(tag_text[e])) ++e;
    const std::string name = ascii_lower(tag_text.substr(0, e));
    if (name.empty()) {
      out += '<';
      ++i;
      continue;
    }
    if (name == "img") {
      i = gt + 1;
      continue;
    }
    if (name == "a") {
      // The span keeps the link's text inline and its tags paired, while the attributes are not
      // copied.
      out += closing ? "</span>" : "<span>";
      i = gt + 1;
      continue;
    }
    if ((name == "script" || name == "style") && !closing) {
      NextFinder& finder = name == "script" ? script_close : style_close;
      // Everything up to the '>' of the end tag is skipped, so a '<' inside a script is not read
      // as a tag. Without an end tag the start tag is copied like any other.
      const std::size_t close = finder.find(gt + 1);
      if (close != std::string_view::npos) {
        const std::size_t end = next_gt.find(close);
        if (end != std::string_view::npos) {
          i = end + 1;
          continue;
        }
      }
    }
    // Only the '<' is copied and the rest of the tag follows as plain text on the next turn, so
    // another '<' inside it is still examined.
    out += '<';
    ++i;
  }
  return out;
}

// Follows the open elements roughly as a parser would and leaves out start tags that would go
// deeper than kMaxHtmlNesting. The text inside a left-out element is kept.
std::string limit_html_nesting(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::vector<std::string> stack;
  // Start tags left out, counted by name, so that as many end tags can be left out too.
  std::map<std::string, std::size_t> dropped;
  NextFinder next_gt(html, ">");
  NextFinder comment_end(html, "-->");
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t ce = comment_end.find(lt + 4);
      // A comment is copied whole, so tags inside it do not count towards the depth; one that
      // never ends takes the rest of the text.
      const std::size_t end = ce == std::string_view::npos ? html.size() : ce + 3;
      out.append(html.substr(lt, end - lt));
      i = end;
      continue;
    }
    const std::size_t gt = next_gt.find(lt + 1);
    const bool is_end = lt + 1 < html.size() && html[lt + 1] == '/';
    const std::size_t name_start = lt + (is_end ? 2 : 1);
    const bool letter = name_start < html.size() &&
                        ((html[name_start] >= 'a' && html[name_start] <= 'z') ||
                         (html[name_start] >= 'A' && html[name_start] <= 'Z'));
    if (gt == std::string_view::npos || !letter) {
      out += '<';
      ++i;
      continue;
    }
    const std::string name = tag_name_at(html, name_start);
    const std::string_view whole = html.substr(lt, gt + 1 - lt);
    i = gt + 1;
    if (is_end) {
      auto d = dropped.find(name);
      // Without this, the end tag of a left-out element would close an outer one of the same name.
      // Were the limit 3, five nested divs would lose two start tags, then the first two </div>,
      // and the remaining three would pair up.
      if (d != dropped.end() && d->second > 0) {
        --d->second;
        continue;
      }
      for (std::size_t k = stack.size(); k > 0; --k) {
        if (stack[k - 1] == name) {
          // Unclosed elements inside the matched one go with it. An end tag that matches nothing
          // leaves the stack alone and is still copied.
          pop_to(stack, k - 1);
          break;
        }
      }
      out.append(whole);
      continue;
    }
    if (is_void_element(name)) {
      out.append(whole);
      continue;
    }
    // Implied ends are applied before the depth check, so a long run of <li> or <p> without end
    // tags stays at one level instead of using up the limit.
    if (const ImpliedClose* rule = implied_close_rule(name)) {
      for (std::size_t k = stack.size(); k > 0; --k) {
        const std::string& open = stack[k - 1];
        if (std::find(rule->closes.begin(), rule->closes.end(), open) != rule->closes.end()) {
          pop_to(stack, k - 1);
          break;
        }
        if (std::find(rule->boundary.begin(), rule->boundary.end(), open) != rule->boundary.end()) break;
      }
    }
    if (closes_p(name)) {
      for (std::size_t k = stack.size(); k > 0; --k) {
        if (stack[k - 1] == "p") {
          pop_to(stack, k - 1);
          break;
        }
        if (!is_phrasing(stack[k - 1])) break;
      }
    }
    if (stack.size() >= kMaxHtmlNesting) {
      ++dropped[name];
      continue;
    }
    stack.push_back(name);
    out.append(whole);
  }
  return out;
}

std::expected<std::string, HtmlRenderError> render_html_text(std::string_view html, std::size_t width) {
  if (html.empty()) return std::string();
  const std::string bounded = limit_html_nesting(html);
  GumboOptions options = kGumboDefaultOptions;
  // Parse errors are never looked at, so none are collected.
  options.max_errors = 0;
  // Gumbo's output refers back to the buffer it parsed, so `bounded` must stay alive until the
  // output is destroyed.
  GumboOutput* output = gumbo_parse_with_options(&options, bounded.data(), bounded.size());
  if (output == nullptr || output->document == nullptr) {
    if (output != nullptr) gumbo_destroy_output(&options, output);
    return std::unexpected(HtmlRenderError::ParserFailed);
  }
  Layout layout(width);
  render_tree(output->document, layout);
  // Can go before result() because the layout holds its own copies of the text.
  gumbo_destroy_output(&options, output);
  return layout.result();
}

std::string html_to_text(std::string_view html, std::size_t width) {
  std::string filtered = filter_html_markup(html);
  auto rendered = render_html_text(filtered, width);
  // If the parser fails, the caller gets the filtered markup, tags included, in place of laid-out
  // text.
  if (!rendered) return filtered;
  return std::move(*rendered);
}

// Gives compact text that may still span several lines: the layout at width 100 without table
// borders and with at most two blank lines in a row.
std::string html_to_single_line(std::string_view html) {
  const std::string text = html_to_text(html, 100);
  std::vector<std::string> kept;
  int blank_run = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing white space (ASCII and the no-break space).
    while (!line.empty() && (is_ascii_space(line.back()))) line.pop_back();
    if (line.empty()) {
      if (blank_run < 2) kept.emplace_back();
      // Dropped border lines do not reset this count, so blank lines on both sides of one count as
      // a single run.
      ++blank_run;
    } else {
      // A table border ("+---+---+") or a rule of box-drawing characters.
      bool border_only = line.front() == '+' && line.find_first_not_of("+-") == std::string::npos;
      for (std::size_t k = 0; k < line.size() && !border_only;) {
        const char32_t cp = utf8_next(line, k);
        const bool ws = cp == ' ' || cp == '\t' || cp == 0xA0 || cp == 0x3000;
        // The first character that is neither white space nor in the box-drawing block U+2500 to
        // U+257F ends the scan, and the line is kept.
        if (!ws && !(cp >= 0x2500 && cp <= 0x257F)) break;
        // utf8_next has already moved `k` past the character, so reaching the end means that every
        // character qualified. A rule of plain dashes has other characters and stays.
        if (k >= line.size()) border_only = true;
      }
      if (!border_only) {
        kept.push_back(std::move(line));
        blank_run = 0;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (const auto& l : kept) {
    out += l;
    out += '\n';
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace halvoren::bodies
