#pragma once
// The loose-message views of the main window. Each draws from a
// LooseSession and changes it only through the session's own operations
// (select_email, start_email_folder_scan, ...), so every rule stays in the
// GUI-free layer.
#include <string>
#include <vector>

#include "src/evidence/message/attachment_actions.hpp"
#include "src/message_view/core/message_actions.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/marks/loose_mark_store.hpp"

namespace halvoren::browser_views {

// Where a row's mark box was drawn (entry index, window coordinates).
struct MarkSpot {
  std::size_t entry = 0;
  float x = 0, y = 0;
};

enum class ScanHowChoice { Pending, TopLevel, Recursive, Cancel };

// The "Scan how?" child window, drawn while a folder waits for the choice;
// applies the choice to the session.
ScanHowChoice show_scan_how_window(ui::GuiHost& host, const ui::ThemePalette& p, loose::LooseSession& s);

// The FOLDERS pane; a click sets the folder filter.
void show_email_folders_pane(const ui::ThemePalette& p, loose::LooseSession& s);
// The message list of a folder (or OLM archive), or the one row of a single
// message. `keys_active`: the list owns the navigation keys this frame.
// `marks`: the loose source's marks (none: the program has no marks and
// the mark boxes are drawn disabled).
void show_email_folder_list(const ui::ThemePalette& p, loose::LooseSession& s, bool keys_active,
                            bool& focus_filter_request, marks::LooseMarkStore* marks = nullptr,
                            std::vector<MarkSpot>* mark_spots = nullptr);
// The selected message's short summary and its raw source.
void show_loose_preview(const ui::ThemePalette& p, loose::LooseSession& s,
                        const reading_pane::AttachmentActions* attachment_actions = nullptr, std::uint64_t generation = 0);

// The whole loose layout in the current window: FOLDERS (when two or more
// folders), the list and the preview.
// Widths of the two resizable left panels (the examiner drags the gap).
struct LoosePaneWidths {
  float folders = 240;  // at least 140
  float list = 360;     // at least 240
};
inline constexpr float kMinFoldersWidth = 140, kMinListWidth = 240;

struct LooseLayoutInput {
  float height = 0;
  LoosePaneWidths* widths = nullptr;  // none: the default widths
  bool keys_active = false;       // the list takes the navigation keys
  bool body_keys_active = false;  // the preview takes them (it scrolls)
  bool* focus_filter_request = nullptr;
  marks::LooseMarkStore* marks = nullptr;  // the loose source's marks
  std::vector<MarkSpot>* mark_spots = nullptr;  // filled with the mark boxes drawn
  // The attachments feature's saving (null: not in the program): the
  // preview lists the attachments as a table with Save… and Save all….
  const reading_pane::AttachmentActions* attachment_actions = nullptr;
  std::uint64_t generation = 0;  // the evidence the shown message belongs to
  // The reading pane's saves and status line (null: not in the program):
  // the preview's Message actions save the shown message as .msg or .eml.
  reading_pane::MessageActions* message_actions = nullptr;
};
// Returns which pane took a click this frame (0 folders, 1 list, 2 body) or -1.
// While the preview is detached its place holds the re-attach strip.
int draw_loose_layout(const ui::ThemePalette& p, loose::LooseSession& s, const LooseLayoutInput& in);
// The preview in its own window while it is detached; the operating
// system's close puts it back (returns true then).
bool show_detached_loose_preview(ui::GuiHost& host, const ui::ThemePalette& p, loose::LooseSession& s,
                                 const LooseLayoutInput& in);

// "(no subject)" etc.: the texts a row shows, translated.
std::string attachment_tooltip(std::size_t count);

}  // namespace halvoren::browser_views
