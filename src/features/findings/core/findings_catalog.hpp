#pragma once
// The Findings window without a window: the cards of a frame (from the
// registered card specs only, so the hub holds no count of its own), the
// card's value text and geometry, the sections and separators to draw, and
// how the requests of one frame (card choices and the close) are applied.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/feature_registry.hpp"
#include "src/shell/window_keys.hpp"

namespace halvoren::findings {

inline constexpr const char* kFindingsWindowKey = shell::kFindingsWindowKey;
inline constexpr int kFindingsEscapeRow = 13;

// "Open" for 0, "1 result", "{n} results": the same in every language.
std::string findings_value_text(std::uint64_t n);

// ---- one card (points) ----
inline constexpr float kCardHeightWithSubtitle = 76, kCardHeightPlain = 58;
inline constexpr float kCardGapAfter = 5;
inline constexpr float kCardTextInset = 18;      // title and subtitle from the card's left edge
inline constexpr float kPillOuter = 120, kPillInner = 10, kPillHeight = 18;  // from the right edge
inline constexpr float kTextToPill = 12;         // room kept before the pill
inline constexpr float kTextFloor = 60;          // the narrowest a title or subtitle gets
inline constexpr float kTitleSize = 14, kSubtitleSize = 10.5f, kValueSize = 10;
inline constexpr float kTitleLineWithSubtitle = 23, kSubtitleLine = 48;  // from the card's top

float findings_card_height(bool has_subtitle);
struct CardLayout {
  float text_left = 0;
  float text_width = 0;  // to kTextToPill before the pill, at least kTextFloor
  float pill_left = 0, pill_right = 0;
};
CardLayout findings_card_layout(float card_left, float card_right);
// A title or subtitle cut to `width` at `font_size` (width at least the floor).
std::string findings_card_line(std::string_view text, float width, float font_size);

// ---- the cards of a frame ----
struct CatalogCard {
  std::size_t spec = 0;   // index in the registry's findings_cards()
  std::size_t index = 0;  // the card's index in its spec's list of this frame
  shell::FindingsCard card;
};
struct CatalogSection {
  std::size_t section = 0;  // index in kFindingsSections
  bool separator_before = false;
  std::vector<CatalogCard> cards;
};
// The drawn sections in order: a section without cards is left out; the
// separator after FIND IN ARCHIVE and the one before DATA RECOVERY are
// drawn only between two drawn sections (one line where both would meet).
std::vector<CatalogSection> findings_catalog(const std::vector<shell::FindingsCardSpec>& specs,
                                             const shell::AppState& state);
// Whether a separator stands between drawn sections `earlier` < `later`.
bool findings_separator_between(std::size_t earlier, std::size_t later);

// ---- the requests of a frame ----
struct FindingsRequest {
  bool close = false;     // the header's Close
  std::size_t spec = 0;   // otherwise: the chosen card
  std::size_t index = 0;
};
// The requests in the order they run: R-IRI Search (ACROSS ARCHIVES),
// threats and media (THREATS & MEDIA), the close, Find in Archive and its
// recent searches, the sensitive-data scan, data recovery.
std::vector<FindingsRequest> order_findings_requests(std::vector<FindingsRequest> requests,
                                                     const std::vector<shell::FindingsCardSpec>& specs);
// Runs them: each card's `open`, and every request (the close too) clears
// `hub_open`. Returns the window keys to bring to the front, in order.
std::vector<std::string> apply_findings_requests(const std::vector<FindingsRequest>& requests,
                                                 const std::vector<shell::FindingsCardSpec>& specs,
                                                 shell::FrameContext& ctx, bool& hub_open);

// ---- the rail entry ----
// FINDINGS after MARKED: enabled and badged by findings_total() above 0,
// Ctrl+D (which opens the window while the entry is drawn disabled).
inline constexpr int kFindingsRailOrder = 130;
inline constexpr int kFindingsCommandOrder = 13;
shell::RailEntrySpec findings_rail_entry(std::function<void(shell::FrameContext&)> activate);

// The hub's state for the run.
struct FindingsHub {
  bool open = false;
  // Windows chosen last frame, raised once more after they were drawn (a
  // window opened by the choice exists only from the next frame on).
  std::vector<std::string> raise_next_frame;
};
// The FINDINGS entry (its command opens the hub and raises it through
// `raise`) and the Escape row, when at least one card spec is registered;
// with none, nothing is added and false is returned: a hub with nothing to
// show is not offered. Called after every tool registered its cards.
bool register_findings_commands(shell::FeatureRegistry& registry, FindingsHub& hub,
                                std::function<void(const std::string& window_key)> raise);

}  // namespace halvoren::findings
