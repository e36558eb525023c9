// The shape of the feature folders: every feature has its README, and its
// core never includes the window toolkit (ImGui, SDL), so everything below
// the drawing is tested without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;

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
