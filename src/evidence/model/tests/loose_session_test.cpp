// The loose session as the main window drives it: the Scan how? choice,
// the scan worker's events applied frame by frame, custody events, the
// selected row read again on a worker, the raw-source text, and opening a
// single message (success and failure).
#include "src/evidence/model/loose_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/tests/session_fixture.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/loose/tests/test_files.hpp"

using namespace halvoren::loose;
namespace ht = halvoren::testing;
namespace fs = std::filesystem;

namespace {

using halvoren::loose::test::write_text;

// The date goes into the header verbatim, so callers set the sort order through it. The body
// defaults to "body" for tests that compare subjects or counts alone.
std::string eml(const std::string& subject, const std::string& date, const std::string& body = "body") {
  return "Subject: " + subject + "\r\nFrom: A <a@example.org>\r\nDate: " + date + "\r\n\r\n" + body + "\r\n";
}

using Fixture = halvoren::loose::test::SessionFixture;

}  // namespace

// The request just parks the path as pending, which is why "/nowhere" will do: cancelling must
// clear it before any folder state or custody event exists.
TEST(LooseSession, CancelLeavesThePreviousSourceAndWritesNoEvent) {
  Fixture f;
  request_email_folder_scan(f.s, "/nowhere");
  ASSERT_TRUE(f.s.pending_email_folder);
  cancel_email_folder_scan(f.s);
  EXPECT_FALSE(f.s.pending_email_folder);
  EXPECT_FALSE(f.s.folder);
  EXPECT_EQ(f.s.status, "Folder scan cancelled");
  EXPECT_TRUE(f.events.empty());
}

TEST(LooseSession, ScanFilterSelectAndSourceView) {
  ht::TempDir tmp;
  const fs::path dir = tmp.path() / "case";
  write_text(dir / "a.eml", eml("Annual report", "Mon, 1 Jan 2024 10:00:00 +0000", "quarterly numbers inside"));
  write_text(dir / "2019" / "b.eml", eml("Lunch", "Tue, 2 Jan 2019 10:00:00 +0000"));
  write_text(dir / "2019" / "q1" / "c.eml", eml("Budget", "Wed, 3 Jan 2018 10:00:00 +0000"));
  // The extension gets the file listed but its content cannot be parsed. It must still become a
  // row and count in the manifest, so nothing in the folder is silently left out.
  write_text(dir / "broken.msg", "not a compound file");
  // Taken before the scan, so the comparison at the end covers the scan, the worker's second read
  // and the raw-source view together.
  auto snap = ht::EvidenceSnapshot::take(dir / "a.eml");

  Fixture f;
  request_email_folder_scan(f.s, dir);
  // Takes no path: it consumes the pending one set by the request, and `true` is the recursive
  // choice, needed to reach b.eml and c.eml.
  start_email_folder_scan(f.s, true);
  EXPECT_FALSE(f.s.pending_email_folder);
  EXPECT_EQ(f.s.status, "Scanning " + dir.string());
  // The predicate dereferences `folder`, so starting the scan must have set it before the worker's
  // first event is applied.
  ASSERT_TRUE(f.frames_until([&] { return f.s.folder->done; }));
  EXPECT_FALSE(f.s.scan_rx) << "the receiving end is dropped after Done";
  ASSERT_EQ(f.s.rows.size(), 4u);
  // Newest first; the undated, unparsed MSG last.
  EXPECT_EQ(f.s.rows[0].rel_path, "a.eml");
  EXPECT_EQ(f.s.rows[3].rel_path, "broken.msg");
  EXPECT_EQ(f.s.rows[3].subject, "(parse failed)");
  EXPECT_NE(f.s.status.text().find("Folder · messages: 4  ·  manifest SHA-256 "), std::string::npos) << f.s.status;
  // One event comes from the start of the scan and one from its end; the manifest hash cannot be
  // known until every file is listed.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].action, "OPEN_EMAIL_FOLDER");
  EXPECT_EQ(f.events[0].detail, "recursive=true");
  EXPECT_EQ(f.events[1].action, "FOLDER_MANIFEST");
  EXPECT_EQ(f.events[1].target, dir.string());
  // rfind with position 0 tests for a prefix. The hash after it varies with the files, so the next
  // check fixes just its length, 64 hex digits.
  EXPECT_EQ(f.events[1].detail.rfind("files=4 manifest_sha256=", 0), 0u);
  EXPECT_EQ(f.events[1].detail.size(), std::string("files=4 manifest_sha256=").size() + 64);

  // Folder list and folder filter.
  ASSERT_EQ(f.s.folder_rows.size(), 2u);
  // The messages lie in three directories (the top one, 2019 and 2019/q1), yet two rows are
  // expected and 2019 comes first.
  EXPECT_EQ(f.s.folder_rows[0].path, "2019");
  f.s.filter.folder_filter = "2019";
  pump(f.s);
  // b.eml lies in 2019 and c.eml in 2019/q1, so a count of 2 shows that the folder filter takes in
  // subfolders as well.
  EXPECT_EQ(f.s.filter.visible.size(), 2u);
  f.s.filter.folder_filter.clear();
  // Body filter shows the passage.
  f.s.filter.filter_text = "  quarterly ";
  // "quarterly" occurs in the body of a.eml but not in its subject, "Annual report", so the match
  // depends on this flag. The blanks around the filter text must not prevent it.
  f.s.filter.filter_body = true;
  pump(f.s);
  ASSERT_EQ(f.s.filter.visible.size(), 1u);
  // Snippets run parallel to the visible rows: index 0 belongs to the single visible message.
  ASSERT_TRUE(f.s.filter.snippets[0]);
  EXPECT_NE(f.s.filter.snippets[0]->find("quarterly numbers"), std::string::npos);
  f.s.filter.filter_text.clear();

  // Selecting a row logs VIEW_EMAIL (again for the same row) and reads it on a worker.
  select_email(f.s, 0);
  select_email(f.s, 0);
  // Two scan events plus two views. Selecting the same row again is a further act of viewing, so
  // it must not be folded into the first.
  ASSERT_EQ(f.events.size(), 4u);
  EXPECT_EQ(f.events[2].action, "VIEW_EMAIL");
  EXPECT_EQ(f.events[2].target, "Annual report");
  EXPECT_EQ(f.events[2].detail, "a.eml");
  // `opened` can be set before the message has arrived, so the wait tests both.
  ASSERT_TRUE(f.frames_until([&] { return f.s.opened && f.s.opened->message; }));
  EXPECT_EQ(shown_message(f.s)->subject, "Annual report");
  // The raw source of an .eml is the file itself.
  f.s.raw_source_mode = true;
  ASSERT_TRUE(f.frames_until([&] { return f.s.source_view.has_value(); }));
  EXPECT_EQ(f.s.source_view->origin, LooseSourceView::Origin::OriginalEml);
  EXPECT_NE(f.s.source_view->text.find("quarterly numbers inside"), std::string::npos);
  // A row whose file did not parse is not read again.
  select_email(f.s, 3);
  pump(f.s);
  // The row already carries the failed parse, so no job is started and the placeholder subject
  // stays on show.
  EXPECT_FALSE(f.s.opened_job);
  EXPECT_EQ(shown_message(f.s)->subject, "(parse failed)");
  snap.expect_unchanged();
}

TEST(LooseSession, EventsOfAnEarlierScanAreDroppedWhenAnotherSourceOpens) {
  ht::TempDir tmp;
  // Thirty files make it likely that the scan still has events under way when the single message
  // is opened straight after it.
  for (int i = 0; i < 30; ++i) write_text(tmp.path() / "f" / (std::to_string(i) + ".eml"), eml("S", "Mon, 1 Jan 2024 10:00:00 +0000"));
  write_text(tmp.path() / "one.eml", eml("Only one", "Mon, 1 Jan 2024 10:00:00 +0000"));
  Fixture f;
  request_email_folder_scan(f.s, tmp.path() / "f");
  start_email_folder_scan(f.s, false);
  open_single_message(f.s, tmp.path() / "one.eml", LooseMessageKind::Eml);
  ASSERT_TRUE(f.frames_until([&] { return f.s.single.has_value(); }));
  // Further frames after the message has opened give late scan events a chance to arrive; without
  // them the checks below could pass too early.
  for (int i = 0; i < 20; ++i) pump(f.s);
  EXPECT_FALSE(f.s.folder);
  EXPECT_FALSE(f.s.scan_rx);
  EXPECT_TRUE(f.s.rows.empty());
  EXPECT_EQ(f.s.single->message.subject, "Only one");
  EXPECT_EQ(f.s.single->file_name, "one.eml");
  ASSERT_TRUE(f.s.single->sha256);
  EXPECT_EQ(f.s.single->sha256->size(), 64u);
  EXPECT_EQ(f.s.status, "Opened · EML · one.eml");
  EXPECT_EQ(f.events.back().action, "OPEN_EML");
  EXPECT_EQ(f.events.back().target, (tmp.path() / "one.eml").string());
  // There are no rows, yet the selection reads 0: a single message counts as the selected one.
  EXPECT_EQ(selected_email(f.s), 0u);
}

TEST(LooseSession, SingleMessageThatDoesNotParseKeepsThePreviousSource) {
  ht::TempDir tmp;
  write_text(tmp.path() / "bad.msg", "plain text, not a compound file");
  write_text(tmp.path() / "good.eml", eml("Kept", "Mon, 1 Jan 2024 10:00:00 +0000"));
  Fixture f;
  open_single_message(f.s, tmp.path() / "good.eml", LooseMessageKind::Eml);
  ASSERT_TRUE(f.frames_until([&] { return f.s.single.has_value(); }));
  // Counted after the good file's own event, so any increase would come from the failed open.
  const auto before = f.events.size();
  open_single_message(f.s, tmp.path() / "bad.msg", LooseMessageKind::Msg);
  // Waiting for `single` would end at once, because the good message is still there; the end of
  // the job is what marks the second attempt as finished.
  ASSERT_TRUE(f.frames_until([&] { return !f.s.single_job; }));
  EXPECT_EQ(f.s.status, "Failed to parse message");
  EXPECT_EQ(f.s.error.rfind("Parse failed: ", 0), 0u) << f.s.error;
  EXPECT_EQ(f.events.size(), before) << "no OPEN_MSG for a file that did not parse";
  ASSERT_TRUE(f.s.single);
  EXPECT_EQ(f.s.single->message.subject, "Kept");
}

TEST(LooseSession, WithoutCustodyLogEverythingStillWorks) {
  ht::TempDir tmp;
  write_text(tmp.path() / "x.eml", eml("X", "Mon, 1 Jan 2024 10:00:00 +0000"));
  // Declared before the session, which holds a pointer to it, so that the board is destroyed after
  // the session.
  halvoren::shell::JobBoard board;
  LooseSession s;
  s.jobs = &board;
  request_email_folder_scan(s, tmp.path());
  start_email_folder_scan(s, false);
  // Drives the frames by hand, as there is no fixture here. 2000 rounds with a 2 ms sleep give the
  // worker at least 4 seconds before the assertion below reports a scan that never ended.
  for (int i = 0; i < 2000 && !s.folder->done; ++i) {
    pump(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(s.folder->done);
  EXPECT_EQ(s.rows.size(), 1u);
  select_email(s, 0);
  EXPECT_EQ(selected_email(s), 0u);
}

TEST(LooseSession, OlmArchiveListsLikeAFolderAndRereadsTheSelectedMember) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  const fs::path olm = *samples / "olm/aspose/SampleOLM.olm";
  auto snap = ht::EvidenceSnapshot::take(olm);
  Fixture f;
  start_olm_open(f.s, olm);
  ASSERT_TRUE(f.frames_until([&] { return f.s.folder->done; }));
  // The archive's key is its own file's SHA-256; OPEN_OLM is recorded when
  // the listing ends, with the manifest SHA-256.
  EXPECT_EQ(loose_evidence_key(f.s), snap.sha256_hex);
  ASSERT_TRUE(f.s.folder->manifest_sha256);
  ASSERT_GE(f.events.size(), 2u);
  EXPECT_EQ(f.events.back().action, "FOLDER_MANIFEST");
  // The manifest event is last, so the open event sits at size - 2; the size check above keeps
  // that index from wrapping around.
  const auto& open = f.events.at(f.events.size() - 2);
  EXPECT_EQ(open.action, "OPEN_OLM");
  EXPECT_EQ(open.detail, "folders=11 manifest_sha256=" + *f.s.folder->manifest_sha256);
  // An archive shares the folder state and rows of a folder scan; this flag is what tells the two
  // apart.
  EXPECT_TRUE(f.s.folder_is_olm);
  ASSERT_FALSE(f.s.rows.empty());
  EXPECT_EQ(f.s.rows[0].meta.rfind("[OLM] ", 0), 0u) << f.s.rows[0].meta;
  select_email(f.s, 0);
  // Waits for either outcome, so a failed read ends the wait at once and its error text is printed
  // by the next check instead of a bare timeout.
  ASSERT_TRUE(f.frames_until([&] { return f.s.opened && (f.s.opened->message || f.s.opened->error); }));
  EXPECT_TRUE(f.s.opened->message) << (f.s.opened->error ? halvoren::evidence::evidence_error_text(*f.s.opened->error) : "");
  f.s.raw_source_mode = true;
  ASSERT_TRUE(f.frames_until([&] { return f.s.source_view.has_value(); }));
  // An archive member is not an .eml file on disk, so its source text must not be labelled as the
  // original.
  EXPECT_NE(f.s.source_view->origin, LooseSourceView::Origin::OriginalEml);
  snap.expect_unchanged();
}

TEST(LooseSession, NotAvailableTextIsTranslatedParagraphByParagraph) {
  using namespace halvoren::uicore;
  // The language is shared state outside this test. It is put back before the Polish text is
  // checked, so later tests find the language they expect.
  const auto before = current_ui_language();
  set_current_ui_language(language_row_from_code("en"));
  EXPECT_EQ(not_available_text(), kSourceNotAvailable);
  set_current_ui_language(language_row_from_code("pl"));
  const std::string pl = not_available_text();
  set_current_ui_language(before);
  EXPECT_EQ(pl.rfind("NIEDOSTĘPNE\r\n\r\n", 0), 0u) << pl;
  // Property names and tags are technical identifiers and must come through translation unchanged.
  EXPECT_NE(pl.find("PR_TRANSPORT_MESSAGE_HEADERS (0x007D)"), std::string::npos);
  EXPECT_NE(pl.find("\r\n\r\nKażda właściwość MAPI"), std::string::npos);
}

TEST(LooseSession, AReadStartedBeforeTheFinalSortIsNotShownForTheSortedRow) {
  // The first file to arrive is selected and read at once; the final sort
  // then puts another message at index 0. The late read of the old index 0
  // must not be shown as the new row 0.
  ht::TempDir tmp;
  for (int i = 0; i < 12; ++i) {
    // File i is dated day i + 1, so newest first puts "Message 11" (12 January) at index 0,
    // whichever file arrives first. The subjects are all different, so a message shown for the
    // wrong row cannot go unnoticed.
    write_text(tmp.path() / (std::to_string(i) + ".eml"),
               eml("Message " + std::to_string(i), "Mon, " + std::to_string(i + 1) + " Jan 2024 10:00:00 +0000"));
  }
  // Whether the early read finishes before or after the sort depends on thread timing, so the race
  // is run five times, each with a new session.
  for (int round = 0; round < 5; ++round) {
    Fixture f;
    request_email_folder_scan(f.s, tmp.path());
    start_email_folder_scan(f.s, false);
    ASSERT_TRUE(f.frames_until([&] { return f.s.folder->done; }));
    // The test never selects a row itself; it relies on the session having picked one while the
    // scan ran.
    ASSERT_TRUE(f.frames_until([&] { return f.s.opened && f.s.opened->message; }));
    const auto sel = *selected_email(f.s);
    EXPECT_EQ(shown_message(f.s)->subject, f.s.folder->entries[sel].parsed.subject);
  }
}

// A .msg whose only body is compressed RTF: the summary's body is the RTF
// rendered through the same choice a store's message gets, and a message
// with a text body keeps the text.
TEST(LooseSession, MsgWithOnlyAnRtfBodyShowsTheRenderedRtf) {
  namespace ts = halvoren::loose::test_support;
  namespace bodies = halvoren::bodies;
  const std::string rtf = "{\\rtf1\\ansi Hello from RTF\\par second line}";
  // The .msg property holds RTF inside the compressed-RTF container, so the plain RTF has to be
  // wrapped before it is stored.
  const auto blob = bodies::wrap_uncompressed_rtf(std::span(reinterpret_cast<const std::uint8_t*>(rtf.data()), rtf.size()));
  struct Case {
    const char* name;
    bool with_text;
    std::string text, kind;
  };
  for (const Case& c : {Case{"rtf only", false, "Hello from RTF\nsecond line", "RTF (rendered to text)"},
                        Case{"text and rtf", true, "The plain text body", "Plain text"}}) {
    ts::MsgSpec spec;
    spec.root.unicode(0x0037, "RTF only");
    spec.root.binary(0x1009, std::string(blob.begin(), blob.end()));
    // Both bodies are now present with different wording, so the expected text shows which of them
    // was chosen.
    if (c.with_text) spec.root.unicode(0x1000, "The plain text body");
    ht::TempDir tmp;
    const auto bytes = ts::build_msg(spec);
    write_text(tmp.path() / "one.msg", std::string(bytes.begin(), bytes.end()));
    Fixture f;
    open_single_message(f.s, tmp.path() / "one.msg", LooseMessageKind::Msg);
    ASSERT_TRUE(f.frames_until([&] { return shown_body(f.s) != nullptr; })) << c.name;
    const auto* body = shown_body(f.s);
    EXPECT_EQ(body->text, c.text) << c.name;
    EXPECT_EQ(body->kind, c.kind) << c.name;
    // The same choice as the reading pane's for the same stored bodies.
    bodies::MessagePropertyTable props;
    props.set_bytes(0x1009, blob);
    if (c.with_text) props.set_text(0x1000, "The plain text body");
    EXPECT_EQ(halvoren::reading_pane::choose_body(props).text, body->text) << c.name;
    // Comes last because `body` was obtained from the session; after the reset no body may remain
    // on show.
    reset_loose_source(f.s);
    EXPECT_EQ(shown_body(f.s), nullptr);
  }
}

TEST(LooseSession, HashRowSaysWhatWasHashed) {
  const std::string on_disk = "SHA-256 of the source file on disk. Reproduce with: sha256sum <file>";
  const std::string member = "SHA-256 of the archive member's bytes";
  struct Case {
    const char* source;
    bool single, folder, olm;
    // A reference, so the two strings above must outlive the table.
    const std::string& note;
  } cases[] = {
      {"single file", true, false, false, on_disk},
      {"folder", false, true, false, on_disk},
      {"OLM archive", false, true, true, member},
  };
  for (const Case& c : cases) {
    // No job board or events are attached: the note follows from the kind of source alone.
    LooseSession s;
    if (c.single) s.single = SingleMessageSource{};
    if (c.folder) s.folder = EmailFolderState{};
    // An archive sets both `folder` and this flag, so the flag has to take precedence over the
    // plain folder wording.
    s.folder_is_olm = c.olm;
    EXPECT_EQ(std::string(loose_hash_note(s)), c.note) << c.source;
  }
}
