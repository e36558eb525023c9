// Body choice, diagnostics report, class descriptions, media types, find
// ranges, keyboard scroll steps, the open hash and the preview slot.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/evidence/message/diagnostics.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/message/lookups.hpp"
#include "src/evidence/message/message.hpp"
#include "lib/testing/testing.hpp"
#include "src/shell/crash_folder.hpp"

using namespace halvoren::reading_pane;
using halvoren::bodies::MessagePropertyTable;
namespace bp = halvoren::bodies::prop;

// Each row gives the stored body properties and the kind of body that must win. An empty expected
// text means that the text is not compared, not that it must be empty.
TEST(BodyChoice, Table) {
  struct Case {
    const char* name;
    MessagePropertyTable props;
    std::string text, kind;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", MessagePropertyTable().set_text(bp::kBody, "Hello there"), "Hello there", "Plain text"});
  cases.push_back({"short plain alone", MessagePropertyTable().set_text(bp::kBody, "Hi"), "Hi", "Plain text"});
  // "Hi" is accepted when it is the only body, as in the row above, but gives way once an HTML
  // body stands beside it.
  cases.push_back({"short plain loses to html",
                   MessagePropertyTable().set_text(bp::kBody, "Hi").set_text(bp::kHtml, "<p>Formatted</p>"),
                   "", "HTML (rendered to text)"});
  // The markup is recognised from the content of the plain-text property, so it is rendered
  // instead of shown as source.
  cases.push_back({"body that is html", MessagePropertyTable().set_text(bp::kBody, "<html><body>x</body></html>"), "",
                   "HTML (rendered to text)"});
  cases.push_back({"unreadable rtf", MessagePropertyTable().set_bytes(bp::kRtfCompressed, {1, 2, 3}), "",
                   "(body present but could not be decoded - not an empty message)"});
  cases.push_back({"nothing", MessagePropertyTable(), "", "(no body)"});
  // An empty plain-text part is an empty body; bytes that did not decode
  // beside it still say so.
  cases.push_back({"empty plain text", MessagePropertyTable().set_text(bp::kBody, ""), "", "Plain text"});
  // The empty text alone would give "Plain text"; the undecodable RTF beside it takes precedence,
  // so a lost body is not shown as an empty one.
  cases.push_back({"empty plain text and unreadable rtf",
                   MessagePropertyTable().set_text(bp::kBody, "").set_bytes(bp::kRtfCompressed, {1, 2, 3}), "",
                   "(body present but could not be decoded - not an empty message)"});
  // set_other records a property that is present with a type the body reader does not take, which
  // must differ from an absent one.
  cases.push_back({"plain body of another type", MessagePropertyTable().set_other(bp::kBody), "",
                   "(body present but could not be decoded - not an empty message)"});
  cases.push_back({"html other type", MessagePropertyTable().set_other(bp::kHtml), "",
                   "(body present but could not be decoded - not an empty message)"});
  for (auto& c : cases) {
    const BodyChoice b = choose_body(c.props);
    EXPECT_EQ(b.kind, c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(b.text, c.text) << c.name;
    }
  }
  // PR_HTML bytes in windows-1251.
  MessagePropertyTable cyr;
  // The bytes CF, F0 and E8 are the Cyrillic letters U+041F, U+0440 and U+0438 in windows-1251.
  // They only come out right if the declared code page is applied to the HTML bytes.
  cyr.set_bytes(bp::kHtml, {'<', 'p', '>', 0xCF, 0xF0, 0xE8, '<', '/', 'p', '>'})
      .set_integer32(bp::kInternetCodepage, 1251);
  EXPECT_NE(choose_body(cyr).text.find("\u041F\u0440\u0438"), std::string::npos);
}

TEST(BodyChoice, TruncationKeepsCharacters) {
  // One byte over the limit of 256 * 1024 = 262144.
  const std::string ascii(262145, 'a');
  const std::string cut = truncate_body_text(ascii);
  EXPECT_EQ(cut, std::string(262144, 'a') + "\n\n... (truncated at 256 KB)");
  std::string multi(262143, 'a');
  // Each é takes two bytes, so the first occupies offsets 262143 and 262144, and a cut at 262144
  // would leave half of it. The cut moves back to 262143 and drops the whole character.
  multi += "\u00E9\u00E9";  // the limit falls inside the first é
  const std::string cut2 = truncate_body_text(multi);
  EXPECT_EQ(cut2.substr(0, 262143), std::string(262143, 'a'));
  EXPECT_EQ(cut2.substr(262143), "\n\n... (truncated at 256 KB)");
  EXPECT_EQ(truncate_body_text("short"), "short");
}

TEST(OpenedMessageRecord, SenderRecipientsAndExtras) {
  MessageSource s;
  // The sender name is stored but empty, which is not the same as missing: the expected name below
  // stays empty and "Rep" does not replace it.
  s.props.set_text(bp::kSubject, "Quarterly").set_text(bp::kSenderName, "")
      .set_text(bp::kSentRepresentingName, "Rep").set_text(bp::kSenderEmailAddress, "a@x.test")
      .set_text(bp::kSentRepresentingEmailAddress, "/o=ExchangeLabs/cn=a")
      .set_text(prop::kMessageClass, "IPM.Contact.Custom").set_text(0x3A16, "Acme");
  // The three recipients cover a missing kind, a Cc, and a To with neither name nor address.
  s.recipients = std::vector<SourceRecipient>{{"", "b@x.test", std::nullopt}, {"Cee", "c@x.test", 2}, {"", "", 1}};
  const OpenedMessage m = build_opened_message(s, "");
  EXPECT_EQ(m.sender_name, "");
  EXPECT_EQ(m.from, "a@x.test");  // no display name: the address alone
  EXPECT_EQ(m.sender_smtp, "a@x.test");  // X.500 form of 0x0065 is not taken
  // A recipient without a kind counts as To, and the one without name and address adds nothing,
  // not even a separator.
  EXPECT_EQ(m.to, "b@x.test");
  EXPECT_EQ(m.cc, "Cee <c@x.test>");
  ASSERT_EQ(m.extra_fields.size(), 1u);
  EXPECT_EQ(m.extra_fields[0].first, "Company");
  // With no properties at all the record uses fixed texts. The sender is "(unknown)" here, while
  // the stored empty name above stayed empty.
  MessageSource none;
  const OpenedMessage n = build_opened_message(none, "");
  EXPECT_EQ(n.subject, "(no subject)");
  EXPECT_EQ(n.sender_name, "(unknown)");
  EXPECT_EQ(n.body_kind, "(no body)");
}

TEST(Diagnostics, GoldenReportHasNoContent) {
  MessagePropertyTable p;
  // The subject and sender are set only so that the checks at the end can show they stay out of
  // the report.
  p.set_text(bp::kBody, "Hello").set_text(bp::kSubject, "Secret subject").set_text(bp::kSenderEmailAddress, "who@x.test");
  const std::string r = body_diagnostics_report(p);
  // Compared as a whole, so any change to a label, the order or the spacing has to be made here
  // too. The body appears only as its type and length.
  EXPECT_EQ(r,
            "Halvoren PST/OST Viewer - message diagnostics (no email content)\n"
            "viewer version: 0.1.0\n\n"
            "BODY PROPERTIES:\n"
            "  PR_BODY (0x1000): unicode, 5 chars\n"
            "  PR_BODY_HTML (0x1013): absent\n"
            "  PR_RTF_COMPRESSED (0x1009): absent\n"
            "  PR_INTERNET_CPID (0x3FDE): absent\n"
            "  PR_MESSAGE_CLASS (0x001A): absent\n"
            "\nEXTRACTOR RESULT:\n"
            "  label      : Plain text\n"
            "  body length: 5 chars\n");
  // These state the rule behind the golden text: if that text is ever updated, they still fail
  // when content gets into it.
  EXPECT_EQ(r.find("Hello"), std::string::npos);
  EXPECT_EQ(r.find("Secret"), std::string::npos);
  EXPECT_EQ(r.find("who@"), std::string::npos);
}

TEST(Diagnostics, RtfBlobLines) {
  MessagePropertyTable shortblob;
  // The magic occupies bytes 8 to 11, so a blob of 11 bytes is one short of holding it. The report
  // then gives the size and the failure but no magic line.
  shortblob.set_bytes(bp::kRtfCompressed, std::vector<std::uint8_t>(11, 0)).set_integer32(bp::kInternetCodepage, 1252);
  const std::string r = body_diagnostics_report(shortblob);
  EXPECT_NE(r.find("  PR_INTERNET_CPID (0x3FDE): int32\n"), std::string::npos);
  EXPECT_NE(r.find("  on-disk blob: 11 bytes\n"), std::string::npos);
  EXPECT_EQ(r.find("container magic"), std::string::npos);
  EXPECT_NE(r.find("  decompress: FAILED - "), std::string::npos);
  EXPECT_NE(r.find("  >>> this is why the body is blank <<<\n"), std::string::npos);
  std::vector<std::uint8_t> lzfu(16, 0);
  // The signature follows the two 4-byte size fields, hence offset 8.
  lzfu[8] = 'L', lzfu[9] = 'Z', lzfu[10] = 'F', lzfu[11] = 'u';
  MessagePropertyTable sig;
  sig.set_bytes(bp::kRtfCompressed, lzfu);
  EXPECT_NE(body_diagnostics_report(sig).find("container magic: 'LZFu'  (LZFu=compressed"), std::string::npos);
  MessagePropertyTable zero;
  zero.set_bytes(bp::kRtfCompressed, std::vector<std::uint8_t>(16, 0));
  // Bytes that cannot be printed appear as dots, so the four zero bytes give '....'.
  EXPECT_NE(body_diagnostics_report(zero).find("container magic: '....'"), std::string::npos);
  // When the message did not open there are no properties to list, so this report has the same
  // heading followed by the error alone.
  EXPECT_EQ(open_failure_report("bad node"),
            "Halvoren PST/OST Viewer - message diagnostics (no email content)\nviewer version: 0.1.0\n\n"
            "open_message FAILED: bad node\nThe message sub-node tree (body / attachments / recipients) is missing or "
            "unreadable, so no body properties could be read.\n");
}

TEST(MessageClass, Descriptions) {
  // Matching is case-sensitive, and a class without a description comes back unchanged. A longer
  // class below the signed S/MIME one is still described as a variant, while one below the
  // non-delivery report is not described at all.
  const std::pair<const char*, const char*> cases[] = {
      {"IPM.Note", "IPM.Note  \u00B7  standard mail note"},
      {"IPM.Note.SMIME.MultipartSigned", "IPM.Note.SMIME.MultipartSigned  \u00B7  S/MIME signed note (not verified)"},
      {"IPM.Note.SMIME.MultipartSigned.X", "IPM.Note.SMIME.MultipartSigned.X  \u00B7  S/MIME variant"},
      {"IPM.Note.Voltage", "IPM.Note.Voltage  \u00B7  Voltage-encrypted message"},
      {"ipm.note", "ipm.note"},
      {"IPM.Note.Other", "IPM.Note.Other"},
      {"REPORT.IPM.Note.NDR", "REPORT.IPM.Note.NDR  \u00B7  non-delivery report"},
      {"REPORT.IPM.Note.NDR.X", "REPORT.IPM.Note.NDR.X"},
      {"", ""},
  };
  for (auto [c, want] : cases) EXPECT_EQ(describe_message_class(c), want) << c;
}

TEST(MimeInference, Table) {
  // Only the part after the last dot counts, in any case: "a.tar.gz" is looked up as gz. A name
  // that merely starts or ends with a dot has no extension, and nullptr marks the names for which
  // no type may be guessed.
  const std::pair<const char*, const char*> cases[] = {
      {"REPORT.PDF", "application/pdf"}, {"a.tar.gz", "application/gzip"}, {"x.jpeg", "image/jpeg"},
      {"x.jpg", "image/jpeg"},           {"y.tif", "image/tiff"},          {"y.tiff", "image/tiff"},
      {"noext", nullptr},                {".profile", nullptr},            {"ends.", nullptr},
      {"a.unknownext", nullptr},         {"dir/b.MSG", "application/vnd.ms-outlook"},
      {"run.ps1", "application/x-powershell"}, {"x.7z", "application/x-7z-compressed"},
  };
  for (auto [name, want] : cases) {
    auto got = mime_type_for_extension(name);
    if (want) {
      ASSERT_TRUE(got.has_value()) << name;
      EXPECT_EQ(*got, want) << name;
    } else {
      EXPECT_FALSE(got.has_value()) << name;
    }
  }
  // A type taken from the name is marked as inferred; a recorded type wins over the extension and
  // is shown as it stands.
  EXPECT_EQ(attachment_type_text("", "a.png"), "image/png (inferred)");
  EXPECT_EQ(attachment_type_text("text/x", "a.png"), "text/x");
  EXPECT_EQ(attachment_type_text("", "a"), "Type not recorded");
}

TEST(FindRanges, DigitsAndWords) {
  using R = std::vector<MatchRange>;
  // Ranges are byte offsets with the end exclusive. "call " fills 0 to 4, and the number with its
  // hyphen takes 8 bytes, giving 5 to 13.
  EXPECT_EQ(find_highlight_ranges("call 555-1234 now", "5551234"), (R{{5, 13}}));
  EXPECT_EQ(find_highlight_ranges("call 555 12 34", "5551234"), (R{{5, 14}}));
  // Blanks and hyphens between digits are skipped, but a dot is not.
  EXPECT_TRUE(find_highlight_ranges("call 555.1234", "5551234").empty());
  // The range starts at the first matching digit, so the hyphen at offset 2 stays outside while
  // the blank between the digits is covered.
  EXPECT_EQ(find_highlight_ranges("x -1 2", "12"), (R{{3, 6}}));
  EXPECT_EQ(find_highlight_ranges("1 a 1", "1"), (R{{0, 1}, {4, 5}}));
  // The search text is trimmed and compared without regard to case.
  EXPECT_EQ(find_highlight_ranges("The REPORT and report", "  Report "), (R{{4, 10}, {15, 21}}));
  // A search text of blanks only finds nothing instead of matching everywhere.
  EXPECT_TRUE(find_highlight_ranges("abc", "   ").empty());
}

TEST(FindRanges, LowerCaseLengthChangesDoNotShiftHighlights) {
  // U+0130 lower-cases to two characters (three bytes); the match after it
  // must still cover the original bytes of "word".
  const std::string text = "\u0130stanbul word";
  // In the original, "word" starts at byte 10: two for the first letter, seven for "stanbul" and
  // one blank. In the lower-cased text it starts at 11, so unmapped offsets would highlight one
  // byte too far.
  const auto r = find_highlight_ranges(text, "word");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(text.substr(r[0].first, r[0].second - r[0].first), "word");
  // A match that starts inside the expanded character covers the whole character.
  const auto r2 = find_highlight_ranges(text, "i\u0307stan");
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].first, 0u);
  // The needle is 7 bytes long, but the range covers 6 bytes of the original: two for the capital
  // letter and four for "stan".
  EXPECT_EQ(text.substr(r2[0].first, r2[0].second - r2[0].first), "\u0130stan");
}

TEST(KeyboardScroll, Steps) {
  // A page step is shorter than the view, 48 of 100 and 504 of 600, so part of the previous page
  // stays in sight.
  EXPECT_EQ(keyboard_page_step(100), 48);
  EXPECT_EQ(keyboard_page_step(600), 504);
  ScrollKeys k;
  // With both keys down Home wins over End, and the arrow key still contributes its own 48.
  k.home = k.end = true;
  k.down = true;
  const ScrollMove m = scroll_move_for_keys(k, 600);
  EXPECT_EQ(m.delta, 48);
  EXPECT_TRUE(m.to_top);
  EXPECT_FALSE(m.to_bottom);
}

TEST(OpenHash, RunsAsJobAndMatchesDirectHash) {
  MessageSource s;
  s.props.set_text(bp::kSubject, "S").set_text(bp::kBody, "Body text");
  s.attachments.push_back({"a.txt", 3, "", std::vector<std::uint8_t>{'a', 'b', 'c'}});
  // Declared before the job because the job's place points to this board, which therefore outlives
  // it.
  halvoren::shell::JobBoard board;
  auto job = start_eml_hash_job(halvoren::shell::JobPlace{&board, 1, kReadingPaneFeature}, 7, s);
  std::optional<EmlHashResult> got;
  // Polls for about 5 seconds at most, so a job that never answers fails the test instead of
  // hanging it.
  for (int i = 0; i < 500 && !got; ++i) {
    auto r = job.events.try_recv();
    if (r.has_value()) {
      // Events of another type are passed over; only the hash result ends the loop.
      if (auto* ok = std::get_if<EmlHashResult>(&*r.value)) got = *ok;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(got);
  // The request number comes back with the result, which lets a caller tell which request an
  // answer belongs to.
  EXPECT_EQ(got->request, 7u);
  EXPECT_EQ(got->sha256.size(), 64u);
  EXPECT_EQ(got->sha256, eml_hash_now(7, s).sha256);
  // Content not stored as bytes hashes the same on every open, and
  // differently from real content.
  s.attachments[0].data.reset();
  EXPECT_EQ(eml_hash_now(1, s).sha256, eml_hash_now(2, s).sha256);
  EXPECT_NE(eml_hash_now(1, s).sha256, got->sha256);
}

TEST(PreviewSlot, LatestRequestWinsWhateverOrderWorkersFinish) {
  auto slot = std::make_shared<PreviewSlot>();
  // The first worker is slow, the second fast: the first finishes last.
  auto loader = [](const std::vector<std::uint8_t>& bytes, std::uint32_t a, std::uint32_t b, int) {
    if (a == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PreviewResult r{a, b, std::nullopt, std::string(bytes.begin(), bytes.end())};
    return r;
  };
  // Atomic because the callbacks run on the worker threads while the test reads the count.
  std::atomic<int> redraws{0};
  halvoren::shell::JobBoard board;
  const halvoren::shell::JobPlace place{&board, 1, kReadingPaneFeature};
  attachment_preview_worker(place, slot, {'o', 'n', 'e'}, 1, 0, loader, [&] { ++redraws; });
  attachment_preview_worker(place, slot, {'t', 'w', 'o'}, 2, 0, loader, [&] { ++redraws; });
  // Both workers must have finished before the slot is read; otherwise the slow first one could
  // still overwrite the result after the check.
  for (int i = 0; i < 200 && redraws < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The outdated worker also asks for a redraw, although its result is not the one kept.
  ASSERT_EQ(redraws.load(), 2);
  ASSERT_TRUE(slot->current());
  EXPECT_EQ(slot->current()->attachment_a, 2u);
  EXPECT_EQ(slot->current()->message, "two");
}

// A preview job whose loader throws ends only itself: its panic log is
// written, the board counts it, and the next preview is shown.
TEST(PreviewSlot, AThrowingPreviewEndsOnlyItselfWithAPanicLog) {
  halvoren::testing::TempDir tmp;
  // Points the crash log folder into the temporary directory, so the count below sees only the log
  // written by this test.
  halvoren::testing::ScopedEnv env("LOCALAPPDATA", tmp.path().string());
  auto slot = std::make_shared<PreviewSlot>();
  auto loader = [](const std::vector<std::uint8_t>& bytes, std::uint32_t a, std::uint32_t b, int) {
    if (a == 1) throw std::runtime_error("preview decoder broke");
    return PreviewResult{a, b, std::nullopt, std::string(bytes.begin(), bytes.end())};
  };
  halvoren::shell::JobBoard board;
  const halvoren::shell::JobPlace place{&board, 4, kReadingPaneFeature};
  attachment_preview_worker(place, slot, {'b', 'a', 'd'}, 1, 0, loader, {});
  // The worker must have ended before the panic count, the slot and the log folder are read.
  ASSERT_TRUE(board.wait_all(std::chrono::seconds(30)));
  EXPECT_EQ(board.panic_count(), 1u);
  // The failed preview publishes nothing, so the slot is still empty.
  EXPECT_FALSE(slot->current());
  std::size_t logs = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(halvoren::shell::crash_logs_dir())) ++logs;
  EXPECT_EQ(logs, 1u);
  // Uses the same board and slot again to show that the exception left both in working order.
  attachment_preview_worker(place, slot, {'o', 'k'}, 2, 0, loader, {});
  ASSERT_TRUE(board.wait_all(std::chrono::seconds(30)));
  ASSERT_TRUE(slot->current());
  EXPECT_EQ(slot->current()->message, "ok");
  EXPECT_EQ(board.panic_count(), 1u);
}

TEST(PreviewProbe, PictureSizes) {
  // The 8-byte signature, the chunk length 13, the name IHDR, then width and height as big-endian
  // numbers: 0, 0, 1, 0 is 256 and 0, 0, 0, 200 is 200. There is no image data, so the size has to
  // come from the header alone.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 1, 0, 0, 0, 0, 200};
  const PreviewResult r = probe_picture(png, 0, 0, kPreviewMaxEdge);
  ASSERT_TRUE(r.pixels);
  EXPECT_EQ(r.pixels->first, 256);
  EXPECT_EQ(r.pixels->second, 200);
  EXPECT_FALSE(probe_picture({1, 2, 3}, 0, 0, kPreviewMaxEdge).pixels);
}

TEST(SenderIdentity, Rows) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sender_identity_rows("", "a@x.test"), (Rows{{"SENT BY", "a@x.test"}}));
  // Headers of blanks and line ends count as no headers, and with no stored address either the row
  // says so.
  EXPECT_EQ(sender_identity_rows("  \r\n", ""), (Rows{{"SENT BY", "Address not recorded"}}));
  const std::string headers =
      "Received: from relay.example.test (relay.example.test [192.0.2.7]) by mx.example.test with ESMTP\r\n"
      "Received: from origin.example.test by relay.example.test with SMTP\r\n"
      "x-sender-ip: 198.51.100.2\r\n"
      "Sender:  \r\n"
      "From: Ann <ann@example.test>\r\n"
      "X-Originating-IP: [203.0.113.9]\r\n";
  const Rows rows = sender_identity_rows(headers, "stored@x.test");
  ASSERT_EQ(rows.size(), 4u);
  // The Sender header is present but blank, so From is used, and it takes precedence over the
  // stored address.
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"SENT BY", "Ann <ann@example.test>"}));
  // X-Originating-IP is preferred to x-sender-ip even though it comes later in the headers, and
  // its brackets are kept.
  EXPECT_EQ(rows[1].second, "[203.0.113.9]");
  EXPECT_EQ(rows[2].first, "Earliest recorded sender / relay");
  // Each server adds its Received line on top, so the lowest one is the earliest hop, and its
  // "from" name is shown.
  EXPECT_EQ(rows[2].second, "origin.example.test");
  EXPECT_EQ(rows[3].second, "relay.example.test");
}

TEST(MessageDetails, RowsAndCopyText) {
  OpenedMessage m;
  m.subject = "S";
  m.from = "Ann <a@x.test>";
  m.delivery_time = 132000000000000000;  // 2019-04-19 ...
  m.importance = 2;
  m.sensitivity = 3;
  m.message_class = "IPM.Note";
  const auto rows = message_details_rows(m, "/evidence/box.pst");
  // The number of rows is fixed: fields that m leaves unset still have a row, which keeps the
  // indexes below valid.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[5].value, filetime_utc_text(132000000000000000));
  // The form "1970-01-01 00:00:00 UTC" has 23 characters: 10 for the date, 8 for the time, 3 for
  // the zone and two blanks.
  EXPECT_EQ(rows[5].value.size(), 23u);
  EXPECT_EQ(rows[8].value, "High");
  EXPECT_EQ(rows[8].style, DetailStyle::Coloured);
  EXPECT_EQ(rows[9].value, "Confidential");
  EXPECT_EQ(rows[12].value, "/evidence/box.pst");
  // The copied text has 7 of the 14 rows, those for which the message or the path supplied a
  // value.
  EXPECT_EQ(details_text(rows),
            "Subject: S\nFrom: Ann <a@x.test>\nReceived: " + rows[5].value +
                "\nMessage class: IPM.Note\nImportance: High\nSensitivity: Confidential\nSource archive: /evidence/box.pst");
  // A time of 0 means not recorded and gives no text, not the year 1601.
  EXPECT_EQ(filetime_utc_text(0), "");
  // FILETIME counts steps of 100 nanoseconds from 1601, and 11644473600 seconds lie between that
  // and 1970.
  EXPECT_EQ(filetime_utc_text(116444736000000000), "1970-01-01 00:00:00 UTC");
}
