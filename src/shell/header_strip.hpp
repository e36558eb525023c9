#pragma once
// The evidence line of the main window's header strip, right-aligned after
// the title: "{file name} · {size} · SHA-256 {first 16 hex digits}…", or
// "hashing… {p}%" in place of the hash while it is computed. GUI-free; the
// window draws it (the name is cut first when room is short).
#include <cstdint>
#include <optional>
#include <string>

namespace halvoren::shell {

struct HeaderEvidence {
  std::string file_name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;     // 64 hex digits once known
  std::optional<double> hashed_fraction;  // 0..1 while hashing, when known
  // For the status bar: the rows of the message list shown (none when there
  // are none: a store with no folder chosen or an empty one), and the open
  // store's display name (empty: the file name stands for it).
  std::optional<std::uint64_t> message_count;
  std::string source_name;
};

struct HeaderEvidenceText {
  std::string name;  // the part that is cut first
  std::string tail;  // " · 1.5 MB · SHA-256 0123456789abcdef…"
};
HeaderEvidenceText header_evidence_text(const HeaderEvidence& e);

// The status bar's left label, "{count} messages  ·  {size}" and
// "  ·  {source name}" when there is one; none unless the count and the
// size are both known (the bar then says "No archive loaded"). Not
// translated.
std::optional<std::string> status_bar_label(const HeaderEvidence& e);

}  // namespace halvoren::shell
