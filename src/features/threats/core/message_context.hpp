#pragma once
// The MESSAGE CONTEXT of a finding: the finding's message read again from
// the evidence by its row id (never taken from the scan results), as label
// and value rows. The rows are built on a job ("threats", "Message
// context") with a source of its own, so the frame never reads evidence;
// a result for an older selection is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::threats {

inline constexpr std::string_view kContextJobName = "Message context";
// Bodies longer than this are cut, with a note of what was left out.
inline constexpr std::size_t kContextBodyLimit = 4000;
// A loose message's excerpt.
inline constexpr std::size_t kLooseExcerptLimit = 2000;

using ContextRows = std::vector<std::pair<std::string, std::string>>;

// The body to show and the (English) label of its kind.
struct ContextBody {
  std::string text;
  std::string label;
};
ContextBody message_body_text(const bodies::MessagePropertySource& props);
// The property as text; empty when missing or not a string.
std::string prop_text_or_empty(const bodies::MessagePropertySource& props, std::uint16_t id);

// The "Body ({})" value: the text, cut after 4,000 characters with the
// translated note, or "(no readable body)" when blank.
std::string context_body_value(std::string_view text);

// The rows of a store's message ("Subject", "From", "To", "Received" when
// the delivery time is stored, "Body ({kind})"); times in `zone`.
ContextRows store_context_rows(const reading_pane::MessageSource& m, std::string_view zone);
// The rows of a loose message ("Subject", "From", "To", "Body excerpt").
ContextRows loose_context_rows(const reading_pane::MessageSource& m);
// Opens row `node_id` of `source` without its attachment bytes and builds
// its rows; a message that does not open gives the one notice row (a
// store's) or "Message unavailable" with the reader's error (loose).
ContextRows read_context_rows(evidence::EvidenceSource& source, std::uint64_t node_id, std::string_view zone);

// The label as drawn: translated, except "To" and the "Body (" ... ")"
// frame around the translated kind.
std::string context_label_display(std::string_view label);
// The value as drawn: the fixed notices translated, evidence as it is.
std::string context_value_display(std::string_view value);

struct ContextReady {
  std::size_t finding = 0;     // the selection it was built for
  std::uint64_t request = 0;   // the request's number (older ones are dropped)
  std::optional<ContextRows> rows;  // none: the source did not open
};

struct ContextRequest {
  evidence::SourceOpener opener;
  std::uint64_t generation = 0;
  std::size_t finding = 0;
  std::uint64_t request = 0;
  std::uint64_t node_id = 0;
};

platform::Job<ContextReady> start_message_context(shell::JobBoard& board, ContextRequest rq,
                                                  std::function<void()> repaint = {});

}  // namespace halvoren::threats
