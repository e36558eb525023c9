// The matching job over writer-built stores: what it reads of each message
// (never attachment data), its progress texts, further archives, cancel and
// an archive that cannot be opened.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "lib/testing/testing.hpp"
#include "pst/messaging/store.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/ndb/stream.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/evidence/context/tests/logged_store.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/review_import/match_job.hpp"

using namespace halvoren;
using namespace halvoren::review_import;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBase = 133500000000000000ull;  // a FILETIME in 2024
std::int64_t unix_of(std::uint64_t ft) { return static_cast<std::int64_t>(ft / 10000000 - 11644473600ull); }

writer::FixtureStore store_with(const std::string& name, int folders, int per_folder) {
  writer::FixtureStore s;
  s.display_name(name);
  for (int f = 0; f < folders; ++f) {
    const auto id = s.folder("Folder " + std::to_string(f));
    for (int i = 0; i < per_folder; ++i) {
      writer::MessageSpec m;
      m.subject = name + " " + std::to_string(f) + "." + std::to_string(i);
      m.sender_name = "Alice Example";
      m.sender_email = "alice@example.com";
      m.display_to = "Bob Sample";
      m.body_text = "Body";
      m.delivery_time = kBase + static_cast<std::uint64_t>(f * 100 + i) * 600000000ull;
      if (i == 0) m.attachments = {{"plan.pdf", writer::Bytes(300000, 0x41), {}, {}}};
      s.message(id, m);
    }
  }
  return s;
}

evidence::SourceOpener opener_for(const fs::path& p) { return evidence::store_file_opener(p); }

ReviewRow row_for(const std::string& subject, std::int64_t t, const std::string& attachments = "") {
  ReviewRow r;
  r.sheet_row = 2;
  r.subject = subject;
  r.received = SheetTime{t, 60};
  r.received_text = "x";
  r.attachment_names = attachments;
  return r;
}

}  // namespace

TEST(ReviewMatchJob, NarrowReadsNeverTouchAttachmentData) {
  // The store read from memory, its reads logged: the summary and the names
  // of a message with a 300 KB attachment read a few blocks; opening it
  // and reading its attachment's bytes reads the attachment's blocks too,
  // which the narrow reads never do.
  auto image = store_with("Mem", 1, 1).image();
  auto logged = evidence::testing_support::logged_store(image);
  ASSERT_TRUE(logged);
  ndb::MemoryStream* log = logged->log;
  auto src = logged->source();
  ASSERT_TRUE(src);
  auto batch = (*src)->rows(1)->next(10);
  if (batch.rows.empty()) batch = (*src)->rows(0)->next(10);
  ASSERT_EQ(batch.rows.size(), 1u);
  const std::uint64_t id = batch.rows[0].id;
  log->reset_read_log();
  auto summary = (*src)->message_summary(id);
  auto names = (*src)->attachment_names(id);
  ASSERT_TRUE(summary && names);
  EXPECT_EQ(summary->subject, "Mem 0.0");
  EXPECT_EQ(*names, std::vector<std::string>{"plan.pdf"});
  const std::vector<std::uint64_t> narrow = log->read_offsets();
  log->reset_read_log();
  auto whole = (*src)->open_message(id);
  ASSERT_TRUE(whole);
  evidence::load_attachment_bytes(**src, id, *whole);
  ASSERT_EQ(whole->attachments.size(), 1u);
  ASSERT_TRUE(whole->attachments[0].data);
  EXPECT_EQ(whole->attachments[0].data->size(), 300000u);
  // The attachment's bytes lie in the image as long runs of one byte value
  // (300,000 equal bytes, in blocks of about 8 KB): no narrow read starts
  // inside such a run, while the whole message's reads do.
  const auto runs = evidence::testing_support::one_byte_runs(image);
  ASSERT_GE(runs.size(), 30u);
  const std::size_t narrow_in = evidence::testing_support::reads_inside(narrow, runs);
  const std::size_t whole_in = evidence::testing_support::reads_inside(log->read_offsets(), runs);
  EXPECT_EQ(narrow_in, 0u);
  EXPECT_GE(whole_in, 1u);
}

TEST(ReviewMatchJob, OpenArchiveAndFurtherArchives) {
  halvoren::testing::TempDir dir;
  const fs::path a = dir / "a.pst", b = dir / "b.pst";
  store_with("Alpha", 3, 2).save(a);
  store_with("Bravo", 2, 1).save(b);
  MatchJobRequest req;
  req.open_source = opener_for(a);
  req.extra_archives = {b};
  req.rows = {row_for("Alpha 1.1", unix_of(kBase + 101 * 600000000ull), "plan.pdf"),
              row_for("Bravo 1.0", unix_of(kBase + 100 * 600000000ull), "plan.pdf")};
  std::vector<std::string> texts;
  platform::CancelFlag cancel;
  auto done = run_match_job(req, cancel, [&](std::string t) { texts.push_back(std::move(t)); });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->scanned, 8u);
  ASSERT_EQ(done->matches.size(), 2u);
  EXPECT_EQ(done->matches[0].outcome, MatchOutcome::Confident) << done->matches[0].reason;
  EXPECT_EQ(done->matches[0].candidates[0].message->archive_slot, 0u);
  EXPECT_EQ(done->matches[0].candidates[0].message->folder, "Folder 1");
  EXPECT_EQ(done->matches[1].outcome, MatchOutcome::Confident) << done->matches[1].reason;
  const ReviewMessage& m = *done->matches[1].candidates[0].message;
  EXPECT_EQ(m.archive_slot, 1u);
  EXPECT_EQ(m.folder, "Folder 1");
  EXPECT_EQ(m.sender_address, "alice@example.com");
  EXPECT_EQ(m.display_to, "Bob Sample");
  EXPECT_EQ(m.attachment_names, std::vector<std::string>{"plan.pdf"});
  EXPECT_EQ(done->matches[1].reason, "Matched on subject + time + 1 attachment name(s).");
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), "Opening b.pst (2 of 2)...") != texts.end());
  EXPECT_EQ(texts.back(), "Matching 2 rows against 8 messages...");
  EXPECT_TRUE(texts[0].starts_with("Reading folder 1 of ")) << texts[0];
}

TEST(ReviewMatchJob, FailuresAndCancel) {
  halvoren::testing::TempDir dir;
  const fs::path a = dir / "a.pst";
  store_with("Alpha", 4, 2).save(a);
  std::ofstream(dir / "bad.pst") << "not a store at all";
  {
    MatchJobRequest req;
    req.open_source = opener_for(a);
    req.extra_archives = {dir / "bad.pst"};
    platform::CancelFlag cancel;
    auto r = run_match_job(req, cancel, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not open bad.pst: ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(". Nothing was matched.")) << r.error();
  }
  {
    // Cancelled while the third folder is read.
    MatchJobRequest req;
    req.open_source = opener_for(a);
    platform::CancelFlag cancel;
    std::vector<std::string> texts;
    auto r = run_match_job(req, cancel, [&](std::string t) {
      texts.push_back(t);
      if (t.starts_with("Reading folder 3 ")) cancel.cancel();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Matching cancelled. Nothing was marked.");
    EXPECT_TRUE(texts.back().starts_with("Reading folder 3 ")) << texts.back();
  }
  {
    // No rows: the matching text with 0 rows and an empty result.
    MatchJobRequest req;
    req.open_source = opener_for(a);
    platform::CancelFlag cancel;
    std::vector<std::string> texts;
    auto r = run_match_job(req, cancel, [&](std::string t) { texts.push_back(t); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->matches.empty());
    EXPECT_EQ(texts.back(), "Matching 0 rows against 8 messages...");
  }
}

TEST(ReviewMatchJob, ARowListingTheLongNamesAgreesOnItsAttachments) {
  // enron.pst's "New OBA's" (sent 22 Oct 2001 20:06:22 UTC) carries eleven
  // Word files whose attachment-table rows hold only 8.3 names
  // ("OBA_2760.doc"); pffexport writes them under their long names, as
  // the reviewer lists them. The row agrees on both names it lists.
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *dir / "pst" / "npm-pst-extractor" / "enron.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "enron.pst is not among the samples";
  MatchJobRequest req;
  req.open_source = opener_for(pst);
  req.rows = {row_for("New OBA's", 1003781182, "OBA_27602_Citizens.doc; OBA_Dynegy_27725.doc"),
              row_for("New OBA's", 1003781182, "OBA_2760.doc")};
  platform::CancelFlag cancel;
  auto done = run_match_job(req, cancel, {});
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(done->matches.size(), 2u);
  const RowMatch& long_names = done->matches[0];
  ASSERT_FALSE(long_names.candidates.empty()) << long_names.reason;
  EXPECT_EQ(long_names.outcome, MatchOutcome::Confident) << long_names.reason;
  EXPECT_EQ(long_names.reason, "Matched on subject + time + 2 attachment name(s).");
  const MatchCandidate& c = long_names.candidates[0];
  EXPECT_EQ(c.attachment_matches, 2u);
  ASSERT_TRUE(c.message->attachment_names);
  EXPECT_EQ(c.message->attachment_names->size(), 11u);
  EXPECT_EQ(c.message->attachment_names->front(), "OBA_27602_Citizens.doc");
  // The 8.3 name is no file of the message.
  ASSERT_FALSE(done->matches[1].candidates.empty());
  EXPECT_EQ(done->matches[1].candidates[0].attachment_matches, 0u);
}
