/*
 * Checks what is told about a payload from its bytes alone. Sniffing is tested first, from leading
 * bytes to kind, description and flags. The rest covers the view: hex pages and rows, entropy with
 * its wording, text rendering, and the printable runs with their colours. The limits on rendered
 * text, kept runs and scanned size are tested at or just past their edge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/attachments/file_sniff.hpp"
#include "src/attachments/safe_view_model.hpp"

namespace halvoren::attachments {
namespace {

using namespace std::string_view_literals;

// Taking int values lets the cases list bytes above 0x7F without a narrowing error.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<std::uint8_t> b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Near misses matter as much as matches: "%PDF" without what follows, GIF88a, and a gzip start
// with 07 as its third byte must all fall through to Text or Unknown.
TEST(FileSniff, KindsFromLeadingBytes) {
  std::vector<std::uint8_t> pe(64, 0), pe_far(64, 0), mz63(63, 0), text_then_binary(5000, 'a');
  // Byte 60 starts the little-endian offset of the PE signature. Here it is 40, where P and E are
  // followed by two bytes that are already zero.
  pe[0] = 'M', pe[1] = 'Z', pe[60] = 40, pe[40] = 'P', pe[41] = 'E';
  // The four signature bytes would end at 65 in a 64-byte file, so the offset cannot be followed
  // and the kind stays MZ.
  pe_far[0] = 'M', pe_far[1] = 'Z', pe_far[60] = 61;  // 61 + 4 > 64
  // With 63 bytes the four-byte offset at 60 to 63 is incomplete, and the kind is PE with a
  // different description.
  mz63[0] = 'M', mz63[1] = 'Z';
  // The zero is the 4097th byte. The case still expects Text, so the sniff must not judge by bytes
  // that far in.
  text_then_binary[4096] = 0;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view kind, description;
    bool exec, archive, risky;
  } cases[] = {
      {{}, "Unknown", "Unknown / binary", false, false, false},
      {text_bytes("A"), "Text", "Plain ASCII / UTF-8 text", false, false, false},
      {bytes_of({0}), "Unknown", "Unknown / binary", false, false, false},
      {text_bytes("caf\xc3\xa9"), "Unknown", "Unknown / binary", false, false, false},
      {text_then_binary, "Text", "Plain ASCII / UTF-8 text", false, false, false},
      {text_bytes("%PDF"), "Text", "Plain ASCII / UTF-8 text", false, false, false},
      {text_bytes("%PDF-1.7"), "PDF", "Portable Document Format", false, false, true},
      {pe, "PE", "Windows executable (PE: .exe / .dll / .scr / .sys)", true, false, true},
      {pe_far, "MZ", "DOS executable header (MZ) - may be a stub or legacy .com/.exe", true, false, true},
      {mz63, "PE", "Windows executable (PE / MZ)", true, false, true},
      {text_bytes("GIF87a"), "GIF", "Graphics Interchange Format", false, false, false},
      {text_bytes("GIF89a"), "GIF", "Graphics Interchange Format", false, false, false},
      {text_bytes("GIF88a"), "Text", "Plain ASCII / UTF-8 text", false, false, false},
      {bytes_of({0x50, 0x4B, 0x03, 0x04}), "ZIP", "ZIP container (also Office .docx/.xlsx/.pptx, .jar, .apk)", false, true, true},
      {bytes_of({0x50, 0x4B, 0x05, 0x06}), "ZIP", "ZIP container (also Office .docx/.xlsx/.pptx, .jar, .apk)", false, true, true},
      {bytes_of({0x50, 0x4B, 0x07, 0x08}), "ZIP", "ZIP container (also Office .docx/.xlsx/.pptx, .jar, .apk)", false, true, true},
      {bytes_of({0x1F, 0x8B, 0x08}), "gzip", "gzip-compressed data", false, true, true},
      {bytes_of({0x1F, 0x8B, 0x07}), "Unknown", "Unknown / binary", false, false, false},
      {bytes_of({0xCA, 0xFE, 0xBA, 0xBE}), "Mach-O", "macOS executable (Mach-O)", true, false, true},
      {bytes_of({0x7F, 'E', 'L', 'F'}), "ELF", "Linux / Unix executable (ELF)", true, false, true},
      {bytes_of({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), "PNG", "Portable Network Graphics", false, false, false},
      {bytes_of({0xFF, 0xD8, 0xFF}), "JPEG", "JPEG image", false, false, false},
      {text_bytes("{\\rtf1"), "RTF", "Rich Text Format", false, false, true},
  };
  for (const Case& c : cases) {
    const FileTypeSniff s = sniff_file_type(c.bytes);
    EXPECT_EQ(s.kind, c.kind) << c.description;
    EXPECT_EQ(s.description, c.description);
    EXPECT_EQ(s.is_executable, c.exec) << c.description;
    EXPECT_EQ(s.is_archive, c.archive) << c.description;
    // Only the presence of a risk note is compared, not its wording.
    EXPECT_EQ(!s.risk_note.empty(), c.risky) << c.description;
  }
}

// A page is 1024 bytes in 64 rows of 16. Exactly 1024 bytes make one page with no empty second
// one, and one byte more starts page 2, which then has a single row.
TEST(SafeViewModel, HexPagesAndRows) {
  std::vector<std::uint8_t> b(1025);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  const auto first = hex_page_label(1024, 0);
  EXPECT_EQ(first.page, 1u);
  EXPECT_EQ(first.pages, 1u);
  EXPECT_EQ(first.offset_hex, "00000000");
  EXPECT_EQ(first.length_hex, "00000400");
  EXPECT_EQ(hex_page_label(1025, 1024).pages, 2u);
  const auto rows = hex_page_rows(b, 1024);
  ASSERT_EQ(rows.size(), 1u);
  // Sixteen bytes from 0x41 are the letters A to P, so the hex and the printable column can both
  // be written out. The second argument is the offset shown at the start of the row.
  const std::string full = hex_row(std::span(b).subspan(0x41, 16), 0x41);
  EXPECT_EQ(full, "00000041  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP");
  // A short row keeps the printable column where full rows have it.
  EXPECT_EQ(rows[0].find('.'), full.find('A'));
  EXPECT_EQ(rows[0].substr(0, 12), "00000400  00");
  EXPECT_EQ(hex_page_rows(b, 0).size(), 64u);
}

// All 256 values occur four times each, so each has probability 1/256 and the entropy reaches its
// maximum of 8 bits per byte. Empty input must give 0 and not a NaN.
TEST(SafeViewModel, EntropyAndClasses) {
  EXPECT_EQ(shannon_entropy({}), 0.f);
  std::vector<std::uint8_t> all(256 * 4);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_FLOAT_EQ(shannon_entropy(all), 8.f);
  EXPECT_EQ(entropy_class(8.f), "(very high - encrypted / compressed / packed)");
  EXPECT_EQ(entropy_class(7.49f), "(high - likely compressed)");
  EXPECT_EQ(entropy_class(3.f), "(structured binary)");
  EXPECT_EQ(entropy_class(0.f), "(low - text-like or repetitive)");
}

TEST(SafeViewModel, TextRendering) {
  // Tab, CR and LF are kept; other bytes outside printable ASCII, here 01 and 80, each become one
  // dot.
  EXPECT_EQ(printable_text(text_bytes("a\tb\r\n\x01\x80z")), "a\tb\r\n..z");
  EXPECT_EQ(printable_text(std::vector<std::uint8_t>(kTextRenderLimit + 1, 'x')).size(), kTextRenderLimit);
}

// A run needs six characters, so 12345 is dropped, and a tab ends a run here although the text
// view keeps it. The upper-case HTTP still counts as a link, but hkey_local is plain where
// HKEY_LOCAL warns, so that match depends on case.
TEST(SafeViewModel, PrintableRunsAndColours) {
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows it.
  // The sv suffix keeps the text from ending at the first NUL.
  const auto r = printable_runs(text_bytes("12345\x01" "123456\tHTTP://x.example\x00hkey_local\x00HKEY_LOCAL\x00powershell -e\x01" "abcdef"sv));
  ASSERT_EQ(r.total, 6u);
  EXPECT_EQ(r.runs[0].text, "123456");
  EXPECT_EQ(r.runs[1].colour, RunColour::Info);
  EXPECT_EQ(r.runs[2].colour, RunColour::Plain);
  EXPECT_EQ(r.runs[3].colour, RunColour::Warning);
  EXPECT_EQ(r.runs[4].colour, RunColour::Warning);
  EXPECT_EQ(r.runs[5].text, "abcdef");  // a run ending the payload
  const auto capped = printable_runs(text_bytes("aaaaaa.bbbbbb.cccccc"), 2);
  EXPECT_EQ(capped.total, 1u);  // '.' is printable: one run
  std::string many;
  for (int i = 0; i < 3; ++i) many += "abcdef\x01";
  // The cap of 2 limits the runs that are kept; the total still counts all three.
  EXPECT_EQ(printable_runs(text_bytes(many), 2).runs.size(), 2u);
  EXPECT_EQ(printable_runs(text_bytes(many), 2).total, 3u);
  // Two empty texts do not count as a match.
  EXPECT_FALSE(lowercase_starts_with("", ""));
}

// The limit is inclusive: a payload of exactly that size is scanned, and one more byte turns the
// scan off.
TEST(SafeViewModel, StringScanStopsAboveFiftyMebibytes) {
  std::vector<std::uint8_t> at_limit(kStringScanLimit, 'a');
  EXPECT_TRUE(safe_view_facts(at_limit).strings_scanned);
  at_limit.push_back('a');
  EXPECT_FALSE(safe_view_facts(at_limit).strings_scanned);
}

}  // namespace
}  // namespace halvoren::attachments
