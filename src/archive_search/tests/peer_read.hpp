#pragma once
// The peers that read exported messages back, for the export tests: a peer
// program's output, and the messages below a folder as describe_mail.py
// writes them (one sorted line each: subject, sender address, plain body,
// attachments), straight or after readpst or pffexport wrote them out.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::archive_search::testing {

// A peer program's standard output, or none when it is missing or fails.
inline std::optional<std::string> peer_output(const std::string& tool, std::vector<std::string> args) {
  auto path = platform::system_tool_path(tool);
  if (!path) return std::nullopt;
  auto r = platform::run_process(
      {*path, std::move(args), std::nullopt, true, true, std::chrono::milliseconds(120000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  return r->stdout_text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "eml" (every .eml below `dir`) or "pffexport" (pffexport's message folders).
inline std::optional<std::string> describe(const std::string& mode, const std::filesystem::path& dir) {
  return peer_output("python3", {(halvoren::testing::source_dir() / "src/archive_search/tests/describe_mail.py").string(),
                                 mode, dir.string()});
}
inline std::vector<std::string> described(const std::string& mode, const std::filesystem::path& dir) {
  auto out = describe(mode, dir);
  return out ? lines_of(*out) : std::vector<std::string>{};
}

// The message files themselves, described the same way.
inline std::vector<std::string> described_files(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> args = {(halvoren::testing::source_dir() / "src/archive_search/tests/describe_mail.py").string(),
                                   "files"};
  for (const auto& f : files) args.push_back(f.string());
  auto out = peer_output("python3", std::move(args));
  return out ? lines_of(*out) : std::vector<std::string>{};
}

// readpst's messages of a PST (written out under `out`), described.
inline std::vector<std::string> readpst_described(const std::filesystem::path& pst, const std::filesystem::path& out) {
  std::filesystem::create_directories(out);
  if (!peer_output("readpst", {"-D", "-e", "-j", "0", "-o", out.string(), pst.string()})) return {};
  return described("eml", out);
}

// The rows the peer readers recorded for one sample archive (its path below
// the samples): folder path, index, subject, sender, recipients, attachments.
inline std::vector<std::vector<std::string>> peer_message_rows(const std::string& file) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(halvoren::testing::source_dir() / "pst/messaging/tests/data/peer-messages.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
    if (cells.size() >= 4 && cells[0] == file) out.emplace_back(cells.begin() + 1, cells.end());
  }
  return out;
}

}  // namespace halvoren::archive_search::testing
