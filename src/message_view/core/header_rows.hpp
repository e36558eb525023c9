#pragma once
// What the Headers tab shows of a parsed header block, without drawing:
// the card text and tone of each gateway verdict, the received time and the
// delay of each hop of the delivery path, and the key header rows.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/mail_headers/transport.hpp"

namespace halvoren::reading_pane {

enum class Tone : std::uint8_t { Neutral, Success, Warning, Danger };

struct VerdictCard {
  std::string text;  // "PASS", "NOT RECORDED" (translated) or the word upper-cased
  Tone tone = Tone::Neutral;
};
VerdictCard verdict_card(const mail_headers::MethodVerdict& v);

struct HopCells {
  std::string received;  // "%Y-%m-%d %H:%M:%S" UTC, or "unreadable"
  std::string delay;     // empty for the first dated hop and undated ones
  bool delay_warns = false;  // clock skew, or more than an hour
};
// One entry per hop, in order; the delay is measured from the last earlier dated hop.
std::vector<HopCells> hop_cells(const std::vector<mail_headers::TransportHop>& hops);

// The key header rows: (label, value), the first ten labels translated.
std::vector<std::pair<std::string, std::string>> key_header_rows(const mail_headers::HeaderSummary& s);

// The first field of a name (ASCII case ignored), empty when absent.
std::string first_field(const mail_headers::HeaderSummary& s, std::string_view name);

}  // namespace halvoren::reading_pane
