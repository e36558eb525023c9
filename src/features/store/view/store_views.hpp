#pragma once
// The PST/OST side of the main window: the FOLDERS pane (archive summary
// entry, the STORE block, the recovered-items entry and the folder tree of
// the open store with its internal folders grouped at the foot), the
// MESSAGES pane (header with count and quick filter, five sortable columns,
// the selected folder's rows read in steps by the browser layer and drawn
// only where they are in view) and, at the right, the reading pane of the
// selected message. The folder pane and the reading pane are resizable.
//
// The browser layer (OpenEvidence) holds the state; this layer draws it,
// turns clicks into the browser's own calls and opens the selected row's
// message for the reading pane.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/ui/palette.hpp"
#include "src/evidence/model/list_navigation.hpp"
#include "src/evidence/model/message_load.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/features/store/core/sender_lookup.hpp"
#include "src/marks/mark_store.hpp"
#include "src/evidence/message/attachment_actions.hpp"
#include "src/feature_links/media_actions.hpp"
#include "src/feature_links/store_reading.hpp"
#include "src/message_view/core/message_actions.hpp"
#include "src/message_view/core/viewer.hpp"
#include "src/message_view/view/message_pane.hpp"

namespace halvoren::evidence {
class CustodySink;
}
namespace halvoren::ui {
class GuiHost;
}

namespace halvoren::store_views {

using browser::MessageLoad;

// The store view's state across frames: what it offers the others
// (feature_links::StoreReading) and the FROM column's sender lookup.
// How the store's three panes share the central area: side by side; the
// reading pane under the list (the folder pane at its least width); or
// one pane at a time (the folders and the list, or the message).
enum class StoreArrangement : std::uint8_t { Side, Below, OnePane };

struct StoreReader : feature_links::StoreReading {
  browser::SenderLookup senders;  // SMTP addresses of the FROM column
  StoreArrangement arrangement = StoreArrangement::Side;  // of the last frame
  bool one_pane_reading = false;  // one pane at a time: the message is shown
  float rows_height_seen = 0;      // the list rows' height of the last frame
};

using feature_links::StorePaneWidths;
inline constexpr float kMinStoreFoldersWidth = 180, kMinReadingWidth = 260, kMinMessageListWidth = 240;
// Whether the widths are the default split (no pane dragged yet).
bool at_default_split(const StorePaneWidths& w);
// The widths the folder pane and the reading pane are drawn at, in `avail`
// points with two `gap`s, beside a message list that asks for `list_wanted`.
// At the default split both panes give up room, in proportion to what each
// has above its minimum, until the list has what it asks for or both are at
// their minimums; dragged widths are kept. Either way the list keeps its
// least width while the window allows. A detached reading pane is a 40-point
// strip.
// `reading_least`: what the reading pane's tabs and find field ask for; at
// the default split the reading pane keeps it (when the list keeps its
// least width) rather than give it up to the list.
StorePaneWidths fitted_pane_widths(const StorePaneWidths& w, float avail, float gap, bool detached, float list_wanted,
                                   float reading_least = kMinReadingWidth);
// Side by side while the folder pane at its least width, the list at
// `list_least` and the reading pane at `reading_wanted` fit in `avail`
// (always when the reading pane is detached); else the reading pane
// under the list while `height` is at least kLeastHeightForBelow; else
// one pane at a time.
inline constexpr float kLeastHeightForBelow = 440, kLeastListHeight = 150, kBelowListShare = 0.36f;
// One pane at a time, the folder pane beside the list is narrower than its
// least width elsewhere, so the list keeps a readable subject.
inline constexpr float kOnePaneFoldersWidth = 150;
StoreArrangement store_arrangement(float avail, float height, float gap, bool detached, float list_least,
                                   float reading_wanted);

struct StoreLayoutInput {
  float height = 0;
  evidence::CustodySink* custody = nullptr;  // null: no custody log
  std::string display_zone;                  // for dates ("" is UTC)
  std::function<void()> redraw;              // wakes the window loop from workers
  StorePaneWidths* widths = nullptr;
  // The pane the cursor keys move in (0 folders, 1 messages), or none when
  // the window does not hold the keyboard or a text field takes the keys.
  std::optional<int> keys_pane;
  // Set by the window for "/" or Ctrl+F: the filter box takes the keyboard.
  bool* focus_filter_request = nullptr;
  // The open archive's marks (none: the program has no marks, and the
  // list draws no mark column).
  marks::MarkStore* marks = nullptr;
  // The items of the folder pane's context menu (id, translated label);
  // empty: no menu.
  std::vector<std::pair<std::string, std::string>> folder_menu;
  // The attachments feature's save and safe view (null: not in the program).
  const reading_pane::AttachmentActions* attachment_actions = nullptr;
  // Local analysis (Transcribe, Describe), when it is in the program.
  const feature_links::MediaActions* media_actions = nullptr;
  // The reading pane's save of the shown message and the status line it
  // writes (null: not in the program).
  reading_pane::MessageActions* message_actions = nullptr;
};

// Draws the three panes. Returns the pane clicked this frame (0 folders,
// 1 messages, 2 reading pane) or -1.
int draw_store_layout(const ui::ThemePalette& palette, browser::OpenEvidence& ev, StoreReader& reader,
                      const StoreLayoutInput& in);

// The per-frame step of the reading side: forgets the list state of a
// store no longer open, opens the selected row's message when the
// selection changed (VIEW_MESSAGE through the browser's recorder), or
// clears the pane when nothing is selected; polls the read, the hash and
// the sender lookups. Returns whether another frame is wanted soon.
bool update_store_reader(browser::OpenEvidence& ev, StoreReader& reader, evidence::CustodySink* custody,
                         std::string_view display_zone);

// While the reading pane is detached: one frame of its own window, holding
// the pane of the message selected in the main window. The window's close
// button (or Escape in it) and its Attach button put the pane back.
void show_detached_store_preview(ui::GuiHost& host, const ui::ThemePalette& palette, browser::OpenEvidence& ev,
                                 StoreReader& reader, const StoreLayoutInput& in);

// Opens message `node_id` of the open store in the reader.
void open_store_message(browser::OpenEvidence& ev, StoreReader& reader, std::uint32_t node_id,
                        evidence::CustodySink* custody, std::string_view display_zone);

}  // namespace halvoren::store_views
