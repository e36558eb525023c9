// The recovery results CSV: its fields (line breaks, the formula guard,
// quoting), FILETIME texts, the whole file for a table of items, the file
// written (read back by Python's csv module and sha256sum) and the default
// name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lib/testing/testing.hpp"
#include "lib/platform/csv.hpp"
#include "src/recovery/results_csv.hpp"

using namespace halvoren::recovery;
namespace fs = std::filesystem;

namespace {

// Returns what the command prints to standard output, read until the stream ends. The exit status
// is not reported, and a pipe that cannot be opened gives an empty string, so callers must compare
// the text itself.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Kind, size and fields keep their defaults, so a row built from this alone reads Email, size 0
// and empty text columns.
RecoveredItem item(RecoveryMethod m, std::uint64_t offset, Confidence c = Confidence::Low) {
  RecoveredItem i;
  i.method = m;
  i.source_offset = offset;
  i.confidence = c;
  return i;
}

}  // namespace

// The order of the steps shows in the results. Line breaks are replaced first, so "\n=after break"
// no longer starts with "=" and gets no guard. The guard comes before the quoting, so its
// apostrophe ends up inside the quotes in "-x, y". A CR LF pair gives one mark, not two, and a
// semicolon alone causes no quoting.
TEST(RecoveryCsv, FieldsMarkLineBreaksGetTheGuardAndAreQuotedOnlyForCommasAndQuotes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "two\u2424lines"},
      {"one\nline", "one\u2424line"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@cmd", "'@cmd"},
      // The guard is the one every CSV of the program shares.
      {"\tTAB", halvoren::platform::csv_formula_guard("\tTAB")},
      {"\n=after break", "\u2424=after break"},  // the break becomes its mark: no guard
      {"-x, y", "\"'-x, y\""},
      {"  leading; semi\tcolon", "  leading; semi colon"},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(recovery_csv_field(c.in), c.out) << c.in;
}

// A FILETIME counts 100-nanosecond ticks from 1601-01-01 UTC, so 10000000 is one second after that
// start and 116444736000000000 is the Unix epoch. The first two values lie in the same second,
// which shows that the fraction is cut and not rounded up.
TEST(RecoveryCsv, FiletimesAreUtcSecondsAndNothingForZeroOrLess) {
  const struct {
    std::int64_t ft;
    std::string out;
  } cases[] = {
      {132593079670000000, "2021-03-04 05:06:07Z"},
      {132593079679999999, "2021-03-04 05:06:07Z"},  // the fraction is dropped
      {116444736000000000, "1970-01-01 00:00:00Z"},
      {10000000, "1601-01-01 00:00:01Z"},            // before 1970, the same form
      {0, ""},
      {-5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_filetime_text(c.ft), c.out) << c.ft;
}

TEST(RecoveryCsv, TheWholeFileForATableOfItems) {
  RecoveredItemList items;
  {
    RecoveredItem a = item(RecoveryMethod::UnallocatedSpaceScrape, 0);
    a.source_size = 3;
    a.fields.subject = "Hi, \"you\"";
    a.fields.from_display = "=SUM(A1)";
    a.fields.from_smtp = "line\r\nbreak";
    // A sent time of 0 must leave its column empty, just as a time that was never set does.
    a.fields.sent_filetime = 0;
    a.fields.received_filetime = 132593079670000000;
    a.fields.headers_blob = "never exported";
    items.push_back(a);
  }
  {
    // An offset of 2^40 needs eleven hex digits, one more than the ten that shorter offsets are
    // padded to, and the size is written in decimal.
    RecoveredItem b = item(RecoveryMethod::HeapOnNodeCarving, 1ull << 40, Confidence::Medium);
    b.kind = RecoveredKind::Attachment;
    b.source_size = 1ull << 40;
    b.fields.attachment_filenames = {"a.txt", "b c.doc"};
    std::string body;
    // The preview is cut to 2000 characters, which is 4000 bytes here. Two-byte letters tell a cut
    // by characters from one by bytes.
    for (int i = 0; i < 5000; ++i) body += "\xc3\xa9";  // 5000 characters of two bytes
    b.fields.body_preview = body;
    items.push_back(b);
  }
  // Even with no text the row keeps all its commas, so the column count stays at 17.
  items.push_back(item(RecoveryMethod::BTreeZombieHunt, 0x1234));  // no field at all
  {
    RecoveredItem d = item(RecoveryMethod::CompressedRtfCarving, 0);
    d.kind = RecoveredKind::Diagnostic;
    d.note = "Compressed-RTF carving returned I/O error: device gone";
    items.push_back(d);
  }
  RecoveredItem intact1 = item(RecoveryMethod::DeletedItemsFolder, 0, Confidence::High);
  intact1.fields.subject = "\x01\x01Gone A";  // the stored prefix marker: written as the table shows it
  // Copied so that both intact items share the method and offset 0. Their place in the list is
  // then what keeps their marks apart: the second is marked and the first must stay unmarked.
  RecoveredItem intact2 = intact1;
  intact2.fields.subject = "Gone B";
  intact2.kind = RecoveredKind::CalendarItem;
  items.push_back(intact1);
  items.push_back(intact2);

  // Marked: the heap hit, the offset-0 scrape hit and the second intact item.
  const std::vector<MarkKey> keys = mark_keys(items);
  const std::set<MarkKey> marked{keys[0], keys[1], keys[5]};
  std::string preview;
  for (int i = 0; i < 2000; ++i) preview += "\xc3\xa9";
  // Attachment names are joined by a semicolon, which needs no quotes, and the diagnostic's text
  // lands in the last column, note.
  const std::string want =
      std::string(kRecoveryCsvHeader) + "\n" +
      "ARTIFACT,MARKED,Unallocated-space scrape,0x0000000000,3,Email,Low,\"Hi, \"\"you\"\"\",'=SUM(A1),line\u2424break,,,,"
      "2021-03-04 05:06:07Z,,,\n" +
      "ARTIFACT,MARKED,Heap-on-Node carving,0x10000000000,1099511627776,Attachment,Medium,,,,,,,,a.txt;b c.doc," +
      preview + ",\n" +
      "ARTIFACT,,B-tree zombie hunt,0x0000001234,0,Email,Low,,,,,,,,,,\n" +
      "DIAGNOSTIC,,Compressed-RTF carving,0x0000000000,0,Diagnostic,Low,,,,,,,,,,Compressed-RTF carving returned I/O "
      "error: device gone\n" +
      "ARTIFACT,,Deleted Items folder enumeration,0x0000000000,0,Email,High,Gone A,,,,,,,,,\n" +
      "ARTIFACT,MARKED,Deleted Items folder enumeration,0x0000000000,0,Calendar,High,Gone B,,,,,,,,,\n";
  EXPECT_EQ(recovery_csv_text(items, marked), want);
  // No marks: every marked field is empty; no items: the header alone.
  EXPECT_EQ(recovery_csv_text(items, {}).find("MARKED"), std::string::npos);
  // Marks without items add no rows.
  EXPECT_EQ(recovery_csv_text({}, marked), std::string(kRecoveryCsvHeader) + "\n");
}

TEST(RecoveryCsv, TheWrittenFileIsWhatPythonReadsAndItsHashIsOfTheBytes) {
  halvoren::testing::TempDir dir;
  const fs::path evidence = dir / "case.pst";
  // The evidence is a real file on disk, so the refused write further down is aimed at an existing
  // file.
  std::ofstream(evidence) << "evidence";
  RecoveredItemList items;
  RecoveredItem a = item(RecoveryMethod::UnallocatedSpaceScrape, 0x40);
  a.fields.subject = "comma, \"quote\" and\nbreak";
  // Needs both the guard, for the leading "-", and quotes, for the comma; the "+" inside the text
  // gets no guard.
  a.fields.body_preview = "-1,+2";
  items.push_back(a);
  RecoveredItem d = item(RecoveryMethod::HeapOnNodeCarving, 0);
  d.kind = RecoveredKind::Diagnostic;
  d.note = "Heap-on-node carving PANICKED: boom";
  items.push_back(d);
  const fs::path out = dir / "results.csv";
  auto w = write_recovery_csv(out, items, {}, evidence);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->artifacts, 1u);
  EXPECT_EQ(w->diagnostics, 1u);
  EXPECT_EQ(w->bytes, fs::file_size(out));
  // The hash is computed again from the file on disk by a separate program, so a difference
  // between the bytes hashed and the bytes written would show. The added line break is the one the
  // command prints.
  EXPECT_EQ(run("sha256sum '" + out.string() + "' | cut -c1-64"), w->sha256 + "\n");
  EXPECT_EQ(export_custody_detail(*w),
            "artifacts=1 diagnostics=1 bytes=" + std::to_string(w->bytes) + " sha256=" + w->sha256);
  // Opening with newline='' hands the line ends to the csv module unchanged. The script prints the
  // row count, the distinct row widths, then subject and body_preview of the first item and
  // row_type and note of the second.
  const std::string py = run(
      "python3 -c \"import csv,sys; r=list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')));"
      "print(len(r), sorted(set(len(x) for x in r)), r[1][7], r[1][15], r[2][0], r[2][16], sep='|')\" '" +
      out.string() + "'");
  // Three rows are the header and two items, and [17] means that no row has another width. The
  // guard's apostrophe is part of the data, so the reader sees it, while the quoting is gone.
  EXPECT_EQ(py, "3|[17]|comma, \"quote\" and\u2424break|'-1,+2|DIAGNOSTIC|Heap-on-node carving PANICKED: boom\n");
  // Never over the evidence; a folder that does not exist fails and writes nothing.
  EXPECT_FALSE(write_recovery_csv(evidence, items, {}, evidence));
  EXPECT_FALSE(write_recovery_csv(dir / "missing" / "x.csv", items, {}, evidence));
  // The missing folder must not be created as a side effect of the failed write.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(RecoveryCsv, TheDefaultNameCarriesTheStemAndTheUtcStamp) {
  // Only the last extension is dropped, so the dot inside the name stays. The seconds are the same
  // instant as the 2021 FILETIME above: 13259307967 - 11644473600 = 1614834367.
  EXPECT_EQ(recovery_csv_default_name("/cases/Mailbox.2024.pst", 1614834367), "recovery-Mailbox.2024-20210304-050607.csv");
  EXPECT_EQ(recovery_csv_default_name("", 0), "recovery-archive-19700101-000000.csv");
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD, so the name stays valid text.
  EXPECT_EQ(recovery_csv_default_name(std::string("/x/bad\xff.pst"), 0), "recovery-bad\xef\xbf\xbd-19700101-000000.csv");
}
