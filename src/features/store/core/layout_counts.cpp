/*
 * Turns the raw counts of one store into rows that are ready to draw: numbers and sizes become
 * text here, and each row carries its own highlight flag. nbt_counts_sections builds five sections
 * in a fixed order from counts it only reads, and node_type_name supplies the labels of the last
 * one. Nothing is kept between calls.
 */
#include "src/features/store/core/layout_counts.hpp"

#include <fmt/format.h>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::browser {

namespace {
using uicore::translatable;

// Plain digits without grouping, so 12345 gives "12345" whatever the locale.
std::string n(std::uint64_t v) { return std::to_string(v); }
}  // namespace

// The type is the low five bits of a node id: 0x8042 & 0x1F is 0x02, a normal folder. Values
// without a case, such as 0x09 or 0x14, give "OTHER", so a caller never gets an empty name. The
// view points at a string literal and stays valid.
std::string_view node_type_name(std::uint8_t type) {
  switch (type) {
    case 0x00: return "HID";
    case 0x01: return "INTERNAL";
    case 0x02: return "NORMAL_FOLDER";
    case 0x03: return "SEARCH_FOLDER";
    case 0x04: return "NORMAL_MESSAGE";
    case 0x05: return "ATTACHMENT";
    case 0x06: return "SEARCH_UPDATE_QUEUE";
    case 0x07: return "SEARCH_CRITERIA_OBJECT";
    case 0x08: return "ASSOC_MESSAGE";
    case 0x0A: return "CONTENTS_TABLE_INDEX";
    case 0x0B: return "RECEIVE_FOLDER_TABLE";
    case 0x0C: return "OUTGOING_QUEUE_TABLE";
    case 0x0D: return "HIERARCHY_TABLE";
    case 0x0E: return "CONTENTS_TABLE";
    case 0x0F: return "ASSOC_CONTENTS_TABLE";
    case 0x10: return "SEARCH_CONTENTS_TABLE";
    case 0x11: return "ATTACHMENT_TABLE";
    case 0x12: return "RECIPIENT_TABLE";
    case 0x13: return "SEARCH_TABLE_INDEX";
    case 0x1F: return "LTP";
    default: return "OTHER";
  }
}

// The last field of each row is its highlight. It is fixed for most rows and computed for the two
// that signal trouble: pages_skipped of 0 shows a plain "0", while 3 shows a highlighted "3".
// Orphans work the same way.
std::vector<CountsSection> nbt_counts_sections(const modern_ost::ModernOstCounts& c) {
  const std::uint64_t orphans = c.orphan_message_ids.size();
  std::vector<CountsSection> out;
  out.push_back({translatable("FILE"),
                 {{std::string(translatable("File size")), true, uicore::format_byte_size(c.file_size), false},
                  {std::string(translatable("NBT entries (total)")), true, n(c.nbt_entries), false},
                  {std::string(translatable("BBT entries (total)")), true, n(c.bbt_entries), false},
                  {std::string(translatable("B-tree pages skipped (unreadable - enumeration PARTIAL if >0)")), true,
                   n(c.pages_skipped), c.pages_skipped > 0}}});
  out.push_back({translatable("MESSAGES"),
                 {{std::string(translatable("NORMAL_MESSAGE NIDs in NBT")), true, n(c.normal_messages), true},
                  {std::string(translatable("ASSOC_MESSAGE NIDs in NBT")), true, n(c.assoc_messages), false},
                  {std::string(translatable("Distinct message NIDs in folder contents")), true,
                   n(c.distinct_message_ids), false},
                  {std::string(translatable("Total contents-table rows (with dups)")), true, n(c.contents_rows), false},
                  {std::string(translatable("Orphan NORMAL_MESSAGE (in NBT, not in any folder)")), true, n(orphans),
                   orphans > 0}}});
  out.push_back({translatable("FOLDERS"),
                 {{std::string(translatable("Normal folders")), true, n(c.normal_folders), false},
                  {std::string(translatable("Search folders")), true, n(c.search_folders), false},
                  {std::string(translatable("Folders with a contents table")), true, n(c.folders_with_contents), false}}});
  out.push_back({translatable("ATTACHMENTS"),
                 {{std::string(translatable("Total attachments (NBT walk, NORMAL+ASSOC)")), true, n(c.attachments), true},
                  {std::string(translatable("Total attachment bytes (reported size)")), true,
                   uicore::format_byte_size(c.attachment_bytes), true}}});
  CountsSection by_type{translatable("NBT BY TYPE"), {}};
  // These labels are built at run time, for example "0x04 NORMAL_MESSAGE", so label_is_key is
  // false and they are shown untranslated. The hex value keeps two types apart that both read
  // "OTHER".
  for (const auto& [type, count] : c.nodes_by_type)
    by_type.rows.push_back({fmt::format("0x{:02X} {}", type, node_type_name(type)), false, n(count), false});
  out.push_back(std::move(by_type));
  return out;
}

}  // namespace halvoren::browser
