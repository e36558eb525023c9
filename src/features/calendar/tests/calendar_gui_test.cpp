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
#include "lib/testing/window_driver.hpp"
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

SDL_Window* calendar_window(const halvoren::testing::WindowDriver& d) { return d.window_titled("Calendar"); }

// CALENDAR clicked on the rail until the window opens, then its reading
// waited for; `limit` frames for the window to open.
void open_calendar(halvoren::testing::WindowDriver& d, calendar_feature::CalendarViewState& s, int limit = 200) {
  d.click_until(d.main_window(), uicore::translate("CALENDAR"), "CALENDAR did not open the window", [&] { return s.open; },
                limit);
  d.frames(10);
  d.wait_until("the reading did not end", [&] { return !s.reader && calendar_window(d); });
}

// The click on `id` in the calendar window, then `settle` frames.
void click_in_calendar(halvoren::testing::WindowDriver& d, std::string_view id, int settle = 4) {
  d.click(calendar_window(d), id);
  d.frames(settle);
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
  if (std::system("command -v pffexport >/dev/null 2>&1") != 0) GTEST_SKIP() << "pffexport is not installed";
  const std::set<std::string> peer = peer_chips(ost, env.dir());
  std::set<std::string> day_chips;

  halvoren::testing::WindowDriver d;
  std::vector<std::string> shots_taken;
  std::size_t count_shown = 0;
  std::size_t chips_on_day = 0;
  std::string source_item, month_before_back;
  std::set<int> languages_checked;
  float widest = 0, narrowest = 0;
  auto shot = [&](const std::string& name) {
    d.screenshot(name, calendar_feature::kCalendarWindowKey);
    shots_taken.push_back(name);
  };

  const int code = d.run([&] {
    d.open_file(ost);
    d.wait_store_open();
    calendar_feature::CalendarViewState& s = *d.app().registry().find<calendar_feature::CalendarFeature>()->state;
    open_calendar(d, s);
    if (s.error) d.fail("reading failed: " + *s.error);
    SDL_Window* cw = calendar_window(d);

    // The month view.
    d.frames(6);
    count_shown = s.entries.size();
    // The window opens at 1480 x 960 and keeps at least 960 x 640.
    int w = 0, h = 0, min_w = 0, min_h = 0;
    SDL_GetWindowSize(cw, &w, &h);
    SDL_GetWindowMinimumSize(cw, &min_w, &min_h);
    if (w != 1480 || h != 960 || min_w != 960 || min_h != 640)
      d.fail("window " + std::to_string(w) + "x" + std::to_string(h) + ", minimum " + std::to_string(min_w) + "x" +
             std::to_string(min_h));
    if (!d.drawn("count_line")) d.fail("no count line");
    // The meeting's month: September 2011, the 19th holds its chips.
    auto c = calendar::civil_from_days(s.focus_date);
    if (c.year != 2011 || c.month != 9) d.fail("the view did not move to the first entry's month");
    chips_on_day = d.ids_starting("event:").size();
    shot("calendar-month");
    month_before_back = std::to_string(c.month);

    // Back, Forward, Today.
    click_in_calendar(d, "back");
    c = calendar::civil_from_days(s.focus_date);
    if (!(c.year == 2011 && c.month == 8 && c.day == 1)) d.fail("back did not go to 1 August 2011");
    click_in_calendar(d, "forward");
    c = calendar::civil_from_days(s.focus_date);
    if (!(c.year == 2011 && c.month == 9 && c.day == 1)) d.fail("forward did not go to 1 September 2011");
    // "Today" is the test clock's UTC date.
    click_in_calendar(d, "Today");
    if (s.focus_date != calendar::days_from_civil(2026, 3, 10)) d.fail("Today did not go to 10 March 2026");
    s.focus_date = calendar::days_from_civil(2011, 9, 19);

    // Week, then Day.
    click_in_calendar(d, uicore::translate("Week"), 6);
    if (s.view != calendar_feature::CalendarViewMode::Week) d.fail("Week was not chosen");
    shot("calendar-week");
    click_in_calendar(d, uicore::translate("Day"), 6);
    if (s.view != calendar_feature::CalendarViewMode::Day) d.fail("Day was not chosen");
    // The hour grid opens at 07:00; the wheel brings the evening's meetings
    // into sight. The pointer rests over the grid a few frames before each
    // turn.
    SDL_GetWindowSize(cw, &w, &h);
    for (int turn = 0; turn < 9; ++turn) {
      d.frames(4);
      d.move_to(cw, w * 3 / 5, h * 3 / 5);
      d.on_program_thread([&] {
        SDL_Event motion{};
        motion.type = SDL_MOUSEMOTION;
        motion.motion.windowID = SDL_GetWindowID(cw);
        motion.motion.x = w * 3 / 5;
        motion.motion.y = h * 3 / 5;
        SDL_PushEvent(&motion);
      });
      d.frames(4);
      d.wheel(cw, w * 3 / 5, h * 3 / 5, -3);
    }
    d.frames(6);
    for (const auto& it : d.items())
      if (it.id.starts_with("event:") && it.inside() && std::stoul(it.id.substr(6)) < s.entries.size())
        day_chips.insert(chip_text(s.entries[std::stoul(it.id.substr(6))]));
    shot("calendar-day");

    // The search box, in the month view, where the day's chips are all in
    // sight.
    click_in_calendar(d, uicore::translate("Month"), 1);
    click_in_calendar(d, "calendar_search", 2);
    d.type("zzzz-nothing", cw);
    d.frames(6);
    if (s.search != "zzzz-nothing") d.fail("the search box did not take the text");
    for (const auto& id : d.ids_starting("event:")) d.fail("a chip is drawn for a search nothing matches: " + id);
    shot("calendar-search");
    // Leaving the box (a click on Month) lets the search be cleared.
    click_in_calendar(d, uicore::translate("Month"), 2);
    s.search.clear();

    // A chip opens the details.
    d.wait_until("no chip drawn on the meeting's day", [&] { return !d.ids_starting("event:").empty(); }, 20);
    click_in_calendar(d, d.ids_starting("event:").back(), 8);
    if (!s.selected || *s.selected >= s.entries.size()) {
      d.fail("the chip did not select its entry");
    } else {
      source_item = calendar::node_hex(s.entries[*s.selected].source_node);
      if (!d.drawn("source_item")) d.fail("the details panel shows no source item");
    }
    shot("calendar-details");

    // The details panel's left edge dragged 300 points left (it stops at
    // 430), then 400 points right (it stops at 240).
    auto drag_edge = [&](int dx) {
      d.wait_until("the details panel has no edge to drag", [&] { return d.drawn("details_edge"); }, 20);
      const int x0 = int(d.spot("details_edge")->x), y0 = int(d.spot("details_edge")->y);
      d.frame();
      d.button_edge(cw, x0, y0, true);
      d.frames(2);
      for (int k = 1; k <= 10; ++k) {
        d.move_to(cw, x0 + dx / 10 * k, y0);
        d.frame();
      }
      d.frames(2);
      d.button_edge(cw, x0 + dx, y0, false);
      d.frames(4);
    };
    drag_edge(-300);
    widest = s.details_width;
    drag_edge(400);
    narrowest = s.details_width;
    shot("calendar-details-narrow");

    // At 1400 x 900, with the details panel open, in every language: every
    // control of the window lies inside what is visible.
    d.on_program_thread([&] { SDL_SetWindowSize(cw, 1400, 900); });
    d.frames(9);
    static const std::set<std::string> kOwn = {"Today", "back", "forward", "calendar_search", "count_line",
                                               "response_badge", "source_item", "details_close"};
    for (int lang = 0; lang < uicore::kLanguageCount; ++lang) {
      uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
      d.frames(6);
      languages_checked.insert(lang);
      for (const auto& it : d.items()) {
        const bool own = kOwn.count(it.id) || it.id == std::string(uicore::translate("Day")) ||
                         it.id == std::string(uicore::translate("Week")) ||
                         it.id == std::string(uicore::translate("Month")) ||
                         it.id == std::string(uicore::translate("Close"));
        if (own && !it.inside()) d.fail(std::string(uicore::kLanguageCodes[lang]) + ": \"" + it.id + "\" is cut off");
      }
      if (lang == 6) shot("calendar-ru-1400x900");
      if (lang == 8) shot("calendar-ja-1400x900");
      d.frames(2);
    }
    uicore::set_current_ui_language(0);
  });
  EXPECT_EQ(code, 0);
  uicore::set_current_ui_language(0);
  calendar::set_test_clock(std::nullopt);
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
  halvoren::testing::WindowDriver d;
  std::optional<std::size_t> meetup_index;
  bool badge_shown = false;
  const int code = d.run([&] {
    d.open_file(pst);
    d.wait_store_open();
    calendar_feature::CalendarViewState& s = *d.app().registry().find<calendar_feature::CalendarFeature>()->state;
    open_calendar(d, s);
    if (s.error) d.fail("reading failed: " + *s.error);
    for (std::size_t i = 0; i < s.entries.size(); ++i)
      if (s.entries[i].uid == "event_274167788@meetup.com") {
        if (meetup_index) d.fail("the meetup invitation and its reply were not folded");
        meetup_index = i;
      }
    bool broken = false;
    for (const auto& issue : s.issues)
      broken = broken || (issue.ends_with("Inbox / broken.ics: Calendar attachment is not valid UTF-8"));
    if (!broken) d.fail("the broken attachment is not a reading issue");
    if (!meetup_index) d.stop("no meetup entry");
    const auto& m = s.entries[*meetup_index];
    // The owner's accepting reply of the same sequence sets the response.
    if (m.response != calendar::kAccepted) d.fail("the folded meetup is not Accepted");
    if (m.reply_note != "pudo@occrp.org · ACCEPTED (reply message)") d.fail("reply note: " + m.reply_note);
    if (m.source_notes.size() != 2) d.fail("the folded meetup does not keep both copies' notes");
    if (m.title != "PyBerlin 22 - \xF0\x9F\x8D\x81 Autumn event \xF0\x9F\x8D\x81") d.fail("title: " + m.title);
    if (!m.start || calendar::utc_text(*m.start) != "2020-11-23 18:00:00") d.fail("the Berlin start is not 18:00 UTC");
    std::size_t dotted = 0;
    for (const auto& e : s.entries) dotted += calendar_feature::view::dotted(e);
    if (dotted == 0) d.fail("no invitation is drawn dotted");
    s.focus_date = calendar::days_from_civil(2020, 11, 23);

    const std::string chip = "event:" + std::to_string(*meetup_index);
    d.wait_until("no chip for the meetup", [&] { return d.drawn(chip); }, 30);
    d.frames(3);
    d.screenshot("calendar-invitations-month", calendar_feature::kCalendarWindowKey);
    click_in_calendar(d, chip, 6);
    badge_shown = d.drawn("response_badge");
    if (s.selected != meetup_index) d.fail("the chip did not select the meetup");
    d.screenshot("calendar-invitations-details", calendar_feature::kCalendarWindowKey);
    d.frames(4);
  });
  EXPECT_EQ(code, 0);
  calendar::set_test_clock(std::nullopt);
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
  halvoren::testing::WindowDriver d;
  std::set<std::string> march_chips, april_chips;
  std::optional<std::size_t> kickoff;
  bool empty_state = false, details_shown = false;
  auto chips = [&](const calendar_feature::CalendarViewState& s) {
    std::set<std::string> out;
    for (const auto& id : d.ids_starting("event:")) {
      const std::size_t i = std::stoul(id.substr(6));
      if (i < s.entries.size()) out.insert(chip_text(s.entries[i]));
    }
    return out;
  };
  const int code = d.run([&] {
    d.open_file(olm);
    d.wait_loose_read();
    d.wait_until("the OLM did not open", [&] { return d.app().context().kind() == evidence::SourceKind::OlmArchive; });
    calendar_feature::CalendarViewState& s = *d.app().registry().find<calendar_feature::CalendarFeature>()->state;
    open_calendar(d, s, 400);
    if (s.error) d.fail("reading failed: " + *s.error);
    if (!s.issues.empty()) d.fail("reading issue: " + s.issues.front());
    for (std::size_t i = 0; i < s.entries.size(); ++i)
      if (s.entries[i].uid == "kickoff-7@example.org") kickoff = i;

    // The view moved to the first dated entry's month by itself.
    d.frames(8);
    const auto c = calendar::civil_from_days(s.focus_date);
    if (c.year != 2024 || c.month != 3) d.fail("the view is not on March 2024");
    march_chips = chips(s);
    d.screenshot("calendar-olm-month", calendar_feature::kCalendarWindowKey);
    click_in_calendar(d, "forward", 8);
    april_chips = chips(s);

    // Back to March, then a click on the invitation's chip.
    click_in_calendar(d, "back", 6);
    if (kickoff) click_in_calendar(d, "event:" + std::to_string(*kickoff), 8);
    if (!kickoff || s.selected != kickoff) d.fail("the chip did not select the invitation");
    details_shown = d.drawn("details_close");
    // An OLM message is no store item: the details name none.
    if (d.drawn("source_item")) d.fail("the details name a source item for an OLM message");
    d.screenshot("calendar-olm-details", calendar_feature::kCalendarWindowKey);

    // The real SampleOLM.olm.
    d.open_file(sample_olm);
    d.wait_until("SampleOLM.olm did not open", [&] {
      const loose::LooseSession& ls = d.app().context().loose();
      return ls.pending_email_folder || (ls.folder && ls.folder->root == sample_olm);
    });
    d.wait_loose_read();
    if (d.app().context().loose().folder->root != sample_olm) d.stop("SampleOLM.olm did not open");
    // A new evidence starts with a closed, empty calendar: the feature's
    // state is made anew at the open (the old one, `s`, is gone with it).
    const calendar_feature::CalendarViewState& before = *d.app().registry().find<calendar_feature::CalendarFeature>()->state;
    if (before.open || !before.entries.empty()) d.fail("the calendar carried over to the new archive");
    // The status bar names what is open: the archive's 22 messages (as
    // Python's zipfile counts its message members), its size and name.
    d.frames(4);
    const std::string want = "status_label:22 messages  \u00B7  " +
                             uicore::format_byte_size(fs::file_size(sample_olm)) + "  \u00B7  SampleOLM.olm";
    if (!d.drawn(want)) d.fail("the status bar does not read " + want.substr(13));
    calendar_feature::CalendarViewState& sample = *d.app().registry().find<calendar_feature::CalendarFeature>()->state;
    open_calendar(d, sample, 400);
    if (sample.error) d.fail("SampleOLM reading failed: " + *sample.error);
    if (!sample.entries.empty()) d.fail("SampleOLM.olm has entries");
    if (!sample.issues.empty()) d.fail("SampleOLM issue: " + sample.issues.front());
    empty_state = d.drawn("empty_state") && d.drawn("count_line");
    d.screenshot("calendar-olm-sample-empty", calendar_feature::kCalendarWindowKey);
  });
  EXPECT_EQ(code, 0);
  calendar::set_test_clock(std::nullopt);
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
  halvoren::testing::WindowDriver d;
  std::optional<std::size_t> holiday;
  std::vector<std::string> chip_days;  // the grid day of each chip of the holiday
  std::string details_days, stored_start;
  const int code = d.run([&] {
    d.open_file(ost);
    d.wait_store_open();
    calendar_feature::CalendarViewState& s = *d.app().registry().find<calendar_feature::CalendarFeature>()->state;
    open_calendar(d, s);
    for (std::size_t i = 0; i < s.entries.size(); ++i)
      if (s.entries[i].title == "New Year's Day" && s.entries[i].start &&
          calendar::utc_text(*s.entries[i].start) == "2012-01-01 07:00:00")
        holiday = i;
    if (!holiday) d.stop("no New Year's Day 2012 stored at 07:00 UTC");
    s.focus_date = calendar::days_from_civil(2012, 1, 1);
    s.view = calendar_feature::CalendarViewMode::Month;

    d.frames(8);
    // Each chip's day: the month grid's cell under its centre.
    const calendar::Days first = calendar_feature::first_grid_day(s.focus_date);
    const std::string chip = "event:" + std::to_string(*holiday);
    std::size_t chips_drawn = 0;
    for (const auto& it : d.items()) chips_drawn += it.id == chip;
    // The day lists the grid draws from, for the days of its chips.
    const auto& lists = calendar_feature::entries_by_day(s, first, 42);
    for (std::size_t day = 0; day < lists.size(); ++day)
      for (std::size_t idx : lists[day])
        if (idx == *holiday) {
          const auto c = calendar::civil_from_days(first + static_cast<calendar::Days>(day));
          chip_days.push_back(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
        }
    if (chips_drawn != chip_days.size())
      d.fail(std::to_string(chips_drawn) + " chips drawn for " + std::to_string(chip_days.size()) + " days");
    d.screenshot("calendar-all-day-month", calendar_feature::kCalendarWindowKey);

    click_in_calendar(d, chip, 4);
    d.wait_for([&] {
      for (const auto& it : d.items())
        if (it.id.starts_with("all_day_dates:")) details_days = it.id.substr(14);
      return !details_days.empty();
    }, 60);
    if (s.selected && *s.selected < s.entries.size() && s.entries[*s.selected].start)
      stored_start = calendar::utc_text(*s.entries[*s.selected].start);
    d.screenshot("calendar-all-day-details", calendar_feature::kCalendarWindowKey);
  });
  EXPECT_EQ(code, 0);
  calendar::set_test_clock(std::nullopt);
  EXPECT_EQ(chip_days, std::vector<std::string>{"2012-1-1"});
  EXPECT_EQ(details_days, "Sun, 01 Jan 2012");
  EXPECT_EQ(stored_start, "2012-01-01 07:00:00");
  snap.expect_unchanged();
}
