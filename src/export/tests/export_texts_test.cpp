// The export's text rules as tables: the streamed EML against the whole
// one, mboxrd quoting over split pieces, separator dates and addresses,
// the side files' fixed layouts and the names that never replace a file.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/bodies/eml.hpp"
#include "src/export/folder_export.hpp"
#include "src/export/mbox.hpp"
#include "src/export/side_files.hpp"
#include "src/export/spool.hpp"
#include "src/export/tests/export_test_support.hpp"
#include "lib/uicore/utc_text.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, all 256 values appear before the pattern
// repeats, so a byte lost or shifted at a block's edge shows in what follows.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Blocks of `block` bytes from `data`.
bodies::StreamedAttachment streamed(std::string name, const Bytes& data, std::size_t block,
                                    std::optional<std::size_t> fail_at = std::nullopt) {
  // Shared by copies of the callback, which therefore continue one stream. A stream can be read
  // once; a second run needs a new one.
  auto pos = std::make_shared<std::size_t>(0);
  auto calls = std::make_shared<std::size_t>(0);
  // The data is captured by reference, so the caller's vector must live until the stream has been
  // read.
  return {std::move(name), [&data, block, pos, calls, fail_at]() -> std::expected<Bytes, std::string> {
            // The count starts at 0 and rises only when fail_at is set; the block with that number
            // fails, after the ones before it were delivered.
            if (fail_at && (*calls)++ == *fail_at) return std::unexpected(std::string("block unreadable"));
            // 58 bytes in blocks of 56 come as 56, 2 and then an empty block, which marks the end.
            const std::size_t n = std::min(block, data.size() - *pos);
            Bytes b(data.begin() + static_cast<std::ptrdiff_t>(*pos), data.begin() + static_cast<std::ptrdiff_t>(*pos + n));
            *pos += n;
            return b;
          }};
}

TEST(StreamedEml, SameBytesAsTheWholeMessageForEveryCut) {
  // 57 bytes make 76 base64 characters, one full MIME line. The sizes sit just below, on and above
  // one line (57) and two lines (114), next to the empty, the one-byte and a large attachment.
  const std::vector<std::size_t> sizes = {0, 1, 56, 57, 58, 113, 114, 115, 300001};
  // Base64 works on groups of 3 bytes. Blocks of 1 and 2 cut inside each group, 4096 leaves one
  // byte over (3 * 1365 + 1), and 1 << 20 takes the largest attachment in one block.
  const std::vector<std::size_t> blocks = {1, 2, 56, 57, 58, 4096, 1 << 20};
  bodies::ExportMessage m;
  m.subject = "Quarterly figures";
  m.from = "Ann <ann@example.org>";
  m.to = "Bob";
  m.body_text = "From here on\r\nline two";
  m.body_html = "<p>x</p>";
  m.delivery_time = 133000000000000000;
  for (std::size_t size : sizes) {
    // The second attachment is never empty: size 0 gives 5 bytes and size 300001 gives 100005.
    const Bytes a = pattern(size), b = pattern(size / 3 + 5);
    const std::vector<bodies::ExportAttachment> whole = {{"a.pdf", a}, {"Ünïcode name.bin", b}};
    const Bytes expected = bodies::write_eml(bodies::message_fields(m, whole));
    for (std::size_t block : blocks) {
      // Streams are used up by a run, so they are made anew for each block size. The second one's
      // blocks are a byte longer, so the two attachments are cut at different places.
      std::vector<bodies::StreamedAttachment> parts = {streamed("a.pdf", a, block),
                                                       streamed("Ünïcode name.bin", b, block + 1)};
      std::string got;
      // The fields are built with no attachments here; they reach the writer through parts alone.
      auto r = bodies::write_eml_streamed(bodies::message_fields(m, {}), parts, [&](std::string_view p) {
        got += p;
        return std::expected<void, std::string>{};
      });
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(got, std::string(expected.begin(), expected.end())) << size << " in blocks of " << block;
    }
  }
  // No attachments: the message without a multipart wrapper.
  std::string plain;
  ASSERT_TRUE(bodies::write_eml_streamed(bodies::message_fields(m, {}), {}, [&](std::string_view p) {
    plain += p;
    return std::expected<void, std::string>{};
  }));
  const Bytes expected = bodies::write_eml(bodies::message_fields(m, {}));
  EXPECT_EQ(plain, std::string(expected.begin(), expected.end()));
  // A block that fails stops the message with its error.
  const Bytes big = pattern(10000);
  // 10000 bytes in blocks of 1000 with failure at 3: three blocks arrive, then the fourth call
  // fails in the middle of the attachment.
  std::vector<bodies::StreamedAttachment> failing = {streamed("x", big, 1000, 3)};
  auto r = bodies::write_eml_streamed(bodies::message_fields(m, {}), failing,
                                      [](std::string_view) { return std::expected<void, std::string>{}; });
  ASSERT_FALSE(r);
  // The stream's own error text must come through unchanged. The sink above accepts everything, so
  // the error can come from nowhere else.
  EXPECT_EQ(r.error(), "block unreadable");
}

TEST(Mboxrd, QuotingTableAlsoWhenLinesAreSplit) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"From here on\r\n", ">From here on\r\n"},
      {">From here\r\n", ">>From here\r\n"},
      {">>>From x\n", ">>>>From x\n"},
      {"From: x\r\nFromage\r\nfrom here\r\n", "From: x\r\nFromage\r\nfrom here\r\n"},
      {"a\nFrom \n>\n>>\nFrom", "a\n>From \n>\n>>\nFrom"},
      {"From ", ">From "},
      {" From x\n", " From x\n"},
      {"one\ntwo\nFrom x\nthree\n>From y\nFour\n\nFrom", "one\ntwo\n>From x\nthree\n>>From y\nFour\n\nFrom"},
      {"a\r\n\r\nFrom z\r\n>>From\r\nFr\n", "a\r\n\r\n>From z\r\n>>From\r\nFr\n"},
      {"", ""},
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\nFGhpcyBpcyBiYXNlNjQ=\r\nFrom the line after many bytes\r\nF\r\n",
       "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\nFGhpcyBpcyBiYXNlNjQ=\r\n>From the line after many bytes\r\nF\r\n"},
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\nFGhpcyBpcyBiYXNlNjQ=\r\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\n>x\r\n",
       "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\nFGhpcyBpcyBiYXNlNjQ=\r\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\n>x\r\n"},
  };
  // The rule under test: a line made of any number of ">" followed by "From " gets one more ">".
  // Without the space after "From", or with anything else in front, the line stays as it is, so
  // "From: x" and " From x" are unchanged.
  for (const Case& c : cases) {
    std::string whole;
    mboxrd_quote(whole, c.in);
    EXPECT_EQ(whole, c.out) << c.in;
    // "From " is five bytes, so cuts of 1 to 3 spread it over several pieces. At cut 2 it arrives
    // as "Fr", "om" and " h", and the decision has to carry over from piece to piece.
    for (std::size_t cut = 1; cut <= 3; ++cut) {
      MboxrdQuoter q;
      std::string pieces;
      for (std::size_t i = 0; i < c.in.size(); i += cut) q.feed(std::string_view(c.in).substr(i, cut), pieces);
      // Some cases end in a bare "From". Only the end of the input settles that no space follows,
      // so finish must be called before the output is compared.
      q.finish(pieces);
      EXPECT_EQ(pieces, c.out) << c.in << " cut " << cut;
    }
    // A piece taken as it is (take_unquoted) leaves the quoter where
    // feeding it would: any mix of the two quotes the same.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{40}}) {
      MboxrdQuoter q;
      std::string pieces;
      std::size_t taken = 0;
      for (std::size_t i = 0; i < c.in.size(); i += cut) {
        const std::string_view piece = std::string_view(c.in).substr(i, cut);
        // A refused piece is fed right after, so a refusal must leave the quoter's state as it
        // was. An accepted piece is copied by the caller; the quoter does not write it.
        if (q.take_unquoted(piece)) {
          pieces += piece;
          ++taken;
        } else {
          q.feed(piece, pieces);
        }
      }
      q.finish(pieces);
      // The number of pieces taken is there for the failure text, to show which of the two paths
      // produced the output.
      EXPECT_EQ(pieces, c.out) << c.in << " cut " << cut << " taken " << taken;
    }
  }
  // Lines that start with neither ">" nor "From " (base64) are taken; one
  // that may need a quote, or a start of "From " at the end, is not.
  const std::string lines = "QUJD\r\nFGhp\r\nFrm\r\nF\r\n";
  MboxrdQuoter q;
  // "Frm" and "F" begin like "From ", but their line breaks lie inside the piece and settle them.
  // The piece ends with a line break, so the calls below start at the beginning of a line.
  EXPECT_TRUE(q.take_unquoted(lines));
  EXPECT_FALSE(q.take_unquoted("From x\r\n"));
  EXPECT_FALSE(q.take_unquoted(">x\r\n"));
  // The next piece could begin with "m " and complete "From ", which would need a quote in front
  // of bytes already copied.
  EXPECT_FALSE(q.take_unquoted("abc\r\nFro"));
  EXPECT_FALSE(q.take_unquoted("abc\r\n>"));
}

TEST(MboxSeparator, DatesAndAddresses) {
  const std::pair<std::string, std::string> dates[] = {
      {"2024-03-05T09:07:01Z", "Tue Mar  5 09:07:01 2024"},
      {"2024-03-05t09:07:01.25+05:30", "Tue Mar  5 09:07:01 2024"},  // its own offset, not converted
      {"2024-12-25 23:59:59-08:00", "Wed Dec 25 23:59:59 2024"},
      {"2024-02-30T00:00:00Z", "Thu Jan  1 00:00:00 1970"},
      {"2024-03-05T09:07:01", "Thu Jan  1 00:00:00 1970"},
      {"", "Thu Jan  1 00:00:00 1970"},
      {"1969-12-31T23:59:59Z", "Wed Dec 31 23:59:59 1969"},
  };
  // The separator has the fixed 24-character asctime form, with the day padded by a space ("Mar
  // 5"). The clock time is kept as written and the offset is not applied, yet an offset or Z must
  // be there: a text without one, an impossible day and an empty text all give the 1970 epoch.
  for (const auto& [in, out] : dates) EXPECT_EQ(mbox_date_text(in), out) << in;
  // Zero means no time here and gives the same epoch text, not the year 1601 where FILETIME starts
  // counting.
  EXPECT_EQ(mbox_date_of_filetime(0), "Thu Jan  1 00:00:00 1970");
  // FILETIME counts 100 ns ticks from 1601. 11644473600 is the number of seconds from 1601 to
  // 1970, and 10000000 ticks make a second, so Unix time 1709629621 becomes 2024-03-05 09:07:01
  // UTC.
  EXPECT_EQ(mbox_date_of_filetime((1709629621LL + 11644473600LL) * 10000000), "Tue Mar  5 09:07:01 2024");
  const std::pair<std::string, std::string> addresses[] = {
      {"ann@example.org", "ann@example.org"},
      {"Ann Smith", "MAILER-DAEMON"},  // a display name is never the separator's word
      {"ann @example.org", "MAILER-DAEMON"},
      {"a@b\r\nFrom x", "MAILER-DAEMON"},
      {"", "MAILER-DAEMON"},
  };
  // The address stands between "From " and the date on one line. A space in it would blur where
  // the date starts, and a line break would end the separator early, so such values give way to
  // MAILER-DAEMON.
  for (const auto& [in, out] : addresses) EXPECT_EQ(separator_address(in), out) << in;
}

TEST(MboxStub, LinesAndBreaksInColumns) {
  evidence::SourceRow r;
  r.id = 0x2224;
  // CR and LF each become a space, hence the two spaces in the expected text. Left as they are,
  // they would turn the rest of the sender into a Bcc header of its own.
  r.sender = "Ann\r\nBcc: x@y";
  // An empty recipient is written as "(unknown)", so the To line is still there.
  r.display_to = "";
  r.subject = "Line\r\nbreak";
  r.received = (1709629621LL + 11644473600LL) * 10000000;
  EXPECT_EQ(stub_text(r),
            "From: Ann  Bcc: x@y\r\nTo: (unknown)\r\nSubject: Line  break\r\nDate: 2024-03-05 09:07:01 UTC\r\n"
            "X-Halvoren-Stub: original message object (source node 0x00002224) could not be read from the source PST\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            "[Halvoren PST Viewer] The original message object could not be read from the source PST.\r\n"
            "This stub preserves the contents-table metadata so the message is not silently dropped.\r\n");
}

TEST(SideFiles, WithheldListLayoutAndHash) {
  const std::string empty = withheld_csv_text("/c/a.pst", {}, std::nullopt);
  // With no rows the list is its header line alone, 83 bytes with the line break. The check on the
  // rows below skips exactly that many.
  EXPECT_EQ(empty.size(), 83u);
  // The subject tests two rules at once. The leading "=" gets an apostrophe, so a spreadsheet
  // takes it as text and not as a formula; the comma and the quotes then force a quoted field with
  // its inner quotes doubled.
  WithheldRow both{"Inbox", "Ann", "Bob", "=sum, \"x\"", "0x2224", (1709629621LL + 11644473600LL) * 10000000,
                   true, true, true};
  // The opposite row: time 0 gives an empty date field, and with no flag set the reason is empty
  // but its column remains.
  WithheldRow none{"Inbox", "", "", "Zażółć", "0x10", 0, false, false, false};
  const std::string t = withheld_csv_text("/c/a.pst", {both, none}, std::string("2024-03-01 00:00 Europe/Warsaw"));
  EXPECT_EQ(t.substr(83),
            "/c/a.pst,Inbox,2024-03-05 09:07:01 UTC,Ann,Bob,\"'=sum, \"\"x\"\"\",yes,0x2224,"
            "marked; received before 2024-03-01 00:00 Europe/Warsaw\r\n"
            "/c/a.pst,Inbox,,,,Zażółć,no,0x10,\r\n");
  halvoren::testing::TempDir dir;
  std::string sha;
  // The result is false on success. The hash handed back must be that of the bytes on disk, which
  // are compared with the in-memory text below.
  ASSERT_FALSE(write_withheld_csv(dir / "w.csv", "/c/a.pst", {}, std::nullopt, &sha));
  EXPECT_EQ(sha, integrity::sha256_hex(empty));
  const auto bytes = halvoren::testing::read_file_bytes(dir / "w.csv");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), empty);
  // The reasons without a date label.
  WithheldRow early{"f", "", "", "s", "0x1", 5, false, false, true};
  EXPECT_TRUE(withheld_csv_text("", {early}, std::nullopt).ends_with(",received before the date limit\r\n"));
}

TEST(SideFiles, ReportGoldenMboxAndPstStubSection) {
  ExportReportDetails d{"/c/a.pst", "Inbox", "0123456789abcdef", "1.6.30", std::nullopt, std::nullopt};
  // The last value is the time of the report in Unix seconds: one day plus 3661 seconds, which is
  // 1970-01-02 01:01:01.
  ReportFacts f{ReportVariant::Mbox, 1234, "/out/case.mbox", 10, std::string(64, 'f'), 2, 1, 86400 + 3661};
  // The first row's subject of 100 characters must be cut to 80, and its index 7 padded to five
  // columns. The second row shows what stands in for an empty date and sender, a six-digit index
  // that widens its column, and a line break in a subject turned into two spaces.
  const std::vector<IntegrityRow> rows = {{std::string(64, 'a'), "2024-03-05T09:07:01Z", "ann@x.org", 7,
                                           std::string(100, 's')},
                                          {std::string(kStubHash), "", "", 123456, "a\r\nb"}};
  const std::string t = export_report_text(d, f, rows, {});
  const std::string head =
      "HALVOREN PST VIEWER \u00b7 FORENSIC EXPORT REPORT\n"
      "============================================\n"
      "\n"
      "Tool:           Halvoren PST Viewer 1.6.30\n"
      "Session ID:     0123456789abcdef\n"
      "Generated:      1970-01-02 01:01:01 UTC\n"
      "\n"
      "Source evidence\n"
      "---------------\n"
      "Path:           /c/a.pst\n"
      "Size:           1234 bytes\n"
      "SHA-256:        (not available; computation in progress when export started)\n"
      "\n"
      "Export\n"
      "------\n"
      "Folder:         Inbox\n"
      "Output:         /out/case.mbox\n"
      "Output size:    10 bytes\n"
      "Output SHA-256: " + std::string(64, 'f') + "\n"
      "Messages:       2\n"
      "\n"
      "Per-message integrity (SHA-256 of canonical EML serialization)\n"
      "--------------------------------------------------------------\n"
      "[    7] " + std::string(64, 'a') + "  2024-03-05T09:07:01Z  <ann@x.org>  " + std::string(80, 's') + "\n"
      "[123456] (metadata-only stub; original not written)  0000-00-00 00:00:00  <(no sender)>  a  b\n"
      "\n"
      "Verification procedure\n"
      "----------------------\n";
  // The report is compared from its start up to the verification heading and then from its end, so
  // most of the wording of the procedure in between is not pinned.
  EXPECT_EQ(t.substr(0, head.size()), head);
  EXPECT_TRUE(t.ends_with("canonical message the hash was computed over.\n\nForensic guarantees\n"
                          "-------------------\n"
                          "- Halvoren PST Viewer is a read-only viewer. It opens source PST/OST\n"
                          "files for reading and does not write back to them.\n"
                          "- All hashing is performed locally; no message content is transmitted\n"
                          "off this machine.\n"));
  // The same facts with the other variant. The stub count of 1 was left out of the mbox report's
  // message line and must show in this one.
  f.variant = ReportVariant::Pst;
  const std::string p = export_report_text(d, f, rows, {{"Lost", 2, 0x2224, "open failed"}});
  EXPECT_NE(p.find("Format:         Outlook PST (Unicode, NDB v23)\n"), std::string::npos);
  EXPECT_NE(p.find("Messages:       2 (including 1 metadata-only stub(s) whose original could not be read from the "
                   "source or written to the PST)\n"),
            std::string::npos);
  // The section on stubs has to stand directly before the per-message list, and names each stub by
  // its index and source node.
  EXPECT_NE(p.find("<output>.unexported.csv. Nothing was dropped.\n\n[    2] node=0x00002224  Lost\n"
                   "        reason: open failed\n\nPer-message"),
            std::string::npos);
  EXPECT_NE(p.find("- The PST writer ONLY ever creates a NEW output file; it never opens\nan existing PST for write.\n"),
            std::string::npos);
}

// Written a row at a time through scratch files, the report and the
// unexported list are the whole texts, for either variant and with or
// without stubs (the "Generated" line aside).
TEST(SideFiles, StreamedSideFilesAreTheWholeTexts) {
  halvoren::testing::TempDir dir;
  const IntegrityRow kept{std::string(64, 'a'), "2024-03-05T09:07:01Z", "ann@x.org", 1, "Kept"};
  const evidence::SourceRow lost{.id = 0x2224, .subject = "Lost, =1", .sender = "Bo", .display_to = "Cy", .received = 0};
  struct Case {
    ReportVariant variant;
    bool stub;
  };
  for (const Case c : {Case{ReportVariant::Mbox, false}, Case{ReportVariant::Mbox, true}, Case{ReportVariant::Pst, true},
                       Case{ReportVariant::Pst, false}}) {
    // Doubling the variant and adding the stub flag gives each of the four cases a number of its
    // own in a failure.
    SCOPED_TRACE(static_cast<int>(c.variant) * 2 + c.stub);
    // Each case writes beside its own output name. With a shared name, the unexported list of a
    // stub case would still be there when a case without stubs checks that none exists.
    const fs::path out = dir / fmt::format("out{}{}.x", static_cast<int>(c.variant), c.stub);
    ExportReportDetails d{"/c/a.pst", "Inbox", "0123456789abcdef", "1.6.30", std::string(64, 'e'), "3 marked"};
    auto side = ExportSideFiles::create(c.variant, d, out);
    ASSERT_TRUE(side) << side.error();
    std::vector<IntegrityRow> rows = {kept};
    std::vector<UnexportedRow> stubs;
    ASSERT_TRUE(side->add(kept));
    if (c.stub) {
      // One call must fill both side files: the row in the report and the line in the unexported
      // list. The two vectors below mirror that.
      ASSERT_TRUE(add_stub_rows(*side, lost, 2, "open failed"));
      stubs.push_back({lost.subject, 2, 0x2224, "open failed"});
      // The lost message has no address, so the report row is expected to carry the sender's name
      // instead.
      rows.push_back({std::string(kStubHash), uicore::filetime_text(0), "Bo", 2, lost.subject});
    }
    auto s = side->finish(10, std::string(64, 'f'));
    ASSERT_TRUE(s) << s.error();
    // Stubs count as messages too: a case with a stub has 2 messages and 1 stub.
    EXPECT_EQ(s->messages, rows.size());
    EXPECT_EQ(s->stubs, stubs.size());
    // The time is given as 0 because the line that shows it is removed from both texts before they
    // are compared.
    ReportFacts f{c.variant, std::nullopt, out, 10, std::string(64, 'f'), rows.size(), stubs.size(), 0};
    std::string expected = export_report_text(d, f, rows, stubs);
    std::string got = testing::slurp(s->report_path);
    const auto generated = [](std::string& t) {
      const auto at = t.find("Generated:");
      // Removes the line's text but keeps its line break. If "Generated:" is not found, erase
      // throws and the test fails, so a missing line cannot pass unnoticed.
      t.erase(at, t.find('\n', at) - at);
    };
    generated(expected);
    generated(got);
    EXPECT_EQ(got, expected);
    const fs::path csv = side_file_path(out, ".unexported.csv");
    EXPECT_EQ(fs::exists(csv), c.stub);
    // A stub finds its listed row by an index that counts from 1. This one has index 2, so the
    // first entry only fills the place before it.
    if (c.stub) EXPECT_EQ(testing::slurp(csv), unexported_csv_text({listed_row(lost), listed_row(lost)}, stubs));
  }
}

// The scratch records come back as written, across the buffer's edge and
// with long, empty and binary texts.
TEST(Spool, RecordsComeBackInOrder) {
  auto spool = Spool::create();
  ASSERT_TRUE(spool) << spool.error();
  const std::string big(3 << 20, '\x01');
  std::string rec;
  for (std::uint64_t i = 0; i < 50000; ++i) {
    rec.clear();
    SpoolRecordWriter w(rec);
    // The factor is larger than 32 bits can hold, so a number cut to 32 bits would show from i = 1
    // on.
    w.u64(i * 0x0101010101ull);
    // Records 7, 1007, 2007 and so on carry the 3 MiB text, 50 in all; the other odd ones are
    // empty. The even ones end in a zero byte and 0xff, and the explicit length of 2 keeps that
    // zero byte from ending the string.
    w.text(i % 1000 == 7 ? big : i % 2 ? std::string() : "row " + std::to_string(i) + std::string("\0\xff", 2));
    ASSERT_TRUE(spool->append(rec));
  }
  // Reading starts from the first record only after this; the appends have left the spool at its
  // end.
  ASSERT_TRUE(spool->rewind());
  SpoolRecordReader r(*spool);
  std::uint64_t v = 0;
  std::string t;
  for (std::uint64_t i = 0; i < 50000; ++i) {
    // The fields carry no names, so they must be read in the order they were written, first the
    // number and then the text.
    ASSERT_TRUE(r.u64(v) && r.text(t)) << i << r.error();
    EXPECT_EQ(v, i * 0x0101010101ull);
    EXPECT_EQ(t, i % 1000 == 7 ? big : i % 2 ? std::string() : "row " + std::to_string(i) + std::string("\0\xff", 2)) << i;
  }
  // Past the last record the read returns false with an empty error, which is how a caller tells
  // the end from a failed read.
  EXPECT_FALSE(r.u64(v));
  EXPECT_TRUE(r.error().empty());
}

TEST(SideFiles, UnexportedListRowsAndBeyondTheList) {
  const std::vector<ListedRow> list = {{"=a,b", "Ann", "Bob", 0, true}};
  // Index 1 finds the first listed row and takes its sender, recipient and subject from there.
  // Index 9 lies beyond the list: those columns stay empty, even the subject "x" given with the
  // stub, but its index, node and reason are still written.
  const std::string t = unexported_csv_text(list, {{"=a,b", 1, 0x44, "bad, very"}, {"x", 9, 0x45, "r"}});
  EXPECT_EQ(t,
            "index,source_node_id,received_utc,from,to,subject,has_attachments,reason\n"
            "1,0x00000044,,Ann,Bob,\"'=a,b\",yes,\"bad, very\"\n"
            "9,0x00000045,,,,,no,r\n");
  // The suffix goes after the whole name, so case.mbox and case.pst in one folder get side files
  // of their own.
  EXPECT_EQ(side_file_path("/out/case.mbox", ".report.txt"), fs::path("/out/case.mbox.report.txt"));
}

TEST(ExportNames, WithheldPathsFileNamesAndNeverReplacing) {
  const std::pair<std::string, std::string> lists[] = {
      {"/cases/case-17.pst", "/cases/case-17.withheld.csv"},
      {"/out/case", "/out/case.withheld.csv"},
      {"/out/.pst", "/out/.pst.withheld.csv"},
  };
  // The extension is replaced where there is one. ".pst" alone is a file name without an
  // extension, so the suffix is added after it.
  for (const auto& [dest, list] : lists) EXPECT_EQ(withheld_list_path(dest, false), fs::path(list)) << dest;
  // With true the destination is a folder, and the list goes inside it under a fixed name.
  EXPECT_EQ(withheld_list_path("/cases/eml-out", true), fs::path("/cases/eml-out/withheld.csv"));
  EXPECT_EQ(container_path("/out/case.mbox"), fs::path("/out/case.container.zip"));
  EXPECT_EQ(container_path("/out/case"), fs::path("/out/case.container.zip"));
  // The index is padded to five digits, so files sort in export order up to 99999. A longer index
  // is written in full, and an empty subject becomes "message".
  EXPECT_EQ(message_file_name(7, "Quarterly figures", "eml"), "00007__Quarterly figures.eml");
  EXPECT_EQ(message_file_name(123456, "", "eml"), "123456__message.eml");
  EXPECT_EQ(message_file_name(1, "(no subject)", "eml"), "00001__(no subject).eml");
  halvoren::testing::TempDir dir;
  // The call picks a free name but does not create the file, so the test writes each file itself
  // before asking again. Numbering starts at (2) and goes before the extension.
  EXPECT_EQ(never_replacing_path(dir.path(), "00001__a.eml"), dir / "00001__a.eml");
  std::ofstream(dir / "00001__a.eml") << "x";
  EXPECT_EQ(never_replacing_path(dir.path(), "00001__a.eml"), dir / "00001__a (2).eml");
  std::ofstream(dir / "00001__a (2).eml") << "x";
  EXPECT_EQ(never_replacing_path(dir.path(), "00001__a.eml"), dir / "00001__a (3).eml");
}

}  // namespace
}  // namespace halvoren::exports
