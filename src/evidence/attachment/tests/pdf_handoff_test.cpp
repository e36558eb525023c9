// The PDF hand-off's copy: a private folder of the run (0700) that goes
// with its last holder, the copy's bytes and name, a newer copy of the same
// attachment replacing the older one, and the handler looked up with it.
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "src/evidence/attachment/pdf_handoff.hpp"

namespace halvoren::attachments_feature {
namespace {

namespace fs = std::filesystem;

TEST(PdfHandoff, CopyGoesToAPrivateFolderRemovedWithItsLastHolder) {
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const std::vector<std::uint8_t> first{'%', 'P', 'D', 'F', '1'}, second{'%', 'P', 'D', 'F', '2', '2'};
  fs::path folder;
  {
    auto scratch = std::make_shared<ScratchFolder>("halvoren-pdf");
    // No xdg-mime at this path: no handler, and the copy is still made.
    const fs::path no_tool = tmp.path() / "no-xdg-mime";
    auto a = prepare_pdf_handoff(*scratch, "a&b;$(x)\".pdf", first, "h1", no_tool);
    ASSERT_TRUE(a.has_value()) << a.error();
    folder = a->pdf_path.parent_path();
    EXPECT_EQ(folder.parent_path(), tmp.path());
    EXPECT_TRUE(folder.filename().string().starts_with("halvoren-pdf-"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(a->pdf_path.filename(), "halvoren-pst-a&b;$(x)_.pdf");
    EXPECT_EQ(halvoren::testing::read_file_bytes(a->pdf_path), first);
    EXPECT_EQ(a->handler, attachments::PdfHandlerInfo{});
    EXPECT_EQ(a->sha256, "h1");
    // The same attachment again: one folder, the copy replaced.
    auto b = prepare_pdf_handoff(*scratch, "a&b;$(x)\".pdf", second, "h2", no_tool);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->pdf_path, a->pdf_path);
    EXPECT_EQ(halvoren::testing::read_file_bytes(b->pdf_path), second);
    // A folder removed under it is made again.
    fs::remove_all(folder);
    auto c = prepare_pdf_handoff(*scratch, "x.pdf", first, "h3", no_tool);
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(c->pdf_path.parent_path(), folder);
    folder = c->pdf_path.parent_path();
    EXPECT_TRUE(fs::exists(c->pdf_path));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PdfHandoff, AFolderThatCannotBeMadeIsAnError) {
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv tmpdir("TMPDIR", (tmp.path() / "missing" / "deeper").string());
  ScratchFolder scratch("halvoren-pdf");
  const std::vector<std::uint8_t> bytes{'%', 'P', 'D', 'F'};
  auto r = prepare_pdf_handoff(scratch, "x.pdf", bytes, "h", tmp.path() / "no-xdg-mime");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("private temporary folder"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace halvoren::attachments_feature
