#pragma once
// What the safe view shows of a payload, computed from the bytes alone and
// never handed to any program: Shannon entropy and its class, the rows of
// one hex page, the printable rendering and the embedded printable runs.
// The costly parts (entropy, runs) are computed once per payload
// (`SafeViewFacts`), on a worker, never in a frame.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/attachments/file_sniff.hpp"

namespace halvoren::attachments {

inline constexpr std::size_t kHexPage = 1024;
inline constexpr std::size_t kTextRenderLimit = 65536;
inline constexpr std::size_t kStringScanLimit = 52428800;  // 50 MiB
inline constexpr std::size_t kMinRun = 6;
inline constexpr std::size_t kMaxRunsListed = 5000;
inline constexpr double kHighEntropy = 7.5;
// Payloads above this are not read into memory for previews or the safe view.
inline constexpr std::uint64_t kInMemoryLimit = 256ull << 20;

// Shannon entropy in bits per byte; 0 for an empty payload.
float shannon_entropy(std::span<const std::uint8_t> bytes);
// "(very high - encrypted / compressed / packed)", ... (English keys).
std::string_view entropy_class(float e);

// One hex row: the offset in 8+ upper-case digits, two spaces, 16 columns
// ("xx " or three spaces, an extra space before the ninth), a space and
// the printable characters.
std::string hex_row(std::span<const std::uint8_t> bytes, std::uint64_t offset);
// The rows of the page from `offset`.
std::vector<std::string> hex_page_rows(std::span<const std::uint8_t> bytes, std::uint64_t offset);
// "{p0}", "{p1}", "{p2}", "{p3}" of the page label.
struct HexPageLabel {
  std::uint64_t page = 1, pages = 0;
  std::string offset_hex, length_hex;
};
HexPageLabel hex_page_label(std::uint64_t length, std::uint64_t offset);

// The first 64 KiB as text: TAB, LF, CR and 20..7E kept, other bytes '.'.
std::string printable_text(std::span<const std::uint8_t> bytes);

enum class RunColour : std::uint8_t { Plain, Info, Warning };
struct PrintableRun {
  std::string text;
  RunColour colour = RunColour::Plain;
};
// Runs of at least six bytes in 20..7E, in order; all of them counted,
// at most `keep` kept.
struct PrintableRuns {
  std::vector<PrintableRun> runs;
  std::uint64_t total = 0;
};
PrintableRuns printable_runs(std::span<const std::uint8_t> bytes, std::size_t keep = kMaxRunsListed);
RunColour run_colour(std::string_view run);
// ASCII-lower-cased `text` begins with `prefix` (given in lower case); an
// empty text gives false.
bool lowercase_starts_with(std::string_view text, std::string_view prefix);

// Computed once per payload.
struct SafeViewFacts {
  FileTypeSniff sniff;
  float entropy = 0;
  bool strings_scanned = false;  // false: the payload is above the scan limit
  PrintableRuns runs;
};
SafeViewFacts safe_view_facts(std::span<const std::uint8_t> bytes);

}  // namespace halvoren::attachments
