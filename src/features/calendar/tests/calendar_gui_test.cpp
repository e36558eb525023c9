// The calendar window through the program's own input: OPEN FILE (Ctrl+O)
// with the test's file dialog opens SampleOstFile.ost, a click on CALENDAR
// opens "Halvoren · Calendar", the reading finishes, and the examiner
// steps, switches Month / Week / Day, types in the search box and clicks a
// chip. The count line, the chips of the meeting's day and the details
// panel's source item are checked, and each state is saved as a
// screenshot.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/calendar/appointment.hpp"
#include "src/features/calendar/register.hpp"
#include "src/features/calendar/view/calendar_window.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/loose/tests/test_files.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// What the last frame drew (the recorded controls) and the program's own
// input on it, for the steps of the window tests below.
struct Drive {
  std::vector<ui::RecordedItem> recorded, items;  // being recorded; of the last frame
  Drive() { ui::set_item_record(&recorded); }
  ~Drive() { ui::set_item_record(nullptr); }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
  void next_frame() {
    items.swap(recorded);
    recorded.clear();
  }
  // The centre of the control drawn under `id` in the last frame.
  std::optional<ImVec2> find(const std::string& id) const {
    for (const auto& it : items)
      if (it.id == id) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  }
  // A click in window `w` at the spot of `id`: the press at phase 1, the
  // release at phase 3. False while it is not drawn.
  bool click(SDL_Window* w, const std::string& id, int phase) const {
    auto spot = find(id);
    if (!spot || !w) return false;
    if (phase == 1) ui::testing::mouse_button(w, static_cast<int>(spot->x), static_cast<int>(spot->y), true);
    if (phase == 3) ui::testing::mouse_button(w, static_cast<int>(spot->x), static_cast<int>(spot->y), false);
    return true;
  }
  // The CALENDAR rail entry of the main window, pressed at phase 3 and
  // released at phase 5.
  void click_rail(ui::GuiHost& host, int phase) const { click(host.main_window(), std::string(uicore::translate("CALENDAR")), phase - 2); }
};

// "title · YYYY-MM-DD HH:MM" of an entry, as a chip places it.
std::string chip_text(const calendar::CalendarEntry& e) {
  return e.title + " · " + (e.start ? calendar::utc_text(*e.start).substr(0, 16) : std::string("undated"));
}

// The appointments pffexport exports from the archive, as chips name them.
std::set<std::string> peer_chips(const fs::path& archive, const fs::path& work) {
  const fs::path target = work / "peer";
  const std::string cmd = "pffexport -q -m all -t '" + target.string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  std::set<std::string> out;
  if (std::system(cmd.c_str()) != 0) return out;
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::regex subject(R"(^Subject:\s+(.*)$)");
  const std::regex start(R"(^Start time:\s+([A-Z][a-z]{2}) (\d{1,2}), (\d{4}) (\d{2}):(\d{2}))");
  for (const auto& e : fs::recursive_directory_iterator(target.string() + ".export")) {
    if (e.path().filename() != "Appointment.txt") continue;
    std::ifstream in(e.path());
    std::string line, title, when;
    while (std::getline(in, line)) {
      std::smatch m;
      if (title.empty() && std::regex_match(line, m, subject)) title = m[1];
      if (when.empty() && std::regex_search(line, m, start)) {
        unsigned month = 0;
        for (unsigned k = 0; k < 12; ++k)
          if (m[1] == kMonths[k]) month = k + 1;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s-%02u-%02d %s:%s", m[3].str().c_str(), month, std::stoi(m[2]),
                      m[4].str().c_str(), m[5].str().c_str());
        when = buf;
      }
    }
    out.insert(title + " · " + when);
  }
  return out;
}

SDL_Window* calendar_window(ui::GuiHost& host) {
  for (SDL_Window* w : host.child_windows())
    if (std::string(SDL_GetWindowTitle(w)).find("Calendar") != std::string::npos) return w;
  return nullptr;
}

}  // namespace

TEST(CalendarGui, SampleOstCalendarThroughTheRailAndTheGrids) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path ost = *samples / "ost/aspose/SampleOstFile.ost";
  if (!fs::exists(ost)) GTEST_SKIP() << "SampleOstFile.ost is not there";
  auto snap = halvoren::testing::EvidenceSnapshot::take(ost);
  store_views::testing::WindowTestEnv env;
  // "Today" is 2026-03-10 12:00 UTC.
  calendar::set_test_clock(calendar::days_from_civil(2026, 3, 10) * 86400 + 12 * 3600);
  const fs::path shots = halvoren::testing::artifacts_dir();
  if (std::system("command -v pffexport >/dev/null 2>&1") != 0) GTEST_SKIP() << "pffexport is not installed";
  const std::set<std::string> peer = peer_chips(ost, env.dir());
  std::set<std::string> day_chips;

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(ost);
  Drive drive;
  const auto& items = drive.items;
  auto find = [&](const std::string& id) { return drive.find(id); };
  auto click = [&](SDL_Window* w, const std::string& id, int phase) { return drive.click(w, id, phase); };

  enum class Step { Open, WaitStore, ClickRail, WaitRead, Month, Back, Forward, Today, Week, Day, Search, Chip, Details, Resize, Languages, End };
  Step step = Step::Open;
  int wait = 0;
  std::vector<std::string> failures, shots_taken;
  std::size_t count_shown = 0;
  std::size_t chips_on_day = 0;
  std::string source_item, month_before_back, month_after_forward;
  calendar_feature::CalendarFeature* feature = nullptr;
  std::set<int> languages_checked;
  float widest = 0, narrowest = 0;
  int x0 = 0, y0 = 0;  // where a drag began

  auto shot = [&](ui::GuiHost& host, const std::string& name) {
    host.save_screenshot(shots / (name + ".png"), calendar_feature::kCalendarWindowKey);
    shots_taken.push_back(name);
  };
  auto next = [&](Step s) {
    step = s;
    wait = 0;
  };

  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 30000 || step == Step::End) return false;
    drive.next_frame();
    if (owned) app.set_file_dialogs(std::move(owned));
    if (!feature) feature = app.registry().find<calendar_feature::CalendarFeature>();
    calendar_feature::CalendarViewState& s = *feature->state;
    SDL_Window* cw = calendar_window(host);
    ++wait;
    switch (step) {
      case Step::Open:
        if (wait == 2) ui::testing::press_ctrl_o(host, true);
        if (wait == 4) ui::testing::press_ctrl_o(host, false);
        if (!dialogs->asked().empty()) next(Step::WaitStore);
        break;
      case Step::WaitStore:
        if (app.context().store().state == browser::PstOpenState::StoreOpen && !app.context().store().index_rx)
          next(Step::ClickRail);
        if (wait > 6000) failures.push_back("the store did not open"), next(Step::End);
        break;
      case Step::ClickRail:
        if (!find(std::string(uicore::translate("CALENDAR")))) break;
        drive.click_rail(host, wait);
        if (s.open) next(Step::WaitRead);
        if (wait > 200) failures.push_back("CALENDAR did not open the window"), next(Step::End);
        break;
      case Step::WaitRead:
        if (!s.reader && cw && wait > 10) {
          if (s.error) failures.push_back("reading failed: " + *s.error);
          next(Step::Month);
        }
        if (wait > 6000) failures.push_back("the reading did not end"), next(Step::End);
        break;
      case Step::Month:
        if (wait == 6) {
          const std::string want = uicore::translate_count(s.entries.size(), "{n} event  ·  UTC  ·  Read only",
                                                           "{n} events  ·  UTC  ·  Read only");
          count_shown = s.entries.size();
          // The window opens at 1480 x 960 and keeps at least 960 x 640.
          int w = 0, h = 0, min_w = 0, min_h = 0;
          SDL_GetWindowSize(cw, &w, &h);
          SDL_GetWindowMinimumSize(cw, &min_w, &min_h);
          if (w != 1480 || h != 960 || min_w != 960 || min_h != 640)
            failures.push_back("window " + std::to_string(w) + "x" + std::to_string(h) + ", minimum " +
                               std::to_string(min_w) + "x" + std::to_string(min_h));
          if (!find("count_line")) failures.push_back("no count line");
          // The meeting's month: September 2011, the 19th holds its chips.
          const auto c = calendar::civil_from_days(s.focus_date);
          if (c.year != 2011 || c.month != 9) failures.push_back("the view did not move to the first entry's month");
          for (const auto& it : items)
            if (it.id.starts_with("event:")) ++chips_on_day;
          shot(host, "calendar-month");
          month_before_back = std::to_string(c.month);
          next(Step::Back);
        }
        break;
      case Step::Back:
        click(cw, "back", wait);
        if (wait == 8) {
          const auto c = calendar::civil_from_days(s.focus_date);
          if (!(c.year == 2011 && c.month == 8 && c.day == 1)) failures.push_back("back did not go to 1 August 2011");
          next(Step::Forward);
        }
        break;
      case Step::Forward:
        click(cw, "forward", wait);
        if (wait == 8) {
          const auto c = calendar::civil_from_days(s.focus_date);
          if (!(c.year == 2011 && c.month == 9 && c.day == 1)) failures.push_back("forward did not go to 1 September 2011");
          next(Step::Today);
        }
        break;
      case Step::Today:
        // "Today" is the test clock's UTC date.
        click(cw, "Today", wait);
        if (wait == 8) {
          if (s.focus_date != calendar::days_from_civil(2026, 3, 10)) failures.push_back("Today did not go to 10 March 2026");
          s.focus_date = calendar::days_from_civil(2011, 9, 19);
          next(Step::Week);
        }
        break;
      case Step::Week:
        click(cw, std::string(uicore::translate("Week")), wait);
        if (wait == 10) {
          if (s.view != calendar_feature::CalendarViewMode::Week) failures.push_back("Week was not chosen");
          shot(host, "calendar-week");
          next(Step::Day);
        }
        break;
      case Step::Day:
        click(cw, std::string(uicore::translate("Day")), wait);
        if (wait == 10 && s.view != calendar_feature::CalendarViewMode::Day) failures.push_back("Day was not chosen");
        // The hour grid opens at 07:00; the wheel brings the evening's
        // meetings into sight.
        if (wait > 10 && wait < 100 && cw) {
          int w = 0, h = 0;
          SDL_GetWindowSize(cw, &w, &h);
          // The pointer rests over the grid a few frames before each turn.
          if (wait % 10 == 5) {
            ui::testing::mouse_move(cw, w * 3 / 5, h * 3 / 5);
            SDL_Event motion{};
            motion.type = SDL_MOUSEMOTION;
            motion.motion.windowID = SDL_GetWindowID(cw);
            motion.motion.x = w * 3 / 5;
            motion.motion.y = h * 3 / 5;
            SDL_PushEvent(&motion);
          }
          if (wait % 10 == 9) ui::testing::mouse_wheel(cw, w * 3 / 5, h * 3 / 5, -3);
        }
        if (wait == 106) {
          for (const auto& it : items)
            if (it.id.starts_with("event:") && it.inside() && std::stoul(it.id.substr(6)) < s.entries.size())
              day_chips.insert(chip_text(s.entries[std::stoul(it.id.substr(6))]));
          shot(host, "calendar-day");
          next(Step::Search);
        }
        break;
      case Step::Search:
        // In the month view, where the day's chips are all in sight.
        if (wait < 5) click(cw, std::string(uicore::translate("Month")), wait);
        if (wait >= 6 && wait < 10) click(cw, "calendar_search", wait - 5);
        if (wait == 12 && cw) ui::testing::text_in(cw, "zzzz-nothing");
        if (wait == 18) {
          if (s.search != "zzzz-nothing") failures.push_back("the search box did not take the text");
          for (const auto& it : items)
            if (it.id.starts_with("event:")) failures.push_back("a chip is drawn for a search nothing matches");
          shot(host, "calendar-search");
        }
        // Leaving the box (a click on Month) lets the search be cleared.
        if (wait > 20 && wait < 25) click(cw, std::string(uicore::translate("Month")), wait - 20);
        if (wait == 27) {
          s.search.clear();
          next(Step::Chip);
        }
        break;
      case Step::Chip: {
        std::optional<std::string> chip;
        for (const auto& it : items)
          if (it.id.starts_with("event:")) chip = it.id;
        if (!chip) {
          if (wait > 20) failures.push_back("no chip drawn on the meeting's day"), next(Step::End);
          break;
        }
        click(cw, *chip, wait);
        if (wait == 8) next(Step::Details);
        break;
      }
      case Step::Details:
        if (wait == 6) {
          if (!s.selected || *s.selected >= s.entries.size()) {
            failures.push_back("the chip did not select its entry");
          } else {
            source_item = calendar::node_hex(s.entries[*s.selected].source_node);
            if (!find("source_item")) failures.push_back("the details panel shows no source item");
          }
          shot(host, "calendar-details");
          next(Step::Resize);
        }
        break;
      case Step::Resize: {
        // The details panel's left edge dragged 300 points left (it stops
        // at 430), then 400 points right (it stops at 240).
        auto edge = find("details_edge");
        if (!edge || !cw) {
          if (wait > 20) failures.push_back("the details panel has no edge to drag"), next(Step::End);
          break;
        }
        if (wait == 2) {
          x0 = int(edge->x), y0 = int(edge->y);
          ui::testing::mouse_button(cw, x0, y0, true);
        }
        if (wait > 3 && wait <= 13) ui::testing::mouse_move(cw, x0 - 30 * (wait - 3), y0);
        if (wait == 16) ui::testing::mouse_button(cw, x0 - 300, y0, false);
        if (wait == 20) widest = s.details_width;
        if (wait == 22) {
          x0 = int(edge->x), y0 = int(edge->y);
          ui::testing::mouse_button(cw, x0, y0, true);
        }
        if (wait > 23 && wait <= 33) ui::testing::mouse_move(cw, x0 + 40 * (wait - 23), y0);
        if (wait == 36) ui::testing::mouse_button(cw, x0 + 400, y0, false);
        if (wait == 40) {
          narrowest = s.details_width;
          shot(host, "calendar-details-narrow");
          next(Step::Languages);
        }
        break;
      }
      case Step::Languages: {
        // At 1400 x 900, with the details panel open, in every language:
        // every control of the window lies inside what is visible.
        if (wait == 1 && cw) SDL_SetWindowSize(cw, 1400, 900);
        const int lang = (wait - 10) / 8;
        if (wait < 10) break;
        if (lang >= uicore::kLanguageCount) {
          uicore::set_current_ui_language(0);
          next(Step::End);
          break;
        }
        if ((wait - 10) % 8 == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
        if ((wait - 10) % 8 == 6) {
          languages_checked.insert(lang);
          static const std::set<std::string> kOwn = {"Today", "back", "forward", "calendar_search", "count_line",
                                                     "response_badge", "source_item", "details_close"};
          for (const auto& it : items) {
            const bool own = kOwn.count(it.id) || it.id == std::string(uicore::translate("Day")) ||
                             it.id == std::string(uicore::translate("Week")) ||
                             it.id == std::string(uicore::translate("Month")) ||
                             it.id == std::string(uicore::translate("Close"));
            if (own && !it.inside())
              failures.push_back(std::string(uicore::kLanguageCodes[lang]) + ": \"" + it.id + "\" is cut off");
          }
          if (lang == 6) shot(host, "calendar-ru-1400x900");
          if (lang == 8) shot(host, "calendar-ja-1400x900");
        }
        break;
      }
      case Step::End: break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  uicore::set_current_ui_language(0);
  calendar::set_test_clock(std::nullopt);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(languages_checked.size(), static_cast<std::size_t>(uicore::kLanguageCount));
  EXPECT_GT(count_shown, 0u);
  EXPECT_GT(chips_on_day, 0u);
  // The day's chips are pffexport's appointments of 19 September 2011
  // (copies of one meeting folded into one chip).
  EXPECT_FALSE(peer.empty());
  EXPECT_EQ(day_chips, peer);
  EXPECT_EQ(widest, calendar_feature::kDetailsMaxWidth);
  EXPECT_EQ(narrowest, calendar_feature::kDetailsMinWidth);
  EXPECT_TRUE(std::regex_match(source_item, std::regex("[0-9A-F]{8}"))) << source_item;
  EXPECT_NE(source_item, "00000000");
  snap.expect_unchanged();
}

namespace {

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// A PST the writer builds, carrying every sample .ics as an attachment: the
// meetup invitation and the owner's own accepting reply fold into one entry
// whose badge reads Accepted; invitations nobody accepted are dotted; a
// calendar attachment that is not UTF-8 is one reading issue.
TEST(CalendarGui, IcsAttachmentsOfAWriterBuiltPst) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path meetup = *samples / "ics-vcf/ingest-file/meetup.ics";
  if (!fs::exists(meetup)) GTEST_SKIP() << "meetup.ics is not there";
  store_views::testing::WindowTestEnv env;
  calendar::set_test_clock(calendar::days_from_civil(2026, 3, 10) * 86400 + 12 * 3600);
  const fs::path pst = env.dir() / "invitations.pst";
  std::size_t ics_files = 0;
  {
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    auto sent = fx.folder("Sent Items");
    const auto invitation = file_bytes(meetup);
    fx.message(inbox, {.message_class = "IPM.Schedule.Meeting.Request", .subject = "PyBerlin 22",
                       .sender_name = "Meetup Reminder", .sender_email = "info@meetup.com",
                       .attachments = {{.file_name = "meetup.ics", .data = invitation}}});
    std::string reply(invitation.begin(), invitation.end());
    reply = replace_all(reply, "METHOD:PUBLISH", "METHOD:REPLY");
    reply = replace_all(reply, "PARTSTAT=NEEDS-ACTION", "PARTSTAT=ACCEPTED");
    fx.message(sent, {.message_class = "IPM.Schedule.Meeting.Resp.Pos", .subject = "Accepted: PyBerlin 22",
                      .sender_name = "Pudo", .sender_email = "pudo@occrp.org",
                      .attachments = {{.file_name = "reply.ics", .data = {reply.begin(), reply.end()}}},
                      .message_flags = 0x21});
    for (const auto& e : fs::recursive_directory_iterator(*samples / "ics-vcf")) {
      if (e.path().extension() != ".ics" || e.path() == meetup) continue;
      fx.message(inbox, {.subject = "Calendar " + e.path().filename().string(), .sender_email = "someone@example.org",
                         .attachments = {{.file_name = e.path().filename().string(), .data = file_bytes(e.path())},
                                         {.file_name = "card.vcf", .data = {'B', 'E'}}}});
      ++ics_files;
    }
    fx.message(inbox, {.subject = "Broken", .attachments = {{.file_name = "broken.ics", .data = {0xFF, 0xFE, 0x00}}}});
    fx.save(pst);
  }
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  Drive drive;
  auto find = [&](const std::string& id) { return drive.find(id); };
  enum class Step { Open, WaitStore, ClickRail, WaitRead, Chip, Details, End } step = Step::Open;
  int wait = 0;
  std::vector<std::string> failures;
  std::optional<std::size_t> meetup_index;
  bool badge_shown = false;
  calendar_feature::CalendarFeature* feature = nullptr;
  auto next = [&](Step s) {
    step = s;
    wait = 0;
  };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 30000 || step == Step::End) return false;
    drive.next_frame();
    if (owned) app.set_file_dialogs(std::move(owned));
    if (!feature) feature = app.registry().find<calendar_feature::CalendarFeature>();
    calendar_feature::CalendarViewState& s = *feature->state;
    SDL_Window* cw = calendar_window(host);
    ++wait;
    switch (step) {
      case Step::Open:
        if (wait == 2) ui::testing::press_ctrl_o(host, true);
        if (wait == 4) ui::testing::press_ctrl_o(host, false);
        if (!dialogs->asked().empty()) next(Step::WaitStore);
        break;
      case Step::WaitStore:
        if (app.context().store().state == browser::PstOpenState::StoreOpen && !app.context().store().index_rx)
          next(Step::ClickRail);
        if (wait > 6000) failures.push_back("the store did not open"), next(Step::End);
        break;
      case Step::ClickRail:
        if (!find(std::string(uicore::translate("CALENDAR")))) break;
        drive.click_rail(host, wait);
        if (s.open) next(Step::WaitRead);
        if (wait > 200) failures.push_back("CALENDAR did not open the window"), next(Step::End);
        break;
      case Step::WaitRead:
        if (!s.reader && cw && wait > 10) {
          if (s.error) failures.push_back("reading failed: " + *s.error);
          for (std::size_t i = 0; i < s.entries.size(); ++i)
            if (s.entries[i].uid == "event_274167788@meetup.com") {
              if (meetup_index) failures.push_back("the meetup invitation and its reply were not folded");
              meetup_index = i;
            }
          bool broken = false;
          for (const auto& issue : s.issues)
            broken = broken || (issue.ends_with("Inbox / broken.ics: Calendar attachment is not valid UTF-8"));
          if (!broken) failures.push_back("the broken attachment is not a reading issue");
          if (!meetup_index) {
            failures.push_back("no meetup entry");
            next(Step::End);
            break;
          }
          const auto& m = s.entries[*meetup_index];
          // The owner's accepting reply of the same sequence sets the response.
          if (m.response != calendar::kAccepted) failures.push_back("the folded meetup is not Accepted");
          if (m.reply_note != "pudo@occrp.org · ACCEPTED (reply message)") failures.push_back("reply note: " + m.reply_note);
          if (m.source_notes.size() != 2) failures.push_back("the folded meetup does not keep both copies' notes");
          if (m.title != "PyBerlin 22 - \xF0\x9F\x8D\x81 Autumn event \xF0\x9F\x8D\x81") failures.push_back("title: " + m.title);
          if (!m.start || calendar::utc_text(*m.start) != "2020-11-23 18:00:00") failures.push_back("the Berlin start is not 18:00 UTC");
          std::size_t dotted = 0;
          for (const auto& e : s.entries) dotted += calendar_feature::view::dotted(e);
          if (dotted == 0) failures.push_back("no invitation is drawn dotted");
          s.focus_date = calendar::days_from_civil(2020, 11, 23);
          next(Step::Chip);
        }
        if (wait > 6000) failures.push_back("the reading did not end"), next(Step::End);
        break;
      case Step::Chip: {
        auto chip = find("event:" + std::to_string(*meetup_index));
        if (!chip) {
          if (wait > 30) failures.push_back("no chip for the meetup"), next(Step::End);
          break;
        }
        if (wait == 4) host.save_screenshot(shots / "calendar-invitations-month.png", calendar_feature::kCalendarWindowKey);
        if (wait == 6) ui::testing::mouse_button(cw, int(chip->x), int(chip->y), true);
        if (wait == 8) ui::testing::mouse_button(cw, int(chip->x), int(chip->y), false);
        if (wait == 12) next(Step::Details);
        break;
      }
      case Step::Details:
        if (wait == 6) {
          badge_shown = find("response_badge").has_value();
          if (s.selected != meetup_index) failures.push_back("the chip did not select the meetup");
          host.save_screenshot(shots / "calendar-invitations-details.png", calendar_feature::kCalendarWindowKey);
        }
        if (wait == 10) next(Step::End);
        break;
      case Step::End: break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  calendar::set_test_clock(std::nullopt);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(ics_files, 0u);
  EXPECT_TRUE(badge_shown);
}

namespace {

// One calendar member: a weekly series in Europe/Berlin counted to four
// Mondays from 18 March 2024 with 1 April excluded, and a yearly series
// without end from 5 March 2024 (shown through today + 732 days).
const char* const kOlmCalendarXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<appointments>
  <appointment>
    <OPFCalendarEventCopySummary>Weekly sync</OPFCalendarEventCopySummary>
    <OPFCalendarEventCopyUUID>series-1</OPFCalendarEventCopyUUID>
    <OPFCalendarEventCopyLocation>Room 4</OPFCalendarEventCopyLocation>
    <OPFCalendarEventGetStartTimeZoneICSData>BEGIN:VTIMEZONE
TZID:W. Europe Standard Time
X-ENTOURAGE-CFTIMEZONE:Europe/Berlin
END:VTIMEZONE</OPFCalendarEventGetStartTimeZoneICSData>
    <OPFCalendarEventCopyStartTime>2024-03-18T09:00:00</OPFCalendarEventCopyStartTime>
    <OPFCalendarEventCopyEndTime>2024-03-18T10:00:00</OPFCalendarEventCopyEndTime>
    <OPFCalendarEventSetIsOwner>1</OPFCalendarEventSetIsOwner>
    <OPFCalendarEventCopyNegativeExceptions><date>2024-04-01T09:00:00</date></OPFCalendarEventCopyNegativeExceptions>
    <OPFCalendarEventCopyRecurrence>
      <OPFRecurrencePatternType>OPFRecurrencePatternWeekly</OPFRecurrencePatternType>
      <monday>1</monday>
      <OPFRecurrenceIsNumbered>1</OPFRecurrenceIsNumbered>
      <OPFRecurrenceGetOccurenceCount>4</OPFRecurrenceGetOccurenceCount>
      <OPFRecurrencePatternInterval>1</OPFRecurrencePatternInterval>
    </OPFCalendarEventCopyRecurrence>
  </appointment>
  <appointment>
    <OPFCalendarEventCopySummary>Audit anniversary</OPFCalendarEventCopySummary>
    <OPFCalendarEventCopyUUID>yearly-1</OPFCalendarEventCopyUUID>
    <OPFCalendarEventCopyStartTimeZone>(UTC+00:00) Dublin, Edinburgh, Lisbon, London</OPFCalendarEventCopyStartTimeZone>
    <OPFCalendarEventCopyStartTime>2024-03-05T12:00:00</OPFCalendarEventCopyStartTime>
    <OPFCalendarEventCopyEndTime>2024-03-05T13:00:00</OPFCalendarEventCopyEndTime>
    <OPFCalendarEventCopyRecurrence>
      <OPFRecurrencePatternType>OPFRecurrencePatternAbsoluteYearly</OPFRecurrencePatternType>
      <OPFRecurrencePatternDayOfMonth>5</OPFRecurrencePatternDayOfMonth>
      <OPFRecurrencePatternMonth>3</OPFRecurrencePatternMonth>
      <OPFRecurrenceIsNoEnd>1</OPFRecurrenceIsNoEnd>
      <OPFRecurrencePatternInterval>1</OPFRecurrencePatternInterval>
    </OPFCalendarEventCopyRecurrence>
  </appointment>
</appointments>
)";

// A meeting invitation carried by an OLM message as an .ics member.
const char* const kOlmInvitation =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:kickoff-7@example.org\r\nSEQUENCE:1\r\n"
    "DTSTAMP:20240301T100000Z\r\nDTSTART;TZID=Europe/Berlin:20240320T150000\r\n"
    "DTEND;TZID=Europe/Berlin:20240320T160000\r\nSUMMARY:Project kickoff\r\nLOCATION:Hall B\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.org\r\nATTENDEE;CN=Bo;PARTSTAT=NEEDS-ACTION:mailto:bo@example.org\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

const char* const kOlmMessageXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<emails><email><OPFMessageCopySubject>Invitation: Project kickoff</OPFMessageCopySubject>
<OPFMessageCopyFromAddresses><emailAddress OPFContactEmailAddressAddress="ann@example.org" OPFContactEmailAddressName="Ann"/></OPFMessageCopyFromAddresses>
<OPFMessageCopySentTime>2024-03-01T10:00:00</OPFMessageCopySentTime>
<OPFMessageCopyAttachmentList><messageAttachment OPFAttachmentContentExtension="ics" OPFAttachmentContentType="text/calendar" OPFAttachmentName="invite.ics" OPFAttachmentURL="Local/com.microsoft.__Messages/Inbox/com.microsoft.__Attachments/invite_0000"/></OPFMessageCopyAttachmentList>
</email></emails>
)";

}  // namespace

// An OLM archive the test builds: OPEN FILE, "Recursive (all subfolders)",
// CALENDAR; the month's chips are the series' occurrences and the
// invitation, the excluded Monday is missing a month later, a chip opens
// the details. Then the real SampleOLM.olm, whose Calendar folders are
// empty: the empty state, no reading issues.
TEST(CalendarGui, OlmCalendarsThroughTheRail) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample_olm = *samples / "olm/aspose/SampleOLM.olm";
  if (!fs::exists(sample_olm)) GTEST_SKIP() << "SampleOLM.olm is not there";
  auto snap = halvoren::testing::EvidenceSnapshot::take(sample_olm);
  store_views::testing::WindowTestEnv env;
  // "Today" is 2024-03-10 12:00 UTC: the yearly series is shown through
  // 2026-03-12.
  calendar::set_test_clock(calendar::days_from_civil(2024, 3, 10) * 86400 + 12 * 3600);
  const fs::path olm = env.dir() / "calendar.olm";
  loose::test::write_zip(olm, {{"Local/Calendar/Calendar.xml", kOlmCalendarXml},
                               {"Local/com.microsoft.__Messages/Inbox/message_00000.xml", kOlmMessageXml},
                               {"Local/com.microsoft.__Messages/Inbox/com.microsoft.__Attachments/invite_0000",
                                kOlmInvitation}});
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(olm);
  dialogs->push_answer(sample_olm);
  Drive drive;
  const auto& items = drive.items;
  auto find = [&](const std::string& id) { return drive.find(id); };
  enum class Step { Open, ScanHow, ClickRail, WaitRead, March, April, Chip, Details, OpenSample, SampleScanHow,
                    SampleRail, SampleRead, End };
  Step step = Step::Open;
  int wait = 0;
  std::vector<std::string> failures;
  std::set<std::string> march_chips, april_chips;
  std::optional<std::size_t> kickoff;
  bool empty_state = false, details_shown = false;
  calendar_feature::CalendarFeature* feature = nullptr;
  auto next = [&](Step s) {
    step = s;
    wait = 0;
  };
  auto chips = [&](const calendar_feature::CalendarViewState& s) {
    std::set<std::string> out;
    for (const auto& it : items)
      if (it.id.starts_with("event:")) {
        const std::size_t i = std::stoul(it.id.substr(6));
        if (i < s.entries.size()) out.insert(chip_text(s.entries[i]));
      }
    return out;
  };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 30000 || step == Step::End) return false;
    drive.next_frame();
    if (owned) app.set_file_dialogs(std::move(owned));
    if (!feature) feature = app.registry().find<calendar_feature::CalendarFeature>();
    calendar_feature::CalendarViewState& s = *feature->state;
    loose::LooseSession& ls = app.context().loose();
    SDL_Window* cw = calendar_window(host);
    auto click_in = [&](SDL_Window* w, const std::string& id, int phase) { return drive.click(w, id, phase); };
    // The Scan how? window's "Recursive (all subfolders)", clicked again
    // every 40 frames while the choice is pending.
    auto scan_recursive = [&] {
      if (!ls.pending_email_folder) return;
      for (SDL_Window* w : host.child_windows())
        if (std::string(SDL_GetWindowTitle(w)).find("Calendar") == std::string::npos)
          click_in(w, std::string(uicore::translate("Recursive (all subfolders)")), wait % 40);
    };
    auto click_rail = [&] { drive.click_rail(host, wait % 40); };
    ++wait;
    switch (step) {
      case Step::Open:
        if (wait == 2) ui::testing::press_ctrl_o(host, true);
        if (wait == 4) ui::testing::press_ctrl_o(host, false);
        if (dialogs->asked().size() == 1) next(Step::ScanHow);
        break;
      case Step::ScanHow:
        scan_recursive();
        if (ls.folder && ls.folder->done && app.context().kind() == evidence::SourceKind::OlmArchive) next(Step::ClickRail);
        if (wait > 6000) failures.push_back("the OLM did not open"), next(Step::End);
        break;
      case Step::ClickRail:
        click_rail();
        if (s.open) next(Step::WaitRead);
        if (wait > 400) failures.push_back("CALENDAR did not open the window"), next(Step::End);
        break;
      case Step::WaitRead:
        if (!s.reader && cw && wait > 10) {
          if (s.error) failures.push_back("reading failed: " + *s.error);
          if (!s.issues.empty()) failures.push_back("reading issue: " + s.issues.front());
          for (std::size_t i = 0; i < s.entries.size(); ++i)
            if (s.entries[i].uid == "kickoff-7@example.org") kickoff = i;
          next(Step::March);
        }
        if (wait > 6000) failures.push_back("the reading did not end"), next(Step::End);
        break;
      case Step::March:
        // The view moved to the first dated entry's month by itself.
        if (wait == 8) {
          const auto c = calendar::civil_from_days(s.focus_date);
          if (c.year != 2024 || c.month != 3) failures.push_back("the view is not on March 2024");
          march_chips = chips(s);
          host.save_screenshot(shots / "calendar-olm-month.png", calendar_feature::kCalendarWindowKey);
        }
        if (wait > 8 && wait < 14) click_in(cw, "forward", wait - 8);
        if (wait == 22) next(Step::April);
        break;
      case Step::April:
        if (wait == 4) {
          april_chips = chips(s);
          next(Step::Chip);
        }
        break;
      case Step::Chip:
        // Back to March, then a click on the invitation's chip.
        if (wait < 6) click_in(cw, "back", wait);
        if (wait > 10 && kickoff && wait < 16) click_in(cw, "event:" + std::to_string(*kickoff), wait - 10);
        if (wait == 24) next(Step::Details);
        break;
      case Step::Details:
        if (wait == 4) {
          if (!kickoff || s.selected != kickoff) failures.push_back("the chip did not select the invitation");
          details_shown = find("details_close").has_value();
          // An OLM message is no store item: the details name none.
          if (find("source_item")) failures.push_back("the details name a source item for an OLM message");
          host.save_screenshot(shots / "calendar-olm-details.png", calendar_feature::kCalendarWindowKey);
          next(Step::OpenSample);
        }
        break;
      case Step::OpenSample:
        if (wait == 2) ui::testing::press_ctrl_o(host, true);
        if (wait == 4) ui::testing::press_ctrl_o(host, false);
        if (dialogs->asked().size() == 2) next(Step::SampleScanHow);
        if (wait > 600) failures.push_back("Ctrl+O did not ask for the second file"), next(Step::End);
        break;
      case Step::SampleScanHow:
        scan_recursive();
        if (ls.folder && ls.folder->done && ls.folder->root == sample_olm) next(Step::SampleRail);
        if (wait > 6000) failures.push_back("SampleOLM.olm did not open"), next(Step::End);
        break;
      case Step::SampleRail:
        // A new evidence starts with a closed, empty calendar.
        if (wait == 1 && (s.open || !s.entries.empty())) failures.push_back("the calendar carried over to the new archive");
        // The status bar names what is open: the archive's 22 messages (as
        // Python's zipfile counts its message members), its size and name.
        if (wait == 4) {
          const std::string want = "status_label:22 messages  \u00B7  " +
                                   uicore::format_byte_size(fs::file_size(sample_olm)) + "  \u00B7  SampleOLM.olm";
          if (!find(want)) failures.push_back("the status bar does not read " + want.substr(13));
        }
        click_rail();
        if (s.open) next(Step::SampleRead);
        if (wait > 400) failures.push_back("CALENDAR did not open for SampleOLM.olm"), next(Step::End);
        break;
      case Step::SampleRead:
        if (!s.reader && cw && wait > 10 && wait % 10 == 0) {
          if (s.error) failures.push_back("SampleOLM reading failed: " + *s.error);
          if (!s.entries.empty()) failures.push_back("SampleOLM.olm has entries");
          if (!s.issues.empty()) failures.push_back("SampleOLM issue: " + s.issues.front());
          empty_state = find("empty_state").has_value() && find("count_line").has_value();
          host.save_screenshot(shots / "calendar-olm-sample-empty.png", calendar_feature::kCalendarWindowKey);
          next(Step::End);
        }
        if (wait > 6000) failures.push_back("the SampleOLM reading did not end"), next(Step::End);
        break;
      case Step::End: break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  calendar::set_test_clock(std::nullopt);
  EXPECT_EQ(failures, std::vector<std::string>{});
  // The month grid of March 2024 runs from Monday 26 February to Sunday
  // 7 April: two Mondays of the series (09:00 UTC before Berlin's change
  // to summer time), the yearly series' first date and the invitation
  // (15:00 Berlin = 14:00 UTC).
  EXPECT_EQ(march_chips, (std::set<std::string>{"Weekly sync · 2024-03-18 09:00", "Weekly sync · 2024-03-25 09:00",
                                                "Audit anniversary · 2024-03-05 12:00", "Project kickoff · 2024-03-20 14:00"}));
  // April's grid (1 April to 12 May): 1 April excluded, 8 April at 10:00
  // Berlin summer time.
  EXPECT_EQ(april_chips, (std::set<std::string>{"Weekly sync · 2024-04-08 08:00"}));
  EXPECT_TRUE(details_shown);
  EXPECT_TRUE(empty_state);
  snap.expect_unchanged();
}

// The holidays of a mailbox west of UTC (stored 07:00Z to 07:00Z, as
// readpst writes them): in the month grid of January 2012 "New Year's Day"
// is one chip, on 1 January, and its details name that day beside the
// stored bounds.
TEST(CalendarGui, AllDayHolidayOnItsOwnDay) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path ost = *samples / "ost/npm-pst-extractor/pstextractortest@outlook.com.ost";
  if (!fs::exists(ost)) GTEST_SKIP() << "pstextractortest@outlook.com.ost is not there";
  auto snap = halvoren::testing::EvidenceSnapshot::take(ost);
  store_views::testing::WindowTestEnv env;
  calendar::set_test_clock(calendar::days_from_civil(2026, 3, 10) * 86400 + 12 * 3600);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(ost);
  Drive drive;
  enum class Step { Open, WaitStore, ClickRail, WaitRead, Month, Chip, Details, End } step = Step::Open;
  int wait = 0;
  std::vector<std::string> failures;
  std::optional<std::size_t> holiday;
  std::vector<std::string> chip_days;  // the grid day of each chip of the holiday
  std::string details_days, stored_start;
  calendar_feature::CalendarFeature* feature = nullptr;
  auto next = [&](Step s) {
    step = s;
    wait = 0;
  };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 30000 || step == Step::End) return false;
    drive.next_frame();
    if (owned) app.set_file_dialogs(std::move(owned));
    if (!feature) feature = app.registry().find<calendar_feature::CalendarFeature>();
    calendar_feature::CalendarViewState& s = *feature->state;
    SDL_Window* cw = calendar_window(host);
    ++wait;
    switch (step) {
      case Step::Open:
        if (wait == 2) ui::testing::press_ctrl_o(host, true);
        if (wait == 4) ui::testing::press_ctrl_o(host, false);
        if (!dialogs->asked().empty()) next(Step::WaitStore);
        break;
      case Step::WaitStore:
        if (app.context().store().state == browser::PstOpenState::StoreOpen && !app.context().store().index_rx)
          next(Step::ClickRail);
        if (wait > 6000) failures.push_back("the store did not open"), next(Step::End);
        break;
      case Step::ClickRail:
        if (!drive.find(std::string(uicore::translate("CALENDAR")))) break;
        drive.click_rail(host, wait);
        if (s.open) next(Step::WaitRead);
        if (wait > 200) failures.push_back("CALENDAR did not open the window"), next(Step::End);
        break;
      case Step::WaitRead:
        if (!s.reader && cw && wait > 10) {
          for (std::size_t i = 0; i < s.entries.size(); ++i)
            if (s.entries[i].title == "New Year's Day" && s.entries[i].start &&
                calendar::utc_text(*s.entries[i].start) == "2012-01-01 07:00:00")
              holiday = i;
          if (!holiday) {
            failures.push_back("no New Year's Day 2012 stored at 07:00 UTC");
            next(Step::End);
            break;
          }
          s.focus_date = calendar::days_from_civil(2012, 1, 1);
          s.view = calendar_feature::CalendarViewMode::Month;
          next(Step::Month);
        }
        if (wait > 6000) failures.push_back("the reading did not end"), next(Step::End);
        break;
      case Step::Month:
        if (wait == 8) {
          // Each chip's day: the month grid's cell under its centre.
          const calendar::Days first = calendar_feature::first_grid_day(s.focus_date);
          std::vector<float> cell_x, cell_y;
          for (const auto& it : drive.items)
            if (it.id == "event:" + std::to_string(*holiday)) {
              const auto spot = ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
              cell_x.push_back(spot.x);
              cell_y.push_back(spot.y);
            }
          // The day lists the grid draws from, for the days of its chips.
          const auto& lists = calendar_feature::entries_by_day(s, first, 42);
          for (std::size_t d = 0; d < lists.size(); ++d)
            for (std::size_t idx : lists[d])
              if (idx == *holiday) {
                const auto c = calendar::civil_from_days(first + static_cast<calendar::Days>(d));
                chip_days.push_back(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
              }
          if (cell_x.size() != chip_days.size())
            failures.push_back(std::to_string(cell_x.size()) + " chips drawn for " + std::to_string(chip_days.size()) +
                               " days");
          host.save_screenshot(shots / "calendar-all-day-month.png", calendar_feature::kCalendarWindowKey);
          next(Step::Chip);
        }
        break;
      case Step::Chip:
        drive.click(cw, "event:" + std::to_string(*holiday), wait);
        if (wait == 8) next(Step::Details);
        break;
      case Step::Details:
        for (const auto& it : drive.items)
          if (it.id.starts_with("all_day_dates:")) details_days = it.id.substr(14);
        if (!details_days.empty() || wait > 60) {
          if (s.selected && *s.selected < s.entries.size() && s.entries[*s.selected].start)
            stored_start = calendar::utc_text(*s.entries[*s.selected].start);
          host.save_screenshot(shots / "calendar-all-day-details.png", calendar_feature::kCalendarWindowKey);
          next(Step::End);
        }
        break;
      case Step::End: break;
    }
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  calendar::set_test_clock(std::nullopt);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(chip_days, std::vector<std::string>{"2012-1-1"});
  EXPECT_EQ(details_days, "Sun, 01 Jan 2012");
  EXPECT_EQ(stored_start, "2012-01-01 07:00:00");
  snap.expect_unchanged();
}
