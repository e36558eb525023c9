/*
 * Turns payload bytes into display data with functions that keep no state. safe_view_facts gathers
 * the sniffed type, the entropy and the coloured printable runs in one pass over the payload's
 * facts, while hex rows, page labels and the text rendering are built on request from the same
 * bytes. Bytes outside printable ASCII become dots in the renderings and end a run in the scan.
 */
#include "src/attachments/safe_view_model.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"

namespace halvoren::attachments {

using uicore::translatable;

float shannon_entropy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  std::array<std::uint64_t, 256> counts{};
  for (const std::uint8_t b : bytes) ++counts[b];
  const double n = static_cast<double>(bytes.size());
  double e = 0;
  // Unused values are skipped because log2(0) is minus infinity and would turn the sum into NaN.
  // Four values equally often give 2 bits; all 256 equally often give the maximum, 8.
  for (const std::uint64_t c : counts) {
    if (!c) continue;
    const double p = static_cast<double>(c) / n;
    e -= p * std::log2(p);
  }
  return static_cast<float>(e);
}

// Each bound belongs to the higher class, so the tests must run from the highest down.
std::string_view entropy_class(float e) {
  if (e >= 7.5f) return translatable("(very high - encrypted / compressed / packed)");
  if (e >= 6.f) return translatable("(high - likely compressed)");
  if (e >= 3.f) return translatable("(structured binary)");
  return translatable("(low - text-like or repetitive)");
}

// Takes at most 16 bytes. A short last row is padded so that its characters line up with those of
// the rows above.
std::string hex_row(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::string row = fmt::format("{:08X}  ", offset);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 8) row += ' ';
    if (i < bytes.size())
      row += fmt::format("{:02x} ", bytes[i]);
    else
      row += "   ";
  }
  row += ' ';
  for (const std::uint8_t b : bytes) row += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
  return row;
}

std::vector<std::string> hex_page_rows(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::vector<std::string> rows;
  if (offset >= bytes.size()) return rows;
  // The last page ends with the payload: 1030 bytes from offset 1024 give one row of 6 bytes.
  const std::uint64_t end = std::min<std::uint64_t>(offset + kHexPage, bytes.size());
  for (std::uint64_t at = offset; at < end; at += 16)
    rows.push_back(hex_row(bytes.subspan(at, std::min<std::uint64_t>(16, end - at)), at));
  return rows;
}

// Pages count from 1 and the page count rounds up: 2049 bytes make 3 pages, and offset 1024 is
// page 2. An empty payload gives page 1 of 0.
HexPageLabel hex_page_label(std::uint64_t length, std::uint64_t offset) {
  return {offset / kHexPage + 1, (length + kHexPage - 1) / kHexPage, fmt::format("{:08X}", offset),
          fmt::format("{:08X}", length)};
}

std::string printable_text(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), kTextRenderLimit);
  std::string out(n, '.');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E)) out[i] = static_cast<char>(b);
  }
  return out;
}

// Only `text` is folded, so a prefix holding a capital never matches.
bool lowercase_starts_with(std::string_view text, std::string_view prefix) {
  if (text.empty() || text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

RunColour run_colour(std::string_view run) {
  for (std::string_view p : {"http://", "https://", "ftp://"})
    if (lowercase_starts_with(run, p)) return RunColour::Info;
  for (std::string_view p : {"powershell", "cmd.exe", "rundll32", "regsvr32", "mshta", "wscript", "cscript"})
    if (lowercase_starts_with(run, p)) return RunColour::Warning;
  // Matched in exact case, unlike the prefixes above: "hkey_" stays Plain.
  for (std::string_view p : {"HKEY_", "HKLM\\", "HKCU\\"})
    if (run.starts_with(p)) return RunColour::Warning;
  return RunColour::Plain;
}

PrintableRuns printable_runs(std::span<const std::uint8_t> bytes, std::size_t keep) {
  PrintableRuns out;
  std::size_t start = 0;
  const auto close = [&](std::size_t end) {
    // A run covers [start, end). Runs beyond `keep` still raise the total, so a caller can tell
    // that the list is cut.
    if (end - start >= kMinRun) {
      ++out.total;
      if (out.runs.size() < keep) {
        std::string text(reinterpret_cast<const char*>(bytes.data()) + start, end - start);
        const RunColour c = run_colour(text);
        out.runs.push_back({std::move(text), c});
      }
    }
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] >= 0x20 && bytes[i] <= 0x7E) continue;
    close(i);
    start = i + 1;
  }
  // A run that reaches the last byte has no unprintable byte after it to close it.
  close(bytes.size());
  return out;
}

SafeViewFacts safe_view_facts(std::span<const std::uint8_t> bytes) {
  SafeViewFacts f;
  f.sniff = sniff_file_type(bytes);
  f.entropy = shannon_entropy(bytes);
  // Above the limit `runs` stays empty, so its total of 0 means not scanned, which this flag tells
  // apart from none found.
  f.strings_scanned = bytes.size() <= kStringScanLimit;
  if (f.strings_scanned) f.runs = printable_runs(bytes);
  return f;
}

}  // namespace halvoren::attachments
