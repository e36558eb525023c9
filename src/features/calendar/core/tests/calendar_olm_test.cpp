// An OLM archive the test builds with libzip: its calendar member read
// through the evidence context's source, as the window's job reads it
// (a weekly series in Europe/Berlin with an excluded date, an all-day
// event), and the zone rules of OLM appointments.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/testing/testing.hpp"
#include "src/calendar/olm_events.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/calendar/core/calendar_reader.hpp"
#include "src/loose/tests/test_files.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
using namespace halvoren::calendar;
namespace fs = std::filesystem;

namespace {

// Tests OLM calendar reading at three depths: converting a local time to UTC, parsing one XML
// member, and reading a whole archive through an opened evidence context. The parsing and archive
// tests share the XML below, so a change to either appointment shifts the expectations of both.
// Its times are UTC, which the parser turns into wall-clock time with the zone found in the
// appointment. The parser leaves the weekly series as one event with a recurrence, and only the
// archive test sees it expanded into dated occurrences.
const char* const kCalendarXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<appointments>
  <appointment>
    <OPFCalendarEventCopySummary>Weekly sync</OPFCalendarEventCopySummary>
    <OPFCalendarEventCopyUUID> series-1 </OPFCalendarEventCopyUUID>
    <OPFCalendarEventGetStartTimeZoneICSData>BEGIN:VTIMEZONE
TZID:W. Europe Standard Time
X-ENTOURAGE-CFTIMEZONE:Europe/Berlin
END:VTIMEZONE</OPFCalendarEventGetStartTimeZoneICSData>
    <OPFCalendarEventCopyStartTime>2024-03-18T09:00:00</OPFCalendarEventCopyStartTime>
    <OPFCalendarEventCopyEndTime>2024-03-18T10:00:00</OPFCalendarEventCopyEndTime>
    <OPFCalendarEventCopyFreeBusyStatus>0</OPFCalendarEventCopyFreeBusyStatus>
    <OPFCalendarEventSetIsOwner>1</OPFCalendarEventSetIsOwner>
    <OPFCalendarEventCopyAttendeeList>
      <appointmentAttendee OPFCalendarAttendeeName="Ann" OPFCalendarAttendeeAddress="ann@x.org"/>
      <appointmentAttendee OPFCalendarAttendeeName="" OPFCalendarAttendeeAddress=""/>
      <appointmentAttendee OPFCalendarAttendeeAddress="bo@x.org"/>
    </OPFCalendarEventCopyAttendeeList>
    <OPFCalendarEventCopyNegativeExceptions><date>2024-04-01T09:00:00</date></OPFCalendarEventCopyNegativeExceptions>
    <OPFCalendarEventCopyRecurrence>
      <OPFRecurrencePatternType>OPFRecurrencePatternWeekly</OPFRecurrencePatternType>
      <monday>1</monday><friday>0</friday>
      <OPFRecurrenceIsNumbered>1</OPFRecurrenceIsNumbered>
      <OPFRecurrenceGetOccurenceCount>4</OPFRecurrenceGetOccurenceCount>
      <OPFRecurrencePatternInterval>1</OPFRecurrencePatternInterval>
    </OPFCalendarEventCopyRecurrence>
  </appointment>
  <appointment>
    <OPFCalendarEventCopySummary>   </OPFCalendarEventCopySummary>
    <OPFCalendarEventCopyStartTimeZone>(UTC+01:00) Amsterdam, Berlin</OPFCalendarEventCopyStartTimeZone>
    <OPFCalendarEventGetIsAllDayEvent>1</OPFCalendarEventGetIsAllDayEvent>
    <OPFCalendarEventCopyStartTime>2024-03-04T23:00:00</OPFCalendarEventCopyStartTime>
    <OPFCalendarEventCopyEndTime>2024-03-05T23:00:00</OPFCalendarEventCopyEndTime>
  </appointment>
</appointments>
)";

}  // namespace

TEST(CalendarOlm, ZonesAndTheGapThatNamesNoInstant) {
  const OlmZone berlin{"Europe/Berlin", 0};
  // Counts wall-clock time in seconds as if it were UTC, the form olm_local_to_utc takes; the
  // zone's offset is not yet applied.
  const auto local = [](int y, unsigned m, unsigned d, int h, int mi) {
    return days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60;
  };
  // Berlin is one hour ahead of UTC in winter, so 09:00 becomes 08:00.
  EXPECT_EQ(utc_text(*olm_local_to_utc(berlin, local(2024, 3, 1, 9, 0))), "2024-03-01 08:00:00");
  // A skipped hour is tried an hour later.
  EXPECT_EQ(utc_text(*olm_local_to_utc(berlin, local(2024, 3, 31, 2, 30))), "2024-03-31 01:30:00");
  // A repeated hour gives its first instant.
  EXPECT_EQ(utc_text(*olm_local_to_utc(berlin, local(2024, 10, 27, 2, 30))), "2024-10-27 00:30:00");
  // Samoa skipped 30 December 2011 whole: an hour later is still skipped,
  // so there is no instant (not the wall clock taken as UTC).
  EXPECT_FALSE(olm_local_to_utc(OlmZone{"Pacific/Apia", 0}, local(2011, 12, 30, 10, 0)));
  // A zone given only by its offset needs no zone rules: 05:30 less 330 minutes is midnight UTC.
  EXPECT_EQ(olm_local_to_utc(OlmZone{"", 330}, local(2024, 1, 1, 5, 30)), local(2024, 1, 1, 0, 0));
}

TEST(CalendarOlm, EventsOfOneMember) {
  auto events = read_olm_calendar_events(kCalendarXml, "Local / Cal");
  ASSERT_TRUE(events) << events.error();
  // A fatal check, since both elements are indexed below.
  ASSERT_EQ(events->size(), 2u);
  const OlmCalendarEvent& w = (*events)[0];
  EXPECT_EQ(w.zone.named, "Europe/Berlin");  // the Windows TZID line is passed over
  // The XML has spaces around the identifier; they are trimmed, so the archive test can match the
  // uid exactly.
  EXPECT_EQ(w.entry.uid, "series-1");
  EXPECT_EQ(w.entry.show_as, kBusy);
  EXPECT_EQ(w.entry.response, kOrganizer);
  // The attendee with neither name nor address is dropped, and the one without a name is written
  // as a bare address.
  EXPECT_EQ(w.entry.attendees, "Ann <ann@x.org>\nbo@x.org");
  ASSERT_TRUE(w.recurrence);
  // Days count from Monday as 0. Friday is present in the XML with the value 0 and so is not
  // listed.
  EXPECT_EQ(w.recurrence->days, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(w.recurrence->end, OlmRecurrenceEnd::Count);
  const OlmCalendarEvent& a = (*events)[1];
  // A summary of nothing but spaces counts as missing and gets the placeholder.
  EXPECT_EQ(a.entry.title, "(untitled event)");
  // No zone name is available here, so the offset is taken from the "(UTC+01:00)" label.
  EXPECT_EQ(a.zone.offset_minutes, 60);
  // The stored 4 March 23:00 UTC plus 60 minutes is midnight on 5 March. An all-day entry keeps
  // that local date as a UTC midnight, so its day does not slip back to the 4th.
  EXPECT_EQ(utc_text(*a.entry.start), "2024-03-05 00:00:00");
  EXPECT_EQ(utc_text(*a.entry.end), "2024-03-06 00:00:00");
  // Mismatched tags give an error, not an empty list of events.
  EXPECT_FALSE(read_olm_calendar_events("<a><b></a>", "x"));
}

TEST(CalendarOlm, ArchiveReadThroughTheSource) {
  halvoren::testing::TempDir dir;
  const fs::path path = dir.path() / "calendar.olm";
  loose::test::write_zip(path, {{"Local/Cal/Calendar.xml", kCalendarXml},
                                {"com.microsoft.__Messages/Inbox/message_1.xml",
                                 "<?xml version=\"1.0\"?><emails><email><OPFMessageCopySubject>Hi"
                                 "</OPFMessageCopySubject></email></emails>"}});
  // Declared before the context, which holds a pointer to it, so that the board is destroyed after
  // the context.
  halvoren::shell::JobBoard board;
  evidence::EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  // The kind and the source opener are asked for only once the opening has settled.
  evidence::testing_support::settle(c);
  ASSERT_EQ(c.kind(), evidence::SourceKind::OlmArchive);
  auto source = c.source_opener()();
  ASSERT_TRUE(source);
  platform::ProgressCell<CalendarProgress> cell;
  calendar_feature::CalendarReporter reporter(cell, {});
  // The first dereference unwraps the expected value, the second the pointer to the source it
  // holds.
  auto read = calendar_feature::build_calendar(**source, platform::CancelFlag(), reporter);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->issues, std::vector<std::string>{});
  // Collected in the order of the entries and compared as a list, so the occurrences must also
  // come out in time order.
  std::vector<std::string> starts;
  for (const auto& e : read->entries)
    if (e.uid == "series-1") {
      EXPECT_TRUE(e.occurrence);
      EXPECT_EQ(e.source_notes.size(), 1u);
      starts.push_back(utc_text(*e.start));
    }
  // Four Mondays counted from 18 March, 1 April excluded, each at the
  // first one's 10:00 Berlin wall clock (09:00 UTC before the change to
  // summer time, 08:00 after).
  EXPECT_EQ(starts, (std::vector<std::string>{"2024-03-18 09:00:00", "2024-03-25 09:00:00", "2024-04-08 08:00:00"}));
  // Three occurrences of the series and the all-day event; the mail message in the archive adds
  // nothing.
  EXPECT_EQ(read->entries.size(), 4u);
}
