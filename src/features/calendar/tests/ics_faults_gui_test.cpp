// Calendar attachments that are not what they seem, on a PST made here,
// through the program's own input under Xvfb: an event whose recurrence
// rule is nonsense says its rule could not be read (not a recurring
// series), and an event stored as dates only shows dates, never a
// midnight UTC time that was not stored.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/calendar/register.hpp"
#include "src/features/calendar/view/calendar_window.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string vevent(const std::string& uid, const std::string& summary, const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nSUMMARY:" + summary + "\r\nDTSTAMP:20240301T080000Z\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace

TEST(CalendarIcsFaults, AnUnreadableRuleAndADateOnlyEventAreShownAsTheyAre) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  calendar::set_test_clock(calendar::days_from_civil(2024, 3, 6) * 86400 + 12 * 3600);
  const fs::path pst = env.dir() / "ics-faults.pst";
  {
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = "Rule", .sender_email = "a@example.org",
                       .attachments = {{.file_name = "rule.ics",
                                        .data = bytes_of(vevent("bad-rule@test", "Bad rule",
                                                                "DTSTART:20240304T100000Z\r\nDTEND:20240304T110000Z\r\n"
                                                                "RRULE:FREQ=SOMETIMES;BYDAY=XX;COUNT=-3\r\n"))}}});
    fx.message(inbox, {.subject = "Good rule", .sender_email = "a@example.org",
                       .attachments = {{.file_name = "weekly.ics",
                                        .data = bytes_of(vevent("good-rule@test", "Weekly",
                                                                "DTSTART:20240304T140000Z\r\nDTEND:20240304T150000Z\r\n"
                                                                "RRULE:FREQ=WEEKLY;BYDAY=MO,-1FR;COUNT=4\r\n"))}}});
    fx.message(inbox, {.subject = "Holiday", .sender_email = "a@example.org",
                       .attachments = {{.file_name = "holiday.ics",
                                        .data = bytes_of(vevent("date-only@test", "Holiday",
                                                                "DTSTART;VALUE=DATE:20240305\r\n"
                                                                "DTEND;VALUE=DATE:20240306\r\n"))}}});
    fx.save(pst);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> recorded, items;
  ui::set_item_record(&recorded);
  auto find = [&](const std::string& id) -> const ui::RecordedItem* {
    for (const auto& it : items)
      if (it.id == id) return &it;
    return nullptr;
  };
  auto starts_with = [&](const std::string& prefix) -> std::string {
    for (const auto& it : items)
      if (it.id.starts_with(prefix)) return it.id.substr(prefix.size());
    return "(none)";
  };
  enum class Step { Open, WaitStore, Rail, WaitRead, Pick, Done } step = Step::Open;
  int wait = 0;
  std::vector<std::string> order = {"bad-rule@test", "good-rule@test", "date-only@test"};
  std::size_t picking = 0;
  struct Said {
    bool unreadable = false;
    std::string starts;
  };
  std::map<std::string, Said> said;
  std::map<std::string, std::string> rules;  // uid -> unreadable rule held by the entry
  calendar_feature::CalendarFeature* feature = nullptr;
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 20000 || step == Step::Done) return false;
    items.swap(recorded);
    recorded.clear();
    if (owned) app.set_file_dialogs(std::move(owned));
    if (!feature) feature = app.registry().find<calendar_feature::CalendarFeature>();
    calendar_feature::CalendarViewState& s = *feature->state;
    SDL_Window* cw = nullptr;
    for (SDL_Window* w : host.child_windows())
      if (std::string(SDL_GetWindowTitle(w)).find("Calendar") != std::string::npos) cw = w;
    ++wait;
    auto next = [&](Step n) { step = n, wait = 0; };
    switch (step) {
      case Step::Open:
        if (wait == 2) ui::testing::press_ctrl_o(host, true);
        if (wait == 4) ui::testing::press_ctrl_o(host, false);
        if (!dialogs->asked().empty()) next(Step::WaitStore);
        break;
      case Step::WaitStore:
        if (app.context().store().state == browser::PstOpenState::StoreOpen && !app.context().store().index_rx)
          next(Step::Rail);
        if (wait > 6000) return false;
        break;
      case Step::Rail:
        if (const auto* r = find(std::string(uicore::translate("CALENDAR")))) {
          const int x = static_cast<int>((r->min.x + r->max.x) / 2), y = static_cast<int>((r->min.y + r->max.y) / 2);
          if (wait % 40 == 3) ui::testing::mouse_button(host.main_window(), x, y, true);
          if (wait % 40 == 5) ui::testing::mouse_button(host.main_window(), x, y, false);
        }
        if (s.open) next(Step::WaitRead);
        if (wait > 400) return false;
        break;
      case Step::WaitRead:
        if (!s.reader && cw && wait > 10) {
          for (const auto& e : s.entries) rules[e.uid] = e.unreadable_rule;
          s.focus_date = calendar::days_from_civil(2024, 3, 4);
          next(Step::Pick);
        }
        if (wait > 6000) return false;
        break;
      case Step::Pick: {
        if (picking >= order.size()) {
          next(Step::Done);
          break;
        }
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < s.entries.size(); ++i)
          if (s.entries[i].uid == order[picking]) index = i;
        if (!index) return false;
        const auto* chip = find("event:" + std::to_string(*index));
        if (chip && cw && s.selected != index) {
          const int x = static_cast<int>(chip->min.x + 4), y = static_cast<int>((chip->min.y + chip->max.y) / 2);
          if (wait % 30 == 3) ui::testing::mouse_button(cw, x, y, true);
          if (wait % 30 == 5) ui::testing::mouse_button(cw, x, y, false);
        }
        if (s.selected == index && wait % 30 == 20) {
          said[order[picking]] = {find("unreadable_rule") != nullptr, starts_with("details_starts:")};
          host.save_screenshot(shots / ("calendar-ics-" + order[picking].substr(0, order[picking].find('@')) + ".png"),
                               calendar_feature::kCalendarWindowKey);
          ++picking;
          wait = 0;
        }
        if (wait > 600) return false;
        break;
      }
      case Step::Done: break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  calendar::set_test_clock(std::nullopt);
  EXPECT_EQ(step, Step::Done);
  EXPECT_EQ(rules["bad-rule@test"], "FREQ=SOMETIMES;BYDAY=XX;COUNT=-3");
  EXPECT_EQ(rules["good-rule@test"], "");
  EXPECT_TRUE(said["bad-rule@test"].unreadable);
  EXPECT_EQ(said["bad-rule@test"].starts, "Mon, 04 Mar 2024 · 10:00 UTC");
  EXPECT_FALSE(said["good-rule@test"].unreadable);
  EXPECT_FALSE(said["date-only@test"].unreadable);
  EXPECT_EQ(said["date-only@test"].starts, "Tue, 05 Mar 2024");
  snap.expect_unchanged();
}
