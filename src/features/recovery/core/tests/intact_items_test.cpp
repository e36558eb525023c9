// Intact items of deleted-item folders, read the way a run reads them (the
// evidence source of the open store; the newer OST layout's reader over the
// evidence descriptor): a writer-built store with every kind of folder, and
// real archives compared with the peer's folder trees and message list.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/recovery/core/recovery_feature.hpp"
#include "src/shell/job_board.hpp"
#include "src/recovery/intact.hpp"

using namespace halvoren;
using recovery::RecoveryMethod;
namespace fs = std::filesystem;

namespace {

// Goes through the same entry point as a run, without a cancel flag. The store's state picks the
// reader: only ModernOstOpen selects the newer layout's one, so the context must have settled
// before this is called.
recovery::IntactItems intact_of(evidence::EvidenceContext& c) {
  const browser::OpenEvidence& ev = c.store();
  return recovery_feature::intact_items_for(ev.file, c.source_opener(),
                                            ev.state == browser::PstOpenState::ModernOstOpen, nullptr);
}

// A multiset keeps repeats, so an item that is read twice or lost shows up in the comparison. A
// subject that is absent counts as empty text.
std::multiset<std::string> subjects(const recovery::IntactItems& r) {
  std::multiset<std::string> out;
  for (const auto& i : r.items) out.insert(i.fields.subject.value_or(""));
  return out;
}

}  // namespace

// The whole trimmed name has to match: "Deleted Items 2" is Other although it begins with a known
// name.
TEST(IntactItems, FolderClassesByTrimmedNameWithoutCase) {
  EXPECT_EQ(recovery::folder_class("  DELETED items \t"), recovery::FolderClass::DeletedItems);
  EXPECT_EQ(recovery::folder_class("Deleted Items 2"), recovery::FolderClass::Other);
  for (const char* n : {"Recoverable Items", "purges", "Versions", "DELETIONS", "audits", "DiscoveryHolds"})
    EXPECT_EQ(recovery::folder_class(n), recovery::FolderClass::Dumpster) << n;
}

// Nine messages are written and six are expected. The other three are the live one, the one in the
// numbered folder and the one in a subfolder of Deleted Items.
TEST(IntactItems, AWriterBuiltStoreGivesEveryDeletedAndDumpsterMessageOnce) {
  halvoren::testing::TempDir tmp;
  writer::FixtureStore fx;
  const auto deleted = fx.folder("Deleted Items");
  fx.message(deleted, {.subject = "Gone", .sender_name = "Alice", .display_to = "Bob", .delivery_time = 133563456000000000});
  // An empty subject comes back as "(no subject)" in the expected list below.
  fx.message(deleted, {.subject = ""});
  // A Deleted Items folder gives only its own messages; its subfolders are left out, unlike those
  // of Recoverable Items.
  fx.message(fx.folder("Kept", deleted), {.subject = "Under deleted, not read"});
  const auto inbox = fx.folder("Inbox");
  fx.message(inbox, {.subject = "Live"});
  // This bin sits below Inbox and its name is padded and oddly cased, so it is found only if the
  // walk goes below the top level and the name is normalised.
  fx.message(fx.folder("  deleted ITEMS ", inbox), {.subject = "Second bin"});
  fx.message(fx.folder("Deleted Items 2"), {.subject = "Not a bin"});
  const auto recoverable = fx.folder("Recoverable Items");
  fx.message(recoverable, {.subject = "Dumpster top"});
  fx.message(fx.folder("Purges", recoverable), {.subject = "Purged"});
  // This message counts as a dumpster item because of the parent folder.
  fx.message(fx.folder("Archive", recoverable), {.subject = "Below the dumpster"});
  const fs::path path = tmp.path() / "bins.pst";
  fx.save(path);

  shell::JobBoard board;
  evidence::EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  // The store's state and its items are read only after the open has settled.
  evidence::testing_support::settle(c);
  ASSERT_EQ(c.store().state, browser::PstOpenState::StoreOpen);
  const auto r = intact_of(c);
  EXPECT_EQ(subjects(r), (std::multiset<std::string>{"Gone", "(no subject)", "Second bin", "Dumpster top", "Purged",
                                                     "Below the dumpster"}));
  // The order of the pairs matters, as vectors are compared. Three items come from the two bins
  // (Gone, the empty subject, Second bin) and three from the dumpster tree.
  EXPECT_EQ(r.counts, (std::vector<std::pair<RecoveryMethod, std::uint64_t>>{
                          {RecoveryMethod::DeletedItemsFolder, 3}, {RecoveryMethod::RecoverableItemsDumpster, 3}}));
  for (const auto& i : r.items) {
    EXPECT_EQ(i.confidence, recovery::Confidence::High);
    // An intact item is read as a message and not carved from a byte range, so it carries no
    // offset or size.
    EXPECT_EQ(i.source_offset, 0u);
    EXPECT_EQ(i.source_size, 0u);
    if (i.fields.subject == "Gone") {
      EXPECT_EQ(i.fields.from_display, "Alice");
      EXPECT_EQ(i.fields.to_display, "Bob");
      EXPECT_EQ(i.fields.received_filetime, 133563456000000000);
      EXPECT_EQ(i.note, "Intact message recovered from the \"Deleted Items\" folder.");
      EXPECT_EQ(i.method, RecoveryMethod::DeletedItemsFolder);
    }
    if (i.fields.subject == "Below the dumpster") EXPECT_EQ(i.method, RecoveryMethod::RecoverableItemsDumpster);
  }
}

TEST(IntactItems, RealArchivesMatchThePeersDeletedItems) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << "no sample archives";
  // The peer's folder trees (libpff) give the Deleted Items counts; its
  // message list gives the subjects of the two stores it lists.
  std::multimap<std::string, std::string> peer_subjects;
  {
    std::ifstream in(halvoren::testing::source_dir() / "pst/messaging/tests/data/peer-messages.tsv");
    std::string line;
    // Drops the first line, so that only the rows after it are parsed.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::vector<std::string> cols;
      std::stringstream ss(line);
      for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
      // Column 0 is the archive's path, column 1 the folder path and column 3 the subject. The
      // suffix test leaves out subfolders, as the reader does.
      if (cols.size() >= 4 && cols[1].ends_with("/Deleted Items")) peer_subjects.insert({cols[0], cols[3]});
    }
  }
  struct Case {
    std::string file, tree;
  } cases[] = {{"ost/aspose/SampleOstFile.ost", "ost__aspose__SampleOstFile.ost"},
               {"pst/aspose/passwordprotectedPST.pst", "pst__aspose__passwordprotectedPST.pst"},
               {"ost/npm-pst-extractor/mtnman1965@outlook.com.ost", "ost__npm-pst-extractor__mtnman1965@outlook.com.ost"},
               {"ost/npm-pst-extractor/pstextractortest@outlook.com.ost",
                "ost__npm-pst-extractor__pstextractortest@outlook.com.ost"}};
  int checked = 0;
  for (const Case& k : cases) {
    const fs::path path = *samples / k.file;
    // An archive absent from the sample set is passed over; the count after the loop makes sure
    // that at least one was compared.
    if (!fs::exists(path)) continue;
    std::uint64_t want = 0;
    {
      std::ifstream tree(*samples / "reference/pst-ost-folder-trees" / (k.tree + ".libpff-tree.txt"));
      for (std::string line; std::getline(tree, line);) {
        const auto at = line.find("Deleted Items\t");
        // The name must be the first text after the indent. "  Deleted Items\t5" matches at 2 and
        // is taken, while "Old Deleted Items\t5" matches at 4 and is skipped.
        if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
        // The name and its tab are 14 characters, so the number starts at `at + 14`. Several such
        // folders in one tree are summed.
        want += std::stoull(line.substr(at + 14));
      }
    }
    shell::JobBoard board;
  evidence::EvidenceContext c;
  c.set_job_board(&board);
    c.open(path);
    evidence::testing_support::settle(c);
    const auto r = intact_of(c);
    EXPECT_EQ(r.items.size(), want) << k.file;
    std::multiset<std::string> peer;
    for (auto [a, b] = peer_subjects.equal_range(k.file); a != b; ++a) peer.insert(a->second);
    // Subjects are compared only for archives the message list covers; the others are checked by
    // count alone.
    if (!peer.empty()) EXPECT_EQ(subjects(r), peer) << k.file;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}
