/*
 * Builds the findings hub's list of cards and carries out what was clicked on it. Card specs and
 * the app state go into findings_catalog, which yields sections of cards, each tagged with its
 * spec and its place in that spec's list. Those two numbers come back in a FindingsRequest, so the
 * specs must be the same list, in the same order, when the requests are applied. Registration ties
 * the hub's open flag to a rail entry and an Escape row.
 */
#include "src/features/findings/core/findings_catalog.hpp"

#include <algorithm>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::findings {

// A count of zero reads as an invitation to open the card rather than as "0 results".
std::string findings_value_text(std::uint64_t n) {
  if (n == 0) return "Open";
  if (n == 1) return "1 result";
  return std::to_string(n) + " results";
}

float findings_card_height(bool has_subtitle) { return has_subtitle ? kCardHeightWithSubtitle : kCardHeightPlain; }

// Works inward from both edges: the pill is placed from the right, and the text gets what is left
// between its inset and the gap before the pill. On a very narrow card the width stops at
// kTextFloor, so it is never zero or negative.
CardLayout findings_card_layout(float card_left, float card_right) {
  CardLayout l;
  l.text_left = card_left + kCardTextInset;
  l.pill_left = card_right - kPillOuter;
  l.pill_right = card_right - kPillInner;
  l.text_width = std::max(kTextFloor, l.pill_left - kTextToPill - l.text_left);
  return l;
}

// Applies the same floor as the layout, so a caller passing a tiny or negative width still gets a
// usable line.
std::string findings_card_line(std::string_view text, float width, float font_size) {
  return uicore::elide_to_width_padded(text, std::max(kTextFloor, width), font_size);
}

namespace {
// Sections a separator follows: FIND IN ARCHIVE (0) and SENSITIVE
// INFORMATION (3), the one before DATA RECOVERY.
constexpr std::size_t kSeparatorAfter[] = {0, 3};

// The place of a section's requests in a frame; the close runs at 2.
int section_request_rank(std::size_t section) {
  switch (section) {
    case 1: return 0;  // ACROSS ARCHIVES
    case 2: return 1;  // THREATS & MEDIA
    case 0: return 3;  // FIND IN ARCHIVE
    case 3: return 4;  // SENSITIVE INFORMATION
    default: return 5;  // DATA RECOVERY
  }
}
constexpr int kCloseRank = 2;
}  // namespace

// True when a marked section lies at or after the earlier one and before the later one, so the
// separator survives empty sections in between. From 1 to 4 it is drawn, since 1 <= 3 < 4; from 1
// to 3 it is not, since 3 < 3 fails.
bool findings_separator_between(std::size_t earlier, std::size_t later) {
  return std::any_of(std::begin(kSeparatorAfter), std::end(kSeparatorAfter),
                     [&](std::size_t s) { return earlier <= s && s < later; });
}

std::vector<CatalogSection> findings_catalog(const std::vector<shell::FindingsCardSpec>& specs,
                                             const shell::AppState& state) {
  std::vector<CatalogSection> out;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto section = shell::findings_section_index(specs[i].section);
    // Specs with an unknown section name or no card callback are left out, as are those that
    // return no cards, so no section appears empty.
    if (!section || !specs[i].cards) continue;
    std::vector<shell::FindingsCard> cards = specs[i].cards(state);
    if (cards.empty()) continue;
    // Compares with the last section only, so specs of one section must stand next to each other;
    // otherwise its heading would appear twice.
    if (out.empty() || out.back().section != *section) {
      CatalogSection s;
      s.section = *section;
      // Must run before the push below, while out.back() is still the previous section. The first
      // section shown gets no separator.
      s.separator_before = !out.empty() && findings_separator_between(out.back().section, *section);
      out.push_back(std::move(s));
    }
    // Uses the index in the full spec list, skipped specs included, because requests look the spec
    // up by it.
    for (std::size_t c = 0; c < cards.size(); ++c) out.back().cards.push_back({i, c, std::move(cards[c])});
  }
  return out;
}

// Sorts by section rank, with the close between ranks 1 and 3. Clicks on section 0, the close and
// section 1 come out as section 1, the close, section 0.
std::vector<FindingsRequest> order_findings_requests(std::vector<FindingsRequest> requests,
                                                     const std::vector<shell::FindingsCardSpec>& specs) {
  auto rank = [&](const FindingsRequest& r) -> int {
    // Tested before specs is indexed below, so an out-of-range spec never reaches the lookup.
    if (r.close || r.spec >= specs.size()) return kCloseRank;
    const auto s = shell::findings_section_index(specs[r.spec].section);
    return section_request_rank(s.value_or(shell::kFindingsSectionCount));
  };
  // Inside a section the specs are in their order already, and a spec's
  // cards in list order (the current search before the recent ones).
  std::stable_sort(requests.begin(), requests.end(), [&](const FindingsRequest& a, const FindingsRequest& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb || a.close || b.close) return ra < rb;
    return a.spec != b.spec ? a.spec < b.spec : a.index < b.index;
  });
  return requests;
}

std::vector<std::string> apply_findings_requests(const std::vector<FindingsRequest>& requests,
                                                 const std::vector<shell::FindingsCardSpec>& specs,
                                                 shell::FrameContext& ctx, bool& hub_open) {
  std::vector<std::string> focus;
  for (const FindingsRequest& r : order_findings_requests(requests, specs)) {
    // Any request closes the hub, a card click as much as an explicit close; an empty list leaves
    // it as it was.
    hub_open = false;
    if (r.close || r.spec >= specs.size()) continue;
    const shell::FindingsCardSpec& spec = specs[r.spec];
    if (spec.open) spec.open(ctx, r.index);
    // Keys are collected in the order the requests ran, and a key appears again if two requests
    // share a window.
    if (!spec.window_key.empty()) focus.push_back(spec.window_key);
  }
  return focus;
}

shell::RailEntrySpec findings_rail_entry(std::function<void(shell::FrameContext&)> activate) {
  shell::RailEntrySpec e;
  e.id = "findings";
  e.label = std::string(uicore::translatable("FINDINGS"));
  e.icon = 0xE4E0;
  e.order = kFindingsRailOrder;
  e.command_order = kFindingsCommandOrder;
  e.shortcut = shell::Shortcut{'d', false};
  e.shortcut_help = std::string(uicore::translatable("Findings."));
  // Enabled state, badge and hover text all depend on the same total, so at zero the entry is
  // disabled, has no badge and explains how to get results.
  e.enabled = [](const shell::RailStatus& s) { return s.findings_total() > 0; };
  e.badge = [](const shell::RailStatus& s) -> std::optional<std::uint32_t> {
    if (s.findings_total() == 0) return std::nullopt;
    return s.findings_total();
  };
  e.hover = [](const shell::RailStatus& s) {
    return std::string(s.findings_total() > 0
                           ? uicore::translatable("Open the findings catalog: every search hit + scan match "
                                                  "accumulated this session. Pick any to jump back to its modal.")
                           : uicore::translatable(
                                 "Run Find-in-Archive or Sens-Data Scan; their results will be accessible here."));
  };
  e.activate = std::move(activate);
  return e;
}

bool register_findings_commands(shell::FeatureRegistry& registry, FindingsHub& hub,
                                std::function<void(const std::string& window_key)> raise) {
  // Card specs must be registered before this call; with none, nothing is added and the result is
  // false.
  if (registry.findings_cards().empty()) return false;
  // The hub is captured by reference here and in the Escape row, so it must outlive these
  // callbacks. Activating sets the flag rather than toggling it, so a second activation keeps the
  // hub open and raises its window again.
  registry.add_rail_entry(findings_rail_entry([&hub, raise](shell::FrameContext&) {
    hub.open = true;
    if (raise) raise(kFindingsWindowKey);
  }));
  registry.add_escape_row({kFindingsEscapeRow, "findings", [&hub](const shell::AppState&) { return hub.open; },
                           [&hub](shell::AppState&) { hub.open = false; }});
  return true;
}

}  // namespace halvoren::findings
