#pragma once
// The Findings page (drawing only): the page header with its Close, then
// the sections and cards of this frame in a scroll area. It reads the
// catalog it is given and returns what was chosen.
#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/ui/palette.hpp"
#include "src/features/findings/core/findings_catalog.hpp"

namespace halvoren::findings {

// One card at the cursor over the full width; true when clicked (or
// activated from the keyboard). `id` keeps it apart from the others.
bool result_set_card(const ui::ThemePalette& p, std::string_view title, std::string_view subtitle,
                     std::uint64_t value, std::string_view id);

// The page: the header's Close is a close request, a card a request for
// its spec and index.
std::vector<FindingsRequest> show_findings_page(const ui::ThemePalette& p, const std::vector<CatalogSection>& sections);

}  // namespace halvoren::findings
