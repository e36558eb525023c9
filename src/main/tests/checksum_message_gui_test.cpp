// A message whose own property block fails its checksum, in a scratch copy
// of a sample (48 bytes of that block flipped), opened through Ctrl+O, its
// folder and row clicked: the reading pane names the reader's reason (the
// block's checksum), never a sub-node tree the message "no longer has", and
// lists the attachments its attachment table still gives: as many as
// pypff reads of the same message in the intact file.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "pst/ndb/ndb.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSentMultiple = 2097444;  // Sent Items' "Multiple attachments"

// pypff's attachment count of the message of node `nid`.
std::optional<int> pypff_attachments(const fs::path& pst, std::uint32_t nid) {
  const std::string script = R"PY(
import sys, pypff
f = pypff.file(); f.open(sys.argv[1])
def walk(folder):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        if m.identifier == int(sys.argv[2]): print(m.number_of_attachments); sys.exit(0)
    for i in range(folder.number_of_sub_folders): walk(folder.get_sub_folder(i))
walk(f.root_folder)
)PY";
  auto r = platform::run_process({"/usr/bin/python3", {"-c", script, pst.string(), std::to_string(nid)}, std::nullopt,
                                  true, true, std::chrono::milliseconds(60000), {}, {}});
  if (!r || r->exit_code != 0 || r->stdout_text.empty()) return std::nullopt;
  return std::stoi(r->stdout_text);
}

// Flips 48 bytes inside the data block of node `nid`; false when it cannot.
bool flip_property_block(const fs::path& copy, std::uint32_t nid) {
  std::uint64_t at = 0;
  {
    auto file = ndb::open_pst_file(copy);
    if (!file) return false;
    auto node = (*file)->find_node(ndb::NodeId{nid});
    if (!node) return false;
    auto block = (*file)->find_block(node->bid_data);
    if (!block || block->cb < 96) return false;
    at = block->bref.ib + 24;
  }
  std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> bytes(48);
  f.seekg(static_cast<std::streamoff>(at));
  f.read(bytes.data(), 48);
  for (char& b : bytes) b = static_cast<char>(b ^ 0xA5);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), 48);
  return static_cast<bool>(f);
}

}  // namespace

TEST(ChecksumMessageGui, AMessageWhoseBlockFailsItsChecksumShowsWhatCouldBeRead) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample = *samples / "pst/aspose/Outlook-1.2MB.pst";
  if (!fs::exists(sample)) GTEST_SKIP() << "no " << sample;
  const auto peer = pypff_attachments(sample, kSentMultiple);
  if (!peer) GTEST_SKIP() << "pypff (python3-pypff) is needed as the peer";
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  store_views::testing::WindowTestEnv env;
  const fs::path copy = env.dir() / "checksum.pst";
  fs::copy_file(sample, copy);
  ASSERT_TRUE(flip_property_block(copy, kSentMultiple));

  std::optional<reading_pane::OpenedMessage> shown;
  std::optional<std::uint32_t> row_node;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    // Ctrl+O, Sent Items and the message's row clicked.
    d.open_store_message(copy, "Sent Items", "Multiple attachments");
    const browser::OpenEvidence& ev = d.app().context().store();
    if (ev.view.selected_message) row_node = ev.view.message_rows[*ev.view.selected_message].node_id;
    shown = *d.store_reading().viewer.message();
    d.screenshot("checksum-message");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(row_node, std::optional<std::uint32_t>(kSentMultiple));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->subject, "Multiple attachments");
  EXPECT_NE(shown->body_text.find("CRC"), std::string::npos) << shown->body_text;
  EXPECT_EQ(shown->body_text.find("no longer has"), std::string::npos) << shown->body_text;
  EXPECT_EQ(shown->attachment_count, static_cast<std::size_t>(*peer));
  EXPECT_EQ(shown->attachments.size(), static_cast<std::size_t>(*peer));
  snap.expect_unchanged();
}
