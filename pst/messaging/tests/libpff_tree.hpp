#pragma once
// The folder trees libpff recorded for the sample files
// (samples/reference/pst-ost-folder-trees/<file with / as __>.libpff-tree.txt):
// one line per folder, indented two spaces a level, the name, a tab and
// the counts.
#include <algorithm>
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


// The part of a recorded libpff tree below the folder the product opened
// as its top folder: paths relative to that folder (the folder itself too,
// as its own name, when the pane lists it), sorted. `top` is the top
// folder's name; with `from_root` it is libpff's "(root)".
inline std::vector<std::string> libpff_below(const std::vector<std::string>& all, const std::string& top, bool from_root,
                                      bool top_listed) {
  // Candidate top folders: "(root)", or any folder at depth 1 with the name.
  std::vector<std::string> prefixes;
  if (from_root) {
    prefixes.push_back("(root)");
  } else {
    for (const auto& line : all) {
      const std::string path = line.substr(0, line.find('\t'));
      if (path.starts_with("(root)/") && path.find('/', 7) == std::string::npos && path.substr(7) == top)
        prefixes.push_back(path);
    }
  }
  std::vector<std::vector<std::string>> candidates;
  for (const auto& pre : prefixes) {
    const std::string parent = pre.substr(0, pre.rfind('/') + 1);
    std::vector<std::string> out;
    for (const auto& line : all) {
      const std::string path = line.substr(0, line.find('\t'));
      if (path == pre && top_listed) out.push_back(line.substr(parent.size()));
      else if (path.starts_with(pre + "/")) out.push_back(line.substr(top_listed ? parent.size() : pre.size() + 1));
    }
    std::sort(out.begin(), out.end());
    candidates.push_back(std::move(out));
  }
  return candidates.empty() ? std::vector<std::string>{} : candidates.front();
}

}  // namespace halvoren::messaging::testing
