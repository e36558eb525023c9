// The attachment names every PST and OST sample gives through the evidence
// source (what search and review import match against), held against the
// names pffexport writes its attachment files under.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

namespace {

// pffexport's file name for a stored name: it writes control characters
// and these signs as "_".
std::string as_pffexport_names(std::string name) {
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("!$%&*+/:;<>?@\\^`{|}~\"").find(c) != std::string_view::npos)
      c = '_';
  return name;
}

struct PeerNames {
  std::multiset<std::string> files;  // "NN_" taken off
  std::size_t embedded = 0;          // attached messages, written as directories
  std::size_t unnamed = 0;           // without a file name, written as "Attachment.<type>"
};

// The attachments pffexport writes for the items of the store's folders (not
// those of attached messages).
PeerNames pffexport_names(const fs::path& tool, const fs::path& store, const fs::path& scratch) {
  PeerNames out;
  auto run = platform::run_process({tool, {"-q", "-t", scratch.string(), store.string()}, std::nullopt, true, true,
                                    std::chrono::milliseconds(300000), {}, {}});
  EXPECT_TRUE(run) << "pffexport did not run";
  const fs::path root = scratch.string() + ".export";
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const fs::path rel = fs::relative(e.path(), root);
    if (rel.parent_path().filename() != "Attachments") continue;
    if (std::count(rel.begin(), rel.end(), fs::path("Attachments")) != 1) continue;
    const std::string name = rel.filename().string();
    if (e.is_directory()) {
      ++out.embedded;
      continue;
    }
    const auto underscore = name.find('_');
    const std::string stored = underscore == std::string::npos ? name : name.substr(underscore + 1);
    if (stored == "Attachment" || stored.starts_with("Attachment."))
      ++out.unnamed;
    else
      out.files.insert(stored);
  }
  return out;
}

}  // namespace

TEST(AttachmentNamesSamples, EveryStoreSampleGivesPffexportsNames) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto tool = platform::system_tool_path("pffexport");
  if (!tool) GTEST_SKIP() << "pffexport is not installed";
  std::size_t compared = 0;
  for (const char* sub : {"pst", "ost"}) {
    for (const auto& e : fs::recursive_directory_iterator(*dir / sub)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".pst" && ext != ".ost")) continue;
      const std::string rel = fs::relative(e.path(), *dir).string();
      if (rel.find("damaged") != std::string::npos || rel.find("not-a-pst") != std::string::npos) continue;
      SCOPED_TRACE(rel);
      halvoren::testing::TempDir scratch;
      const PeerNames peer = pffexport_names(*tool, e.path(), scratch / "x");
      evidence::testing_support::SettledEvidence ev(e.path());
      auto source = ev.source();
      ASSERT_TRUE(source) << "the store did not open";
      std::multiset<std::string> ours;
      const platform::CancelFlag cancel;
      evidence::walk_messages(
          *source,
          [&](std::size_t, const evidence::SourceRow& row) {
            auto names = source->attachment_names(row.id);
            if (!names) return;
            for (auto& n : *names) ours.insert(as_pffexport_names(n));
          },
          cancel, evidence::WalkFrom::Root);
      // Every name pffexport writes a file under is one of ours (the long
      // name where the attachment has one, not its 8.3 short name). Ours
      // may name more: pffexport leaves out what libpff does not read, and
      // names an attachment without a file name "Attachment.<type>" where
      // ours is its display name.
      std::vector<std::string> missing;
      for (const auto& name : peer.files) {
        if (auto it = ours.find(name); it != ours.end())
          ours.erase(it);
        else
          missing.push_back(name);
      }
      EXPECT_TRUE(missing.empty()) << "pffexport names not given: " << ::testing::PrintToString(missing)
                                   << "\nours not matched: " << ::testing::PrintToString(ours);
      compared += peer.files.size();
    }
  }
  EXPECT_GT(compared, 100u);
}
