/*
 * Pins how an attachment is sorted by its bytes and its name, and how the helpers around that
 * behave. Signatures are sniffed first, the extension decides where the bytes say too little, and
 * the route combines both with a search for a PDF marker. The table tests print a row's label or
 * input on failure, so one run shows which rows broke. The last test differs: it redirects an
 * environment variable and counts files on disk, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "src/office_threat/helpers.hpp"
#include "src/office_threat/triage.hpp"
#include "src/shell/crash_folder.hpp"

namespace halvoren::office_threat {
namespace {

// A literal passed here ends at its first zero byte, since string_view measures it like a C
// string. The xz signature ends in zero and is therefore given as a byte list.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// `size` zero bytes with `sig` written at `offset`.
std::vector<std::uint8_t> with_at(std::size_t size, std::size_t offset, std::string_view sig) {
  std::vector<std::uint8_t> b(size, 0);
  // The copy is unchecked: offset plus the length of sig must not exceed size. with_at(32774,
  // 32769, "CD001") fits exactly.
  std::copy(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}

TEST(Triage, SignaturesInOrderAndTheirEdges) {
  using K = ContentKind;
  struct Case {
    std::vector<std::uint8_t> bytes;
    ContentKind kind;
    const char* what;
  };
  // Rows sit on both sides of a limit. ISO needs its five bytes to fit: 32769 + 5 = 32774 and
  // 36865 + 5 = 36870 are exact fits, and a start at 32768 misses by one. Tar wants more than 264
  // bytes in the file, although the mark itself ends at 262. The VHD footer of a 2048-byte file
  // begins at 2048 - 512 = 1536.
  const Case cases[] = {
      {bytes_of("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), K::OleCompound, "ole"},
      {bytes_of("\xD0\xCF\x11\xE0\xA1\xB1\x1A"), K::Unknown, "ole one short"},
      {bytes_of("PK\x03\x04"), K::Zip, "zip"},
      {bytes_of("Rar!\x1A\x07"), K::Rar, "rar"},
      {bytes_of("7z\xBC\xAF\x27\x1C"), K::Archive7z, "7z"},
      {bytes_of("vhdxfile"), K::Vhdx, "vhdx"},
      {bytes_of("%PDF"), K::Unknown, "4 bytes %PDF"},
      {bytes_of("%PDF-"), K::Pdf, "5 bytes %PDF-"},
      {bytes_of("MZ"), K::Executable, "2 bytes MZ"},
      {bytes_of("MZ\x90\x00\x03\x00\x00"), K::Executable, "7 bytes MZ"},
      {bytes_of("M"), K::Unknown, "one byte"},
      {bytes_of("\x1F\x8B"), K::Gzip, "gzip"},
      {bytes_of("BZh"), K::Bzip2, "bzip2"},
      {{0xFD, '7', 'z', 'X', 'Z', 0}, K::Xz, "xz"},
      {bytes_of("\x28\xB5\x2F\xFD"), K::Zstd, "zstd"},
      {bytes_of("MSCF"), K::Cabinet, "cab"},
      {with_at(300, 257, "ustar"), K::Tar, "tar 300"},
      {with_at(264, 257, "ustar"), K::Unknown, "tar 264"},
      {with_at(32774, 32769, "CD001"), K::Iso9660, "iso first"},
      {with_at(32773, 32768, "CD001"), K::Unknown, "iso off by one"},
      {with_at(36870, 36865, "CD001"), K::Iso9660, "iso third"},
      {with_at(511, 0, "conectix"), K::Vhd, "vhd at 0 in 511 bytes"},
      {with_at(2048, 1536, "conectix"), K::Vhd, "vhd footer"},
      {with_at(2048, 1535, "conectix"), K::Unknown, "vhd footer misplaced"},
      {[] { auto b = with_at(40000, 32769, "CD001"); b[0] = 'P'; b[1] = 'K'; b[2] = 3; b[3] = 4; return b; }(),
       K::Zip, "zip beats iso"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, K::Unknown, "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_content_kind(c.bytes), c.kind) << c.what;
  EXPECT_EQ(content_kind_name(ContentKind::Executable), "Windows executable (MZ/PE)");
  EXPECT_EQ(content_kind_name(ContentKind::Cabinet), "Microsoft cabinet");
  EXPECT_EQ(content_kind_name(ContentKind::Unknown), "");
}

TEST(Triage, ContainerScanByKindThenByExtension) {
  const auto unknown = bytes_of("just some text");
  const auto gz = bytes_of("\x1F\x8B\x08 rest");
  // A ZIP header inside a PDF counts when it ends within the first 4096 bytes: at 2000 it does, at
  // 5000 it does not.
  auto pdf_zip_2000 = with_at(6000, 2000, "PK\x03\x04");
  std::copy_n("%PDF-", 5, pdf_zip_2000.begin());
  auto pdf_zip_5000 = with_at(6000, 5000, "PK\x03\x04");
  std::copy_n("%PDF-", 5, pdf_zip_5000.begin());
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* bytes;
    bool needed;
  };
  const std::vector<std::uint8_t> empty;
  // An empty a.zip is refused before its name is looked at. x.zip holds a PDF whose ZIP header
  // lies too far in, yet passes by its extension, while x.pdf with the same bytes does not.
  // setup.exe with plain text fails because exe is not a listed extension.
  const Case cases[] = {
      {"Report.DOCX", &unknown, true}, {"setup.exe", &unknown, false}, {"a.tar.gz", &gz, true},
      {"a.tar.gz", &unknown, true},    {"notes.txt", &unknown, false}, {"a.zip", &empty, false},
      {"x.pdf", &pdf_zip_2000, true},  {"x.pdf", &pdf_zip_5000, false}, {"x.zip", &pdf_zip_5000, true},
      {"README", &unknown, false},     {"run.PS1", &unknown, true},    {"page.iqy", &unknown, true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_container_scan(c.name, *c.bytes), c.needed) << c.name;
}

TEST(Triage, RouteKeepsThePdfScanAndAddsTheContentAnalysisForDisguisedKinds) {
  using R = AttachmentRoute;
  // Takes the position first and the size second, the reverse of with_at.
  auto pdf_at = [](std::size_t k, std::size_t size) { return with_at(size, k, "%PDF-"); };
  auto exe_with_marker = pdf_at(40, 2000);
  // The kind is read at offset 0 while the PDF marker may sit further in, so these bytes satisfy
  // both searches.
  exe_with_marker[0] = 'M';
  exe_with_marker[1] = 'Z';
  auto zip_with_marker = pdf_at(100, 2000);
  std::copy_n("PK\x03\x04", 4, zip_with_marker.begin());
  auto pdf_zip_4000 = with_at(8000, 4000, "PK\x03\x04");
  std::copy_n("%PDF-", 5, pdf_zip_4000.begin());
  // 4093 + 4 = 4097 is one byte past the 4096 window, whereas the header at 4000 ends at 4004.
  auto pdf_zip_4093 = with_at(8000, 4093, "PK\x03\x04");
  std::copy_n("%PDF-", 5, pdf_zip_4093.begin());
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::uint8_t> bytes;
    AttachmentRoute route;
  };
  // The marker must end within 1024 bytes: 1019 + 5 = 1024 is found, 1020 + 5 = 1025 is not. Past
  // that edge the name decides, so a.bin goes nowhere and a.zip goes to the content analysis.
  const Case cases[] = {
      {"plain pdf", "a.pdf", pdf_at(0, 3000), R::Pdf},
      {"marker at 1019", "a.bin", pdf_at(1019, 3000), R::Pdf},
      {"marker at 1020, unknown name", "a.bin", pdf_at(1020, 3000), R::None},
      {"marker at 1020, listed name", "a.zip", pdf_at(1020, 3000), R::Content},
      {"marker ending the file", "a.bin", pdf_at(0, 5), R::Pdf},
      {"executable carrying the marker", "a.pdf", exe_with_marker, R::Both},
      {"zip carrying the marker", "a.pdf", zip_with_marker, R::Both},
      {"pdf with a zip header in 4 KB", "a.pdf", pdf_zip_4000, R::Both},
      {"pdf with a zip header past 4 KB", "a.pdf", pdf_zip_4093, R::Pdf},
      {"unknown bytes marker inside", "notes.txt", pdf_at(10, 100), R::Pdf},
      {"no bytes", "a.zip", {}, R::None},
      {"executable", "a.exe", bytes_of("MZ\x90"), R::Content},
  };
  for (const auto& c : cases) EXPECT_EQ(route_attachment(c.name, c.bytes), c.route) << c.what;
  EXPECT_TRUE(route_has_pdf(R::Both) && route_has_content(R::Both));
  EXPECT_FALSE(route_has_pdf(R::Content) || route_has_content(R::Pdf));
}

TEST(CheckHelpers, AttachmentExtension) {
  struct Case {
    const char* name;
    std::optional<std::string> ext;
  };
  // The last dot after the last slash or backslash counts, so dir.d/readme has no extension. Eight
  // characters are the longest accepted: longer12 passes, longer123 has nine and gives nothing.
  // Spaces around the extension are trimmed, the wide space U+3000 included, and letters are
  // lowered; a hyphen or a non-ASCII letter rejects it.
  const Case cases[] = {
      {"Report.DOCX", "docx"},   {"a.tar.gz", "gz"},          {"README", std::nullopt},
      {"archive.", std::nullopt}, {"file.longerext", std::nullopt}, {"file.longer12", "longer12"}, {"file.longer123", std::nullopt},
      {"file.longer1", "longer1"}, {"file.d-s", std::nullopt},  {"dir.old/setup.exe", "exe"},
      {"dir.d/readme", std::nullopt}, {"c:\\x.y\\run.Bat", "bat"}, {"x. PS1 ", "ps1"},
      {"x.\xc3\xa9xe", std::nullopt}, {"x.\xe3\x80\x80js", "js"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_extension(c.name), c.ext) << c.name;
}

TEST(CheckHelpers, DisplaySafeText) {
  const std::string two_hundred(200, 'a');
  EXPECT_EQ(display_safe_text(two_hundred), two_hundred);
  // 200 characters pass untouched; the 201st is replaced by three dots, so the result can be
  // longer than 200.
  EXPECT_EQ(display_safe_text(two_hundred + "b"), two_hundred + "...");
  // Characters, not bytes: 200 two-byte letters are kept whole.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "\xc3\xa9";
  // 201 letters take 402 bytes; the cut keeps 200 letters, which is 400 bytes, and splits none of
  // them.
  EXPECT_EQ(display_safe_text(wide), wide.substr(0, 400) + "...");
  struct Case {
    const char* in;
    const char* out;
  };
  // Control and direction characters become a middle dot (C2 B7), one for one, and an undecodable
  // byte becomes U+FFFD. U+2065, just before the isolates, is kept, which pins the edge of the
  // range. Literals are split where a following letter would be read as part of the hex escape.
  const Case cases[] = {
      {"a\tb", "a\xc2\xb7" "b"},
      {"photo\xe2\x80\xaegpj.exe", "photo\xc2\xb7gpj.exe"},       // right-to-left override
      {"x\xe2\x80\x8ey", "x\xc2\xb7y"},                           // left-to-right mark
      {"\xe2\x81\xa6z\xe2\x81\xa9", "\xc2\xb7z\xc2\xb7"},         // isolates
      {"del\x7f" "c1\xc2\x85", "del\xc2\xb7" "c1\xc2\xb7"},
      // The invisible format characters too (zero-width space to the
      // right-to-left mark, and the byte-order mark).
      {"\xe2\x80\x8b\xe2\x80\x8d joiners", "\xc2\xb7\xc2\xb7 joiners"},
      {"\xef\xbb\xbf" "bom", "\xc2\xb7" "bom"},
      {"\xe2\x81\xa5 kept", "\xe2\x81\xa5 kept"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_safe_text(c.in), c.out) << c.in;
}

TEST(CheckHelpers, ExecutableOrScriptExtension) {
  for (const char* yes : {"psm1", "vb", "exe", "jar", "pif", "slk"}) EXPECT_TRUE(is_executable_or_script_extension(yes)) << yes;
  // The match is case-sensitive, so EXE fails: callers pass the lowered form that
  // attachment_extension returns.
  for (const char* no : {"docm", "EXE", "", "ps"}) EXPECT_FALSE(is_executable_or_script_extension(no)) << no;
}

TEST(CheckHelpers, GuardedParseTurnsAPanicIntoTextAndLogsNothing) {
  testing::TempDir dir;
  // Must come before the first panic: the counts below rely on the crash log folder lying under
  // this temporary one.
  testing::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  auto logs = [] {
    std::size_t n = 0;
    std::error_code ec;
    // A folder that does not exist sets ec and gives an end iterator, so it counts as zero logs.
    for (auto it = std::filesystem::directory_iterator(shell::crash_logs_dir(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  };
  auto ok = guarded_parse("zstd frame", [] {
    EXPECT_TRUE(in_guarded_parse());
    return 5;
  });
  EXPECT_EQ(ok, 5);
  auto bad = guarded_parse("zstd frame", []() -> int { shell::panic("hostile bytes"); });
  ASSERT_FALSE(bad.has_value());
  // The text names the parser and leaves out the panic's own message.
  EXPECT_EQ(bad.error(), "the zstd frame parser panicked on these bytes - the attachment could NOT be examined");
  // An int is not a std::exception, so this shows that the guard catches other thrown types too.
  auto odd = guarded_parse("7z header", [] { throw 42; });
  EXPECT_EQ(odd.error(), "the 7z header parser panicked on these bytes - the attachment could NOT be examined");
  // The mark must be cleared when the parser leaves by an exception, or later panics on this
  // thread would go unlogged.
  EXPECT_FALSE(in_guarded_parse());
  EXPECT_EQ(logs(), 0u);
  // A panic outside the guard on the same thread is logged as usual.
  auto r = shell::run_guarded_worker([] { throw std::runtime_error("later"); });
  EXPECT_EQ(r.value_or(""), "later");
  // Exactly one file: the guarded failures wrote none and the ordinary one did.
  EXPECT_EQ(logs(), 1u);
}

}  // namespace
}  // namespace halvoren::office_threat
