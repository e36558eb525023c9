// Cleaned copies of a writer-built archive and of a real sample: the batch
// folders, the copy, its ledger, report and manifest, and the copy read back
// by pffexport and readpst against the source.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/testing/testing.hpp"
#include "src/cleaned_copy/batch.hpp"
#include "src/cleaned_copy/tests/fixture.hpp"
#include "src/cleaned_copy/tests/read_back.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "pst/writer/fixture.hpp"

namespace halvoren::cleaned_copy {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the "\r\n" line ends that the report checks look for reach the
// comparison unchanged on any platform.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Goes through the same text fields a user fills in, so the parser's handling of separators, dots
// and case is part of the setup. With these values the fixture loses tool.exe by its type and
// form.pdf by its JavaScript warning, while notes.txt and report.docx stay. The dereference needs
// a policy that built without error.
SanitizePolicy card_policy() {
  PolicyFields f;
  f.only_keep_listed = true;
  f.allow_extensions_text = "pdf; .DOCX  txt";
  f.removal_threshold = RemovalThreshold::WarningAndCritical;
  return *build_sanitize_policy(f);
}

// The ledger's rows back as removal rows.
std::vector<RemovalRow> ledger_rows(const fs::path& ledger) {
  // Row 0 is the header, so data starts at index 1. Columns 0 to 5 fill the row in order (source,
  // location, number, file name, size, hash); columns 6 to 9 hold rule, severity, detail and time.
  std::vector<RemovalRow> out;
  auto rows = test::csv_rows(read_text(ledger));
  EXPECT_FALSE(rows.empty());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& c = rows[i];
    EXPECT_EQ(c.size(), 10u);
    // EXPECT_EQ records the failure but goes on, so a short row has to be passed over here before
    // its columns are indexed.
    if (c.size() != 10) continue;
    RemovalRow r{c[0], c[1], static_cast<std::uint32_t>(std::stoul(c[2])), c[3], std::stoull(c[4]), c[5]};
    // The ledger holds the rule as text. Each enum value is rendered with rule_text and compared,
    // which keeps this reader in step with the wording the program uses. Text that matches none
    // leaves the field as it was initialised.
    for (auto rule : {RemovalRule::NotAnAllowedType, RemovalRule::DeniedType, RemovalRule::ScannerVerdict,
                      RemovalRule::CouldNotBeExamined})
      if (rule_text(rule) == c[6]) r.rule = rule;
    // A removal made by file type may carry no scanner severity; a name matching none of these
    // three, such as "not scanned", leaves the field untouched.
    for (auto s : {ThreatSeverity::Info, ThreatSeverity::Warning, ThreatSeverity::Critical})
      if (severity_name(s) == c[7]) r.severity = s;
    r.detail = c[8];
    r.removed_utc = c[9];
    out.push_back(std::move(r));
  }
  return out;
}

// pffexport and readpst read the copy as its sources, each under its top
// folder (empty: the original hierarchy), with the removals replaced by
// their notices; the ledger's hashes are those of the attachments
// pffexport extracts from the sources.
void expect_read_back(const std::vector<std::pair<fs::path, std::string>>& sources, const fs::path& copy) {
  // Builds the expected tree from the sources and the ledger, then compares it with what two
  // separate tools read from the copy. The ledger serves twice: its rows say which notices must be
  // in the copy, and which attachments must be gone from the expected tree. Failures are recorded
  // in the running test, but an early return here does not stop the caller.
  test::PeerTree copy_tree;
  if (!test::pffexport_tree(copy, copy_tree)) {
    ADD_FAILURE() << "pffexport did not read " << copy;
    return;
  }
  const std::vector<RemovalRow> removals = ledger_rows(side_file_path(copy, kLedgerSuffix));
  // The notice text is rebuilt from the parsed ledger row and looked up by hash anywhere in the
  // copy, so a ledger field that differs from what the notice says shows up as a missing hash.
  for (const auto& r : removals) {
    // The notice in the copy is this row's notice, byte for byte.
    const std::string notice_sha = integrity::sha256_hex(removal_notice_text(r));
    bool found = false;
    for (const auto& [_, ms] : copy_tree)
      for (const auto& m : ms)
        for (const auto& a : m.attachments) found |= a.second == notice_sha;
    EXPECT_TRUE(found) << r.filename;
  }
  // With the notice contents checked above, their hashes are blanked so that the tree comparison
  // below depends only on their names and places. This must come after the loop that looks the
  // hashes up.
  for (auto& [_, ms] : copy_tree) {
    for (auto& m : ms)
      for (auto& a : m.attachments)
        if (a.first.ends_with(".REMOVED.txt")) a.second.clear();
    // Messages are compared position by position, and blanking a hash can change how two messages
    // order, so each folder is sorted again.
    std::sort(ms.begin(), ms.end());
  }
  test::PeerTree expected;
  std::map<std::string, std::vector<std::string>> rp_expected;
  for (const auto& [source, top] : sources) {
    test::PeerTree src_tree;
    if (!test::pffexport_tree(source, src_tree)) {
      ADD_FAILURE() << "pffexport did not read " << source;
      return;
    }
    // In a combined copy one ledger covers several sources. Only the rows whose source path equals
    // this one are applied to its tree, so the path given by the caller must be spelled as the
    // ledger spells it.
    std::vector<RemovalRow> own;
    std::copy_if(removals.begin(), removals.end(), std::back_inserter(own),
                 [&](const RemovalRow& r) { return r.source_pst == source; });
    // The ledger must record the hash of the removed attachment and not of the notice that
    // replaced it; the set holds what pffexport extracted from the untouched source.
    std::set<std::string> source_hashes;
    for (const auto& [_, ms] : src_tree)
      for (const auto& m : ms)
        for (const auto& a : m.attachments) source_hashes.insert(a.second);
    for (const auto& r : own) EXPECT_TRUE(source_hashes.contains(r.sha256)) << r.filename;
    // A map merge keeps an entry that already exists and leaves the second one out, so two sources
    // need different top folders. With "0001 - a.pst" and "0002 - b.pst" the two Inbox folders
    // stay apart.
    expected.merge(test::expected_copy(src_tree, own, top));
    std::map<std::string, std::vector<std::string>> rp_src;
    // A fatal assertion leaves only this function, which is why it must return void.
    ASSERT_TRUE(test::readpst_tree(source, rp_src));
    // For a combined copy the folder "Inbox" of a source is expected as "0001 - a.pst/Inbox"; with
    // an empty top the name stays as it is.
    for (auto& [folder, subjects] : rp_src) rp_expected[top.empty() ? folder : top + "/" + folder] = subjects;
  }
  // Folders the writer always makes are in both or in the copy only.
  for (const auto& [folder, ms] : copy_tree)
    if (ms.empty() && !expected.contains(folder)) expected[folder];
  // The loop above adds only folders that are empty in the copy. A folder with messages that the
  // sources lack, or a source folder missing from the copy, still fails here.
  EXPECT_EQ(copy_tree, expected);
  std::map<std::string, std::vector<std::string>> rp_copy;
  ASSERT_TRUE(test::readpst_tree(copy, rp_copy));
  // The second reader compares subjects by folder, without the allowance for extra empty folders
  // made for pffexport.
  EXPECT_EQ(rp_copy, rp_expected);
}

// The plan of a walk from the root as a store lists it: the root, folders
// beside the top of the data file, the top with its sub-tree (a search
// folder with a branch under it, a folder listed twice), each with its rows.
TEST(CleanedCopyBuilder, PlanFromTheRootTable) {
  using F = evidence::SourceFolder;
  // The fields are name, depth below the root and node id, in walk order, so "Projects" at depth 3
  // belongs to the "Inbox" at depth 2 before it. The low five bits of a node id give its type:
  // 0x80A3 ends in 3, a search folder, while 0x80C2 ends in 2, an ordinary one. The last two
  // entries repeat ids seen before, and their final field, 7 or 8, is the index of the first
  // listing.
  const std::vector<F> folders = {
      {"", 0, 0x122},
      {"Search Root", 1, 0x8042},
      {"Saved search", 2, 0x8063},
      {"IPM_COMMON_VIEWS", 1, 0x8082},
      {"Top of Outlook data file", 1, 0x8022},
      {"Finder", 2, 0x80A3},
      {"Below finder", 3, 0x80C2},
      {"Inbox", 2, 0x8202},
      {"Projects", 3, 0x8222},
      {"Drafts", 2, 0x8242},
      {"Inbox", 2, 0x8202, std::nullopt, 7},
      {"Projects", 3, 0x8222, std::nullopt, 8},
  };
  // One count for each folder above, in the same order. The differing numbers let the skipped list
  // below show which folder a count came from.
  const std::vector<std::size_t> counts = {1, 3, 4, 2, 0, 5, 6, 2, 1, 0, 2, 1};
  std::vector<std::vector<PlannedRow>> rows;
  // Adding 0x20 leaves the low five type bits at 4, a normal message, and raises the index above
  // them. The first id handed out is 0x200024, and no id occurs twice across the folders.
  std::uint64_t id = 0x200004;
  for (const std::size_t n : counts) {
    rows.emplace_back();
    for (std::size_t k = 0; k < n; ++k) rows.back().push_back({id += 0x20, fmt::format("m{}", k)});
  }
  const evidence::SourceTop top{"Top of Outlook data file", 0x8022};
  auto plan = plan_cleaned_folders(top, folders, rows);
  ASSERT_TRUE(plan) << plan.error();
  // A flat copy of the planned fields with a defaulted comparison, so one EXPECT_EQ covers the
  // whole plan, including its order and length.
  struct Planned {
    std::optional<std::size_t> parent;
    std::string name, path;
    std::uint64_t node;
    std::size_t messages;
    bool operator==(const Planned&) const = default;
  };
  std::vector<Planned> planned;
  for (const auto& f : plan->folders)
    planned.push_back({f.parent, f.display_name, f.path, f.node_id, f.messages.size()});
  // Paths are relative to the top folder, which is itself not planned, and the parent is an index
  // into this same list: 0 is "Inbox". The repeated Inbox and Projects add nothing, and Drafts is
  // kept although it is empty.
  EXPECT_EQ(planned, (std::vector<Planned>{{std::nullopt, "Inbox", "Inbox", 0x8202, 2},
                                           {0, "Projects", "Inbox/Projects", 0x8222, 1},
                                           {std::nullopt, "Drafts", "Drafts", 0x8242, 0}}));
  // The rows come from the first listing of Inbox, index 7, and not from its repeat at index 10.
  EXPECT_EQ(plan->folders[0].messages[1].id, rows[7][1].id);
  // 2 in Inbox, 1 in Projects and 0 in Drafts; counting the repeats as well would give 6.
  EXPECT_EQ(plan->message_total(), 3u);
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> skipped;
  for (const auto& k : plan->skipped) skipped.emplace_back(k.path, k.reason, k.message_count);
  // "Saved search" is a search folder too, but being outside the top is the reason given. "Below
  // finder" is an ordinary folder skipped because its parent is a search folder. Neither the top
  // itself nor the repeated entries appear here.
  EXPECT_EQ(skipped, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                         {"", kOutsideTopReason, 1},
                         {"Search Root", kOutsideTopReason, 3},
                         {"Search Root/Saved search", kOutsideTopReason, 4},
                         {"IPM_COMMON_VIEWS", kOutsideTopReason, 2},
                         {"Top of Outlook data file/Finder", kSearchFolderReason, 5},
                         {"Top of Outlook data file/Finder/Below finder", kSearchFolderReason, 6},
                     }));
  // The report names them with their counts.
  CleanedSourceSummary sum;
  sum.skipped = plan->skipped;
  const std::string report = report_text({sum}, SanitizePolicy{}, "/out/a.cleaned.pst", std::string(64, 'b'), "T");
  EXPECT_NE(report.find("  Not reproduced: Top of Outlook data file/Finder (5 message(s)) - search folder - its "
                        "contents are links to messages held elsewhere\r\n"),
            std::string::npos);
  EXPECT_NE(report.find("  Not reproduced: Search Root/Saved search (4 message(s)) - outside the top of the data "
                        "file\r\n"),
            std::string::npos);

  // A top that is not among the folders of the walk, or that the store does not name.
  std::vector<F> no_top = folders;
  // Index 4 is the top folder, so only the root and the three entries beside it remain. The
  // refusal is reached without any rows being supplied.
  no_top.erase(no_top.begin() + 4, no_top.end());
  EXPECT_EQ(plan_cleaned_folders(top, no_top, {}).error(),
            "The top of the data file is not reachable from the store root; the source's folder hierarchy cannot be "
            "reproduced. No cleaned copy produced.");
  // The top carries its own failure text here, and the error must quote it even though node 0x122
  // is among the folders.
  EXPECT_EQ(plan_cleaned_folders({"Root", 0x122, true, "the top folder did not open"}, folders, rows).error(),
            "Locate the top of the data file: the top folder did not open. No cleaned copy produced.");
  // Node id 0 stands for a store that names no top folder, which gets a message of its own.
  EXPECT_EQ(plan_cleaned_folders({"Root", 0}, folders, rows).error(),
            "Locate the top of the data file: the store names no top folder that opens. No cleaned copy produced.");
}

// A store as the walk from its root lists it: the given folders (the
// root first, then the top of the data file and what lies below), each
// with its messages by subject, none with attachments.
class FoldersSource final : public evidence::EvidenceSource {
 public:
  struct Folder {
    evidence::SourceFolder folder;
    std::vector<std::string> subjects;
  };
  // The folder list is built from list_ because the parameter has been moved from by then. Both
  // vectors keep the same order, and rows() and open_message() depend on that when they turn an
  // index into a message id and back.
  explicit FoldersSource(std::vector<Folder> list) : list_(std::move(list)) {
    for (const auto& f : list_) folders_.push_back(f.folder);
  }
  evidence::SourceKind kind() const override { return evidence::SourceKind::PstStore; }
  const evidence::SourceTop& top_folder() const override { return top_; }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t folder) override {
    struct Rows final : evidence::SourceRows {
      std::vector<evidence::SourceRow> rows;
      // Hands over the whole folder at once, whatever batch size is asked for. The exchange leaves
      // the vector empty, so a further call yields no rows a second time.
      evidence::SourceRowBatch next(std::size_t) override { return {std::exchange(rows, {}), 0, std::nullopt, true}; }
    };
    auto r = std::make_unique<Rows>();
    // An index past the list gives a folder without rows. Ids are folder * 1000 + position, so the
    // first message of folder 3 is 3000; this stays unique up to 1000 messages in a folder.
    if (folder < list_.size())
      for (std::size_t k = 0; k < list_[folder].subjects.size(); ++k)
        r->rows.push_back({.id = folder * 1000 + k, .subject = list_[folder].subjects[k]});
    return r;
  }
  // Splits the id made in rows(): 3000 gives folder 3, message 0. An id that was never handed out
  // throws from at(). The recipient list is set but empty, which differs from one that is absent.
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t id) override {
    reading_pane::MessageSource m;
    m.props.set_text(mapi::prop::kSubject, list_.at(id / 1000).subjects.at(id % 1000));
    m.recipients.emplace();
    return m;
  }
  // The rows carry no attachments, so a copy that asks for one anyway gets an error and the test
  // notices.
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t,
                                                                                     std::size_t) override {
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "none"}}));
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t,
                                                                                            std::size_t) override {
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "none"}}));
  }

 private:
  std::vector<Folder> list_;
  std::vector<evidence::SourceFolder> folders_;
  // The lists passed in must contain this folder, since planning refuses a top that the walk does
  // not reach.
  evidence::SourceTop top_{"Top of Outlook data file", 0x8022};
};

// The opener captures the list by value and builds a new source on each call, so one CleanedSource
// can be used in several builds. The path serves as a name only; no file needs to exist there.
CleanedSource fake_source(const fs::path& path, std::vector<FoldersSource::Folder> list) {
  return {path, [list]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
            return std::make_unique<FoldersSource>(list);
          }};
}

// Two sibling folders of one name stop the copy at the second; a source
// with no messages gives an empty copy, alone and combined.
TEST(CleanedCopyBuilder, DuplicateSiblingNamesAndAnEmptySource) {
  halvoren::testing::TempDir tmp;
  const FoldersSource::Folder root{{"", 0, 0x122}, {}}, top{{"Top of Outlook data file", 1, 0x8022}, {}};
  // The two folders have different node ids, so this is a clash of names and not one folder listed
  // twice, which the plan would merge.
  const auto twice = fake_source(tmp / "twice.pst", {root, top, {{"Inbox", 2, 0x8042}, {"a"}},
                                                     {{"Inbox", 2, 0x8062}, {"b"}}});
  auto r = build_sanitized_copy_single(twice, SanitizePolicy{}, tmp / "twice.cleaned.pst", platform::CancelFlag{}, 0,
                                       1, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Create folder Inbox: a sibling folder named \"Inbox\" already exists under this parent");
  EXPECT_FALSE(fs::exists(tmp / "twice.cleaned.pst"));
  // The failing source comes second, after the first has been handled, so this also covers
  // clearing away a copy already begun. The error now starts with the path of the source at fault.
  auto both = build_sanitized_copy({fake_source(tmp / "a.pst", {root, top}), twice}, SanitizePolicy{},
                                   tmp / "combined.cleaned.pst", platform::CancelFlag{}, {});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), (tmp / "twice.pst").string() + ": Create folder Inbox: a sibling folder named \"Inbox\" "
                                                         "already exists under this parent");
  EXPECT_FALSE(fs::exists(tmp / "combined.cleaned.pst"));
  // Looks at the whole directory and not just the output name, so a leftover working or side file
  // fails too.
  EXPECT_TRUE(fs::is_empty(tmp.path()));  // nothing left of either copy

  const auto empty = fake_source(tmp / "empty.pst", {root, top});
  std::vector<std::string> status;
  auto e = build_sanitized_copy_single(empty, SanitizePolicy{}, tmp / "empty.cleaned.pst", platform::CancelFlag{}, 0,
                                       1, [&](const std::string& s) { status.push_back(s); });
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->messages_written, 0u);
  // Progress lines are tied to messages, so a source without messages reports none.
  EXPECT_TRUE(status.empty());
  EXPECT_TRUE(fs::exists(e->output));
  EXPECT_NE(read_text(e->report).find("  Messages: 0; attachments: 0; removed: 0; unexamined: 0\r\n"),
            std::string::npos);
  // The ledger is written even when nothing was removed, with its header row alone.
  EXPECT_EQ(test::csv_rows(read_text(e->ledger)).size(), 1u);
  auto combined = build_sanitized_copy({empty, fake_source(tmp / "empty2.pst", {root, top})}, SanitizePolicy{},
                                       tmp / "empty-both.cleaned.pst", platform::CancelFlag{}, {});
  ASSERT_TRUE(combined) << combined.error();
  EXPECT_EQ(combined->messages_written, 0u);
  // Both copies open, and the combined one holds the two numbered top folders, empty.
  for (const fs::path& copy : {e->output, combined->output}) {
    auto opened = open_cleaned_source(copy).open();
    ASSERT_TRUE(opened) << copy;
    // Walking through the program's own reader shows that an empty copy is a readable store and
    // not merely a file that exists.
    EXPECT_EQ(evidence::walk_messages(**opened, [](std::size_t, const evidence::SourceRow&) {}, platform::CancelFlag{})
                  .messages,
              0u);
  }
  test::PeerTree peer;
  ASSERT_TRUE(test::pffexport_tree(combined->output, peer));
  // The numbers follow the order of the sources, and the folders are made although nothing goes
  // into them.
  EXPECT_TRUE(peer.contains("0001 - empty.pst") && peer.contains("0002 - empty2.pst"));
}

TEST(CleanedCopyBuilder, OneToOneCopyWithLedgerReportAndManifest) {
  halvoren::testing::TempDir tmp;
  const fs::path src = tmp / "source.pst";
  // 30 bulk messages plus the two fixed ones make the 32 expected below. Four attachments sit on
  // one of the fixed messages.
  test::write_source_archive(src, 30);
  // Taken before anything opens the source and compared at the very end, so it also covers the
  // reads made by the outside tools.
  auto snap = halvoren::testing::EvidenceSnapshot::take(src);
  fs::create_directory(tmp / "out");
  BatchRequest rq;
  rq.sources.push_back(open_cleaned_source(src));
  // This file does not exist. One source that fails to open must not stop the other or make the
  // whole run an error.
  rq.sources.push_back(open_cleaned_source(tmp / "missing.pst"));
  rq.output_folder = tmp / "out";
  rq.policy = card_policy();
  rq.guard.evidence_file = src;
  std::vector<std::string> lines, status;
  fs::path batch;
  auto r = run_batch(rq, platform::CancelFlag{}, [&](const std::string& l) { lines.push_back(l); },
                     [&](const std::string& s) { status.push_back(s); }, &batch);
  ASSERT_TRUE(r) << r.error();
  const fs::path copy = batch / "0001" / "completed" / "source.cleaned.pst";
  ASSERT_TRUE(fs::exists(copy));
  // A "completed" folder marks a finished copy, so the failed archive must not have one.
  EXPECT_FALSE(fs::exists(batch / "0002" / "completed"));
  // Status lines: the enumeration, then after 25 and after the last (32) message.
  std::vector<std::string> copy_status;
  // Cuts at the last " - " in the line, since the source path before it may hold the same
  // characters; 3 is their length.
  for (const auto& s : status)
    if (s.starts_with("Archive 1 / 2: ")) copy_status.push_back(s.substr(s.rfind(" - ") + 3));
  EXPECT_EQ(copy_status, (std::vector<std::string>{"enumerating folders", "25 / 32 messages", "32 / 32 messages"}));

  const auto ledger = test::csv_rows(read_text(side_file_path(copy, kLedgerSuffix)));
  // The header and one row for each of the two removals; attachments that were kept do not appear.
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[1][1], "Inbox / Quarterly files");
  EXPECT_EQ(ledger[1][3], "tool.exe");
  EXPECT_EQ(ledger[1][6], "not-an-allowed-type");
  EXPECT_EQ(ledger[1][8], ".exe is not among the permitted file types");
  EXPECT_EQ(ledger[2][3], "form.pdf");
  EXPECT_EQ(ledger[2][6], "scanner-verdict");
  EXPECT_EQ(ledger[2][7], "warning");
  EXPECT_EQ(ledger[2][8], "warning: JavaScript");
  // The hash is that of the PDF as it was in the source, so the ledger identifies what was taken
  // out.
  EXPECT_EQ(ledger[2][5], integrity::sha256_hex(test::pdf_with_javascript()));

  const std::string report = read_text(side_file_path(copy, kReportSuffix));
  EXPECT_NE(report.find("Cleaned copy  : " + copy.string() + "\r\n"), std::string::npos);
  EXPECT_NE(report.find("Messages: 32; attachments: 4; removed: 2; unexamined: 2\r\n"), std::string::npos);
  // A folder outside the top is named in the report even when it held no messages.
  EXPECT_NE(report.find("  Not reproduced: Search Root (0 message(s)) - outside the top of the data file\r\n"),
            std::string::npos);

  const auto manifest = test::csv_rows(read_text(batch / "batch.csv"));
  // The header and a row for each source, the failed one included.
  ASSERT_EQ(manifest.size(), 3u);
  // The counts are messages, attachments, removed and unexamined. The test hashes the finished
  // file itself, so a manifest hash taken before the last write would not match.
  EXPECT_EQ(manifest[1], (std::vector<std::string>{src.string(), "COMPLETED", copy.string(), "32", "4", "2", "2",
                                                   halvoren::testing::sha256_hex_of_file(copy), ""}));
  EXPECT_EQ(manifest[2][1], "FAILED");
  EXPECT_TRUE(manifest[2][8].starts_with("Open source: ")) << manifest[2][8];
  EXPECT_EQ(lines.back(),
            "Batch finished: 1 completed, 1 failed, 0 cancelled. Only directories named completed contain finished "
            "copies.");
  expect_read_back({{src, ""}}, copy);
  snap.expect_unchanged();
}

TEST(CleanedCopyBuilder, StatusLinesAfterEvery25thAndTheLastMessage) {
  halvoren::testing::TempDir tmp;
  const fs::path src = tmp / "sixty.pst";
  // 58 bulk messages and the two fixed ones give 60, so the last line falls between two multiples
  // of 25.
  test::write_source_archive(src, 58);
  std::vector<std::string> status;
  // The position is counted from zero: 1 of 3 appears as "Archive 2 / 3" in the lines below.
  auto r = build_sanitized_copy_single(open_cleaned_source(src), card_policy(), tmp / "sixty.cleaned.pst",
                                       platform::CancelFlag{}, 1, 3,
                                       [&](const std::string& s) { status.push_back(s); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->messages_written, 60u);
  const std::string at = "Archive 2 / 3: " + src.string() + " - ";
  // The comparison is of the full list, so it also shows that the "enumerating folders" line of a
  // batch run does not appear when the copy is built directly.
  EXPECT_EQ(status,
            (std::vector<std::string>{at + "25 / 60 messages", at + "50 / 60 messages", at + "60 / 60 messages"}));
}

// The copy keeps each message's class, its Bcc recipients, its flags,
// importance and times: the copy read back by the program's own reader
// holds what the source holds.
TEST(CleanedCopyBuilder, CopyKeepsClassBccFlagsImportanceAndTimes) {
  halvoren::testing::TempDir tmp;
  const fs::path src = tmp / "kept.pst";
  {
    writer::FixtureStore store;
    writer::MessageSpec m{.message_class = "IPM.Note.Archived", .subject = "Kept record", .sender_name = "Ann",
                          .sender_email = "ann@example.com", .body_text = "Body."};
    // The third value is the MAPI recipient type: 1 is To, 2 is Cc and 3 is Bcc.
    m.recipients = {{"Bob", "bob@example.com", 1}, {"Cy", "cy@example.com", 2}, {"Hidden", "hidden@example.com", 3}};
    // Times are counts of 100 nanoseconds. Creation lies 10^14 ticks, about 116 days, before
    // delivery and modification as far after it, so a swapped or defaulted time cannot pass.
    m.delivery_time = 133000000000000000ull;
    m.creation_time = 132900000000000000ull;
    m.modification_time = 133100000000000000ull;
    // 0x08 is the unsent flag. The read flag, 0x01, is left clear, which pffexport shows as
    // "Unread, Unsent".
    m.message_flags = 0x08;
    m.importance = 2;
    store.message(store.folder("Inbox"), m);
    store.save(src);
  }
  auto r = build_sanitized_copy_single(open_cleaned_source(src), card_policy(), tmp / "kept.cleaned.pst",
                                       platform::CancelFlag{}, 0, 1, {});
  ASSERT_TRUE(r) << r.error();
  // Opens the store, walks it and opens the first message found. A failure at any step gives an
  // empty result, which the caller asserts on before it dereferences.
  const auto first_message = [](const fs::path& pst) -> std::optional<reading_pane::MessageSource> {
    auto s = open_cleaned_source(pst).open();
    if (!s) return std::nullopt;
    std::optional<std::uint64_t> id;
    // The walk visits each row, but value_or keeps an id that is already set, so the first one
    // stays.
    evidence::walk_messages(**s, [&](std::size_t, const evidence::SourceRow& row) { id = id.value_or(row.id); },
                            platform::CancelFlag{});
    if (!id) return std::nullopt;
    auto m = (*s)->open_message(*id);
    if (!m) return std::nullopt;
    return std::move(*m);
  };
  const auto in_source = first_message(src), in_copy = first_message(r->output);
  ASSERT_TRUE(in_source && in_copy);
  // An absent property gives no value instead of 0, so it cannot be mistaken for a property stored
  // as 0.
  const auto integer = [](const reading_pane::MessageSource& m, std::uint16_t id) -> std::optional<std::int64_t> {
    const bodies::MessageProperty* p = m.props.find(id);
    if (!p) return std::nullopt;
    return p->integer;
  };
  const auto text = [](const reading_pane::MessageSource& m, std::uint16_t id) {
    const std::string* t = m.props.text(id);
    return t ? *t : std::string("(missing)");
  };
  EXPECT_EQ(text(*in_copy, mapi::prop::kMessageClass), "IPM.Note.Archived");
  // Checked against the written value because the loop below would also pass if the property were
  // missing from both messages.
  EXPECT_EQ(integer(*in_copy, mapi::prop::kImportance), 2);
  for (const std::uint16_t id : {mapi::prop::kImportance, mapi::prop::kMessageFlags, mapi::prop::kMessageDeliveryTime,
                                 mapi::prop::kCreationTime, mapi::prop::kLastModificationTime}) {
    EXPECT_EQ(integer(*in_copy, id), integer(*in_source, id)) << std::hex << id;
  }
  ASSERT_TRUE(in_source->recipients && in_copy->recipients);
  const auto people = [](const reading_pane::MessageSource& m) {
    std::vector<std::tuple<std::string, std::string, std::int32_t>> out;
    // A recipient without a type counts as 1, a To recipient, on both sides.
    for (const auto& p : *m.recipients) out.emplace_back(p.name, p.address, p.kind.value_or(1));
    return out;
  };
  EXPECT_EQ(people(*in_copy), people(*in_source));
  // The literal list makes sure that the two sides do not agree merely by both having lost the Bcc
  // entry.
  EXPECT_EQ(people(*in_copy), (std::vector<std::tuple<std::string, std::string, std::int32_t>>{
                                  {"Bob", "bob@example.com", 1}, {"Cy", "cy@example.com", 2},
                                  {"Hidden", "hidden@example.com", 3}}));
  // pffexport reads the same flags, importance, times and recipient types from both.
  expect_read_back({{src, ""}}, r->output);
  test::PeerTree peer;
  ASSERT_TRUE(test::pffexport_tree(r->output, peer));
  // Indexing creates an empty folder if Inbox is missing, so the size check fails cleanly and
  // protects the [0] below.
  ASSERT_EQ(peer["Inbox"].size(), 1u);
  const test::PeerMessage& kept = peer["Inbox"][0];
  EXPECT_NE(kept.record.find("Flags: 0x00000008 (Unread, Unsent)\n"), std::string::npos) << kept;
  EXPECT_NE(kept.record.find("Importance: High\n"), std::string::npos) << kept;
  EXPECT_NE(kept.recipients.find("Display name:\t\tHidden\nEmail address:\t\thidden@example.com\nAddress "
                                 "type:\t\tSMTP\nRecipient type:\t\tBCC\n"),
            std::string::npos)
      << kept;
}

TEST(CleanedCopyBuilder, CombinedCopyOfTwoSources) {
  halvoren::testing::TempDir tmp;
  // The bulk counts differ on purpose to tell the sources apart: 2 + 2 gives 4 messages here and 1
  // + 2 gives 3 in the other.
  test::write_source_archive(tmp / "a.pst", 2);
  test::write_source_archive(tmp / "b.pst", 1);
  auto snap_a = halvoren::testing::EvidenceSnapshot::take(tmp / "a.pst");
  auto snap_b = halvoren::testing::EvidenceSnapshot::take(tmp / "b.pst");
  fs::create_directory(tmp / "out");
  BatchRequest rq;
  rq.mode = BatchMode::ManyToOne;
  rq.sources = {open_cleaned_source(tmp / "a.pst"), open_cleaned_source(tmp / "b.pst")};
  rq.output_folder = tmp / "out";
  rq.policy = card_policy();
  fs::path batch;
  std::vector<std::string> lines, status;
  auto r = run_batch(rq, platform::CancelFlag{}, [&](const std::string& l) { lines.push_back(l); },
                     [&](const std::string& s) {
                       if (s.starts_with("Combining archive")) status.push_back(s);
                     },
                     &batch);
  ASSERT_TRUE(r) << r.error();
  // A combined run makes one output, so "completed" sits directly in the batch folder without a
  // numbered folder for each source.
  const fs::path copy = batch / "completed" / "combined.cleaned.pst";
  ASSERT_TRUE(fs::exists(copy));
  const auto manifest = test::csv_rows(read_text(batch / "batch.csv"));
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[1][3], "4");
  EXPECT_EQ(manifest[2][3], "3");
  // Both sources went into one file, so their rows share its hash while their message counts stay
  // separate.
  EXPECT_EQ(manifest[1][7], manifest[2][7]);
  EXPECT_EQ(manifest[1][7], halvoren::testing::sha256_hex_of_file(copy));
  const std::string report = read_text(side_file_path(copy, kReportSuffix));
  EXPECT_NE(report.find("Source archive: Multiple source archives (listed below)\r\n"), std::string::npos);
  EXPECT_NE(report.find("  Output folder: 0002 - b.pst\r\n"), std::string::npos);
  // The header and two removals from each of the two sources.
  EXPECT_EQ(test::csv_rows(read_text(side_file_path(copy, kLedgerSuffix))).size(), 5u);
  EXPECT_EQ(lines.back(), "Completed: 2 archives combined; 7 messages; 8 attachments; 4 removed. Output: " + copy.string());
  // Each source gives a 0 / 0 line first and then its own total; the count starts afresh for the
  // second source.
  EXPECT_EQ(status, (std::vector<std::string>{
                        "Combining archive 1 / 2: 0 / 0 messages", "Combining archive 1 / 2: 4 / 4 messages",
                        "Combining archive 2 / 2: 0 / 0 messages", "Combining archive 2 / 2: 3 / 3 messages"}));
  expect_read_back({{tmp / "a.pst", "0001 - a.pst"}, {tmp / "b.pst", "0002 - b.pst"}}, copy);
  snap_a.expect_unchanged();
  snap_b.expect_unchanged();
}

TEST(CleanedCopyBuilder, RealSamplesCopiedAndReadBack) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path aspose = *dir / "pst" / "aspose";
  if (!fs::exists(aspose / "Outlook.pst") || !fs::exists(aspose / "Outlook_part2.pst"))
    GTEST_SKIP() << "samples missing under " << aspose;
  SanitizePolicy policy;
  // Neither a permitted list nor a scanner threshold is set, so removal here rests on the
  // extension alone.
  policy.always_removed = {"txt", "jpg", "png", "gif", "doc", "xls", "pdf"};
  halvoren::testing::TempDir tmp;
  {
    // A message with an attached message anywhere stops the whole copy.
    auto snap = halvoren::testing::EvidenceSnapshot::take(aspose / "Outlook.pst");
    // The refusal must leave no output at all, as a copy lacking only this message would pass for
    // a complete one.
    auto r = build_sanitized_copy_single(open_cleaned_source(aspose / "Outlook.pst"), policy, tmp / "a.pst",
                                         platform::CancelFlag{}, 0, 1, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Inbox / this message contains embedded MSG: embedded-message or reference attachment cannot be "
              "preserved faithfully by cleaned-PST export. No cleaned copy produced.");
    EXPECT_FALSE(fs::exists(tmp / "a.pst"));
    snap.expect_unchanged();
  }
  const fs::path src = aspose / "Outlook_part2.pst";
  auto snap = halvoren::testing::EvidenceSnapshot::take(src);
  auto result = build_sanitized_copy_single(open_cleaned_source(src), policy, tmp / "Outlook_part2.cleaned.pst",
                                            platform::CancelFlag{}, 0, 1, {});
  ASSERT_TRUE(result) << result.error();
  // Without this, a copy and a source that both read as empty could satisfy the comparison.
  EXPECT_GT(result->messages_written, 0u);
  expect_read_back({{src, ""}}, result->output);
  snap.expect_unchanged();
}

TEST(CleanedCopyBuilder, BatchFoldersInOneSecondAndOutputNames) {
  halvoren::testing::TempDir tmp;
  // The first call must create the folder as well as name it, otherwise the second, with the same
  // time stamp, could not move on to 001.
  EXPECT_EQ(reserve_batch_directory(tmp.path(), "20250101-000000")->filename(), "cleaned-pst-20250101-000000-000");
  EXPECT_EQ(reserve_batch_directory(tmp.path(), "20250101-000000")->filename(), "cleaned-pst-20250101-000000-001");
  EXPECT_EQ(cleaned_output_name("/x/y/Mail.pst"), "Mail.cleaned.pst");
  // A path without a file name falls back to "archive".
  EXPECT_EQ(cleaned_output_name("/"), "archive.cleaned.pst");
  EXPECT_EQ(combined_top_folder_name(3, "/x/a.pst"), "0003 - a.pst");
  // Four digits is a minimum width; a longer number is not cut.
  EXPECT_EQ(combined_top_folder_name(12345, "/x/a.pst"), "12345 - a.pst");
  // An existing side file refuses the output before anything is written.
  std::ofstream(tmp / "c.pst.report.txt") << "x";
  // The output itself does not exist here, only its report, so the side files are checked along
  // with the copy.
  EXPECT_EQ(refuse_existing_outputs(tmp / "c.pst").error(),
            "Refusing to replace existing file: " + (tmp / "c.pst.report.txt").string());
}

}  // namespace
}  // namespace halvoren::cleaned_copy
