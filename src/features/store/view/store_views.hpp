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
#include "src/features/store/core/list_navigation.hpp"
#include "src/evidence/model/message_load.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/features/store/core/sender_lookup.hpp"
#include "src/marks/mark_store.hpp"
#include "src/evidence/message/attachment_actions.hpp"
#include "src/feature_links/media_actions.hpp"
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

// The reading side of the store view: the message shown and the pane's own
// state, kept across frames. The selected message is read on a board job
// (browser::start_message_load).
using browser::MessageLoad;

struct StoreReader {
  reading_pane::MessageViewer viewer;
  // The read of the selected message while it runs; a result for a message
  // no longer selected is dropped.
  std::optional<platform::Job<MessageLoad>> load;
  std::string load_target, load_detail;
  reading_pane::PaneState pane;
  std::optional<std::uint32_t> shown_node;  // node id of the message shown
  std::optional<std::string> open_error;    // why the selected message did not open
  // Screen centres of the folder and message rows drawn in the last frame
  // (folder-list index / message-row index, x, y): where a pointer lands on
  // a row, for scripted runs of the window.
  struct RowSpot {
    std::size_t index = 0;
    float x = 0, y = 0;
  };
  std::vector<RowSpot> folder_spots, message_spots;
  // The folder rows drawn in the last frame, in order: the folder, its
  // indent level, whether it is in the group of internal folders, and for a
  // group's first folder of a branch the parent path it names.
  struct DrawnFolder {
    std::size_t index = 0;
    std::size_t indent = 0;
    bool grouped = false;
    std::string parent_path;
  };
  std::vector<DrawnFolder> folders_drawn;
  std::vector<RowSpot> mark_spots;  // the mark boxes of the message rows drawn
  RowSpot marked_only_toggle;       // the marked-only switch (none drawn: 0, 0)
  RowSpot folders_gap;      // centre of the draggable gap right of the folder pane
  // The folder pane's context menu: the folder it was opened on, and the
  // item chosen this frame (its id and that folder), for the host to act on.
  std::optional<std::size_t> folder_menu_folder;
  std::optional<std::pair<std::string, std::size_t>> folder_menu_choice;
  RowSpot recovered_entry;  // centre of the recovered-items entry
  RowSpot archive_summary_entry;  // centre of the "Archive summary" card (none drawn: 0, 0)
  // "Diagnostics…" of a 4 KB-layout store was clicked this frame.
  bool diagnostics_requested = false;
  // The folder whose rows were logged (a 4 KB-layout store logs a folder
  // once its rows are read).
  std::optional<std::size_t> layout_folder_seen;
  bool layout_folder_logged = false;
  std::string zone_shown;  // the display zone the shown message's dates are in

  // The message list's own state, kept for the open store.
  std::string filter_text;                // the quick filter as typed
  browser::ShownRows shown;               // rows passing the filter
  browser::SenderLookup senders;          // SMTP addresses of the FROM column
  bool internal_group_expanded = false;   // the group of internal folders is open
  bool marked_only = false;               // the list shows only marked rows
  std::optional<std::size_t> range_anchor;  // shown position a Shift+click range starts from
  std::optional<std::filesystem::path> store_path;  // the store the state above belongs to
  // Opens the Diagnostics window for the shown message (node id, its body
  // diagnostics, its compressed RTF body in base64); handed over by the
  // program, unset in tests that draw the views alone.
  std::function<void(std::uint64_t, std::string, std::optional<std::string>)> open_body_diagnostics;
  // Reads the shown message's stored MAPI properties for the explorer (node
  // id, the label it shows); set by the explorer feature.
  std::function<void(std::uint64_t, std::string)> open_raw_properties;
};

struct StorePaneWidths {
  float folders = 280;  // at least 180
  float reading = 440;  // at least 260
};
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
StorePaneWidths fitted_pane_widths(const StorePaneWidths& w, float avail, float gap, bool detached, float list_wanted);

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
