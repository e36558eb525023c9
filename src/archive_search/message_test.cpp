/*
 * Decides whether one message answers a search and what its hit shows. A query search walks a
 * boolean tree and tests the leaves against folded field texts, which a per-message cache gathers
 * on demand. Word searches try the fields switched on in a set order (subject, people, body,
 * attachment names), and the first one that contributes is credited, so that order decides the
 * badge and snippet. Matching runs on the folded text but snippets are cut from the text as given,
 * with a byte offset linking the two. Hits can be given their snippet again later from that stored
 * offset.
 */
#include "src/archive_search/message_test.hpp"

#include <cstring>

#include <fmt/format.h>

#include <chrono>

#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::archive_search {

// The list serves query leaves that name no field of their own; a leaf with a field is tested
// there whatever the options say.
std::vector<QueryField> fields_from_search_options(const SearchOptions& o) {
  std::vector<QueryField> f;
  if (o.subject) f.push_back(QueryField::Subject);
  if (o.from_to) f.insert(f.end(), {QueryField::From, QueryField::To, QueryField::Cc});
  if (o.body) f.push_back(QueryField::Body);
  if (o.attach) f.push_back(QueryField::Attachment);
  return f;
}

std::string filetime_to_ymd(std::int64_t filetime) {
  if (filetime <= 0) return {};
  using namespace std::chrono;
  // 100 ns ticks since 1601-01-01; 11644473600 s before 1970-01-01.
  const std::int64_t secs = filetime / 10'000'000 - 11'644'473'600LL;
  // Rounding down matters before 1970, where secs is negative: -1 s must fall on 1969-12-31, while
  // truncation towards zero would give 1970-01-01. A filetime of 116444736000000000 gives secs 0
  // and so 1970-01-01.
  const auto days = floor<std::chrono::days>(sys_seconds(seconds(secs)));
  const year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

const std::vector<std::string>& FieldTextCache::texts(QueryField field) {
  // The slot is an optional so that a field gathered and found to have no texts differs from one
  // not gathered yet, and is not read again. The enum value is the index, so a new QueryField
  // needs both arrays to be large enough.
  auto& slot = cache_[static_cast<std::size_t>(field)];
  if (!slot) {
    ++reads_[static_cast<std::size_t>(field)];
    std::vector<std::string> t = message_.query_texts(field);
    for (auto& s : t) fold_text_in_place(s);
    slot = std::move(t);
  }
  // The reference stays valid as long as the cache does, since a filled slot is not written again.
  return *slot;
}

// Nothing is folded here: the texts must already be lower-cased, as FieldTextCache leaves them. A
// field without texts fails every kind of leaf, and one matching text is enough.
bool leaf_matches(const QueryNode& leaf, const std::vector<std::string>& texts) {
  if (const auto* t = std::get_if<QueryNode::Term>(&leaf.value)) {
    for (const auto& s : texts)
      if (s.find(t->text) != std::string::npos) return true;
    return false;
  }
  if (const auto* w = std::get_if<QueryNode::Wildcard>(&leaf.value)) {
    for (const auto& s : texts)
      if (w->regex.matches(s)) return true;
    return false;
  }
  if (const auto* r = std::get_if<QueryNode::DateRange>(&leaf.value)) {
    for (const auto& s : texts) {
      // A message without a date gives an empty string, which would otherwise pass a range open on
      // both sides.
      if (s.empty()) continue;
      // Dates compare as strings because year, month and day are zero-padded and in that order.
      // Both ends are inclusive and "*" leaves an end open: "2024-02-10" lies in a range from
      // "2024-01-01" to "*", and also in one ending on "2024-02-10".
      if ((r->from == "*" || s >= r->from) && (r->to == "*" || s <= r->to)) return true;
    }
    return false;
  }
  if (std::holds_alternative<QueryNode::HasAttachment>(leaf.value)) {
    for (const auto& s : texts)
      if (s == "true") return true;
  }
  return false;
}

namespace {
QueryField leaf_field(const QueryNode& n) {
  if (const auto* t = std::get_if<QueryNode::Term>(&n.value)) return t->field;
  if (const auto* w = std::get_if<QueryNode::Wildcard>(&n.value)) return w->field;
  if (std::holds_alternative<QueryNode::DateRange>(n.value)) return QueryField::Date;
  // What remains is the attachment test; And, Or and Not nodes do not get this far because
  // eval_query_node handles them first.
  return QueryField::Has;
}
}  // namespace

// Evaluation stops as soon as the left side decides an And or Or, so the texts of a field needed
// by the right side alone are then not gathered. Putting cheap tests on the left therefore saves
// opening or reading messages.
bool eval_query_node(const QueryNode& node, const std::vector<QueryField>& searched, const LeafTester& test) {
  if (const auto* a = std::get_if<QueryNode::And>(&node.value))
    return eval_query_node(*a->left, searched, test) && eval_query_node(*a->right, searched, test);
  if (const auto* o = std::get_if<QueryNode::Or>(&node.value))
    return eval_query_node(*o->left, searched, test) || eval_query_node(*o->right, searched, test);
  if (const auto* n = std::get_if<QueryNode::Not>(&node.value)) return !eval_query_node(*n->child, searched, test);
  const QueryField f = leaf_field(node);
  if (f != QueryField::Any) return test(f, node);
  // A leaf for any field is true if one searched field matches. With no searched fields it is
  // false, which makes a Not above it true.
  for (QueryField s : searched)
    if (test(s, node)) return true;
  return false;
}

bool message_matches_query(const ParsedQuery& query, const std::vector<QueryField>& searched,
                           FieldTextCache& cache) {
  return eval_query_node(*query.root, searched,
                         [&](QueryField f, const QueryNode& leaf) { return leaf_matches(leaf, cache.texts(f)); });
}

namespace {
// Whether the eight bytes at p are all ASCII.
bool ascii8(const char* p) {
  std::uint64_t w;
  // Copying the bytes allows any alignment of p. The mask picks the top bit of each byte, so byte
  // order makes no difference.
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}
// From byte `i`, past `n` code points (as utf8_to_utf32 counts them) or to
// `end`, whichever comes first; `n` is lowered by the code points passed.
std::size_t skip_code_points(std::string_view text, std::size_t i, std::size_t end, std::size_t& n) {
  while (n > 0 && i < end) {
    // Eight ASCII bytes are eight code points, so both counters move together. The two bounds keep
    // the jump from passing either the requested count or the end; a shorter rest is taken one
    // code point at a time.
    if (n >= 8 && i + 8 <= end && ascii8(text.data() + i)) {
      i += 8;
      n -= 8;
      continue;
    }
    platform::utf8_decode_at(text, i);
    --n;
  }
  return i;
}
}  // namespace

// The 40 code points either side of the term and the term, decoded only
// there: a long body is stepped over, never decoded whole (a snippet is made
// for every hit).
std::string context_snippet(std::string_view text, std::size_t offset, std::size_t term_chars, bool ascii) {
  // The offset was found in the folded text, whose length in bytes can differ from this one. It is
  // therefore capped to the end here and then moved back to the start of a sequence if it falls
  // inside one.
  std::size_t pos = std::min(offset, text.size());
  while (!ascii && pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  std::size_t k = 0, from = 0, i = 0;
  if (ascii || is_ascii(text.substr(0, pos))) {
    // One code point a byte before the match: no stepping needed.
    k = pos;
    from = k > 40 ? k - 40 : 0;
    i = from;
  } else {
    // pos is not inside a sequence, so the code points before it are the
    // same whether the text or only its first pos bytes are decoded.
    std::size_t left = static_cast<std::size_t>(-1);
    // The largest possible count means the walk stops at pos alone, and what has been taken off it
    // is the number of code points before the match: after 5 steps left is the maximum less 5, so
    // k is 5.
    skip_code_points(text, 0, pos, left);
    k = static_cast<std::size_t>(-1) - left;
    from = k > 40 ? k - 40 : 0;
    // The walk lowers its counter, so it gets a copy; from is still needed for the window's
    // length.
    std::size_t n = from;
    i = skip_code_points(text, 0, text.size(), n);
  }
  // With k = 100 and a term of 5, from is 60 and want is 85: 40 before, 5 for the term, 40 after.
  // With k = 10, from is 0 and want is 55, as there are just 10 before.
  std::size_t want = k + term_chars + 40 - from;
  std::u32string piece;
  bool pending_space = false;
  for (; want > 0 && i < text.size(); --want) {
    const char32_t c = platform::utf8_decode_at(text, i);
    if (uicore::is_unicode_white_space(c)) {
      // A run of white space is remembered and written as one space when the next visible
      // character comes, so none is left at either end. White space still uses up the window,
      // which makes the snippet shorter than want. This test has to precede the control character
      // test, or each tab and line break would become a space of its own.
      pending_space = !piece.empty();
      continue;
    }
    if (pending_space) piece.push_back(U' ');
    pending_space = false;
    piece.push_back((c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ? U' ' : c);
  }
  std::string out;
  if (k > 40) out = "...";
  out += platform::utf32_to_utf8(piece);
  // Code points are left after the window.
  if (want == 0 && i < text.size()) out += "...";
  return out;
}

namespace {
bool starts_with_tag(std::string_view s, std::size_t at, std::string_view name) {
  // "<" + name, compared without regard to ASCII case, and the name ends
  // there (white space, "/", ">" or the end of the input).
  if (at + 1 + name.size() > s.size()) return false;
  if (!ascii_equal_fold(s.substr(at + 1, name.size()), name)) return false;
  const std::size_t after = at + 1 + name.size();
  // The check of the following character keeps a longer name apart: "<scripted>" is not taken for
  // "<script>".
  if (after == s.size()) return true;
  const char c = s[after];
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The needle has to begin with "<", since other positions are skipped without comparing.
std::size_t find_fold(std::string_view s, std::size_t from, std::string_view needle) {
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i)
    if (s[i] == '<' && ascii_equal_fold(s.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}
}  // namespace

// Tags are removed before entities are decoded, so text such as "&lt;b&gt;" ends up as a readable
// "<b>" and is not dropped as a tag.
std::string html_to_search_text(std::string_view html) {
  std::string bytes;
  bytes.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c != '<') {
      bytes.push_back(c);
      ++i;
      continue;
    }
    std::size_t tag_from = i;
    for (std::string_view name : {std::string_view("script"), std::string_view("style")}) {
      if (!starts_with_tag(html, i, name)) continue;
      // For script and style the search for ">" starts at the end tag, so a ">" inside the code
      // does not end the element early.
      const std::size_t close = find_fold(html, i + 1, std::string("</") + std::string(name));
      // Without its end tag the element hides only its own start tag.
      if (close != std::string_view::npos) tag_from = close;
      break;
    }
    const std::size_t gt = html.find('>', tag_from);
    // A tag that is not closed drops the rest of the input.
    if (gt == std::string_view::npos) break;
    // The space keeps neighbouring words apart: "one<br>two" becomes "one two".
    bytes.push_back(' ');
    i = gt + 1;
  }
  const std::string text = platform::sanitize_utf8(bytes);
  // One pass: a decoded "&" never starts another entity.
  static constexpr std::pair<std::string_view, std::string_view> entities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t j = 0; j < text.size();) {
    bool replaced = false;
    if (text[j] == '&') {
      for (const auto& [from, to] : entities) {
        // Names are compared with case, and an "&" that starts none of them is copied as it is.
        // "&amp;lt;" becomes "&lt;" and stays so, because the output is not scanned again.
        if (text.compare(j, from.size(), from) == 0) {
          out += to;
          j += from.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[j++]);
  }
  return out;
}

std::optional<FieldMatch> match_field(bool fold, const KeywordMatcher& matcher, std::string_view text, bool ascii) {
  if (text.empty()) return std::nullopt;
  std::string scratch;
  const std::optional<MatcherHit> hit =
      matcher_matches(matcher, fold ? folded_for(matcher, text, scratch, ascii) : text);
  if (!hit) return std::nullopt;
  FieldMatch m;
  // A hit whose index has no entry in terms keeps an empty term and kNoTerm, but is still a match.
  if (hit->term < matcher.terms.size()) {
    m.term = matcher.terms[hit->term];
    m.term_index = static_cast<std::uint32_t>(hit->term);
  }
  m.offset = static_cast<std::uint32_t>(std::min<std::size_t>(hit->start, 0xFFFFFFFFu));
  // The term's length in characters sets the window, so a hit without a term shows 40 characters
  // from the offset on.
  m.snippet = context_snippet(text, m.offset, uicore::utf8_char_count(m.term), ascii);
  return m;
}

// The part must index the same order of people or attachment names as during the test; one past
// the end gives an empty text. The offset counts for subject, body and people, while attachments
// show the whole name.
std::string rebuild_snippet(SearchMessage& message, HitBadge badge, std::uint16_t part, std::uint32_t offset,
                            std::string_view term, bool has_term) {
  auto cut = [&](std::string_view text) {
    return has_term ? context_snippet(text, offset, uicore::utf8_char_count(term)) : std::string();
  };
  switch (badge) {
    case HitBadge::Subject: return cut(message.subject());
    case HitBadge::Body: return cut(message.body());
    case HitBadge::FromTo: {
      const auto people = message.people();
      return part < people.size() ? cut(people[part]) : std::string();
    }
    case HitBadge::Attach: {
      const auto& names = message.attachment_names();
      return part < names.size() ? fmt::format("attachment: {}", names[part]) : std::string();
    }
    case HitBadge::Query: return std::string(uicore::translate("Matches advanced query"));
    case HitBadge::Spoken: break;
  }
  return {};
}

namespace {

std::string attachment_snippet(std::string_view name) { return fmt::format("attachment: {}", name); }

std::optional<MessageMatch> from_field(std::optional<FieldMatch> m, HitBadge badge, std::size_t part = 0) {
  if (!m) return std::nullopt;
  return MessageMatch{std::move(m->term), std::move(m->snippet), badge, m->term_index, m->offset,
                      static_cast<std::uint16_t>(std::min<std::size_t>(part, 0xFFFF))};
}

// The term credited by a first match in an attachment name.
void credit_attachment(MessageMatch& m, const KeywordMatcher& matcher, const std::optional<MatcherHit>& hit,
                       std::size_t index) {
  // The whole name is the snippet here, so the offset keeps its default of 0.
  m.badge = HitBadge::Attach;
  m.part = static_cast<std::uint16_t>(std::min<std::size_t>(index, 0xFFFF));
  if (hit && hit->term < matcher.terms.size()) {
    m.term = matcher.terms[hit->term];
    m.term_index = static_cast<std::uint32_t>(hit->term);
  }
}

// The first matching field ends the test, so later fields are not requested from the message.
// Attachment names come last and the body before them, after the cheaper texts have had their
// chance.
std::optional<MessageMatch> any_word(SearchMessage& msg, const SearchOptions& o, const KeywordMatcher& matcher,
                                     bool fold) {
  if (o.subject)
    if (auto m = from_field(match_field(fold, matcher, msg.subject()), HitBadge::Subject)) return m;
  if (o.from_to) {
    const auto people = msg.people();
    for (std::size_t i = 0; i < people.size(); ++i)
      if (auto m = from_field(match_field(fold, matcher, people[i]), HitBadge::FromTo, i)) return m;
  }
  if (o.body) {
    const std::string_view body = msg.body();
    if (auto m = from_field(match_field(fold, matcher, body, msg.body_known_ascii()), HitBadge::Body)) return m;
  }
  if (o.attach) {
    const auto& names = msg.attachment_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      std::string scratch;
      auto hit = matcher_matches(matcher, fold ? folded_for(matcher, name, scratch) : std::string_view(name));
      if (!hit) continue;
      MessageMatch m;
      m.snippet = attachment_snippet(name);
      credit_attachment(m, matcher, hit, i);
      return m;
    }
  }
  return std::nullopt;
}

// Terms are gathered across all fields switched on, and need not share one. With terms "red" and
// "blue", a subject holding "red" sets the count to 1 and takes the credit; a body holding "blue"
// raises it to 2, and the message matches with the subject's badge.
std::optional<MessageMatch> all_words(SearchMessage& msg, const SearchOptions& o, const KeywordMatcher& matcher,
                                      bool fold) {
  TermSet found;
  std::optional<MessageMatch> credited;
  auto mark = [&](std::string_view text, bool ascii = false) {
    const std::size_t before = found.count;
    std::string scratch;
    mark_matching_terms(matcher, fold ? folded_for(matcher, text, scratch, ascii) : text, found);
    // True when this text held a term not seen in an earlier one, which is what earns a field the
    // credit.
    return found.count > before;
  };
  if (o.subject && mark(msg.subject()) && !credited)
    credited = from_field(match_field(fold, matcher, msg.subject()), HitBadge::Subject)
                   .value_or(MessageMatch{{}, {}, HitBadge::Subject});
  if (o.from_to) {
    const auto people = msg.people();
    bool added = false;
    // mark stands before the "or" so that it runs for each person; the other way round, the terms
    // of later people would be missed after the first success.
    for (std::string_view p : people) added = mark(p) || added;
    if (added && !credited) {
      credited = MessageMatch{{}, {}, HitBadge::FromTo};
      for (std::size_t i = 0; i < people.size(); ++i)
        if (auto m = from_field(match_field(fold, matcher, people[i]), HitBadge::FromTo, i)) {
          credited = std::move(m);
          break;
        }
    }
  }
  if (o.body) {
    const std::string_view body = msg.body();
    const bool ascii = msg.body_known_ascii();
    if (!body.empty() && mark(body, ascii) && !credited)
      credited = from_field(match_field(fold, matcher, body, ascii), HitBadge::Body)
                     .value_or(MessageMatch{{}, {}, HitBadge::Body});
  }
  if (o.attach) {
    const auto& names = msg.attachment_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      // Here too mark runs first, since names after the credited one can still supply missing
      // terms.
      if (!mark(name) || credited) continue;
      MessageMatch m{{}, attachment_snippet(name), HitBadge::Attach};
      std::string scratch;
      auto hit = matcher_matches(matcher, fold ? folded_for(matcher, name, scratch) : std::string_view(name));
      credit_attachment(m, matcher, hit, i);
      credited = std::move(m);
    }
  }
  // The count is compared after the last field, so the body and attachment names are read even
  // when earlier fields held every term.
  if (found.count < matcher.term_count) return std::nullopt;
  // The default applies just when term_count is 0, because the first new term already sets the
  // credit.
  return credited.value_or(MessageMatch{{}, {}, HitBadge::Subject});
}

}  // namespace

// A query decides by itself and ignores the all flag. Its texts are folded by the cache whatever
// the case option says, while word searches fold according to that option.
std::optional<MessageMatch> test_search_message(SearchMessage& message, bool all, const SearchOptions& options,
                                                const KeywordMatcher& matcher) {
  if (matcher.kind == KeywordMatcher::Kind::Query) {
    FieldTextCache cache(message);
    if (!message_matches_query(*matcher.query, fields_from_search_options(options), cache)) return std::nullopt;
    return MessageMatch{matcher.terms.empty() ? std::string() : matcher.terms.front(),
                        std::string(uicore::translate("Matches advanced query")), HitBadge::Query,
                        matcher.terms.empty() ? kNoTerm : 0u};
  }
  const bool fold = effective_ignore_case(options);
  return all ? all_words(message, options, matcher, fold) : any_word(message, options, matcher, fold);
}

}  // namespace halvoren::archive_search
