#pragma once
// Appointment items of a PST or OST calendar folder: the named properties
// of PSETID_Appointment and PSETID_Meeting resolved once per archive, and
// one item's properties turned into a calendar entry.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/mapi/named_properties.hpp"
#include "src/bodies/properties.hpp"
#include "src/calendar/entry.hpp"

namespace halvoren::calendar {

struct CalendarNamedProperties {
  std::map<std::uint32_t, std::uint16_t> appointment_props;  // LID -> property id
  std::optional<std::uint16_t> global_object_id_prop;
};

inline constexpr mapi::StoredGuid kPsetidAppointment = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr mapi::StoredGuid kPsetidMeeting = {0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10,
                                                    0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05};

// LIDs within PSETID_Appointment.
namespace lid {
inline constexpr std::uint32_t kAppointmentSequence = 0x8201;
inline constexpr std::uint32_t kBusyStatus = 0x8205;
inline constexpr std::uint32_t kLocation = 0x8208;
inline constexpr std::uint32_t kStartWhole = 0x820D;
inline constexpr std::uint32_t kEndWhole = 0x820E;
inline constexpr std::uint32_t kSubType = 0x8215;
inline constexpr std::uint32_t kAppointmentRecur = 0x8216;
inline constexpr std::uint32_t kStateFlags = 0x8217;
inline constexpr std::uint32_t kResponseStatus = 0x8218;
inline constexpr std::uint32_t kRecurring = 0x8223;
inline constexpr std::uint32_t kTimeZoneDefinitionStartDisplay = 0x825E;
inline constexpr std::uint32_t kGlobalObjectId = 0x0003;  // PSETID_Meeting
}  // namespace lid

// The store's names resolved; at most one issue line (translated).
struct ResolvedNames {
  CalendarNamedProperties names;
  std::optional<std::string> issue;
};
ResolvedNames resolve_calendar_named_properties(
    const std::expected<mapi::NamedPropertyNames, mapi::NamedPropertyNamesError>& map);
CalendarNamedProperties resolve_names(const mapi::NamedPropertyNames& names);

struct AppointmentRow {
  std::uint32_t node_id = 0;
  std::string subject;
};

CalendarEntry read_appointment_entry(const bodies::MessagePropertySource& props, const CalendarNamedProperties& names,
                                     const AppointmentRow& row, const std::string& folder_path,
                                     std::vector<std::string> attachment_names, bool sent_by_owner);

// The UTC offset (seconds east) under which `start` is a local midnight in
// the zone a PidLidAppointmentTimeZoneDefinitionStartDisplay value stores
// (its standard or its daylight bias, of the rule in force in the start's
// year); none when the value is malformed or neither bias gives a midnight.
std::optional<std::int32_t> stored_zone_midnight_offset(const std::vector<std::uint8_t>& tzdefinition,
                                                         UtcSeconds start);

// The uid text of a PidLidGlobalObjectId value.
std::string global_object_id_text(const std::vector<std::uint8_t>& bytes);

// Eight upper-case hexadecimal digits.
std::string node_hex(std::uint32_t node);

}  // namespace halvoren::calendar
