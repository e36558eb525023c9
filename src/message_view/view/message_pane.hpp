#pragma once
// The reading pane of one opened message: header strip with chips, sender
// block, the four tabs (Message, Attachments, Headers, Evidence Details),
// the body toolbar (find, reading options, TEXT / FORMATTED / RAW) and the
// tab contents. The pane never acts: it returns one MessageAction a frame.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <map>
#include <memory>

#include "lib/ui/palette.hpp"
#include "lib/ui/texture.hpp"
#include "src/evidence/message/attachment_actions.hpp"
#include "src/message_view/core/formatted_bodies.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/message/message.hpp"
#include "src/message_view/core/message_actions.hpp"

namespace halvoren::reading_pane {

enum class MessageTab : std::uint8_t { Message, Attachments, Headers, EvidenceDetails };
enum class BodyView : std::uint8_t { Text, Formatted, Raw };

struct ReadingOptions {
  float text_size = 14.f;  // 12 .. 22
  bool monospace = false;
};

// What the pane keeps between frames (UI choices, never evidence).
struct PaneState {
  MessageTab tab = MessageTab::Message;
  BodyView view = BodyView::Text;
  ReadingOptions options;
  std::string find_text;
  std::size_t selected_attachment = 0;
  // The attachment selected in each message shown this run, by its
  // pane_message_key (never saved), and the key of the message shown.
  std::map<std::uint32_t, std::size_t> selected_by_message;
  std::uint32_t shown_key = 0;
  std::string attachment_search;  // the Attachments tab's search box
  // The card whose file name was copied last ("{id}:{name}") and when
  // (ImGui time): it shows "Filename copied" for 2 seconds.
  std::string copied_attachment;
  double copied_at = -10;
  bool detached = false;
  bool owns_keys = false;  // the reading pane holds the navigation keys
  std::string source_archive;  // the open evidence file, as displayed
  // Which message is shown (evidence generation and node id, or source
  // path and member): with the body's SHA-256 it keys the formatted view.
  std::string message_identity;
  // The message is a node of the open store (its stored properties can be listed).
  bool store_message = false;
  // A message of a 4 KB-page store: its node, shown in Evidence Details.
  std::optional<std::uint32_t> message_node;
  // The attachments feature is in the program: the Attachments tab offers
  // Save, Save all and Preview (the safe view).
  bool attachment_actions = false;
  // Local analysis is in the program: audio cards offer Transcribe,
  // picture and video cards Describe, disabled while `media_busy`.
  bool media_actions = false;
  bool media_busy = false;
  // The line under the Attachments tab's actions (the newest save's
  // outcome), already in the current language; empty: none.
  std::string attachment_note;
  // What the threat scan said of an attachment of the shown message (set
  // by the host when a threat scan is in the program; empty: none).
  std::function<std::optional<ThreatLine>(const AttachmentEntry&)> attachment_threat;
  // The pictures decoded for the preview column of this message (by the
  // attachment's place in the list): shown at once when selected again.
  // Kept for one message (`preview_message` is its identity).
  struct PictureState {
    std::shared_ptr<ui::Texture> texture;  // set: Ready
    int width = 0, height = 0;
    std::string failed;  // Failed: why there is no picture
    std::string damage;  // Ready, but cut short or damaged: the decoder's words
  };
  std::string preview_message;
  std::map<std::size_t, PictureState> pictures;
  std::optional<std::size_t> picture_asked;  // the decode last asked for
  // Previews are offered: the host decodes pictures of the open archive.
  bool picture_previews = false;
  // The host shows one pane at a time: a "Back" button starts the title
  // row, and `back_clicked` is set for the frame it is clicked.
  bool offer_back = false;
  bool back_clicked = false;
  // A short pane folds the header grid into one "Message details" line;
  // a click on it unfolds the grid (kept for the run).
  bool details_open = false;
};

// The width the reading pane's content asks for in the current language:
// its tab row whole (tabs, Detach, Message actions) and the Message tab's
// three-way switch beside a find field that shows its hint whole. Measured
// with the pane's font, so call it inside a frame.
float message_pane_wanted_width();

enum class MarkState : std::uint8_t { NotMarked, Marked, NotMarkable };

// `hash_pending`: the EML hash job is still running.
// `previews`: the slot preview workers fill (null: no previews offered).
// `formatted`: the prepared large bodies (null: a large body is not
// prepared, only small ones are shown formatted).
std::optional<MessageAction> show_message_pane(const ui::ThemePalette& theme, const OpenedMessage* message,
                                               PaneState& state, MarkState mark, bool hash_pending,
                                               const PreviewSlot* previews = nullptr,
                                               const FormattedBodies* formatted = nullptr);

// The preview column of the wide arrangement for attachment `index`: the
// picture fitted into the column (a click opens the sandboxed inspection),
// "Loading preview..." while it is decoded, or a card with the type badge,
// the name and where such a file can be looked at. Returns the request to
// decode it, or the inspection.
std::optional<MessageAction> show_attachment_preview(const OpenedMessage& m, std::size_t index,
                                                     const ui::ThemePalette& palette, PaneState& state,
                                                     const PreviewSlot* previews, float panel_height);
// Whether an entry is previewed as a picture: its extension names one, or
// its stored MIME type begins with "image/" (exact case).
bool attachment_is_picture(const AttachmentEntry& entry);

// The preview state of the selected attachment (a picture's size in
// pixels, or why it is not shown); returns a request to preview it.
// `actions`: the attachments feature's Save and Preview follow (the
// picture's own Preview button is not drawn).
std::optional<MessageAction> show_attachment_details(const OpenedMessage& m, std::size_t index,
                                                     const ui::ThemePalette& palette, const PreviewSlot* previews,
                                                     bool actions = false);

// Where the Message tab's toolbar goes. `free_left`..`free_right`: the
// part of the tab row between the last tab (12 points after it) and the
// buttons at its right end (8 points before them). At least 300 points:
// over the tab row, right-aligned in that part, at most 600 wide, taking
// no layout space; narrower: a row of its own below the tab row, at most
// 600 wide (`available`: the pane's width).
struct ToolbarPlace {
  bool in_tab_row = false;
  float left = 0;  // in the tab row: where it starts (the row's coordinates)
  float width = 0;
};
ToolbarPlace toolbar_place(float free_left, float free_right, float available);
inline constexpr float kTabRowHeight = 36;

// The header grid ("From", "To", ..., "SHA-256") in the pane widgets'
// labelled value rows; returns the value whose copy button was clicked.
std::optional<std::string> show_message_header_grid(const OpenedMessage& m, const ui::ThemePalette& palette,
                                                    bool hash_pending);

// The three-way switch; FORMATTED only with an HTML body.
// `max_width` (0: none): the three share it, labels cut, when they do not fit.
std::optional<BodyView> show_body_view_switch(BodyView current, bool has_html, float max_width = 0);
// The view the body is drawn in: the formatted view chosen for a message
// with no HTML body is drawn, and shown selected, as text.
inline BodyView shown_body_view(BodyView chosen, bool has_html) {
  return chosen == BodyView::Formatted && !has_html ? BodyView::Text : chosen;
}

// "FILENAME", "SIZE", "MIME" and a save column.
void show_attachment_table(const OpenedMessage& m, std::size_t& selected);

// The message details rows (class with its description, times, ids,
// source archive, SHA-256) and the appointment or contact card; returns a
// value whose copy button (or "Copy all details") was clicked.
std::optional<std::string> show_evidence_details_rows(const OpenedMessage& m, const ui::ThemePalette& palette,
                                                      bool hash_pending, std::string_view source_archive,
                                                      std::optional<std::uint32_t> message_node = std::nullopt);

// Label and value rows, each with a copy button (blank values leave no
// row, long ones are cut with "…" and shown whole on hover); returns the
// value whose button was clicked. `id` keys the list's controls.
std::optional<std::string> show_field_rows(const ui::ThemePalette& p,
                                           const std::vector<std::pair<std::string, std::string>>& rows,
                                           std::string_view id = "field_rows");

// The disc colour and initial of a sender label.
std::uint32_t avatar_colour_hex(std::string_view label);
std::string avatar_initial(std::string_view label);
std::string sender_label(const OpenedMessage& m);

}  // namespace halvoren::reading_pane
