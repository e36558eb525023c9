/*
 * Exercises the loose-message code from folder walk to status text, using small files written into
 * temporary folders. Scan tests run the scan to its end on the calling thread, then drain its
 * channel and fold the events into an EmailFolderState, which the checks read. Other tests call
 * the readers, the manifest functions or the source view directly, or feed hand-made events to
 * apply_email_scan_event so that sorting, totals and wording are checked without a disk scan.
 * Order matters within an event sequence: the total comes first, entries follow and Done closes
 * it.
 */
#include "src/loose/folder_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "lib/testing/testing.hpp"
#include "src/loose/tests/test_files.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/open_loose.hpp"
#include "src/loose/scan_status.hpp"
#include "src/loose/tests/msg_builder.hpp"

using namespace halvoren::loose;
namespace ht = halvoren::testing;
namespace fs = std::filesystem;

namespace {

using halvoren::loose::test::write_text;

std::string eml(const std::string& subject, const std::string& date = "") {
  // An empty date leaves the Date line out altogether, so eml("b") is "Subject:
  // b\r\n\r\nbody\r\n". The lone CRLF before the body ends the header block.
  return "Subject: " + subject + "\r\n" + (date.empty() ? "" : "Date: " + date + "\r\n") + "\r\nbody\r\n";
}

EmailFolderState run_scan(const fs::path& folder, bool recursive) {
  auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
  int repaints = 0;
  // Nothing is received until the scan has returned, so the channel has to hold all the events of
  // a scan.
  scan_email_folder(folder, recursive, std::move(tx), [&] { ++repaints; });
  // A lower bound, so extra repaints during a longer scan do not fail the test.
  EXPECT_GE(repaints, 2);
  EmailFolderState st;
  st.root = folder;
  // Events are applied in the order they were sent. The loop ends at the first receive that yields
  // no value, which after the scan has returned means the channel is drained.
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) apply_email_scan_event(st, std::move(*r.value));
  return st;
}

std::vector<std::string> rel_paths(const EmailFolderState& st) {
  std::vector<std::string> v;
  for (const auto& e : st.entries) v.push_back(e.rel_path);
  // Sorting frees the expected lists from the order of the walk. The order is by byte: "." before
  // digits, digits before capitals, capitals before small letters.
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(LooseKind, Extensions) {
  EXPECT_EQ(loose_kind_of_path("A.MSG"), LooseMessageKind::Msg);
  EXPECT_EQ(loose_kind_of_path("b.Eml"), LooseMessageKind::Eml);
  EXPECT_FALSE(loose_kind_of_path("c.msgx"));
  EXPECT_FALSE(loose_kind_of_path("d.txt"));
  EXPECT_FALSE(loose_kind_of_path("noext"));
  // The trailing slash leaves the path without a file name, so there is no extension to judge by.
  EXPECT_FALSE(loose_kind_of_path(".eml/"));
}

TEST(FolderScan, TopLevelRecursiveAndLinks) {
  ht::TempDir dir;
  auto root = dir.path();
  write_text(root / "A.MSG", "not a compound file");
  write_text(root / "b.Eml", eml("b"));
  write_text(root / "c.msgx", eml("c"));
  write_text(root / "d.txt", "d");
  write_text(root / ".hidden.eml", eml("hidden"));  // hidden files are ordinary files
  write_text(root / "2019/inbox/a.msg", "also not a compound file");
  write_text(root / "2019/x.eml", eml("x"));
  // This folder stands beside the root, not inside it, so only a followed link could bring o.eml
  // into the results. It also lies outside the temporary folder, which is why the test removes it
  // itself at the end.
  write_text(dir.path().parent_path() / (dir.path().filename().string() + "-outside/o.eml"), eml("outside"));
  fs::create_directory_symlink(dir.path().parent_path() / (dir.path().filename().string() + "-outside"), root / "linkdir");
  // Following this link would list b.Eml a second time under another name. The expected lists
  // contain neither link.
  fs::create_symlink(root / "b.Eml", root / "link.eml");

  // c.msgx holds a header block: its extension does not say, its first
  // bytes do, and it is counted apart; d.txt holds no header block.
  auto top = run_scan(root, false);
  EXPECT_EQ(rel_paths(top), (std::vector<std::string>{".hidden.eml", "A.MSG", "b.Eml", "c.msgx"}));
  // The total includes the file recognised by content: three by extension plus c.msgx make 4, and
  // files_by_content says how many of those 4 came in that way.
  EXPECT_EQ(top.files_found, 4u);
  EXPECT_EQ(top.files_by_content, 1u);
  EXPECT_TRUE(top.done);

  auto all = run_scan(root, true);
  EXPECT_EQ(rel_paths(all),
            (std::vector<std::string>{".hidden.eml", "2019/inbox/a.msg", "2019/x.eml", "A.MSG", "b.Eml", "c.msgx"}));
  EXPECT_EQ(all.files_hashed, 6u);
  for (const auto& e : all.entries) EXPECT_EQ(e.by_content, e.rel_path == "c.msgx") << e.rel_path;
  // The compound-file readers refuse the text .msg files but they are listed,
  // hashed and part of the manifest.
  for (const auto& e : all.entries) {
    if (e.kind != LooseMessageKind::Msg) continue;
    EXPECT_EQ(e.parsed.subject, "(parse failed)");
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error->kind, LooseErrorKind::NotCompoundFile) << loose_error_english(*e.error);
    EXPECT_TRUE(loose_error_text(*e.error).starts_with("not a compound file: "));
    EXPECT_TRUE(e.sha256);
    EXPECT_GT(e.parsed.file_size, 0u);
  }
  auto listing = folder_manifest_listing(all.entries, all.not_examined);
  // The third column is the file size in bytes: the text written to A.MSG is 19 characters long. A
  // failed parse therefore still leaves a row with kind and size.
  EXPECT_NE(listing.find("A.MSG\tMSG\t19\t"), std::string::npos) << listing;
  EXPECT_NE(listing.find("failed: not a compound file: "), std::string::npos);
  fs::remove_all(dir.path().parent_path() / (dir.path().filename().string() + "-outside"));
}

// A scan whose job is cancelled (its evidence closed) stops before the next
// file and sends no Done: nothing claims the folder was read whole.
TEST(FolderScan, ACancelledScanStopsWithoutDone) {
  ht::TempDir tmp;
  const fs::path root = tmp.path() / "case";
  for (const char* n : {"a.eml", "b.eml", "c.eml"}) write_text(root / n, eml(n));
  auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
  halvoren::platform::CancelFlag cancel;
  // The first repaint comes once the files are counted: the job is
  // cancelled there.
  scan_email_folder(root, false, std::move(tx), [&] { cancel.cancel(); }, cancel);
  std::size_t totals = 0, entries = 0, done = 0;
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) {
    // holds_alternative yields a bool, which adds 0 or 1, so each event raises exactly the counter
    // of its own type.
    totals += std::holds_alternative<scan_event::Total>(*r.value);
    entries += std::holds_alternative<scan_event::Entry>(*r.value);
    done += std::holds_alternative<scan_event::Done>(*r.value);
  }
  EXPECT_EQ(totals, 1u);
  EXPECT_EQ(entries, 0u);
  EXPECT_EQ(done, 0u);
  // Closed, not merely empty: a receiver can tell from this that no Done will follow.
  EXPECT_TRUE(rx.try_recv().closed());
}

TEST(FolderScan, EmptyFolderAndMissingFolder) {
  ht::TempDir dir;
  auto st = run_scan(dir.path(), true);
  EXPECT_TRUE(st.done);
  EXPECT_EQ(st.files_found, 0u);
  // With no hashed files there is no manifest digest at all, rather than the digest of an empty
  // text.
  EXPECT_FALSE(st.manifest_sha256);
  // A root that cannot be walked still ends in Done, so a caller waiting for the end is released.
  // The failure is recorded against the root itself, whose relative path is ".".
  auto gone = run_scan(dir / "missing", true);
  EXPECT_TRUE(gone.done);
  ASSERT_EQ(gone.not_examined.size(), 1u);
  EXPECT_EQ(gone.not_examined[0].rel_path, ".");
}

TEST(FolderScan, DepthLimitIsReportedNotSilent) {
  ht::TempDir dir;
  fs::path p = dir.path();
  // The chain of folders goes past the limit, so deep.eml is out of reach, while top.eml in the
  // first "d" shows that files above the limit are still found.
  for (int i = 0; i < kMaxWalkDepth + 2; ++i) p /= "d";
  write_text(p / "deep.eml", eml("deep"));
  write_text(dir / "d/top.eml", eml("top"));
  auto walk = walk_email_folder(dir.path(), true);
  ASSERT_EQ(walk.files.size(), 1u);
  // One record covers the whole subtree below the point where the walk stops; the folders nested
  // further down get none of their own.
  ASSERT_EQ(walk.not_examined.size(), 1u);
  EXPECT_EQ(walk.not_examined[0].reason, "folder depth limit reached");
  auto st = run_scan(dir.path(), true);
  ASSERT_EQ(st.not_examined.size(), 1u);
  // A folder row keeps the column layout of the file rows: the size column and the one after it
  // stay empty and the reason stands last.
  EXPECT_NE(folder_manifest_listing(st.entries, st.not_examined).find("\tFOLDER\t\t\tnot examined: folder depth limit reached"),
            std::string::npos);
}

TEST(FolderScan, ManifestIndependentOfWalkOrder) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"b.eml", std::string(64, 'b')}, {"a/x.msg", std::string(64, 'a')}, {"a b.eml", std::string(64, 'c')}};
  auto text = manifest_text(pairs);
  // Rows are sorted by the bytes of the path, whatever order the pairs came in. A space (0x20) is
  // lower than a slash (0x2F), so "a b.eml" precedes "a/x.msg".
  EXPECT_EQ(text, "a b.eml\t" + std::string(64, 'c') + "\na/x.msg\t" + std::string(64, 'a') + "\nb.eml\t" + std::string(64, 'b') + "\n");
  auto digest = manifest_sha256(pairs);
  // The fixed seed repeats the same shuffles on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 5; ++i) {
    std::shuffle(pairs.begin(), pairs.end(), rng);
    EXPECT_EQ(manifest_sha256(pairs), digest);
  }
  // The digest is taken over exactly the text of manifest_text, so it can be recomputed from that
  // text alone.
  EXPECT_EQ(digest, sha256_hex(text));
  EXPECT_FALSE(manifest_sha256({}));
}

TEST(FolderScan, UnreadableFileIsListedWithoutHash) {
  ht::TempDir dir;
  auto e = read_loose_entry(dir.path(), dir / "vanished.eml");
  EXPECT_EQ(e.parsed.subject, "(parse failed)");
  EXPECT_FALSE(e.sha256);
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->kind, LooseErrorKind::ReaderFailed);
  EXPECT_TRUE(loose_error_text(*e.error).starts_with("read ")) << loose_error_english(*e.error);
  EXPECT_EQ(e.parsed.file_size, 0u);
  // The file was never created, so the format can only have come from the extension.
  EXPECT_EQ(e.parsed.source_format, LooseMessageKind::Eml);
}

TEST(FolderScan, AttachmentBytesDroppedSizesKept) {
  ht::TempDir dir;
  test_support::MsgSpec s;
  test_support::MsgStorageSpec att;
  att.unicode(0x3707, "f.bin").binary(0x3701, "12345");
  s.attachments = {att};
  s.root.unicode(0x0037, "with attachment");
  ht::write_file_bytes(dir / "m.msg", test_support::build_msg(s));
  // The snapshot has to be taken before the read, since expect_unchanged compares the file with
  // this earlier state.
  auto snap = ht::EvidenceSnapshot::take(dir / "m.msg");
  auto e = read_loose_entry(dir.path(), dir / "m.msg");
  snap.expect_unchanged();
  ASSERT_FALSE(e.error) << loose_error_english(*e.error);
  ASSERT_EQ(e.parsed.attachments.size(), 1u);
  // A list entry keeps the attachment's size, 5 for "12345", but not its bytes. Whoever needs the
  // bytes reads the file again with open_loose_message, as below.
  EXPECT_FALSE(e.parsed.attachments[0].data);
  EXPECT_EQ(e.parsed.attachments[0].size, 5u);
  EXPECT_EQ(e.sha256, sha256_hex(ht::read_file_bytes(dir / "m.msg")));
  auto again = open_loose_message(dir / "m.msg", LooseMessageKind::Msg, std::nullopt);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->attachments[0].data);
  EXPECT_EQ(again->file_size, fs::file_size(dir / "m.msg"));
}

TEST(FolderScanApply, FinalSortSelectionAndSizes) {
  EmailFolderState st;
  auto entry = [](std::string rel, std::int64_t date, std::uint64_t size) {
    auto e = std::make_unique<EmailEntry>();
    e->rel_path = std::move(rel);
    e->parsed.date = date;
    e->parsed.file_size = size;
    e->sha256 = std::string(64, '0');
    return scan_event::Entry{std::move(e)};
  };
  apply_email_scan_event(st, scan_event::Total{5});
  apply_email_scan_event(st, entry("undated", 0, 1));
  apply_email_scan_event(st, entry("old", 10, 2));
  // The largest 64-bit size checks that the sum stops at the maximum. Plain addition would wrap: 1
  // + 2 + UINT64_MAX gives 2, and the later 4 and 5 would make it 11.
  apply_email_scan_event(st, entry("same-1", 20, UINT64_MAX));
  apply_email_scan_event(st, entry("same-2", 20, 4));
  apply_email_scan_event(st, entry("new", 30, 5));
  EXPECT_EQ(st.selected_email, 0u);  // the first message to arrive
  EXPECT_EQ(st.evidence_size, UINT64_MAX);
  // Must be set before Done is applied, because that event sorts the entries and then looks for
  // the remembered path.
  st.remembered_email_path = "old";
  auto out = apply_email_scan_event(st, scan_event::Done{std::string(64, 'f')});
  EXPECT_TRUE(out.finished);
  std::vector<std::string> order;
  for (auto& e : st.entries) order.push_back(e.rel_path);
  // Newest first, with date 0 at the end. The two entries dated 20 come out as same-1, same-2.
  EXPECT_EQ(order, (std::vector<std::string>{"new", "same-1", "same-2", "old", "undated"}));
  // The selection is an index, so it has to be worked out after the sort: "old" arrived at index 1
  // and now stands at 3.
  EXPECT_EQ(st.selected_email, 3u);
  EXPECT_EQ(st.files_parsed, 5u);
  EXPECT_EQ(st.files_hashed, 5u);
}

TEST(RawSource, ReadsAtMostTheCapPlusOne) {
  ht::TempDir dir;
  // The header block adds 16 bytes, so the file is 116 bytes over the cap. The view shows the
  // cap's worth of text but reports the full file size.
  std::string big = "Subject: big\r\n\r\n" + std::string(kRawSourceBytes + 100, 'x');
  write_text(dir / "big.eml", big);
  ParsedEmail m;
  auto v = build_loose_source_view(dir / "big.eml", LooseMessageKind::Eml, m);
  EXPECT_TRUE(v.is_original);
  EXPECT_FALSE(v.complete);
  EXPECT_NE(v.caption.find("SHOWING THE FIRST"), std::string::npos);
  EXPECT_EQ(v.text.size(), kRawSourceBytes);
  EXPECT_EQ(v.file_size, big.size());
  auto prefix = read_evidence_prefix(dir / "big.eml", 10);
  ASSERT_TRUE(prefix);
  // The extra byte read to detect a longer file is not handed back: a cap of 10 gives 10 bytes and
  // the truncated flag.
  EXPECT_EQ(prefix->bytes.size(), 10u);
  EXPECT_TRUE(prefix->truncated);
  // Exactly the cap: whole and complete.
  write_text(dir / "exact.eml", std::string(kRawSourceBytes, 'y'));
  auto exact = build_loose_source_view(dir / "exact.eml", LooseMessageKind::Eml, m);
  EXPECT_TRUE(exact.complete);
  EXPECT_EQ(exact.text.size(), kRawSourceBytes);
  ParsedEmail none;
  // Headers made of white space alone count as no headers.
  none.raw_headers = " \r\n";
  auto nh = build_loose_source_view(dir / "x.msg", LooseMessageKind::Msg, none);
  EXPECT_EQ(nh.origin, LooseSourceView::Origin::NoHeaders);
  EXPECT_TRUE(nh.text.starts_with("NOT AVAILABLE\r\n\r\n"));
  ParsedEmail hm;
  hm.raw_headers = "From: a\r\n\r\n";
  hm.html_body = "<p>h</p>";
  auto hv = build_loose_source_view(dir / "x.msg", LooseMessageKind::Msg, hm);
  // x.msg does not exist on disk: an MSG view is put together from the parsed message. The headers
  // already end in a blank line, so the body follows with no added separator.
  EXPECT_EQ(hv.text, "From: a\r\n\r\n<p>h</p>");
  EXPECT_EQ(hv.caption, kSourceCaptionMsg);
  hm.html_body.reset();
  EXPECT_EQ(build_loose_source_view("", LooseMessageKind::Eml, hm).text, "From: a\r\n\r\n(no body stream)");
  // A body over the cap is cut before a character that straddles it.
  hm.text_body = std::string(kRawSourceBytes - 1, 'b') + "\xC3\xA9tail";
  auto cut = build_loose_source_view(dir / "gone.eml", LooseMessageKind::Eml, hm);
  EXPECT_TRUE(cut.body_truncated);
  EXPECT_EQ(cut.caption, kSourceCaptionEml);
  EXPECT_TRUE(cut.text.ends_with(std::string(10, 'b') + "\r\n\r\n(body truncated for display)"));
}

TEST(EvidenceRead, CapRefusesWithSize) {
  ht::TempDir dir;
  write_text(dir / "f.eml", std::string(100, 'a'));
  // Unlike read_evidence_prefix, this read is all or nothing: 100 bytes against a cap of 99 gives
  // an error that names the size, while a cap of 100 gives the file.
  auto r = read_evidence_file(dir / "f.eml", 99);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not read: too large (100 bytes)"), std::string::npos) << r.error();
  EXPECT_TRUE(read_evidence_file(dir / "f.eml", 100));
  fs::create_symlink(dir / "f.eml", dir / "l.eml");
  EXPECT_FALSE(read_evidence_file(dir / "l.eml"));  // a link is never followed
}

TEST(OpenLoose, OlmWithoutMemberAndBadMsg) {
  auto r = open_loose_message("/nonexistent.olm", LooseMessageKind::Olm, std::nullopt);
  ASSERT_FALSE(r);
  // The missing member name is reported even though the archive does not exist either, so that
  // check comes before any attempt to open the file.
  EXPECT_EQ(r.error(), loose_reader_failed("OLM message re-read without its archive member name"));
  ht::TempDir dir;
  write_text(dir / "bad.msg", "plain text");
  auto m = open_loose_message(dir / "bad.msg", LooseMessageKind::Msg, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, LooseErrorKind::NotCompoundFile);
  EXPECT_TRUE(loose_error_text(m.error()).starts_with("not a compound file: "));
}

TEST(OpenSingle, RecordSizeNamesAndCustody) {
  ht::TempDir dir;
  write_text(dir / "m.eml", eml("one"));
  auto ok = open_single_message_file(dir / "m.eml", LooseMessageKind::Eml);
  ASSERT_TRUE(ok.message);
  EXPECT_EQ(ok.evidence_size, fs::file_size(dir / "m.eml"));
  EXPECT_EQ(ok.kind_label, "EML");
  EXPECT_EQ(ok.file_name, "m.eml");
  EXPECT_EQ(ok.custody_action, "OPEN_EML");
  EXPECT_EQ(ok.custody_target, (dir / "m.eml").string());
  // A name that is not valid Unicode still opens; names and target are empty.
  fs::path odd = dir / std::string("bad\xFF.eml");
  write_text(odd, eml("two"));
  auto o = open_single_message_file(odd, LooseMessageKind::Eml);
  ASSERT_TRUE(o.message);
  EXPECT_EQ(o.file_name, "");
  EXPECT_EQ(o.custody_target, "");
  write_text(dir / "x.msg", "not a compound file");
  auto bad = open_single_message_file(dir / "x.msg", LooseMessageKind::Msg);
  ASSERT_FALSE(bad.message);
  EXPECT_EQ(bad.message.error().kind, LooseErrorKind::NotCompoundFile);
  EXPECT_TRUE(loose_error_text(bad.message.error()).starts_with("not a compound file: "));
  // The custody action is filled in for a failed open too, so the attempt can be recorded.
  EXPECT_EQ(bad.custody_action, "OPEN_MSG");
}

TEST(ScanStatus, TextsFollowTheScan) {
  EmailFolderState st;
  EXPECT_EQ(email_scan_progress(st), "Enumerating files\xE2\x80\xA6");
  apply_email_scan_event(st, scan_event::Total{3});
  EXPECT_EQ(email_scan_status(st), "Scanning \xC2\xB7 3 files found");
  auto e = std::make_unique<EmailEntry>();
  e->rel_path = "a.eml";
  apply_email_scan_event(st, scan_event::Entry{std::move(e)});
  EXPECT_EQ(email_scan_status(st), "Scanning \xC2\xB7 1 / 3 parsed");
  // The percentage is rounded to the nearest whole number: 1 of 3 is 33.3 and shows as 33.
  EXPECT_EQ(email_scan_progress(st), "Scanning \xC2\xB7 1 / 3  (33%)");
  st.files_parsed = 2;  // 66.7 rounds up
  EXPECT_EQ(email_scan_progress(st), "Scanning \xC2\xB7 2 / 3  (67%)");
  apply_email_scan_event(st, scan_event::Skipped{{"locked", "Permission denied"}});
  EXPECT_EQ(not_examined_note(st), "Sub-folders not examined: 1");
  apply_email_scan_event(st, scan_event::Done{std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")});
  // The digest is shortened to its first eight and last four digits. The literal is split because
  // a hex escape takes in every hex digit after it: joined up, "\xA6" would swallow "cdef".
  EXPECT_EQ(email_scan_status(st), "Folder \xC2\xB7 messages: 1  \xC2\xB7  manifest SHA-256 01234567\xE2\x80\xA6" "cdef");
  EXPECT_EQ(email_scan_progress(st), "");
  EmailFolderState empty;
  apply_email_scan_event(empty, scan_event::Total{0});
  apply_email_scan_event(empty, scan_event::Done{std::nullopt});
  // Without a digest the manifest part is left out of the status.
  EXPECT_EQ(email_scan_status(empty), "Folder \xC2\xB7 messages: 0");
  // Files recognised by their first bytes are counted apart.
  EmailFolderState by_content;
  apply_email_scan_event(by_content, scan_event::Total{3, 2});
  EXPECT_EQ(by_content.files_by_content, 2u);
  apply_email_scan_event(by_content, scan_event::Done{std::nullopt});
  // The message count comes from the entries that arrived, here none, and not from the announced
  // total of 3.
  EXPECT_EQ(email_scan_status(by_content),
            "Folder \xC2\xB7 messages: 0 \xC2\xB7 2 recognised by content (the extension does not say)");
  EXPECT_EQ(scan_started_status("/evidence/box"), "Scanning /evidence/box");
  EXPECT_EQ(review_folder_text("a.eml"), "(top of folder)");
  EXPECT_EQ(review_folder_text("/a.eml"), "(top of folder)");
  // Only the folder part of the path is shown; a path with no folder part, with or without a
  // leading slash, gets the fixed text.
  EXPECT_EQ(review_folder_text("2019/q1/a.eml"), "2019/q1");
}
