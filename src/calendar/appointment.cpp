#include "src/calendar/appointment.hpp"

#include <cstdio>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::calendar {

namespace prop = mapi::prop;
using bodies::MessagePropertyKind;

CalendarNamedProperties resolve_names(const mapi::NamedPropertyNames& names) {
  CalendarNamedProperties out;
  for (const auto& r : names.records) {
    if (r.is_string || !r.guid_index || *r.guid_index >= names.guids.size()) continue;
    const mapi::StoredGuid& g = names.guids[*r.guid_index];
    if (g == kPsetidMeeting && r.lid == lid::kGlobalObjectId) {
      out.global_object_id_prop = r.prop_id;
    } else if (g == kPsetidAppointment) {
      out.appointment_props[r.lid] = r.prop_id;
    }
  }
  return out;
}

ResolvedNames resolve_calendar_named_properties(
    const std::expected<mapi::NamedPropertyNames, mapi::NamedPropertyNamesError>& map) {
  ResolvedNames out;
  if (!map) {
    out.issue = uicore::translate_fill(map.error().map_unavailable
                                           ? uicore::translatable("Calendar property map unavailable: {e}")
                                           : uicore::translatable("Calendar property map: {e}"),
                                       {{"e", map.error().text}});
    return out;
  }
  out.names = resolve_names(*map);
  return out;
}

std::string node_hex(std::uint32_t node) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", node);
  return buf;
}

std::string global_object_id_text(const std::vector<std::uint8_t>& b) {
  if (b.size() <= 39) return {};
  if (b.size() >= 52 && std::string(b.begin() + 40, b.begin() + 48) == "vCal-Uid") {
    const std::uint32_t version = b[48] | (b[49] << 8) | (b[50] << 16) | (static_cast<std::uint32_t>(b[51]) << 24);
    if (version == 1) {
      std::string s(b.begin() + 52, b.end());
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return platform::sanitize_utf8(s);
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::int32_t> stored_zone_midnight_offset(const std::vector<std::uint8_t>& b, UtcSeconds start) {
  // TZDEFINITION: version 2.1, header size, reserved, key name (UTF-16,
  // counted), rule count, then 66-byte TZRULEs, each with its year and its
  // biases (minutes west of UTC).
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8)); };
  const auto i32 = [&](std::size_t at) {
    return static_cast<std::int32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                     (static_cast<std::uint32_t>(b[at + 3]) << 24));
  };
  // The header size counts the reserved word, the key name and the rule
  // count, which ends it.
  if (b.size() < 4 || b[0] != 2) return std::nullopt;
  const std::size_t header = u16(2);
  if (header < 6 || 4 + header > b.size()) return std::nullopt;
  const std::size_t rules_at = 4 + header;
  const std::size_t count = u16(rules_at - 2);
  constexpr std::size_t kRule = 66;
  if (count == 0 || rules_at + count * kRule > b.size()) return std::nullopt;
  const std::int64_t year = civil_from_days(day_of(start)).year;
  std::size_t rule = rules_at;  // the first, unless a later one is in force
  for (std::size_t i = 1; i < count; ++i) {
    const std::size_t at = rules_at + i * kRule;
    if (static_cast<std::int64_t>(u16(at + 6)) <= year) rule = at;
  }
  const std::int64_t bias = i32(rule + 22);
  for (const std::int64_t extra : {static_cast<std::int64_t>(i32(rule + 26)), static_cast<std::int64_t>(i32(rule + 30))}) {
    const std::int64_t minutes = bias + extra;
    if (minutes < -24 * 60 || minutes > 24 * 60) continue;
    const std::int64_t offset = -minutes * 60;
    if (second_of_day(start + offset) == 0) return static_cast<std::int32_t>(offset);
  }
  return std::nullopt;
}

namespace {

const bodies::MessageProperty* named(const bodies::MessagePropertySource& p, const CalendarNamedProperties& n,
                                     std::uint32_t l) {
  auto it = n.appointment_props.find(l);
  return it == n.appointment_props.end() ? nullptr : p.find(it->second);
}

std::optional<UtcSeconds> time_of(const bodies::MessageProperty* v) {
  if (!v || v->kind != MessagePropertyKind::Time) return std::nullopt;
  return filetime_seconds(v->integer);
}

std::optional<std::int32_t> int_of(const bodies::MessageProperty* v) {
  if (!v || v->kind != MessagePropertyKind::Integer32) return std::nullopt;
  return static_cast<std::int32_t>(v->integer);
}

std::optional<bool> bool_of(const bodies::MessageProperty* v) {
  if (!v || v->kind != MessagePropertyKind::Boolean) return std::nullopt;
  return v->integer != 0;
}

std::string text_of(const bodies::MessageProperty* v) {
  return v && v->kind == MessagePropertyKind::Text ? v->text : std::string();
}

}  // namespace

CalendarEntry read_appointment_entry(const bodies::MessagePropertySource& p, const CalendarNamedProperties& n,
                                     const AppointmentRow& row, const std::string& folder_path,
                                     std::vector<std::string> attachment_names, bool sent_by_owner) {
  CalendarEntry e;
  e.title = row.subject;
  e.calendar = folder_path;
  e.start = time_of(named(p, n, lid::kStartWhole));
  if (!e.start) e.start = time_of(p.find(prop::kStartDate));
  e.end = time_of(named(p, n, lid::kEndWhole));
  if (!e.end) e.end = time_of(p.find(prop::kEndDate));
  e.location = text_of(named(p, n, lid::kLocation));
  e.organizer = text_of(p.find(prop::kSentRepresentingSmtpAddress));
  if (e.organizer.empty()) e.organizer = text_of(p.find(prop::kSentRepresentingName));
  e.attendees = text_of(p.find(prop::kDisplayTo));
  e.description = text_of(p.find(prop::kBody));
  if (n.global_object_id_prop)
    if (const auto* v = p.find(*n.global_object_id_prop); v && v->kind == MessagePropertyKind::Bytes)
      e.uid = global_object_id_text(v->bytes);
  e.show_as = int_of(named(p, n, lid::kBusyStatus)).value_or(-1);
  e.response = int_of(named(p, n, lid::kResponseStatus)).value_or(-1);
  e.sequence = int_of(named(p, n, lid::kAppointmentSequence)).value_or(-1);
  e.all_day = bool_of(named(p, n, lid::kSubType)).value_or(false);
  if (const auto* z = named(p, n, lid::kTimeZoneDefinitionStartDisplay); z && z->kind == MessagePropertyKind::Bytes) {
    e.stored_zone = z->bytes;
    if (e.all_day && e.start) e.zone_offset = stored_zone_midnight_offset(z->bytes, *e.start);
  }
  e.recurring = bool_of(named(p, n, lid::kRecurring)).value_or(false) || named(p, n, lid::kAppointmentRecur) != nullptr;
  const auto flags = int_of(named(p, n, lid::kStateFlags));
  e.cancelled = flags && *flags >= 0 && (*flags & 0x4) != 0;
  e.marked_private = int_of(p.find(prop::kSensitivity)) == 2;
  e.sent_by_owner = sent_by_owner;
  e.source_node = row.node_id;
  e.source_notes.push_back(
      uicore::translate_fill("Calendar item {p0} · {p1}", {{"p0", node_hex(row.node_id)}, {"p1", folder_path}}));
  e.attachments = std::move(attachment_names);
  return e;
}

}  // namespace halvoren::calendar
