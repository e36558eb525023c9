/*
 * Draws one frame of a centred warning window and returns the choice made in that frame. It keeps
 * no state of its own and opens no PDF: the caller draws it again while the answer is Undecided
 * and acts on the other two. The handler's name is always shown in some form, while its path, the
 * threat scan and the signature text appear only when the check supplies them.
 */
#include "src/features/attachments/view/pdf_check_window.hpp"

#include <imgui.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::attachments_feature {

namespace {

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

// The font scope lasts until the function returns. The text is passed as a start and an end, so
// the view needs no terminating zero.
void text(ui::FontFamily f, float size, ui::Rgba c, std::string_view t) {
  ui::FontScope font(f, size);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(c));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// ImGui adds its item spacing after the dummy, so that much is taken off first. With a spacing of
// 4, space(10) draws a dummy of 6 and the gap grows by 10. A request smaller than the spacing
// still adds one spacing.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.f, h - ImGui::GetStyle().ItemSpacing.y))); }

constexpr float kWidth = 560;

}  // namespace

PdfCheckChoice pdf_handler_check_window(const ui::ThemePalette& p, const PdfHandlerCheck& check) {
  PdfCheckChoice choice = PdfCheckChoice::Undecided;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Set on every frame with a pivot of one half, so the window stays centred while its height or
  // the display changes.
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // Equal minimum and maximum widths fix the width, and the height follows the text. A display 900
  // high allows 860; one 220 high would allow 180, so the floor of 200 applies.
  ImGui::SetNextWindowSizeConstraints(ImVec2(kWidth, 0), ImVec2(kWidth, std::max(200.f, display.y - 40)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::col4(p.surface_raised));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::col4(p.warning));
  // ImGui builds the window's identity from the part after "###" alone, so a change of language
  // alters the title and not the window.
  const std::string title = tr(kPdfCheckTitle) + "###pdf_handler_check";
  const bool shown = ImGui::Begin(title.c_str(), nullptr,
                                  ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  // Begin has already used these values, so they are popped here, before the contents, and whether
  // or not the window is shown. The counts must match the two colours and three variables pushed
  // above.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  if (shown) {
    // It comes to the front over the main window's panels.
    if (ImGui::IsWindowAppearing()) ImGui::SetWindowFocus();
    text(ui::FontFamily::Semibold, p.size_section, p.warning, tr("WARNING - non-forensic PDF handler detected"));
    space(8);
    text(ui::FontFamily::Proportional, p.size_body, p.text,
         tr("Opening a PDF in a regular reader (Adobe Reader, Edge, Chrome) can trigger embedded JavaScript or "
            "external resource fetches, leaking forensic state to the document author or third parties."));
    space(10);
    text(ui::FontFamily::Semibold, p.size_caption, p.text_secondary, tr("Detected handler"));
    const attachments::PdfHandlerInfo& h = check.handler;
    // The first name available wins: the display name, then the executable's name, then the words
    // for no handler.
    const std::string name = h.display_name           ? *h.display_name
                             : !h.exe_name_lower.empty() ? h.exe_name_lower
                                                         : tr("(no default registered)");
    text(ui::FontFamily::Monospace, p.size_body, p.text, name);
    if (h.exe_path) text(ui::FontFamily::Monospace, p.size_caption, p.text_secondary, h.exe_path->string());
    if (check.threat_summary) {
      space(6);
      text(ui::FontFamily::Semibold, p.size_caption, p.text_secondary, tr("This attachment's threat scan"));
      text(ui::FontFamily::Proportional, p.size_caption, check.threat_is_serious ? p.danger : p.text,
           *check.threat_summary);
    }
    if (!h.signature_text.empty()) {
      space(6);
      text(ui::FontFamily::Semibold, p.size_caption, p.text_secondary, tr("Signature check"));
      text(ui::FontFamily::Proportional, p.size_caption, p.warning, h.signature_text);
    }
    space(14);
    const std::string open = tr("OPEN ANYWAY");
    if (ui::framed_button("pdf_open_anyway",
                          {{open, ui::FontFamily::Proportional, p.size_button, ui::Rgba{0, 0, 0, 255}, true}}, p.warning,
                          p.warning, 1, ImVec2(140, 32), 3)
            .clicked)
      choice = PdfCheckChoice::OpenAnyway;
    ImGui::SameLine(0, 8);
    const std::string cancel = tr("Cancel");
    if (ui::ui_secondary_button(p, cancel).clicked) choice = PdfCheckChoice::Cancel;
  }
  // ImGui requires End after each Begin, even one that returned false, so it stands outside the
  // condition.
  ImGui::End();
  return choice;
}

}  // namespace halvoren::attachments_feature
