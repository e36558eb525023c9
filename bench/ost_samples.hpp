#pragma once
// The OST files a 4 KB-page benchmark measures: those named on its command
// line, else the two 4 KB-page samples under
// ../shared/samples/ost/npm-pst-extractor that are there (the including
// target defines HALVOREN_SOURCE_DIR).
#include <filesystem>
#include <vector>

namespace halvoren::bench {

inline std::vector<std::filesystem::path> ost_files_to_measure(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (!files.empty()) return files;
  const fs::path dir = fs::path(HALVOREN_SOURCE_DIR) / ".." / "shared" / "samples" / "ost" / "npm-pst-extractor";
  for (const char* name : {"pstextractortest@outlook.com.ost", "mtnman1965@outlook.com.ost"})
    if (fs::exists(dir / name)) files.push_back(dir / name);
  return files;
}

}  // namespace halvoren::bench
