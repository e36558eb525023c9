/*
 * Checks how saved files are named and how their records are written. Names are split at the last
 * dot and numbered when taken, using real files in a temporary folder. The placeholder text for
 * links, the custody values and the manifest cells are compared as plain strings.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/attachments/save_names.hpp"

namespace halvoren::attachments {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// A dot at the very start does not split, so .profile is all stem. A dot at the end gives an empty
// extension and belongs to neither half.
TEST(SaveNames, SplitAtTheLastDot) {
  struct Case {
    std::string_view name, stem, ext;
  } cases[] = {{"report.pdf", "report", "pdf"}, {"a.tar.gz", "a.tar", "gz"}, {".profile", ".profile", ""},
               {"report.", "report", ""},       {"plain", "plain", ""},      {"", "", ""}};
  for (const Case& c : cases) {
    const auto [stem, ext] = split_file_name(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

// The number goes between stem and extension. A free name is kept exactly, but "report." loses its
// dot once numbered, because the split has dropped it.
TEST(SaveNames, NumberedNamesNeverReplace) {
  testing::TempDir dir;
  struct Case {
    std::string_view name, second;
  } cases[] = {{"attachment-00200024.bin", "attachment-00200024_1.bin"}, {".profile", ".profile_1"},
               {"report.", "report_1"}, {"plan.docx.url.txt", "plan.docx.url_1.txt"}};
  for (const Case& c : cases) {
    const auto first = unique_save_path(dir.path(), c.name);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename().string(), c.name);
    // Creating the file takes the name, which forces the second call to number it.
    touch(*first);
    const auto second = unique_save_path(dir.path(), c.name);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filename().string(), c.second);
  }
}

TEST(SaveNames, PastTheLastNumberNothingIsOffered) {
  testing::TempDir dir;
  touch(dir.path() / "x.txt");
  for (unsigned n = 1; n <= kMaxNumberedName; ++n) touch(dir.path() / ("x_" + std::to_string(n) + ".txt"));
  EXPECT_FALSE(unique_save_path(dir.path(), "x.txt"));
  // A dangling link is taken too.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.txt");
  // A check that follows links would find the target missing and call the name free, so the link
  // itself has to be looked at.
  EXPECT_EQ(unique_save_path(dir.path(), "link.txt")->filename(), "link_1.txt");
}

TEST(SaveNames, PlaceholderColumns) {
  const std::string t = link_placeholder_text("plan.docx", "ByReference", "");
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(t.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 9u);
  // After the loop `at` stands just past the last LF, so it equals the size only when no text
  // follows.
  EXPECT_EQ(at, t.size());  // every line ends in LF
  // Labels are padded to 19 characters; an empty value leaves the padding in place, as the Target
  // line shows.
  EXPECT_EQ(lines[1].substr(19), "plan.docx");
  EXPECT_EQ(lines[2].substr(19), "ByReference");
  EXPECT_EQ(lines[3], "Target:            ");
  EXPECT_EQ(lines[4], "");
}

// Values with a space, quote, backslash or line break are quoted and escaped; an empty value stays
// empty.
TEST(SaveNames, CustodyValuesSplitBack) {
  struct Case {
    std::string_view value, written;
  } cases[] = {{"plain", "plain"},
               {"", ""},
               {"/tmp/a b.pdf", R"("/tmp/a b.pdf")"},
               {R"v(a&b;$(x)".pdf)v", R"v("a&b;$(x)\".pdf")v"},
               {R"(C:\x)", R"("C:\\x")"},
               {"two\nlines", R"("two\nlines")"}};
  for (const Case& c : cases) EXPECT_EQ(custody_value(c.value), c.written) << c.value;
  EXPECT_EQ(custody_detail({{"bytes", "3"}, {"dst", "/a b"}, {"source", ""}}), R"(bytes=3 dst="/a b" source=)");
}

// Tabs, line breaks and backslashes are escaped so that a value stays in one cell. A leading =, +,
// - or @, which a spreadsheet could read as a formula, gets an apostrophe in front.
TEST(SaveNames, ManifestCells) {
  struct Case {
    std::string_view value, written;
  } cases[] = {{"a\tb", R"(a\tb)"}, {"a\r\nb", R"(a\r\nb)"}, {R"(a\b)", R"(a\\b)"}, {"=cmd()", "'=cmd()"},
               {"+1", "'+1"},       {"-1", "'-1"},           {"@x", "'@x"},           {"plain.pdf", "plain.pdf"}};
  for (const Case& c : cases) EXPECT_EQ(manifest_cell(c.value), c.written) << c.value;
}

}  // namespace
}  // namespace halvoren::attachments
