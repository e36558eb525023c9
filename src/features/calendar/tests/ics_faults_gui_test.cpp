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
#include <optional>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/calendar/register.hpp"
#include "src/features/calendar/view/calendar_window.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Wraps one event in a complete calendar text. The lines go in directly before END:VEVENT, so each
// property among them must bring its own CRLF; without the last one END:VEVENT would be glued to
// that property.
std::string vevent(const std::string& uid, const std::string& summary, const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nSUMMARY:" + summary + "\r\nDTSTAMP:20240301T080000Z\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace

TEST(CalendarIcsFaults, AnUnreadableRuleAndADateOnlyEventAreShownAsTheyAre) {
  // The clicks need a real window, so without a display the test is skipped rather than failed.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  // The clock is pinned to noon UTC on Wednesday 6 March 2024, so what the window takes as today
  // does not depend on the day of the run. The pin is lifted again once the run is over.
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
    // The counterpart to the bad rule: weekly, with an ordinal day, -1FR, in its list. Its entry
    // is expected to hold no unreadable rule.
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
  // Taken before the program opens the file and compared at the very end, to show that reading and
  // clicking left the store as it was.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const std::vector<std::string> order = {"bad-rule@test", "good-rule@test", "date-only@test"};
  struct Said {
    bool unreadable = false;
    std::string starts;
  };
  std::map<std::string, Said> said;
  std::map<std::string, std::string> rules;  // uid -> unreadable rule held by the entry
  std::size_t picked = 0;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_file(pst);
    d.wait_store_open();
    calendar_feature::CalendarViewState& s = *d.app().registry().find<calendar_feature::CalendarFeature>()->state;
    d.click_until(d.main_window(), uicore::translate("CALENDAR"), "CALENDAR did not open the window", [&] { return s.open; },
                  400, 40);
    d.frames(10);
    // An empty reader means that reading has ended; only then are the entries and their indices
    // used below.
    d.wait_until("the calendar was not read", [&] { return !s.reader && d.window_titled("Calendar"); });
    for (const auto& e : s.entries) rules[e.uid] = e.unreadable_rule;
    // The events lie on 4 and 5 March, so the window is moved to their week before their chips are
    // looked for.
    s.focus_date = calendar::days_from_civil(2024, 3, 4);
    SDL_Window* cw = d.window_titled("Calendar");
    // Each entry's chip clicked near its left edge until it is selected;
    // then what its details say.
    for (const std::string& uid : order) {
      // Chips are recorded by their index in entries, which need not follow the order in which the
      // messages were written, so the index is looked up by uid.
      std::optional<std::size_t> index;
      for (std::size_t i = 0; i < s.entries.size(); ++i)
        if (s.entries[i].uid == uid) index = i;
      if (!index) d.stop("no entry " + uid);
      const std::string chip = "event:" + std::to_string(*index);
      // A chip that is not drawn yet gives no spot. Otherwise the click lands 4 pixels inside the
      // left edge, at half height.
      d.click_spot_until(cw, [&]() -> std::optional<ImVec2> {
        const auto* c = d.item(chip);
        if (!c) return std::nullopt;
        return ImVec2(c->min.x + 4, (c->min.y + c->max.y) / 2);
      }, "the chip of " + uid + " did not select it", [&] { return s.selected == index; }, 600, 30);
      // The details panel is laid out from the frame after the click, so some frames must pass
      // before its labels are read.
      d.frames(15);
      said[uid] = {d.drawn("unreadable_rule"), d.label("details_starts").value_or("(none)")};
      d.screenshot("calendar-ics-" + uid.substr(0, uid.find('@')), calendar_feature::kCalendarWindowKey);
      ++picked;
    }
  });
  EXPECT_EQ(code, 0);
  calendar::set_test_clock(std::nullopt);
  // The counter grows at the end of each round, so a run that stopped early shows up here as fewer
  // than three.
  EXPECT_EQ(picked, order.size());
  EXPECT_EQ(rules["bad-rule@test"], "FREQ=SOMETIMES;BYDAY=XX;COUNT=-3");
  EXPECT_EQ(rules["good-rule@test"], "");
  EXPECT_TRUE(said["bad-rule@test"].unreadable);
  EXPECT_EQ(said["bad-rule@test"].starts, "Mon, 04 Mar 2024 · 10:00 UTC");
  EXPECT_FALSE(said["good-rule@test"].unreadable);
  EXPECT_FALSE(said["date-only@test"].unreadable);
  EXPECT_EQ(said["date-only@test"].starts, "Tue, 05 Mar 2024");
  snap.expect_unchanged();
}
