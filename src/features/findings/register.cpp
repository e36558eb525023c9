/*
 * Once per frame this raises the windows chosen in the frame before, then, while the hub is open,
 * builds the sections from the registered specs, draws them and applies the collected requests,
 * which closes the hub.
 */
#include "src/features/findings/register.hpp"

#include "lib/ui/child_palette.hpp"
#include "lib/ui/frame_queries.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/findings/view/findings_page.hpp"

namespace halvoren::findings {

void register_findings_feature(shell::FeatureRegistry& registry, ui::GuiHost& host) {
  FindingsHub& hub = registry.keep<FindingsHub>();
  if (!register_findings_commands(registry, hub, [&host](const std::string& key) { host.focus_child(key); })) return;
  registry.add_hook(shell::FrameStep::Windows, kFindingsWindowRank, "findings",
                    [&registry, &host, &hub](shell::FrameContext& ctx) {
    // Windows chosen last frame exist now: raise them once more.
    for (const std::string& key : hub.raise_next_frame) host.focus_child(key);
    // Raising comes before the open check because the choice that filled this list also closed the
    // hub; without the clear, those windows would be focused again every frame.
    hub.raise_next_frame.clear();
    if (!hub.open) return;
    const auto& specs = registry.findings_cards();
    const std::vector<CatalogSection> sections = findings_catalog(specs, ctx.state);
    const ui::ThemePalette p = ui::child_window_palette(
        ui::theme_palette(ctx.state.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light));
    std::vector<FindingsRequest> requests;
    const bool closed = host.show_child(
        kFindingsWindowKey, std::string(uicore::translate("Halvoren · Findings")), {1000, 800}, {24, 24, 18, 18},
        [&](const ui::ChildFrame& frame) {
          // The cards are reached and activated from the keyboard in the
          // window's own context (never in the main window's).
          if (!frame.embedded) ui::enable_keyboard_navigation();
          requests = show_findings_page(p, sections);
        });
    // The close joins the card choices instead of clearing `hub.open` here, so a card chosen in
    // the same frame still runs; its two zeros are not a card choice.
    if (closed) requests.push_back({true, 0, 0});
    for (const std::string& key : apply_findings_requests(requests, specs, ctx, hub.open)) {
      host.focus_child(key);
      hub.raise_next_frame.push_back(key);
    }
  });
}

}  // namespace halvoren::findings
