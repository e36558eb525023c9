/*
 * Turns parsed e-mail entries into the rows, folder list and filtered selection that a list view
 * shows. Rows are built one per entry in the same order, so an index into rows is also an index
 * into entries, and the visible list stores such indexes. Filtering tests the folder, then the
 * row's search text, then optionally the body, whose lower-cased text is cached per index. Key
 * handling works on positions within the visible list and translates back to entry indexes at the
 * end. Communication-map rows and review candidates are derived straight from the entries.
 */
#include "src/loose/email_list.hpp"

#include "src/loose/loose_notes.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lib/uicore/timezone.hpp"
#include "lib/uicore/utc_text.hpp"

namespace halvoren::loose {
namespace {

constexpr std::int64_t kUnixEpochSeconds = uicore::kFiletimeUnixEpochSeconds;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

// UTF-8 bytes of the form 10xxxxxx, which never begin a character; body_snippet uses this to avoid
// cutting one in half.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Replaces each run of Unicode white space by one space.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes; those are not tested as white space and
    // are copied through unchanged.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (!in_space) out += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace

std::string format_person(std::string_view name, std::string_view address) {
  if (!name.empty() && !address.empty()) return fmt::format("{} <{}>", name, address);
  return std::string(name.empty() ? address : name);
}

std::string format_people(const std::vector<AddressEntry>& people) {
  // Joined by position: a person with neither name nor address keeps its
  // place (and its separator), wherever it stands.
  std::string out;
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (i) out += "; ";
    out += format_person(people[i].name, people[i].address);
  }
  return out;
}

// A FILETIME counts 100 ns ticks, so dividing by 10,000,000 gives seconds since 1601 and drops the
// fraction. A positive time before 1970 comes out negative.
std::int64_t filetime_to_unix(std::int64_t t) { return t <= 0 ? 0 : t / 10000000 - kUnixEpochSeconds; }

std::string filetime_utc_text(std::int64_t t) { return uicore::filetime_text(t); }

EmailRow loose_message_search_text(const EmailEntry& e, const DateTextFn& date_text) {
  EmailRow r;
  const ParsedEmail& m = e.parsed;
  r.subject = m.subject.empty() ? std::string("(no subject)") : m.subject;
  r.sender = format_senders(m);
  std::string date = m.date <= 0 ? std::string() : date_text ? date_text(m.date) : filetime_utc_text(m.date);
  std::string_view label = kind_label(e.kind);
  r.meta = fmt::format("[{}] {}  \xC2\xB7  {}", label, date, e.rel_path);
  // The fields are joined by single spaces, so a query can match across the end of one field and
  // the start of the next.
  r.search_text = fmt::format("{} {} {} {} {}", lower_unicode(r.subject), lower_unicode(r.sender), date,
                              lower_unicode(label), lower_unicode(e.rel_path));
  r.rel_path = e.rel_path;
  r.attachment_count = m.attachments.size();
  return r;
}

std::vector<EmailRow> loose_filter_texts(const std::vector<EmailEntry>& entries, const DateTextFn& date_text) {
  std::vector<EmailRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) rows.push_back(loose_message_search_text(e, date_text));
  return rows;
}

std::vector<EmailFolderRow> build_email_folder_rows(const std::vector<EmailRow>& rows) {
  std::map<std::string, std::size_t> counts;
  for (const auto& r : rows) {
    std::size_t slash = r.rel_path.rfind('/');
    // A message at the top level has no folder and adds no row.
    if (slash == std::string::npos) continue;
    std::string folder = r.rel_path.substr(0, slash);
    ++counts[folder];
    // Ancestors are entered with a count of 0 unless already present, so a count covers only
    // messages directly in the folder. A lone "a/b/c.eml" gives "a" with 0 and "a/b" with 1.
    for (std::size_t p = folder.find('/'); p != std::string::npos; p = folder.find('/', p + 1)) counts.try_emplace(folder.substr(0, p), 0);
  }
  std::vector<EmailFolderRow> out;
  for (const auto& [path, count] : counts) {
    std::size_t slash = path.rfind('/');
    out.push_back({path, slash == std::string::npos ? path : path.substr(slash + 1),
                   static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')), count});
  }
  return out;
}

// An empty filter means no folder restriction, so clearing a vanished folder shows the whole list
// again instead of nothing.
void keep_folder_filter_valid(std::string& f, const std::vector<EmailFolderRow>& folders) {
  if (f.empty()) return;
  if (std::none_of(folders.begin(), folders.end(), [&](const EmailFolderRow& r) { return r.path == f; })) f.clear();
}

std::string body_snippet(std::string_view body, std::size_t p, std::size_t n) {
  const std::size_t L = body.size();
  std::size_t start = 0;
  if (p > 46) {
    // Both cuts move outward to a character boundary, so the context can exceed 46 bytes by a few.
    // With p = 100, n = 5 and a 300-byte ASCII body, the passage is bytes 54 to 150 with an
    // ellipsis on both sides.
    start = p - 46;
    while (start > 0 && is_continuation(body[start])) --start;
  }
  // This may lie past the end of the body; the loop then does not run and the clamp below brings
  // it back.
  std::size_t end = p + n + 46;
  while (end < L && is_continuation(body[end])) ++end;
  if (end >= L) end = L;
  std::string out;
  if (start > 0) out += kEllipsis;
  out += collapse_white_space(body.substr(start, end - start));
  if (end < L) out += kEllipsis;
  return out;
}

std::string html_to_single_line_basic(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  std::size_t skip_until = std::string_view::npos;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (skip_until != std::string_view::npos) {
      if (i >= skip_until) skip_until = std::string_view::npos;
      else continue;
    }
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (c == '<') {
      // The content of style and script elements is not text.
      for (std::string_view tag : {"<style", "<script"}) {
        if (html.size() - i >= tag.size()) {
          std::string head(html.substr(i, tag.size()));
          std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
          if (head == tag) {
            std::string close = "</" + std::string(tag.substr(1));
            std::string rest(html.substr(i));
            std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char ch) { return std::tolower(ch); });
            std::size_t e = rest.find(close);
            // Skipping stops at the closing tag's "<", or runs to the end of the text when there
            // is none. in_tag is set below and stays set during the skip, so the closing tag
            // itself is then dropped up to its ">".
            skip_until = e == std::string::npos ? html.size() : i + e;
          }
        }
      }
      in_tag = true;
      // A space stands in for the tag so that "a<br>b" gives "a b", not "ab"; surplus spaces are
      // collapsed at the end.
      text += ' ';
      continue;
    }
    if (c == '&') {
      static const std::pair<std::string_view, std::string_view> kEntities[] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
      bool done = false;
      for (auto [ent, val] : kEntities) {
        if (html.substr(i, ent.size()) == ent) {
          text += val;
          // The loop adds the last step. Decoded text is not scanned again, so "&amp;lt;" becomes
          // "&lt;" and not "<".
          i += ent.size() - 1;
          done = true;
          break;
        }
      }
      // An "&" that starts none of the listed entities is kept as it stands.
      if (done) continue;
    }
    text += c;
  }
  return std::string(trim_unicode(collapse_white_space(text)));
}

bool update_email_visible(EmailFilterState& s, const std::vector<EmailRow>& rows, const std::vector<EmailEntry>& entries,
                          const HtmlToLineFn& html_to_line) {
  std::string query = lower_unicode(trim_unicode(s.filter_text));
  // Rows are compared by count only. When their content changes but their number does not, the
  // caller must use mark_stale, or the old result stays; when bodies change it must also use
  // clear_body_cache, since cached texts are kept by index.
  if (query == s.cached_query && s.folder_filter == s.cached_folder && s.filter_body == s.cached_body &&
      rows.size() == s.cached_rows)
    return false;
  s.visible.clear();
  s.snippets.clear();
  if (rows.size() != s.cached_rows || s.body_cache.size() != rows.size()) s.body_cache.resize(rows.size());
  const std::string& F = s.folder_filter;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const EmailRow& r = rows[k];
    // The byte after the folder must be a slash: filter "a" keeps "a/x.eml" and "a/b/x.eml" but
    // not "ab/x.eml". The length test comes first so that the index is in range.
    if (!F.empty() && !(r.rel_path.size() > F.size() && r.rel_path.starts_with(F) && r.rel_path[F.size()] == '/')) continue;
    if (query.empty() || r.search_text.find(query) != std::string::npos) {
      s.visible.push_back(k);
      // An empty snippet keeps snippets parallel to visible when no body passage was needed.
      s.snippets.emplace_back();
      continue;
    }
    if (!s.filter_body || k >= entries.size()) continue;
    auto& cached = s.body_cache[k];
    // An unset slot means not yet computed. A message without a usable body stores an empty
    // string, so it is not examined again on the next query.
    if (!cached) {
      const ParsedEmail& m = entries[k].parsed;
      if (m.text_body && !is_blank(*m.text_body)) cached = lower_unicode(*m.text_body);
      else if (m.html_body && !is_blank(*m.html_body))
        cached = lower_unicode(html_to_line ? html_to_line(*m.html_body) : html_to_single_line_basic(*m.html_body));
      else cached = std::string();
    }
    std::size_t p = cached->find(query);
    if (p == std::string::npos) continue;
    s.visible.push_back(k);
    // The passage is cut from the lower-cased text because p is an offset into it; lower-casing
    // can change byte lengths, so p need not fit the original body.
    s.snippets.push_back(body_snippet(*cached, p, query.size()));
  }
  s.cached_query = std::move(query);
  s.cached_folder = F;
  s.cached_body = s.filter_body;
  s.cached_rows = rows.size();
  return true;
}

std::optional<StoredMeta> loose_person_row(const EmailEntry& e) {
  StoredMeta r{e.parsed.subject, format_person(e.parsed.from_name, e.parsed.from_address), format_people(e.parsed.to),
               e.parsed.date};
  if (r.from_display.empty() || r.to_display.empty()) return std::nullopt;
  return r;
}

std::vector<StoredMeta> loose_person_rows(const std::vector<EmailEntry>& entries) {
  std::vector<StoredMeta> out;
  for (const auto& e : entries)
    if (auto r = loose_person_row(e)) out.push_back(std::move(*r));
  return out;
}

std::vector<ReviewCandidate> review_candidates(const std::vector<EmailEntry>& entries,
                                               const std::map<std::string, std::uint32_t>& ids,
                                               const std::function<std::string(std::string_view)>& folder_text) {
  std::vector<ReviewCandidate> out;
  for (const auto& e : entries) {
    auto id = ids.find(e.rel_path);
    // Entries without an id are left out, so positions in the result do not correspond to
    // positions in entries.
    if (id == ids.end()) continue;
    ReviewCandidate c;
    c.folder = folder_text(e.rel_path);
    c.subject = e.parsed.subject;
    c.sender_name = e.parsed.from_name;
    c.sender_address = e.parsed.from_address;
    c.recipients = format_people(e.parsed.to);
    for (const auto& a : e.parsed.attachments) c.attachment_names.push_back(a.name);
    c.sent_unix = filetime_to_unix(e.parsed.sent_time);
    // Without a received time, the message's general date takes its place.
    c.received_unix = filetime_to_unix(e.parsed.received_time > 0 ? e.parsed.received_time : e.parsed.date);
    c.loose_id = id->second;
    out.push_back(std::move(c));
  }
  return out;
}

// Keys are applied in turn to a position within visible, each starting where the previous one
// ended. Marks are returned as requests and nothing is changed here; an empty list gives an empty
// result.
ListNavResult apply_list_nav(const std::vector<std::size_t>& visible, const std::vector<EmailRow>& rows,
                             std::optional<std::size_t> selected, const std::vector<ListNav>& keys, bool shift,
                             std::size_t page, const std::function<bool(const std::string&)>& marked) {
  ListNavResult out;
  if (visible.empty()) return out;
  // A page of 0 would leave PageUp and PageDown standing still.
  page = std::max<std::size_t>(page, 1);
  const std::size_t last = visible.size() - 1;
  std::optional<std::size_t> pos;
  if (selected) {
    auto it = std::find(visible.begin(), visible.end(), *selected);
    // A selected entry that the filter hides has no position, so Up, Down and the page keys then
    // start at the first row.
    if (it != visible.end()) pos = static_cast<std::size_t>(it - visible.begin());
  }
  auto rel = [&](std::size_t position) -> const std::string& { return rows.at(visible[position]).rel_path; };
  bool moved = false;
  for (ListNav key : keys) {
    std::optional<std::size_t> next;
    switch (key) {
      case ListNav::Up: next = pos ? (*pos > 0 ? *pos - 1 : 0) : 0; break;
      case ListNav::Down: next = pos ? std::min(*pos + 1, last) : 0; break;
      case ListNav::Home: next = 0; break;
      case ListNav::End: next = last; break;
      case ListNav::PageUp: next = pos ? (*pos > page ? *pos - page : 0) : 0; break;
      // Moves stop at the ends instead of wrapping: with last = 20 and page = 10, position 15 goes
      // to 20.
      case ListNav::PageDown: next = pos ? std::min(*pos + page, last) : 0; break;
      case ListNav::Space:
        // Requests the opposite of the current mark, or a mark when no `marked` function is given.
        // Space and SelectAll leave the position alone, so they do not cause a selection by
        // themselves.
        if (pos) out.mark_requests.emplace_back(rel(*pos), !(marked && marked(rel(*pos))));
        continue;
      case ListNav::SelectAll:
        for (std::size_t i = 0; i <= last; ++i) out.mark_requests.emplace_back(rel(i), true);
        continue;
    }
    if (shift) {
      // The range includes both ends: Shift with Down from position 2 marks 2 and 3. Without a
      // starting position only the row landed on is marked.
      std::size_t from = pos.value_or(*next);
      for (std::size_t i = std::min(from, *next); i <= std::max(from, *next); ++i) out.mark_requests.emplace_back(rel(i), true);
    }
    pos = next;
    moved = true;
  }
  // Only the final position is reported, converted from a place in visible to an entry index.
  if (moved) out.select = visible[*pos];
  return out;
}

}  // namespace halvoren::loose
