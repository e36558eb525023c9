#include "src/features/about/core/help_content.hpp"

#include <algorithm>

#include "lib/integrity/custody_log.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::about {

using uicore::translatable;

const std::vector<KeySection>& keyboard_sections() {
  static const std::vector<KeySection> sections = {
      {translatable("MOVING"),
       {{translatable("Up / Down"), translatable("Previous / next row. The preview follows the selection.")},
        {translatable("Page Up / Page Down"), translatable("A screenful at a time.")},
        {translatable("Home / End"), translatable("First / last row.")},
        {translatable("F6"), translatable("Move the keyboard on to the next pane: folder tree, message list, message "
                                          "body. The pane holding it carries an accent edge.")},
        {translatable("Left / Right"), translatable("In the folder tree: collapse / expand. Left on an "
                                                    "already-collapsed folder goes to its parent.")}}},
      {translatable("READING"),
       {{translatable("F6 to the body"), translatable("Then Up / Down and Page Up / Page Down scroll the message "
                                                      "itself, with two lines of overlap so you keep your place.")},
        {translatable("Home / End"), translatable("Top / bottom of the message.")}}},
      {translatable("QUOTING IT INTO A REPORT"),
       {{translatable("Click in the body"), translatable("Puts a caret in the message. TEXT view and RAW view both. "
                                                         "The text cannot be edited - only selected.")},
        {translatable("Shift + arrows"), translatable("Select a passage without the mouse. Shift + Home / End takes "
                                                      "the line, Ctrl + A the whole body.")},
        {translatable("Ctrl + C"),
         translatable("Copy the selection. Or drag over it with the mouse, which works the same.")},
        {translatable("Copy message text / Copy raw source"),
         translatable("The whole body or the whole source, in one click, above the pane.")},
        {translatable("Esc  or  F6"), translatable("Hand the keyboard back to the list. Worth knowing: while the "
                                                   "caret is in the body, the arrow keys move it instead of moving "
                                                   "the selection.")}}},
      {translatable("SEARCHING"),
       {{translatable("/  or  Ctrl + F"), translatable("Put the caret in the filter box without reaching for the mouse.")},
        {translatable("Esc"), translatable("Leave the filter box and hand the keyboard back to the list, so you can "
                                           "walk the results straight away.")}}},
      {translatable("MARKING"),
       {{translatable("Space"), translatable("Mark or unmark the row under the caret, without moving it.")},
        {translatable("Shift + Up / Down"), translatable("Extend the marked range as you move.")},
        {translatable("Ctrl + A"),
         translatable("Mark everything the current filter is SHOWING - never rows a filter is hiding.")}}},
      {translatable("DOING THINGS"),
       {{translatable("Ctrl + O"), translatable("Open a file.")},
        {translatable("Ctrl + Shift + O"), translatable("Open a folder of loose .msg / .eml messages.")},
        {translatable("Ctrl + Shift + F"), translatable("Find in archive - searches every folder of a PST or OST.")},
        {translatable("Ctrl + E"), translatable("Export.")},
        {translatable("Ctrl + R"), translatable("Report.")},
        {translatable("Ctrl + D"), translatable("Findings.")},
        {translatable("Ctrl + T"), translatable("Timeline.")},
        {translatable("Ctrl + M"), translatable("Communication map.")}}},
      {translatable("THE VIEW"),
       {{translatable("Ctrl + plus"), translatable("Make the interface larger - bigger text and bigger targets.")},
        {translatable("Ctrl + minus"), translatable("Make it smaller.")},
        {translatable("Ctrl + 0"), translatable("Back to normal size.")}}},
      {translatable("ELSEWHERE"),
       {{translatable("F1"), translatable("This window.")},
        {translatable("Esc"), translatable("Close the window on top. In a dialog with a text box, the first Esc "
                                           "leaves the box and the second closes the dialog.")}}},
  };
  return sections;
}

const std::vector<ForensicFeature>& forensic_features() {
  static const std::vector<ForensicFeature> features = {
      {translatable("Read-only"), translatable("Source PST/OST is opened for reading only. Never modified, never "
                                               "written back. Confirmed at the OS file-open layer.")},
      {translatable("Evidence hash on open"),
       translatable("SHA-256 of the source file is computed when you open it and pinned in the footer. Anchors the "
                    "chain of custody to a known-good artifact.")},
      {translatable("Per-message SHA-256"),
       translatable("Every selected message shows a SHA-256 of its canonical EML serialization. The same hash "
                    "appears as the per-message entry in any export report.")},
      {translatable("Chain-of-custody log"),
       translatable("Every operator action against an evidence file (open, view-folder, view-message, mark, export, "
                    "report) is appended to a per-PST log at {path}. Survives across sessions, never edited in "
                    "place.")},
      {translatable("Forensic export report"),
       translatable("Each export writes a side report (.report.txt) with the source hash, the output hash, the "
                    "per-message hash table, the session id and how to verify them.")},
      {translatable("All processing local"),
       translatable("Nothing leaves the machine unless you send a report or request yourself, after seeing its "
                    "contents. Runs offline on air-gapped workstations.")},
      {translatable("Court-friendly metadata"),
       translatable("Every report carries the tool version and ISO-8601 timestamps, so a reviewer can re-derive "
                    "what happened.")},
  };
  return features;
}

std::string custody_log_path_text() {
  const auto dir = integrity::custody_log_dir();
  return (dir ? dir->string() : std::string("chain-of-custody")) + "/<sha256>.log";
}

float keyboard_scroll_max_height(float main_height) { return std::max(main_height - 180.0f, 280.0f); }

Point help_window_position(float screen_w, float screen_h, float half_width) {
  return {std::max(8.0f, screen_w / 2 - half_width), std::max(8.0f, screen_h / 2 - 260.0f)};
}

}  // namespace halvoren::about
