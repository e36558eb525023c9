// The transcript store of one evidence: made, added to (one entry a
// digest), saved whole and read back; what saving says when it cannot.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/local_ai/transcripts/transcripts.hpp"

namespace halvoren::local_ai {
namespace {

namespace fs = std::filesystem;

// Three insertions under two digests leave two entries, and the store is read back by its
// fingerprint alone. LOCALAPPDATA points into the temporary folder for the whole test, so the
// saved file lands there and goes with it.
TEST(TranscriptStoreSave, InsertReplaceSaveAndLoad) {
  testing::TempDir dir;
  testing::ScopedEnv env("LOCALAPPDATA", (dir.path() / "local").string());
  const fs::path evidence = dir.path() / "case.pst";
  testing::write_file_bytes(evidence, std::vector<std::uint8_t>(3000, 0x11));
  const auto fp = *checkpoints::evidence_fingerprint(evidence);
  TranscriptStore s = new_transcript_store(evidence, fp);
  EXPECT_EQ(s.format_version, 1u);
  EXPECT_EQ(s.source_path, evidence.string());
  EXPECT_TRUE(s.entries.empty());
  // Each is 64 characters, the length of a SHA-256 digest in hex. The entry for b goes in before
  // the one for a, so finding a at the front shows sorting by key and not by insertion.
  const std::string a(64, 'a'), b(64, 'b');
  insert_transcript(s, {7, "one.wav", b, "first", "pocketsphinx", "en-us", 11});
  insert_transcript(s, {8, "two.wav", a, "", "pocketsphinx", "en-us", 12});
  // The second entry for b replaces the first one whole, its text as well as its filename, which
  // the checks after loading rely on.
  insert_transcript(s, {9, "copy.wav", b, "later", "pocketsphinx", "en-us", 13});
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries.at(b).filename, "copy.wav") << "the later insertion wins";
  EXPECT_EQ(s.entries.begin()->first, a) << "digest order";

  const fs::path path = *checkpoints::transcript_store_path(fp);
  ASSERT_TRUE(save_transcript_store(s));
  EXPECT_TRUE(fs::exists(path));
  auto loaded = checkpoints::load_transcript_store(fp);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries.size(), 2u);
  EXPECT_EQ(loaded->entries.at(b).text, "later");
  // An entry with empty text must survive the round trip as an entry: the digest counts as stored
  // although nothing was transcribed.
  EXPECT_EQ(loaded->entries.at(a).text, "");

  // Lookup is tried three ways: a stored digest, a digest the store lacks, and results that hold
  // no store.
  AnalysisResults results;
  results.store = *loaded;
  ASSERT_NE(results.find(a), nullptr);
  EXPECT_EQ(results.find(a)->filename, "two.wav");
  EXPECT_EQ(results.find(std::string(64, 'c')), nullptr);
  EXPECT_EQ(results.keys(), (std::set<std::string>{a, b}));
  EXPECT_EQ(AnalysisResults{}.find(a), nullptr);
}

TEST(TranscriptStoreSave, WhatSavingSaysWhenItCannot) {
  testing::TempDir dir;
  const fs::path evidence = dir.path() / "case.pst";
  testing::write_file_bytes(evidence, std::vector<std::uint8_t>(10, 1));
  const auto fp = *checkpoints::evidence_fingerprint(evidence);
  {
    // With none of the three set there is no transcripts folder, so saving stops at its first
    // check, before it derives a path.
    testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(save_transcript_store(new_transcript_store(evidence, fp)),
              std::unexpected(std::string("LOCALAPPDATA not set")));
  }
  // A file where the folder should be.
  std::ofstream(dir.path() / "blocked") << "x";
  testing::ScopedEnv local("LOCALAPPDATA", (dir.path() / "blocked").string());
  auto r = save_transcript_store(new_transcript_store(evidence, fp));
  ASSERT_FALSE(r);
  // The text comes up from below the save function, so only its presence is checked and not its
  // wording.
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace halvoren::local_ai
