#pragma once
// The Diagnostics window's table for a store of the 4 KB page layout: the
// counts taken straight from the node B-tree and the folder contents
// tables (modern_ost_counts), in five sections. Counts are plain decimal
// integers; sizes go through format_byte_size.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::browser {

struct CountsRow {
  std::string label;        // a translation key, unless `label_is_key` is false
  bool label_is_key = true;  // the per-type rows are shown as they are
  std::string value;
  bool highlight = false;   // drawn in the accent colour
};
struct CountsSection {
  std::string_view heading;  // a translation key
  std::vector<CountsRow> rows;
};

std::vector<CountsSection> nbt_counts_sections(const modern_ost::ModernOstCounts& counts);
// The name of a 5-bit node type ("NORMAL_MESSAGE", "OTHER", ...).
std::string_view node_type_name(std::uint8_t type);

}  // namespace halvoren::browser
