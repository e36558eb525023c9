// The shape of the feature folders: every feature has its README, and its
// core never includes the window toolkit (ImGui, SDL), so everything below
// the drawing is tested without a display; its registration draws nothing,
// and no product file reaches into another feature. And the maps stay true: the top
// README's layout table has one line for every folder of src/, lib/, pst/
// and src/features/, every engine folder says in its README what it is for,
// and src/README.md lists the features as src/main/features.cpp registers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

}  // namespace

TEST(FeatureLayout, CoresNeverIncludeTheWindowToolkitAndEveryFeatureHasItsReadme) {
  const fs::path features = halvoren::testing::source_dir() / "src" / "features";
  ASSERT_TRUE(fs::is_directory(features)) << features;
  const std::regex gui(R"(^\s*#\s*include\s*[<"](imgui|SDL2?/|SDL\.h|backends/imgui|lib/ui/))");
  std::vector<std::string> offenders;
  int cores = 0;
  for (const auto& feature : fs::directory_iterator(features)) {
    if (!feature.is_directory()) continue;
    EXPECT_TRUE(fs::exists(feature.path() / "README.md")) << feature.path().filename() << " has no README.md";
    const fs::path core = feature.path() / "core";
    if (!fs::is_directory(core)) continue;
    ++cores;
    for (const auto& f : fs::recursive_directory_iterator(core)) {
      const auto ext = f.path().extension();
      if (!f.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      std::ifstream in(f.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n)
        if (std::regex_search(line, gui))
          offenders.push_back(fs::relative(f.path(), features).string() + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_GE(cores, 4);
  EXPECT_TRUE(offenders.empty()) << [&] {
    std::string all;
    for (const auto& o : offenders) all += o + "\n";
    return all;
  }();
}

// A feature's registration file wires hooks to its core/ and view/: it
// draws nothing, so it includes neither the window toolkit nor the drawing
// kit's widgets (what it asks of the frame is in lib/ui/frame_queries.hpp).
TEST(FeatureLayout, RegistrationFilesDrawNothing) {
  const fs::path features = halvoren::testing::source_dir() / "src" / "features";
  ASSERT_TRUE(fs::is_directory(features)) << features;
  const std::regex gui(R"(^\s*#\s*include\s*[<"](imgui|SDL2?/|SDL\.h|backends/imgui|lib/ui/(widgets|fonts|page_kit)\.hpp))");
  std::vector<std::string> offenders;
  int registrations = 0;
  for (const auto& feature : fs::directory_iterator(features)) {
    const fs::path reg = feature.path() / "register.cpp";
    if (!feature.is_directory() || !fs::exists(reg)) continue;
    ++registrations;
    std::ifstream in(reg);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
      if (std::regex_search(line, gui) || line.find("ImGui::") != std::string::npos)
        offenders.push_back(fs::relative(reg, features).string() + ":" + std::to_string(n) + ": " + line);
  }
  EXPECT_GE(registrations, 10);
  EXPECT_TRUE(offenders.empty()) << joined(offenders);
}

// No product file includes another feature's files: what a feature offers
// the others goes through the registry (src/feature_links/) or a shared
// layer (the evidence model, the message model and pane, the search form).
// The include lines of src/, lib/ and pst/ that reach into another
// feature's files (src/main/features.cpp, the one list, aside): of the
// product files, or of the tests (a file under a tests/ folder; the
// program's own tests belong to no feature).
namespace {

std::vector<std::string> cross_feature_includes(bool tests) {
  const fs::path root = halvoren::testing::source_dir();
  const std::regex include(R"re(^\s*#\s*include\s*"(src/features/([^/"]+)/[^"]+)")re");
  std::vector<std::string> offenders;
  for (const char* top : {"src", "lib", "pst"}) {
    for (const auto& f : fs::recursive_directory_iterator(root / top)) {
      const auto ext = f.path().extension();
      if (!f.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      const std::string rel = fs::relative(f.path(), root).generic_string();
      if (rel == "src/main/features.cpp" || (rel.find("/tests/") != std::string::npos) != tests) continue;
      // The feature the file belongs to, if any.
      std::string own;
      if (rel.starts_with("src/features/")) own = rel.substr(13, rel.find('/', 13) - 13);
      std::ifstream in(f.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (!std::regex_search(line, m, include) || m[2].str() == own) continue;
        offenders.push_back(rel + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  return offenders;
}

}  // namespace

TEST(FeatureLayout, NoProductFileIncludesAnotherFeaturesFiles) {
  const auto offenders = cross_feature_includes(false);
  EXPECT_TRUE(offenders.empty()) << joined(offenders);
}

// A test that drives a second feature reaches it through feature_links or
// what the window draws, never through that feature's files.
TEST(FeatureLayout, NoTestIncludesAnotherFeaturesFiles) {
  const auto offenders = cross_feature_includes(true);
  EXPECT_TRUE(offenders.empty()) << joined(offenders);
}

TEST(FeatureLayout, TheLayoutTableHasOneLineForEveryFolderAndEveryEngineFolderItsReadme) {
  const fs::path root = halvoren::testing::source_dir();
  const std::string readme = read_text(root / "README.md");
  ASSERT_FALSE(readme.empty());
  // The table's rows: "| `folder` | what |" (a trailing slash is allowed).
  std::map<std::string, int> rows;
  const std::regex row(R"(^\| `([^`]+?)/?` \|)");
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) ++rows[m[1].str()];
  }
  std::vector<std::string> missing, twice, stale, no_readme;
  for (const char* top : {"src", "lib", "pst", "src/features"}) {
    ASSERT_TRUE(fs::is_directory(root / top)) << top;
    for (const auto& d : fs::directory_iterator(root / top)) {
      if (!d.is_directory()) continue;
      const std::string name = std::string(top) + "/" + d.path().filename().string();
      const auto it = rows.find(name);
      if (it == rows.end()) missing.push_back(name);
      else if (it->second > 1) twice.push_back(name);
      if (!fs::exists(d.path() / "README.md")) no_readme.push_back(name);
    }
  }
  for (const auto& [name, n] : rows)
    if ((name.starts_with("src/") || name.starts_with("lib/") || name.starts_with("pst/")) &&
        !fs::is_directory(root / name))
      stale.push_back(name);
  EXPECT_TRUE(missing.empty()) << "README.md's layout table has no line for:\n" << joined(missing);
  EXPECT_TRUE(twice.empty()) << "README.md's layout table names more than once:\n" << joined(twice);
  EXPECT_TRUE(stale.empty()) << "README.md's layout table names folders that do not exist:\n" << joined(stale);
  EXPECT_TRUE(no_readme.empty()) << "folders without a README.md:\n" << joined(no_readme);
}

TEST(FeatureLayout, SrcReadmeListsTheFeaturesAsFeaturesCppRegistersThem) {
  const fs::path root = halvoren::testing::source_dir();
  // The registration calls, in the order the program makes them.
  const std::string features = read_text(root / "src" / "main" / "features.cpp");
  ASSERT_FALSE(features.empty());
  std::vector<std::string> registered;
  const std::regex call(R"(\bregister_(\w+)_feature\s*\()");
  for (std::sregex_iterator it(features.begin(), features.end(), call), end; it != end; ++it)
    registered.push_back((*it)[1].str());
  EXPECT_GE(registered.size(), 10u);
  for (const auto& name : registered)
    EXPECT_TRUE(fs::exists(root / "src" / "features" / name / "register.hpp")) << name << " has no feature folder";
  // Every feature folder registers.
  for (const auto& d : fs::directory_iterator(root / "src" / "features")) {
    if (!d.is_directory()) continue;
    EXPECT_NE(std::find(registered.begin(), registered.end(), d.path().filename().string()), registered.end())
        << d.path().filename() << " is not registered in src/main/features.cpp";
  }

  // src/README.md's numbered list under "## The features".
  const std::string readme = read_text(root / "src" / "README.md");
  const auto from = readme.find("\n## The features\n");
  ASSERT_NE(from, std::string::npos) << "src/README.md has no \"## The features\" section";
  const auto to = readme.find("\n## ", from + 1);
  const std::string section = readme.substr(from, to == std::string::npos ? std::string::npos : to - from);
  std::vector<std::string> listed;
  const std::regex item(R"(^\d+\. `(\w+)`)");
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, item)) listed.push_back(m[1].str());
  }
  EXPECT_EQ(listed, registered) << "src/README.md:\n" << joined(listed) << "src/main/features.cpp:\n" << joined(registered);
}
