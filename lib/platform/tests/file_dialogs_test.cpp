// The zenity argument vectors and how its answer is read; the fake.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"

using namespace halvoren::platform;

TEST(FileDialogs, ZenityArgumentsCarryTitleAndFilterAsSeparateArguments) {
  auto a = zenity_file_args("Open; rm -rf /", "Evidence", {"*.pst", "*.eml"});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], "--file-selection");
  EXPECT_EQ(a[1], "--title=Open; rm -rf /");
  EXPECT_EQ(a[2], "--file-filter=Evidence | *.pst *.eml");
  auto f = zenity_folder_args("Folder");
  EXPECT_EQ(f, (std::vector<std::string>{"--file-selection", "--directory", "--title=Folder"}));
}

TEST(FileDialogs, ZenityTakesOneFileFilterArgumentEachInOrder) {
  auto a = zenity_filters_args("Open", {{"Mail file", {"*.pst", "*.eml"}}, {"Empty", {}}, {"Outlook message", {"*.msg"}}});
  EXPECT_EQ(a, (std::vector<std::string>{"--file-selection", "--title=Open", "--file-filter=Mail file | *.pst *.eml",
                                         "--file-filter=Outlook message | *.msg"}));
}

TEST(FileDialogs, ZenityAnswers) {
  struct Case {
    int exit;
    std::string out;
    bool ok;
    std::optional<std::string> path;
  } cases[] = {
      {0, "/evidence/a b.eml\n", true, "/evidence/a b.eml"},
      {0, "", true, std::nullopt},
      {1, "", true, std::nullopt},
      {5, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    ProcessResult r;
    r.exit_code = c.exit;
    r.stdout_text = c.out;
    auto a = zenity_answer(r);
    ASSERT_EQ(a.has_value(), c.ok) << c.exit;
    if (!c.ok) continue;
    ASSERT_EQ(a->has_value(), c.path.has_value());
    if (c.path) {
      EXPECT_EQ(a->value().string(), *c.path);
    }
  }
  ProcessResult killed;
  killed.signalled = true;
  killed.signal = 9;
  EXPECT_FALSE(zenity_answer(killed).has_value());
}

TEST(FileDialogs, MissingProgramIsAnErrorNotACrash) {
  ZenityFileDialogs d("/nonexistent/zenity");
  auto r = d.pick_folder("x");
  EXPECT_FALSE(r.has_value());
}

TEST(FileDialogs, FakeAnswersInOrder) {
  FakeFileDialogs d;
  d.push_answer(std::filesystem::path("/a"));
  d.push_answer(std::nullopt);
  EXPECT_EQ(d.pick_folder("F")->value(), "/a");
  EXPECT_FALSE(d.pick_file("G", "", {})->has_value());
  EXPECT_FALSE(d.pick_file("H", "", {})->has_value());
  EXPECT_EQ(d.asked(), (std::vector<std::string>{"folder:F", "file:G", "file:H"}));
}

TEST(FileDialogs, SeveralFilesAskForOnePathALine) {
  auto a = zenity_files_args("Open", "Evidence", {"*.msg"});
  EXPECT_EQ(a, (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n", "--title=Open",
                                         "--file-filter=Evidence | *.msg"}));
  struct Case {
    int exit;
    std::string out;
    bool ok;
    std::vector<std::filesystem::path> paths;
  } cases[] = {
      {0, "/e/a|b.msg\n/e/c d.eml\n", true, {"/e/a|b.msg", "/e/c d.eml"}},
      {0, "/e/one.msg", true, {"/e/one.msg"}},
      {0, "\n", true, {}},
      {1, "", true, {}},
      {5, "/e/x\n", false, {}},
  };
  for (const auto& c : cases) {
    ProcessResult r;
    r.exit_code = c.exit;
    r.stdout_text = c.out;
    auto got = zenity_files_answer(r);
    ASSERT_EQ(got.has_value(), c.ok) << c.out;
    if (c.ok) EXPECT_EQ(*got, c.paths) << c.out;
  }
}

TEST(FileDialogs, SeveralFilesThroughTheDialogProgram) {
  // A stand-in for zenity that writes its arguments to a file and answers
  // with two paths, one holding the default separator.
  halvoren::testing::TempDir dir;
  const auto program = dir / "zenity";
  const auto args_file = dir / "args";
  {
    std::ofstream s(program);
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" << args_file.string()
      << "'; done\nprintf '/ev/a|b.msg\\n/ev/c.eml\\n'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ZenityFileDialogs d(program);
  auto got = d.pick_files("Add files", "Messages", {"*.msg", "*.eml"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<std::filesystem::path>{"/ev/a|b.msg", "/ev/c.eml"}));
  std::ifstream in(args_file, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> passed;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t end = raw.find('\0', at);
    passed.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(passed, zenity_files_args("Add files", "Messages", {"*.msg", "*.eml"}));
  ZenityFileDialogs missing("/nonexistent/zenity");
  EXPECT_FALSE(missing.pick_files("x", "", {}).has_value());
}

TEST(FileDialogs, FakeSeveralFilesAnswersInOrderAndCancelsWhenNoneQueued) {
  FakeFileDialogs d;
  d.push_files_answer({"/a.msg", "/b.eml"});
  EXPECT_EQ(*d.pick_files("A", "", {}), (std::vector<std::filesystem::path>{"/a.msg", "/b.eml"}));
  EXPECT_TRUE(d.pick_files("B", "", {})->empty());
  d.push_answer(std::filesystem::path("/single"));
  EXPECT_EQ(d.pick_file("C", "", {})->value(), "/single");
  EXPECT_EQ(d.asked(), (std::vector<std::string>{"files:A", "files:B", "file:C"}));
}
