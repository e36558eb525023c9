// The gallery's decisions without drawing: the rows of index items (times
// from FILETIME), the filter predicate step by step, search trimming and
// case folding, the date and size orders, the day window, the date
// picker, timeline bins, grid geometry, keyboard moves, the card click
// matrix, the scroll anchor, the texts, and the marks a frame asks for.
#include <gtest/gtest.h>

#include <set>

#include "src/features/media_gallery/core/gallery_state.hpp"

namespace halvoren::media_gallery {
namespace {

using media::MediaKind;
using std::chrono::days;
using std::chrono::year_month_day;
using namespace std::chrono_literals;

// Day counts whole days from 1970-01-01, so tests can add days() without caring about month ends:
// ymd(2024, 1, 1) + days(60) is 1 March 2024.
Day ymd(int y, unsigned m, unsigned d) { return Day(year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}); }

// FILETIME of a UTC day and second.
std::int64_t filetime(Day d, std::int64_t second = 0) {
  // FILETIME counts 100 ns ticks from 1601-01-01. The day becomes Unix seconds, the constant moves
  // the origin from 1970 back to 1601, and ten million ticks make a second. Days before 1970 have
  // a negative count but still give a positive FILETIME.
  return (d.time_since_epoch().count() * 86'400 + second + 11'644'473'600LL) * 10'000'000LL;
}

// The defaults let a test name just the fields it is about. A sent time of 0 makes the item
// undated, so tests of dates must pass one.
media::MediaItem item(std::uint64_t node, std::uint32_t attach, std::string name, MediaKind kind,
                      std::int64_t sent = 0, std::uint64_t bytes = 100, std::string folder = "Inbox",
                      std::string label = "subject", std::string sender = "Ann") {
  media::MediaItem m;
  m.node_id = node;
  m.attach = attach;
  m.filename = std::move(name);
  m.kind = kind;
  m.sent_filetime = sent;
  m.bytes = bytes;
  m.folder_name = std::move(folder);
  m.message_label = std::move(label);
  m.sender = std::move(sender);
  // The items share one well-formed 64-digit hash, so tests tell them apart by node and
  // attachment, never by content.
  m.sha256 = std::string(64, 'a');
  return m;
}

// A host that keeps marks in memory, keyed by the node alone. Two attachments of one message
// therefore share a mark, and marking either one marks both.
struct NoMarks : GalleryHost {
  std::set<std::uint64_t> marked;
  bool is_marked(const MessageRef& m) const override { return marked.contains(m.node); }
  void set_marked(const MessageRef& m, bool w) override {
    if (w) marked.insert(m.node);
    else marked.erase(m.node);
  }
};

TEST(GalleryRows, KeysPathsAndDeliveryTimes) {
  const Day d = ymd(2024, 1, 15);
  // The extra 1234 ticks of the first item are 123,400 ns, the sub-second part expected below. The
  // third item lies one second before 1970, where a division that rounds toward zero would give
  // the wrong day. The last has a negative FILETIME, which must give no time at all.
  const std::vector<media::MediaItem> items = {
      item(7, 2, "a.jpg", MediaKind::Image, filetime(d, 23 * 3600 + 30 * 60) + 1234),
      item(9, 0, "b.wav", MediaKind::Audio, 0),
      item(1, 1, "c.png", MediaKind::Image, filetime(ymd(1969, 12, 31), 86'399)),
      item(5, 0, "d.png", MediaKind::Image, -5)};
  // The node indexes the path listing from zero: node 1 finds "x/1.eml", while node 7 lies past
  // the two entries and gets an empty path instead of an out-of-range read.
  const auto rows = gallery_rows(items, true, {"x/0.eml", "x/1.eml"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].thumb_key, "7:2");
  ASSERT_TRUE(rows[0].message_time);
  EXPECT_EQ(rows[0].message_time->day, d);  // 23:30 UTC stays on its UTC day
  EXPECT_EQ(rows[0].message_time->second_of_day, 23 * 3600 + 30 * 60);
  EXPECT_EQ(rows[0].message_time->nanos, 123400u);
  EXPECT_FALSE(rows[1].message_time);  // 0: not recorded
  ASSERT_TRUE(rows[2].message_time);   // before 1970: the day is rounded down
  EXPECT_EQ(rows[2].message_time->day, ymd(1969, 12, 31));
  EXPECT_EQ(time_text(*rows[2].message_time, true), "1969-12-31 23:59:59");
  EXPECT_FALSE(rows[3].message_time);
  EXPECT_EQ(rows[0].message.loose_path, std::string());  // node past the listing
  EXPECT_EQ(rows[2].message.loose_path, "x/1.eml");
  // With the flag off the path is absent, which differs from the present but empty path of a node
  // past the listing.
  EXPECT_FALSE(gallery_rows(items, false, {})[2].message.loose_path);
}

TEST(GalleryTexts, SizesTimesAndKinds) {
  // Both sides of the first unit change are checked: 1023 stays in bytes and 1024 becomes 1.0 KB.
  // The last row shows that TB is the largest unit, so the number grows to 5000.0 and the unit
  // does not change.
  const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"},
                                                         {1023, "1023 B"},
                                                         {1024, "1.0 KB"},
                                                         {1536, "1.5 KB"},
                                                         {1024ull * 1024, "1.0 MB"},
                                                         {5ull << 40, "5.0 TB"},
                                                         {5000ull << 40, "5000.0 TB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(size_text(n), text) << n;
  // The hour field appears at exactly 3600 seconds, and from then on minutes take two digits: 3725
  // = 3600 + 2 * 60 + 5 gives 1:02:05.
  const std::pair<std::int64_t, const char*> clocks[] = {{59, "0:59"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}};
  for (const auto& [s, text] : clocks) EXPECT_EQ(clock_text(std::chrono::seconds(s)), text) << s;
  // A known length is added after the position: 4000 s = 3600 + 6 * 60 + 40, so 1:06:40. Without a
  // length the position stands alone.
  EXPECT_EQ(transport_time_text(std::string("1:0"), "1:0", 2, 3725s, std::chrono::nanoseconds(4000s)), "1:02:05 / 1:06:40");
  EXPECT_EQ(transport_time_text(std::string("1:0"), "1:0", 2, 5s, std::nullopt), "0:05");
  EXPECT_EQ(transport_time_text(std::string("1:0"), "1:0", 1, 0s, std::nullopt), "Loading...");
  // The loaded key is another item's, so this item must not show the position of what is playing
  // there.
  EXPECT_EQ(transport_time_text(std::string("2:0"), "1:0", 2, 5s, std::nullopt), "Not playing");
  EXPECT_EQ(kind_text(MediaKind::AudioTranscode), "AUDIO*");
}

TEST(GalleryFilters, EachStepOfThePredicate) {
  GalleryState s;
  // Node numbers are one above the list indices, so the expected lists below (indices) and the
  // marks (nodes) must not be mixed up. Items 0 and 1 differ in the case of their folder, and item
  // 2 has no time.
  s.items = gallery_rows({item(1, 0, "photo.jpg", MediaKind::Image, filetime(ymd(2024, 1, 15)), 10, "Inbox"),
                          item(2, 0, "clip.mp4", MediaKind::Video, filetime(ymd(2024, 2, 1)), 10, "inbox"),
                          item(3, 0, "memo.m4a", MediaKind::AudioTranscode, 0, 10, "Inbox"),
                          item(4, 0, "scan.png", MediaKind::Image, filetime(ymd(2024, 1, 16)), 10, "Sent")},
                         false, {});
  NoMarks host;
  // Node 4 is the item at index 3.
  host.marked = {4};
  GalleryViewState base;
  // The view's vectors run parallel to the items by index, so they need one entry for each item
  // before the predicate reads them.
  base.message_times = {s.items[0].message_time, s.items[1].message_time, std::nullopt, s.items[3].message_time};
  // The new entries are empty, meaning not read yet. Items 1 and 2 stay so, which is a different
  // state from a photo that was read and holds no EXIF.
  base.photo_details.resize(4);
  media::PhotoDetails with_gps;
  with_gps.exif_status = 1;
  with_gps.gps = std::make_pair(1.0, 2.0);
  base.photo_details[0] = with_gps;
  media::PhotoDetails absent;
  absent.exif_status = 2;
  base.photo_details[3] = absent;
  struct Case {
    const char* name;
    std::function<void(GalleryViewState&)> set;
    std::vector<std::size_t> passing;
  };
  // Each case changes one filter on an otherwise neutral view, so a failure points at one step of
  // the predicate. A start day without an end means that day alone: item 3, sent on 16 January,
  // fails "single day" but passes "range". In the last case item 0 was sent on the chosen day, yet
  // it fails, since the taken date is asked for and none was read; the message time is no
  // fallback.
  const Case cases[] = {
      {"all", [](GalleryViewState&) {}, {0, 1, 2, 3}},
      {"pictures", [](GalleryViewState& v) { v.media_tab = MediaTab::Pictures; }, {0, 3}},
      {"audio holds the converted kind", [](GalleryViewState& v) { v.media_tab = MediaTab::Audio; }, {2}},
      {"folder is case-sensitive", [](GalleryViewState& v) { v.source_folder = "inbox"; }, {1}},
      {"exif present", [](GalleryViewState& v) { v.exif_filter = ExifFilter::Present; }, {0}},
      {"exif absent", [](GalleryViewState& v) { v.exif_filter = ExifFilter::Absent; }, {3}},
      {"exif unknown lists what is not read", [](GalleryViewState& v) { v.exif_filter = ExifFilter::Unknown; }, {1, 2}},
      {"gps", [](GalleryViewState& v) { v.gps_only = true; }, {0}},
      {"marked", [](GalleryViewState& v) { v.marks_filter = MarksFilter::Marked; }, {3}},
      {"unmarked", [](GalleryViewState& v) { v.marks_filter = MarksFilter::Unmarked; }, {0, 1, 2}},
      {"single day", [](GalleryViewState& v) { v.range_start = ymd(2024, 1, 15); }, {0}},
      {"range", [](GalleryViewState& v) { v.range_start = ymd(2024, 1, 15), v.range_end = ymd(2024, 1, 31); }, {0, 3}},
      {"undated only", [](GalleryViewState& v) { v.undated_only = true; }, {2}},
      {"photo taken: none read", [](GalleryViewState& v) { v.date_source = DateSource::Taken, v.range_start = ymd(2024, 1, 15); }, {}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's filter out of the next.
    GalleryViewState v = base;
    c.set(v);
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < 4; ++i)
      if (item_passes(v, s.items, host, i, true)) got.push_back(i);
    EXPECT_EQ(got, c.passing) << c.name;
  }
  GalleryViewState v = base;
  v.undated_only = true;
  // Item 0 has a date, so undated_only would reject it; it passes because the last argument turns
  // the date step off.
  EXPECT_TRUE(item_passes(v, s.items, host, 0, false)) << "dates apply only when asked";
}

TEST(GallerySearch, TrimmedFoldedSubstringOverFourFields) {
  // The expected hits come from different fields: items 0 and 2 by file name, item 1 by sender,
  // and item 2 again by folder. The umlauts need folding beyond ASCII.
  const auto items = gallery_rows({item(1, 0, "holiday_photo_2.JPG", MediaKind::Image),
                                   item(2, 0, "a.png", MediaKind::Image, 0, 1, "Inbox", "subj", "Zoë Brown"),
                                   item(3, 0, "Älpchen.png", MediaKind::Image, 0, 1, "Archiv")},
                                  false, {});
  // Blanks and the tab around the query are dropped before matching, so "  PHOTO \t" looks for
  // "photo". An empty query keeps the whole list.
  const std::pair<const char*, std::vector<std::size_t>> cases[] = {
      {"  PHOTO \t", {0}}, {"zoË", {1}}, {"ÄLP", {2}}, {"archiv", {2}}, {"", {0, 1, 2}}, {"nothing", {}}};
  // search_base_list is given a query already folded; the caller has to run fold_query first.
  for (const auto& [q, want] : cases) EXPECT_EQ(search_base_list(items, fold_query(q), false), want) << q;
  // Name order is byte order of the lower-cased names ("ä" after "h").
  EXPECT_EQ(search_base_list(items, "", true), (std::vector<std::size_t>{1, 0, 2}));
}

TEST(GallerySort, DateWithUndatedLastAndLargestFirst) {
  GalleryState s;
  // The two dated items fall on the same day, five seconds apart, so ordering by day alone would
  // not pass. The two undated ones have different sizes, as do the dated ones, and two items tie
  // at 50 bytes.
  s.items = gallery_rows({item(1, 0, "u1", MediaKind::Image, 0, 5), item(2, 0, "late", MediaKind::Image, filetime(ymd(2024, 3, 1), 10), 50),
                          item(3, 0, "u2", MediaKind::Image, 0, 50), item(4, 0, "early", MediaKind::Image, filetime(ymd(2024, 3, 1), 5), 7)},
                         false, {});
  GalleryViewState v;
  // sort_by_date reads times from the view, so these must be filled before it is called.
  for (const auto& it : s.items) v.message_times.push_back(it.message_time);
  std::vector<std::size_t> list = {0, 1, 2, 3};
  sort_by_date(list, v, s.items);
  // The earlier second comes first (5 before 10), then the undated items in the order they already
  // had.
  EXPECT_EQ(list, (std::vector<std::size_t>{3, 1, 0, 2}));
  list = {0, 1, 2, 3};
  sort_by_size(list, s.items);
  EXPECT_EQ(list, (std::vector<std::size_t>{1, 2, 3, 0}));  // stable among equal sizes
  // "Date" after "Name A-Z" still orders by date.
  s.sort_by_name = true;
  // The view keeps its default sort_by_date, which the expected order shows to be on; it wins over
  // sort_by_name.
  s.view.emplace(v);
  NoMarks host;
  EXPECT_EQ(*compose_lists(s, *s.view, host).shown, (std::vector<std::size_t>{3, 1, 0, 2}));
  // With both flags off the order falls back to largest first.
  s.view->sort_by_date = false;
  s.sort_by_name = false;
  EXPECT_EQ(*compose_lists(s, *s.view, host).shown, (std::vector<std::size_t>{1, 2, 3, 0}));
}

TEST(GalleryDates, DayWindowPickerAndBins) {
  GalleryState s;
  GalleryViewState v;
  // The search text and the tab are set to values the window has to clear, since either could hide
  // items around the chosen day. The date source is set away from the message time to show that it
  // survives.
  s.search_text = "x";
  v.media_tab = MediaTab::Video;
  v.date_source = DateSource::Taken;
  // The number counts days on each side, both ends included: 15 January with 30 runs from 16
  // December to 14 February, across a year's end.
  const std::pair<int, std::pair<Day, Day>> windows[] = {{1, {ymd(2024, 1, 14), ymd(2024, 1, 16)}},
                                                         {3, {ymd(2024, 1, 12), ymd(2024, 1, 18)}},
                                                         {7, {ymd(2024, 1, 8), ymd(2024, 1, 22)}},
                                                         {30, {ymd(2023, 12, 16), ymd(2024, 2, 14)}}};
  for (const auto& [n, range] : windows) {
    apply_day_window(s, v, ymd(2024, 1, 15), n);
    EXPECT_EQ(v.range_start, range.first) << n;
    EXPECT_EQ(v.range_end, range.second) << n;
  }
  EXPECT_TRUE(s.search_text.empty());
  EXPECT_EQ(v.media_tab, MediaTab::All);
  EXPECT_EQ(v.date_source, DateSource::Taken);  // kept
  // Adding 30 days would pass the year 9999, so the end stops at its last day.
  apply_day_window(s, v, ymd(9999, 12, 30), 30);
  EXPECT_EQ(v.range_end, ymd(9999, 12, 31));  // saturates

  GalleryViewState p;
  p.undated_only = true;
  // pick_day returns true once a range is complete. The first click returns false, remembers its
  // day as the anchor and already works as a one-day filter; it also turns undated_only off, which
  // would contradict a chosen day.
  EXPECT_FALSE(pick_day(p, ymd(2024, 5, 20)));  // the first click: a single day at once
  EXPECT_EQ(p.range_start, ymd(2024, 5, 20));
  EXPECT_FALSE(p.range_end);
  EXPECT_FALSE(p.undated_only);
  EXPECT_TRUE(pick_day(p, ymd(2024, 5, 2)));  // the earlier day second: start <= end
  EXPECT_EQ(p.range_start, ymd(2024, 5, 2));
  EXPECT_EQ(p.range_end, ymd(2024, 5, 20));
  // The anchor is cleared, so a third click begins a new range instead of stretching this one.
  EXPECT_FALSE(p.range_anchor_day);

  const auto one = gallery_rows({item(1, 0, "a", MediaKind::Image, filetime(ymd(2024, 1, 15)))}, false, {});
  GalleryViewState tv;
  tv.message_times = {one[0].message_time};
  // A single day has a span of zero and must still give one bin, with equal first and last days.
  const auto b1 = timeline_bins(tv, one, {0}, 700);
  EXPECT_EQ(b1.counts, std::vector<std::size_t>{1});
  EXPECT_EQ(b1.first, b1.last);
  // 300 days over a 70-point plot: 10 bins of 30 days.
  std::vector<media::MediaItem> spread;
  // One photo a week, the last on day 294. Days 0 to 294 need ten bins of 30 days, the tenth only
  // partly used.
  for (int k = 0; k < 300; k += 7) spread.push_back(item(k, 0, "s", MediaKind::Image, filetime(ymd(2024, 1, 1) + days(k))));
  // The undated item belongs to no bin; it is counted apart so that it is not lost from the
  // totals.
  spread.push_back(item(999, 0, "u", MediaKind::Image, 0));
  const auto rows = gallery_rows(spread, false, {});
  GalleryViewState sv;
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < rows.size(); ++i) sv.message_times.push_back(rows[i].message_time), all.push_back(i);
  const auto bins = timeline_bins(sv, rows, all, 70);
  EXPECT_EQ(bins.days_per_bin, 30);
  EXPECT_EQ(bins.counts.size(), 10u);
  EXPECT_EQ(bins.undated, 1u);
  // Bins are numbered from zero and the range includes its last day: bin 2 begins at 2 * 30 = 60
  // and ends at 60 + 30 - 1 = 89.
  click_bin(sv, bins, 2);
  EXPECT_EQ(sv.range_start, ymd(2024, 1, 1) + days(60));
  EXPECT_EQ(sv.range_end, ymd(2024, 1, 1) + days(89));
}

TEST(GalleryGrid, GeometryTable) {
  struct Case {
    float width, tile;
    ViewMode mode;
    std::size_t columns;
    float card, row;
  };
  // The expected numbers can be worked out by hand. At width 1000, 988 is usable and (988 + 16) /
  // (180 + 16) gives 5 columns; the cards share the rest, (988 - 4 * 16) / 5 = 184.8, and the row
  // is 0.75 * 184.8 + 74 = 212.6 high. At width 100 one column remains although the tile does not
  // fit. At width 700 two cards could be 336 wide but stop at 300. List mode has one column over
  // the usable width.
  const Case cases[] = {{1000, 180, ViewMode::Cards, 5, 184.8f, 212.6f},
                        {100, 180, ViewMode::Cards, 1, 88, 140},
                        {4000, 110, ViewMode::Cards, 31, 113.16129f, 158.87097f},
                        {4000, 250, ViewMode::Cards, 15, 250.93333f, 262.2f},
                        {700, 250, ViewMode::Cards, 2, 300, 299},
                        {1000, 180, ViewMode::List, 1, 988, 74}};
  for (const Case& c : cases) {
    const auto g = grid_geometry(c.width, c.tile, c.mode);
    EXPECT_EQ(g.columns, c.columns) << c.width;
    EXPECT_NEAR(g.card_width, c.card, 0.01) << c.width;
    EXPECT_NEAR(g.row_height, c.row, 0.01) << c.width;
  }
}

// Without a message count each item is its own message and node equals index, so tests can read
// marked nodes as positions. With a count the nodes repeat in turn, while the attachment number
// keeps the items distinct.
GalleryState numbered(std::size_t n, std::size_t messages = 0) {
  std::vector<media::MediaItem> items;
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(item(messages ? i % messages : i, static_cast<std::uint32_t>(i), "f" + std::to_string(i), MediaKind::Image));
  GalleryState s;
  s.items = gallery_rows(items, false, {});
  return s;
}

// The identity list: a position in the shown list is then also the item index, which the
// expectations rely on.
std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(GalleryGrid, KeysMoveTheSelection) {
  const GridGeometry g = grid_geometry(1000, 180, ViewMode::Cards);  // 5 columns, pitch 228.6
  struct Case {
    std::size_t from;
    GridKeys keys;
    std::size_t to;
  };
  GridKeys right, down, up, pgdn, home_end, end;
  right.right = 1;
  down.down = 1;
  up.up = 1;
  pgdn.page_down = 1;
  home_end.home = home_end.end = true;
  end.end = true;
  // The 42 items fill eight rows of five and leave 40 and 41 in the ninth. A page is the whole
  // rows in the viewport, 700 / 228.6 = 3, so page down moves 15 items. Moves past either end stop
  // at the first or last item: 3 up gives 0, and 40 page down gives 41. With Home and End
  // together, Home wins.
  const Case cases[] = {{0, right, 1}, {2, down, 7}, {3, up, 0}, {0, pgdn, 15}, {40, pgdn, 41},
                        {20, home_end, 0}, {3, end, 41}};
  for (const Case& c : cases) {
    GalleryState s = numbered(42);
    NoMarks host;
    const auto list = iota(42);
    s.keyboard_cursor = c.from;
    const auto out = apply_grid_keys(s, list, g, 700, c.keys, host, false);
    EXPECT_EQ(s.keyboard_cursor, c.to) << c.from;
    EXPECT_EQ(s.selected, c.to);
    ASSERT_TRUE(out.scroll_to);
    // The scroll target is the top of the row holding the new item: item 7 is in row 1, so 228.6,
    // and item 41 in row 8, so 1828.8.
    EXPECT_FLOAT_EQ(*out.scroll_to, g.pitch() * static_cast<float>(c.to / 5));
  }
  // Enter opens a picture full size; with the viewer shown the arrows move it.
  GalleryState s = numbered(6);
  NoMarks host;
  s.selected = 2;
  s.keyboard_cursor = 2;
  GridKeys enter;
  enter.enter = true;
  apply_grid_keys(s, iota(6), g, 700, enter, host, false);
  EXPECT_EQ(s.full_preview_target, 2u);
  // The last argument says the viewer is shown. The arrow then moves the full-size picture from
  // item 2 to 3.
  apply_grid_keys(s, iota(6), g, 700, right, host, true);
  EXPECT_EQ(s.full_preview_target, 3u);
  GridKeys space;
  space.space = true;
  apply_grid_keys(s, iota(6), g, 700, space, host, false);
  // Space marks item 3, not 2, which shows that the arrow moved the grid's cursor along with the
  // viewer.
  EXPECT_TRUE(host.marked.contains(3));
}

TEST(GalleryMarks, CtrlAWritesEachMessageOnceAndTheLastWantedStateWins) {
  // 500 items spread over 40 messages, so there are many more items than marks to write.
  GalleryState s = numbered(500, 40);
  // The function given here answers for the marks already stored; PendingMarks lays the requested
  // changes over it.
  PendingMarks pending([](const MessageRef&) { return false; });
  GridKeys all;
  all.select_all = true;
  apply_grid_keys(s, iota(500), grid_geometry(1000, 180, ViewMode::Cards), 700, all, pending, false);
  EXPECT_EQ(pending.pending().size(), 40u);
  // Here node 1 starts out marked. The pending false must hide the stored mark, and asking for
  // true again replaces that entry instead of adding a second.
  PendingMarks flip([](const MessageRef& m) { return m.node == 1; });
  flip.set_marked({1, {}}, false);
  EXPECT_FALSE(flip.is_marked({1, {}}));
  flip.set_marked({1, {}}, true);
  ASSERT_EQ(flip.pending().size(), 1u);
  EXPECT_TRUE(flip.pending().begin()->second);
}

TEST(GalleryCards, ClickMatrix) {
  struct Case {
    const char* name;
    CardClick click;
    std::optional<std::size_t> anchor;
    std::size_t cursor;
    std::size_t position;
    std::set<std::uint64_t> marked_after;
    std::optional<std::size_t> selected, full_target, anchor_after;
    std::vector<std::size_t> open_requests;
  };
  CardClick plain, shift, ctrl, dbl, mark, shift_mark;
  shift.shift = true;
  ctrl.ctrl = true;
  dbl.double_click = true;
  mark.on_mark = true;
  shift_mark.on_mark = shift_mark.shift = true;
  // Shift marks from the anchor to the clicked card in either direction, and from the cursor when
  // there is no anchor; it leaves the anchor alone, so a second shift click would start from the
  // same place. Ctrl and the mark button flip one mark and set the anchor, but the button does not
  // select. A double click neither selects nor anchors.
  const Case cases[] = {
      {"click selects and anchors", plain, std::nullopt, 0, 3, {}, 3, std::nullopt, 3, {}},
      {"shift marks from the cursor", shift, std::nullopt, 1, 3, {1, 2, 3}, 3, std::nullopt, std::nullopt, {}},
      {"shift marks from the anchor", shift, 4, 0, 2, {2, 3, 4}, 2, std::nullopt, 4, {}},
      {"ctrl flips the mark", ctrl, std::nullopt, 0, 2, {2}, 2, std::nullopt, 2, {}},
      {"double click on a picture", dbl, std::nullopt, 0, 1, {}, std::nullopt, 1, std::nullopt, {}},
      {"double click on a clip opens its message", dbl, std::nullopt, 0, 5, {}, std::nullopt, std::nullopt, std::nullopt, {5}},
      {"mark button flips and anchors", mark, std::nullopt, 0, 4, {4}, std::nullopt, std::nullopt, 4, {}},
      {"shift on the mark button marks the range", shift_mark, std::nullopt, 1, 3, {1, 2, 3}, std::nullopt, std::nullopt,
       std::nullopt, {}},
  };
  for (const Case& c : cases) {
    GalleryState s = numbered(6);
    // Item 5 is the one clip among pictures, so a double click on it takes the branch that opens
    // its message.
    s.items[5].kind = MediaKind::Video;
    s.range_anchor = c.anchor;
    s.keyboard_cursor = c.cursor;
    NoMarks host;
    apply_card_click(s, iota(6), c.position, c.click, host);
    EXPECT_EQ(host.marked, c.marked_after) << c.name;
    EXPECT_EQ(s.selected, c.selected) << c.name;
    EXPECT_EQ(s.full_preview_target, c.full_target) << c.name;
    EXPECT_EQ(s.range_anchor, c.anchor_after) << c.name;
    EXPECT_EQ(s.open_source_requests, c.open_requests) << c.name;
  }
  GalleryState s = numbered(2);
  s.items[1].kind = MediaKind::Audio;
  NoMarks host;
  // Playback is not started here: the result tells the caller to toggle it.
  EXPECT_TRUE(apply_card_click(s, iota(2), 1, dbl, host).toggle_playback);
}

TEST(GalleryGrid, ColumnChangeKeepsTheAnchoredRow) {
  GalleryState s = numbered(100);
  const auto list = iota(100);
  const GridGeometry five = grid_geometry(1000, 180, ViewMode::Cards);
  // The anchor stores an item and how far its row is scrolled past the top, not a raw offset,
  // because an offset means another row once the column count changes.
  update_scroll_anchor(s, list, five, five.pitch() * 4 + 10);  // row 4 at the top: item 20
  ASSERT_TRUE(s.scroll_anchor);
  EXPECT_EQ(s.scroll_anchor->first, 20u);
  EXPECT_FLOAT_EQ(s.scroll_anchor->second, 10);
  // anchored_scroll compares this with the new column count; 5 against 3 is the change that calls
  // for a new position.
  s.last_columns = 5;
  const GridGeometry three = grid_geometry(620, 180, ViewMode::Cards);
  ASSERT_EQ(three.columns, 3u);
  const auto to = anchored_scroll(s, list, three, false);
  ASSERT_TRUE(to);
  // 20 / 3 = 6, so the target is six new rows down plus the same 10 as before.
  EXPECT_FLOAT_EQ(*to, 10 + three.pitch() * 6);  // item 20 is in row 6 of three columns
  EXPECT_EQ(anchored_scroll(s, list, three, true), 0.f);  // a filter change goes to the top
}

TEST(GalleryState, GrowingListIsTakenOverOtherChangesReset) {
  GalleryState s = numbered(3);
  s.view.emplace();
  s.view->media_tab = MediaTab::Audio;
  s.search_text = "q";
  s.tile_size = 222;
  s.selected = 1;
  auto longer = numbered(5).items;
  // The first three keys are unchanged and two items follow, so the list has just grown: false
  // means nothing was reset, and indices held in the state still fit.
  EXPECT_FALSE(take_items(s, longer));
  EXPECT_EQ(s.search_text, "q");
  EXPECT_TRUE(s.view);
  auto other = numbered(5).items;
  // A new key at the front means the old indices would point at other items, so selection, search
  // and view are dropped. The tile size does not depend on the items and stays.
  other[0].thumb_key = "99:0";
  EXPECT_TRUE(take_items(s, other));
  EXPECT_TRUE(s.search_text.empty());
  EXPECT_FALSE(s.view);
  EXPECT_FALSE(s.selected);
  EXPECT_EQ(s.tile_size, 222);
}

TEST(GalleryText, FitCutsToTheLongestPrefix) {
  auto width = [](std::string_view s) {
    float w = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and add no width, so each character
    // counts 10, "é" and the ellipsis included.
    for (unsigned char c : s)
      if ((c & 0xC0) != 0x80) w += 10;
    return w;
  };
  // A text exactly as wide as the space is left whole.
  EXPECT_EQ(fit_text("short", 50, width), "short");
  EXPECT_EQ(fit_text("longer name", 50, width), "long…");
  // The cut falls between characters, not bytes: three two-byte letters and the ellipsis fill 40.
  EXPECT_EQ(fit_text("ééééé-é", 40, width), "ééé…");
  // Even the ellipsis is too wide for 5, and it is still returned, so the result can exceed the
  // space.
  EXPECT_EQ(fit_text("abc", 5, width), "…");
}

}  // namespace
// Grouping over a shown list: Separate shows it as it is; similar photos
// fold under their seed, a burst of one message and camera under its first
// photo; expanding, collapsing and one stack's toggle change only what is
// visible; "Similar photo stacks" asks for fingerprints and resumes.
TEST(GalleryStacks, GroupingExpandCollapseAndToggle) {
  GalleryState s;
  std::vector<media::MediaItem> items;
  // Items 0 to 2 belong to message 10 and items 3 and 4 to message 11.
  for (std::uint32_t k = 0; k < 5; ++k) items.push_back(item(10 + (k >= 3), k, "p" + std::to_string(k) + ".jpg", MediaKind::Image));
  s.items = gallery_rows(items, false, {});
  s.view.emplace();
  auto& v = *s.view;
  v.photo_details.resize(5);
  // Only hash and second vary; camera and day agree, so they cannot be what separates the photos.
  auto details = [](std::uint64_t hash, int second) {
    media::PhotoDetails d;
    d.fingerprint = media::PhotoFingerprint{hash, 100, 1.f};
    d.taken = media::ExifDateTime{2021, 7, 4, 18, 30, second};
    d.camera = "Canon EOS 80D";
    return d;
  };
  v.photo_details[0] = details(0x0, 0);
  v.photo_details[1] = details(0xF, 2);      // 4 bits from item 0
  v.photo_details[2] = details(0xFFFF, 9);   // far from both, 9 s later
  v.photo_details[3] = details(0x1, 0);      // another message
  v.photo_details[4] = details(0x3, 1);
  const std::vector<std::size_t> shown = {0, 1, 2, 3, 4};
  EXPECT_EQ(group_similar_photos(v, s.items, shown), shown);
  EXPECT_TRUE(v.stacks.empty());

  set_grouping(v, Grouping::Similar);
  EXPECT_TRUE(v.similarity_requested);
  EXPECT_EQ(group_similar_photos(v, s.items, shown), (std::vector<std::size_t>{0, 2}));
  // The stack is keyed by its seed and lists the seed too. Similar grouping crosses messages:
  // items 3 and 4 differ from item 0 by one and two bits, while item 2 differs by 16 and stays
  // alone.
  EXPECT_EQ(v.stacks.at(0), (std::vector<std::size_t>{0, 1, 3, 4}));

  v.analysis_paused = true;
  set_grouping(v, Grouping::Bursts);
  EXPECT_TRUE(v.analysis_paused);  // only the similar grouping resumes
  // Bursts stay within a message. In message 10 the 2 s gap joins items 0 and 1, and the 7 s gap
  // after them leaves item 2 out.
  EXPECT_EQ(group_similar_photos(v, s.items, shown), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(v.stacks.at(0), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(v.stacks.at(3), (std::vector<std::size_t>{3, 4}));

  toggle_stack(v, 3);
  // The opened stack shows its other member right after the first photo; the stack under item 0
  // stays closed.
  EXPECT_EQ(group_similar_photos(v, s.items, shown), (std::vector<std::size_t>{0, 2, 3, 4}));
  expand_stacks(v);
  EXPECT_EQ(group_similar_photos(v, s.items, shown), shown);
  collapse_stacks(v);
  EXPECT_EQ(group_similar_photos(v, s.items, shown), (std::vector<std::size_t>{0, 2, 3}));
  toggle_stack(v, 3);
  toggle_stack(v, 3);
  EXPECT_TRUE(v.expanded_stacks.empty());

  // A changed details generation computes the stacks again.
  v.photo_details[1]->taken->second = 30;
  EXPECT_EQ(group_similar_photos(v, s.items, shown), (std::vector<std::size_t>{0, 2, 3}));  // kept
  // Stacks are kept until this number changes, so code that edits photo details has to raise it.
  // Item 1 now lies 30 s after item 0 and leaves its stack.
  ++v.details_generation;
  EXPECT_EQ(group_similar_photos(v, s.items, shown), (std::vector<std::size_t>{0, 1, 2, 3}));

  const auto c = photo_analysis_counts(v, s.items);
  EXPECT_EQ(c.total, 5u);
  EXPECT_EQ(c.read, 5u);
  // The photos carry fingerprints, yet none counts as compared: reading and comparing are counted
  // apart.
  EXPECT_EQ(c.compared, 0u);
}

}  // namespace halvoren::media_gallery
