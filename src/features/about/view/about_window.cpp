/*
 * Draws the About window anew in every frame from an AboutState. show_about_window sets up a
 * centred frame of fixed width, then runs the header, updates_section, the time zone picker, the
 * optional language hook and request_section from top to bottom inside one scrolling child, with
 * Close below it. The sections keep no state of their own: a press either sets a field of the
 * state or calls a model function with it, and what that changes is picked up as the drawing goes
 * on or in the next frame. The height of the scrolling child is measured at the end of one frame
 * and used in the next, so the drawing order and the measuring points belong together.
 */
#include "src/features/about/view/about_window.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <chrono>

#include "lib/ui/icons.hpp"
#include "lib/ui/timezone_picker.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/about/view/view_kit.hpp"

namespace halvoren::about::view {

namespace {

// Lettering for the two buttons filled with the accent colour, CHECK FOR UPDATES and SUBMIT.
constexpr ui::Rgba kDarkGreenText{6, 24, 5, 255};

// A section's start: its heading (11 points, accent), 2 points, its
// sentence (already translated), then `after` points.
void section_start(const ui::ThemePalette& p, std::string_view heading, const std::string& sentence, float size,
                   ui::Rgba colour, float after) {
  // The heading arrives as an untranslated key and is translated here, while the sentence comes
  // ready. Callers therefore wrap the heading in translatable(), not tr().
  label(tr(heading), 11, p.accent);
  space(2);
  label(sentence, size, colour);
  space(after);
}

// The group keeps name and version stacked to the right of the mark. Without it the version would
// start again at the left margin, below the mark.
void header(const ui::ThemePalette& p, const Product& product) {
  ui::ui_brand_mark(p, 20, 28);
  ImGui::SameLine(0, 12);
  ImGui::BeginGroup();
  label(product.name, 16, p.text, false, true);
  label(uicore::translate_fill("Version {version}", {{"version", product.version}}), 12, p.accent, false, false);
  ImGui::EndGroup();
}

void updates_section(AboutState& s, const ui::ThemePalette& p, const Product& product, const Services& services) {
  section_start(p, uicore::translatable("UPDATES"),
                tr("Halvoren tools never check for updates in the background. You can opt in below, or just check "
                   "whenever you want. Both are off by default."),
                12, p.text, 8);
  // The box, and its label wrapped beside it (a check box's own label
  // does not wrap, and some languages need two lines).
  bool weekly = s.settings.check_updates_weekly;
  // ImGui writes to a copy, so the setting itself changes through set_check_updates_weekly and
  // only in the frame of the click. The "##" keeps the id but shows no label.
  if (ImGui::Checkbox("##check_updates_weekly", &weekly)) set_check_updates_weekly(s, weekly);
  note_spot("check_updates_weekly");
  ImGui::SameLine(0, 8);
  label(tr("Check for a new version once a week (sends only the product id and current version)"), 12, p.text);
  space(8);
  // The check row.
  const bool has_update_address = !s.settings.update_base_url.empty();
  ButtonLook check{kDarkGreenText, 12, p.accent, p.accent, 6, ImVec2(170, 28)};
  // The label follows `checking`, while can_check_for_updates alone decides whether the button
  // answers. The hover text about the address is passed only when update_base_url is empty.
  if (button("check_updates", s.checking ? tr("CHECKING…") : tr("CHECK FOR UPDATES"), check,
             can_check_for_updates(s), has_update_address ? std::string_view{} : no_address_hover()))
    start_update_check(s, product, services);
  ImGui::SameLine(0, 8);
  // Kept in a variable because the second button to the same page, under an available update,
  // shows the same reason.
  const std::string page_hover = can_open_downloads_page(s) ? std::string() : no_address_hover();
  if (button("download_page", tr("GO TO DOWNLOAD PAGE"), accent_look(p), can_open_downloads_page(s), page_hover))
    open_downloads_page(s);
  if (s.update_result) {
    space(6);
    switch (s.update_result->status) {
      case uicore::UpdateStatus::UpToDate:
        label(tr("● You're on the latest version."), 12, p.success);
        break;
      case uicore::UpdateStatus::Available:
        // Built in English in every language.
        label("● Version " + s.update_result->version + " is available.", 12, p.accent);
        space(4);
        // No self-update here: the signature of a downloaded program cannot
        // be checked on this platform, so the page is offered instead.
        label(uicore::translate_fill("Download the new version from {downloads_page_url}.",
                                     {{"downloads_page_url", s.settings.downloads_page_url.empty()
                                                                 ? tr("(no address set)")
                                                                 : s.settings.downloads_page_url}}),
              12, p.text);
        space(2);
        // Does the same as GO TO DOWNLOAD PAGE but needs an id of its own, as both buttons are on
        // the screen together.
        if (button("open_page_instead", tr("Open page instead"), accent_look(p), can_open_downloads_page(s),
                   page_hover))
          open_downloads_page(s);
        break;
      case uicore::UpdateStatus::Failed:
        label(tr("⚠ Could not check for updates. Try again in a moment, or open the downloads page directly."), 12,
              p.danger);
        break;
    }
  }
  // Stands outside the update result, since the page can be opened, and fail to open, before any
  // check was made.
  if (s.page_error) {
    space(4);
    label(*s.page_error, 11.5f, p.danger);
  }
}

// Moves through the form's states: closed, it is one button; open, it shows both fields and a row
// with SUBMIT and Cancel; while request_confirm is set, the confirmation panel takes the place of
// that row.
void request_section(AboutState& s, const ui::ThemePalette& p, const Product& product, const Services& services) {
  section_start(p, uicore::translatable("FEATURE REQUESTS"),
                tr("Have an idea? Send it straight to the team. Plain text only - never paste case material or "
                   "evidence into this box."),
                11, p.text_secondary, 6);
  // The early return also skips the status line at the end, so a delivery result shows only while
  // the form is open.
  if (!s.request_form_open) {
    if (button("request_feature", tr("REQUEST A FEATURE"), accent_look(p))) open_request_form(s);
    return;
  }
  label(tr("Your email (optional)"), 11, p.text_secondary);
  // Both colours stay pushed over the two input boxes and are popped together after them. A return
  // added in between would leave ImGui's colour stack unbalanced.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::col(p.surface_raised));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::col(p.text));
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##request_email", tr("name@example.org").c_str(), &s.request_email);
  note_spot("request_email");
  space(4);
  label(tr("Your request"), 11, p.text_secondary);
  // Four lines of text plus the frame's padding above and below: with a line height of 14 and a
  // padding of 3 this gives 14 * 4 + 3 * 2 = 62.
  const float rows = ImGui::GetTextLineHeight() * 4 + ImGui::GetStyle().FramePadding.y * 2;
  if (s.request_text.empty()) {
    // The hint of a multi-line box (ImGui draws none there).
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Both branches use the same id, so the box keeps its focus when the first letter moves
    // drawing to the other branch. The position is read before the box because drawing it moves
    // the cursor, and the text is tested again after it so that the hint does not cover a letter
    // typed in this frame.
    ImGui::InputTextMultiline("##request_text", &s.request_text, ImVec2(-1, rows));
    note_spot("request_text");
    if (s.request_text.empty())
      ui::draw_text(ImGui::GetWindowDrawList(), ui::FontFamily::Proportional, 12,
                    ImVec2(at.x + ImGui::GetStyle().FramePadding.x, at.y + ImGui::GetStyle().FramePadding.y),
                    ui::col(p.text_faint), tr("What would make this tool more useful for your work?"));
  } else {
    ImGui::InputTextMultiline("##request_text", &s.request_text, ImVec2(-1, rows));
    note_spot("request_text");
  }
  ImGui::PopStyleColor(2);
  space(6);
  if (s.request_confirm) {
    // The answer is kept in a local because acting on it may change the state the panel was drawn
    // from. 1 confirms, 2 goes back, and any other value leaves the panel standing.
    const int answer = confirmation_panel(p, "request", *s.request_confirm);
    if (answer == 1) confirm_request(s, product, services);
    if (answer == 2) back_from_confirmation(s);
  } else {
    ButtonLook submit{kDarkGreenText, 12, p.accent, p.accent, 6, ImVec2(110, 28)};
    const bool has_address = !s.settings.support_url.empty();
    if (button("submit_request", s.sending ? tr("SENDING…") : tr("SUBMIT"), submit, can_submit_request(s),
               has_address ? std::string_view{} : no_address_hover()))
      submit_request(s, product);
    ImGui::SameLine(0, 8);
    if (button("cancel_request", tr("Cancel"), accent_look(p))) cancel_request_form(s);
  }
  if (s.request_status != RequestStatus::None) {
    space(4);
    if (s.request_status == RequestStatus::Delivered) label(tr("● Thanks - request received."), 12, p.success);
    else label(tr("⚠ Could not send. Check your internet connection and try again."), 12, p.danger);
  }
}

}  // namespace

void show_about_window(AboutState& s, const ui::ThemePalette& p, const Product& product, const Services& services) {
  if (!s.open) return;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float max_h = about_max_height(display.y);
  const float scroll_max = about_scroll_max_height(display.y);
  // Set in every frame with the pivot in the middle, so the window stays centred when the display
  // or its own height changes. On a 1920 x 1080 display its centre is held at 960, 540.
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(540, 0), ImVec2(540, max_h));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::col(p.surface_raised));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::col(p.accent));
  // Begin clears this local when the close box is pressed. It reaches the state only after End, so
  // the frame is always finished first.
  bool open = true;
  // ImGui takes the window's identity from the part after "###", so a change of language alters
  // the title without making a new window.
  const std::string title =
      uicore::translate_fill("About {product_name}", {{"product_name", product.name}}) + "###about_window";
  if (ImGui::Begin(title.c_str(), &open,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                       ImGuiWindowFlags_NoScrollbar)) {
    ImGui::PopStyleColor(2);
    // The scroll area shrinks to its content up to its maximum.
    ImGuiStorage* st = ImGui::GetStateStorage();
    const ImGuiID content_key = ImGui::GetID("##about_content_height");
    // The first frame has no measured height and uses the maximum. With a maximum of 600, content
    // measured at 430 gives a child of 430 next time, while content of 900 stays at 600 and
    // scrolls.
    const float last = st->GetFloat(content_key, scroll_max);
    // Its content keeps 12 points from the scroll bar on the right.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 0));
    ImGui::BeginChild("##about_scroll", ImVec2(512, std::min(last, scroll_max)), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    const float top = ImGui::GetCursorPosY();
    header(p, product);
    space(10);
    separator();
    space(8);
    if (s.show_forensic_notes_link) {
      ButtonLook notes{p.accent, p.size_body, p.surface_raised, p.border, 14, ImVec2(118, 28)};
      if (button("forensic_notes", tr("Why this is a forensic tool"), notes)) s.forensic_notes_requested = true;
    }
    space(10);
    separator();
    space(8);
    updates_section(s, p, product, services);
    space(10);
    separator();
    space(8);
    section_start(p, uicore::translatable("DISPLAY TIMEZONE"),
                  tr("All timestamps are stored as UTC. Pick the timezone they should be DISPLAYED in. The "
                     "underlying values never change."),
                  11, p.text_secondary, 6);
    ui::display_timezone_picker(p, s.settings);
    // The separator belongs to the condition, so that without a hook no empty section stands
    // between two lines.
    if (auto hook = uicore::language_section_hook()) {
      space(10);
      separator();
      space(8);
      note_point("language_section", ImGui::GetCursorScreenPos());
      hook(p);
    }
    space(10);
    separator();
    space(8);
    request_section(s, p, product, services);
    space(12);
    separator();
    space(6);
    label(tr("Nothing leaves the machine unless you send a report or request yourself, after seeing its contents."),
          11, p.text_secondary);
    // `st` and the key were taken before BeginChild and so belong to the outer window, where the
    // next frame looks for them. The cursor position includes the scroll offset, so the difference
    // is the same wherever the user has scrolled.
    st->SetFloat(content_key, ImGui::GetCursorPosY() - top + ImGui::GetStyle().ItemSpacing.y);
    ImGui::EndChild();
    space(8);
    // Drawn after EndChild, so Close stays in view however far the sections are scrolled.
    if (button("about_close", tr("Close"), accent_look(p))) s.open = false;
  } else {
    ImGui::PopStyleColor(2);
  }
  // End and the three style pops are due even when Begin returned false.
  ImGui::End();
  ImGui::PopStyleVar(3);
  if (!open) s.open = false;
}

}  // namespace halvoren::about::view
