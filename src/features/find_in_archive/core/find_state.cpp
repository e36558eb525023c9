/*
 * Holds the logic of an archive search as functions over one FindState: starting it, taking in
 * hits, ordering, marking, exporting, previewing and going back to recent searches. Slow work is
 * split in two: a function such as prepare_start, rows_to_load, order_to_run or preview_to_load
 * returns a request, and a take_ function later polls the matching channel and stores the answer.
 * `hits` is the shown list, `texts` holds full texts by hit index, and `visible` lists hit indices
 * in shown order, so a `pos` argument is a place in `visible`, not in `hits`. Each new list gets
 * its own `list_id`, by which late row and order answers are dropped. Nothing here locks, so one
 * thread must own the state.
 */
#include "src/features/find_in_archive/core/find_state.hpp"

#include <algorithm>
#include <unordered_set>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/export_status.hpp"
#include "src/archive_search/query.hpp"
#include "src/archive_search/recent_searches.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::find_in_archive {

using archive_search::QuerySyntax;

namespace {

std::string join(const std::vector<std::string>& terms) {
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ", ";
    out += terms[i];
  }
  return out;
}

// Tab to carriage return is one unbroken byte range, so two comparisons cover it. Empty text
// counts as blank. The unsigned char keeps bytes of 128 and up from turning negative and passing
// as small values.
bool text_is_blank(const std::string& t) {
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A text compared byte by byte (a prefix first).
int compare_bytes(const std::string& a, const std::string& b) { return a.compare(b) < 0 ? -1 : a == b ? 0 : 1; }

MarkOutcome from_change(browser::ListMarkChange c) { return MarkOutcome{std::move(c.custody), c.changed}; }

// A new list shown: the texts, the shown list and the jobs of the old one
// no longer apply.
void show_list(FindState& s, SharedHits list, std::shared_ptr<HitList> found) {
  // Shared by every FindState and never reset, so an id is not used twice in a run. An answer made
  // for an earlier list therefore cannot match the current one.
  static std::uint64_t next_id = 0;
  s.hits = std::move(list);
  s.found = std::move(found);
  s.list_id = ++next_id;
  s.texts.clear();
  s.rows_wanted.clear();
  s.rows_drawn.clear();
  s.rows_asked.clear();
  // With the channel dropped and rows_asked empty, rows_to_load may ask for rows of the new list
  // at once instead of waiting for an answer nobody can use.
  s.rows_events.reset();
  s.order_wanted.reset();
  s.order_events.reset();
  // The flag has to be raised before it is let go: after the reset this state has no handle left
  // to stop the job with.
  if (s.order_cancel) s.order_cancel->cancel();
  s.order_cancel.reset();
  s.order_running.reset();
  s.visible.clear();
  // Without a key, refresh_visible_hits cannot take the emptied `visible` for an up-to-date view.
  s.visible_key.reset();
}

void append(MarkOutcome& to, MarkOutcome more) {
  to.changed += more.changed;
  for (auto& l : more.custody) to.custody.push_back(std::move(l));
}

}  // namespace

// An advanced query may run with no field ticked; the other modes need at least one of the four.
bool can_search(const FindState& s) {
  const auto& o = s.options;
  return o.subject || o.body || o.from_to || o.attach || s.input.syntax == QuerySyntax::Advanced;
}

// Blank text is still enough when a loaded term list has entries, but not in advanced mode, which
// reads only the text.
bool start_allowed(const FindState& s) {
  if (!can_search(s)) return false;
  if (!text_is_blank(s.input.text)) return true;
  return s.input.syntax != QuerySyntax::Advanced && s.input.term_list && !s.input.term_list->entries.empty();
}

// For the terms "a" and "b", keywords give "a, b [ANY]", or "a, b [ALL]" when all words are
// required. A single keyword without that option stays bare. The choice of [ANY] goes by the
// number of terms, even when the label shows the list summary.
std::string query_label(const archive_search::KeywordInput& input, const std::vector<std::string>& terms) {
  // A loaded term list is named as "{n} terms from {name}", never by all
  // its terms joined.
  const std::string joined = input.term_list && input.syntax != QuerySyntax::Advanced
                                 ? archive_search::term_list_summary(input)
                                 : join(terms);
  switch (input.syntax) {
    case QuerySyntax::Phrase: return "\"" + joined + "\" [PHRASE]";
    case QuerySyntax::Regex: return joined + " [REGEX]";
    case QuerySyntax::Advanced: return joined + " [QUERY]";
    case QuerySyntax::Keywords:
      if (input.all_words) return joined + " [ALL]";
      return terms.size() >= 2 ? joined + " [ANY]" : joined;
  }
  return joined;
}

// Leaves the typed text, the term list and the result filter as they are.
void reset_search_options(FindState& s) {
  s.options.ignore_case = s.options.subject = s.options.body = s.options.from_to = s.options.attach = true;
  s.input.syntax = QuerySyntax::Keywords;
  s.input.all_words = false;
}

// Every refusal returns before anything of the old search is touched, so a bad query changes at
// most the outcome text and a running search goes on. On success `events` and `cancel` are left
// empty: take_search_events does nothing until the caller has set `events` for the new job.
std::optional<StartRequest> prepare_start(FindState& s, std::chrono::steady_clock::time_point now) {
  if (!start_allowed(s)) return std::nullopt;
  std::vector<std::string> terms = archive_search::collect_search_terms(s.input);
  if (s.input.syntax == QuerySyntax::Advanced) {
    auto parsed = archive_search::parse_advanced_query(s.input.text);
    if (!parsed) {
      s.outcome = uicore::translate_fill("Search failed: {err}", {{"err", parsed.error()}});
      s.outcome_warning = true;
      return std::nullopt;
    }
  } else if (s.input.syntax == QuerySyntax::Regex) {
    if (auto err = archive_search::check_regex_input(s.input)) {
      s.outcome = uicore::translate_fill("Search failed: invalid regular expression. {err}", {{"err", *err}});
      s.outcome_warning = true;
      return std::nullopt;
    }
  }
  if (terms.empty()) return std::nullopt;
  if (s.cancel) s.cancel->cancel();  // a search still running stops
  // Dropped together with the old search, so that its remaining hits or its final event cannot
  // land in the new list.
  s.events.reset();
  s.cancel.reset();
  auto fresh = std::make_shared<HitList>();
  // One list under two handles: hits added through `found` show up in `hits` at once, without
  // copying.
  show_list(s, fresh, fresh);
  s.result_filter.clear();
  s.mark_anchor.reset();
  s.selected.reset();
  clear_hit_preview(s);
  s.limit_reached = false;
  s.checked = s.total = s.folder_ref = s.unread = 0;
  s.current_folder.clear();
  s.skipped_folders.clear();
  s.started = now;
  s.running = true;
  s.options_open = false;
  // Must be set before the options are copied into the request. It also travels with the options
  // into a recent entry, where load_recent reads the mode back.
  s.options.mode = s.input.syntax;
  s.outcome = std::string(uicore::translate("Scan started."));
  s.outcome_warning = false;
  StartRequest r;
  // The label needs the terms, so it is made before they are moved into the request.
  r.label = query_label(s.input, terms);
  r.terms = std::move(terms);
  // The all-words choice counts for keywords only; a tick left over from before has no effect in
  // the other modes.
  r.all_words = s.input.syntax == QuerySyntax::Keywords && s.input.all_words;
  r.options = s.options;
  s.last_query = r.label;
  return r;
}

// A stop takes precedence over the limit, so a search stopped after reaching it reads as stopped.
// The limit text gives the search's own count, the other two the size of the shown list. Unread
// counts follow on the same line, skipped folders on a line each.
std::string finished_outcome(const archive_search::SearchFinished& f, std::size_t shown_hits, bool stopped) {
  std::string out;
  if (stopped)
    out = uicore::translate_fill("Search stopped. Partial results: {p0} matches from {scanned_messages} checked messages.",
                                 {{"p0", std::to_string(shown_hits)}, {"scanned_messages", std::to_string(f.checked)}});
  else if (f.limit_reached)
    out = uicore::translate_fill(
        "Result limit reached. {total_hits} matches from {scanned_messages} checked messages. Narrow your search to "
        "continue.",
        {{"total_hits", std::to_string(f.hits)}, {"scanned_messages", std::to_string(f.checked)}});
  else
    out = uicore::translate_fill("Search complete. {p0} matches from {scanned_messages} checked messages.",
                                 {{"p0", std::to_string(shown_hits)}, {"scanned_messages", std::to_string(f.checked)}});
  if (f.unread > 0)
    out += " " + uicore::translate_fill("{n} messages could not be read.", {{"n", std::to_string(f.unread)}});
  if (f.parts_not_read > 0)
    out += " " + uicore::translate_fill("{n} parts of searched messages could not be read (recipient or attachment tables).",
                                        {{"n", std::to_string(f.parts_not_read)}});
  for (const auto& folder : f.skipped_folders) out += "\n" + folder;
  return out;
}

// Handles at most `limit` events per call, which bounds the work done at once; the rest wait in
// the channel for the next call. Returns the number taken, not counting a closed channel. `s.hits`
// must not be null.
std::size_t take_search_events(FindState& s, std::size_t limit) {
  std::size_t taken = 0;
  while (s.events && taken < limit) {
    auto r = s.events->try_recv();
    if (r.status == platform::RecvStatus::Empty) break;
    bool done = false;
    // The finished and failed events both drop the channel below, so finding it closed here means
    // the search ended without either of them.
    if (r.closed()) {
      s.running = false;
      s.outcome = std::string(uicore::translate("Search interrupted. Results may be incomplete."));
      s.outcome_warning = true;
      done = true;
    } else {
      ++taken;
      auto& ev = *r.value;
      if (auto* b = std::get_if<archive_search::SearchBatch>(&ev)) {
        if (!s.found) {
          // Hits for a list not started here: they join a list of this
          // state's own, the hits so far first.
          auto own = std::make_shared<HitList>(*s.hits);
          s.found = own;
          // The copy keeps every index, so `texts`, `visible` and `list_id` still fit. Copying
          // also leaves the earlier list unchanged for a recent entry or an order job that shares
          // it.
          s.hits = own;
        }
        bool spoken = false;
        for (auto& h : b->hits) {
          spoken = spoken || h.badge == archive_search::HitBadge::Spoken;
          // Read before add(), this is the index the new hit gets. Its texts are kept only if
          // every earlier hit has its own and the index is below texts_kept: with a limit of 3,
          // hits 0 to 2 keep theirs and hit 3 does not. The move must follow add(), which still
          // needs the hit.
          const std::size_t index = s.found->size();
          s.found->add(h);
          // While few, the texts of every hit are kept as they came.
          if (s.texts.size() == index && index < s.texts_kept) s.texts.emplace(index, std::move(h));
        }
        if (spoken && s.running) {
          // Counted over the whole list, since the message gives the total so far and not the size
          // of this batch.
          std::size_t added = 0;
          for (std::size_t i = 0; i < s.hits->size(); ++i)
            added += (*s.hits)[i].badge == archive_search::HitBadge::Spoken;
          s.outcome = uicore::translate_fill("{added} hit(s) in audio transcripts (badged SPOKEN) - archive scan still running.",
                                             {{"added", std::to_string(added)}});
        }
      } else if (auto* p = std::get_if<archive_search::SearchProgress>(&ev)) {
        s.folder_ref = p->folder_ref;
        // Progress never moves the count back; only the finished event sets it outright.
        s.checked = std::max(s.checked, p->checked);
        s.total = p->total;
        s.current_folder = p->folder;
      } else if (auto* f = std::get_if<archive_search::SearchFinished>(&ev)) {
        // Has to be read before `cancel` is reset below. A cancelled search also ends with a
        // finished event, and only the flag tells the two apart.
        const bool stopped = s.cancel && s.cancel->cancelled();
        s.running = false;
        s.checked = f->checked;
        s.limit_reached = f->limit_reached;
        s.skipped_folders = f->skipped_folders;
        s.unread = f->unread;
        s.outcome = finished_outcome(*f, s.hits->size(), stopped);
        s.outcome_warning = stopped || f->unread > 0 || f->parts_not_read > 0 || !f->skipped_folders.empty();
        // Comes after the outcome, count and limit flag are set, because the recent entry copies
        // them.
        keep_recent(s);
        done = true;
      } else if (auto* e = std::get_if<archive_search::SearchFailed>(&ev)) {
        s.running = false;
        s.outcome = uicore::translate_fill("Search failed: {err}", {{"err", e->text}});
        s.outcome_warning = true;
        done = true;
      }
    }
    if (done) {
      // An empty channel pointer is what ends the search for this state. Dropping `found` tells
      // order_to_run that it may share the list instead of copying it.
      s.events.reset();
      s.cancel.reset();
      s.found.reset();  // the list is whole now
      break;
    }
  }
  return taken;
}

// `f` must already be folded, as refresh_visible_hits does when it builds the key; only the hit's
// side is folded here. One field containing the text is enough.
bool hit_passes_filter(const std::string& f, const SearchHit& h) {
  for (const std::string* t : {&h.subject, &h.sender, &h.display_to, &h.folder, &h.snippet})
    if (archive_search::fold_text(*t).find(f) != std::string::npos) return true;
  return false;
}

// Time, folder and field orders work from what the list itself keeps. Any filter, or an order by
// sender or subject, needs the full texts.
bool needs_texts(const VisibleKey& key) {
  return !key.filter.empty() || key.order == HitOrder::Sender || key.order == HitOrder::Subject;
}

// The pointer leads into `texts` and dies with its entry, which take_rows_event may erase when it
// trims.
const SearchHit* hit_texts(const FindState& s, std::size_t i) {
  auto it = s.texts.find(i);
  return it == s.texts.end() ? nullptr : &it->second;
}

SearchHit shown_hit(const FindState& s, std::size_t i) {
  if (const SearchHit* h = hit_texts(s, i)) return *h;
  return s.hits->kept_fields(i);
}

// Comparing sizes is enough because `texts` has one entry per hit index. An empty list counts as
// complete.
bool all_texts_kept(const FindState& s) { return s.texts.size() >= s.hits->size(); }

// One row job at a time. The wanted rows are taken out even when no request results, so rows still
// missing must be asked for again. With 500 hits and texts for row 3, wanting 3, 7 and 900 asks
// for row 7 alone. The caller must set `rows_events`, since rows_asked blocks further requests
// until take_rows_event has an answer.
std::optional<RowsRequest> rows_to_load(FindState& s) {
  std::vector<std::size_t> wanted = std::exchange(s.rows_wanted, {});
  if (s.rows_events || !s.rows_asked.empty() || wanted.empty()) return std::nullopt;
  std::erase_if(wanted, [&](std::size_t i) { return i >= s.hits->size() || s.texts.contains(i); });
  if (wanted.empty()) return std::nullopt;
  RowsRequest r;
  // A separate small list, so the job does not read one that a running search is still adding to.
  r.list = std::make_shared<const HitList>(s.hits->subset(wanted));
  r.indices = wanted;
  s.rows_asked = std::move(wanted);
  s.rows_list_id = s.list_id;
  return r;
}

void take_rows_event(FindState& s) {
  if (!s.rows_events) return;
  auto r = s.rows_events->try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  // A job gives one answer, so the channel goes whatever came. Clearing rows_asked as well lets
  // the next request through, even after a failure.
  s.rows_events.reset();
  const std::vector<std::size_t> asked = std::exchange(s.rows_asked, {});
  if (!r.has_value() || s.rows_list_id != s.list_id) return;
  auto& made = r.value->hits;
  if (made.size() != asked.size()) return;  // no reader opened: the rows stay without texts
  // Beyond the limit only the rows just made again and those drawn stay.
  if (s.texts.size() + asked.size() > s.texts_kept) {
    // With a limit of 1000, 980 texts kept and 40 asked for, the sum of 1020 trims the store to
    // these two groups. Keeping the drawn rows spares them from being loaded again at once.
    std::unordered_set<std::size_t> keep(asked.begin(), asked.end());
    keep.insert(s.rows_drawn.begin(), s.rows_drawn.end());
    std::erase_if(s.texts, [&](const auto& e) { return !keep.contains(e.first); });
  }
  // Answers come in the order of the request, so made[k] belongs to hit asked[k].
  for (std::size_t k = 0; k < asked.size(); ++k) s.texts.insert_or_assign(asked[k], std::move(made[k]));
}

// First collects the hits that pass the filter, then sorts them. `texts` is called only when the
// key needs texts, once per hit and in rising index order; order_hits_from_messages relies on that
// to read in chunks. The reference it returns is used only until the next call.
std::vector<std::size_t> order_hits(const HitList& list, const VisibleKey& key,
                                    const std::function<const SearchHit&(std::size_t)>& texts) {
  const std::size_t n = std::min(key.hits, list.size());
  const bool by_text = key.order == HitOrder::Sender || key.order == HitOrder::Subject;
  std::vector<std::size_t> visible;
  std::vector<std::string> text_keys;  // by position in `visible`, for a text order
  visible.reserve(key.filter.empty() ? n : 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!needs_texts(key)) {
      visible.push_back(i);
      continue;
    }
    const SearchHit& h = texts(i);
    if (!key.filter.empty() && !hit_passes_filter(key.filter, h)) continue;
    visible.push_back(i);
    if (by_text) text_keys.push_back(key.order == HitOrder::Sender ? h.sender : h.subject);
  }
  if (key.order == HitOrder::AsFound) return visible;
  // Positions in `visible` are sorted rather than the hit indices, so that text_keys, filled in
  // step with `visible`, can be looked up by the same number.
  std::vector<std::size_t> pos(visible.size());
  for (std::size_t p = 0; p < pos.size(); ++p) pos[p] = p;
  std::vector<std::string> field_labels;
  // Labels are translated once, not at each comparison. They are indexed by badge value, so Query
  // must stay the last badge: a higher one would read past the end.
  if (key.order == HitOrder::Field)
    for (int b = 0; b <= static_cast<int>(archive_search::HitBadge::Query); ++b)
      field_labels.emplace_back(uicore::translate(archive_search::hit_badge_label(static_cast<archive_search::HitBadge>(b))));
  const auto cmp = [&](std::size_t pa, std::size_t pb) -> int {
    const auto& x = list[visible[pa]];
    const auto& y = list[visible[pb]];
    switch (key.order) {
      case HitOrder::Received: return x.received < y.received ? -1 : x.received == y.received ? 0 : 1;
      case HitOrder::Folder: return compare_bytes(list.folder_label(x), list.folder_label(y));
      case HitOrder::Sender:
      case HitOrder::Subject: return compare_bytes(text_keys[pa], text_keys[pb]);
      case HitOrder::Field:
        return compare_bytes(field_labels[static_cast<std::size_t>(x.badge)], field_labels[static_cast<std::size_t>(y.badge)]);
      case HitOrder::AsFound: return 0;
    }
    return 0;
  };
  // Both directions use a strict comparison in a stable sort, so equal hits keep the order they
  // were found in either way. Swapping the result of one direction instead would turn ties around.
  std::stable_sort(pos.begin(), pos.end(), [&](std::size_t pa, std::size_t pb) {
    if (key.order == HitOrder::Received) {
      // Messages without a time come last whichever way the list runs.
      const bool za = list[visible[pa]].received == 0, zb = list[visible[pb]].received == 0;
      // If only b lacks a time, a goes first. Times 0, 50, 20 become 20, 50, 0 oldest first and
      // 50, 20, 0 newest first.
      if (za != zb) return zb;
    }
    const int c = cmp(pa, pb);
    return key.oldest_first ? c < 0 : c > 0;
  });
  std::vector<std::size_t> out(pos.size());
  for (std::size_t p = 0; p < pos.size(); ++p) out[p] = visible[pos[p]];
  return out;
}

// Orders hits whose texts are not in memory by reading them again through `reader`, holding one
// chunk at a time. Returns nothing when it was cancelled during the reading.
std::optional<std::vector<std::size_t>> order_hits_from_messages(const HitList& list, const VisibleKey& key,
                                                                 archive_search::HitReader& reader,
                                                                 const platform::CancelFlag& cancel) {
  constexpr std::size_t kChunk = 256;
  std::vector<SearchHit> chunk;
  std::size_t chunk_begin = 0;
  bool stopped = false;
  auto texts = [&](std::size_t i) -> const SearchHit& {
    // Hit 0 loads hits 0 to 255, and hit 256 loads the next chunk. The cancel flag is looked at
    // only on such a load. Once it is raised, each further hit gets a chunk of one made from the
    // kept fields, so order_hits runs to its end without reading messages, and its result is
    // thrown away.
    if (i < chunk_begin || i >= chunk_begin + chunk.size()) {
      stopped = stopped || cancel.cancelled();
      chunk_begin = i;
      chunk = stopped ? std::vector<SearchHit>(1, list.kept_fields(i)) : list.hits(i, i + kChunk, reader);
    }
    return chunk[i - chunk_begin];
  };
  auto out = order_hits(list, key, texts);
  if (stopped) return std::nullopt;
  return out;
}

namespace {
// The same filter and order, whatever the number of hits.
bool same_view(const VisibleKey& a, const VisibleKey& b) {
  // The number of hits is left out on purpose: a search that keeps finding hits would otherwise
  // cancel each order job before it could answer.
  return a.filter == b.filter && a.order == b.order && a.oldest_first == b.oldest_first;
}
}  // namespace

// Brings `visible` in line with the filter, the order and the hit count, either here or through a
// job. The count is part of the key, so a growing list makes the view out of date.
void refresh_visible_hits(FindState& s) {
  VisibleKey key{archive_search::fold_text(s.result_filter), s.hits->size(), s.oldest_first, s.order};
  if (s.visible_key && *s.visible_key == key && (!s.visible.empty() || key.hits == 0)) return;
  const bool by_job = needs_texts(key) && !all_texts_kept(s);
  // A running job is stopped when its answer has lost its use: the texts are all in memory by now,
  // or the filter or order has changed.
  if (s.order_running && s.order_cancel && (!by_job || !same_view(*s.order_running, key))) s.order_cancel->cancel();
  // `visible` is left alone here, so the former view stays until the job answers.
  if (by_job) {
    // An order job's answer for this very key is not asked for again.
    if (!(s.visible_key && *s.visible_key == key)) s.order_wanted = std::move(key);
    return;
  }
  s.order_wanted.reset();
  // at() cannot miss: this point is reached only if no texts are needed or every hit has its own.
  s.visible = order_hits(*s.hits, key, [&](std::size_t i) -> const SearchHit& { return s.texts.at(i); });
  s.visible_key = std::move(key);
}

// One order job at a time; a newer wish waits until the running job's answer is taken. The caller
// must set `order_events` and a new `order_cancel`, without which refresh_visible_hits cannot stop
// the job.
std::optional<OrderRequest> order_to_run(FindState& s) {
  if (s.order_events || !s.order_wanted) return std::nullopt;
  OrderRequest r;
  r.key = *std::exchange(s.order_wanted, std::nullopt);
  r.list_id = s.list_id;
  s.order_running = r.key;
  s.order_cancel.reset();
  if (s.found) {
    // The search still fills the list: the job takes the hits so far.
    std::vector<std::size_t> all(std::min(r.key.hits, s.hits->size()));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    r.list = std::make_shared<const HitList>(s.hits->subset(all));
  } else {
    // Sharing is enough here: with `found` empty, take_search_events copies the list before it
    // adds to it, so this one no longer changes.
    r.list = s.hits;
  }
  return r;
}

void take_order_event(FindState& s) {
  if (!s.order_events) return;
  auto r = s.order_events->try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  s.order_events.reset();
  s.order_running.reset();
  s.order_cancel.reset();
  if (!r.has_value() || r.value->list_id != s.list_id) return;
  // Made for fewer hits than there are now (a search still finding more),
  // it is shown, and the next refresh asks for the rest.
  const VisibleKey& k = r.value->key;
  // The filter or order may have changed while the job ran, and an answer for the former view
  // would then replace the right one.
  if (k.filter != archive_search::fold_text(s.result_filter) || k.order != s.order || k.oldest_first != s.oldest_first ||
      k.hits > s.hits->size())
    return;
  s.visible = std::move(r.value->visible);
  s.visible_key = k;
}

// The selection is kept as a message reference, so it survives reordering and filtering. A
// selected message that is filtered out has no position but stays selected.
std::optional<std::size_t> selected_position(const FindState& s) {
  if (!s.selected) return std::nullopt;
  for (std::size_t p = 0; p < s.visible.size(); ++p) {
    const std::size_t i = s.visible[p];
    if (i < s.hits->size() && s.hits->folder_ref(i) == s.selected->folder_ref &&
        s.hits->node_id(i) == s.selected->node_id)
      return p;
  }
  return std::nullopt;
}

// Choosing another hit of the previewed message keeps the preview. The mark anchor does not move
// here.
void select_position(FindState& s, std::size_t pos) {
  if (pos >= s.visible.size()) return;
  const std::size_t i = s.visible[pos];
  s.selected = HitRef{s.hits->folder_ref(i), s.hits->node_id(i)};
  if (!s.preview || s.preview->node_id != s.selected->node_id) clear_hit_preview(s);
}

std::size_t visible_marked(const FindState& s, const marks::MarkStore* m) {
  if (!m) return 0;
  std::size_t n = 0;
  for (std::size_t i : s.visible)
    if (i < s.hits->size() && marks::is_marked(*m, s.hits->node_id(i))) ++n;
  return n;
}

bool sort_entry_chosen(const FindState& s, const SortEntry& e) {
  return s.order == e.order && s.oldest_first == e.ascending;
}

// Choosing the current order again costs nothing. Otherwise the dropped key makes the next
// refresh_visible_hits order the hits anew.
void choose_sort(FindState& s, HitOrder order, bool ascending) {
  if (s.order == order && s.oldest_first == ascending) return;
  s.order = order;
  s.oldest_first = ascending;
  s.visible_key.reset();
}

// Prefers the exact entry, then one with the same order in the other direction, then the first, so
// a label always comes back.
std::string_view sort_menu_label(const FindState& s) {
  for (const SortEntry& e : kSortEntries)
    if (sort_entry_chosen(s, e)) return e.label;
  for (const SortEntry& e : kSortEntries)
    if (e.order == s.order) return e.label;
  return kSortEntries[0].label;
}

// Export means the marked hits as soon as one visible hit is marked, otherwise all visible ones.
// With 120 visible and 3 marked the label reads "Export 3 marked", with none marked "Export 120
// results".
ResultMenus result_menus(const FindState& s, const marks::MarkStore* m) {
  ResultMenus r;
  r.visible = s.visible.size();
  r.marked = visible_marked(s, m);
  r.can_mark_all = m && r.visible > 0;
  r.can_clear = m && r.marked > 0;
  const std::string visible = std::to_string(r.visible), marked = std::to_string(r.marked);
  r.marked_line = uicore::translate_fill("{marked_count} visible messages marked", {{"marked_count", marked}});
  r.export_marked = r.marked > 0;
  r.export_heading = r.export_marked
                         ? uicore::translate_fill("Export {marked_count} marked messages", {{"marked_count", marked}})
                         : uicore::translate_fill("Export {p0} visible messages", {{"p0", visible}});
  r.export_label = r.export_marked ? uicore::translate_fill("Export {n} marked", {{"n", marked}})
                                   : uicore::translate_fill("Export {p0} results", {{"p0", visible}});
  return r;
}

MarkOutcome toggle_hit_mark(FindState& s, std::size_t pos, marks::MarkStore* m) {
  if (!m || pos >= s.visible.size()) return {};
  const std::uint32_t node = s.hits->node_id(s.visible[pos]);
  return from_change(browser::toggle_message_mark(*m, node, !marks::is_marked(*m, node)));
}

namespace {
// Marks both ends and all between, in whichever order they are given. From 7 to 2 with 5 visible
// rows marks rows 2 to 4. It only adds marks. Several hits can belong to one message, so each
// message is passed on once.
MarkOutcome mark_positions(FindState& s, std::size_t from, std::size_t to, marks::MarkStore* m, std::string_view how) {
  if (!m || s.visible.empty()) return {};
  if (from > to) std::swap(from, to);
  to = std::min(to, s.visible.size() - 1);
  std::vector<std::uint32_t> nodes;
  std::unordered_set<std::uint32_t> seen;
  for (std::size_t p = from; p <= to; ++p) {
    const std::uint32_t n = s.hits->node_id(s.visible[p]);
    if (seen.insert(n).second) nodes.push_back(n);
  }
  return from_change(browser::mark_messages(*m, nodes, true, how));
}
}  // namespace

// Without an anchor only `pos` is marked. An anchor beyond the visible rows, as after a narrower
// filter, marks nothing here, whereas the keyboard range is cut to the last row.
MarkOutcome mark_hit_range(FindState& s, std::size_t pos, marks::MarkStore* m) {
  const std::size_t a = s.mark_anchor.value_or(pos);
  if (std::max(a, pos) >= s.visible.size()) return {};
  return mark_positions(s, a, pos, m, "range");
}

MarkOutcome mark_visible(FindState& s, bool mark, marks::MarkStore* m) {
  if (!m || s.visible.empty()) return {};
  std::vector<std::uint32_t> nodes;
  std::unordered_set<std::uint32_t> seen;
  for (std::size_t i : s.visible)
    if (i < s.hits->size() && seen.insert(s.hits->node_id(i)).second) nodes.push_back(s.hits->node_id(i));
  return from_change(browser::mark_messages(*m, nodes, mark, "select-all"));
}

// Commands are played in order on a local position, and the selection is written once at the end.
// A mark toggle thus acts on the row reached by the keys before it. With nothing selected, Up
// starts at the last row and Down at the first.
MarkOutcome apply_list_keys(FindState& s, const ListKeys& keys, marks::MarkStore* m) {
  MarkOutcome out;
  if (s.visible.empty() || keys.commands.empty()) return out;
  const std::size_t last = s.visible.size() - 1;
  const std::optional<std::size_t> start = selected_position(s);
  std::optional<std::size_t> p = start;
  for (ListCommand c : keys.commands) {
    switch (c) {
      case ListCommand::Up: p = p ? (*p == 0 ? 0 : *p - 1) : last; break;
      case ListCommand::Down: p = p ? std::min(*p + 1, last) : 0; break;
      case ListCommand::Home: p = 0; break;
      case ListCommand::End: p = last; break;
      case ListCommand::PageUp: p = p ? (*p < kPageRows ? 0 : *p - kPageRows) : 0; break;
      case ListCommand::PageDown: p = p ? std::min(*p + kPageRows, last) : std::min(last, kPageRows); break;
      case ListCommand::ToggleMark:
        if (p) append(out, toggle_hit_mark(s, *p, m));
        break;
      case ListCommand::SelectAll:
        append(out, mark_visible(s, true, m));
        // Gives later keys a row to start from when nothing was selected.
        if (!p) p = 0;
        break;
    }
  }
  if (p && p != start) {
    if (keys.shift) {
      // The range starts at the anchor, or else at the row selected before these keys. Shift
      // leaves the anchor in place, so a further press extends the same range; moving back does
      // not take marks off.
      const std::size_t a = s.mark_anchor.value_or(start.value_or(*p));
      append(out, mark_positions(s, a, *p, m, "keys"));
    } else {
      s.mark_anchor = *p;
    }
    const std::size_t i = s.visible[*p];
    s.selected = HitRef{s.hits->folder_ref(i), s.hits->node_id(i)};
    clear_hit_preview(s);
  }
  return out;
}

// Follows the shown order and gives one item per message, from its first hit that qualifies. With
// `marked_only` and no mark store the result is empty.
std::vector<archive_search::HitExportItem> export_items(const FindState& s, const marks::MarkStore* m,
                                                        bool marked_only) {
  std::vector<archive_search::HitExportItem> out;
  std::unordered_set<std::uint32_t> seen;
  for (std::size_t i : s.visible) {
    if (i >= s.hits->size()) continue;  // a shown index the list no longer holds
    const auto& c = (*s.hits)[i];
    if (marked_only && (!m || !marks::is_marked(*m, c.node_id))) continue;
    // The subject, when kept, names a message that no longer reads.
    const SearchHit* t = hit_texts(s, i);
    if (seen.insert(c.node_id).second) out.push_back({s.hits->folder_label(c), c.node_id, t ? t->subject : ""});
  }
  return out;
}

// Takes everything waiting, with no limit per call. Any event other than started and progress ends
// the export.
void take_export_events(FindState& s) {
  while (s.export_events) {
    auto r = s.export_events->try_recv();
    if (r.status == platform::RecvStatus::Empty) return;
    bool done = r.closed();
    if (r.has_value()) {
      auto& ev = *r.value;
      if (auto* st = std::get_if<archive_search::ExportStarted>(&ev)) {
        s.export_total = st->total;
        s.exported = 0;
        s.exporting = true;
      } else if (auto* p = std::get_if<archive_search::ExportProgress>(&ev)) {
        s.exported = p->done;
      } else {
        done = true;
      }
      std::uint64_t not_exported = 0;
      if (auto* d = std::get_if<archive_search::ExportDone>(&ev)) {
        s.exported = d->exported;
        s.last_export = d->destination;
        // `not_exported` must stay set until the export is done, since it is read only now. The
        // count goes into both the custody detail and the status text.
        not_exported = s.not_exported->load();
        s.export_custody.emplace(platform::sanitize_utf8(d->destination.string()),
                                 archive_search::export_done_detail(*d, s.export_as_pst, not_exported));
      }
      s.export_status = archive_search::export_status_text(ev, s.export_total, s.export_as_pst, not_exported);
    }
    if (done) {
      s.exporting = false;
      s.export_events.reset();
      s.export_cancel.reset();
    }
  }
}

// Forgetting the request as well lets the same message be tried again, and with the channel gone a
// late answer is never read.
void clear_hit_preview(FindState& s) {
  s.preview.reset();
  s.preview_request.reset();
  s.preview_events.reset();
}

void take_preview_event(FindState& s) {
  if (!s.preview_events) return;
  auto r = s.preview_events->try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  // The selection or the archive may have changed during the load, so the answer must match both.
  // preview_request is kept afterwards, which stops preview_to_load from repeating a load that
  // failed.
  if (r.has_value() && s.preview_request && s.selected && s.searched_archive &&
      s.preview_request->archive == *s.searched_archive && s.preview_request->node_id == s.selected->node_id)
    s.preview = std::move(*r.value);
  s.preview_events.reset();
}

// Changes nothing itself: the caller must store the request in `preview_request` and set
// `preview_events`, or the same request comes back on the next call.
std::optional<PreviewRequest> preview_to_load(const FindState& s) {
  if (!s.selected || !s.searched_archive || s.preview_events) return std::nullopt;
  if (s.preview && s.preview->node_id == s.selected->node_id) return std::nullopt;
  PreviewRequest want{*s.searched_archive, s.selected->node_id};
  if (s.preview_request && *s.preview_request == want) return std::nullopt;  // tried already
  bool in_hits = false;
  for (std::size_t i = 0; i < s.hits->size() && !in_hits; ++i) in_hits = s.hits->node_id(i) == s.selected->node_id;
  if (!in_hits) return std::nullopt;
  return want;
}

namespace {
// The current search as a kept entry, stamped `now` (seconds since 1970).
RecentEntry current_as_recent(const FindState& s) {
  RecentEntry e;
  // The options carry the syntax the search ran in, so the syntax now chosen in the input, which
  // may differ, is not kept.
  e.options = s.options;
  e.outcome = s.outcome;
  e.query_text = s.input.text;
  e.last_query = s.last_query;
  e.hits = s.hits;
  e.finished_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  e.checked = s.checked;
  e.all_words = s.input.all_words;
  e.limit_reached = s.limit_reached;
  return e;
}
}  // namespace

void keep_recent(FindState& s) {
  RecentEntry current = current_as_recent(s);
  // The entry's own time is used, so the stamp and the `now` passed along cannot differ.
  const std::int64_t now = current.finished_at;
  archive_search::keep_recent_search(s.recent, std::move(current), now);
}

namespace {
void load_recent(FindState& s, const RecentEntry& e) {
  s.options = e.options;
  s.input.text = e.query_text;
  s.input.syntax = e.options.mode;  // the mode the search ran in
  s.input.all_words = e.all_words;
  s.last_query = e.last_query;
  s.outcome = e.outcome;
  s.outcome_warning = false;
  // With no `found` handle the list is not added to in place, so loading a recent search cannot
  // alter the kept one.
  show_list(s, e.hits ? e.hits : std::make_shared<const HitList>(), nullptr);  // the same list, not a copy
  s.checked = e.checked;
  s.limit_reached = e.limit_reached;
  s.selected.reset();
  s.mark_anchor.reset();
  clear_hit_preview(s);
  s.visible_key.reset();
}
}  // namespace

// Refused while a search runs, because the list being filled would be replaced under it. The kept
// entries stay as they are.
void choose_recent(FindState& s, std::size_t index) {
  if (index >= s.recent.size() || s.running) return;
  const RecentEntry e = s.recent[index];
  load_recent(s, e);
}

// Card 0 is the current search and card k is recent[k - 1], the offset choose_hub_card takes off
// again.
std::vector<HubCard> hub_cards(const FindState& s) {
  std::vector<HubCard> out;
  HubCard current;
  if (text_is_blank(s.last_query)) {
    current.title = std::string(uicore::translatable("Find in archive"));
    // Marks this title as a translation key; the other titles hold the query and are finished
    // text.
    current.title_is_key = true;
  } else {
    current.title = "Current: \"" + s.last_query + "\"";
  }
  current.hits = s.hits->size();
  out.push_back(std::move(current));
  for (const RecentEntry& e : s.recent) {
    HubCard c;
    c.title = "\"" + e.last_query + "\"";
    c.scanned = e.checked;
    c.capped = e.limit_reached;
    c.hits = e.hits ? e.hits->size() : 0;
    out.push_back(std::move(c));
  }
  return out;
}

// Card 0 is already shown, so there is nothing to load. If no entry comes back for the index, the
// current search stays loaded.
void choose_hub_card(FindState& s, std::size_t index) {
  if (index == 0 || s.running) return;
  const RecentEntry current = current_as_recent(s);
  const auto chosen = archive_search::choose_recent_search(s.recent, current, index - 1, current.finished_at);
  if (chosen) load_recent(s, *chosen);
}

}  // namespace halvoren::find_in_archive
