#include "lib/ui/default_look.hpp"

#include <atomic>
#include <imgui.h>

#include "lib/ui/fonts.hpp"
#include "lib/ui/frame_pacing.hpp"
#include "lib/ui/language_picker.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::ui {

namespace {
std::atomic<FramePacer*> g_pacer{nullptr};

void repaint_after(int milliseconds) {
  if (FramePacer* p = g_pacer.load()) p->request_repaint_after(std::chrono::milliseconds(milliseconds));
}
}  // namespace

void build_default_fonts(ImFontAtlas& atlas) {
  auto report = install_start_fonts(&atlas, uicore::current_ui_language());
  (void)report;
  // Without any packaged face the atlas would be empty; ImGui's own font
  // keeps the window usable.
  if (atlas.Fonts.empty()) atlas.AddFontDefault();
}

void apply_default_style(bool dark) {
  apply_theme(dark ? ThemeChoice::Dark : ThemeChoice::Light);
  set_marker_colour(theme_palette(dark ? ThemeChoice::Dark : ThemeChoice::Light).text_secondary.u32());
  if (ImFont* f = default_ui_font()) ImGui::GetIO().FontDefault = f;
}

void install_ui_hooks(FramePacer& pacer) {
  g_pacer.store(&pacer);
  uicore::set_translator_hook(&uicore::translate_if_present);
  uicore::set_language_section_hook(&draw_language_section);
  set_repaint_request_hook(&repaint_after);
}

}  // namespace halvoren::ui
