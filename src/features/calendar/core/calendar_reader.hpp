#pragma once
// The calendar reading of the open evidence: every appointment item of a
// PST or OST store (walked from its root folder), the iCalendar attachments
// of every message, the meeting attachments of an OLM archive's messages;
// then the copies of one meeting folded and the entries ordered by start.
// What cannot be read becomes one issue line and the reading goes on.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "lib/platform/job.hpp"
#include "src/calendar/entry.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::calendar_feature {

using calendar::CalendarProgress;
using calendar::CalendarReadResult;

// Publishes progress into the shared record: within one stage at most one
// update per 100 ms; a new stage at once. `wake` asks the window for a
// repaint after each publication.
class CalendarReporter {
 public:
  using Clock = std::chrono::steady_clock;
  CalendarReporter(platform::ProgressCell<CalendarProgress> cell, std::function<void()> wake,
                   std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : cell_(std::move(cell)), wake_(std::move(wake)), now_(std::move(now)), last_(now_()) {}
  // Stage is the English key; it is stored translated.
  void report(std::string_view stage, std::string detail, std::uint64_t done, std::uint64_t total, std::uint64_t found);
  std::uint64_t published() const { return published_; }

 private:
  platform::ProgressCell<CalendarProgress> cell_;
  std::function<void()> wake_;
  std::function<Clock::time_point()> now_;
  std::string last_stage_;
  Clock::time_point last_;
  std::uint64_t published_ = 0;
};

// Whether the attachment is read as iCalendar: its name ends in ".ics", or
// its MIME type begins with "text/calendar" (ASCII letters in any case).
bool is_calendar_attachment(std::string_view name, std::string_view mime_type);

// Whether an opened attachment carries file bytes to parse (an attached
// message or one stored by reference carries none).
bool has_file_payload(const evidence::AttachmentStream& a);

// Every entry as read, before the copies of a meeting are folded, with
// the rows visited and the rows listed.
struct Counts {
  std::uint64_t done = 0, total = 0;
};
std::expected<CalendarReadResult, std::string> collect_calendar_entries(evidence::EvidenceSource& source,
                                                                        const platform::CancelFlag& cancel,
                                                                        CalendarReporter& reporter,
                                                                        Counts* counts = nullptr);
// The reading: collected, folded, ordered by start (undated first).
std::expected<CalendarReadResult, std::string> build_calendar(evidence::EvidenceSource& source,
                                                              const platform::CancelFlag& cancel,
                                                              CalendarReporter& reporter);

}  // namespace halvoren::calendar_feature
