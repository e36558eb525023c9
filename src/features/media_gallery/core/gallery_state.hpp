#pragma once
// The media library's records and decisions, GUI-free: the gallery items
// made from the media index, the page state (selection, search, sort,
// filters, date range, grid anchor, keyboard cursor), the one filter
// predicate, the searched base list and the shown list, the timeline's
// bins, the grid's geometry and keyboard moves, the card click rules, the
// size and time texts, and the marks the page asks for in a frame (the last
// wanted state of a message wins).
#include <chrono>
#include <array>
#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/basemap/map_view.hpp"
#include "src/media/media_index.hpp"
#include "src/media/photo_analysis.hpp"

namespace halvoren::media_gallery {

using Day = std::chrono::sys_days;

// A delivery time in UTC: its day, the second of that day and the
// nanoseconds of that second.
struct MessageTime {
  Day day{};
  std::int32_t second_of_day = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const MessageTime&) const = default;
  bool operator==(const MessageTime&) const = default;
};
// A FILETIME (100-ns ticks since 1601-01-01 UTC) as a time: none for 0,
// negative ticks, or a day outside the calendar.
std::optional<MessageTime> message_time_of_filetime(std::int64_t ticks);
// "%Y-%m-%d %H:%M" or, with seconds, "%Y-%m-%d %H:%M:%S".
std::string time_text(const MessageTime& t, bool seconds);
// "YYYY-MM-DD".
std::string day_text(Day d);

// The message that carried an item: a node id of the open archive, or the
// relative path of a loose message file (with its listing index).
struct MessageRef {
  std::uint64_t node = 0;
  std::optional<std::string> loose_path;
  auto operator<=>(const MessageRef&) const = default;
  bool operator==(const MessageRef&) const = default;
};

struct GalleryItem {
  std::string thumb_key;  // "{node}:{attach}"
  std::string filename, folder_name, message_label, sender;
  std::optional<std::string> sha256;
  MessageRef message;
  std::uint32_t attach = 0;
  std::uint64_t bytes = 0;
  std::optional<MessageTime> message_time;
  media::MediaKind kind = media::MediaKind::Image;
  media::MediaItem source;  // the index item (what the workers read)
  // The four searched fields lower-cased once: file name, message label,
  // folder, sender.
  std::array<std::string, 4> folded;
};
// Lower-cased as the search compares (ASCII directly, else full Unicode).
std::string fold_field(std::string_view text);
// The rows of the index items: for a loose source `loose_paths[node]` is the
// message's relative path (empty when the node is past the listing).
std::vector<GalleryItem> gallery_rows(const std::vector<media::MediaItem>& items, bool loose,
                                      const std::vector<std::string>& loose_paths);

// "1023 B", "1.0 KB", … "TB".
std::string size_text(std::uint64_t bytes);
// "AUDIO", "AUDIO*", "IMAGE", "VIDEO".
std::string_view kind_text(media::MediaKind k);

enum class MediaTab : std::uint8_t { All, Pictures, Video, Audio };
enum class ExifFilter : std::uint8_t { Any, Present, Absent, Unknown };
enum class MarksFilter : std::uint8_t { All, Marked, Unmarked };
enum class DateSource : std::uint8_t { Delivered, Taken };
enum class ViewMode : std::uint8_t { Cards, List };

inline constexpr std::string_view kMediaTabLabels[] = {"All media", "Pictures", "Video", "Audio"};
inline constexpr std::string_view kExifLabels[] = {"Any", "Details present", "Details absent", "Unknown / unreadable"};
inline constexpr std::string_view kMarksLabels[] = {"All attachments", "In marked messages", "In unmarked messages"};
inline constexpr std::string_view kDateSourceLabels[] = {"Message delivered (UTC)", "Photo taken (EXIF)"};
// How photos are arranged: every item on its own, bursts folded, or
// visually similar photos folded.
enum class Grouping : std::uint8_t { Separate, Bursts, Similar };
inline constexpr std::string_view kGroupingLabels[] = {"Separate", "Burst stacks", "Similar photo stacks"};

// A stored transcript or description, and what made it ("{engine} ·
// {model} · {created_at_ms as UTC}").
struct StoredAnalysis {
  std::string text;
  std::string source;
};

// What the page reads and asks of marks and stored analysis each frame.
class GalleryHost {
 public:
  virtual ~GalleryHost() = default;
  virtual bool is_marked(const MessageRef& m) const = 0;
  virtual void set_marked(const MessageRef& m, bool wanted) = 0;
  virtual std::optional<StoredAnalysis> local_analysis(const std::string& /*sha256*/) const { return std::nullopt; }
};

// A host over the marks as they stand and the changes wanted this frame:
// reads see the pending change; a message asked for twice keeps the last.
// The stored analysis of an attachment by its SHA-256 (none: nothing stored).
using AnalysisLookup = std::function<std::optional<StoredAnalysis>(const std::string& sha256)>;

class PendingMarks : public GalleryHost {
 public:
  explicit PendingMarks(std::function<bool(const MessageRef&)> marked, AnalysisLookup analysis = {})
      : marked_(std::move(marked)), analysis_(std::move(analysis)) {}
  bool is_marked(const MessageRef& m) const override;
  void set_marked(const MessageRef& m, bool wanted) override { pending_[m] = wanted; }
  std::optional<StoredAnalysis> local_analysis(const std::string& sha256) const override {
    return analysis_ ? analysis_(sha256) : std::nullopt;
  }
  const std::map<MessageRef, bool>& pending() const { return pending_; }

 private:
  std::function<bool(const MessageRef&)> marked_;
  AnalysisLookup analysis_;
  std::map<MessageRef, bool> pending_;
};

// The filters and dates (built on the page's first frame with items).
struct GalleryViewState {
  std::vector<std::optional<media::PhotoDetails>> photo_details;
  std::vector<std::optional<MessageTime>> message_times;
  std::vector<std::size_t> filtered_items;
  std::vector<std::size_t> displayed_list;
  std::string filter_signature;
  // What the lists were last built from: the signature, the base list, the
  // facts epoch; and the lists then built (rebuilt only when one changes).
  struct ListCache {
    std::string signature;
    const void* base = nullptr;
    std::uint64_t epoch = UINT64_MAX;
    std::vector<std::size_t> timeline_input;
    std::vector<std::size_t> map_input;  // every filter and the dates, not the map selection
    std::size_t marked_shown = 0;
    std::uint64_t version = 0;  // raised at each rebuild
  } lists;
  // The timeline's bins of one list version and plot width.
  struct BinCache {
    std::uint64_t version = UINT64_MAX;
    float width = -1;
    std::unique_ptr<struct TimelineBins> bins;
  };
  std::shared_ptr<BinCache> bin_cache = std::make_shared<BinCache>();
  // Stacks: representative -> members (the representative first), the
  // representatives shown expanded, and what the stacks were computed from
  // (the details generation, the grouping, the shown list).
  Grouping grouping = Grouping::Separate;
  media::PhotoStacks stacks;
  std::set<std::size_t> expanded_stacks;
  std::uint64_t details_generation = 0;  // raised whenever photo details change
  std::uint64_t stacks_generation = 0;
  Grouping stacks_grouping = Grouping::Separate;
  std::vector<std::size_t> stacks_input;
  // Photo analysis: fingerprints wanted (similar photos), new batches held.
  bool similarity_requested = false;
  bool analysis_paused = false;
  std::optional<std::string> source_folder;
  MediaTab media_tab = MediaTab::All;
  std::optional<Day> range_start, range_end, range_anchor_day, picker_month;
  bool gps_only = false;
  bool undated_only = false;
  bool sort_by_date = true;
  bool show_filters = true;
  // The photo map: the "Map" toggle, its pan/zoom and fitting (absent
  // centre and zoom 0: fitted), the located items the orientation place
  // was last found for and its label, the marker's items the examiner
  // clicked, and the filters the map was last fed with.
  bool show_map = false;
  std::optional<basemap::LonLat> map_center;
  double map_zoom = 0;
  std::optional<basemap::LatLon> map_focus;
  double map_min_span = 0;
  std::vector<std::size_t> map_located_items;
  std::string map_nearby_label;
  std::optional<std::vector<std::size_t>> map_selection;
  std::string map_filter_signature;
  ExifFilter exif_filter = ExifFilter::Any;
  MarksFilter marks_filter = MarksFilter::All;
  DateSource date_source = DateSource::Delivered;
};

struct GalleryState {
  std::vector<GalleryItem> items;
  std::optional<GalleryViewState> view;
  std::optional<std::pair<std::size_t, float>> scroll_anchor;
  std::optional<std::size_t> selected;
  std::optional<std::size_t> full_preview_target;
  std::optional<std::size_t> range_anchor;
  std::optional<std::size_t> stack_toggle_request;  // a stack badge clicked this frame
  std::size_t last_columns = 0;
  std::uint64_t frame_counter = 0;
  float tile_size = 180.f;
  bool list_changed = false;
  bool sort_by_name = false;
  bool show_preview = true;
  ViewMode view_mode = ViewMode::Cards;
  std::string search_text;
  std::vector<std::size_t> open_source_requests;
  std::size_t keyboard_cursor = 0;
  bool focus_mode = false;
  // Raised by the caller whenever marks or photo details change (the shown
  // list is rebuilt then).
  std::uint64_t facts_epoch = 0;
  // The filter panel's counts over the whole list (kept per item count).
  struct PanelCounts {
    std::size_t items = SIZE_MAX;
    std::size_t kinds[4] = {};  // all, pictures, video, audio
    std::vector<std::string> folders;  // distinct, in byte order
  } panel_counts;
  // The searched (and name-sorted) list, kept while its key holds.
  struct BaseCache {
    std::string query;
    bool by_name = false;
    std::size_t count = 0;
    std::shared_ptr<const std::vector<std::size_t>> list;
  } base_cache;
};

// Takes a new item list: a longer list whose earlier keys are the same is
// taken over as it is; any other change drops the selection, the anchors,
// the search, the requests and the filters (keeping focus mode, tile size,
// the name sort, the preview toggle and the view mode). Returns whether the
// list was reset (thumbnails of the old list are then to be dropped).
bool take_items(GalleryState& s, std::vector<GalleryItem> items);

// The day of item i in the chosen date source (none when unknown).
std::optional<Day> item_day(const GalleryViewState& v, const std::vector<GalleryItem>& items, std::size_t i);

// The one filter predicate: media type, folder, EXIF, GPS, marks, then the
// dates when `apply_dates`, then the map selection when `apply_map_selection`.
bool item_passes(const GalleryViewState& v, const std::vector<GalleryItem>& items, const GalleryHost& host,
                 std::size_t i, bool apply_dates, bool apply_map_selection = false);

// The search text trimmed (Unicode white space) and lower-cased.
std::string fold_query(std::string_view text);
// Items matching the query (file name, message label, folder, sender), in
// item order, then by lower-cased file name when `by_name` (stable).
std::vector<std::size_t> search_base_list(const std::vector<GalleryItem>& items, std::string_view query_folded,
                                          bool by_name);
// The cached base list of the state (rebuilt when the query, the name sort
// or the item count changes; a rebuild clears the range anchor).
std::shared_ptr<const std::vector<std::size_t>> gallery_base_list(GalleryState& s);

// Orders by day (dated first), time of day, fraction; ties and undated
// by index.
void sort_by_date(std::vector<std::size_t>& list, const GalleryViewState& v, const std::vector<GalleryItem>& items);
// "Largest first": by bytes, descending, stable.
void sort_by_size(std::vector<std::size_t>& list, const std::vector<GalleryItem>& items);

// The signature of the filters and the sort (changes exactly when one of
// them does), with the map selection.
std::string filter_signature(const GalleryState& s, const GalleryViewState& v);
// The signature of the filters that feed the photo map (search, media
// type, folder, dates, GPS, undated, EXIF, marks, date source).
std::string map_filter_signature(const GalleryState& s, const GalleryViewState& v);

// One frame's lists: the base list with every filter but the dates (for
// the timeline) and with all of them, sorted (the shown list).
struct FrameLists {
  const std::vector<std::size_t>* timeline_input = nullptr;  // kept in the view state
  const std::vector<std::size_t>* shown = nullptr;           // the view state's filtered_items
  const std::vector<std::size_t>* map_input = nullptr;       // kept in the view state
  bool filters_changed = false;
  std::size_t marked_shown = 0;  // entries of the shown list whose message is marked
};
// Builds the lists, stores the shown list and the signature, clears the
// range anchor when the filters changed, and keeps the selection on a
// shown item (the first one otherwise). A change of the filters that feed
// the map drops the map selection and fits the map again.
FrameLists compose_lists(GalleryState& s, GalleryViewState& v, const GalleryHost& host);

// The photos of the shown list considered for bursts: those with a capture time.
std::vector<media::BurstCandidate> collect_burst_candidates(const std::vector<std::size_t>& shown,
                                                            const std::vector<GalleryItem>& items,
                                                            const std::vector<std::optional<media::PhotoDetails>>& details);
// The shown list without the hidden members of collapsed stacks (order
// kept); the stacks are computed again only when the details, the grouping
// or the shown list changed.
std::vector<std::size_t> group_similar_photos(GalleryViewState& v, const std::vector<GalleryItem>& items,
                                              const std::vector<std::size_t>& shown);
// A grouping picked; "Similar photo stacks" also asks for fingerprints and
// resumes the analysis.
void set_grouping(GalleryViewState& v, Grouping g);
// Flips one stack open or closed.
void toggle_stack(GalleryViewState& v, std::size_t representative);
void expand_stacks(GalleryViewState& v);
void collapse_stacks(GalleryViewState& v);
// The photo-analysis block's counts over the pictures: all, details read,
// and details read and compared.
struct PhotoAnalysisCounts {
  std::size_t total = 0, read = 0, compared = 0;
};
PhotoAnalysisCounts photo_analysis_counts(const GalleryViewState& v, const std::vector<GalleryItem>& items);

// The panel's counts, recomputed when the item count changed.
const GalleryState::PanelCounts& panel_counts(GalleryState& s);

// "Clear filters".
void clear_filters(GalleryState& s, GalleryViewState& v);
// The ±N day window around `day` (saturating), clearing the other filters
// and the search.
void apply_day_window(GalleryState& s, GalleryViewState& v, Day day, int n);

// The timeline's bins over the days of `list`.
struct TimelineBins {
  Day first{}, last{};
  std::int64_t days_per_bin = 1;
  std::vector<std::size_t> counts;  // one per bin
  std::size_t peak = 0;
  std::size_t undated = 0;
};
TimelineBins timeline_bins(const GalleryViewState& v, const std::vector<GalleryItem>& items,
                           const std::vector<std::size_t>& list, float plot_width);
// A click on bin b: the range of its days.
void click_bin(GalleryViewState& v, const TimelineBins& bins, std::size_t b);
// A day clicked in the date picker; true when the pop-up closes.
bool pick_day(GalleryViewState& v, Day d);

// The grid from the width it is given.
struct GridGeometry {
  std::size_t columns = 1;
  float card_width = 0, row_height = 0;
  float pitch() const { return row_height + 16; }
};
GridGeometry grid_geometry(float width, float tile_size, ViewMode mode);

// The keys pressed this frame over the displayed list.
struct GridKeys {
  int left = 0, right = 0, up = 0, down = 0, page_up = 0, page_down = 0;
  bool home = false, end = false, enter = false, space = false, select_all = false;
};
// What the keys ask beyond the selection they set.
struct KeyOutcome {
  std::optional<float> scroll_to;  // the target row's offset
  bool toggle_playback = false;    // Enter on a recording
};
KeyOutcome apply_grid_keys(GalleryState& s, const std::vector<std::size_t>& displayed, const GridGeometry& g,
                           float view_height, const GridKeys& keys, GalleryHost& host, bool full_preview_shown);

// A card clicked at `position` of the displayed list.
struct CardClick {
  bool shift = false, ctrl = false, double_click = false;
  bool on_mark = false;  // the card's mark button
};
struct CardOutcome {
  bool toggle_playback = false;
};
CardOutcome apply_card_click(GalleryState& s, const std::vector<std::size_t>& displayed, std::size_t position,
                             const CardClick& click, GalleryHost& host);

// The scroll offset after the displayed list or the column count changed:
// the anchored row keeps its place (none: leave the scroll as it is).
std::optional<float> anchored_scroll(const GalleryState& s, const std::vector<std::size_t>& displayed,
                                     const GridGeometry& g, bool filters_changed);
// After the rows are drawn at `offset`: the new anchor.
void update_scroll_anchor(GalleryState& s, const std::vector<std::size_t>& displayed, const GridGeometry& g,
                          float offset);

// "m:ss" below an hour, else "h:mm:ss" (whole seconds).
std::string clock_text(std::chrono::nanoseconds t);
// The transport's time text for an item from the player's state.
std::string transport_time_text(const std::optional<std::string>& current, const std::string& thumb_key,
                                std::uint8_t status, std::chrono::nanoseconds position,
                                std::optional<std::chrono::nanoseconds> duration);

// The longest prefix of `text` that fits `max_width` followed by "…"
// (the text itself when it fits), by bisection over `width_of`.
std::string fit_text(std::string_view text, float max_width, const std::function<float(std::string_view)>& width_of);

}  // namespace halvoren::media_gallery
