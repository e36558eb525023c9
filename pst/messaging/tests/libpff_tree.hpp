#pragma once
// The folder trees libpff recorded for the sample files
// (samples/reference/pst-ost-folder-trees/<file with / as __>.libpff-tree.txt):
// one line per folder, indented two spaces a level, the name, a tab and
// the counts.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace halvoren::messaging::testing {

// Each folder of the recorded tree, in file order: its path (names joined
// with "/") and the text after the first tab.
inline std::vector<std::pair<std::string, std::string>> libpff_tree_lines(const std::filesystem::path& samples,
                                                                          const std::string& file) {
  std::string flat = file;
  for (std::size_t p; (p = flat.find('/')) != std::string::npos;) flat.replace(p, 1, "__");
  std::ifstream in(samples / "reference" / "pst-ost-folder-trees" / (flat + ".libpff-tree.txt"));
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> stack;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t depth = 0;
    while (depth < line.size() && line[depth] == ' ') ++depth;
    depth /= 2;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    stack.resize(depth);
    stack.push_back(line.substr(depth * 2, tab - depth * 2));
    std::string path;
    for (const auto& s : stack) path += (path.empty() ? "" : "/") + s;
    out.emplace_back(std::move(path), line.substr(tab + 1));
  }
  return out;
}

}  // namespace halvoren::messaging::testing
