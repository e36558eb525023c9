// What the frame makes of a Transcribe or Describe job's events: the
// window's last result, the stored entry and the status line; and the
// transcript window's titles.
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "src/features/local_ai/core/media_jobs.hpp"

namespace halvoren::local_ai_feature {
namespace {

namespace fs = std::filesystem;

// Covers the choice by extension, including upper case, and the fallback to the audio title for an
// empty name. It also checks that line breaks and tabs count as white space for no_speech, while a
// single letter between spaces does not.
TEST(TranscriptWindowTitles, ByTheAttachmentsKind) {
  struct Case {
    const char* name;
    std::string_view title;
  };
  for (const Case& c : std::vector<Case>{{"clip.MP4", "Halvoren · Video Analysis"},
                                         {"photo.jpeg", "Halvoren · Image Analysis"},
                                         {"memo.amr", "Halvoren · Audio Transcript"},
                                         {"", "Halvoren · Audio Transcript"}})
    EXPECT_EQ(transcript_titles(c.name).title, c.title) << c.name;
  EXPECT_TRUE(no_speech(" \n\t "));
  EXPECT_FALSE(no_speech(" a "));
}

// The steps build on one another: they share one store and mostly one digest, so a later step
// reads what an earlier one saved. Changing their order changes the expected texts.
TEST(MediaJobOutcomes, StoredShownAndSaid) {
  testing::TempDir dir;
  testing::ScopedEnv env("LOCALAPPDATA", (dir.path() / "local").string());
  const fs::path evidence = dir.path() / "case.pst";
  // The fingerprint is taken from the file on disk, so the evidence has to exist before the store
  // is made.
  testing::write_file_bytes(evidence, std::vector<std::uint8_t>(100, 3));
  local_ai::AnalysisResults results;
  results.generation = 4;
  results.store = local_ai::new_transcript_store(evidence, *checkpoints::evidence_fingerprint(evidence));
  const std::string sha(64, 'e');
  // Applies one event to a fresh slot with no custody sink. It expects the running name to be
  // cleared, so it suits events that end a job; MediaStarted would fail that check.
  auto run = [&](bool describe, MediaEvent e, std::uint64_t generation = 4) {
    MediaSlot slot;
    slot.running_name = "memo.wav";
    slot.running_describe = describe;
    auto status = apply_media_event(slot, results, generation, nullptr, std::move(e));
    EXPECT_TRUE(slot.running_name.empty());
    return std::pair(slot.last, status ? status->text() : std::string("(unchanged)"));
  };
  // Blank text counts as a successful run: the notice differs, but the entry is kept in memory and
  // on disk.
  auto [last, status] = run(false, TranscribeOutcome{std::string("  \n "), "memo.wav", sha, "pocketsphinx", "en-us", 9});
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->failed);
  EXPECT_EQ(status, "memo.wav: transcribed, but no speech was detected.");
  ASSERT_NE(results.find(sha), nullptr);
  EXPECT_EQ(results.find(sha)->node_id, 9u);
  EXPECT_TRUE(checkpoints::load_transcript_store(results.store->fingerprint)) << "saved";

  // The same digest as the step before, so the new text replaces the blank entry. The status
  // counts 5 characters although the text has 6 bytes.
  std::tie(last, status) = run(false, TranscribeOutcome{std::string("héllo"), "memo.wav", sha, "e", "m", 9});
  EXPECT_EQ(status, "memo.wav: 5 characters transcribed and saved.");
  EXPECT_EQ(results.store->entries.size(), 1u) << "one entry a digest";
  EXPECT_EQ(results.find(sha)->text, "héllo");

  // The event carries a digest and nothing else; "héllo" and the model "m" come from the entry
  // saved in the previous step.
  std::tie(last, status) = run(false, MediaCached{sha});
  EXPECT_EQ(last->text, "héllo");
  EXPECT_EQ(status, "memo.wav: transcript from m (cached, not re-run).");

  // Uses the digest that is already stored, to show that a failure leaves the earlier text in
  // place.
  std::tie(last, status) = run(false, TranscribeOutcome{std::unexpected(std::string("speech-to-text failed: x")),
                                                        "memo.wav", sha, "e", "m", 9});
  EXPECT_TRUE(last->failed);
  EXPECT_EQ(status, "memo.wav: speech-to-text failed: x");
  EXPECT_EQ(results.find(sha)->text, "héllo") << "a failure stores nothing";

  std::tie(last, status) = run(true, MediaUnavailable{"local vision engine not found (x)."});
  EXPECT_TRUE(last->failed);
  EXPECT_EQ(status, "Media analysis unavailable: local vision engine not found (x).");

  // Another evidence's outcome, or no store: shown, not stored.
  std::tie(last, status) = run(false, TranscribeOutcome{std::string("later"), "memo.wav", std::string(64, 'f'), "e", "m", 1}, 5);
  // The outcome was applied with generation 5 while the results hold generation 4, which takes the
  // same path as having no store.
  EXPECT_EQ(status, "memo.wav: transcribed, but NOT saved (no transcript store) - it will be lost when this file is closed.");
  EXPECT_EQ(results.find(std::string(64, 'f')), nullptr);

  MediaSlot slot;
  slot.running_name = "a.wav";
  // Called with no text, so the default message is shown, under the name the slot held while
  // running.
  media_worker_vanished(slot);
  EXPECT_EQ(slot.last->text, "the transcription worker stopped before returning a result");
  EXPECT_EQ(slot.last->name, "a.wav");
}

}  // namespace
}  // namespace halvoren::local_ai_feature
