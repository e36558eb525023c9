#pragma once
// Writing small fixture files for the loose-message tests.
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/testing/testing.hpp"

namespace halvoren::loose::test {

// Writes `s` to `p`, creating its folders.
inline void write_text(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  halvoren::testing::write_file_bytes(p, std::vector<std::uint8_t>(s.begin(), s.end()));
}

// Writes each text as `<name>.eml` in `dir`; the paths, in order (for an
// independent reader's command line).
inline std::vector<std::string> write_emls(const std::filesystem::path& dir,
                                           const std::vector<std::pair<std::string, std::string>>& named_texts) {
  std::vector<std::string> paths;
  for (const auto& [name, text] : named_texts) {
    const auto p = dir / (name + ".eml");
    write_text(p, text);
    paths.push_back(p.string());
  }
  return paths;
}

// Writes a ZIP with the given members (name, content), deflated.
inline void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> keep;
  keep.reserve(members.size());
  for (const auto& [name, content] : members) {
    keep.push_back(content);
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace halvoren::loose::test
