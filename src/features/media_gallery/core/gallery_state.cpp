/*
 * Turns media index items into gallery rows and works out which rows are shown, in what order and
 * in which stacks. Rows enter through take_items; compose_lists then runs them through search,
 * filters, sorting and stacking and leaves the result in the view's displayed list. The key, click
 * and scroll functions work on that list. Two kinds of number must be kept apart: selected,
 * map_selection and the scroll anchor hold item indices, while keyboard_cursor and range_anchor
 * hold positions in the displayed list. Expensive steps are cached behind signatures and counters,
 * so a change that none of these reflects does not reach the lists.
 */
#include "src/features/media_gallery/core/gallery_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>
#include <tuple>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/media/audio/media_player.hpp"

namespace halvoren::media_gallery {

namespace {

using std::chrono::days;

// A FILETIME counts 100-nanosecond ticks from 1601-01-01 UTC; the gap below is the number of
// seconds from there to 1970-01-01.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kEpochGapSeconds = 11'644'473'600;

// Division rounded towards minus infinity, where plain C++ division rounds towards zero. A time
// before 1970 thus falls on the day it belongs to: floor_div(-1, 86400) is -1, not 0. The divisor
// must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

const Day kFirstDay = Day(std::chrono::year_month_day{std::chrono::year{1}, std::chrono::January, std::chrono::day{1}});
const Day kLastDay =
    Day(std::chrono::year_month_day{std::chrono::year{9999}, std::chrono::December, std::chrono::day{31}});

// Keeps a computed day count within years 1 to 9999, the range whose year fits the four digits
// written by day_text.
Day clamp_day(std::int64_t count) {
  const std::int64_t lo = kFirstDay.time_since_epoch().count(), hi = kLastDay.time_since_epoch().count();
  return Day(days(std::clamp(count, lo, hi)));
}

bool in_list(const std::vector<std::size_t>& list, std::size_t i) {
  return std::find(list.begin(), list.end(), i) != list.end();
}

std::optional<std::size_t> position_of(const std::vector<std::size_t>& list, std::size_t i) {
  auto it = std::find(list.begin(), list.end(), i);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}



// Code-point boundaries of a UTF-8 text (the end included).
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  // With the end included, starts[k] is the byte length of the first k characters. For "aé" the
  // result is 0, 1, 3.
  out.push_back(s.size());
  return out;
}

}  // namespace

// Lower-cases ASCII text in place. The first byte outside ASCII drops that partial work and hands
// the whole original text to the Unicode routine, so only texts that need it pay for it.
std::string fold_field(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return uicore::unicode_lower(text);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Zero and negative ticks count as no time, and so does a date past year 9999, which a 64-bit tick
// count can reach.
std::optional<MessageTime> message_time_of_filetime(std::int64_t ticks) {
  if (ticks <= 0) return std::nullopt;
  const std::int64_t seconds = ticks / kTicksPerSecond - kEpochGapSeconds;
  const std::int64_t day = floor_div(seconds, 86'400);
  MessageTime t;
  t.day = Day(days(day));
  if (t.day < kFirstDay || t.day > kLastDay) return std::nullopt;
  // Because day was rounded down, this remainder lies in 0 to 86399 for dates before 1970 too:
  // second -1 gives day -1 and second 86399.
  t.second_of_day = static_cast<std::int32_t>(seconds - day * 86'400);
  // The ticks left over after whole seconds, at 100 nanoseconds each. They keep the order of
  // messages sent within the same second.
  t.nanos = static_cast<std::uint32_t>((ticks % kTicksPerSecond) * 100);
  return t;
}

std::string day_text(Day d) {
  const std::chrono::year_month_day ymd{d};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string time_text(const MessageTime& t, bool seconds) {
  char buf[48];
  const int h = t.second_of_day / 3600, m = t.second_of_day / 60 % 60, s = t.second_of_day % 60;
  if (seconds) std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", day_text(t.day).c_str(), h, m, s);
  else std::snprintf(buf, sizeof buf, "%s %02d:%02d", day_text(t.day).c_str(), h, m);
  return buf;
}

std::vector<GalleryItem> gallery_rows(const std::vector<media::MediaItem>& items, bool loose,
                                      const std::vector<std::string>& loose_paths) {
  std::vector<GalleryItem> out;
  out.reserve(items.size());
  for (const auto& m : items) {
    GalleryItem g;
    // Row id and attachment position together identify an item; take_items compares these keys to
    // tell whether a new list continues the old one.
    g.thumb_key = std::to_string(m.node_id) + ":" + std::to_string(m.attach);
    g.filename = m.filename;
    g.folder_name = m.folder_name;
    g.message_label = m.message_label;
    g.sender = m.sender;
    g.sha256 = m.sha256;
    g.message.node = m.node_id;
    // For loose files the row id is an index into loose_paths; an id beyond its end gives an empty
    // path.
    if (loose) g.message.loose_path = m.node_id < loose_paths.size() ? loose_paths[m.node_id] : std::string();
    g.attach = m.attach;
    g.bytes = m.bytes;
    g.message_time = message_time_of_filetime(m.sent_filetime);
    g.kind = m.kind;
    // The file name must stay in slot 0, because search_base_list sorts by it. The search itself
    // looks through all four slots.
    g.folded = {fold_field(m.filename), fold_field(m.message_label), fold_field(m.folder_name), fold_field(m.sender)};
    g.source = m;
    out.push_back(std::move(g));
  }
  return out;
}

// Sizes under 1024 are given as whole bytes, larger ones with one decimal in steps of 1024: 1536
// becomes "1.5 KB". The unit stops at TB, so larger values just get a longer number.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string_view kind_text(media::MediaKind k) {
  switch (k) {
    case media::MediaKind::Audio: return "AUDIO";
    case media::MediaKind::AudioTranscode: return "AUDIO*";
    case media::MediaKind::Image: return "IMAGE";
    case media::MediaKind::Video: return "VIDEO";
  }
  return "";
}

// A pending change wins over the stored mark, so a toggle shows before it is stored. Without a
// pending entry and without a lookup function the message counts as unmarked.
bool PendingMarks::is_marked(const MessageRef& m) const {
  if (auto it = pending_.find(m); it != pending_.end()) return it->second;
  return marked_ && marked_(m);
}

// Replaces the rows and returns whether the gallery state was reset. If the new list begins with
// every old item in the same order, the old indices still mean the same items, so selection,
// anchors and view survive. Any other list would make them point at different items, so they are
// all dropped.
bool take_items(GalleryState& s, std::vector<GalleryItem> items) {
  bool same_start = items.size() >= s.items.size();
  for (std::size_t i = 0; same_start && i < s.items.size(); ++i) same_start = s.items[i].thumb_key == items[i].thumb_key;
  s.items = std::move(items);
  if (same_start) return false;
  s.selected.reset();
  s.scroll_anchor.reset();
  s.full_preview_target.reset();
  s.range_anchor.reset();
  s.base_cache = {};
  s.search_text.clear();
  s.open_source_requests.clear();
  s.keyboard_cursor = 0;
  s.view.reset();
  return true;
}

// The day an item counts under for the chosen date source, or none. All date filters, the date
// sort and the timeline go through here, so they agree on which items are undated.
std::optional<Day> item_day(const GalleryViewState& v, const std::vector<GalleryItem>& items, std::size_t i) {
  if (v.date_source == DateSource::Delivered) {
    // Once message_times covers the index its entry decides, even when it is empty; the item's own
    // time serves only indices beyond its end.
    const auto& t = i < v.message_times.size() ? v.message_times[i] : items[i].message_time;
    if (!t) return std::nullopt;
    return t->day;
  }
  if (i >= v.photo_details.size() || !v.photo_details[i] || !v.photo_details[i]->taken) return std::nullopt;
  const auto& e = *v.photo_details[i]->taken;
  const std::chrono::year_month_day ymd{std::chrono::year{e.year}, std::chrono::month{static_cast<unsigned>(e.month)},
                                        std::chrono::day{static_cast<unsigned>(e.day)}};
  // A capture date that does not exist in the calendar, such as 30 February, leaves the item
  // undated.
  if (!ymd.ok()) return std::nullopt;
  return Day(ymd);
}

// Tests one item against the view's filters; the search text is not among them, as
// search_base_list has applied it before. The two flags let a caller leave out the date tests or
// the map selection.
bool item_passes(const GalleryViewState& v, const std::vector<GalleryItem>& items, const GalleryHost& host,
                 std::size_t i, bool apply_dates, bool apply_map_selection) {
  const GalleryItem& it = items[i];
  switch (v.media_tab) {
    case MediaTab::All: break;
    case MediaTab::Pictures:
      if (it.kind != media::MediaKind::Image) return false;
      break;
    case MediaTab::Video:
      if (it.kind != media::MediaKind::Video) return false;
      break;
    case MediaTab::Audio:
      if (!media::is_audio_kind(it.kind)) return false;
      break;
  }
  if (v.source_folder && it.folder_name != *v.source_folder) return false;
  const media::PhotoDetails* d = i < v.photo_details.size() && v.photo_details[i] ? &*v.photo_details[i] : nullptr;
  if (v.exif_filter != ExifFilter::Any) {
    // An item whose details are not read yet has state 0, so it fails both Present and Absent and
    // passes only the remaining choice.
    const std::uint8_t state = d ? d->exif_status : 0;
    const std::uint8_t need = v.exif_filter == ExifFilter::Present ? 1 : v.exif_filter == ExifFilter::Absent ? 2 : 0;
    if (state != need) return false;
  }
  if (v.gps_only && !(d && d->gps)) return false;
  if (v.marks_filter != MarksFilter::All && host.is_marked(it.message) != (v.marks_filter == MarksFilter::Marked))
    return false;
  if (apply_dates) {
    const auto day = item_day(v, items, i);
    if (v.undated_only && day) return false;
    // A start without an end means that single day. Undated items fail as soon as a range is set.
    if (v.range_start && (!day || *day < *v.range_start || *day > v.range_end.value_or(*v.range_start))) return false;
  }
  if (apply_map_selection && v.map_selection &&
      std::find(v.map_selection->begin(), v.map_selection->end(), i) == v.map_selection->end())
    return false;
  return true;
}

std::string fold_query(std::string_view text) {
  return uicore::unicode_lower(uicore::trim_end_unicode(uicore::trim_start_unicode(text)));
}

// The query must already be folded by fold_query, since it is compared byte for byte with the
// folded fields. An empty query keeps every item.
std::vector<std::size_t> search_base_list(const std::vector<GalleryItem>& items, std::string_view query,
                                          bool by_name) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& f = items[i].folded;
    if (query.empty() || std::any_of(f.begin(), f.end(), [&](const std::string& x) { return x.find(query) != std::string::npos; }))
      out.push_back(i);
  }
  if (by_name && out.size() > 1) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(out.size());
    // Pairing the name with its position settles ties: items with equal folded names stay in index
    // order.
    for (std::size_t p = 0; p < out.size(); ++p) keys.emplace_back(items[out[p]].folded[0], p);
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> sorted;
    sorted.reserve(out.size());
    for (const auto& k : keys) sorted.push_back(out[k.second]);
    out = std::move(sorted);
  }
  return out;
}

// Returns the cached list while query, sort choice and item count are unchanged. compose_lists
// compares the address of the result to notice a new list.
std::shared_ptr<const std::vector<std::size_t>> gallery_base_list(GalleryState& s) {
  const std::string q = fold_query(s.search_text);
  auto& c = s.base_cache;
  if (c.list && c.query == q && c.by_name == s.sort_by_name && c.count == s.items.size()) return c.list;
  // The range anchor is a position in the displayed list, which no longer means the same item once
  // the base list changes.
  s.range_anchor.reset();
  c.query = q;
  c.by_name = s.sort_by_name;
  c.count = s.items.size();
  c.list = std::make_shared<const std::vector<std::size_t>>(search_base_list(s.items, q, s.sort_by_name));
  return c.list;
}

// Oldest first, with undated items at the end in index order. The index is the last key in both
// cases, so no two entries compare equal and the result does not depend on the incoming order.
void sort_by_date(std::vector<std::size_t>& list, const GalleryViewState& v, const std::vector<GalleryItem>& items) {
  struct Key {
    bool undated;
    Day day;
    std::int32_t sod;
    std::uint32_t nanos;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(list.size());
  for (std::size_t i : list) {
    Key k{true, Day{}, 0, 0, i};
    if (auto d = item_day(v, items, i)) {
      k.undated = false;
      k.day = *d;
      if (v.date_source == DateSource::Delivered) {
        // This must pick the same time as item_day does; only then does a returned day guarantee
        // that t holds a value.
        const auto& t = i < v.message_times.size() ? v.message_times[i] : items[i].message_time;
        k.sod = t->second_of_day;
        k.nanos = t->nanos;
      } else {
        // item_day returned a day for the capture date source, so the details and their taken time
        // are present here.
        const auto& e = *v.photo_details[i]->taken;
        k.sod = e.hour * 3600 + e.minute * 60 + e.second;
      }
    }
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.undated != b.undated) return !a.undated;
    if (a.undated) return a.index < b.index;
    return std::tie(a.day, a.sod, a.nanos, a.index) < std::tie(b.day, b.sod, b.nanos, b.index);
  });
  for (std::size_t p = 0; p < keys.size(); ++p) list[p] = keys[p].index;
}

// Largest first. The stable sort leaves items of equal size in the order in which they came in.
void sort_by_size(std::vector<std::size_t>& list, const std::vector<GalleryItem>& items) {
  std::stable_sort(list.begin(), list.end(),
                   [&](std::size_t a, std::size_t b) { return items[a].bytes > items[b].bytes; });
}

// Joins the search text and the filters that decide which items can be on the map. Sorting, view
// mode, grouping and the map selection are left out, so changing those does not make compose_lists
// discard the selection.
std::string map_filter_signature(const GalleryState& s, const GalleryViewState& v) {
  auto day = [](const std::optional<Day>& d) { return d ? std::to_string(d->time_since_epoch().count()) : "-"; };
  std::string out = fold_query(s.search_text);
  out += '\x1f' + std::to_string(static_cast<int>(v.media_tab));
  // The "f" in front keeps a folder that is really named "-" apart from no folder filter.
  out += '\x1f' + (v.source_folder ? "f" + *v.source_folder : std::string("-"));
  out += '\x1f' + day(v.range_start) + '\x1f' + day(v.range_end);
  out += '\x1f' + std::to_string(v.gps_only) + std::to_string(v.undated_only) +
         std::to_string(static_cast<int>(v.exif_filter)) + std::to_string(static_cast<int>(v.marks_filter)) +
         std::to_string(static_cast<int>(v.date_source));
  return out;
}

namespace {
std::string selection_text(const std::optional<std::vector<std::size_t>>& sel) {
  // No selection ("-") and an empty selection ("m") must differ: the first lets every item
  // through, the second none.
  if (!sel) return "-";
  std::string out = "m";
  for (std::size_t i : *sel) out += std::to_string(i) + ',';
  return out;
}
}  // namespace

// Extends the map signature with sorting, view mode, grouping and the map selection. A change in
// any of them makes compose_lists rebuild its lists and report filters_changed.
std::string filter_signature(const GalleryState& s, const GalleryViewState& v) {
  return map_filter_signature(s, v) + std::to_string(s.sort_by_name) + std::to_string(v.sort_by_date) +
         std::to_string(static_cast<int>(s.view_mode)) + std::to_string(static_cast<int>(v.grouping)) + '\x1f' +
         selection_text(v.map_selection);
}

std::vector<media::BurstCandidate> collect_burst_candidates(const std::vector<std::size_t>& shown,
                                                            const std::vector<GalleryItem>& items,
                                                            const std::vector<std::optional<media::PhotoDetails>>& details) {
  std::vector<media::BurstCandidate> out;
  for (std::size_t i : shown) {
    // Items without a capture time cannot take part in a burst and are left out; a missing camera
    // name is passed on as an empty text.
    if (i >= details.size() || i >= items.size() || !details[i] || !details[i]->taken) continue;
    out.push_back({items[i].message.node, details[i]->camera.value_or(""), *details[i]->taken, i});
  }
  return out;
}

std::vector<std::size_t> group_similar_photos(GalleryViewState& v, const std::vector<GalleryItem>& items,
                                              const std::vector<std::size_t>& shown) {
  // Stacks are worked out again only when the details generation, the grouping or the shown list
  // differs. Code that changes photo_details must therefore also change details_generation.
  // Expanding a stack needs no new computation, as the expanded set is applied afterwards.
  if (v.stacks_generation != v.details_generation || v.stacks_grouping != v.grouping || v.stacks_input != shown) {
    switch (v.grouping) {
      case Grouping::Separate: v.stacks.clear(); break;
      case Grouping::Bursts:
        v.stacks = media::burst_stacks(collect_burst_candidates(shown, items, v.photo_details));
        break;
      case Grouping::Similar: v.stacks = media::similar_photo_stacks(shown, v.photo_details); break;
    }
    v.stacks_generation = v.details_generation;
    v.stacks_grouping = v.grouping;
    v.stacks_input = shown;
  }
  if (v.stacks.empty()) return shown;
  return media::visible_items(shown, v.stacks, std::vector<std::size_t>(v.expanded_stacks.begin(), v.expanded_stacks.end()));
}

// Choosing Similar also requests the similarity analysis and lifts a pause; the other groupings
// leave both flags as they are.
void set_grouping(GalleryViewState& v, Grouping g) {
  v.grouping = g;
  if (g == Grouping::Similar) {
    v.similarity_requested = true;
    v.analysis_paused = false;
  }
}

void toggle_stack(GalleryViewState& v, std::size_t representative) {
  if (!v.expanded_stacks.erase(representative)) v.expanded_stacks.insert(representative);
}

void expand_stacks(GalleryViewState& v) {
  for (const auto& [rep, members] : v.stacks) v.expanded_stacks.insert(rep);
}

void collapse_stacks(GalleryViewState& v) { v.expanded_stacks.clear(); }

// Counts pictures only. One counts as read once its details exist, and as compared only if those
// details also say the similarity check was done, so compared cannot exceed read.
PhotoAnalysisCounts photo_analysis_counts(const GalleryViewState& v, const std::vector<GalleryItem>& items) {
  PhotoAnalysisCounts c;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind != media::MediaKind::Image) continue;
    ++c.total;
    if (i < v.photo_details.size() && v.photo_details[i]) {
      ++c.read;
      c.compared += v.photo_details[i]->similarity_checked;
    }
  }
  return c;
}

// Builds the lists of one frame. The steps depend on their order: the base list first, then the
// map reset, then the signature, the filtered list, the stacks and finally the selection and
// cursor, which must refer to the finished displayed list.
FrameLists compose_lists(GalleryState& s, GalleryViewState& v, const GalleryHost& host) {
  FrameLists out;
  const auto base = gallery_base_list(s);
  // This has to come before filter_signature, which includes the map selection; otherwise the
  // lists would be filtered by a selection made under other filters.
  if (std::string map_sig = map_filter_signature(s, v); map_sig != v.map_filter_signature) {
    v.map_filter_signature = std::move(map_sig);
    v.map_selection.reset();
    v.map_center.reset();
    v.map_zoom = 0;
  }
  const std::string sig = filter_signature(s, v);
  auto& c = v.lists;
  std::optional<std::size_t> remembered;
  // Notes which item the range anchor stands on while the old displayed list still exists, so that
  // the anchor can follow it to its new position.
  if (s.range_anchor && *s.range_anchor < v.displayed_list.size()) remembered = v.displayed_list[*s.range_anchor];
  out.filters_changed = sig != v.filter_signature;
  if (out.filters_changed) v.filter_signature = sig;
  // Marks and photo details are not part of the signature. Code that changes them has to change
  // facts_epoch, or the lists stay as they were.
  if (c.signature != sig || c.base != base.get() || c.epoch != s.facts_epoch) {
    c.signature = sig;
    c.base = base.get();
    c.epoch = s.facts_epoch;
    ++c.version;
    c.timeline_input.clear();
    c.map_input.clear();
    std::vector<std::size_t> selection;
    // binary_search needs sorted input, and the view's own selection need not be sorted, so a copy
    // is sorted.
    if (v.map_selection) {
      selection = *v.map_selection;
      std::sort(selection.begin(), selection.end());
    }
    auto selected = [&](std::size_t i) {
      return !v.map_selection || std::binary_search(selection.begin(), selection.end(), i);
    };
    std::vector<std::size_t> shown;
    for (std::size_t i : *base) {
      if (!item_passes(v, s.items, host, i, false)) continue;
      const bool in_selection = selected(i);
      // Added before the date tests, so the timeline keeps the days outside the chosen range. The
      // push to map_input further down does not ask for in_selection, whereas shown needs both.
      if (in_selection) c.timeline_input.push_back(i);
      if (!item_passes(v, s.items, host, i, true)) continue;
      c.map_input.push_back(i);
      if (in_selection) shown.push_back(i);
    }
    // Date takes precedence over the other orders. With sort_by_name the base list is already in
    // name order and needs no work; otherwise size decides.
    if (v.sort_by_date) sort_by_date(shown, v, s.items);
    else if (!s.sort_by_name) sort_by_size(shown, s.items);
    c.marked_shown = 0;
    for (std::size_t i : shown) c.marked_shown += host.is_marked(s.items[i].message);
    if (shown != v.filtered_items) v.filtered_items = std::move(shown);
  }
  // The result points into lists owned by the view, so a later call can change what it refers to.
  out.timeline_input = &c.timeline_input;
  out.map_input = &c.map_input;
  out.shown = &v.filtered_items;
  out.marked_shown = c.marked_shown;
  if (out.filters_changed) s.range_anchor.reset();
  const auto& shown = v.filtered_items;
  // A selected item that was filtered out gives way to the first shown one, or to none when
  // nothing is shown.
  if (!s.selected || !in_list(shown, *s.selected))
    s.selected = shown.empty() ? std::nullopt : std::optional<std::size_t>(shown.front());
  std::vector<std::size_t> list = group_similar_photos(v, s.items, shown);
  if (list != v.displayed_list) {
    // When only the list changed, for example through an expanded stack, the anchor moves with its
    // item, or is dropped if the item is gone. After a filter change it was already cleared above.
    if (!out.filters_changed) s.range_anchor = remembered ? position_of(list, *remembered) : std::nullopt;
    v.displayed_list = std::move(list);
    s.list_changed = true;
  }
  // The second check is needed because an item can pass the filters and still be hidden inside a
  // collapsed stack.
  if (s.selected && !in_list(v.displayed_list, *s.selected))
    s.selected = v.displayed_list.empty() ? std::nullopt : std::optional<std::size_t>(v.displayed_list.front());
  s.keyboard_cursor = s.selected ? position_of(v.displayed_list, *s.selected).value_or(0) : 0;
  return out;
}

const GalleryState::PanelCounts& panel_counts(GalleryState& s) {
  auto& c = s.panel_counts;
  if (c.items == s.items.size()) return c;
  c = {};
  c.items = s.items.size();
  std::set<std::string> folders;
  for (const auto& it : s.items) {
    ++c.kinds[0];
    // Slot 0 counts everything, 1 pictures, 2 videos, and 3 the rest, which is both kinds of
    // audio.
    ++c.kinds[it.kind == media::MediaKind::Image ? 1 : it.kind == media::MediaKind::Video ? 2 : 3];
    folders.insert(it.folder_name);
  }
  c.folders.assign(folders.begin(), folders.end());
  return c;
}

void clear_filters(GalleryState& s, GalleryViewState& v) {
  v.media_tab = MediaTab::All;
  v.source_folder.reset();
  v.exif_filter = ExifFilter::Any;
  v.marks_filter = MarksFilter::All;
  v.gps_only = false;
  v.undated_only = false;
  v.range_start.reset();
  v.range_end.reset();
  v.range_anchor_day.reset();
  v.map_selection.reset();
  s.search_text.clear();
}

void apply_day_window(GalleryState& s, GalleryViewState& v, Day day, int n) {
  const std::int64_t c = day.time_since_epoch().count();
  // Clearing must come first, since clear_filters also wipes the range set below. With n = 3 the
  // window covers seven days, the given day in the middle.
  clear_filters(s, v);
  v.range_start = clamp_day(c - n);
  v.range_end = clamp_day(c + n);
}

// Spreads the dated items over equal bins of whole days. Undated items are only counted, and if
// there are no others the result has no bins.
TimelineBins timeline_bins(const GalleryViewState& v, const std::vector<GalleryItem>& items,
                           const std::vector<std::size_t>& list, float plot_width) {
  TimelineBins b;
  std::map<Day, std::size_t> day_counts;
  for (std::size_t i : list) {
    if (auto d = item_day(v, items, i)) ++day_counts[*d];
    else ++b.undated;
  }
  if (day_counts.empty()) return b;
  b.first = day_counts.begin()->first;
  b.last = day_counts.rbegin()->first;
  const std::int64_t span = (b.last - b.first).count() + 1;
  const std::int64_t max_bins = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(plot_width / 7)));
  // Rounds up so that the bins fit the width at 7 units or more each. For 100 days and a width of
  // 210 there may be 30 bins: (100 + 29) / 30 gives 4 days per bin, and 25 bins result.
  b.days_per_bin = std::max<std::int64_t>(1, (span + max_bins - 1) / max_bins);
  const std::int64_t bins = (span + b.days_per_bin - 1) / b.days_per_bin;
  b.counts.assign(static_cast<std::size_t>(bins), 0);
  for (const auto& [d, n] : day_counts) b.counts[static_cast<std::size_t>((d - b.first).count() / b.days_per_bin)] += n;
  b.peak = *std::max_element(b.counts.begin(), b.counts.end());
  return b;
}

// Sets the range to the days of one bin: with 4 days per bin, bin 2 covers days 8 to 11 after the
// first. The last bin may reach past the last dated item.
void click_bin(GalleryViewState& v, const TimelineBins& bins, std::size_t b) {
  v.range_anchor_day.reset();
  v.range_start = bins.first + days(static_cast<std::int64_t>(b) * bins.days_per_bin);
  v.range_end = *v.range_start + days(bins.days_per_bin - 1);
  // Undated-only together with a range would let no item through, as one demands a missing day and
  // the other a present one.
  v.undated_only = false;
}

// The first pick selects a single day and remembers it as the anchor; the second closes the range,
// in whichever direction it lies. Returns true when the range is complete.
bool pick_day(GalleryViewState& v, Day d) {
  v.undated_only = false;
  if (v.range_anchor_day) {
    v.range_start = std::min(*v.range_anchor_day, d);
    v.range_end = std::max(*v.range_anchor_day, d);
    v.range_anchor_day.reset();
    return true;
  }
  v.range_anchor_day = d;
  v.range_start = d;
  v.range_end.reset();
  return false;
}

GridGeometry grid_geometry(float width, float tile_size, ViewMode mode) {
  GridGeometry g;
  const float w = std::max(1.f, width - 12);
  if (mode == ViewMode::List) {
    g.columns = 1;
    g.card_width = w;
    g.row_height = 74;
    return g;
  }
  // Adding one gap of 16 to the width accounts for n tiles having only n - 1 gaps. A width of 1012
  // leaves 1000; with tiles of 200, 1016 / 216 gives 4 columns, cards 238 wide and rows 252.5
  // high.
  g.columns = static_cast<std::size_t>(std::max(1.f, std::floor((w + 16) / (tile_size + 16))));
  const float n = static_cast<float>(g.columns);
  g.card_width = std::min(300.f, (w - 16 * (n - 1)) / n);
  g.row_height = (g.card_width - 24) * 0.75f + 92;
  return g;
}

KeyOutcome apply_grid_keys(GalleryState& s, const std::vector<std::size_t>& displayed, const GridGeometry& g,
                           float view_height, const GridKeys& keys, GalleryHost& host, bool full_preview_shown) {
  KeyOutcome out;
  if (displayed.empty()) return out;
  const std::int64_t count = static_cast<std::int64_t>(displayed.size());
  const std::int64_t n = static_cast<std::int64_t>(g.columns);
  // The list may have become shorter since the cursor was set.
  s.keyboard_cursor = std::min<std::size_t>(s.keyboard_cursor, displayed.size() - 1);
  // At least one row, so that the page keys still move in a very low view.
  const std::int64_t visible = std::max<std::int64_t>(1, static_cast<std::int64_t>(view_height / g.pitch()));
  const std::int64_t move =
      (keys.right - keys.left) + ((keys.down - keys.up) + visible * (keys.page_down - keys.page_up)) * n;
  if (move != 0 || keys.home || keys.end) {
    // Home wins over End, and both win over the arrow and page keys. With 4 columns and 3 visible
    // rows, page down from position 5 goes to 17, or to the last item if the list is shorter.
    std::int64_t target = keys.home ? 0
                          : keys.end ? count - 1
                                     : std::clamp<std::int64_t>(static_cast<std::int64_t>(s.keyboard_cursor) + move,
                                                                0, count - 1);
    s.keyboard_cursor = static_cast<std::size_t>(target);
    s.selected = displayed[s.keyboard_cursor];
    out.scroll_to = g.pitch() * static_cast<float>(target / n);
    if (full_preview_shown) s.full_preview_target = s.selected;
  }
  if (keys.enter) {
    // Enter with nothing selected clears the preview target. For audio the caller is told to
    // toggle playback; pictures and videos become the preview target.
    if (!s.selected) s.full_preview_target.reset();
    else if (media::is_audio_kind(s.items[*s.selected].kind)) out.toggle_playback = true;
    else s.full_preview_target = s.selected;
  }
  if (keys.space && s.selected) {
    const auto& m = s.items[*s.selected].message;
    // Marks belong to the message, not the attachment, so other items of the same message change
    // with it.
    host.set_marked(m, !host.is_marked(m));
  }
  if (keys.select_all)
    for (std::size_t i : displayed) host.set_marked(s.items[i].message, true);
  return out;
}

namespace {
// Marks every item between the anchor and the position, both included, and unmarks none. Without
// an anchor it starts at the keyboard cursor. The list must not be empty, or size() - 1 wraps
// around; the caller has checked the position by then. The anchor stays, so a further shift click
// starts from the same place.
void mark_range(GalleryState& s, const std::vector<std::size_t>& displayed, std::size_t position, GalleryHost& host) {
  const std::size_t from = std::min(s.range_anchor.value_or(s.keyboard_cursor), displayed.size() - 1);
  for (std::size_t p = std::min(from, position); p <= std::max(from, position); ++p)
    host.set_marked(s.items[displayed[p]].message, true);
}
}  // namespace

CardOutcome apply_card_click(GalleryState& s, const std::vector<std::size_t>& displayed, std::size_t position,
                             const CardClick& click, GalleryHost& host) {
  CardOutcome out;
  if (position >= displayed.size()) return out;
  const std::size_t item = displayed[position];
  const auto& m = s.items[item].message;
  // A click on the mark changes neither selection nor cursor. With shift the toggle is followed by
  // mark_range, which includes this item, so it ends up marked.
  if (click.on_mark) {
    host.set_marked(m, !host.is_marked(m));
    if (click.shift) mark_range(s, displayed, position, host);
    else s.range_anchor = position;
    return out;
  }
  if (click.double_click) {
    switch (s.items[item].kind) {
      case media::MediaKind::Image: s.full_preview_target = item; break;
      case media::MediaKind::Video: s.open_source_requests.push_back(item); break;
      default: out.toggle_playback = true;
    }
    return out;
  }
  if (click.shift) {
    mark_range(s, displayed, position, host);
  } else {
    if (click.ctrl) host.set_marked(m, !host.is_marked(m));
    s.range_anchor = position;
  }
  s.selected = item;
  s.keyboard_cursor = position;
  return out;
}

// Returns the offset to scroll to, or none to leave the view alone. A filter change goes to the
// top; a changed list or column count brings the anchored item back to where it was. With a pitch
// of 250 and 30 within the row, item position 10 gives 530 in 4 columns and 780 in 3.
std::optional<float> anchored_scroll(const GalleryState& s, const std::vector<std::size_t>& displayed,
                                     const GridGeometry& g, bool filters_changed) {
  if (filters_changed) return 0.f;
  if (!s.scroll_anchor || !(s.list_changed || g.columns != s.last_columns)) return std::nullopt;
  const auto p = position_of(displayed, s.scroll_anchor->first);
  if (!p) return std::nullopt;
  return s.scroll_anchor->second + g.pitch() * static_cast<float>(*p / g.columns);
}

void update_scroll_anchor(GalleryState& s, const std::vector<std::size_t>& displayed, const GridGeometry& g,
                          float offset) {
  const std::size_t top = static_cast<std::size_t>(std::max(0.f, std::floor(offset / g.pitch())));
  const std::size_t first = top * g.columns;
  const float within = std::fmod(std::max(0.f, offset), g.pitch());
  if (s.scroll_anchor) {
    const auto p = position_of(displayed, s.scroll_anchor->first);
    // While the anchored item is still in the top row only its offset is updated. Taking the row's
    // first item each time would let the view drift as the column count changes back and forth.
    if (p && *p >= first && *p < std::min(displayed.size(), first + g.columns)) {
      s.scroll_anchor->second = within;
      return;
    }
  }
  if (first >= displayed.size()) s.scroll_anchor.reset();
  else s.scroll_anchor = std::make_pair(displayed[first], within);
}

// Finds the longest beginning that fits together with the ellipsis, cutting only between code
// points. It relies on longer texts not being narrower. If even the ellipsis is too wide, the
// ellipsis alone is returned.
std::string fit_text(std::string_view text, float max_width, const std::function<float(std::string_view)>& width_of) {
  if (width_of(text) <= max_width) return std::string(text);
  const auto starts = char_starts(text);
  std::size_t low = 0, high = starts.size() - 1;
  while (low < high) {
    // Rounding up is what ends the loop: with high = low + 1, rounding down would give mid = low
    // and change nothing.
    const std::size_t mid = (low + high + 1) / 2;
    std::string candidate(text.substr(0, starts[mid]));
    candidate += "…";
    if (width_of(candidate) <= max_width) low = mid;
    else high = mid - 1;
  }
  std::string out(text.substr(0, starts[low]));
  out += "…";
  return out;
}

}  // namespace halvoren::media_gallery

namespace halvoren::media_gallery {

// Drops fractions of a second and treats negative times as zero. Hours appear from 3600 seconds
// on: 125 seconds give "2:05", 3725 give "1:02:05".
std::string clock_text(std::chrono::nanoseconds t) {
  const std::int64_t s = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(t).count());
  char buf[32];
  if (s < 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

std::string transport_time_text(const std::optional<std::string>& current, const std::string& thumb_key,
                                std::uint8_t status, std::chrono::nanoseconds position,
                                std::optional<std::chrono::nanoseconds> duration) {
  using media::PlayerStatus;
  // An empty current differs from every key, so this also covers the case where nothing is loaded.
  if (current != thumb_key) return "Not playing";
  const auto st = static_cast<PlayerStatus>(status);
  // Until the duration is known only the state or the bare position can be shown; afterwards the
  // status no longer matters.
  if (!duration) {
    if (st == PlayerStatus::Loading) return "Loading...";
    if (st == PlayerStatus::Playing || st == PlayerStatus::Paused) return clock_text(position);
    return "Not playing";
  }
  return clock_text(position) + " / " + clock_text(*duration);
}

}  // namespace halvoren::media_gallery
