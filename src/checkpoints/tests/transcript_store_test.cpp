// The transcript store file read back: its text form, and which files are
// loaded, deleted or left in place.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/checkpoints/transcript_store.hpp"

namespace halvoren::checkpoints {
namespace {
namespace fs = std::filesystem;

void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Swaps the first match only. A missing `from` is reported by a non-fatal expectation and the text
// comes back unedited, so a case whose pattern no longer matches the writer's output fails visibly
// instead of quietly testing the original text.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

TEST(TranscriptStoreFile, TextFormAndWhichFilesLoad) {
  testing::TempDir dir;
  // Must be set before the store's path is asked for, so that the files of this test land inside
  // the temporary directory.
  testing::ScopedEnv env("LOCALAPPDATA", (dir.path() / "local").string());
  const fs::path evidence = dir / "case.pst";
  // The length 5000 is what the "another evidence size" case looks for and changes to 5001.
  testing::write_file_bytes(evidence, std::vector<std::uint8_t>(5000, 0x5a));
  const EvidenceFingerprint fp = *evidence_fingerprint(evidence);
  TranscriptStore s;
  s.fingerprint = fp;
  s.source_path = "/cases/case.pst";
  s.updated_at_ms = 7;
  // The quotes in the file name and the line break in the text make the round trip depend on JSON
  // escaping. The node id 0x2044 is 8260 in decimal, which is how the text check below expects it.
  TranscriptEntry e{0x2044, "call \"1\".wav", std::string(64, 'a'), "Hello\nthere", "/usr/bin/w", "/m/base.bin", 5};
  s.entries[e.attachment_sha256] = e;
  const std::string text = transcript_store_text(s);
  EXPECT_EQ(text.substr(0, 34), "{\"format_version\":1,\"fingerprint\":");
  EXPECT_NE(text.find("\"entries\":{\"" + std::string(64, 'a') +
                      "\":{\"node_id\":8260,\"filename\":\"call \\\"1\\\".wav\",\"attachment_sha256\":\""),
            std::string::npos)
      << text;
  const fs::path path = *transcript_store_path(fp);

  // `stays` is about the original path after the load. With `loads`, `stays` and `aside` all
  // false, the file must have been deleted.
  struct Case {
    const char* what;
    std::string text;
    bool loads;
    bool stays;
    bool aside = false;  // renamed to "{name}.bad-{time}", its text intact
  };
  // Apart from the last, each edited case changes one thing in a valid text, so its outcome can be
  // put down to that change. A missing version reads as 0, which differs from 1, and so goes the
  // same way as version 2.
  const std::vector<Case> cases = {
      {"as written", text, true, true},
      {"another modification time", replace_once(text, "\"mtime_ms\":" + std::to_string(fp.mtime_ms), "\"mtime_ms\":1"),
       true, true},
      {"format_version 2", replace_once(text, "\"format_version\":1", "\"format_version\":2"), false, false, true},
      {"no format_version", replace_once(text, "\"format_version\":1,", ""), false, false, true},
      {"another evidence size", replace_once(text, "\"size\":5000", "\"size\":5001"), false, false},
      {"no entries", replace_once(text, ",\"entries\":{", ",\"other\":{"), false, false, true},
      {"an entry without created_at_ms", replace_once(text, ",\"created_at_ms\":5", ""), false, false, true},
      {"not JSON", "{", false, false, true},
  };
  for (const Case& c : cases) {
    spit(path, c.text);
    auto loaded = load_transcript_store(fp);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.what;
    EXPECT_EQ(fs::exists(path), c.stays) << c.what;
    // Looks for renamed files by prefix, because the time in their names is not known to the test.
    std::vector<fs::path> aside;
    for (const auto& f : fs::directory_iterator(path.parent_path()))
      if (f.path().filename().string().starts_with(path.filename().string() + ".bad-")) aside.push_back(f.path());
    EXPECT_EQ(aside.size(), c.aside ? 1u : 0u) << c.what;
    for (const auto& a : aside) {
      std::ifstream in(a, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << c.what;
      // Removed so that the next case counts its own renamed files from zero.
      fs::remove(a);
    }
    if (loaded) {
      // Fatal, unlike the other checks: the lines after it dereference the first entry, which an
      // empty map does not have.
      ASSERT_EQ(loaded->entries.size(), 1u) << c.what;
      EXPECT_EQ(loaded->entries.begin()->second.filename, "call \"1\".wav");
      EXPECT_EQ(loaded->entries.begin()->second.text, "Hello\nthere");
      EXPECT_EQ(loaded->entries.begin()->second.node_id, 0x2044u);
    }
  }
  // The last case has already had its file renamed away. Removing a path that does not exist is no
  // error, so this holds whichever case comes last.
  fs::remove(path);
  EXPECT_FALSE(load_transcript_store(fp)) << "no file, no store";
}

}  // namespace
}  // namespace halvoren::checkpoints
