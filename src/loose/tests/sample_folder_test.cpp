// Scanning the sample folders of loose messages: every message file is
// listed, every one that reads is hashed, two scans give the same
// manifest, and no sample changes.
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/folder_scan.hpp"

namespace ht = halvoren::testing;
using namespace halvoren::loose;

TEST(SampleFolders, ScanListsHashesAndIsRepeatable) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  for (const char* sub : {"eml", "msg"}) {
    auto root = *samples / sub;
    auto walk = walk_email_folder(root, true);
    std::vector<ht::EvidenceSnapshot> snaps;
    for (const auto& f : walk.files) snaps.push_back(ht::EvidenceSnapshot::take(f));
    std::optional<std::string> first;
    for (int run = 0; run < 2; ++run) {
      auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
      scan_email_folder(root, true, std::move(tx), nullptr);
      EmailFolderState st;
      for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) apply_email_scan_event(st, std::move(*r.value));
      ASSERT_TRUE(st.done);
      EXPECT_EQ(st.entries.size(), walk.files.size());
      EXPECT_EQ(st.files_hashed, walk.files.size()) << sub;
      EXPECT_TRUE(st.not_examined.empty());
      // One file of each folder fails, with its own reason: a text file with a .msg
      // name, and a Word document the walk took in by its first bytes
      // (listed, never read as an empty message).
      std::vector<std::string> failed;
      for (const auto& e : st.entries)
        if (e.error) failed.push_back(e.rel_path + ": " + loose_error_text(*e.error));
      const std::vector<std::string> expected =
          std::string(sub) == "msg"
              ? std::vector<std::string>{"ingest-file/fnf.msg: not a compound file: No OLE2 signature"}
              : std::vector<std::string>{"hunnysoft/files/test.doc: This compound file is not an Outlook message."};
      EXPECT_EQ(failed, expected) << sub;
      auto listing = folder_manifest_listing(st.entries, st.not_examined);
      EXPECT_EQ(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')), walk.files.size() + 1);
      if (run == 0) first = st.manifest_sha256;
      else EXPECT_EQ(first, st.manifest_sha256);
    }
    for (const auto& s : snaps) s.expect_unchanged();
  }
}
