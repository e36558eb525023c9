#pragma once
// The rows of the raw MAPI property explorer: one row per property a
// message's property context stores, with its id, its name (from the table
// of known tags; a named property's GUID and name or id from the store's
// name-to-id map; else the id itself), a short type name and a display text
// of the stored value; the filter test, the tab-separated
// copy of the shown rows, and the explorer's state. Read-only: every value
// text is built from the bytes the archive holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mapi/named_properties.hpp"
#include "pst/ltp/property_value.hpp"

namespace halvoren::mapi_explorer {

struct PropertyRow {
  std::string value_text;     // may hold line breaks
  std::string tag_name;       // the known tag's name, a named property's label, else "0xNNNN"
  std::string_view type_name; // "Int32", "Bool", "String8", "String", "Time (FILETIME)", "Binary", "Int16", ...
  std::uint16_t property_id = 0;
};

struct KnownTag {
  std::uint16_t id;
  std::string_view name;
};
// The 120 tags named, in ascending id order.
const std::vector<KnownTag>& known_property_tags();

// The rows of every stored property of a message, by ascending id.
// `codepage`: the one 8-bit text of the message is read with (none:
// Windows-1252). `names`: the store's name-to-id map, for the labels of
// named properties (0x8000 and up); without it they are labelled by id.
std::vector<PropertyRow> mapi_property_rows(const ltp::PropertyMap& props, std::optional<std::uint32_t> codepage,
                                            const mapi::NamedPropertyNames* names = nullptr);
// A named property's label: its property set's GUID ("PS_MAPI",
// "PS_PUBLIC_STRINGS" or "{xxxxxxxx-...}") and its name in quotes or its
// numeric id ("0x8233"); "0xNNNN" when the map has no record of it.
std::string named_property_label(const mapi::NamedPropertyNames& names, std::uint16_t id);

// Value texts.
std::string int32_text(std::int32_t v);
std::string filetime_text(std::int64_t v);  // fall-back texts translated
std::string hex_dump(const std::vector<std::uint8_t>& bytes);

// The filter key: trimmed, A-Z lower-cased.
std::string filter_key(std::string_view filter);
bool property_row_matches(std::string_view key, const PropertyRow& row);
// "0x0037\tPR_SUBJECT\tString\tvalue" lines joined with "\n".
std::string copy_all_text(const std::vector<const PropertyRow*>& rows);
std::string id_text(std::uint16_t id);  // "0x0037"
// Lines as usually counted: a final line feed does not start another.
std::size_t line_count(std::string_view text);

}  // namespace halvoren::mapi_explorer
