// The run's custody log without a window: held entries, the seal at exit,
// rebinding, and the activity model's refresh, sort, marks, verification
// and banner texts over logs written by the tests themselves.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/testing.hpp"
#include "src/features/custody/core/activity_model.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/shell/app_state.hpp"

namespace halvoren::custody {
namespace {
namespace fs = std::filesystem;
using integrity::ActivityColumn;

// Segment file names begin with the key, as the "{key}.2.log" checks below show, so two different
// keys give two separate logs.
const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

// Binary mode keeps the bytes as written, since tests search for exact text and write altered
// copies back. A file that cannot be opened gives an empty string, so a search in it finds
// nothing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own application data folders and a fresh run-wide session. The folder is
// declared before the two environment overrides because their initialisers use its path, and
// members are destroyed in reverse, so the overrides end before the folder object does.
class CustodyWiring : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"APPDATA", dir_.path().string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  // The run's session is shared by the whole process, so it is reset on both sides of a test: a
  // log bound by one test must not be carried into the next.
  void SetUp() override { reset_run_custody_for_tests(); }
  void TearDown() override { reset_run_custody_for_tests(); }
};

// An entry logged before any evidence is bound is only held. Binding writes the OPEN_FILE line
// first and the held entry after it, with the time it was given, so the order of lines in a
// segment need not be the order of their times.
TEST_F(CustodyWiring, EntriesBeforeBindingAreWrittenAfterTheOpenFileLine) {
  CustodySession s("00000000000000ff", "examiner");
  s.append_entry("2026-01-01T00:00:00.000Z", "VIEW_FOLDER", "Inbox", "");
  EXPECT_FALSE(s.bound());
  EXPECT_EQ(s.sink().held(), 1u);
  EXPECT_FALSE(s.bind_evidence(kKey, "/cases/a.pst").has_value());
  const std::string text = slurp(*integrity::custody_log_path(kKey));
  const auto open = text.find("\tOPEN_FILE\t");
  // Time, session and action are searched as one tab-separated run, which shows that the held
  // entry kept its own time and got this session's id.
  const auto held = text.find("2026-01-01T00:00:00.000Z\t00000000000000ff\tVIEW_FOLDER");
  ASSERT_NE(open, std::string::npos) << text;
  ASSERT_NE(held, std::string::npos) << text;
  EXPECT_LT(open, held);
  EXPECT_EQ(s.refused_count(), 0u);
}

// Drives the seal the way the program does: installing puts a seal hook into the application state
// and the shell's exit calls it. The session id is set before the install because the run's sink
// is expected to carry it straight afterwards.
TEST_F(CustodyWiring, ExitSealsTheRunLogOnceThroughTheShellHook) {
  shell::AppState state;
  state.session_id = "0000000000000abc";
  install_run_custody(state);
  ASSERT_TRUE(state.seal_custody_log);
  EXPECT_EQ(run_custody().sink().session_id(), "0000000000000abc");
  bind_evidence(state, kKey, "/cases/a.pst");
  log_custody_event(integrity::kActionViewFolder, "Inbox", "");
  shell::app_on_exit(state);
  // The flag only says that the exit believes it sealed. The file is therefore checked for its
  // seal, and the signature verified, on their own.
  EXPECT_TRUE(state.custody_sealed);
  EXPECT_TRUE(integrity::custody_segment_sealed(*integrity::custody_log_path(kKey)));
  EXPECT_EQ(integrity::verify_custody_segment(*integrity::custody_log_path(kKey)).kind,
            integrity::SegmentVerdict::Kind::Verified);
}

// An event without a bound log has no file to go to, and sealing then counts as success. The
// missing log folder proves that not even an empty segment was made.
TEST_F(CustodyWiring, SealWithNothingBoundSucceedsAndWritesNothing) {
  CustodySession s;
  s.log_event("VIEW_FOLDER", "Inbox", "");
  EXPECT_TRUE(s.seal().has_value());
  EXPECT_FALSE(fs::exists(*integrity::custody_log_dir()));
}

// Moving to another evidence file closes the first log with a seal and leaves the second open. The
// empty status text shows that the switch reported no problem to the examiner.
TEST_F(CustodyWiring, BindingAnotherFileSealsTheOldLog) {
  shell::AppState state;
  install_run_custody(state);
  bind_evidence(state, kKey, "/cases/a.pst");
  bind_evidence(state, kOtherKey, "/cases/b.pst");
  EXPECT_TRUE(integrity::custody_segment_sealed(*integrity::custody_log_path(kKey)));
  EXPECT_FALSE(integrity::custody_segment_sealed(*integrity::custody_log_path(kOtherKey)));
  EXPECT_TRUE(state.status_text.empty()) << state.status_text;
}

// Two segments: the first sealed, the second open.
void two_segment_log(CustodySession& s) {
  s.bind_evidence(kKey, "/cases/a.pst");
  s.log_event("VIEW_FOLDER", "Inbox", "messages=3");
  // ASSERT_TRUE leaves only this helper, so after a failed seal the calling test still runs on.
  ASSERT_TRUE(s.seal().has_value());
  // The first entry after a seal goes into a new segment, here number 2. The tab inside the
  // subject is also the field separator, so this row tests the escaping as well.
  s.log_event("VIEW_EMAIL", "Subject with\ttab", "");
  s.log_event("MARK_EMAIL", "beta", "x");
}

// No sink at all and a sink with nothing bound must look the same to the model: no segments, no
// rows and nothing refused.
TEST_F(CustodyWiring, NoLogOrNoBindingListsNoSegment) {
  ActivityModel m;
  refresh_activity(m, nullptr);
  EXPECT_TRUE(m.segments.empty());
  EXPECT_TRUE(m.rows.empty());
  EXPECT_EQ(m.refused, 0u);
  CustodySession s;
  refresh_activity(m, &s.sink());
  EXPECT_TRUE(m.segments.empty());
  EXPECT_EQ(no_segments_text(false), "No evidence file is open, so there is no log for this session yet.");
  EXPECT_NE(no_segments_text(true).find("Hashing this evidence file"), std::string::npos);
}

TEST_F(CustodyWiring, RowsOfEverySegmentWithTheirStates) {
  CustodySession s;
  two_segment_log(s);
  ActivityModel m;
  refresh_activity(m, &s.sink());
  ASSERT_EQ(m.segments.size(), 2u);
  // The flag follows the newest segment: segment 1 has its seal, but segment 2 is still being
  // written.
  EXPECT_FALSE(m.sealed);
  EXPECT_FALSE(segment_is_open(m, 0));
  EXPECT_TRUE(segment_is_open(m, 1));
  // OPEN_FILE + VIEW_FOLDER in segment 1, and CUSTODY_KEY_CREATED (this
  // installation's first seal made its key); the opening line of segment 2
  // plus two actions there.
  EXPECT_EQ(rows_in_segment(m, 1), 3u);
  ASSERT_EQ(m.listing.size(), 2u);
  EXPECT_EQ(m.listing[0].label, ActivityModel::SegmentLabel::Sealed);
  EXPECT_EQ(m.listing[1].label, ActivityModel::SegmentLabel::Open);
  ASSERT_TRUE(m.key_fingerprint.has_value());
  EXPECT_EQ(key_line_text(m), "Signing key fingerprint: " + *m.key_fingerprint);
  ASSERT_TRUE(m.chain_head.has_value());
  // The chain head names the last sealed segment, so it stays at 1 while segment 2 is open.
  EXPECT_EQ(m.chain_head->segment, 1u);
  EXPECT_GE(rows_in_segment(m, 2), 2u);
  EXPECT_EQ(m.rows.size(), rows_in_segment(m, 1) + rows_in_segment(m, 2));
  // Newest first by default.
  for (std::size_t i = 1; i < m.rows.size(); ++i) EXPECT_GE(m.rows[i - 1].time, m.rows[i].time);
  bool tab_target = false;
  for (const auto& r : m.rows) tab_target |= r.target == "Subject with\ttab";
  EXPECT_TRUE(tab_target) << "the escaped field is shown as recorded";
  EXPECT_EQ(chain_banner_title(2), "CUSTODY CHAIN · 2 SEGMENTS, JOINED BY SIGNATURE");
  EXPECT_EQ(chain_banner_title(1), "CUSTODY CHAIN · 1 SEGMENT");
  EXPECT_EQ(segment_display_name(m.segments[1]), kKey + ".2.log");
  EXPECT_EQ(segment_display_name(fs::path()), "(unnamed)");
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so this name cannot be shown as it is.
  EXPECT_EQ(segment_display_name(fs::path("/x/\xff\xfe.log")), "(unnamed)");
}

TEST_F(CustodyWiring, RowsAreReadAgainOnlyWhenASegmentChanges) {
  CustodySession s;
  two_segment_log(s);
  ActivityModel m;
  refresh_activity(m, &s.sink());
  refresh_activity(m, &s.sink());
  // The second refresh finds the same paths and sizes as the first, so the rows are not read
  // again.
  EXPECT_EQ(m.reads, 1u);
  const std::size_t before = m.rows.size();
  // Marks are kept by key and survive the re-read.
  ASSERT_TRUE(integrity::click_row(m.selection, 0, m.row_keys, true, false));
  const std::string marked = m.row_keys[0];
  s.log_event("VIEW_EMAIL", "gamma", "");
  refresh_activity(m, &s.sink());
  // The new entry makes segment 2 longer, and the changed size alone triggers the second read.
  EXPECT_EQ(m.reads, 2u);
  EXPECT_EQ(m.rows.size(), before + 1);
  EXPECT_EQ(m.selection.marked.count(marked), 1u);
  EXPECT_EQ(counts_text(m.rows.size()), std::to_string(before + 1) + " action(s) across the whole chain");
  EXPECT_EQ(marked_text(m.selection.marked.size()), "·  1 marked");
}

// Each log holds just its opening line, and the equal display paths make those lines equally long.
// The sizes therefore match and only the segment paths differ; comparing sizes alone would leave
// the first file's rows on display under the second file.
TEST_F(CustodyWiring, AnotherEvidenceFileIsReadEvenWithEqualSizes) {
  CustodySession a, b;
  a.bind_evidence(kKey, "/cases/a.pst");
  b.bind_evidence(kOtherKey, "/cases/a.pst");  // same display, so the same line length
  ActivityModel m;
  refresh_activity(m, &a.sink());
  refresh_activity(m, &b.sink());
  EXPECT_EQ(m.reads, 2u);
  EXPECT_EQ(m.read_paths, integrity::custody_segment_paths(kOtherKey));
}

// A click on the current sort column reverses it, while a click on another column selects that one
// and starts descending. The model begins with TIME descending, so the first click here gives
// ascending.
TEST_F(CustodyWiring, HeaderClicksSortAndReverse) {
  CustodySession s;
  two_segment_log(s);
  ActivityModel m;
  refresh_activity(m, &s.sink());
  click_activity_header(m, ActivityColumn::Time);  // TIME descending -> ascending
  EXPECT_TRUE(m.sort.ascending);
  for (std::size_t i = 1; i < m.rows.size(); ++i) EXPECT_LE(m.rows[i - 1].time, m.rows[i].time);
  click_activity_header(m, ActivityColumn::Target);  // another column: descending
  EXPECT_EQ(m.sort.column, ActivityColumn::Target);
  EXPECT_FALSE(m.sort.ascending);
  // This holds only if letter case is ignored: in plain byte order "beta" would come first when
  // descending, as 'b' (98) is greater than 'S' (83).
  EXPECT_EQ(m.rows.front().target, "Subject with\ttab");
  EXPECT_EQ(header_label(m, ActivityColumn::Target), "TARGET ▾");
  EXPECT_EQ(header_label(m, ActivityColumn::Time), "TIME");
  // Keys and rows are matched by index, so a sort has to leave both in the same order; otherwise a
  // click would mark a different row from the one shown.
  ASSERT_EQ(m.row_keys.size(), m.rows.size());
  EXPECT_EQ(m.row_keys[0], integrity::activity_row_key(m.rows[0]));
}

// A segment this run is still writing has no seal yet, and that must not count as a failure. The
// report verifies segment 1 and only explains the state of segment 2.
TEST_F(CustodyWiring, VerifyingWithTheNewestOpenIsNoFailure) {
  CustodySession s;
  two_segment_log(s);
  ActivityModel m;
  shell::AppState state;
  refresh_activity(m, &s.sink());
  verify_activity(m, state);
  ASSERT_TRUE(m.verify_report.has_value());
  EXPECT_FALSE(m.verify_failed);
  EXPECT_EQ(state.status_text, "Chain log verified.");
  EXPECT_NE(m.verify_report->find("segment 1: VERIFIED"), std::string::npos) << *m.verify_report;
  EXPECT_NE(m.verify_report->find("Segment 2 is this run's open segment: it is sealed when the program closes."),
            std::string::npos)
      << *m.verify_report;
}

TEST_F(CustodyWiring, VerifyingAnAlteredSealedSegmentFails) {
  CustodySession s;
  two_segment_log(s);
  const fs::path first = *integrity::custody_log_path(kKey);
  std::string text = slurp(first);
  const auto at = text.find("messages=3");
  ASSERT_NE(at, std::string::npos);
  // Offset 9 is the digit after "messages=", so 3 becomes 4 and the file keeps its length. Only
  // the signature can tell the difference, not the size.
  text[at + 9] = '4';
  // The temporary stream is closed at the end of this statement, so the altered file is complete
  // before the refresh and the verification read it.
  std::ofstream(first, std::ios::binary | std::ios::trunc) << text;
  ActivityModel m;
  shell::AppState state;
  refresh_activity(m, &s.sink());
  verify_activity(m, state);
  EXPECT_TRUE(m.verify_failed);
  EXPECT_EQ(state.status_text, "Chain log: 1 segment(s) failed verification.");
  // A search from the end limited to position 0 can match only at the start, so this tests the
  // report's first line. The total of 2 includes the open segment, while the one failure is
  // segment 1.
  EXPECT_EQ(m.verify_report->rfind("1 of 2 segment(s) FAILED verification.\n", 0), 0u) << *m.verify_report;
}

TEST_F(CustodyWiring, NoVerifiableLogVerifiesNothing) {
  ActivityModel m;
  shell::AppState state;
  refresh_activity(m, nullptr);
  verify_activity(m, state);
  // Nothing to verify is never "verified".
  EXPECT_EQ(state.status_text, "No evidence file is open, so there is no log for this session yet.");
  EXPECT_EQ(m.verify_report.value_or("x"), "No evidence file is open, so there is no log for this session yet.");
  // Set although no signature was found bad, so that the report is drawn in the warning colour.
  EXPECT_TRUE(m.verify_failed);
}

TEST_F(CustodyWiring, RefusedWritesAreCountedAndShown) {
  // The vendor folder is a file: no segment can be written.
  std::ofstream(dir_.path() / "Halvoren") << "not a folder";
  CustodySession s;
  s.bind_evidence(kKey, "/cases/a.pst");
  s.log_event("VIEW_FOLDER", "Inbox", "");
  ActivityModel m;
  refresh_activity(m, &s.sink());
  // Two writes were refused: the opening line made by the bind, and the VIEW_FOLDER entry after
  // it.
  EXPECT_EQ(m.refused, 2u);
  EXPECT_EQ(refused_warning_text(m.refused).rfind("2 action(s) could NOT be written to any segment.", 0), 0u);
  EXPECT_TRUE(m.rows.empty());
}

TEST_F(CustodyWiring, SealedNoticeNamesTheNextSegment) {
  CustodySession s;
  s.bind_evidence(kKey, "/cases/a.pst");
  ASSERT_TRUE(s.seal().has_value());
  ActivityModel m;
  refresh_activity(m, &s.sink());
  EXPECT_TRUE(m.sealed);
  EXPECT_FALSE(segment_is_open(m, 0));
  // The notice takes the number of segments, here 1, and names the one that follows.
  EXPECT_NE(sealed_notice_text(m.segments.size()).find("opens segment 2 automatically"), std::string::npos);
}

// The banner as the evidence is opened again after its log was damaged: it
// says what the check at open found, before this run wrote anything, and
// never lists a segment whose seal fails, or that was deleted, as SEALED.
TEST_F(CustodyWiring, TheBannerAtOpenSaysWhatTheLogWasFoundLike) {
  using L = ActivityModel::SegmentLabel;
  const fs::path second = *integrity::custody_log_dir() / (kKey + ".2.log");
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string found;  // in the report made at open
    L second_label;     // segment 2's label after the open
  };
  const std::vector<Case> cases{
      {"a byte of segment 2 flipped",
       [&] {
         std::string t = slurp(second);
         // Index 3 of "VIEW_EMAIL" is 'W' (0x57); flipping its lowest bit gives 'V' (0x56). One
         // byte differs and the length stays the same.
         t[t.find("VIEW_EMAIL") + 3] ^= 0x01;
         std::ofstream(second, std::ios::binary | std::ios::trunc) << t;
       },
       "segment 2: SIGNATURE INVALID - signature does not match log contents", L::SignatureInvalid},
      {"segment 2 deleted", [&] { fs::remove(second); }, "segment 2: DELETED - the chain head ", L::ChainBroken},
  };
  // A log of two sealed segments, and nothing recorded of an earlier one.
  const auto fresh_log = [&] {
    std::error_code ec;
    // The error code form makes a missing folder an empty loop instead of an exception, which
    // matters before the first case has written a log.
    for (const auto& e : fs::directory_iterator(*integrity::custody_log_dir(), ec)) fs::remove(e.path());
    // The recorded chain head is kept in its own folder beside the key file, so it is removed
    // separately. A head left from the previous case would describe a log that no longer exists,
    // and the new one would be checked against it.
    fs::remove(integrity::custody_key_path()->parent_path() / "chain-heads" / (kKey + ".head"), ec);
    CustodySession s("0000000000000100", "examiner");
    two_segment_log(s);
    // The helper leaves segment 2 open. This second seal gives it a signature to break and makes
    // it the end of the recorded chain, so that both its alteration and its removal can be
    // noticed.
    ASSERT_TRUE(s.seal().has_value());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_log();
    c.tamper();
    CustodySession s("0000000000000200", "examiner");
    // Binding reports no error even though the log is damaged: what was found goes into the
    // opening report, and the evidence can still be opened.
    EXPECT_FALSE(s.bind_evidence(kKey, "/cases/a.pst").has_value());
    s.sink().flush();
    ActivityModel m;
    refresh_activity(m, &s.sink());
    ASSERT_TRUE(m.opening_report.has_value());
    EXPECT_EQ(m.opening_report->rfind("Found when this evidence file was opened, before anything was written to its log:\n"
                                      "Chain log: 1 segment(s) failed verification.",
                                      0),
              0u)
        << *m.opening_report;
    EXPECT_NE(m.opening_report->find(c.found), std::string::npos) << *m.opening_report;
    // Only a lower bound, because this run's own opening line may have started a further segment.
    ASSERT_GE(m.listing.size(), 2u);
    EXPECT_EQ(m.listing[0].label, L::Sealed);
    // The label is taken after the bind has written to the log. In the deletion case the report
    // made at open therefore says DELETED, while the banner now shows ChainBroken for the same
    // position.
    EXPECT_EQ(m.listing[1].label, c.second_label) << segment_label_text(m.listing[1].label);
  }
  // An intact log opened again: nothing to say.
  fresh_log();
  CustodySession s("0000000000000300", "examiner");
  s.bind_evidence(kKey, "/cases/a.pst");
  s.sink().flush();
  ActivityModel m;
  refresh_activity(m, &s.sink());
  EXPECT_FALSE(m.opening_report.has_value()) << m.opening_report.value_or("");
}

// Parsing needs no log or key on disk, so this is a plain test without the fixture. The two parts
// may come alone or together, in either order, separated by a space or a tab.
TEST(VerifyAgainst, TakesAFingerprintAndOrAHead) {
  const std::string fp = "0123456789ABCDEF0123456789abcdef";
  const std::string digest(64, 'e');
  struct Case {
    std::string text;
    bool ok;
    bool has_fp, has_head;
  };
  // The refused texts each break one rule: segment number 0, a digest of 63 digits instead of 64,
  // a fingerprint of 31 instead of 32, two fingerprints at once, and a letter outside the
  // hexadecimal digits.
  const std::vector<Case> cases{
      {"", true, false, false},
      {"  ", true, false, false},
      {fp, true, true, false},
      {"3:" + digest, true, false, true},
      {fp + " 3:" + digest, true, true, true},
      {"3:" + digest + "\t" + fp, true, true, true},
      {"0:" + digest, false, false, false},
      {"3:" + digest.substr(1), false, false, false},
      {fp.substr(1), false, false, false},
      {fp + " " + fp, false, false, false},
      {"g123456789abcdef0123456789abcdef", false, false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_verify_against(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_NE(r.error().find("is neither a key fingerprint (32 hexadecimal digits) nor a chain head"),
                std::string::npos);
      // A refused text holds no value, so the checks below must not look into it.
      continue;
    }
    EXPECT_EQ(r->fingerprint.has_value(), c.has_fp) << c.text;
    EXPECT_EQ(r->head.has_value(), c.has_head) << c.text;
    // The input mixes upper and lower case, and the result is expected in lower case throughout.
    if (r->fingerprint) EXPECT_EQ(*r->fingerprint, "0123456789abcdef0123456789abcdef");
    if (r->head) EXPECT_EQ(r->head->segment, 3u);
  }
}

// The expected fingerprint is well formed but is not this installation's, so the seal of segment 1
// counts as a failure though its contents are unchanged. Segment 2 is open and has no seal to
// compare, which is why only one failure is counted.
TEST_F(CustodyWiring, VerifyingAgainstAnotherKeyFailsEverySealedSegment) {
  CustodySession s;
  two_segment_log(s);
  ActivityModel m;
  shell::AppState state;
  // The refresh has to come first: it fills in the bound log and its segments, which the
  // verification takes from the model, and the fingerprint used in the last check.
  refresh_activity(m, &s.sink());
  m.verify_against = std::string(32, '0');
  verify_activity(m, state);
  EXPECT_TRUE(m.verify_failed);
  EXPECT_EQ(state.status_text, "Chain log: 1 segment(s) failed verification.");
  EXPECT_NE(m.verify_report->find("segment 1: SIGNED BY ANOTHER KEY - " + *m.key_fingerprint + ", not the expected " +
                                  std::string(32, '0') + "."),
            std::string::npos)
      << *m.verify_report;
}

}  // namespace
}  // namespace halvoren::custody
