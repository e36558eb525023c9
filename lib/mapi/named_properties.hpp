#pragma once
// A store's named-property map as plain values: its NAMEID records in
// stream order and its GUID stream, for readers that resolve named
// properties (the calendar's appointment fields) without the store layer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::mapi {

// 16 bytes as stored in the map's GUID stream (Data1..Data3 little-endian).
using StoredGuid = std::array<std::uint8_t, 16>;

struct NamedPropertyRecord {
  bool is_string = false;
  std::uint32_t lid = 0;                    // the LID of a numbered name
  std::optional<std::size_t> guid_index;    // an index into the GUID stream; none: PS_MAPI, PS_PUBLIC_STRINGS or none
  std::uint16_t prop_id = 0;                // 0x8000 plus the record's property index
  std::uint8_t well_known = 0;              // without a GUID index: 1 PS_MAPI, 2 PS_PUBLIC_STRINGS, 0 none
  std::optional<std::string> name;          // a string name, when the string stream holds it
};

struct NamedPropertyNames {
  std::vector<NamedPropertyRecord> records;
  std::vector<StoredGuid> guids;  // empty when the GUID stream did not read
};

// Why the names are not there: the map itself did not open, or its entry
// stream did not read.
struct NamedPropertyNamesError {
  bool map_unavailable = true;
  std::string text;
};

}  // namespace halvoren::mapi
