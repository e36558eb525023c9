#pragma once
// What the raw MAPI property explorer draws inside its window: the header
// with the message's label and "Close", the filter bar with the count and
// "Copy all", the table of rows (only those in view painted), the arrow
// keys stepping through them, and the detail panel of the selected row.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/features/mapi_explorer/core/property_rows.hpp"

namespace halvoren::mapi_explorer {

struct ExplorerIntents {
  bool close = false;
  std::optional<std::string> copy;  // "Copy all" or "Copy value" chose this text
};

ExplorerIntents show_mapi_explorer(const ui::ThemePalette& p, const std::string& label, std::string& filter,
                                   const std::vector<PropertyRow>& rows, std::optional<std::uint16_t>& selected);

// The text fitted to `max_width` on one line: white space collapsed, cut
// with "…" (at most the first 400 characters are tried).
std::string fit_text_to_width(std::string_view text, float size, bool monospace, float max_width);

}  // namespace halvoren::mapi_explorer
