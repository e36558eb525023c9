/*
 * Turns the appointment elements of a calendar XML into calendar entries, with each series written
 * out as separate dated occurrences. read_olm_calendar_events parses the document and builds one
 * event per appointment; append_olm_calendar_entries later passes each event through
 * expand_olm_recurrence and adds the provenance and horizon notes. The zone is read first for
 * every appointment, because all-day dates, excluded dates and the end of a series are local days
 * that depend on it. Series are computed in local days and wall-clock time and turned back into
 * UTC for each occurrence.
 */
#include "src/calendar/olm_events.hpp"

#include <date/tz.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/bodies/html_text.hpp"
#include "src/bodies/text_util.hpp"
#include "src/calendar/ics.hpp"

namespace halvoren::calendar {

namespace {

// locate_zone throws for a name it does not know, which becomes null here. The name comparison
// also refuses an answer that carries another name than the one asked for.
const date::time_zone* exact_zone(const std::string& name) {
  try {
    const date::time_zone* tz = date::locate_zone(name);
    return tz && tz->name() == name ? tz : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Drops a namespace prefix, so "x:appointment" and "appointment" compare equal.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child_element(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

// Joins the text of all nested elements in document order, so a value broken up by markup or CDATA
// sections arrives whole. own_text, by contrast, looks at the first child alone.
void gather_text(pugi::xml_node node, std::string& out) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    else if (c.type() == pugi::node_element) gather_text(c, out);
  }
}

std::string child_element_text(pugi::xml_node node, std::string_view name) {
  std::string out;
  if (pugi::xml_node c = child_element(node, name)) gather_text(c, out);
  return out;
}

std::string own_text(pugi::xml_node e) {
  pugi::xml_node f = e.first_child();
  if (f && (f.type() == pugi::node_pcdata || f.type() == pugi::node_cdata)) return f.value();
  return {};
}

// Depth first, and the node itself is tested before its children, so the first match in document
// order wins.
pugi::xml_node find_descendant(pugi::xml_node node, std::string_view name) {
  if (node.type() == pugi::node_element && local_name(node.name()) == name) return node;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (pugi::xml_node f = find_descendant(c, name)) return f;
  return {};
}

std::string descendant_element_text(pugi::xml_node node, std::string_view name) {
  pugi::xml_node e = find_descendant(node, name);
  return e ? std::string(uicore::trim_unicode(own_text(e))) : std::string();
}

std::string trimmed(std::string_view s) { return std::string(uicore::trim_unicode(s)); }

// A decimal number that is set: it parses and is not 0 (not-a-number is set).
std::optional<double> number(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}
// Any number other than zero counts, so "1.0" and "-1" are set here, while flag accepts nothing
// but "1". Empty or unreadable text is not set.
bool is_set(std::string_view text) {
  const auto v = number(text);
  return v && (std::isnan(*v) || *v != 0);
}
bool flag(std::string_view text) { return trimmed(text) == "1"; }

// Accepts exactly the form 2024-03-01T09:00:00, read as UTC. A trailing Z or a fraction changes
// the length and gives none.
std::optional<UtcSeconds> timestamp(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  // With every remaining position known to be a digit, the stoi calls below cannot throw.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  auto n = [&](std::size_t at, std::size_t len) { return std::stoi(t.substr(at, len)); };
  const int y = n(0, 4), h = n(11, 2), mi = n(14, 2), se = n(17, 2);
  const unsigned mo = static_cast<unsigned>(n(5, 2)), d = static_cast<unsigned>(n(8, 2));
  if (!valid_civil(y, mo, d) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return days_from_civil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + se;
}

// The range is checked before the cast because converting a double that does not fit the integer
// type is undefined behaviour. Not-a-number and negative values become 0.
std::uint32_t clamp_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Prefers a zone name from the iCalendar data, then an offset label such as "(UTC-03:30)". If
// neither can be read, the zone keeps an empty name and offset 0, which the conversions treat as
// UTC.
OlmZone read_zone(pugi::xml_node a) {
  OlmZone z;
  const std::string ics = child_element_text(a, "OPFCalendarEventGetStartTimeZoneICSData");
  std::size_t pos = 0;
  while (pos <= ics.size()) {
    std::size_t nl = ics.find('\n', pos);
    if (nl == std::string::npos) nl = ics.size();
    std::string line = trimmed(std::string_view(ics).substr(pos, nl - pos));
    pos = nl + 1;
    for (std::string_view prefix : {"X-ENTOURAGE-CFTIMEZONE:", "TZID:"}) {
      if (!line.starts_with(prefix)) continue;
      const std::string name = trimmed(std::string_view(line).substr(prefix.size()));
      // A name the zone database does not know is passed over, and the search goes on with the
      // following lines.
      if (exact_zone(name)) {
        z.named = name;
        return z;
      }
    }
    if (nl == ics.size()) break;
  }
  const std::string copy = trimmed(child_element_text(a, "OPFCalendarEventCopyStartTimeZone"));
  if (copy.size() > 4 && copy.starts_with("(UTC") && (copy[4] == '+' || copy[4] == '-')) {
    // The sign is kept apart from the hours so that it covers the minutes too: "(UTC-03:30)" gives
    // -(3 * 60 + 30) = -210, and "(UTC-00:30)" gives -30 although its hour is zero.
    const int sign = copy[4] == '-' ? -1 : 1;
    std::string rest = copy.substr(5);
    rest = rest.substr(0, rest.find(')'));
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return z;
    auto integer = [](const std::string& s) -> std::optional<std::int64_t> {
      if (s.empty()) return std::nullopt;
      char* end = nullptr;
      const long long v = std::strtoll(s.c_str(), &end, 10);
      if (end != s.c_str() + s.size()) return std::nullopt;
      return v;
    };
    const auto h = integer(rest.substr(0, colon)), m = integer(rest.substr(colon + 1));
    if (h && m) z.offset_minutes = sign * (*h * 60 + *m);
  }
  return z;
}

// Rounds to the nearest local midnight instead of cutting the time off. A date stored as 23:00 on
// 29 February 2024 local time becomes 1 March, and 00:00 on 1 March stays 1 March, so a midnight
// that is an hour off still names the intended day.
Days local_date_plus_noon(const OlmZone& z, UtcSeconds t) { return day_of(olm_utc_to_local(z, t) + 12 * 3600); }

// Returns none for an unknown pattern type; read_appointment then keeps the event without a rule,
// and it is not expanded.
std::optional<OlmRecurrence> read_recurrence(pugi::xml_node r, const OlmZone& zone) {
  static const char* const kPatterns[] = {"Daily", "Weekly", "AbsoluteMonthly", "RelativeMonthly", "AbsoluteYearly",
                                          "RelativeYearly"};
  const std::string type = descendant_element_text(r, "OPFRecurrencePatternType");
  std::optional<OlmRecurrence> rule;
  // The position in kPatterns is cast to OlmRecurrencePattern, so the table and the enum must keep
  // the same order.
  for (int i = 0; i < 6; ++i)
    if (type == std::string("OPFRecurrencePattern") + kPatterns[i]) {
      rule = OlmRecurrence{};
      rule->pattern = static_cast<OlmRecurrencePattern>(i);
    }
  if (!rule) return std::nullopt;
  static const char* const kDays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  const bool all = is_set(descendant_element_text(r, "allDays"));
  const bool weekdays = is_set(descendant_element_text(r, "weekdays"));
  const bool weekend = is_set(descendant_element_text(r, "weekenddays"));
  // A day is taken when it is named itself or covered by one of the group flags. Days 0 to 4 are
  // Monday to Friday, and the loop order keeps the list ascending and free of duplicates.
  for (std::uint8_t d = 0; d < 7; ++d)
    if (is_set(descendant_element_text(r, kDays[d])) || all || (d < 5 ? weekdays : weekend)) rule->days.push_back(d);
  const auto count = number(descendant_element_text(r, "OPFRecurrenceGetOccurenceCount")).value_or(0);
  const auto end_date = timestamp(descendant_element_text(r, "OPFRecurrenceCopyEndDate"));
  // The first matching end wins: no end, then a count of at least 1, then a readable end date. If
  // none applies, the rule keeps its default of NoEnd.
  if (is_set(descendant_element_text(r, "OPFRecurrenceIsNoEnd"))) {
    rule->end = OlmRecurrenceEnd::NoEnd;
  } else if (is_set(descendant_element_text(r, "OPFRecurrenceIsNumbered")) && count >= 1) {
    rule->end = OlmRecurrenceEnd::Count;
    rule->count = clamp_u32(count);
  } else if (end_date && is_set(descendant_element_text(r, "OPFRecurrenceHasEndDate"))) {
    rule->end = OlmRecurrenceEnd::EndDate;
    rule->end_date = local_date_plus_noon(zone, *end_date);
  }
  // An interval of 0 would make every step of the expansion land on the same date, hence the
  // minimum of 1.
  if (const auto iv = number(descendant_element_text(r, "OPFRecurrencePatternInterval")))
    rule->interval = std::max<std::uint32_t>(1, clamp_u32(*iv));
  rule->day_of_month = clamp_u32(number(descendant_element_text(r, "OPFRecurrencePatternDayOfMonth")).value_or(0));
  rule->month = clamp_u32(number(descendant_element_text(r, "OPFRecurrencePatternMonth")).value_or(0));
  if (const auto w = number(descendant_element_text(r, "OPFRecurrencePatternWeek"))) rule->week = clamp_u32(*w);
  return rule;
}

OlmCalendarEvent read_appointment(pugi::xml_node a, const std::string& label) {
  OlmCalendarEvent ev;
  CalendarEntry& e = ev.entry;
  ev.zone = read_zone(a);
  e.start = timestamp(child_element_text(a, "OPFCalendarEventCopyStartTime"));
  e.end = timestamp(child_element_text(a, "OPFCalendarEventCopyEndTime"));
  e.all_day = flag(child_element_text(a, "OPFCalendarEventGetIsAllDayEvent"));
  // An all-day event becomes whole days: start is midnight of the local date, written as if that
  // date were UTC, and end is a whole number of days later. No zone may be applied to these values
  // afterwards.
  if (e.all_day && e.start) {
    const Days d = local_date_plus_noon(ev.zone, *e.start);
    std::int64_t n = 1;
    if (e.end) {
      const std::int64_t minutes = (*e.end - *e.start) / 60;
      // Rounding absorbs clock changes: a day of 25 hours is 1500 minutes, 1500 / 1440 = 1.04, so
      // one day. A missing, zero or negative length also gives one day.
      n = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(minutes / 1440.0)));
    }
    e.start = d * kSecondsPerDay;
    e.end = *e.start + n * kSecondsPerDay;
  }
  e.description = trimmed(child_element_text(a, "OPFCalendarEventCopyDescriptionPlain"));
  // The plain text is preferred. The other description is converted from HTML only if it contains
  // a '<', and is otherwise taken as it is.
  if (e.description.empty()) {
    const std::string d = child_element_text(a, "OPFCalendarEventCopyDescription");
    e.description = d.find('<') != std::string::npos ? trimmed(bodies::html_to_text(d, 100)) : trimmed(d);
  }
  if (pugi::xml_node list = child_element(a, "OPFCalendarEventCopyAttendeeList")) {
    for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || local_name(c.name()) != "appointmentAttendee") continue;
      const std::string name = c.attribute("OPFCalendarAttendeeName").value();
      const std::string address = c.attribute("OPFCalendarAttendeeAddress").value();
      // Gives "Name <address>" when both are there and whichever one exists otherwise. An attendee
      // with neither is left out.
      std::string line = !name.empty() && !address.empty() ? name + " <" + address + ">" : name.empty() ? address : name;
      if (line.empty()) continue;
      e.attendees += (e.attendees.empty() ? "" : "\n") + line;
    }
  }
  if (pugi::xml_node list = child_element(a, "OPFCalendarEventCopyAttachmentList"))
    for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element && local_name(c.name()) == "appointmentAttachment") {
        pugi::xml_attribute n = c.attribute("OPFAttachmentName");
        ev.attachment_names.push_back(n ? n.value() : "(unnamed)");
      }
  // Excluded dates are stored as local day numbers because the expansion compares them with the
  // day numbers of the series.
  if (pugi::xml_node list = child_element(a, "OPFCalendarEventCopyNegativeExceptions"))
    for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element)
        if (const auto t = timestamp(own_text(c))) ev.exception_dates.push_back(local_date_plus_noon(ev.zone, *t));
  const std::string summary = child_element_text(a, "OPFCalendarEventCopySummary");
  // Trimming only decides whether there is a title; a title with visible text keeps its outer
  // spaces.
  e.title = trimmed(summary).empty() ? "(untitled event)" : summary;
  e.calendar = label;
  e.location = child_element_text(a, "OPFCalendarEventCopyLocation");
  e.organizer = child_element_text(a, "OPFCalendarEventCopyOrganizer");
  e.uid = trimmed(child_element_text(a, "OPFCalendarEventCopyUUID"));
  e.recurrence_id = trimmed(child_element_text(a, "OPFCalendarEventCopyRecurrenceId"));
  e.response = flag(child_element_text(a, "OPFCalendarEventSetIsOwner")) ? kOrganizer : -1;
  const std::string fb = trimmed(child_element_text(a, "OPFCalendarEventCopyFreeBusyStatus"));
  e.show_as = fb == "0" ? kBusy : fb == "1" ? kFree : fb == "2" ? kShowTentative : fb == "3" ? kOutOfOffice : -1;
  e.source_node = 0;
  e.sequence = 0;
  e.stamp = timestamp(child_element_text(a, "OPFCalendarEventCopyModDate"));
  pugi::xml_node rec = child_element(a, "OPFCalendarEventCopyRecurrence");
  // A recurrence element marks the event as recurring even if its rule turns out to be unreadable.
  e.recurring = flag(child_element_text(a, "OPFCalendarEventIsRecurring")) || rec;
  e.marked_private = flag(child_element_text(a, "OPFCalendarEventGetIsPrivate"));
  if (rec) ev.recurrence = read_recurrence(rec, ev.zone);
  return ev;
}

// Tries 31 downwards until the date is valid, so February 2023 fails at 31, 30 and 29 and gives
// 28.
unsigned days_in_month(std::int64_t y, unsigned m) {
  for (unsigned d = 31; d >= 28; --d)
    if (valid_civil(y, m, d)) return d;
  return 28;
}

// Puts a T in place of the blank between date and time. Callers also pass wall-clock seconds, so
// the text does not always stand for UTC.
std::string iso_text(UtcSeconds t) {
  std::string s = utc_text(t);
  s[10] = 'T';
  return s;
}

}  // namespace

// A named zone takes the offset in force at that instant, so the result follows daylight saving; a
// fixed zone adds the same minutes throughout. A name that cannot be found leaves the value
// unchanged, whereas olm_local_to_utc gives none.
std::int64_t olm_utc_to_local(const OlmZone& zone, UtcSeconds utc) {
  if (zone.named.empty()) return utc + zone.offset_minutes * 60;
  const date::time_zone* tz = exact_zone(zone.named);
  if (!tz) return utc;
  const auto info = tz->get_info(date::sys_seconds{std::chrono::seconds(utc)});
  return utc + info.offset.count();
}

std::optional<UtcSeconds> olm_local_to_utc(const OlmZone& zone, std::int64_t local) {
  if (zone.named.empty()) return local - zone.offset_minutes * 60;
  const date::time_zone* tz = exact_zone(zone.named);
  if (!tz) return std::nullopt;
  // In Berlin, 02:30 on 31 March 2024 does not exist, so 03:30 is tried: at offset +2 hours that
  // is 01:30 UTC. On 27 October 2024, 02:30 occurs twice and the first offset, +2 hours, gives
  // 00:30 UTC.
  for (std::int64_t t : {local, local + 3600}) {
    const date::local_info info = tz->get_info(date::local_seconds{std::chrono::seconds(t)});
    if (info.result == date::local_info::nonexistent) continue;
    // The first of two instants in a repeated hour.
    return t - info.first.offset.count();
  }
  // Still skipped an hour later: no instant (never the wall clock as UTC).
  return std::nullopt;
}

std::expected<std::vector<OlmCalendarEvent>, std::string> read_olm_calendar_events(std::string_view xml,
                                                                                    const std::string& label) {
  pugi::xml_document doc;
  // pugixml drops a document type declaration unless parse_doctype is set, so the flag is needed
  // for the check below to find one.
  const pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (!r) return std::unexpected(std::string(r.description()));
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_doctype) return std::unexpected(std::string("document type declaration refused"));
  std::vector<OlmCalendarEvent> out;
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node a = root.first_child(); a; a = a.next_sibling())
    if (a.type() == pugi::node_element && local_name(a.name()) == "appointment") out.push_back(read_appointment(a, label));
  return out;
}

// Finds the date of a monthly or yearly rule within one month. Absolute patterns use a day number,
// relative ones pick the nth day whose weekday is in w, and none means the month has no such day.
std::optional<Days> recurrence_day_in_month(const OlmRecurrence& rule, Days first, const std::vector<std::uint8_t>& w,
                                            std::int64_t y, unsigned m) {
  if (m < 1 || m > 12) return std::nullopt;
  const unsigned n = days_in_month(y, m);
  if (rule.pattern == OlmRecurrencePattern::AbsoluteMonthly || rule.pattern == OlmRecurrencePattern::AbsoluteYearly) {
    unsigned d = rule.day_of_month ? static_cast<unsigned>(std::min<std::uint32_t>(rule.day_of_month, 31))
                                   : civil_from_days(first).day;
    // A day past the end of the month moves to its last day, so day 31 gives 30 April.
    d = std::min(d, n);
    return days_from_civil(y, m, d);
  }
  std::vector<Days> matches;
  for (unsigned d = 1; d <= n; ++d) {
    const Days day = days_from_civil(y, m, d);
    if (std::find(w.begin(), w.end(), weekday_monday0(day)) != w.end()) matches.push_back(day);
  }
  if (matches.empty()) return std::nullopt;
  // Week 5 and above means the last match. In March 2024 with Monday to Friday listed, that is
  // Friday the 29th; with only Tuesday listed, week 2 gives index 1, the 12th.
  if (rule.week >= 5) return matches.back();
  const std::size_t k = rule.week <= 1 ? 0 : rule.week - 1;
  if (k >= matches.size()) return std::nullopt;
  return matches[k];
}

// First collects the local days of the series, then drops the excluded ones, and last builds an
// event for each day left. An event without a rule or without a start comes back as it is.
std::vector<OlmCalendarEvent> expand_olm_recurrence(OlmCalendarEvent ev, Days horizon) {
  if (!ev.recurrence || !ev.entry.start) return {std::move(ev)};
  const OlmRecurrence& rule = *ev.recurrence;
  // Kept as elapsed seconds and added to each occurrence's UTC start, so the duration stays the
  // same across a clock change.
  const std::optional<std::int64_t> length =
      ev.entry.end ? std::optional<std::int64_t>(*ev.entry.end - *ev.entry.start) : std::nullopt;
  // An all-day start already is a local date at midnight. Converting it with a zone west of UTC
  // would move it to the day before.
  const std::int64_t local_start = ev.entry.all_day ? *ev.entry.start : olm_utc_to_local(ev.zone, *ev.entry.start);
  const Days first = day_of(local_start);
  Days limit = 0;
  std::optional<Days> shown_through;
  switch (rule.end) {
    // A counted series normally ends through max_dates. The day limit, about 200 years on, stops a
    // rule whose dates are too sparse to reach the count.
    case OlmRecurrenceEnd::Count: limit = first + 73'200; break;
    case OlmRecurrenceEnd::EndDate: limit = rule.end_date; break;
    case OlmRecurrenceEnd::NoEnd:
      // A series without an end runs to the given horizon, but at least 732 days past its first
      // day.
      limit = std::max(horizon, first + kOlmHorizonDays);
      shown_through = limit;
      break;
  }
  const std::size_t max_dates = rule.end == OlmRecurrenceEnd::Count ? std::min<std::uint32_t>(rule.count, 1000) : 1000;
  std::vector<std::uint8_t> weekdays = rule.days;
  // A rule that names no days repeats on the weekday of the first date.
  if (weekdays.empty()) weekdays.push_back(static_cast<std::uint8_t>(weekday_monday0(first)));
  std::vector<Days> dates;
  auto take = [&](Days d) {
    // Drops days before the start, which the first week or month of a series can produce, and days
    // beyond the limit.
    if (d >= first && d <= limit && dates.size() < max_dates) dates.push_back(d);
  };
  const auto fc = civil_from_days(first);
  for (std::int64_t i = 0; i <= 99'999 && dates.size() < max_dates; ++i) {
    const std::int64_t step = i * static_cast<std::int64_t>(rule.interval);
    bool stop = false;
    switch (rule.pattern) {
      case OlmRecurrencePattern::Daily: {
        const Days d = first + step;
        take(d);
        stop = d > limit;
        break;
      }
      case OlmRecurrencePattern::Weekly: {
        // Weeks begin on Sunday, which matters for intervals above 1. For a start on Monday 4
        // March 2024 the week begins on the 3rd, (0 + 1) % 7 = 1 day back. Every two weeks on
        // Sunday and Monday then gives the 4th, 17th and 18th; the 3rd lies before the start.
        const Days sunday0 = first - (weekday_monday0(first) + 1) % 7;
        const Days sunday = sunday0 + step * 7;
        for (int k = 0; k < 7; ++k) {
          const Days d = sunday + k;
          if (std::find(weekdays.begin(), weekdays.end(), weekday_monday0(d)) != weekdays.end()) take(d);
        }
        stop = sunday > limit;
        break;
      }
      case OlmRecurrencePattern::AbsoluteMonthly:
      case OlmRecurrencePattern::RelativeMonthly: {
        // Counts months from year 0 so that steps carry over into years. March 2024 is 2024 * 12 +
        // 2 = 24290; 11 months on is 24301, which is year 2025 with remainder 1, so February. The
        // other branch of the division rounds down for negative totals.
        const std::int64_t months = fc.year * 12 + (fc.month - 1) + step;
        const std::int64_t y = months >= 0 ? months / 12 : -((-months + 11) / 12);
        const unsigned m = static_cast<unsigned>(months - y * 12 + 1);
        if (auto d = recurrence_day_in_month(rule, first, weekdays, y, m)) take(*d);
        stop = days_from_civil(y, m, 1) > limit;
        break;
      }
      case OlmRecurrencePattern::AbsoluteYearly:
      case OlmRecurrencePattern::RelativeYearly: {
        const std::int64_t y = fc.year + step;
        // Without a month the rule uses that of the first date, and a number above 12 is taken as
        // December.
        const unsigned m = rule.month == 0 ? fc.month : rule.month > 12 ? 12u : rule.month;
        if (auto d = recurrence_day_in_month(rule, first, weekdays, y, m)) take(*d);
        stop = days_from_civil(y, 1, 1) > limit;
        break;
      }
    }
    if (stop) break;
  }
  // Excluded dates are removed after counting, so they use up the count: five occurrences with one
  // excluded leave four.
  std::erase_if(dates, [&](Days d) {
    return std::find(ev.exception_dates.begin(), ev.exception_dates.end(), d) != ev.exception_dates.end();
  });
  // When no date is left, the appointment itself is returned once and not marked as an occurrence.
  if (dates.empty()) return {std::move(ev)};
  std::vector<OlmCalendarEvent> out;
  out.reserve(dates.size());
  const std::int64_t time_of_day = second_of_day(local_start);
  for (Days d : dates) {
    OlmCalendarEvent o;
    o.entry = ev.entry;
    o.attachment_names = ev.attachment_names;
    o.zone = ev.zone;
    o.shown_through = shown_through;
    CalendarEntry& e = o.entry;
    // Day plus local time of day keeps the clock time fixed while UTC shifts. A weekly 09:00 in
    // Berlin is 08:00 UTC on 25 March 2024 and 07:00 UTC on 1 April.
    const std::int64_t wall = d * kSecondsPerDay + (ev.entry.all_day ? 0 : time_of_day);
    if (ev.entry.all_day) {
      e.start = wall;
    } else {
      e.start = olm_local_to_utc(ev.zone, wall);
      // A wall-clock time the zone skips even an hour later names no
      // instant: the occurrence stays undated and says why.
      if (!e.start)
        e.start_note = "Unresolved start time: " + iso_text(wall) +
                       ". Floating times, unknown time zones and ambiguous daylight-saving times are retained "
                       "without guessing a UTC time.";
    }
    e.end = e.start && length ? std::optional<UtcSeconds>(*e.start + *length) : std::nullopt;
    // Each occurrence gets its own id from its start, or from the wall clock if it has none.
    // Occurrences share a uid, so match_invitations_and_responses would otherwise fold the series
    // into one entry.
    e.recurrence_id = e.start ? iso_text(*e.start) : iso_text(wall);
    e.occurrence = true;
    out.push_back(std::move(o));
  }
  return out;
}

void append_olm_calendar_entries(std::vector<CalendarEntry>& entries, std::vector<OlmCalendarEvent> events,
                                 const std::string& member_name, Days horizon) {
  for (OlmCalendarEvent& ev : events) {
    for (OlmCalendarEvent& o : expand_olm_recurrence(std::move(ev), horizon)) {
      CalendarEntry e = std::move(o.entry);
      e.source_notes = {uicore::translate_fill("OLM calendar {p0}", {{"p0", member_name}})};
      if (o.shown_through) {
        const auto c = civil_from_days(*o.shown_through);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
        const std::string note = uicore::translate_fill("Repeats with no end date; shown through {date}.", {{"date", buf}});
        // An unresolved start time may already have left a note, so the horizon text is added
        // after it.
        e.start_note = e.start_note.empty() ? note : e.start_note + " " + note;
      }
      e.attachments = std::move(o.attachment_names);
      entries.push_back(std::move(e));
    }
  }
}

}  // namespace halvoren::calendar
