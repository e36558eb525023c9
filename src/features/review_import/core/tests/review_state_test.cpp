// The review-import window's state without drawing: the result list's
// entries, the tick commands, the rows cache and the run's drain.
#include <gtest/gtest.h>

#include "src/features/review_import/core/review_state.hpp"

using namespace halvoren;
using namespace halvoren::review_import_feature;
namespace ri = halvoren::review_import;

namespace {

// Builds a candidate with the two flags that listing depends on. The archive slot keeps its
// default, which the slot count at the end of the first test expects to be 0.
ri::MatchCandidate cand(std::uint32_t node, bool subject, bool time) {
  ri::ReviewMessage m;
  m.node_id = node;
  ri::MatchCandidate c;
  c.message = std::make_shared<const ri::ReviewMessage>(m);
  c.subject_match = subject;
  c.time_match = time;
  return c;
}

}  // namespace

// The steps share one results vector, so the later expectations depend on the ticks left by the
// commands before them.
TEST(ReviewImportState, EntriesAndTickCommands) {
  std::vector<RowMatch> results(3);
  // Confident: first ticked, a subject-only candidate, a subject + time one.
  results[0].outcome = ri::MatchOutcome::Confident;
  results[0].candidates = {cand(1, true, true), cand(2, true, false), cand(3, true, true), cand(4, false, true)};
  results[0].ticked = {true, false, false, false};
  results[1].outcome = ri::MatchOutcome::Ambiguous;
  results[1].candidates = {cand(5, true, false), cand(6, true, false)};
  results[1].ticked = {false, true};
  results[2].outcome = ri::MatchOutcome::Unmatched;
  auto kinds = [](const std::vector<ResultEntry>& e) {
    std::vector<std::pair<EntryKind, std::uint64_t>> out;
    for (const auto& x : e) out.emplace_back(x.kind, x.value);
    return out;
  };
  using K = EntryKind;
  // Candidates 1 and 3 match on one point alone and are unticked, so they are folded into the
  // note's 2.
  const std::vector<std::pair<K, std::uint64_t>> confident = {{K::Header, 0}, {K::Candidate, 0}, {K::Candidate, 2}, {K::Note, 2}};
  EXPECT_EQ(kinds(build_result_entries(results, 0)), confident);
  untick_all(results);
  EXPECT_EQ(kinds(build_result_entries(results, 0)), confident);  // the first candidate stays listed
  results[0].ticked[1] = true;  // a ticked subject-only candidate is listed until unticked
  EXPECT_EQ(kinds(build_result_entries(results, 0)),
            (std::vector<std::pair<K, std::uint64_t>>{{K::Header, 0}, {K::Candidate, 0}, {K::Candidate, 1}, {K::Candidate, 2}, {K::Note, 1}}));
  // The tick is put back on the second candidate after untick_all, so the command has to move it
  // and not just add one.
  results[1].ticked = {false, true};
  tick_best_in_ambiguous(results);
  EXPECT_EQ(results[1].ticked, (std::vector<bool>{true, false}));
  // Row 0 still has the tick set on candidate 1 above, which this must clear as well as ticking
  // the first.
  tick_all_confident(results);
  EXPECT_EQ(results[0].ticked, (std::vector<bool>{true, false, false, false}));
  // Shown value 2 picks the unmatched row; with no candidates it gives a header and no note.
  EXPECT_EQ(kinds(build_result_entries(results, 2)), (std::vector<std::pair<K, std::uint64_t>>{{K::Header, 0}}));
  EXPECT_EQ(confident_by_slot(results, 2), (std::vector<std::uint64_t>{1, 0}));
}

TEST(ReviewImportState, RowsAreRebuiltOnlyWhenTheirInputsChange) {
  ReviewImportState s;
  WorkbookRead read;
  read.path = "/cases/list.xlsx";
  read.workbook = ri::ReviewWorkbook{{{"S", {{"Subject", "Sent", "Found in X"},
                                             {"A", "2024-01-15 10:00", "No"},
                                             {"B", "2024-01-15 11:00", "Yes"}}}},
                                     false};
  take_workbook(s, std::move(read));
  refresh_rows(s);
  ASSERT_EQ(s.rows.size(), 1u);  // "No" ticked, "Yes" not
  EXPECT_EQ(s.rows[0].subject, "A");
  // A rebuild creates its vector while the old one is still alive, so its buffer would have
  // another address; an equal pointer shows the cached rows were kept.
  const ReviewRow* before = s.rows.data();
  refresh_rows(s);
  EXPECT_EQ(s.rows.data(), before);  // nothing changed: the same rows
  // The filter column is unchanged, so refresh_rows keeps this edit and does not go back to the
  // default ticks, yet the rows key differs and the rows are rebuilt.
  s.filter_ticks["Yes"] = true;
  refresh_rows(s);
  EXPECT_EQ(s.rows.size(), 2u);
  s.sheet_time_zone = "UTC";
  refresh_rows(s);
  ASSERT_EQ(s.rows.size(), 2u);
  // 2024-01-15 10:00 read as UTC: midnight is 1705276800, plus 36000 seconds for ten hours.
  EXPECT_EQ(s.rows[0].sent->utc_seconds, 1705312800);
  // A failed read keeps the workbook and shows the error.
  WorkbookRead bad;
  bad.path = "/cases/other.xlsx";
  bad.error = "Not an .xlsx workbook: xl/workbook.xml is missing.";
  take_workbook(s, std::move(bad));
  EXPECT_EQ(s.workbook_path, std::filesystem::path("/cases/list.xlsx"));
  EXPECT_EQ(s.error, "Not an .xlsx workbook: xl/workbook.xml is missing.");
}

// Uses real channels and no worker: the test sends on tx in the job's place, and leaving a block
// destroys tx, which closes the channel.
TEST(ReviewImportState, RunEndsWithItsFinalEventOrUnexpectedly) {
  ReviewImportState s;
  {
    auto [tx, rx] = platform::make_channel<platform::JobEvent<MatchJobEvent>>();
    s.job = platform::Job<MatchJobEvent>{"match", std::move(rx), {}};
    tx.send(MatchJobEvent(ri::MatchProgress{"Reading folder 1 of 2: Inbox (0 messages so far)"}));
    poll_match_job(s);
    EXPECT_EQ(s.progress_text, "Reading folder 1 of 2: Inbox (0 messages so far)");
    ri::MatchDone done;
    done.scanned = 7;
    done.matches.resize(2);
    tx.send(MatchJobEvent(std::move(done)));
  }  // the channel closes right after Done: no "ended unexpectedly"
  poll_match_job(s);
  EXPECT_FALSE(s.job);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.results.size(), 2u);
  EXPECT_EQ(s.messages_scanned, 7u);
  {
    auto [tx, rx] = platform::make_channel<platform::JobEvent<MatchJobEvent>>();
    s.job = platform::Job<MatchJobEvent>{"match", std::move(rx), {}};
  }
  poll_match_job(s);
  EXPECT_EQ(s.error, "Matching ended unexpectedly. Nothing was marked.");
  // The open archive changed after a run.
  s.run.open = std::filesystem::path("/ev/a.pst");
  check_open_archive(s, std::filesystem::path("/ev//a.pst"));
  // Still the two from the first run: the unexpected end did not clear them, and the doubled slash
  // names the same archive.
  EXPECT_EQ(s.results.size(), 2u);
  check_open_archive(s, std::filesystem::path("/ev/b.pst"));
  EXPECT_TRUE(s.results.empty());
  EXPECT_EQ(s.notice, "The open archive changed. Match again.");
}
