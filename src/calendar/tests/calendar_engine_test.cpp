// The calendar engine's rules where they catch faults: FILETIME and
// GlobalObjectId texts, iCalendar dates, zones (Berlin's gap and
// overlap), durations, limits, replies, and the folding of a meeting's
// copies; and every sample .ics parses, each event read as an independent
// Python reading of the file reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/testing/testing.hpp"
#include "src/calendar/appointment.hpp"
#include "src/calendar/ics.hpp"
#include "src/calendar/matching.hpp"

using namespace halvoren::calendar;
namespace fs = std::filesystem;

namespace {

// Checks the calendar engine with short literal inputs and with sample files. The helpers wrap a
// few property lines into a calendar, parse them and reduce the result to a start text, so most
// cases are a table of input and expected value. The folding test builds its entries directly and
// needs no parser. The two sample tests skip themselves when the samples are absent, and the
// second also needs python3 to produce the text it compares with.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::expected<std::vector<CalendarEntry>, std::string> parse(std::string_view text, std::string sender = "") {
  const auto b = bytes(text);
  return parse_ics_attachment(b, "Inbox", 0x200044, sender);
}

// Each line passed in must bring its own line ending, because END:VEVENT is appended directly.
std::string event(std::string_view lines) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + std::string(lines) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A failed parse, a number of events other than one and an event without a start all give none. A
// test that needs to tell them apart has to call parse itself.
std::optional<std::string> start_of(std::string_view lines) {
  auto r = parse(event(lines));
  if (!r || r->size() != 1 || !(*r)[0].start) return std::nullopt;
  return utc_text(*(*r)[0].start);
}

}  // namespace

TEST(CalendarEngine, FiletimeSeconds) {
  struct Case {
    std::int64_t ticks;
    std::optional<std::string> want;
  } cases[] = {
      {0, std::nullopt},
      {-5, std::nullopt},
      {1, "1601-01-01 00:00:00"},
      {116'444'736'000'000'000LL, "1970-01-01 00:00:00"},
      {116'444'736'009'999'999LL, "1970-01-01 00:00:00"},
  };
  // Ticks are 100 nanoseconds counted from 1601, so ten million make a second. The last case is
  // 9,999,999 ticks past the 1970 epoch and must still cut down to second 0. Zero and negative
  // ticks give no time.
  for (const auto& c : cases) {
    const auto s = filetime_seconds(c.ticks);
    EXPECT_EQ(s ? std::optional<std::string>(utc_text(*s)) : std::nullopt, c.want) << c.ticks;
  }
}

TEST(CalendarEngine, GlobalObjectIdText) {
  // 40 leading bytes, the 8-byte tag at 40 to 47, four bytes 1, 0, 0, 0 at 48 to 51, then "abc"
  // and a closing zero: 56 bytes in all.
  std::vector<std::uint8_t> v(40, 0x04);
  const std::string tag = "vCal-Uid";
  v.insert(v.end(), tag.begin(), tag.end());
  v.insert(v.end(), {1, 0, 0, 0, 'a', 'b', 'c', 0});
  EXPECT_EQ(global_object_id_text(v), "abc");
  auto v2 = v;
  // With byte 48 changed the text form no longer applies and the whole id is written as hex, 56 *
  // 2 = 112 digits. An id of 39 bytes is too short and gives an empty text, while 40 bytes are
  // enough for upper-case hex.
  v2[48] = 2;
  EXPECT_EQ(global_object_id_text(v2).size(), 112u);
  EXPECT_EQ(global_object_id_text(std::vector<std::uint8_t>(39, 1)), "");
  std::string hex;
  for (int i = 0; i < 40; ++i) hex += "AB";
  EXPECT_EQ(global_object_id_text(std::vector<std::uint8_t>(40, 0xAB)), hex);
}

TEST(CalendarEngine, IcsStartTimes) {
  struct Case {
    const char* lines;
    std::optional<std::string> want;
  } cases[] = {
      {"DTSTART;TZID=Europe/Berlin:20240301T090000\r\n", "2024-03-01 08:00:00"},
      {"DTSTART;TZID=Europe/Berlin:20240331T023000\r\n", std::nullopt},  // the skipped hour
      {"DTSTART;TZID=Europe/Berlin:20241027T023000\r\n", std::nullopt},  // the repeated hour
      {"DTSTART:20240301T090000\r\n", std::nullopt},                     // floating
      {"DTSTART;TZID=W. Europe Standard Time:20240301T090000\r\n", std::nullopt},
      {"DTSTART;TZID=europe/berlin:20240301T090000\r\n", std::nullopt},  // not the exact name
      {"DTSTART:20240301T090000Z\r\n", "2024-03-01 09:00:00"},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000Z\r\n", "2024-03-01 09:00:00"},
      {"DTSTART;VALUE=DATE:20240301\r\n", "2024-03-01 00:00:00"},
      {"DTSTART:20240301T090000.5Z\r\n", std::nullopt},
      {"DTSTART;TZID=Asia/Tokyo;TZID=Europe/Berlin:20240301T090000\r\n", "2024-03-01 08:00:00"},
  };
  // Berlin is an hour ahead of UTC on 1 March, so 09:00 there is 08:00 UTC. A trailing Z overrides
  // the zone parameter, and of two TZID parameters the last one counts.
  for (const auto& c : cases) EXPECT_EQ(start_of(c.lines), c.want) << c.lines;
  // start_of shows only that no start came out. This checks that the event itself is kept and that
  // its note quotes the time as written.
  auto floating = parse(event("DTSTART:20240301T090000\r\n"));
  ASSERT_TRUE(floating);
  EXPECT_TRUE((*floating)[0].start_note.starts_with("Unresolved start time: 20240301T090000."));
}

TEST(CalendarEngine, IcsDurations) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"PT1H30M", 5400}, {"P1W2D", 777600}, {"P1DT", 86400}, {"PT0S", std::nullopt}, {"P0D", std::nullopt},
      {"-PT1H", std::nullopt}, {"+PT1H", std::nullopt}, {"PT1D", std::nullopt}, {"P1H", std::nullopt},
      {"P", std::nullopt}, {"pT1H", std::nullopt}, {"PT1h", std::nullopt}, {"P1D2", std::nullopt},
      {"PT99999999999999999999S", std::nullopt},
  };
  // PT1H30M is 3600 + 1800 = 5400 and P1W2D is 9 * 86400 = 777600. Zero lengths, signs, lower-case
  // letters, units on the wrong side of the T and a number too large for 64 bits all give none,
  // while a T with nothing after it is accepted.
  for (const auto& c : cases) EXPECT_EQ(parse_ics_duration(c.text), c.want) << c.text;
}

TEST(CalendarEngine, IcsComponentsLimitsAndFields) {
  // An END:VALARM where END:VEVENT belongs closes the event; an alarm lends
  // it nothing.
  auto r = parse("BEGIN:VEVENT\nSUMMARY:Top\nBEGIN:VALARM\nDESCRIPTION:alarm\nEND:VALARM\nEND:VALARM\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].title, "Top");
  EXPECT_EQ((*r)[0].description, "");
  EXPECT_EQ(parse("BEGIN:VEVENT\nSUMMARY:x\n").error(), "Calendar attachment contains an incomplete event");
  // The literal is split because B is a hex digit and would otherwise be read as part of the \xFE
  // escape. The string_view ends at the first zero byte, so the parser sees FF FE 42, which is
  // still invalid UTF-8.
  EXPECT_EQ(parse("\xFF\xFE" "B\0E\0").error(), "Calendar attachment is not valid UTF-8");
  auto two_boms = parse("\xEF\xBB\xBF\xEF\xBB\xBF" + event("SUMMARY:Hi\\, there\r\n"));
  ASSERT_TRUE(two_boms);
  EXPECT_EQ((*two_boms)[0].title, "Hi, there");
  // The blank before the 2 makes the sequence unreadable, which leaves 0, and "Cancelled" in mixed
  // case does not cancel. An all-day event without an end lasts one day.
  auto untitled = parse(event("SUMMARY:\r\nDTSTART;VALUE=DATE:20240301\r\nSEQUENCE: 2\r\nSTATUS:Cancelled\r\n"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ((*untitled)[0].title, "(untitled event)");
  EXPECT_TRUE((*untitled)[0].all_day);
  EXPECT_EQ(utc_text(*(*untitled)[0].end), "2024-03-02 00:00:00");
  EXPECT_EQ((*untitled)[0].sequence, 0);
  EXPECT_FALSE((*untitled)[0].cancelled);
  // Unlike the status above, the method is recognised in lower case, and here it stands before
  // BEGIN:VCALENDAR.
  auto cancel = parse("METHOD:cancel\n" + event("SEQUENCE:-1\r\n"));
  EXPECT_TRUE((*cancel)[0].cancelled);
  EXPECT_EQ((*cancel)[0].sequence, -1);
  // The blank after BEGIN:VEVENT means that no event is opened. The END:VEVENT that follows is
  // then ignored and is not an error.
  EXPECT_EQ(parse("BEGIN:VEVENT \nSUMMARY:x\nEND:VEVENT\n")->size(), 0u);

  std::string many;
  // Exactly 10,000 events pass; one more fails the whole attachment instead of cutting the list
  // short.
  for (int i = 0; i < 10000; ++i) many += "BEGIN:VEVENT\nEND:VEVENT\n";
  EXPECT_EQ(parse(many)->size(), 10000u);
  EXPECT_EQ(parse(many + "BEGIN:VEVENT\nEND:VEVENT\n").error(), "Calendar attachment exceeds 10,000 event limit");
  std::vector<std::uint8_t> big(kIcsMaxBytes, ' ');
  EXPECT_TRUE(parse_ics_attachment(big, "c", 0, ""));
  // The added byte is invalid UTF-8 as well, so the size message shows that the length is checked
  // before the encoding.
  big.push_back(0xFF);
  EXPECT_EQ(parse_ics_attachment(big, "c", 0, "").error(), "Calendar attachment exceeds 4 MB reading limit");
}

TEST(CalendarEngine, IcsReplies) {
  const std::string reply = "METHOD:REPLY\n" + event("ATTENDEE;CN=Bo;PARTSTAT=ACCEPTED:mailto:Bo@X.org\r\n");
  // The sender has blanks around it and the attendee address has capitals, so the two match only
  // once both are normalized.
  auto r = parse(reply, " bo@x.org ");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].response, kAccepted);
  EXPECT_EQ((*r)[0].reply_note, "bo@x.org · ACCEPTED (reply message)");
  EXPECT_EQ((*r)[0].attendees, "Bo <bo@x.org> · ACCEPTED");
  // A lower-case PARTSTAT is not recognised as an answer, yet the note is still written. Without a
  // CN the attendee text starts with the blank that would follow the name.
  auto lower = parse("METHOD:REPLY\n" + event("ATTENDEE;PARTSTAT=accepted:mailto:bo@x.org\r\n"), "bo@x.org");
  EXPECT_EQ((*lower)[0].response, kNotResponded);
  EXPECT_FALSE((*lower)[0].reply_note.empty());
  EXPECT_EQ((*lower)[0].attendees, " <bo@x.org> · accepted");
}

TEST(CalendarEngine, MatchingFoldsOneMeeting) {
  // No stamp is set, so sequence alone orders the copies and equal sequences keep their input
  // order.
  auto mk = [](std::string uid, std::int32_t seq, std::string method, bool invitation, std::string note) {
    CalendarEntry e;
    e.uid = std::move(uid);
    e.sequence = seq;
    e.method = std::move(method);
    e.from_invitation = invitation;
    e.source_notes = {std::move(note)};
    e.response = kNotResponded;
    return e;
  };
  // Empty uids never fold.
  EXPECT_EQ(match_invitations_and_responses({mk("", 0, "", true, "a"), mk("", 0, "", true, "a")}).size(), 2u);
  // An update outranks the invitation; notes of both, sorted.
  auto inv = mk("U", 0, "REQUEST", true, "n2");
  inv.title = "old";
  auto upd = mk("U", 1, "REQUEST", true, "n1");
  upd.title = "new";
  auto out = match_invitations_and_responses({inv, upd});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].title, "new");
  EXPECT_EQ(out[0].source_notes, (std::vector<std::string>{"n1", "n2"}));
  // The owner's invitation takes an attendee's reply of the same sequence.
  auto sent = mk("M", 2, "REQUEST", true, "s");
  sent.sent_by_owner = true;
  auto reply = mk("M", 2, "REPLY", true, "r");
  reply.response = kAccepted;
  reply.reply_note = "bo · ACCEPTED (reply message)";
  // This reply comes last in the input but belongs to sequence 1, so it must not replace the
  // answer given to sequence 2.
  auto old_reply = mk("M", 1, "REPLY", true, "r1");
  old_reply.response = kDeclined;
  old_reply.reply_note = "x";
  out = match_invitations_and_responses({sent, reply, old_reply});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].response, kAccepted);
  // A received invitation is not changed by a reply the owner did not send.
  auto received = sent;
  received.sent_by_owner = false;
  out = match_invitations_and_responses({received, reply});
  EXPECT_EQ(out[0].response, kNotResponded);
  // A cancellation without a time keeps the invitation's.
  auto first = mk("C", 0, "REQUEST", true, "i");
  first.start = 1000;
  first.end = 2000;
  first.title = "Planning";
  // The cancellation has the higher sequence and is chosen, but it has no start. Time and title
  // must then come from the earlier copy, the title only because the cancellation has just the
  // placeholder.
  auto cancel = mk("C", 1, "CANCEL", true, "c");
  cancel.cancelled = true;
  cancel.title = "(untitled event)";
  out = match_invitations_and_responses({first, cancel});
  EXPECT_TRUE(out[0].cancelled);
  EXPECT_EQ(out[0].start, 1000);
  EXPECT_EQ(out[0].title, "Planning");
  // Organizers differing in case fold; uids differing in case do not.
  auto a = mk("K", 0, "", true, "a");
  a.organizer = "A@X.org";
  auto b = mk("K", 0, "", true, "b");
  b.organizer = "a@x.org";
  auto c = mk("k", 0, "", true, "c");
  EXPECT_EQ(match_invitations_and_responses({a, b, c}).size(), 2u);
}

TEST(CalendarEngine, EverySampleIcsParses) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  int parsed = 0;
  for (const auto& e : fs::recursive_directory_iterator(*samples / "ics-vcf")) {
    if (e.path().extension() != ".ics") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = parse_ics_attachment(b, "c", 0, "");
    // The message after ASSERT_TRUE is evaluated only on failure, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(r) << e.path() << ": " << r.error();
    EXPECT_FALSE(r->empty()) << e.path();
    ++parsed;
  }
  // A samples folder without any .ics file is reported as skipped and not as passed.
  if (parsed == 0) GTEST_SKIP() << "no .ics samples";
}

// Summary, start (or "-") and UID of each event, ours against the Python
// reading of tests/data/ics_peer.py (its own unfolding, components and
// zone rules through zoneinfo).
TEST(CalendarEngine, SampleIcsEventsAsPythonReadsThem) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  // The probe imports zoneinfo because an older python3 may lack that module.
  if (std::system("python3 -c 'import zoneinfo' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with zoneinfo is not there";
  const fs::path script = halvoren::testing::source_dir() / "src/calendar/tests/data/ics_peer.py";
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(*samples / "ics-vcf")) {
    if (e.path().extension() != ".ics") continue;
    SCOPED_TRACE(e.path().string());
    std::string peer;
    {
      const std::string cmd = "python3 '" + script.string() + "' '" + e.path().string() + "'";
      // The unique_ptr closes the pipe with pclose when the block ends, also when an assertion
      // leaves the test early.
      std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
      ASSERT_TRUE(pipe);
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) peer.append(buf, n);
    }
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = parse_ics_attachment(b, "c", 0, "");
    ASSERT_TRUE(r) << r.error();
    std::string ours;
    for (const CalendarEntry& x : *r) {
      std::string title = x.title;
      // A line break in a title becomes a backslash and an n, so that each event stays on one
      // line. The search resumes two characters on, behind the replacement.
      for (std::size_t at = title.find('\n'); at != std::string::npos; at = title.find('\n', at + 2)) title.replace(at, 1, "\\n");
      ours += title + "\t" + (x.start ? utc_text(*x.start) : std::string("-")) + "\t" + x.uid + "\n";
    }
    // One text comparison covers the number and order of the events as well as their fields.
    EXPECT_EQ(ours, peer);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no .ics samples";
}
