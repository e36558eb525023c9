// Our folder tree of every sample PST and OST against the one libpff
// reports (samples/reference/pst-ost-folder-trees, recorded with pypff):
// per folder its path, message count and the attachment count of its
// messages. readpst's folder counts (pst-ost-peer-counts.tsv) leave out
// empty folders and non-mail items, so the libpff tree is the one compared;
// where the two peers differ, ours matches libpff (see kKnown for each file
// where it does not).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "pst/messaging/tests/libpff_tree.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/messaging/tests/peer_text.hpp"

namespace halvoren::messaging {
namespace {

namespace fs = std::filesystem;

struct PeerRow {
  std::string file;
  std::string format;
  std::string libpff_error;
};

std::vector<PeerRow> peer_rows(const fs::path& samples) {
  std::ifstream in(samples / "reference" / "pst-ost-peer-counts.tsv");
  std::vector<PeerRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cols.push_back(c);
    if (cols.size() < 8) continue;
    rows.push_back({cols[0], cols[2], cols[7]});
  }
  return rows;
}

// "path<TAB>N msgs<TAB>M atts" lines, sorted.
std::vector<std::string> libpff_tree(const fs::path& samples, const std::string& file) {
  std::vector<std::string> out;
  for (const auto& [path, rest] : halvoren::messaging::testing::libpff_tree_lines(samples, file))
    out.push_back(path + "\t" + rest);
  std::sort(out.begin(), out.end());
  return out;
}

void our_folder(PstStore& store, const EntryId& id, const std::string& parent, std::vector<std::string>& out,
                std::vector<std::string>& problems, int depth) {
  if (depth > 64) return;
  auto folder = store.store_open_folder(id);
  if (!folder) {
    problems.push_back(fmt::format("{}: folder 0x{:X}: {}", parent, id.node_id.value, folder.error().message()));
    return;
  }
  auto name = folder_display_name((*folder)->folder_properties());
  const std::string path =
      parent.empty() ? std::string("(root)") : parent + "/" + testing::as_peer_text(name ? *name : "");
  std::size_t messages = 0, attachments = 0;
  if (auto contents = (*folder)->folder_contents_table()) {
    for (const auto& row : contents->rows()) {
      auto m = store.store_open_message(EntryId{id.record_key, NodeId{row.id}}, std::vector<std::uint16_t>{});
      if (!m) {
        problems.push_back(fmt::format("{}: message 0x{:X}: {}", path, row.id, m.error().message()));
        continue;
      }
      ++messages;
      if (auto at = (*m)->message_attachment_table()) attachments += at->rows().size();
    }
  } else if (const IoError* e = (*folder)->folder_table_error(FolderTable::Contents)) {
    problems.push_back(fmt::format("{}: contents not read: {}", path, e->message()));
  }
  out.push_back(fmt::format("{}\t{} msgs\t{} atts", path, messages, attachments));
  if (auto sub = (*folder)->folder_hierarchy_table())
    for (const auto& row : sub->rows()) our_folder(store, EntryId{id.record_key, NodeId{row.id}}, path, out, problems, depth + 1);
}

// Our tree, or the reason it could not be walked.
std::vector<std::string> our_tree(const fs::path& path, std::string& failure, std::vector<std::string>& problems) {
  auto store = open_store_at(path);
  if (!store) {
    failure = store.error().message();
    return {};
  }
  auto root = make_store_entry_id((*store)->store_properties(), NodeId{0x122});
  if (!root) {
    failure = root.error().message();
    return {};
  }
  std::vector<std::string> out;
  our_folder(**store, *root, "", out, problems, 0);
  std::sort(out.begin(), out.end());
  return out;
}

// Where our tree differs from libpff's on purpose: the recorded line is
// rewritten as ours reads it (`from` -> `to`, in every line of that file),
// so the rest of the file is still compared exactly. An entry must still
// change something (so the list stays true).
struct Known {
  const char* file;
  const char* from;
  const char* to;
  const char* reason;
};
const Known kKnown[] = {
    {"pst/aspose/Outlook_part2.pst", "\t-1 msgs", "\t0 msgs",
     "libpff gives -1 (count unknown) for six folders that have no contents table node; readpst lists "
     "none of them; ours: no contents table, 0 messages"},
    {"pst/aspose/Personal folders_part0.pst", "My Messages\t3 msgs\t0 atts", "My Messages\t3 msgs\t6 atts",
     "libpff cannot read the three messages (a PT_NULL property) and counts no attachment; readpst "
     "extracts two attachments of each, and ours reads the same six"},
};
// Damaged files whose tree libpff does not give, compared with the tree of
// the intact file they were made from.
struct SameAs {
  const char* file;
  const char* intact;
  const char* reason;
};
const SameAs kSameAs[] = {
    {"pst/aspose/damaged/Outlook-noroot.pst", "pst/aspose/Outlook-1.2MB.pst",
     "only the block ids of the header's two root BREFs are one lower than the pages they point to: libpff "
     "reads no folder and readpst fails ('Could not get root record'), while ours (like pst-extractor, "
     "which reads all 24 folders, 17 items and 34 attachments) reads the root pages at their offsets and "
     "gives the intact file's tree"},
};

TEST(PeerComparison, FolderTreesMatchLibpff) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto rows = peer_rows(*dir);
  ASSERT_GT(rows.size(), 20u);
  int compared = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const fs::path path = *dir / r.file;
    if (!fs::exists(path)) continue;  // names with spaces are present under their listed names only
    auto snapshot = halvoren::testing::EvidenceSnapshot::take(path);
    std::string failure;
    std::vector<std::string> problems;
    auto ours = our_tree(path, failure, problems);
    snapshot.expect_unchanged();
    if (!r.libpff_error.empty()) {
      // Neither peer reads it: ours must refuse it with a clear error too.
      EXPECT_FALSE(failure.empty()) << "a file no peer opens was read";
      continue;
    }
    std::string reference = r.file;
    for (const auto& same : kSameAs)
      if (r.file == same.file) reference = same.intact;
    auto theirs = libpff_tree(*dir, reference);
    for (const auto& k : kKnown) {
      if (r.file != k.file) continue;
      bool changed = false;
      for (auto& line : theirs)
        if (auto p = line.find(k.from); p != std::string::npos) {
          line.replace(p, std::string_view(k.from).size(), k.to);
          changed = true;
        }
      EXPECT_TRUE(changed) << "known difference no longer in the record: " << k.reason;
    }
    std::sort(theirs.begin(), theirs.end());
    ++compared;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(ours, theirs);
  }
  EXPECT_GT(compared, 20);
}

}  // namespace
}  // namespace halvoren::messaging
