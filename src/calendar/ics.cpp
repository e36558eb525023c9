/*
 * Reads the bytes of an iCalendar attachment into calendar entries, one for each completed VEVENT.
 * parse_ics_attachment checks size and encoding, evens out line ends, joins folded lines and
 * splits each line into an IcsProperty; those directly inside an event are collected and handed to
 * build_entry at its END. The METHOD and the sender travel along, because together they decide
 * whether an attendee line is the sender's reply. A failure of the attachment as a whole returns
 * an error and no entries, while an unreadable value inside an event leaves that field empty or at
 * a default.
 */
#include "src/calendar/ics.hpp"

#include <date/tz.h>

#include <algorithm>
#include <limits>

#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/bodies/text_util.hpp"

namespace halvoren::calendar {

namespace {

using bodies::ascii_lower;

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// True for an empty string, so callers check the length themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither for digits nor for overflow; callers pass at most four characters that all_digits
// has accepted.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "%Y%m%d" as days.
std::optional<Days> parse_date8(std::string_view s) {
  if (s.size() != 8 || !all_digits(s)) return std::nullopt;
  const int y = num(s.substr(0, 4));
  const unsigned m = static_cast<unsigned>(num(s.substr(4, 2))), d = static_cast<unsigned>(num(s.substr(6, 2)));
  // Must come before days_from_civil, which would turn 20230229 into 1 March instead of refusing
  // it.
  if (!valid_civil(y, m, d)) return std::nullopt;
  return days_from_civil(y, m, d);
}

// "%Y%m%dT%H%M%S" as seconds of the wall clock since 1970.
std::optional<std::int64_t> parse_local15(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T' || !all_digits(s.substr(9))) return std::nullopt;
  const auto day = parse_date8(s.substr(0, 8));
  if (!day) return std::nullopt;
  const int h = num(s.substr(9, 2)), mi = num(s.substr(11, 2)), se = num(s.substr(13, 2));
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  return *day * kSecondsPerDay + h * 3600 + mi * 60 + se;
}

// The first property of that name wins. The pointer refers into props and is valid only while that
// vector is unchanged.
const IcsProperty* first(const std::vector<IcsProperty>& props, std::string_view name) {
  for (const auto& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<std::int32_t> parse_sequence(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size() || !all_digits(s.substr(i))) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    v = v * 10 + (s[i] - '0');
    // Stops before v can overflow. The bound is one above the largest int32 so that -2147483648
    // can still be read; the range test after the loop refuses the positive 2147483648.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Returns one text line for each ATTENDEE and, for a reply, also writes the response and reply
// note into e. The caller must therefore set the default response before this call.
std::vector<std::string> attendee_lines(const std::vector<IcsProperty>& props, const std::string& method,
                                        const std::string& sender, CalendarEntry& e) {
  std::vector<std::string> lines;
  const std::string sender_trimmed(uicore::trim_unicode(sender));
  for (const auto& p : props) {
    if (p.name != "ATTENDEE") continue;
    const std::string address = normalize_calendar_address(p.value);
    auto ps = p.parameters.find("PARTSTAT");
    // An attendee with no PARTSTAT counts as not having answered.
    const std::string status = ps == p.parameters.end() ? std::string("NEEDS-ACTION") : ps->second;
    // Only in a REPLY does an attendee's status become the entry's response, and only for the
    // address the message came from. If several lines match, the last one decides.
    if (method == "REPLY" && iequals(address, sender_trimmed)) {
      if (status == "TENTATIVE") e.response = kTentative;
      else if (status == "ACCEPTED") e.response = kAccepted;
      else if (status == "DECLINED") e.response = kDeclined;
      else e.response = kNotResponded;
      e.reply_note = address + " · " + status + " (reply message)";
    }
    auto cn = p.parameters.find("CN");
    lines.push_back((cn == p.parameters.end() ? std::string() : cn->second) + " <" + address + "> · " + status);
  }
  return lines;
}

CalendarEntry build_entry(const std::vector<IcsProperty>& props, const std::string& method, const std::string& calendar,
                          std::uint32_t source_node, const std::string& sender) {
  CalendarEntry e;
  // Set before attendee_lines runs, which may replace it with the status of a reply.
  e.response = kNotResponded;
  e.show_as = -1;
  e.title = ics_property_text(props, "SUMMARY");
  if (e.title.empty()) e.title = "(untitled event)";
  e.calendar = calendar;
  e.location = ics_property_text(props, "LOCATION");
  e.organizer = normalize_calendar_address(ics_property_text(props, "ORGANIZER"));
  const std::vector<std::string> lines = attendee_lines(props, method, sender, e);
  for (std::size_t i = 0; i < lines.size(); ++i) e.attendees += (i ? "\n" : "") + lines[i];
  e.description = ics_property_text(props, "DESCRIPTION");
  e.uid = ics_property_text(props, "UID");
  e.recurrence_id = ics_property_text(props, "RECURRENCE-ID");
  e.method = method;
  char node[16];
  std::snprintf(node, sizeof node, "%08X", source_node);
  e.source_notes.push_back("Message " + std::string(node) + " · " + calendar + " · from " + sender);
  const IcsProperty* dtstart = first(props, "DTSTART");
  if (dtstart) e.start = parse_ics_datetime(*dtstart);
  // The start was given but could not be turned into one UTC time; its text is kept in the note so
  // that it is not lost.
  if (!e.start && dtstart)
    e.start_note = "Unresolved start time: " + ics_property_text(props, "DTSTART") +
                   ". Floating times, unknown time zones and ambiguous daylight-saving times are retained without "
                   "guessing a UTC time.";
  // Decided by the length of the value: eight characters are a date such as 20240315 with no time
  // of day.
  e.all_day = dtstart && dtstart->value.size() == 8;
  if (const IcsProperty* dtend = first(props, "DTEND")) e.end = parse_ics_datetime(*dtend);
  // The end is sought in order: a readable DTEND, then start plus DURATION, then one day for an
  // all-day event. A timed event with neither stays without an end.
  if (!e.end && e.start) {
    // The duration is at least 1 when present, so the subtraction cannot overflow, and the
    // comparison keeps the sum within range.
    if (const auto d = parse_ics_duration(ics_property_text(props, "DURATION"));
        d && *e.start <= std::numeric_limits<std::int64_t>::max() - *d)
      e.end = *e.start + *d;
  }
  // The end is exclusive: a start on day 10 gets day 11 as its end, which all_day_dates turns back
  // into day 10 alone.
  if (!e.end && e.start && e.all_day) e.end = *e.start + kSecondsPerDay;
  e.source_node = source_node;
  // A missing or unreadable SEQUENCE counts as 0, not as the -1 an entry starts with.
  e.sequence = parse_sequence(ics_property_text(props, "SEQUENCE")).value_or(0);
  if (const IcsProperty* st = first(props, "DTSTAMP")) e.stamp = parse_ics_datetime(*st);
  // Makes lend_store_zone and ambiguous_all_day_first pass over the entry, since a plain date
  // needs no zone.
  e.date_only = e.all_day;
  if (const IcsProperty* rule = first(props, "RRULE")) {
    // Set even if the rule cannot be read, so the entry still shows as recurring and carries the
    // raw rule.
    e.recurring = true;
    if (!ics_rule_readable(rule->value)) e.unreadable_rule = rule->value;
  }
  // METHOD cancels the events that follow it in the attachment, STATUS just the event that holds
  // it.
  e.cancelled = method == "CANCEL" || ics_property_text(props, "STATUS") == "CANCELLED";
  e.from_invitation = true;
  e.marked_private = iequals(ics_property_text(props, "CLASS"), "private");
  return e;
}

}  // namespace

// Checks the form of a rule without working out any dates. Each part must be a key and a value, no
// key may come twice, an unknown key fails unless it starts with X-, and FREQ is required.
bool ics_rule_readable(std::string_view rule) {
  static constexpr std::string_view kFreq[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                               "WEEKLY",   "MONTHLY",  "YEARLY"};
  static constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  // A list of whole numbers, each (after an optional sign) in [lo, hi] and not 0 unless lo is 0.
  const auto numbers = [](std::string_view v, int lo, int hi, bool signed_ok) {
    for (const std::string& part : split_unquoted(v, ',')) {
      std::string_view n = part;
      if (signed_ok && !n.empty() && (n[0] == '+' || n[0] == '-')) n.remove_prefix(1);
      // An empty item, as in "1,,2", fails here, and the limit of three digits keeps num far from
      // overflow.
      if (n.empty() || n.size() > 3 || !all_digits(n)) return false;
      const int x = num(n);
      if (x < lo || x > hi || (x == 0 && lo > 0)) return false;
    }
    return true;
  };
  bool freq = false;
  std::vector<std::string> seen;
  for (const std::string& part : split_unquoted(rule, ';')) {
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == part.size()) return false;
    const std::string key = ascii_upper(std::string_view(part).substr(0, eq));
    const std::string value = ascii_upper(std::string_view(part).substr(eq + 1));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;  // a part given twice
    seen.push_back(key);
    bool ok = false;
    // The result is also kept in freq, which is the final answer once all parts pass, so a rule
    // without FREQ ends as unreadable.
    if (key == "FREQ") ok = freq = std::find(std::begin(kFreq), std::end(kFreq), value) != std::end(kFreq);
    else if (key == "UNTIL") ok = parse_date8(value.substr(0, 8)).has_value() && (value.size() == 8 || value.size() >= 15);
    else if (key == "COUNT" || key == "INTERVAL") ok = numbers(value, 1, 999, false) && value.find(',') == std::string::npos;
    else if (key == "BYSECOND") ok = numbers(value, 0, 60, false);
    else if (key == "BYMINUTE") ok = numbers(value, 0, 59, false);
    else if (key == "BYHOUR") ok = numbers(value, 0, 23, false);
    else if (key == "BYMONTHDAY") ok = numbers(value, 1, 31, true);
    else if (key == "BYYEARDAY") ok = numbers(value, 1, 366, true);
    else if (key == "BYWEEKNO") ok = numbers(value, 1, 53, true);
    else if (key == "BYMONTH") ok = numbers(value, 1, 12, false);
    else if (key == "BYSETPOS") ok = numbers(value, 1, 366, true);
    else if (key == "WKST") ok = std::find(std::begin(kDays), std::end(kDays), value) != std::end(kDays);
    else if (key == "BYDAY") {
      ok = true;
      for (const std::string& d : split_unquoted(value, ',')) {
        // The last two letters are the weekday and anything before them is an ordinal: "-1FR"
        // splits into FR and -1. The size test comes first because size() - 2 would wrap around
        // for a shorter item.
        if (d.size() < 2 || std::find(std::begin(kDays), std::end(kDays), std::string_view(d).substr(d.size() - 2)) ==
                                std::end(kDays)) {
          ok = false;
          break;
        }
        if (d.size() > 2 && !numbers(std::string_view(d).substr(0, d.size() - 2), 1, 53, true)) {
          ok = false;
          break;
        }
      }
    } else if (key.starts_with("X-")) {
      ok = true;  // a private part: kept, not read
    }
    if (!ok) return false;
  }
  return freq;
}

// Splits at delimiters outside double quotes. The quotes stay in the pieces, so a piece is as long
// as its source text, which the line parser needs to find where the value begins. There is at
// least one piece, even for empty text, so callers may read element 0. After an unclosed quote
// nothing more is split.
std::vector<std::string> split_unquoted(std::string_view text, char delimiter) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == delimiter && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(std::move(cur));
  return out;
}

// The name is upper-cased so that lookups such as "TZID" match however it was written; the value
// keeps its case. A segment without '=' gives none.
std::optional<std::pair<std::string, std::string>> parse_ics_parameter(std::string_view segment) {
  const std::size_t eq = segment.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = segment.substr(eq + 1);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::pair{ascii_upper(segment.substr(0, eq)), std::string(value)};
}

// The value of the first such property with its backslash escapes undone; a missing property and
// an empty one both give an empty string.
std::string ics_property_text(const std::vector<IcsProperty>& props, std::string_view name) {
  const IcsProperty* p = first(props, name);
  if (!p) return {};
  std::string out;
  const std::string& v = p->value;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Both characters are consumed at once, so an escaped backslash followed by n stays a
    // backslash and an n, not a line break. A lone backslash at the end is kept as it is.
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char n = v[++i];
      out.push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::string normalize_calendar_address(std::string_view text) {
  std::string_view t = uicore::trim_unicode(text);
  if (t.starts_with("mailto:") || t.starts_with("MAILTO:")) t.remove_prefix(7);
  return ascii_lower(t);
}

std::optional<UtcSeconds> zone_local_to_utc(const std::string& zone, std::int64_t local_seconds) {
  const date::time_zone* tz = nullptr;
  try {
    // Throws when the zone database has no such name, which is taken as no answer.
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The zone found must bear the very name asked for; a link that leads to a zone of another name
  // gives none.
  if (!tz || tz->name() != zone) return std::nullopt;
  const date::local_seconds local{std::chrono::seconds(local_seconds)};
  const date::local_info info = tz->get_info(local);
  // Refuses local times that clocks skip in spring as well as those that occur twice in autumn,
  // since neither names a single UTC time.
  if (info.result != date::local_info::unique) return std::nullopt;
  // The offset is seconds east of UTC, so it is subtracted: 09:00 at an offset of 7200 is 07:00
  // UTC.
  return local_seconds - info.first.offset.count();
}

std::optional<UtcSeconds> parse_ics_datetime(const IcsProperty& p) {
  auto vp = p.parameters.find("VALUE");
  if ((vp != p.parameters.end() && iequals(vp->second, "DATE")) || p.value.size() == 8) {
    const auto d = parse_date8(p.value);
    if (!d) return std::nullopt;
    // A date becomes its midnight on the UTC scale with no zone applied, even if a TZID is
    // present.
    return *d * kSecondsPerDay;
  }
  // A trailing Z means the wall clock already is UTC, so any TZID is ignored.
  if (p.value.ends_with('Z')) return parse_local15(std::string_view(p.value).substr(0, p.value.size() - 1));
  const auto local = parse_local15(p.value);
  if (!local) return std::nullopt;
  auto tz = p.parameters.find("TZID");
  // Without a zone the time is floating and has no UTC equivalent.
  if (tz == p.parameters.end()) return std::nullopt;
  return zone_local_to_utc(tz->second, *local);
}

// Digits gather in number until a unit letter adds them to the total: P1DT2H gives 86400 + 7200 =
// 93600. Weeks and days count only before the T, and hours, minutes and seconds only after it. A
// leading sign is refused, because the first character must be P.
std::optional<std::int64_t> parse_ics_duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return std::nullopt;
  std::int64_t total = 0, number = 0;
  bool pending = false, time_part = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Tested before the multiplication, since signed overflow would be undefined; the two tests
      // after the unit is chosen guard the product and the sum in the same way.
      if (number > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
      number = number * 10 + (c - '0');
      pending = true;
      continue;
    }
    if (c == 'T' && !pending) {
      time_part = true;
      continue;
    }
    if (!pending) return std::nullopt;
    std::int64_t unit = 0;
    if (!time_part && c == 'W') unit = 604800;
    else if (!time_part && c == 'D') unit = 86400;
    else if (time_part && c == 'H') unit = 3600;
    else if (time_part && c == 'M') unit = 60;
    else if (time_part && c == 'S') unit = 1;
    else return std::nullopt;
    if (number > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
    if (total > std::numeric_limits<std::int64_t>::max() - number * unit) return std::nullopt;
    total += number * unit;
    number = 0;
    pending = false;
  }
  // Refuses digits left without a unit, as in "P5", and a total of zero, as in "PT".
  if (pending || total < 1 || total > 9'223'372'036'854'775LL) return std::nullopt;
  return total;
}

std::expected<std::vector<CalendarEntry>, std::string> parse_ics_attachment(std::span<const std::uint8_t> bytes,
                                                                            const std::string& calendar,
                                                                            std::uint32_t source_node,
                                                                            const std::string& sender) {
  if (bytes.size() > kIcsMaxBytes) return std::unexpected(std::string("Calendar attachment exceeds 4 MB reading limit"));
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // In valid UTF-8 the separators used below do not occur inside a multi-byte character, so
  // splitting by bytes cannot cut one.
  if (!platform::is_valid_utf8(raw)) return std::unexpected(std::string("Calendar attachment is not valid UTF-8"));
  while (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // CRLF and a lone CR both become one LF, the only line end the next loop looks for.
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  // Unfolded lines.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    // A line that starts with a space or tab continues the one before; just that one character is
    // removed. With no line before it, it is dropped.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!lines.empty()) lines.back().append(line.substr(1));
      continue;
    }
    lines.emplace_back(line);
  }

  // 0 outside an event, 1 directly inside one, higher in a component nested in the event, such as
  // an alarm.
  int depth = 0;
  std::vector<IcsProperty> event;
  std::string method;
  std::vector<CalendarEntry> entries;
  for (const std::string& line : lines) {
    std::vector<std::string> parts = split_unquoted(line, ':');
    if (parts.size() < 2) continue;
    const std::string& head = parts[0];
    IcsProperty p;
    // Taken from the whole line rather than from parts[1], because a value may itself hold colons,
    // as in a mailto address.
    p.value = line.substr(head.size() + 1);
    std::vector<std::string> np = split_unquoted(head, ';');
    p.name = ascii_upper(np[0]);
    for (std::size_t i = 1; i < np.size(); ++i)
      if (auto kv = parse_ics_parameter(np[i])) p.parameters[kv->first] = std::move(kv->second);
    if (p.name == "BEGIN") {
      if (iequals(p.value, "VEVENT")) {
        event.clear();
        // Set to 1 rather than raised, so a VEVENT that opens inside another discards what had
        // been collected and starts afresh.
        depth = 1;
      } else if (depth > 0) {
        ++depth;
      }
    } else if (p.name == "END") {
      // The first test keeps the END of an outer component, such as VCALENDAR, from taking depth
      // below 0.
      if (depth > 0 && --depth == 0) {
        entries.push_back(build_entry(event, method, calendar, source_node, sender));
        event.clear();
        // Tested after the entry is added, so exactly kIcsMaxEvents events pass and one more fails
        // the whole attachment.
        if (entries.size() > kIcsMaxEvents)
          return std::unexpected(std::string("Calendar attachment exceeds 10,000 event limit"));
      }
    } else if (p.name == "METHOD" && depth == 0) {
      method = ascii_upper(p.value);
    } else if (depth == 1) {
      event.push_back(std::move(p));
    }
  }
  // An event still open at the end of the text fails the attachment, including the events already
  // read.
  if (depth != 0) return std::unexpected(std::string("Calendar attachment contains an incomplete event"));
  return entries;
}

}  // namespace halvoren::calendar
