// Bulk extraction and the manifest over writer-built stores opened through
// the evidence context, and the naming and filter rules as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/evidence/attachment/attachment_content.hpp"
#include "src/features/attachments/core/extraction.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::attachments_feature {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The iterator pair copies each byte into one char, so UTF-8 names and line ends can be compared
// exactly as they are on disk.
std::string file_text_of(const fs::path& p) {
  const auto b = halvoren::testing::read_file_bytes(p);
  return {b.begin(), b.end()};
}

std::string text_of(const fs::path& p) {
  const Bytes b = halvoren::testing::read_file_bytes(p);
  return {b.begin(), b.end()};
}
// The manifest's per-attachment table: relpath and sha256 of each row.
std::vector<std::pair<std::string, std::string>> manifest_table(const std::string& manifest) {
  std::vector<std::pair<std::string, std::string>> rows;
  // The inner search finds the table's heading and the outer one the rule of dashes below it. A
  // missing heading gives npos, from which the outer search also finds nothing, so the result is
  // an empty table.
  std::size_t at = manifest.find("\n-------", manifest.find("Per-attachment (TSV"));
  if (at == std::string::npos) return rows;
  // Searching from at + 1 steps over the newline that starts the match, so this finds the end of
  // the dashes and lands on the first row.
  at = manifest.find('\n', at + 1) + 1;
  // The blank line after the table ends the loop, because there the next newline is at `at`
  // itself. Text without a further newline ends it too.
  for (std::size_t end; (end = manifest.find('\n', at)) != std::string::npos && end > at; at = end + 1) {
    const std::string line = manifest.substr(at, end - at);
    // For "0002__b.pdf\t3\t<digest>\tByValue\tb.pdf" the tabs are at 11, 13 and 78: the relpath is
    // the 11 characters before t1 and the digest the 64 between t2 and t3. The byte count, method
    // and original name are skipped.
    const std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    rows.emplace_back(line.substr(0, t1), line.substr(t2 + 1, t3 - t2 - 1));
  }
  return rows;
}

// `sha256sum -c` over `check` (its lines "<sha256>  <file>") in `dir`.
int sha256sum_check(const fs::path& dir, const std::string& check) {
  // The list goes beside `dir`, not into it, so the check adds no file to the folder being
  // checked: for ".../out" it is ".../out.sha256sum".
  const fs::path list = dir.parent_path() / (dir.filename().string() + ".sha256sum");
  // The temporary stream closes at the end of this statement, which puts the whole list on disk
  // before the command reads it.
  std::ofstream(list) << check;
  // The `cd` lets the list use the relative names of the manifest. Without --strict, a badly
  // formed line would only give a warning and could leave the exit status at 0.
  const std::string cmd = "cd '" + dir.string() + "' && /usr/bin/sha256sum --quiet --strict -c '" + list.string() + "'";
  // The result is 0 only if both the `cd` and the check succeed; callers compare it with 0 and use
  // no other value.
  return std::system(cmd.c_str());
}

// Hashes in process with integrity::Sha256, which gives the expected digest for bytes the test
// already holds. sha256sum_check is the independent counterpart for files on disk.
std::string sha(const Bytes& b) {
  integrity::Sha256 h;
  h.update(b);
  return h.finish_hex();
}

// The table fixes the order of evidence: an extension decides when the name has one, and the MIME
// type is used only when it has none. Both are matched without regard to case, and MIME parameters
// after ";" are ignored. Only the last extension counts, so "plan.docx.url.txt" is judged as txt.
// A Custom filter goes by extension alone, as its last row shows.
TEST(ExtractionRules, TypeFilter) {
  using C = AttachmentTypeFilter::Class;
  struct Case {
    C kind;
    std::string_view name, mime;
    bool passes;
  } cases[] = {
      {C::All, "x", "", true},
      {C::PdfsOnly, "report.PDF", "", true},
      {C::PdfsOnly, "report", "APPLICATION/PDF; name=x", true},
      {C::PdfsOnly, "report.docx", "application/pdf", false},  // the extension decides
      {C::PdfsOnly, "plan.docx.url.txt", "", false},
      {C::Documents, "plan.docx.url.txt", "", true},
      {C::ImagesOnly, "photo.JPG", "application/octet-stream", true},
      {C::ImagesOnly, "photo", "image/png", true},
      {C::ImagesOnly, "minutes.eml", "message/rfc822", false},
      {C::Documents, "sheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true},
      {C::Documents, "name.", "text/plain", true},  // a last dot: no extension
      {C::Custom, "minutes.EML", "", true},
      {C::Custom, "minutes", "message/rfc822", false},
  };
  for (const Case& c : cases) {
    // Each case gets the custom list {"eml"}, but only C::Custom may use it: "minutes.eml" still
    // fails under ImagesOnly.
    AttachmentTypeFilter f{c.kind, {"eml"}};
    EXPECT_EQ(attachment_passes_type_filter(f, c.name, c.mime), c.passes) << c.name << " " << c.mime;
  }
}

// The number is padded to at least four digits and joined to the sanitised name by two
// underscores. Larger numbers keep all their digits, as 12345 shows.
TEST(ExtractionRules, NumberedNames) {
  halvoren::testing::TempDir dir;
  EXPECT_EQ(extraction_file_name(7, "a:b.pdf", dir.path()), "0007__a_b.pdf");
  // Collisions are judged by what exists in the folder. Without this file the next call would
  // return "0007__a_b.pdf" again, since ':' and '/' both become '_'.
  std::ofstream(dir.path() / "0007__a_b.pdf") << "x";
  EXPECT_EQ(extraction_file_name(7, "a/b.pdf", dir.path()), "0007__a_b_1.pdf");  // strict sanitising collides
  EXPECT_EQ(extraction_file_name(12345, "x", dir.path()), "12345__x");
  EXPECT_EQ(extraction_file_name(1, "tab\there", dir.path()), "0001__tab_here");
}

TEST(ExtractionManifest, GoldenTextAndIntegrity) {
  // The empty folder leaves out the "Folder:" line, and the missing evidence hash is printed as
  // "(not available)" instead of an empty field.
  ManifestContext c{"/cases/a.pst", "", "0123456789abcdef", std::nullopt};
  // The rows are out of relpath order on purpose: the manifest's table keeps the order given,
  // while manifest_integrity sorts. The second name starts with "=" and holds a tab; the table
  // shows it with a leading apostrophe and a written-out \t, so a spreadsheet does not read a
  // formula and the row keeps its five columns.
  const std::vector<ExtractionRow> rows = {
      {"0002__b.pdf", 3, std::string(64, 'b'), "ByValue", "b.pdf"},
      {"0001__a.pdf", 1, std::string(64, 'a'), "ByValue", "=a\tb.pdf"},
  };
  // The 4 is the total of bytes (3 + 1) and the 2 the number of messages. The time is in seconds
  // since 1970: one day plus 3661 s, which is 1 h 1 min 1 s, prints as 1970-01-02 01:01:01 UTC.
  const std::string t = manifest_text("/out", c, rows, 4, 2, {}, 86400 + 3661);
  const std::string golden =
      "HALVOREN PST VIEWER · ATTACHMENT EXTRACTION MANIFEST\n"
      "====================================================\n"
      "\n"
      "Session ID:     0123456789abcdef\n"
      "Generated:      1970-01-02 01:01:01 UTC\n"
      "\n"
      "Source evidence\n"
      "---------------\n"
      "Path:           /cases/a.pst\n"
      "SHA-256:        (not available)\n"
      "\n"
      "Extraction\n"
      "----------\n"
      "Output dir:     /out\n"
      "Messages:       2\n"
      "Attachments:    2\n"
      "Coverage:       complete - every folder in the IPM sub-tree was read\n"
      "Total bytes:    4\n"
      "\n"
      "Per-attachment (TSV: relpath\\tbytes\\tsha256\\tmethod\\toriginal_filename)\n"
      "-----------------------------------------------------------------------\n"
      "0002__b.pdf\t3\t" + std::string(64, 'b') + "\tByValue\tb.pdf\n"
      "0001__a.pdf\t1\t" + std::string(64, 'a') + "\tByValue\t'=a\\tb.pdf\n"
      "\n"
      "Verification procedure\n"
      "----------------------\n"
      "1. Recompute SHA-256 of any extracted file and compare against the\n"
      "corresponding row in the table above.\n"
      "2. `attachments.manifest.sha256` (adjacent) is SHA-256 over sorted\n"
      "`relpath<TAB>sha256\\n` lines - rebuild from this manifest's table and\n"
      "the two values must match, proving the manifest itself is unaltered.\n"
      "\n";
  EXPECT_EQ(t, golden);
  // The digest covers only relpath and SHA-256, sorted by relpath, with a newline after the last
  // line as well. Sizes, methods and original names do not enter it.
  const std::string sorted = "0001__a.pdf\t" + std::string(64, 'a') + "\n0002__b.pdf\t" + std::string(64, 'b') + "\n";
  EXPECT_EQ(manifest_integrity(rows), sha(Bytes(sorted.begin(), sorted.end())));
  // With no rows there is no digest at all, rather than the digest of empty text.
  EXPECT_FALSE(manifest_integrity({}));
  // The counterpart of the golden text: a named folder adds its line, and three unread locations
  // turn the coverage to INCOMPLETE and are listed one by one right after it.
  const std::string incomplete = manifest_text("/out", {"/a", "Inbox", "s", "ff"}, {}, 0, 0, {"x", "y", "z"}, 0);
  EXPECT_NE(incomplete.find("Folder:         Inbox\n"), std::string::npos);
  EXPECT_NE(incomplete.find("Coverage:       INCOMPLETE - 3 location(s) could not be read\n\n"
                            "NOT EXTRACTED (the totals above EXCLUDE these):\n  - x\n  - y\n  - z\n"),
            std::string::npos);
}

// Keeps the events of an extraction in the order sent, so a test can look at the final one and
// count the others afterwards.
struct Collected {
  std::vector<ExtractionEvent> events;
  ExtractionSender sender() {
    // The sender captures `this`, so the Collected object has to stay in place and alive until the
    // extraction returns.
    return [this](ExtractionEvent e) { events.push_back(std::move(e)); };
  }
  // Searches from the newest event back and returns null if none holds a T. The pointer leads into
  // `events`, so it is valid only until another event is added.
  template <class T>
  const T* last() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (const T* v = std::get_if<T>(&*it)) return v;
    return nullptr;
  }
};

// A saved and opened store with three messages in two folders: "One" with three attachments,
// "None" without any, and "Two" in the subfolder with one. Members are destroyed in reverse order,
// so the context goes before the job board it points to, and the temporary folder goes last.
struct StoreFixture {
  halvoren::testing::TempDir dir;
  fs::path pst;
  std::vector<std::pair<std::string, Bytes>> files;
  halvoren::shell::JobBoard board;
  evidence::EvidenceContext context;
  StoreFixture() {
    context.set_job_board(&board);
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    const auto sub = fx.folder("Projects", inbox);
    // Listed in the order a whole-archive extraction writes them, so files[i] can be compared with
    // row i. The two middle names differ as stored but both sanitise to "a_b.txt", and the 70000
    // bytes of the first are too many for a single PST data block.
    files = {{"report.pdf", Bytes(70000, 'p')}, {"a:b.txt", Bytes{'1'}}, {"a/b.txt", Bytes{'2'}}, {"photo.jpg", Bytes(300, 0xD8)}};
    writer::MessageSpec one{.subject = "One"};
    one.attachments = {{files[0].first, files[0].second, {}, nullptr}, {files[1].first, files[1].second, {}, nullptr},
                       {files[2].first, files[2].second, {}, nullptr}};
    fx.message(inbox, one);
    fx.message(inbox, {.subject = "None"});
    writer::MessageSpec two{.subject = "Two"};
    two.attachments = {{files[3].first, files[3].second, {}, nullptr}};
    fx.message(sub, two);
    pst = dir.path() / "case.pst";
    fx.save(pst);
    context.open(pst);
    // Settled here so that each test can ask the context for its source_opener() at once.
    evidence::testing_support::settle(context);
  }
};

TEST(ExtractionWorker, WholeArchiveNumberedHashedWithManifest) {
  StoreFixture fx;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(fx.pst);
  auto src = fx.context.source_opener()();
  ASSERT_TRUE(src);
  const fs::path out = fx.dir.path() / "out";
  fs::create_directories(out);
  Collected got;
  platform::CancelFlag cancel;
  extract_archive_attachments(**src, out, {fx.pst.string(), "(whole archive)", "s1", std::nullopt}, {}, cancel, got.sender());
  const auto* done = got.last<extraction_event::Done>();
  ASSERT_TRUE(done);
  const ExtractionSummary& s = done->summary;
  ASSERT_EQ(s.rows.size(), 4u);
  // Over a whole archive the number runs on per attachment across messages and folders. That is
  // why the two "a_b.txt" files get 0002 and 0003 and need no suffix.
  EXPECT_EQ(s.rows[0].relpath, "0001__report.pdf");
  EXPECT_EQ(s.rows[1].relpath, "0002__a_b.txt");
  EXPECT_EQ(s.rows[2].relpath, "0003__a_b.txt");
  EXPECT_EQ(s.rows[3].relpath, "0004__photo.jpg");
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(halvoren::testing::read_file_bytes(out / s.rows[i].relpath), fx.files[i].second);
    EXPECT_EQ(s.rows[i].sha256, sha(fx.files[i].second));
    EXPECT_EQ(s.rows[i].original_filename, fx.files[i].first);
  }
  // The count includes the message without attachments.
  EXPECT_EQ(s.messages, 3u);
  const std::string manifest = text_of(out / "attachments.manifest.txt");
  EXPECT_NE(manifest.find("Coverage:       complete"), std::string::npos);
  // The sidecar is sha256sum of the sorted relpath/sha256 lines.
  std::string lines;
  // A copy is sorted because the summary keeps extraction order, while the sidecar's digest is
  // defined over relpath order.
  std::vector<ExtractionRow> sorted = s.rows;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.relpath < b.relpath; });
  for (const auto& r : sorted) lines += r.relpath + "\t" + r.sha256 + "\n";
  std::ofstream(fx.dir.path() / "lines") << lines;
  const auto peer = evidence::testing_support::sha256_of(fx.dir.path() / "lines");
  ASSERT_TRUE(peer);
  // The sidecar holds the bare digest and a newline, without a file name, so the checks below have
  // to add one.
  EXPECT_EQ(text_of(out / "attachments.manifest.sha256"), *peer + "\n");
  // The verification the manifest describes, done by sha256sum: every file
  // against its row, and the sidecar against the table rebuilt from the
  // manifest's own text.
  auto table = manifest_table(manifest);
  ASSERT_EQ(table.size(), 4u);
  std::string files_check;
  for (const auto& [rel, digest] : table) files_check += digest + "  " + rel + "\n";
  EXPECT_EQ(sha256sum_check(out, files_check), 0);
  // Pairs compare by their first member first, so this gives the relpath order that the sidecar's
  // digest needs.
  std::sort(table.begin(), table.end());
  const fs::path rebuilt = fx.dir.path() / "rebuilt";
  fs::create_directories(rebuilt);
  std::string rebuilt_lines;
  for (const auto& [rel, digest] : table) rebuilt_lines += rel + "\t" + digest + "\n";
  std::ofstream(rebuilt / "table") << rebuilt_lines;
  const std::string sidecar = text_of(out / "attachments.manifest.sha256");
  // The digest is cut at its newline and given the name "table", which makes it a line that
  // `sha256sum -c` accepts.
  EXPECT_EQ(sha256sum_check(rebuilt, sidecar.substr(0, sidecar.find('\n')) + "  table\n"), 0);
  // A changed row no longer verifies.
  std::ofstream(rebuilt / "table") << rebuilt_lines << "x";
  // One added byte has to make the same check fail; this shows that the 0 above came from a real
  // comparison.
  EXPECT_NE(sha256sum_check(rebuilt, sidecar.substr(0, sidecar.find('\n')) + "  table\n"), 0);
  snap.expect_unchanged();
}

TEST(ExtractionWorker, FolderListNumbersAndCancelListsWhatWasWritten) {
  StoreFixture fx;
  auto src = fx.context.source_opener()();
  ASSERT_TRUE(src);
  // The first folder's rows through the source.
  std::vector<ExtractionMessage> list;
  // The message list is built by hand from the folder's rows, since extract_folder_attachments is
  // given its messages and their numbers by the caller.
  for (std::size_t f = 0; f < (*src)->folders().size(); ++f) {
    if ((*src)->folders()[f].name != "Inbox") continue;
    auto rows = (*src)->rows(f);
    std::uint64_t pos = 0;
    // The rows of a batch are handled before `done` is looked at, because the batch that reports
    // the end can still carry rows.
    for (auto b = rows->next(100); ; b = rows->next(100)) {
      for (const auto& r : b.rows) {
        // Counted for each row, with or without attachments, so the number stands for the
        // message's place in the folder and not its place in the list.
        ++pos;
        // The offset of 6 makes the first row number 7, which a count started by the extraction
        // itself could not produce.
        if (r.has_attachment) list.push_back({pos + 6, r.id, r.subject});
      }
      if (b.done) break;
    }
  }
  ASSERT_EQ(list.size(), 1u);
  const fs::path out = fx.dir.path() / "folder";
  fs::create_directories(out);
  Collected got;
  platform::CancelFlag cancel;
  extract_folder_attachments(**src, list, out, {fx.pst.string(), "Inbox", "s1", std::string(64, 'e')}, {}, cancel,
                             got.sender());
  const auto* done = got.last<extraction_event::Done>();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->summary.rows.size(), 3u);
  // In a folder extraction the number belongs to the message, so its three attachments share 0007.
  // The second "a_b.txt" therefore meets the first on disk and gets "_1" before its extension.
  EXPECT_EQ(done->summary.rows[1].relpath, "0007__a_b.txt");
  EXPECT_EQ(done->summary.rows[2].relpath, "0007__a_b_1.txt");
  // Cancelled after the first file: it stays, listed in a manifest marked
  // CANCELLED with its integrity sidecar.
  const fs::path cut = fx.dir.path() / "cut";
  fs::create_directories(cut);
  Collected c2;
  platform::CancelFlag stop;
  extract_folder_attachments(**src, list, cut, {}, {}, stop, [&](ExtractionEvent e) {
    // Cancelling from inside the callback sets the flag at a fixed point, just after the first
    // file is saved, so the result does not depend on timing.
    if (std::holds_alternative<extraction_event::Saved>(e)) stop.cancel();
    c2.events.push_back(std::move(e));
  });
  const auto* cancelled = c2.last<extraction_event::Cancelled>();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(std::holds_alternative<extraction_event::Cancelled>(c2.events.back()));
  EXPECT_EQ(cancelled->rows.size(), 1u);
  EXPECT_TRUE(fs::exists(cut / cancelled->rows[0].relpath));
  const std::string cut_manifest = file_text_of(cut / "attachments.manifest.txt");
  EXPECT_NE(cut_manifest.find("CANCELLED - the examiner stopped the extraction"), std::string::npos) << cut_manifest;
  EXPECT_NE(cut_manifest.find(cancelled->rows[0].relpath + "\t"), std::string::npos) << cut_manifest;
  ASSERT_TRUE(cancelled->manifest_sha256);
  EXPECT_EQ(file_text_of(cut / "attachments.manifest.sha256"), *cancelled->manifest_sha256 + "\n");
  // The digest sent with the event, the one in the sidecar and one recomputed from the event's
  // rows must agree, so a cut-short extraction can be verified like a full one.
  EXPECT_EQ(manifest_integrity(cancelled->rows), cancelled->manifest_sha256);
  const auto cut_table = manifest_table(cut_manifest);
  ASSERT_EQ(cut_table.size(), 1u);
  EXPECT_EQ(sha256sum_check(cut, cut_table[0].second + "  " + cut_table[0].first + "\n"), 0);
}

// An output "folder" that is a file: every write fails and says so, and
// the failed manifest ends the job with the files' rows (none here).
TEST(ExtractionWorker, WriteFailuresAreReportedNotPassedOver) {
  StoreFixture fx;
  auto src = fx.context.source_opener()();
  ASSERT_TRUE(src);
  // A regular file stands where the folder should be, so no path below it can be created, whoever
  // runs the test.
  const fs::path out = fx.dir.path() / "not-a-folder";
  std::ofstream(out) << "x";
  Collected got;
  platform::CancelFlag cancel;
  extract_archive_attachments(**src, out, {}, {}, cancel, got.sender());
  const auto* failed = got.last<extraction_event::Failed>();
  ASSERT_TRUE(failed);
  // The job ends with Failed instead of Done because the manifest could not be written either. The
  // four attachments before it were still tried, each giving its own Skipped event.
  EXPECT_TRUE(failed->message.starts_with("write manifest: ")) << failed->message;
  std::size_t skipped = 0;
  for (const auto& e : got.events)
    if (const auto* s = std::get_if<extraction_event::Skipped>(&e); s && s->reason.starts_with("write failed: ")) ++skipped;
  EXPECT_EQ(skipped, 4u);
  // Each is a write failure, carried to the custody log with the event.
  ASSERT_EQ(failed->failures.size(), 4u);
  for (const auto& x : failed->failures) {
    // read_failed separates the two causes: here the evidence was read and only the output could
    // not be written.
    EXPECT_FALSE(x.read_failed) << x.name;
    EXPECT_TRUE(x.error.starts_with("write failed: ")) << x.error;
  }
}

// A name of 300 bytes (more than a file system takes) is cut to 255 bytes
// at a character boundary with its extension, and written; a direction
// mark in a name is not carried into the file name.
TEST(ExtractionWorker, NamesTheDiskWouldRefuseAreFittedAndWritten) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  std::string long_name;
  while (long_name.size() < 296) long_name += "ż";
  // "ż" takes two bytes in UTF-8, so the loop stops at 296 bytes (148 characters), and the four of
  // ".pdf" make 300.
  long_name += ".pdf";
  ASSERT_EQ(long_name.size(), 300u);
  const std::string bidi = "invoice\u202Efdp.exe";
  writer::MessageSpec m{.subject = "Long"};
  m.attachments = {{long_name, Bytes(10, 'x'), {}, nullptr}, {bidi, Bytes(5, 'y'), {}, nullptr}};
  fx.message(inbox, m);
  const fs::path pst = dir.path() / "long.pst";
  fx.save(pst);
  evidence::testing_support::SettledEvidence opened(pst);
  auto src = opened.source();
  ASSERT_TRUE(src);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  Collected got;
  extract_archive_attachments(*src, out, {pst.string(), "(whole archive)", "s1", std::nullopt}, {}, {}, got.sender());
  const auto* done = got.last<extraction_event::Done>();
  ASSERT_TRUE(done);
  // Names each failure and its error first, so that a wrong row count below comes with its cause.
  for (const auto& x : done->summary.failures) ADD_FAILURE() << x.name << ": " << x.error;
  ASSERT_EQ(done->summary.rows.size(), 2u);
  const std::string& rel = done->summary.rows[0].relpath;
  // With 6 bytes for "0001__" and 4 for ".pdf", 245 remain for the name. That is an odd number, so
  // a cut by bytes alone would split a two-byte "ż"; the ends_with check below would catch the
  // half character.
  EXPECT_LE(rel.size(), 255u);
  EXPECT_TRUE(rel.starts_with("0001__ż")) << rel;
  EXPECT_TRUE(rel.ends_with("ż.pdf")) << rel;
  EXPECT_EQ(halvoren::testing::read_file_bytes(out / rel), Bytes(10, 'x'));
  EXPECT_EQ(done->summary.rows[0].original_filename, long_name);
  // The mark is "_" in the file's name; the manifest keeps the name as stored.
  EXPECT_EQ(done->summary.rows[1].relpath, "0002__invoice_fdp.exe");
  EXPECT_EQ(done->summary.rows[1].original_filename, bidi);
}

TEST(ExtractionWorker, ReadFailuresMakeCoverageIncomplete) {
  StoreFixture fx;
  auto src = fx.context.source_opener()();
  ASSERT_TRUE(src);
  const fs::path out = fx.dir.path() / "out";
  fs::create_directories(out);
  Collected got;
  platform::CancelFlag cancel;
  // A message id that does not open is listed, not passed over.
  extract_folder_attachments(**src, {{1, 0x7FFFFFE4, "gone"}}, out, {}, {}, cancel, got.sender());
  const auto* done = got.last<extraction_event::Done>();
  ASSERT_TRUE(done);
  // The job still ends with Done: a message that cannot be opened costs only its own entry, and
  // the coverage line reports it.
  ASSERT_EQ(done->summary.not_extracted.size(), 1u);
  EXPECT_NE(text_of(out / "attachments.manifest.txt").find("Coverage:       INCOMPLETE - 1 location(s)"), std::string::npos);
}

// A message whose attachment table does not read, and one whose
// attachment's data does not: each is listed under NOT EXTRACTED with its
// reason, the coverage is incomplete, and the rest is extracted.
TEST(ExtractionWorker, DamagedAttachmentTableAndDataAreListedAsNotExtracted) {
  using evidence::testing_support::Damage;
  for (Damage damage : {Damage::AttachmentTable, Damage::AttachmentData}) {
    SCOPED_TRACE(static_cast<int>(damage));
    halvoren::testing::TempDir dir;
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    writer::MessageSpec bad{.subject = "Damaged"};
    // Two attachments in the damaged message tell the cases apart: an unreadable table loses both,
    // unreadable data loses only "data.bin" and leaves "keep.txt" to be written.
    bad.attachments = {{"data.bin", Bytes(20000, 0x42), {}, nullptr}, {"keep.txt", Bytes{'o', 'k'}, {}, nullptr}};
    const std::uint32_t nid = fx.message(inbox, bad);
    writer::MessageSpec good{.subject = "Intact"};
    good.attachments = {{"fine.txt", Bytes{'f'}, {}, nullptr}};
    fx.message(inbox, good);
    const fs::path pst = dir.path() / "case.pst";
    fx.save(pst);
    // The damage is done after the store is saved and before it is opened, so the context reads
    // the file already damaged. The message's node id leads to the block to hit.
    evidence::testing_support::damage_block(pst, evidence::testing_support::block_of(pst, nid, damage));
    halvoren::shell::JobBoard board;
    evidence::EvidenceContext context;
    context.set_job_board(&board);
    context.open(pst);
    evidence::testing_support::settle(context);
    ASSERT_TRUE(context.source_opener());
    auto src = context.source_opener()();
    ASSERT_TRUE(src);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    Collected got;
    platform::CancelFlag cancel;
    extract_archive_attachments(**src, out, {pst.string(), "", "s1", std::nullopt}, {}, cancel, got.sender());
    const auto* done = got.last<extraction_event::Done>();
    ASSERT_TRUE(done);
    const ExtractionSummary& s = done->summary;
    ASSERT_EQ(s.not_extracted.size(), 1u);
    const std::string& entry = s.not_extracted[0];
    // An entry starts with the folder and the subject, as "Inbox: Damaged", so the message can be
    // found again from the manifest alone.
    EXPECT_TRUE(entry.starts_with("Inbox: Damaged")) << entry;
    std::vector<std::string> written;
    for (const auto& r : s.rows) written.push_back(r.original_filename);
    if (damage == Damage::AttachmentTable) {
      EXPECT_NE(entry.find("attachment table unreadable"), std::string::npos) << entry;
      // "keep.txt" is absent as well, since without the table the message's attachments cannot be
      // listed; the intact message is not affected.
      EXPECT_EQ(written, (std::vector<std::string>{"fine.txt"}));
    } else {
      // Labelled by the attachment's node id and its listed name.
      EXPECT_TRUE(std::regex_search(entry, std::regex("^Inbox: Damaged / attachment [0-9a-f]{8} \\(data\\.bin\\): read failed: .+")))
          << entry;
      const auto* skip = got.last<extraction_event::Skipped>();
      ASSERT_TRUE(skip);
      EXPECT_TRUE(skip->reason.starts_with("read failed: ")) << skip->reason;
      EXPECT_EQ(written, (std::vector<std::string>{"keep.txt", "fine.txt"}));
    }
    const std::string manifest = text_of(out / "attachments.manifest.txt");
    EXPECT_NE(manifest.find("Coverage:       INCOMPLETE - 1 location(s) could not be read\n\n"
                            "NOT EXTRACTED (the totals above EXCLUDE these):\n  - " + entry + "\n"),
              std::string::npos) << manifest;
    // Nothing half-written is left beside the files listed.
    std::size_t files = 0;
    // Counts the numbered files, whose names start "0001__" and so on, and leaves out the manifest
    // and its sidecar. Each comparison adds 0 or 1.
    for (const auto& e : fs::directory_iterator(out)) files += e.path().filename().string().starts_with("000");
    EXPECT_EQ(files, s.rows.size());
  }
}

// One message (id 1) with one attachment whose second block does not read.
class FailsPartWay final : public evidence::EvidenceSource {
 public:
  evidence::SourceKind kind() const override { return evidence::SourceKind::PstStore; }
  const evidence::SourceTop& top_folder() const override { return top_; }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t) override { return nullptr; }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t) override {
    reading_pane::MessageSource m;
    // The listed size is 8 bytes but the stream gives 4 before it fails. The id 0x8025 appears in
    // messages as eight hex digits, "00008025".
    m.attachments.push_back({.name = "big.bin", .size = 8, .attachment_id = 0x8025});
    return m;
  }
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t,
                                                                                     std::size_t) override {
    evidence::AttachmentStream s;
    s.name = "big.bin";
    s.method = 1;
    // The counter lives in the lambda, so each opened stream starts afresh: the first call returns
    // four bytes and each later one an error. The failure thus comes after data has already been
    // handed out.
    s.next = [n = 0]() mutable -> std::expected<Bytes, evidence::EvidenceError> {
      if (n++ == 0) return Bytes(4, 'x');
      return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "bad block"}}));
    };
    return s;
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t,
                                                                                           std::size_t) override {
    return reading_pane::MessageSource{};
  }

 private:
  evidence::SourceTop top_;
  std::vector<evidence::SourceFolder> folders_;
};

TEST(ExtractionWorker, AReadThatFailsPartWayIsAReadFailureAndLeavesNoFile) {
  halvoren::testing::TempDir dir;
  FailsPartWay source;
  Collected got;
  platform::CancelFlag cancel;
  // The list entry carries number 3, message id 1 and the label "Inbox: Big", which then opens the
  // NOT EXTRACTED entry.
  extract_folder_attachments(source, {{3, 1, "Inbox: Big"}}, dir.path(), {}, {}, cancel, got.sender());
  const auto* done = got.last<extraction_event::Done>();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->summary.rows.empty());
  ASSERT_EQ(done->summary.not_extracted.size(), 1u);
  EXPECT_TRUE(done->summary.not_extracted[0].starts_with("Inbox: Big / attachment 00008025 (big.bin): read failed: "))
      << done->summary.not_extracted[0];
  const auto* skip = got.last<extraction_event::Skipped>();
  ASSERT_TRUE(skip);
  // The event's label has only the attachment's id, while the summary's entry adds the name in
  // brackets.
  EXPECT_EQ(skip->label, "attachment 00008025");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // The four bytes already read leave no partial file. There is no sidecar either, because without
  // rows manifest_integrity gives no digest.
  EXPECT_EQ(left, (std::vector<std::string>{"attachments.manifest.txt"}));
}

}  // namespace
}  // namespace halvoren::attachments_feature
