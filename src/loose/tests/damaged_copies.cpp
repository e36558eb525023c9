/*
 * Parses a set of sample messages whole, then parses many damaged copies of them and reports how
 * those copies end. The parse of the intact sample is the yardstick: a sample that cannot be read
 * or opened is reported and skipped, and a cut MSG copy is compared with it. One random generator
 * runs through the whole loop, so the damage to a later copy depends on the draws before it;
 * adding a draw or reordering the samples changes the copies a seed gives. Problems are gathered
 * as text in the report and do not stop the run.
 */
#include "src/loose/tests/damaged_copies.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "src/loose/eml.hpp"
#include "src/loose/msg.hpp"

namespace halvoren::loose::test_support {
namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a reader kept of a message, to tell a copy that lost something.
std::string kept(const ParsedEmail& m) {
  std::string out = m.subject + "|" + m.from_address + "|" + m.text_body.value_or("-") + "|" + m.html_body.value_or("-");
  for (const auto* list : {&m.to, &m.cc, &m.bcc})
    for (const auto& a : *list) out += "|" + a.name + "<" + a.address + ">";
  // The attachment's bytes are not compared, just the size and whether data is there.
  for (const auto& a : m.attachments) out += fmt::format("|{}:{}:{}", a.name, a.size, a.data.has_value());
  return out;
}

// Where the header block ends (the byte after its blank line), or the size.
std::size_t header_block_end(const std::vector<std::uint8_t>& b) {
  // Testing i + 1 < size rather than i < size - 1 keeps an empty input from wrapping round. For
  // "A: b\r\n\r\nx" the match is at i = 5 and the result is 8, the index of x.
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] != '\n') continue;
    if (b[i + 1] == '\n') return i + 2;
    if (b[i + 1] == '\r' && i + 2 < b.size() && b[i + 2] == '\n') return i + 3;
  }
  return b.size();
}

}  // namespace

std::vector<std::string> damaged_copy_samples() {
  return {"eml/hunnysoft/m0020.eml", "eml/mikel-mail/attachment_emails/attachment_pdf.eml",
          "eml/dovecot-via-stalwart/rfc/000.eml", "msg/aspose/Embedded MSG.msg",
          "msg/hiraoka-msgreader/attachAndInline.msg", "msg/hiraoka-msgreader/nonUnicodeCP932.msg"};
}

DamageReport run_damaged_copies(const std::filesystem::path& samples, int copies, std::uint32_t seed) {
  DamageReport report;
  std::mt19937 rng(seed);
  for (const auto& rel : damaged_copy_samples()) {
    const auto good = read_all(samples / rel);
    // The cut range below runs from 1 to size - 1, which is a valid range from two bytes on.
    if (good.size() < 2) {
      report.failures.push_back(rel + ": sample missing or empty");
      continue;
    }
    const bool eml = rel.ends_with(".eml");
    auto parse = [&](const std::vector<std::uint8_t>& b) {
      return eml ? parse_eml_bytes(b, std::nullopt) : parse_msg_bytes(b, std::nullopt);
    };
    const auto intact = parse(good);
    if (!intact) {
      report.failures.push_back(rel + ": the intact sample does not open: " + loose_error_english(intact.error()));
      continue;
    }
    const std::size_t header_end = header_block_end(good);
    std::uniform_int_distribution<std::size_t> cut_at(1, good.size() - 1);
    std::uniform_int_distribution<std::size_t> byte_at(0, good.size() - 1);
    // With copies = 3, k 0 to 2 are cuts and k 3 to 5 are flips, so a flipped copy is reported
    // under its k, not counted from 0.
    for (int k = 0; k < 2 * copies; ++k) {
      const bool cut = k < copies;
      std::vector<std::uint8_t> bad;
      std::size_t n = good.size();
      if (cut) {
        n = cut_at(rng);
        bad.assign(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      } else {
        bad = good;
        const int flips = 1 + static_cast<int>(rng() % 16);
        // The mask is 1 to 255, so a single flip changes its byte; two flips on the same byte can
        // cancel out.
        for (int f = 0; f < flips; ++f) bad[byte_at(rng)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      }
      ++report.copies;
      const auto m = parse(bad);
      const std::string what = fmt::format("{} ({} {})", rel, cut ? "cut at" : "flipped, seed copy", cut ? n : k);
      if (!m) {
        const std::string e = loose_error_english(m.error());
        // ReaderFailed also covers a file that could not be read, so an EML error must carry the
        // GMime prefix as well.
        const bool named = eml ? m.error().kind == LooseErrorKind::ReaderFailed && e.starts_with("GMime: ")
                               : m.error().kind == LooseErrorKind::NotCompoundFile ||
                                     m.error().kind == LooseErrorKind::DamagedMsg ||
                                     m.error().kind == LooseErrorKind::NotOutlookMessage;
        ++report.refused;
        if (!named) report.failures.push_back(what + ": error without a name: " + e);
        continue;
      }
      ++report.opened;
      if (!m->not_read.empty()) ++report.said_not_read;
      // A flipped byte can change the text without leaving anything unread, so flipped copies are
      // not compared further.
      if (!cut) continue;
      if (eml) {
        // A cut inside the header block, not at a line end and past the
        // first line, must open with the header-cut note.
        const bool inside = n < header_end && good[n - 1] != '\n';
        const bool past_first_line = std::find(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n), '\n') !=
                                     good.begin() + static_cast<std::ptrdiff_t>(n);
        if (inside && past_first_line && m->not_read.empty())
          report.failures.push_back(what + ": cut inside the headers without the note");
      } else if (kept(*m) != kept(*intact) && m->not_read.empty()) {
        report.failures.push_back(what + ": opened with less than the intact file and names nothing not read");
      }
    }
  }
  return report;
}

}  // namespace halvoren::loose::test_support
