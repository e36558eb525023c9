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
};

struct HeaderEvidenceText {
  std::string name;  // the part that is cut first
  std::string tail;  // " · 1.5 MB · SHA-256 0123456789abcdef…"
};
HeaderEvidenceText header_evidence_text(const HeaderEvidence& e);

}  // namespace halvoren::shell
