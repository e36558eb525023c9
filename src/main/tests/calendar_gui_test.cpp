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
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/calendar/appointment.hpp"
#include "src/features/calendar/register.hpp"
#include "src/features/calendar/view/calendar_window.hpp"
#include "src/features/store/core/open_evidence.hpp"
#include "src/features/store/view/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// Where a recorded item was drawn; the centre is the point that gets clicked.
struct Spot {
  std::string window;
  ImVec2 centre;
};

}  // namespace

// A state machine run from the after-frame hook: one case executes per frame, sends input on
// chosen frames and checks the feature's state or the recorded items some frames later. Problems
// are collected as text, and the gtest checks follow once the program has ended.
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

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  // Kept because ownership passes to the program on the first frame; the Open step still needs to
  // see whether the dialog was asked.
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(ost);
  std::vector<ui::RecordedItem> recorded, items;  // being recorded; of the last frame
  // The recorder keeps a pointer to this local vector, so it must be reset before the test
  // returns.
  ui::set_item_record(&recorded);

  // The steps run in this order. End is reached on success and on a failure that makes going on
  // pointless, and the following frame then stops the program.
  enum class Step { Open, WaitStore, ClickRail, WaitRead, Month, Back, Forward, Week, Day, Search, Chip, Details, Languages, End };
  Step step = Step::Open;
  int wait = 0;
  std::vector<std::string> failures, shots_taken;
  std::size_t count_shown = 0;
  std::size_t chips_on_day = 0;
  std::string source_item, month_before_back, month_after_forward;
  calendar_feature::CalendarFeature* feature = nullptr;
  std::set<int> languages_checked;

  // Searches the last finished frame and takes the first item with this id. An item from (10, 20)
  // to (50, 40) gives the centre (30, 30); one that was not drawn gives nullopt.
  auto find = [&](const std::string& id) -> std::optional<Spot> {
    for (const auto& it : items)
      if (it.id == id) return Spot{it.window, ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2)};
    return std::nullopt;
  };
  // Matches an untranslated word of the title. That is enough because the language step uses the
  // window on its first frame only, before it switches languages.
  auto calendar_window = [&](ui::GuiHost& host) -> SDL_Window* {
    for (SDL_Window* w : host.child_windows())
      if (std::string(SDL_GetWindowTitle(w)).find("Calendar") != std::string::npos) return w;
    return nullptr;
  };
  // A click in window `w` at the spot of `id`: the press at phase 1, the
  // release at phase 3. False while it is not drawn.
  auto click = [&](SDL_Window* w, const std::string& id, int phase) {
    // Callers pass their frame counter as the phase, so press and release are two frames apart and
    // other values do nothing. The spot is looked up again on each call, so the release follows an
    // item that has moved.
    auto s = find(id);
    if (!s || !w) return false;
    if (phase == 1) ui::testing::mouse_button(w, static_cast<int>(s->centre.x), static_cast<int>(s->centre.y), true);
    if (phase == 3) ui::testing::mouse_button(w, static_cast<int>(s->centre.x), static_cast<int>(s->centre.y), false);
    return true;
  };
  auto shot = [&](ui::GuiHost& host, const std::string& name) {
    host.save_screenshot(shots / (name + ".png"), calendar_feature::kCalendarWindowKey);
    shots_taken.push_back(name);
  };
  // The counter is raised before the switch, so the new step sees 1 on its first frame. Resetting
  // it here also keeps a timeout check later in the same case from firing on the frame that moved
  // on.
  auto next = [&](Step s) {
    step = s;
    wait = 0;
  };

  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    // Asks for another frame even when nothing changes on screen; the step counters count frames
    // and would stand still otherwise.
    host.pacer().request_repaint();
    // Leaves time to background work and gives the frame limits a least duration: 6,000 frames
    // last at least 12 seconds, 30,000 at least 60.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Returning false ends the program. The frame limit bounds the whole run, including steps such
    // as Open that have no limit of their own.
    if (frame > 30000 || step == Step::End) return false;
    // After the swap, items holds the frame just drawn and recorded holds the one before, which is
    // cleared so that the next frame does not add to old entries.
    items.swap(recorded);
    recorded.clear();
    // Runs once: the move leaves owned empty, so the test is false on later frames.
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
        // An open store is not enough; index_rx must be empty too before the test goes on.
        if (app.context().store().state == browser::PstOpenState::StoreOpen && !app.context().store().index_rx)
          next(Step::ClickRail);
        // The comma makes both calls one statement under the if, here and in the similar lines
        // below. Written with a semicolon, next() would run on each frame.
        if (wait > 6000) failures.push_back("the store did not open"), next(Step::End);
        break;
      case Step::ClickRail: {
        // The id of this item is the label as shown, so it is looked up through the same
        // translation.
        auto spot = find(std::string(uicore::translate("CALENDAR")));
        if (!spot) break;
        const int x = static_cast<int>(spot->centre.x), y = static_cast<int>(spot->centre.y);
        if (wait == 3) ui::testing::mouse_button(host.main_window(), x, y, true);
        if (wait == 5) ui::testing::mouse_button(host.main_window(), x, y, false);
        if (s.open) next(Step::WaitRead);
        if (wait > 200) failures.push_back("CALENDAR did not open the window"), next(Step::End);
        break;
      }
      case Step::WaitRead:
        // A missing reader means the reading has ended, but also that it has not begun. The window
        // and more than ten frames are required so that the first frames are not taken for the
        // end.
        if (!s.reader && cw && wait > 10) {
          if (s.error) failures.push_back("reading failed: " + *s.error);
          next(Step::Month);
        }
        if (wait > 6000) failures.push_back("the reading did not end"), next(Step::End);
        break;
      case Step::Month:
        if (wait == 6) {
          const std::string want = uicore::translate_fill("{p0} events  ·  UTC  ·  Read only",
                                                          {{"p0", std::to_string(s.entries.size())}});
          count_shown = s.entries.size();
          if (!find("count_line")) failures.push_back("no count line");
          // The meeting's month: September 2011, the 19th holds its chips.
          const auto c = calendar::civil_from_days(s.focus_date);
          if (c.year != 2011 || c.month != 9) failures.push_back("the view did not move to the first entry's month");
          // Counts the chips drawn in the whole month grid, not those of a single day.
          for (const auto& it : items)
            if (it.id.starts_with("event:")) ++chips_on_day;
          shot(host, "calendar-month");
          month_before_back = std::to_string(c.month);
          next(Step::Back);
        }
        break;
      case Step::Back:
        // Frames 1 and 3 carry the click and frame 8 checks the result, which leaves the program
        // time to handle the input and draw.
        click(cw, "back", wait);
        if (wait == 8) {
          const auto c = calendar::civil_from_days(s.focus_date);
          // Stepping back lands on the first of the month, whatever day was in focus before.
          if (!(c.year == 2011 && c.month == 8 && c.day == 1)) failures.push_back("back did not go to 1 August 2011");
          next(Step::Forward);
        }
        break;
      case Step::Forward:
        click(cw, "forward", wait);
        if (wait == 8) {
          const auto c = calendar::civil_from_days(s.focus_date);
          if (!(c.year == 2011 && c.month == 9 && c.day == 1)) failures.push_back("forward did not go to 1 September 2011");
          // Forward has left the focus on the 1st, whose week and day do not hold the meeting. The
          // 19th is set directly in the state so that the next two views show it.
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
        if (wait == 10) {
          if (s.view != calendar_feature::CalendarViewMode::Day) failures.push_back("Day was not chosen");
          shot(host, "calendar-day");
          next(Step::Search);
        }
        break;
      case Step::Search:
        // In the month view, where the day's chips are all in sight.
        if (wait < 5) click(cw, std::string(uicore::translate("Month")), wait);
        // Subtracting 5 turns frames 6 to 9 into phases 1 to 4: the press falls on frame 6 and the
        // release on frame 8. The text follows on frame 12, when the box has had time to take the
        // focus.
        if (wait >= 6 && wait < 10) click(cw, "calendar_search", wait - 5);
        if (wait == 12 && cw) ui::testing::text_in(cw, "zzzz-nothing");
        if (wait == 18) {
          // Checked before the chips: an empty grid says something about the filter only if the
          // text arrived.
          if (s.search != "zzzz-nothing") failures.push_back("the search box did not take the text");
          for (const auto& it : items)
            if (it.id.starts_with("event:")) failures.push_back("a chip is drawn for a search nothing matches");
          shot(host, "calendar-search");
        }
        // Leaving the box (a click on Month) lets the search be cleared.
        if (wait > 20 && wait < 25) click(cw, std::string(uicore::translate("Month")), wait - 20);
        // The click on Month was released on frame 23, so the box has lost the focus by now and
        // will not write its old text back over the cleared value.
        if (wait == 27) {
          s.search.clear();
          next(Step::Chip);
        }
        break;
      case Step::Chip: {
        // The loop overwrites its result, so the last chip drawn is the one clicked.
        std::optional<std::string> chip;
        for (const auto& it : items)
          if (it.id.starts_with("event:")) chip = it.id;
        if (!chip) {
          // The chips were hidden by the search until just now, so some frames without one are
          // allowed before this counts as a failure.
          if (wait > 20) failures.push_back("no chip drawn on the meeting's day"), next(Step::End);
          break;
        }
        click(cw, *chip, wait);
        if (wait == 8) next(Step::Details);
        break;
      }
      case Step::Details:
        if (wait == 6) {
          // The selection is an index into the entries, so it is checked for presence and range
          // before it is used.
          if (!s.selected || *s.selected >= s.entries.size()) {
            failures.push_back("the chip did not select its entry");
          } else {
            source_item = calendar::node_hex(s.entries[*s.selected].source_node);
            if (!find("source_item")) failures.push_back("the details panel shows no source item");
          }
          shot(host, "calendar-details");
          next(Step::Languages);
        }
        break;
      case Step::Languages: {
        // At 1400 x 900, with the details panel open, in every language:
        // every control of the window lies inside what is visible.
        if (wait == 1 && cw) SDL_SetWindowSize(cw, 1400, 900);
        // Eight frames go to each language: waits 10 to 17 give 0, 18 to 25 give 1. Integer
        // division rounds toward zero, so waits 3 to 9 would also give 0; the check on the next
        // line keeps them out.
        const int lang = (wait - 10) / 8;
        if (wait < 10) break;
        // Past the last language the first is set again. This must come before the lines below,
        // which use lang as a language and as an index into the codes.
        if (lang >= uicore::kLanguageCount) {
          uicore::set_current_ui_language(0);
          next(Step::End);
          break;
        }
        // The switch happens on the first of the eight frames and the check on the seventh, so the
        // items examined were laid out in the new language.
        if ((wait - 10) % 8 == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
        if ((wait - 10) % 8 == 6) {
          languages_checked.insert(lang);
          // These ids stay the same in all languages. The controls compared through translate()
          // below have their label as id, so that name changes with the language.
          static const std::set<std::string> kOwn = {"Today", "back", "forward", "calendar_search", "count_line",
                                                     "response_badge", "source_item", "details_close"};
          for (const auto& it : items) {
            const bool own = kOwn.count(it.id) || it.id == std::string(uicore::translate("Day")) ||
                             it.id == std::string(uicore::translate("Week")) ||
                             it.id == std::string(uicore::translate("Month")) ||
                             it.id == std::string(uicore::translate("Close"));
            // The record also holds items of the main window, such as the CALENDAR button, so the
            // check is limited to the ids picked out above.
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
  // Must happen before recorded goes out of scope, or the recorder would keep a pointer to a dead
  // vector.
  ui::set_item_record(nullptr);
  uicore::set_current_ui_language(0);
  // The test clock, like the language, outlives the program run and would carry over into the next
  // test of this process.
  calendar::set_test_clock(std::nullopt);
  // Comparing with an empty list, instead of testing for emptiness, makes gtest print the
  // collected messages.
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Languages are entered one by one as they are checked, so a run that stopped early is caught
  // here even if no failure was noted.
  EXPECT_EQ(languages_checked.size(), static_cast<std::size_t>(uicore::kLanguageCount));
  EXPECT_GT(count_shown, 0u);
  EXPECT_GT(chips_on_day, 0u);
  // Exactly eight digits with upper-case letters. Eight zeros fit the pattern too and are
  // therefore ruled out separately.
  EXPECT_TRUE(std::regex_match(source_item, std::regex("[0-9A-F]{8}"))) << source_item;
  EXPECT_NE(source_item, "00000000");
  snap.expect_unchanged();
}

namespace {

// Reads the bytes unchanged; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search resumes behind the inserted text, so a replacement that contains the searched string
// is not replaced again: "a" to "aa" turns "aXa" into "aaXaa". The searched string must not be
// empty, since that is found at every position and the loop would not end.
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
  // Fixes "today" years after the meetup, so the month that shows it has to be chosen further
  // down.
  calendar::set_test_clock(calendar::days_from_civil(2026, 3, 10) * 86400 + 12 * 3600);
  const fs::path pst = env.dir() / "invitations.pst";
  std::size_t ics_files = 0;
  {
    // The store is built and saved inside this block, so the builder is gone before the program
    // opens the file.
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    auto sent = fx.folder("Sent Items");
    const auto invitation = file_bytes(meetup);
    fx.message(inbox, {.message_class = "IPM.Schedule.Meeting.Request", .subject = "PyBerlin 22",
                       .sender_name = "Meetup Reminder", .sender_email = "info@meetup.com",
                       .attachments = {{.file_name = "meetup.ics", .data = invitation}}});
    // The reply is the invitation's own text with the method and the participation status changed.
    // The event's uid and sequence stay the same, which is what lets the two fold into one entry.
    std::string reply(invitation.begin(), invitation.end());
    reply = replace_all(reply, "METHOD:PUBLISH", "METHOD:REPLY");
    reply = replace_all(reply, "PARTSTAT=NEEDS-ACTION", "PARTSTAT=ACCEPTED");
    fx.message(sent, {.message_class = "IPM.Schedule.Meeting.Resp.Pos", .subject = "Accepted: PyBerlin 22",
                      .sender_name = "Pudo", .sender_email = "pudo@occrp.org",
                      .attachments = {{.file_name = "reply.ics", .data = {reply.begin(), reply.end()}}},
                      .message_flags = 0x21});
    for (const auto& e : fs::recursive_directory_iterator(*samples / "ics-vcf")) {
      // The meetup file is already attached to the first message; taking it again here would add a
      // third copy and upset the check for two source notes.
      if (e.path().extension() != ".ics" || e.path() == meetup) continue;
      // The second attachment is no calendar file, so these messages also show calendar
      // attachments being picked out among others.
      fx.message(inbox, {.subject = "Calendar " + e.path().filename().string(), .sender_email = "someone@example.org",
                         .attachments = {{.file_name = e.path().filename().string(), .data = file_bytes(e.path())},
                                         {.file_name = "card.vcf", .data = {'B', 'E'}}}});
      ++ics_files;
    }
    // The byte 0xFF occurs nowhere in valid UTF-8, so this attachment cannot be read as text.
    fx.message(inbox, {.subject = "Broken", .attachments = {{.file_name = "broken.ics", .data = {0xFF, 0xFE, 0x00}}}});
    fx.save(pst);
  }
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(pst);
  std::vector<ui::RecordedItem> recorded, items;
  ui::set_item_record(&recorded);
  enum class Step { Open, WaitStore, ClickRail, WaitRead, Chip, Details, End } step = Step::Open;
  int wait = 0;
  std::vector<std::string> failures;
  // Set while the entries are examined. The Chip step dereferences it unchecked, which holds
  // because a missing entry leads to End instead.
  std::optional<std::size_t> meetup_index;
  bool badge_shown = false;
  calendar_feature::CalendarFeature* feature = nullptr;
  auto find = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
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
    // The same exchange as in the test above: items is the frame just drawn, recorded starts the
    // next one empty.
    items.swap(recorded);
    recorded.clear();
    if (owned) app.set_file_dialogs(std::move(owned));
    if (!feature) feature = app.registry().find<calendar_feature::CalendarFeature>();
    calendar_feature::CalendarViewState& s = *feature->state;
    SDL_Window* cw = nullptr;
    for (SDL_Window* w : host.child_windows())
      if (std::string(SDL_GetWindowTitle(w)).find("Calendar") != std::string::npos) cw = w;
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
      case Step::ClickRail: {
        auto spot = find(std::string(uicore::translate("CALENDAR")));
        if (!spot) break;
        if (wait == 3) ui::testing::mouse_button(host.main_window(), int(spot->x), int(spot->y), true);
        if (wait == 5) ui::testing::mouse_button(host.main_window(), int(spot->x), int(spot->y), false);
        if (s.open) next(Step::WaitRead);
        if (wait > 200) failures.push_back("CALENDAR did not open the window"), next(Step::End);
        break;
      }
      case Step::WaitRead:
        if (!s.reader && cw && wait > 10) {
          if (s.error) failures.push_back("reading failed: " + *s.error);
          for (std::size_t i = 0; i < s.entries.size(); ++i)
            if (s.entries[i].uid == "event_274167788@meetup.com") {
              // A second entry with the same uid means that the invitation and the reply were kept
              // apart.
              if (meetup_index) failures.push_back("the meetup invitation and its reply were not folded");
              meetup_index = i;
            }
          bool broken = false;
          // Compares the end of the message, so whatever stands before the folder name does not
          // matter.
          for (const auto& issue : s.issues)
            broken = broken || (issue.ends_with("Inbox / broken.ics: Calendar attachment is not valid UTF-8"));
          if (!broken) failures.push_back("the broken attachment is not a reading issue");
          // Leaves the case before the dereference below, which needs the index.
          if (!meetup_index) {
            failures.push_back("no meetup entry");
            next(Step::End);
            break;
          }
          const auto& m = s.entries[*meetup_index];
          // The owner's accepting reply of the same sequence sets the response.
          if (m.response != calendar::kAccepted) failures.push_back("the folded meetup is not Accepted");
          if (m.reply_note != "pudo@occrp.org · ACCEPTED (reply message)") failures.push_back("reply note: " + m.reply_note);
          // One note for the invitation and one for the reply: folding must not lose where either
          // came from.
          if (m.source_notes.size() != 2) failures.push_back("the folded meetup does not keep both copies' notes");
          if (m.title != "PyBerlin 22 - \xF0\x9F\x8D\x81 Autumn event \xF0\x9F\x8D\x81") failures.push_back("title: " + m.title);
          // Berlin is one hour ahead of UTC in November, so 18:00 UTC stands for 19:00 local time;
          // a start taken over without conversion would fail here.
          if (!m.start || calendar::utc_text(*m.start) != "2020-11-23 18:00:00") failures.push_back("the Berlin start is not 18:00 UTC");
          std::size_t dotted = 0;
          // Adds true as 1, so the sum is the number of entries drawn dotted.
          for (const auto& e : s.entries) dotted += calendar_feature::view::dotted(e);
          if (dotted == 0) failures.push_back("no invitation is drawn dotted");
          // Set directly in the state, because the chip to be clicked next is drawn only in a view
          // that contains this day.
          s.focus_date = calendar::days_from_civil(2020, 11, 23);
          next(Step::Chip);
        }
        if (wait > 6000) failures.push_back("the reading did not end"), next(Step::End);
        break;
      case Step::Chip: {
        // The id carries the entry's index in s.entries, so the index found after the reading also
        // names the chip.
        auto chip = find("event:" + std::to_string(*meetup_index));
        if (!chip) {
          // The new month needs some frames to appear; thirty are allowed before the missing chip
          // counts as a failure.
          if (wait > 30) failures.push_back("no chip for the meetup"), next(Step::End);
          break;
        }
        // Taken two frames before the press, so the picture shows the month without the details of
        // the chip.
        if (wait == 4) host.save_screenshot(shots / "calendar-invitations-month.png", calendar_feature::kCalendarWindowKey);
        if (wait == 6) ui::testing::mouse_button(cw, int(chip->x), int(chip->y), true);
        if (wait == 8) ui::testing::mouse_button(cw, int(chip->x), int(chip->y), false);
        if (wait == 12) next(Step::Details);
        break;
      }
      case Step::Details:
        if (wait == 6) {
          badge_shown = find("response_badge").has_value();
          // Compares two optionals, so no selection at all counts as a mismatch too.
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
  // Ends the recording while the local vector still exists.
  ui::set_item_record(nullptr);
  calendar::set_test_clock(std::nullopt);
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Makes sure that the sample folder supplied further calendar files besides the meetup; an empty
  // walk would otherwise pass unnoticed.
  EXPECT_GT(ics_files, 0u);
  // Starts as false and is set in the Details step, so a run that ended earlier fails here as
  // well.
  EXPECT_TRUE(badge_shown);
}
