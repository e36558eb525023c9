#include "src/features/calendar/register.hpp"

#include <chrono>

#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/calendar/view/calendar_window.hpp"

namespace halvoren::calendar_feature {

using uicore::translatable;

void register_calendar_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context) {
  CalendarFeature& f = registry.keep<CalendarFeature>();
  shell::RailEntrySpec e;
  e.id = "calendar";
  e.label = std::string(translatable("CALENDAR"));
  e.icon = 0xE10A;
  e.order = e.command_order = 2;
  // Only a store and an OLM archive hold calendar items: a folder of loose
  // messages or a single message draws the entry disabled with the reason.
  e.enabled = [](const shell::RailStatus& s) { return s.archive_loaded || s.olm_loaded; };
  e.disabled_hover = [](const shell::RailStatus&) {
    return std::string(translatable("Calendar view is available for PST and OLM files. Open one first."));
  };
  e.hover = [](const shell::RailStatus&) { return std::string(translatable("View appointments stored in a PST archive.")); };
  e.activate = [&f, &context, &host](shell::FrameContext& ctx) {
    const auto kind = context.kind();
    if (!kind || (*kind != evidence::SourceKind::PstStore && *kind != evidence::SourceKind::OlmArchive)) {
      ctx.state.status_text =
          uicore::LocalText::key(translatable("Calendar view is available for PST and OLM files. Open one first."));
      return;
    }
    open_calendar_window(*f.state, ReaderStart{context.path().value_or(std::filesystem::path()), context.generation(), context.source_opener(), ctx.jobs,
                                               [] { ui::GuiHost::wake(); }});
    host.focus_child(kCalendarWindowKey);
  };
  registry.add_rail_entry(std::move(e));

  // The reading's outcome is taken while the window is open (it waits in
  // its channel while closed); the window is drawn here.
  registry.add_hook(shell::FrameStep::Windows, 40, "calendar", [&f, &host](shell::FrameContext& ctx) {
    CalendarViewState& s = *f.state;
    if (!s.open) return;
    if (poll_calendar_reader(s)) ctx.request_repaint(std::chrono::milliseconds(100));
    const ui::ThemePalette p =
        ui::theme_palette(ctx.state.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
    bool close = false;
    const bool closed = host.show_child(kCalendarWindowKey, std::string(uicore::translate("Halvoren · Calendar")),
                                        {1480, 960, ui::ChildMinimum{960, 640}}, {0, 0, 0, 0},
                                        [&](const ui::ChildFrame&) { close = view::show_calendar_window(s, p); });
    if (closed || close) s.open = false;
  });
  // Every evidence opened or closed starts with a fresh, closed calendar;
  // the old state's reading is cancelled and its late outcome dropped.
  auto reset = [&f](const shell::EvidenceEvent&) { f.state = std::make_unique<CalendarViewState>(); };
  registry.on_evidence_opened(reset);
  registry.on_evidence_closed(reset);
  registry.add_forensic_note(
      {60, std::string(translatable("Calendar")),
       std::string(translatable("CALENDAR shows the appointments, invitations and replies of the open PST, OST or OLM "
                                "archive by month, week and day, in UTC and read-only.")),
       "calendar"});
}

}  // namespace halvoren::calendar_feature
