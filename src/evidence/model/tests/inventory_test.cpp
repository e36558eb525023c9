/*
 * Saves a PST with a folder nested in another, walks the opened store into a flat list of folders
 * with their message rows, and checks paths, subjects, entry ids and parent links. The same store
 * is then walked again with the cancel flag set, and a snapshot taken after saving shows that
 * neither walk changed the file. The display texts of the open errors are checked last and need no
 * store.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/archive_inventory.hpp"

using namespace halvoren::browser;
namespace writer = halvoren::writer;

TEST(Inventory, PathsSubjectsAndCancel) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore fx;
  auto inbox = fx.folder("Inbox");
  auto sub = fx.folder("Cases", inbox);
  // The walk must drop the two leading control characters and give "Hello". H ends the \x04 escape
  // because it is no hex digit; a subject starting with A to F would be read into it.
  fx.message(inbox, {.subject = "\x01\x04Hello"});
  fx.message(sub, {.subject = "Invoice"});
  const auto path = dir.path() / "inv.pst";
  fx.save(path);
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);

  auto opened = open_pst_store(path);
  ASSERT_TRUE(opened) << opened.error().text;
  std::atomic<bool> cancel{false};
  auto walk = walk_store_tree(*opened, cancel);
  ASSERT_TRUE(walk) << walk.error();
  ASSERT_FALSE(walk->folders.empty());
  EXPECT_FALSE(walk->folders[0].parent);
  // Matches the end of the path, so whatever name stands above Inbox does not matter. The pointer
  // refers into walk->folders.
  auto find = [&](const std::string& suffix) -> const WalkedFolder* {
    for (const auto& f : walk->folders)
      if (f.path.ends_with(suffix)) return &f;
    return nullptr;
  };
  const WalkedFolder* in = find(" / Inbox");
  const WalkedFolder* cases = find(" / Inbox / Cases");
  ASSERT_TRUE(in && cases);
  ASSERT_EQ(in->messages.size(), 1u);
  EXPECT_EQ(in->messages[0].subject, "Hello");
  ASSERT_EQ(cases->messages.size(), 1u);
  EXPECT_EQ(cases->messages[0].subject_lower, "invoice");
  EXPECT_EQ(cases->messages[0].entry_id.node_id.value, cases->messages[0].node_id);
  // Every folder after the root names an earlier parent.
  for (std::size_t i = 1; i < walk->folders.size(); ++i) {
    ASSERT_TRUE(walk->folders[i].parent);
    EXPECT_LT(*walk->folders[i].parent, i);
  }

  cancel = true;
  auto cancelled = walk_store_tree(*opened, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Cancelled");
  snap.expect_unchanged();

  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((ArchiveOpenError{ArchiveOpenError::Kind::OpenFailed, "x"}).display(), "open failed: x");
  EXPECT_EQ((ArchiveOpenError{ArchiveOpenError::Kind::NoUsableStore, ""}).display(), "PST has no usable store");
  EXPECT_EQ((ArchiveOpenError{ArchiveOpenError::Kind::Cancelled, ""}).display(), "cancelled");
}
