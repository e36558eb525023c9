#pragma once
// What the store's panes show and where they drew it, kept by the store
// feature for the run and offered through the registry
// (keep<feature_links::StorePanes>() by the store feature, find<…>() by the
// others and by the program's window tests): the reading side (the message
// shown, its read while it runs, the reading pane's own state), the spots
// of the rows and entries drawn in the last frame, the message list's own
// state, and the pane widths. The store's panes draw it and change it; the
// others only read it or, in tests, point at its spots.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/evidence/model/list_navigation.hpp"
#include "src/evidence/model/message_load.hpp"
#include "src/message_view/core/viewer.hpp"
#include "src/message_view/view/message_pane.hpp"

namespace halvoren::feature_links {

// The reading side of the store view: the message shown and the pane's own
// state, kept across frames. The selected message is read on a board job
// (browser::start_message_load).
struct StoreReading {
  reading_pane::MessageViewer viewer;
  // The read of the selected message while it runs; a result for a message
  // no longer selected is dropped.
  std::optional<platform::Job<browser::MessageLoad>> load;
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

struct StorePanes {
  StoreReading* reading = nullptr;
  StorePaneWidths* widths = nullptr;
};

}  // namespace halvoren::feature_links
