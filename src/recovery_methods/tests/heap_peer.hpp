#pragma once
// The peer of the heap-on-node carve in tests: the subject of every item
// pffexport recovers from an archive (-m recovered), read from the
// "Subject:" line of each OutlookHeaders.txt it writes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/testing/testing.hpp"
#include "src/checkpoints/recovered_item.hpp"

namespace halvoren::recovery_methods::testing {

// Absent when pffexport does not run.
inline std::optional<std::multiset<std::string>> pffexport_recovered_subjects(const std::filesystem::path& archive,
                                                                              const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  const fs::path target = scratch / "pff-recovered";
  // pffexport refuses a target any of whose folders exists already.
  for (const char* part : {".export", ".recovered", ".orphans"}) fs::remove_all(target.string() + part);
  const std::string cmd =
      "pffexport -q -m recovered -t '" + target.string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::multiset<std::string> out;
  const fs::path root = target.string() + ".recovered";
  if (fs::exists(root))
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().filename() != "OutlookHeaders.txt") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Subject:")) continue;
        std::string v = line.substr(8);
        while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.erase(v.begin());
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        out.insert(v);
        break;
      }
    }
  for (const char* part : {".export", ".recovered", ".orphans"}) fs::remove_all(target.string() + part);
  return out;
}

// Each subject the peer recovers that `ours` (our items' subjects of the
// same archive, `file` its path under the samples) carries less often,
// compared as the window shows them (tidied: a stored subject keeps its
// prefix marker, U+0001 and a length character, which the peer drops), and
// not explained with exactly those counts in known-differences.tsv.
inline std::vector<std::string> subject_shortfalls(const std::string& file, const std::multiset<std::string>& peer_raw,
                                                   const std::multiset<std::string>& ours_raw) {
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> known;
  std::vector<std::string> out;
  std::ifstream in(halvoren::testing::source_dir() / "src/recovery_methods/tests/known-differences.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    for (std::size_t a = 0, b; a <= line.size(); a = b + 1) {
      b = line.find('\t', a);
      if (b == std::string::npos) b = line.size();
      cols.push_back(line.substr(a, b - a));
    }
    if (cols.size() != 5 || cols[4].empty()) {
      out.push_back("a known difference needs five columns and its reason: " + line);
      continue;
    }
    known[{cols[0], cols[1]}] = {std::stoul(cols[2]), std::stoul(cols[3])};
  }
  std::multiset<std::string> peer, ours;
  for (const auto& s : peer_raw) peer.insert(checkpoints::tidy_recovered_text(s));
  for (const auto& s : ours_raw) ours.insert(checkpoints::tidy_recovered_text(s));
  for (const auto& s : std::set<std::string>(peer.begin(), peer.end())) {
    const std::pair<std::size_t, std::size_t> counts{peer.count(s), ours.count(s)};
    const auto k = known.find({file, s});
    if (k != known.end() ? k->second != counts : counts.second < counts.first)
      out.push_back(file + ": \"" + s + "\" recovered " + std::to_string(counts.first) + " time(s) by the peer, " +
                    std::to_string(counts.second) + " by us");
  }
  return out;
}

}  // namespace halvoren::recovery_methods::testing
