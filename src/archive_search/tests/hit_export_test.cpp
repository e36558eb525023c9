// Hits exported as numbered EML files: the name and cell rules, and an
// export of a writer-built store read back by sha256sum and Python's email
// package; a message that is gone gives a NOT EXPORTED row at its number,
// a stop keeps exactly the files written, a second export into the folder
// replaces the files and the manifest of the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "lib/platform/channel.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/archive_search/tests/peer_read.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/export/msg_writer.hpp"

namespace halvoren::archive_search {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  // Binary mode keeps any CR, which the manifest test looks for. A file that cannot be opened
  // reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// nodes[i] is the id of the message with the i-th subject of write_store and the body "Body i".
struct Store {
  fs::path path;
  std::vector<std::uint32_t> nodes;
};
Store write_store(const fs::path& dir) {
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  Store s;
  // Each subject brings out one rule: characters replaced in file names, a comma and quotes for
  // CSV, a leading = that a spreadsheet would take as a formula, an empty subject, and one that
  // needs no change.
  const char* subjects[] = {"Re: a/b?", "Budget, \"final\"", "=cmd|' /C calc'!A0", "", "plain"};
  for (int i = 0; i < 5; ++i) {
    writer::MessageSpec m;
    m.subject = subjects[i];
    m.sender_name = "Alice Example";
    m.sender_email = "alice@example.com";
    m.display_to = "Carol Target";
    m.body_text = "Body " + std::to_string(i);
    // FILETIME counts 100 ns steps, so 36000000000 of them are one hour: the first message is from
    // 2022-06-18 04:26:40 UTC and the fifth from 08:26:40 the same day.
    m.delivery_time = 133000000000000000ull + static_cast<std::uint64_t>(i) * 36000000000ull;
    s.nodes.push_back(store.message(inbox, m));
  }
  s.path = dir / "hits.pst";
  store.save(s.path);
  return s;
}

evidence::SourceOpener opener_of(const fs::path& p) {
  // Both lambdas copy the path, so the opener can be kept and called after p is gone.
  return [p] { return evidence::open_store_source([p] { return browser::open_pst_store(p); }); };
}

struct ExportRun {
  std::expected<HitFilesResult, std::string> result;
  std::uint64_t progress_events = 0;
};
// Runs one export to its end with a stop flag that is never raised, then counts the progress
// events left in the channel. try_recv does not wait, so the count has to come after the export
// returns.
ExportRun export_into(const Store& s, const std::vector<HitExportItem>& items, const fs::path& out) {
  auto [tx, rx] = platform::make_channel<ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  ExportRun r;
  r.result = export_hits_as_files(opener_of(s.path), items, out, ExportContext{cancel, progress, tx});
  while (true) {
    auto v = rx.try_recv();
    if (!v.has_value()) break;
    if (std::holds_alternative<ExportProgress>(*v.value)) ++r.progress_events;
  }
  return r;
}

// The archive as the export reads it, raising the stop once the export
// has read its `stop_at`-th message.
class StopAfter final : public evidence::EvidenceSource {
 public:
  // The flag is taken by value, so a copy has to share its state with the flag in the export's
  // context; otherwise raising it here would stop nothing.
  StopAfter(std::unique_ptr<evidence::EvidenceSource> inner, platform::CancelFlag cancel, std::size_t stop_at)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), stop_at_(stop_at) {}
  evidence::SourceKind kind() const override { return inner_->kind(); }
  const evidence::SourceTop& top_folder() const override { return inner_->top_folder(); }
  const std::vector<evidence::SourceFolder>& folders() const override { return inner_->folders(); }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t folder) override { return inner_->rows(folder); }
  // The stop is raised before the message is opened, so the export gets the third message while
  // the flag is already up and still has to finish it. Attachment reads do not count.
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t id) override {
    seen(id);
    return inner_->open_message(id);
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message_listing(std::uint64_t id) override {
    seen(id);
    return inner_->open_message_listing(id);
  }
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t message,
                                                                                     std::size_t index) override {
    return inner_->open_attachment(message, index);
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t message,
                                                                                            std::size_t index) override {
    return inner_->open_attached_message(message, index);
  }

 private:
  void seen(std::uint64_t id) {
    // Counts distinct ids, so opening a message a second time does not bring the stop forward.
    // With stop_at_ 3, the ids 10, 10, 20, 30 raise it at 30. Because insert must have added the
    // id, reopening the third message does not raise it again.
    if (ids_.insert(id).second && ids_.size() == stop_at_) cancel_.cancel();
  }
  std::unique_ptr<evidence::EvidenceSource> inner_;
  platform::CancelFlag cancel_;
  std::size_t stop_at_;
  std::set<std::uint64_t> ids_;
};

}  // namespace

// Stop pressed while the third message is being written: that one is
// finished, nothing after it is, and the manifest has exactly three rows.
TEST(HitExport, AStopDuringTheThirdMessageLeavesThreeRowsAndThreeFiles) {
  halvoren::testing::TempDir dir;
  const Store s = write_store(dir.path());
  std::vector<HitExportItem> items;
  for (auto n : s.nodes) items.push_back({"Inbox", n, ""});
  const fs::path out = dir.path() / "out";
  auto [tx, rx] = platform::make_channel<ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  const evidence::SourceOpener stopping = [&]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    auto inner = opener_of(s.path)();
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<StopAfter>(std::move(*inner), cancel, 3);
  };
  auto r = export_hits_as_files(stopping, items, out, ExportContext{cancel, progress, tx});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->written, 3u);
  const std::string manifest = read_all(out / "manifest.csv");
  // Four line ends are the header and three rows. The side files end in .sha256, so the extension
  // test below counts only the messages themselves.
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 4) << manifest;
  std::size_t emls = 0;
  for (const auto& e : fs::directory_iterator(out)) emls += e.path().extension() == ".eml";
  EXPECT_EQ(emls, 3u);
  EXPECT_NE(manifest.find("\n3,"), std::string::npos) << manifest;
  // Messages left out by a stop get no row at all, unlike a message that cannot be found, which
  // gets a NOT EXPORTED row.
  EXPECT_EQ(manifest.find("\n4,"), std::string::npos) << manifest;
}

TEST(HitExportNames, StemsAndNumbers) {
  struct Case {
    std::uint64_t index;
    std::string subject;
    std::string name;
  };
  // The number is padded to four digits and grows past them, as 10000 shows. Runs of spaces become
  // one and the ends are trimmed, while a tab becomes an underscore like each forbidden character:
  // q and six of those give q and six underscores. The subject part is cut at 80 characters, so
  // 100 letters become 80.
  const Case cases[] = {
      {1, "Re: a/b?", "0001 - Re_ a_b_.eml"},
      {3, "", "0003 - (no subject).eml"},
      {10000, "x", "10000 - x.eml"},
      {7, "  two   spaces\tand tab  ", "0007 - two spaces_and tab.eml"},
      {2, "q\"*<>|\\", "0002 - q______.eml"},
      {5, std::string(100, 'a'), "0005 - " + std::string(80, 'a') + ".eml"},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_file_name(c.index, c.subject), c.name) << c.subject;
}

TEST(HitExportNames, ManifestCells) {
  struct Case {
    std::string in, out;
  };
  // A cell that starts with =, +, - or @ gets an apostrophe, so a spreadsheet takes it as text.
  // This comes before the CSV quoting: =a,b first becomes '=a,b and is then quoted for its comma,
  // so the apostrophe stands inside the quotes.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@x", "'@x"},
      {"\tx", " x"},  // a TAB: one space
      {"\rx", "\u2424x"},  // a line break: its mark
      {"=a,b", "\"'=a,b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_cell(c.in), c.out) << c.in;
}

TEST(HitExport, FilesManifestAndSidecarsReadBackByThePeers) {
  halvoren::testing::TempDir dir;
  const Store s = write_store(dir.path());
  // Item 3 names a message that is not in the archive.
  std::vector<HitExportItem> items = {{"Inbox", s.nodes[0], "Re: a/b?"},
                                      {"Inbox", s.nodes[1], ""},
                                      {"Inbox", 0x7FFFFFE4u, "gone"},
                                      {"Inbox", s.nodes[2], ""},
                                      {"Inbox", s.nodes[3], ""}};
  const fs::path out = dir.path() / "out";
  const ExportRun r = export_into(s, items, out);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->written, 4u);
  EXPECT_EQ(r.result->not_exported, 1u);
  // One progress event per file written; the message that is gone sends none.
  EXPECT_EQ(r.progress_events, 4u);
  const std::string manifest = read_all(out / "manifest.csv");
  EXPECT_EQ(manifest.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  // Splits at line ends only, which works because no cell here holds one. Text after the last line
  // end would be dropped, so the count of six also shows that the last row is ended.
  for (std::size_t at = 0, nl; (nl = manifest.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(manifest.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "index,folder,subject,from,date,filename,sha256,bytes");
  EXPECT_TRUE(lines[1].starts_with("1,Inbox,Re: a/b?,Alice Example <alice@example.com>,2022-06-18T")) << lines[1];
  EXPECT_NE(lines[1].find(",0001 - Re_ a_b_.eml,"), std::string::npos) << lines[1];
  // The item was given without a subject, so this one comes from the message itself.
  EXPECT_TRUE(lines[2].starts_with("2,Inbox,\"Budget, \"\"final\"\"\",")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("3,Inbox,*** NOT EXPORTED - message 0x7FFFFFE4 ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(",,,,0")) << lines[3];
  // The message after the missing one is still number 4, since numbers follow the items and not
  // the files written. The apostrophe before the = is in the cell alone; the file name gets no
  // such prefix.
  EXPECT_TRUE(lines[4].starts_with("4,Inbox,'=cmd|' /C calc'!A0,")) << lines[4];
  EXPECT_NE(lines[5].find(",0005 - (no subject).eml,"), std::string::npos) << lines[5];
  EXPECT_FALSE(fs::exists(out / "0003 - gone.eml"));
  // The peers: every sidecar verifies, every file parses with its subject.
  const std::string check = "cd '" + out.string() + "' && /usr/bin/sha256sum -c --quiet *.sha256";
  // sha256sum looks the names up from its working directory, hence the cd. It gives 0 only if
  // every listed file is there and matches.
  EXPECT_EQ(std::system(check.c_str()), 0);
  const fs::path script = dir.path() / "subjects.py";
  {
    // The block closes the stream, so the whole script is on disk before python3 runs it.
    std::ofstream py(script);
    py << "import email, email.policy, glob, sys\n"
          "for p in sorted(glob.glob(sys.argv[1] + '/*.eml')):\n"
          "    m = email.message_from_binary_file(open(p, 'rb'), policy=email.policy.default)\n"
          "    print(p.rsplit('/', 1)[1] + '\\t' + str(m['subject'] or ''))\n";
  }
  const fs::path listing = dir.path() / "subjects.txt";
  ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + out.string() + "' > '" + listing.string() + "'").c_str()), 0);
  // The subjects come back as they were stored, with slash, quotes and question mark, while the
  // names hold the cleaned form. There is no 0003.
  EXPECT_EQ(read_all(listing), "0001 - Re_ a_b_.eml\tRe: a/b?\n"
                               "0002 - Budget, _final_.eml\tBudget, \"final\"\n"
                               "0004 - =cmd_' _C calc'!A0.eml\t=cmd|' /C calc'!A0\n"
                               "0005 - (no subject).eml\t\n");
}

TEST(HitExport, AStopBeforeTheFirstItemAndASecondExportIntoTheFolderReplacingTheFirst) {
  halvoren::testing::TempDir dir;
  const Store s = write_store(dir.path());
  std::vector<HitExportItem> items;
  for (auto n : s.nodes) items.push_back({"Inbox", n, ""});
  const fs::path out = dir.path() / "out";
  // A stop seen before the first item: nothing but the header.
  {
    auto [tx, rx] = platform::make_channel<ExportEvent>();
    platform::CancelFlag cancel;
    // Raised before the call. A stop is not an error: the result still holds a value, with written
    // at 0.
    cancel.cancel();
    std::atomic<std::uint64_t> progress{0};
    auto r = export_hits_as_files(opener_of(s.path), items, out, ExportContext{cancel, progress, tx});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->written, 0u);
    EXPECT_EQ(read_all(out / "manifest.csv"), "index,folder,subject,from,date,filename,sha256,bytes\n");
  }
  // Three of five, then all five into the same folder.
  const ExportRun three = export_into(s, std::vector<HitExportItem>(items.begin(), items.begin() + 3), out);
  ASSERT_TRUE(three.result);
  EXPECT_EQ(three.result->written, 3u);
  const std::string first_manifest = read_all(out / "manifest.csv");
  EXPECT_EQ(std::count(first_manifest.begin(), first_manifest.end(), '\n'), 4);
  const ExportRun all = export_into(s, items, out);
  ASSERT_TRUE(all.result);
  EXPECT_EQ(all.result->written, 5u);
  const std::string second = read_all(out / "manifest.csv");
  // Six line ends are the header and five rows. Were the second export added to the first, there
  // would be ten.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 6);
  std::size_t emls = 0, temps = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".eml") ++emls;
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++temps;
  }
  EXPECT_EQ(emls, 5u);
  EXPECT_EQ(temps, 0u);
}

TEST(HitExport, AnArchiveThatDoesNotOpenIsAnErrorAndWritesNoManifest) {
  halvoren::testing::TempDir dir;
  const fs::path bogus = dir.path() / "not.pst";
  // The unnamed stream closes at the end of this statement, so the text is on disk before the
  // opener reads it.
  std::ofstream(bogus) << "not a store";
  auto [tx, rx] = platform::make_channel<ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  auto r = export_hits_as_files(opener_of(bogus), {{"Inbox", 1, "x"}},
                                dir.path() / "out", ExportContext{cancel, progress, tx});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("open archive: ")) << r.error();
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "manifest.csv"));
}

}  // namespace halvoren::archive_search

namespace halvoren::archive_search {
namespace {

using testing::describe;
using testing::lines_of;
using testing::peer_output;

// A source that stops the export (its cancel flag) once `stop_after`
// messages were opened.
class StoppingSource final : public evidence::EvidenceSource {
 public:
  StoppingSource(std::unique_ptr<evidence::EvidenceSource> inner, platform::CancelFlag cancel, int stop_after)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), left_(stop_after) {}
  evidence::SourceKind kind() const override { return inner_->kind(); }
  const evidence::SourceTop& top_folder() const override { return inner_->top_folder(); }
  const std::vector<evidence::SourceFolder>& folders() const override { return inner_->folders(); }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t f) override { return inner_->rows(f); }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t id) override {
    // Counts calls and not ids, unlike StopAfter, so a message opened twice would count twice.
    // With stop_after 5 the fifth call brings left_ to 0 and raises the flag, and that message is
    // still opened.
    if (--left_ <= 0) cancel_.cancel();
    return inner_->open_message(id);
  }
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t m,
                                                                                     std::size_t i) override {
    return inner_->open_attachment(m, i);
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t m,
                                                                                           std::size_t i) override {
    return inner_->open_attached_message(m, i);
  }

 private:
  std::unique_ptr<evidence::EvidenceSource> inner_;
  platform::CancelFlag cancel_;
  int left_;
};

}  // namespace

TEST(HitExportNames, UniqueFolderNamesSideFilesAndTheWiderManifest) {
  // Carries the names handed out so far from one call to the next, so the order of the table
  // matters: MAILBOX.PST gets (3) because two spellings of it came before.
  std::vector<std::string> used;
  const std::pair<std::string, std::string> names[] = {
      {"Mailbox.pst", "Mailbox.pst"}, {"mailbox.pst", "mailbox.pst (2)"}, {"MAILBOX.PST", "MAILBOX.PST (3)"},
      {"a/b:c", "a_b_c"},             {"", "(no subject)"},              {"Ä.pst", "Ä.pst"},
      {"ä.pst", "ä.pst"}};  // only ASCII letters compare without case
  for (const auto& [label, want] : names) EXPECT_EQ(unique_folder_name(label, used), want) << label;
  // The suffix is added after the whole name and the .pst stays. For a path that ends in a slash
  // the name is empty, and the suffix alone becomes the name in that folder.
  EXPECT_EQ(with_name_suffix("/x/case.pst", ".sha256"), fs::path("/x/case.pst.sha256"));
  EXPECT_EQ(with_name_suffix("/x/", ".manifest.csv"), fs::path("/x/.manifest.csv"));
  std::vector<HitManifestRow> rows(3);
  // The path column joins the third value and the file name with a slash, as in a.pst/0001 -
  // S.eml. Where the file name is empty the third value stands alone, as in out.pst/c.pst.
  rows[0] = {1, "a.pst", "a.pst", "Inbox", "S", "F", "2020-01-01T00:00:00Z", "0001 - S.eml", "ab", 5};
  rows[1] = not_exported_row(2, "b.pst", "b.pst", "open archive: gone");
  rows[2] = {4, "c.pst", "out.pst/c.pst", "Inbox", "=T", "", "", "", "cd", 7};
  EXPECT_EQ(hit_manifest_text(rows, true),
            "index,source_pst,folder,subject,from,date,path,sha256,bytes\n"
            "1,a.pst,Inbox,S,F,2020-01-01T00:00:00Z,a.pst/0001 - S.eml,ab,5\n"
            "2,b.pst,,*** NOT EXPORTED - open archive: gone ***,,,b.pst,,0\n"
            "4,c.pst,Inbox,'=T,,,out.pst/c.pst,cd,7\n");
}

// The hits as one PST: stopped after five of seven it is a whole PST of
// five messages that readpst, pffexport and our reader read, with a .sha256
// line sha256sum verifies and a manifest whose hashes are the files form's;
// an export that fails leaves an earlier file at the path as it was.
TEST(HitExport, APstStoppedAfterFiveReadBackByThePeersAndAFailureKeepsTheOldFile) {
  halvoren::testing::TempDir dir;
  const Store s = write_store(dir.path());
  std::vector<HitExportItem> items;
  for (auto n : s.nodes) items.push_back({"Inbox", n, ""});
  // Two repeats bring the list to seven items, so a stop after five leaves something undone.
  items.push_back({"Inbox", s.nodes[0], ""});
  items.push_back({"Inbox", s.nodes[1], ""});
  const fs::path pst = dir.path() / "out" / "hits-export.pst";
  fs::create_directories(pst.parent_path());
  std::ofstream(pst) << "an earlier export";
  // An archive that does not open: an error, the old file untouched, no side files.
  {
    auto [tx, rx] = platform::make_channel<ExportEvent>();
    platform::CancelFlag cancel;
    std::atomic<std::uint64_t> progress{0};
    auto r = export_hits_as_pst(opener_of(dir.path() / "missing.pst"), "missing.pst", items, pst,
                                ExportContext{cancel, progress, tx});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("open archive: ")) << r.error();
    EXPECT_EQ(read_all(pst), "an earlier export");
    EXPECT_FALSE(fs::exists(with_name_suffix(pst, ".sha256")));
  }
  auto [tx, rx] = platform::make_channel<ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  const fs::path store_path = s.path;
  // The lambda holds copies of the path and the flag; raising the copied flag has to reach the one
  // in the context.
  evidence::SourceOpener stopping = [store_path, cancel]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>,
                                                                            evidence::EvidenceError> {
    auto inner = opener_of(store_path)();
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<StoppingSource>(std::move(*inner), cancel, 5);
  };
  auto r = export_hits_as_pst(stopping, "hits.pst", items, pst, ExportContext{cancel, progress, tx});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->written, 5u);
  // Side files.
  const std::string check = "cd '" + pst.parent_path().string() + "' && /usr/bin/sha256sum -c --quiet hits-export.pst.sha256";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // The star before the name is sha256sum's mark for a binary read. The name has no folder, so the
  // side file still verifies after both files are moved together.
  EXPECT_TRUE(read_all(with_name_suffix(pst, ".sha256")).ends_with(" *hits-export.pst\n"));
  const auto manifest = lines_of(read_all(with_name_suffix(pst, ".manifest.csv")));
  ASSERT_EQ(manifest.size(), 6u);
  EXPECT_EQ(manifest[0], "index,folder,subject,from,date,filename,sha256,bytes");
  // The same five messages as files: the same hashes and sizes.
  const ExportRun files = export_into(s, std::vector<HitExportItem>(items.begin(), items.begin() + 5), dir.path() / "eml");
  ASSERT_TRUE(files.result);
  const auto eml_manifest = lines_of(read_all(dir.path() / "eml" / "manifest.csv"));
  ASSERT_EQ(eml_manifest.size(), 6u);
  // Takes the last two cells: a line ending in ,ab,5 gives ab,5. Searching from the end is right
  // even when a quoted subject holds commas, since a hash and a size have none.
  auto hash_and_size = [](const std::string& line) {
    const auto last = line.rfind(',');
    const auto before = line.rfind(',', last - 1);
    return line.substr(before + 1);
  };
  // A row of the PST's manifest hashes the message as the files form writes it, not the PST, so
  // the two manifests can be compared row by row.
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(hash_and_size(manifest[i]), hash_and_size(eml_manifest[i])) << manifest[i];
    EXPECT_NE(manifest[i].find(",,"), std::string::npos) << "the filename cell is empty: " << manifest[i];
  }
  // Our reader: one top folder named after the archive, five messages.
  {
    auto src = opener_of(pst)();
    ASSERT_TRUE(src);
    std::vector<std::string> names;
    std::size_t messages = 0;
    for (std::size_t f = 0; f < (*src)->folders().size(); ++f) {
      names.push_back((*src)->folders()[f].name);
      auto rows = (*src)->rows(f);
      // The last batch can hold rows and be done at once, so the rows are added before done is
      // looked at.
      for (auto b = rows->next(100);; b = rows->next(100)) {
        messages += b.rows.size();
        if (b.done) break;
      }
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "hits.pst"), names.end()) << ::testing::PrintToString(names);
    EXPECT_EQ(messages, 5u);
  }
  // readpst and pffexport: the messages of the files form, field for field.
  const auto from_files = describe("eml", dir.path() / "eml");
  // The checks above need none of these tools, so they have run before the test can be skipped.
  if (!from_files || !platform::system_tool_path("readpst") || !platform::system_tool_path("pffexport"))
    GTEST_SKIP() << "python3, readpst or pffexport is not installed";
  const fs::path rp = dir.path() / "readpst";
  fs::create_directories(rp);
  ASSERT_TRUE(peer_output("readpst", {"-D", "-e", "-j", "0", "-o", rp.string(), pst.string()}));
  EXPECT_EQ(lines_of(*from_files).size(), 5u);
  // Both sides are optional; from_files is known to hold a value here, so a failed reading of
  // readpst's folder shows as a difference.
  EXPECT_EQ(describe("eml", rp), from_files);
  const fs::path px = dir.path() / "pff";
  ASSERT_TRUE(peer_output("pffexport", {"-m", "all", "-q", "-t", px.string(), pst.string()}));
  // pffexport adds its own suffix to the target name, so describe looks from the folder above it.
  const auto pff = describe("pffexport", dir.path());
  ASSERT_TRUE(pff);
  EXPECT_EQ(lines_of(*pff).size(), 5u) << *pff;
}

}  // namespace halvoren::archive_search

namespace halvoren::archive_search {

// The sample archives' messages exported through the same routines the
// window starts, and read back by the peers: readpst's messages of the
// export equal readpst's messages of the source, field for field (subject,
// sender address, plain body, attachments' names, sizes and SHA-256); the
// EML files Python's email reads equal them too; pffexport reads the PST.
TEST(HitExportSamples, EveryMessageAsPstAndFilesEqualsWhatReadpstReadsFromTheSource) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (!platform::system_tool_path("readpst") || !platform::system_tool_path("python3"))
    GTEST_SKIP() << "readpst or python3 is not installed";
  for (const char* name : {"pst/npm-pst-extractor/enron.pst", "pst/tika/testPST.pst"}) {
    const fs::path archive = *samples / name;
    SCOPED_TRACE(name);
    if (!fs::is_regular_file(archive)) continue;
    // Taken before the first open and compared after the last, so a change to the source made by
    // any of the readers or exports fails the test.
    const auto snap = halvoren::testing::EvidenceSnapshot::take(archive);
    halvoren::testing::TempDir dir;
    // Every mail message the source lists.
    const evidence::SourceOpener open = opener_of(archive);
    std::vector<HitExportItem> items;
    {
      auto src = open();
      ASSERT_TRUE(src);
      for (std::size_t f = 0; f < (*src)->folders().size(); ++f) {
        if ((*src)->folders()[f].first_listing) continue;
        auto rows = (*src)->rows(f);
        for (auto b = rows->next(500);; b = rows->next(500)) {
          for (const auto& r : b.rows) {
            auto props = (*src)->message_properties(r.id);
            // A row whose properties cannot be read is not asked for, since not_exported must be 0
            // below.
            if (!props) continue;
            // Node ids in a PST have 32 bits, so narrowing the id loses nothing.
            items.push_back({(*src)->folders()[f].name, static_cast<std::uint32_t>(r.id), r.subject});
          }
          if (b.done) break;
        }
      }
    }
    ASSERT_FALSE(items.empty());
    const fs::path source_rp = dir / "source";
    fs::create_directories(source_rp);
    // The source goes through the same readpst options as the export, so what readpst itself
    // changes or leaves out is the same on both sides.
    ASSERT_TRUE(peer_output("readpst", {"-D", "-e", "-j", "0", "-o", source_rp.string(), archive.string()}));
    auto from_source = describe("eml", source_rp);
    ASSERT_TRUE(from_source);

    auto [tx, rx] = platform::make_channel<ExportEvent>();
    platform::CancelFlag cancel;
    std::atomic<std::uint64_t> progress{0};
    const fs::path pst = dir / "out" / "hits.pst";
    auto r = export_hits_as_pst(open, archive.filename().string(), items, pst, ExportContext{cancel, progress, tx});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->not_exported, 0u);
    const fs::path export_rp = dir / "export";
    fs::create_directories(export_rp);
    ASSERT_TRUE(peer_output("readpst", {"-D", "-e", "-j", "0", "-o", export_rp.string(), pst.string()}));
    auto from_export = describe("eml", export_rp);
    ASSERT_TRUE(from_export);
    EXPECT_EQ(*from_export, *from_source);
    if (platform::system_tool_path("pffexport")) {
      const fs::path px = dir / "pff";
      fs::create_directories(px);
      // The target is a name inside a folder of its own, so describe reads only what pffexport
      // wrote.
      ASSERT_TRUE(peer_output("pffexport", {"-m", "all", "-q", "-t", (px / "x").string(), pst.string()}));
      auto pff = describe("pffexport", px);
      ASSERT_TRUE(pff);
      EXPECT_EQ(lines_of(*pff).size(), r->written);
    }
    std::atomic<std::uint64_t> progress2{0};
    auto files = export_hits_as_files(open, items, dir / "eml", ExportContext{cancel, progress2, tx});
    ASSERT_TRUE(files) << files.error();
    auto from_files = describe("eml", dir / "eml");
    ASSERT_TRUE(from_files);
    // The canonical EML writes an attached message's stored content as its
    // fixed placeholder text and a sender without an address as the name
    // alone, where readpst writes message/rfc822 and MAILER-DAEMON: the
    // files are compared whole where the source has neither (enron.pst).
    if (std::string_view(name).ends_with("enron.pst")) EXPECT_EQ(*from_files, *from_source);
    else EXPECT_EQ(lines_of(*from_files).size(), lines_of(*from_source).size());
    snap.expect_unchanged();
  }
}

}  // namespace halvoren::archive_search

namespace halvoren::archive_search {
namespace {

// A folder of loose messages at the given relative paths (subjects "s0",
// "s1", ...; an .msg one written by the MSG writer, the others as .eml
// files), read through a loose source as the window's opener makes it.
struct LooseFolder {
  evidence::SourceOpener open;
  std::vector<HitExportItem> items;
};
LooseFolder loose_folder(const fs::path& root, const std::vector<std::string>& rel_paths) {
  auto listing = std::make_shared<evidence::LooseListing>();
  listing->kind = evidence::SourceKind::LooseFolder;
  listing->root = root;
  LooseFolder out;
  for (std::size_t i = 0; i < rel_paths.size(); ++i) {
    // Only the path on disk has its backslashes turned into slashes: sub\a.eml is written as
    // sub/a.eml. rel_path keeps the spelling it was given, so the export itself has to split at
    // both.
    std::string on_disk = rel_paths[i];
    std::replace(on_disk.begin(), on_disk.end(), '\\', '/');
    const fs::path p = root / on_disk;
    fs::create_directories(p.parent_path());
    const bool msg = p.extension() == ".msg";
    if (msg) {
      const std::string subject = "s" + std::to_string(i), body = "Body " + std::to_string(i) + "\r\n";
      bodies::MessageFields f;
      f.subject = subject;
      f.from = "Ann <ann@example.com>";
      f.to = "Bo <bo@example.com>";
      f.body_text = body;
      f.date = 133485768000000000;  // 1 Jan 2024 10:00:00 UTC
      EXPECT_TRUE(exports::write_msg_file(f, {"Ann", "ann@example.com"}, {}, p));
    } else {
      // The Date header is the same moment as the date of the .msg files, so both kinds show the
      // same date in the manifest.
      std::ofstream(p, std::ios::binary) << "From: Ann <ann@example.com>\r\nTo: Bo <bo@example.com>\r\nSubject: s" << i
                                        << "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nBody " << i << "\r\n";
    }
    evidence::ListedMessage m;
    m.path = p;
    m.rel_path = rel_paths[i];
    m.kind = msg ? loose::LooseMessageKind::Msg : loose::LooseMessageKind::Eml;
    listing->messages.push_back(std::move(m));
    // The last value is the message's place in the listing. It differs from the id 1000 + i, so
    // taking one for the other would not find the message. The subject is left empty, and the
    // names and cells show the one read from the message.
    out.items.push_back({rel_paths[i], static_cast<std::uint32_t>(1000 + i), "", i});
  }
  // The opener owns a share of the listing, so it still works after this function has returned,
  // and each open reads the same list.
  std::shared_ptr<const evidence::LooseListing> shared = listing;
  out.open = [shared]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    return evidence::make_loose_source(shared);
  };
  return out;
}

}  // namespace

// A loose folder's hits in one PST: folders follow the relative paths
// (made once, never empty, letter case kept apart), read back by our
// reader and by readpst; the files form names each message by its number.
TEST(HitExport, LooseMessagesIntoPstFoldersThatFollowTheirPaths) {
  halvoren::testing::TempDir dir;
  // The list mixes both separators, a folder shared by two messages, one folder inside another,
  // doubled slashes and two folder names that differ only in case.
  const LooseFolder lf = loose_folder(dir / "evidence", {"top.eml", "sub\\a.eml", "sub/b.msg", "sub/deeper/c.eml",
                                                          "//x//d.eml", "Inbox/e.eml", "inbox/f.eml"});
  auto [tx, rx] = platform::make_channel<ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  const fs::path pst = dir / "out" / "loose.pst";
  auto r = export_loose_hits(lf.open, "evidence", lf.items, pst, true, ExportContext{cancel, progress, tx});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->written, 7u);
  // Our reader: the folder tree below the top folder, with message counts.
  auto src = opener_of(pst)();
  ASSERT_TRUE(src);
  std::vector<std::string> tree;
  for (std::size_t f = 0; f < (*src)->folders().size(); ++f) {
    const auto& folder = (*src)->folders()[f];
    std::size_t n = 0;
    auto rows = (*src)->rows(f);
    for (auto b = rows->next(100);; b = rows->next(100)) {
      n += b.rows.size();
      if (b.done) break;
    }
    // Two spaces per level, then the folder's own messages without those of its subfolders: sub at
    // depth 1 holds a.eml and b.msg and reads "  sub 2", while c.eml counts for deeper alone.
    tree.push_back(std::string(folder.depth * 2, ' ') + folder.name + " " + std::to_string(n));
  }
  const std::vector<std::string> want = {"evidence 1", "  sub 2", "    deeper 1", "  x 1", "  Inbox 1", "  inbox 1"};
  // Looks for each wanted line and not for an equal list, so neither the order nor other folders
  // in the store matter.
  for (const auto& w : want) EXPECT_NE(std::find(tree.begin(), tree.end(), w), tree.end()) << w << "\n" << ::testing::PrintToString(tree);
  const auto manifest = lines_of(read_all(with_name_suffix(pst, ".manifest.csv")));
  ASSERT_EQ(manifest.size(), 8u);
  // The folder cell holds the relative path as spelled, backslash and all. The date is followed by
  // an empty file name cell, since the messages are inside one PST.
  EXPECT_TRUE(manifest[2].starts_with("2,sub\\a.eml,s1,Ann <ann@example.com>,2024-01-01T10:00:00Z,,")) << manifest[2];
  EXPECT_TRUE(manifest[3].starts_with("3,sub/b.msg,s2,Ann <ann@example.com>,2024-01-01T10:00:00Z,,")) << manifest[3];
  // The files form: numbered files, the relative path in the folder cell.
  std::atomic<std::uint64_t> progress2{0};
  auto files = export_loose_hits(lf.open, "evidence", lf.items, dir / "files", false, ExportContext{cancel, progress2, tx});
  ASSERT_TRUE(files) << files.error();
  // Item 4 is the message at index 3, hence the subject s3 beside the number 0004.
  EXPECT_TRUE(fs::exists(dir / "files" / "0004 - s3.eml"));
  EXPECT_TRUE(lines_of(read_all(dir / "files" / "manifest.csv"))[4].starts_with("4,sub/deeper/c.eml,s3,"));
  if (!platform::system_tool_path("readpst") || !platform::system_tool_path("python3"))
    GTEST_SKIP() << "readpst or python3 is not installed";
  // What readpst reads out of the PST must describe the same messages as the EML files, so neither
  // form may lose a described field that the other keeps.
  EXPECT_EQ(testing::readpst_described(pst, dir / "rp"), testing::described("eml", dir / "files"));
}

}  // namespace halvoren::archive_search
