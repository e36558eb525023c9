/*
 * Keeps the rows behind the marked emails window and derives from them what is shown, acted on and
 * copied. drain_locate moves located rows into `rows` and `row_index` and raises rows_generation;
 * rebuild_view notices that, or a changed filter or sort, and rebuilds view_rows and view_keys
 * together. Rows are named by archive position and node id, so keys outlive a re-sort while cursor
 * positions do not. action_keys and rows_csv turn ticks and keys back into rows, and refresh
 * empties the store so that locating can start over.
 */
#include "src/features/marks/core/review.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "lib/platform/csv.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/marks/parked_marks.hpp"

namespace halvoren::marks_feature {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) { return uicore::unicode_lower(s); }

std::string trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// The running hash is shifted into every step, so the order of the mixed values matters as well as
// the values.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// A row flagged as having attachments but without any names counts as one, so it sorts apart from
// rows with none.
std::size_t files_count(const MarkedRow& r) {
  return std::max<std::size_t>(r.attachment_names.size(), r.has_attachments ? 1 : 0);
}

}  // namespace

void finish_marked_row(MarkedRow& row, std::string_view archive_name) {
  std::string key = lower(trim(row.subject));
  // Prefixes are peeled one at a time, with a trim after each: "RE: Fwd: Budget" becomes "fwd:
  // budget", then "budget". Each pass shortens the key, so the loop ends, and a subject of "Re:"
  // alone gives an empty key.
  for (;;) {
    if (key.size() >= 3 && (key.starts_with("re:") || key.starts_with("fw:"))) {
      key = trim(key.substr(3));
    } else if (key.size() >= 4 && key.starts_with("fwd:")) {
      key = trim(key.substr(4));
    } else {
      break;
    }
  }
  row.subject_key = key;
  std::string names;
  for (const auto& n : row.attachment_names) names += (names.empty() ? "" : " ") + n;
  // Divides the fields so that a search word cannot match across the end of one and the start of
  // the next. Attachment names need only a space between them, since rebuild_view splits the
  // search text at spaces.
  const std::string sep = "\x01";
  row.search_blob = lower(row.subject) + sep + lower(row.from_name) + sep + lower(row.from_address) + sep +
                    lower(row.to) + sep + lower(row.folder) + sep + lower(names) + sep + lower(archive_name);
}

std::uint64_t archive_index_for_path(MarkedReviewWindow& w, const fs::path& path) {
  for (std::size_t i = 0; i < w.archives.size(); ++i)
    if (marks::same_archive_path(w.archives[i].path, path)) return i;
  // Appended at the end, because rows and keys hold positions in `archives` that must keep their
  // meaning.
  w.archives.push_back({path, marks::archive_display_name(path), false});
  return w.archives.size() - 1;
}

bool row_before(const MarkedReviewWindow& w, const MarkedRow& a, const MarkedRow& b, MarkedColumn column,
                bool descending) {
  auto archive_name = [&](const MarkedRow& r) {
    return r.archive < w.archives.size() ? lower(w.archives[r.archive].name) : std::string();
  };
  int c = 0;
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (column) {
    case MarkedColumn::Subject: c = cmp(a.subject_key, b.subject_key); break;
    case MarkedColumn::From: c = cmp(lower(a.from_name), lower(b.from_name)); break;
    case MarkedColumn::To: c = cmp(lower(a.to), lower(b.to)); break;
    case MarkedColumn::Date: c = cmp(a.date, b.date); break;
    case MarkedColumn::Size: c = cmp(a.size, b.size); break;  // none first
    case MarkedColumn::Files: c = cmp(files_count(a), files_count(b)); break;
    case MarkedColumn::Archive: c = cmp(archive_name(a), archive_name(b)); break;
    case MarkedColumn::Folder: c = cmp(lower(a.folder), lower(b.folder)); break;
    case MarkedColumn::Marked: c = cmp(a.marked_at, b.marked_at); break;
  }
  // Only the column's result is turned round; the tie-breaks below keep their direction. An empty
  // size or marked time compares lowest, so it comes last when descending.
  if (descending) c = -c;
  if (c != 0) return c < 0;
  if (a.date != b.date) return a.date > b.date;
  if (a.archive != b.archive) return a.archive < b.archive;
  // Archive and node id together identify a row, so two different rows never tie and the order
  // does not depend on arrival.
  return a.node_id < b.node_id;
}

// Does nothing while the hash of its inputs is unchanged. Code that changes `rows` must therefore
// raise rows_generation, or the old view stays, with positions that may no longer fit.
void rebuild_view(MarkedReviewWindow& w) {
  std::uint64_t h = mix(0, w.rows_generation);
  h = mix(h, std::hash<std::string>{}(w.search_text));
  // Shifted by one so that no filter (0) differs from a filter on archive 0 (1).
  h = mix(h, w.archive_filter ? *w.archive_filter + 1 : 0);
  h = mix(h, w.attachments_only);
  h = mix(h, static_cast<std::uint64_t>(w.sort_column));
  h = mix(h, w.sort_descending);
  if (w.view_fingerprint == h) return;
  w.view_fingerprint = h;
  std::optional<MarkedRowKey> remembered;
  // The cursor is a position in the old view, so its key must be taken before view_keys is
  // cleared.
  if (w.cursor && *w.cursor < w.view_keys.size()) remembered = w.view_keys[*w.cursor];
  std::vector<std::string> words;
  {
    // Lowered like search_blob, then split into words that must all occur, in any order and any
    // field: "bob budget" finds a row from Bob with that subject.
    const std::string q = lower(w.search_text);
    std::size_t i = 0;
    while (i < q.size()) {
      while (i < q.size() && (q[i] == ' ' || q[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < q.size() && q[j] != ' ' && q[j] != '\t') ++j;
      if (j > i) words.push_back(q.substr(i, j - i));
      i = j;
    }
  }
  w.view_rows.clear();
  for (std::size_t i = 0; i < w.rows.size(); ++i) {
    const MarkedRow& r = w.rows[i];
    if (w.archive_filter && *w.archive_filter != r.archive) continue;
    if (w.attachments_only && !r.has_attachments && r.attachment_names.empty()) continue;
    if (!std::all_of(words.begin(), words.end(),
                     [&](const std::string& word) { return r.search_blob.find(word) != std::string::npos; }))
      continue;
    w.view_rows.push_back(i);
  }
  std::stable_sort(w.view_rows.begin(), w.view_rows.end(), [&](std::size_t a, std::size_t b) {
    return row_before(w, w.rows[a], w.rows[b], w.sort_column, w.sort_descending);
  });
  w.view_keys.clear();
  for (std::size_t i : w.view_rows) w.view_keys.push_back(w.rows[i].key());
  if (remembered) {
    const auto at = std::find(w.view_keys.begin(), w.view_keys.end(), *remembered);
    if (at == w.view_keys.end()) {
      // The row is no longer shown, so a kept position would point at some other message.
      w.cursor.reset();
      w.anchor.reset();
    } else {
      // The anchor joins the cursor, since the rows between them may have changed.
      w.cursor = w.anchor = static_cast<std::size_t>(at - w.view_keys.begin());
    }
  }
}

std::vector<MarkedRowKey> action_keys(const MarkedReviewWindow& w) {
  std::vector<MarkedRowKey> out;
  for (const auto& k : w.view_keys)
    if (w.selected.count(k)) out.push_back(k);
  // Also the case when ticks exist but the filter hides them all: the action then takes the cursor
  // row.
  if (out.empty() && w.cursor && *w.cursor < w.view_keys.size()) out.push_back(w.view_keys[*w.cursor]);
  return out;
}

void refresh(MarkedReviewWindow& w) {
  // Only asks the job to stop; w.locate stays set until drain_locate sees the end.
  if (w.locate) w.locate->cancel.cancel();
  w.rows.clear();
  w.unlocated.clear();
  w.archive_notices.clear();
  w.row_index.clear();
  ++w.rows_generation;
  w.refresh_pending = true;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  // Runs at least once, as bytes is 1024 or more here, so u is a valid index. 1536 gives 1.5 and
  // "KB"; the bound on u keeps larger values in TB.
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return (v < 10 ? fmt::format("{:.1f}", v) : fmt::format("{:.0f}", v)) + " " + units[u];
}

std::string relative_marked_time(std::optional<std::int64_t> marked_at, std::int64_t now) {
  if (!marked_at) return std::string(uicore::translate("earlier"));
  const std::int64_t d = now - *marked_at;
  // A mark time later than `now` gives a negative difference and lands here too.
  if (d < 60) return std::string(uicore::translate("just now"));
  if (d < 3600) return uicore::translate_fill("{p0} min ago", {{"p0", std::to_string(d / 60)}});
  if (d < 86400) return uicore::translate_fill("{p0} h ago", {{"p0", std::to_string(d / 3600)}});
  // Whole days, rounded down, for less than seven; from 604800 seconds on, the UTC date is shown.
  if (d < 604800) return uicore::translate_fill("{p0} d ago", {{"p0", std::to_string(d / 86400)}});
  const std::time_t t = static_cast<std::time_t>(*marked_at);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return "";
  return buf;
}

std::string rows_csv(const MarkedReviewWindow& w, const std::vector<MarkedRowKey>& keys, std::string_view zone) {
  std::string out = "archive,folder,subject,from,from_email,to,date,size_bytes,attachments,node_id\r\n";
  for (const MarkedRowKey& k : keys) {
    auto it = w.row_index.find(k);
    // Keys whose row is gone yield no line, so the CSV may hold fewer rows than keys.
    if (it == w.row_index.end()) continue;
    const MarkedRow& r = w.rows[it->second];
    std::string names;
    for (const auto& n : r.attachment_names) names += (names.empty() ? "" : "; ") + n;
    // The order must match the header line above; unknown dates and sizes become empty cells, and
    // node id 0x24 is written 0x00000024.
    const std::string fields[] = {
        r.archive < w.archives.size() ? w.archives[r.archive].path.string() : std::string(),
        r.folder,
        r.subject,
        r.from_name,
        r.from_address,
        r.to,
        r.date > 0 ? uicore::format_filetime_display(r.date, zone) : std::string(),
        r.size ? std::to_string(*r.size) : std::string(),
        names,
        fmt::format("0x{:08X}", r.node_id),
    };
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out += ',';
      first = false;
      out += platform::csv_quoted_field(f);
    }
    out += "\r\n";
  }
  return out;
}

void drain_locate(MarkedReviewWindow& w) {
  if (!w.locate) return;
  bool done = false;
  for (;;) {
    auto r = w.locate->events.try_recv();
    if (!r.has_value()) {
      if (r.closed()) done = true;
      break;
    }
    auto& ev = *r.value;
    if (auto* failed = std::get_if<platform::JobFailed>(&ev)) {
      w.archive_notices.push_back(failed->text);
      done = true;
      // The loop goes on after an end, so events still waiting are taken in before the job is
      // dropped.
      continue;
    }
    auto& e = std::get<LocateEvent>(ev);
    if (auto* p = std::get_if<locate_event::Progress>(&e)) {
      w.locate_status = uicore::LocalText(p->text);
    } else if (auto* rows = std::get_if<locate_event::Rows>(&e)) {
      for (auto& row : rows->rows) {
        const MarkedRowKey k = row.key();
        // The first copy of a row wins; a second would break the count that collect_marked_export
        // compares with marked_total.
        if (w.row_index.count(k)) continue;
        // Set before the push, while size() is still the new row's position.
        w.row_index[k] = w.rows.size();
        w.rows.push_back(std::move(row));
      }
      ++w.rows_generation;
    } else if (auto* m = std::get_if<locate_event::Missing>(&e)) {
      // While any key stays here, an export of All is refused.
      w.unlocated.insert(m->keys.begin(), m->keys.end());
      if (m->text) w.archive_notices.push_back(*m->text);
    } else {
      done = true;
    }
  }
  if (done) {
    // Done after the loop because the loop reads from this job's channel.
    w.locate.reset();
    w.locate_status = uicore::LocalText();
    w.refresh_pending = true;
  }
}

}  // namespace halvoren::marks_feature
