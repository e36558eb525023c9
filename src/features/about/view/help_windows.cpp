/*
 * Draws the two floating help windows from texts handed in by the caller. Both show functions have
 * the same shape: return at once when closed, call begin_help_window, draw the body only if it
 * reports the window visible, and call end_help_window in either case. The caller owns the `open`
 * flag, which the close box clears through the reference; the one thing kept between frames here
 * is the height of the features card, in ImGui's own storage.
 */
#include "src/features/about/view/help_windows.hpp"

#include <imgui.h>

#include <algorithm>

#include "lib/integrity/custody_log.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/about/core/help_content.hpp"
#include "src/features/about/view/view_kit.hpp"

namespace halvoren::about::view {

namespace {

// The frame both windows share; returns whether the body is visible. The
// first position is the help position, moved up (never above 8 points)
// so that the whole window stays on the screen; a taller window than the
// screen scrolls.
bool begin_help_window(const char* id, const std::string& title, float width, float half_width,
                       float expected_height, bool& open, const ui::ThemePalette& p) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const Point at = help_window_position(display.x, display.y, half_width);
  // The outer max comes last, so the top edge wins when the window does not fit. For an expected
  // height of 760 and a help position of 60, a display of 800 gives min(60, 32) = 32, and one of
  // 700 gives min(60, -68), raised to 8.
  const float y = std::max(8.0f, std::min(at.y, display.y - expected_height - 8.0f));
  // Applies only when the window appears, so the user can drag it afterwards, and opening it again
  // brings it back to the help position.
  ImGui::SetNextWindowPos(ImVec2(at.x, y), ImGuiCond_Appearing);
  // Equal limits fix the width. The height may grow to the display less 8 points above and below,
  // but the limit never falls under 200.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, std::max(200.0f, display.y - 16.0f)));
  // The three style variables stay pushed for end_help_window to pop. The two colours are popped
  // here, right after Begin has used them, so the body does not inherit them.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::col(p.surface));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::col(p.accent));
  const bool visible = ImGui::Begin((title + "###" + id).c_str(), &open,
                                    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleColor(2);
  return visible;
}

// Must follow every begin_help_window, also one that returned false, since ImGui wants an End for
// each Begin and the style variables are still pushed.
void end_help_window() {
  ImGui::End();
  ImGui::PopStyleVar(3);
}

void keyboard_help_section(const ui::ThemePalette& p, const KeySection& section) {
  label(tr(section.heading), 10.5f, p.accent, true);
  space(3);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 2));
  // The untranslated heading is the table's id, which therefore stays the same in every language.
  // EndTable may be called only when BeginTable returned true, while the padding is popped either
  // way.
  if (ImGui::BeginTable(std::string(section.heading).c_str(), 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("key", ImGuiTableColumnFlags_WidthFixed, 170);
    ImGui::TableSetupColumn("what", ImGuiTableColumnFlags_WidthStretch);
    for (const KeyRow& row : section.rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      const std::string key = tr(row.key);
      label(key, 11.5f, p.text, false, true, ui::FontFamily::Monospace);
      // Has to come straight after the label, as it records the last item drawn.
      ui::record_last_item("keyboard_key:" + key);
      ImGui::TableNextColumn();
      label(tr(row.what), 11.5f, p.text_secondary);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  space(10);
}

}  // namespace

void show_keyboard_window(bool& open, const ui::ThemePalette& p, const std::vector<KeySection>& sections) {
  if (!open) return;
  const std::string title = tr("Halvoren Zaruderor PST / OST Viewer · Keyboard");
  const float max_h = keyboard_scroll_max_height(ImGui::GetIO().DisplaySize.y);
  // The expected height serves only to place the window. Of the added points, 36 are the 18 of
  // padding above and below.
  if (begin_help_window("keyboard_window", title, 620, 310, max_h + 36 + 24, open, p)) {
    // Applies to the child that follows, not to the window. Its width of 580 is the window's 620
    // less 20 of padding on each side.
    ImGui::SetNextWindowSizeConstraints(ImVec2(64, 64), ImVec2(580, max_h));
    ImGui::BeginChild("##keyboard_scroll", ImVec2(580, max_h), false);
    label(tr("KEYBOARD"), 11, p.accent, true);
    space(4);
    label(tr("The viewer can be driven without a mouse. Everything below works in the folder tree, the message "
             "list, a folder of loose .msg / .eml files, the recovered-items table and the search results."),
          11.5f, p.text_secondary);
    space(10);
    for (const KeySection& s : sections) keyboard_help_section(p, s);
    label(tr("While you are typing in a filter or search box, the arrows, Home and End belong to that box - the "
             "lists stand down until you press Esc or click away."),
          10.5f, p.text_secondary);
    space(4);
    label(tr("Holding two keys at once is awkward one-handed. Your desktop's accessibility settings (Sticky Keys) "
             "let you press them one after the other instead. Every Ctrl combination above works that way once it "
             "is on."),
          10.5f, p.text_secondary);
    ImGui::EndChild();
  }
  end_help_window();
}

void show_forensic_features_window(bool& open, const ui::ThemePalette& p, const std::vector<ForensicFeature>& notes) {
  if (!open) return;
  const std::string title = tr("Halvoren Zaruderor PST / OST Viewer · Forensic Features");
  if (begin_help_window("forensic_features_window", title, 680, 340, 760, open, p)) {
    ImGui::BeginGroup();
    // An empty item that holds the group at the full content width, 680 less 20 on each side,
    // however short the texts turn out.
    ImGui::Dummy(ImVec2(640, 0));
    label(tr("WHY THIS IS A FORENSIC TOOL"), 11, p.accent, true);
    space(6);
    label(tr("Most PST viewers let you read mail. This one is built so a third party can verify, after the fact, "
             "exactly what was looked at and exactly what was exported. Concretely:"),
          12, p.text);
    space(10);
    // The features card.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::col(p.surface_raised));
    ImGui::PushStyleColor(ImGuiCol_Border, ui::col(p.border));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 12));
    // Storage and key are taken before BeginChild, so they are the outer window's and can still be
    // used from inside the card.
    ImGuiStorage* st = ImGui::GetStateStorage();
    const ImGuiID card_key = ImGui::GetID("##card_height");
    // The card takes the height measured in the frame before, or 420 in the first one. It has no
    // scroll bar, so this height has to cover the whole content.
    ImGui::BeginChild("##forensic_card", ImVec2(640, st->GetFloat(card_key, 420)), true,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    const float top = ImGui::GetCursorPosY();
    label(tr("FORENSIC FEATURES"), 11, p.accent, true);
    space(6);
    // Read once for all notes; it fills {path} in each description that contains it.
    const std::string log_path = custody_log_path_text();
    for (const ForensicFeature& f : notes) {
      // Moves the note 2 points to the right, and the group keeps the description's lines at that
      // same indent.
      ImGui::Dummy(ImVec2(2, 0));
      ImGui::SameLine(0, 0);
      ImGui::BeginGroup();
      const std::string title = tr(f.title);
      label(title, 13, p.text, true);
      ui::record_last_item("forensic_note:" + title);
      label(uicore::translate_fill(f.description, {{"path", log_path}}), 11.5f, p.text_secondary);
      ImGui::EndGroup();
      space(4);
    }
    // Adds the card's padding of 12 above and below to the content: 300 points of notes make a
    // card of 324 in the next frame.
    st->SetFloat(card_key, ImGui::GetCursorPosY() - top + 12 + 12);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    space(10);
    separator();
    space(8);
    label(tr("VERIFY OUTSIDE THE TOOL"), 11, p.accent, true);
    space(4);
    label(tr("On any Linux machine you can re-derive the source hash with:"), 12, p.text);
    space(4);
    // Left out of translation because it is a command to be typed as it stands, with the file's
    // own name in place of the brackets.
    label("    sha256sum <file.pst>", 12, p.accent, false, false, ui::FontFamily::Monospace);
    space(4);
    label(tr("and compare to the hash shown in this app's footer (or in the .report.txt produced by an export). A "
             "match means the evidence is intact. A mismatch means the file changed after the hash was recorded."),
          12, p.text);
    space(12);
    // Only clears the flag. The rest of this frame is still drawn and closed properly, and the
    // next call returns at the top.
    if (button("got_it", tr("Got it"), accent_look(p))) open = false;
    ImGui::SameLine(0, 8);
    if (button("open_log_folder", tr("Open log folder"), accent_look(p), true,
               tr("Open the chain-of-custody log directory in the file manager.")))
      integrity::open_custody_log_folder();
    ImGui::EndGroup();
  }
  end_help_window();
}

}  // namespace halvoren::about::view
