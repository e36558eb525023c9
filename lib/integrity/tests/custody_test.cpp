/*
 * Drives the custody log through real files in a temporary folder and reads the results back as
 * text. A log is bound to an evidence key, its events become tab-separated lines, finalizing adds
 * a signed footer, and a later event opens the next numbered segment. The checks then change those
 * files by hand and run the segment and chain verifiers, which work from what is on disk. Order
 * matters throughout: entries logged before binding are held, and binding to another key seals the
 * old log first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/testing.hpp"
#include "text_files.hpp"

namespace halvoren::integrity {
namespace {
namespace fs = std::filesystem;
using namespace test_files;

// Splits at raw tabs and keeps empty fields, so a line with n tabs gives n + 1 fields and "a\t\tb"
// gives three. It does not unescape, which lets callers see the exact bytes written.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto t = line.find('\t', start);
    out.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
    if (t == std::string::npos) break;
    start = t + 1;
  }
  return out;
}

// The key becomes the stem of the segment's file name. Two different keys give two independent
// chains in the same folder.
const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

// dir_ must stay the first member: the initializers of env_ and local_ read its path, and members
// are built in declaration order. Both variables point into the temporary folder before a test
// body runs.
class Custody : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"APPDATA", dir_.path().string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  // Segment 1 carries no number: it is key.log, while segment 2 is key.2.log. The tests read and
  // overwrite files through this path, so it has to agree with the library's own naming.
  fs::path seg(const std::string& key, unsigned n) const {
    return dir_.path() / "Halvoren" / "chain-of-custody" /
           (n == 1 ? key + ".log" : key + "." + std::to_string(n) + ".log");
  }
};

TEST(CustodyFormat, TimestampSessionAndEscaping) {
  EXPECT_TRUE(std::regex_match(custody_timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  auto sid = make_custody_session_id();
  EXPECT_GE(sid.size(), 16u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The input ends with a real backslash followed by the letter t. Escaping doubles every
  // backslash, so this pair reads back as two characters and not as a tab.
  const std::string nasty = "a\tb\nc\rd\\e\\tf";
  EXPECT_EQ(escape_custody_field(nasty), "a\\tb\\nc\\rd\\\\e\\\\tf");
  EXPECT_EQ(unescape_custody_field(escape_custody_field(nasty)), nasty);
  // The count is pinned, so adding or removing an action word means changing this number too. The
  // loop below holds each word to 6 to 35 characters from A to Z and underscore.
  EXPECT_EQ(kAllCustodyActions.size(), 108u);
  for (auto w : kAllCustodyActions) {
    EXPECT_GE(w.size(), 6u) << w;
    EXPECT_LE(w.size(), 35u) << w;
    EXPECT_EQ(w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string_view::npos) << w;
  }
}

TEST_F(Custody, EvidenceTextCannotSplitOrForgeALine) {
  CustodyLog log("00000000000000ab", "examiner");
  log.bind_evidence(kKey, "C:\\cases\\a.pst");
  // Written raw, this text would add a field at each tab and start a second, believable entry at
  // the newline.
  log.log_event(kActionViewMessage, "Subject\tfake\n2024-01-01T00:00:00.000Z\tforged",
                "node_id=1\r\nx");
  auto lines = lines_of(slurp(seg(kKey, 1)));
  ASSERT_EQ(lines.size(), 2u);
  auto f = fields_of(lines[1]);
  // The order is time, session, action, operator, evidence key, evidence path, then the two free
  // texts passed to log_event. The path is escaped as well, which is why its backslashes are
  // doubled below.
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[1], "00000000000000ab");
  EXPECT_EQ(f[2], "VIEW_MESSAGE");
  EXPECT_EQ(f[3], "examiner");
  EXPECT_EQ(f[4], kKey);
  EXPECT_EQ(f[5], "C:\\\\cases\\\\a.pst");
  EXPECT_EQ(unescape_custody_field(f[6]), "Subject\tfake\n2024-01-01T00:00:00.000Z\tforged");
  EXPECT_EQ(unescape_custody_field(f[7]), "node_id=1\r\nx");
}

TEST_F(Custody, HeldEntriesFollowOpenFileWithTheirOwnTimes) {
  CustodyLog log("s", "op");
  // No evidence is bound yet, so there is no key to name a file with. Both entries are held and
  // counted as pending, and nothing reaches the disk.
  log.append_entry("2020-01-01T00:00:00.001Z", kActionOpenMsg, "first", "");
  log.append_entry("2020-01-01T00:00:00.002Z", kActionViewFolder, "second", "");
  EXPECT_EQ(log.pending_count(), 2u);
  EXPECT_FALSE(fs::exists(seg(kKey, 1)));
  EXPECT_FALSE(log.is_sealed());
  log.bind_evidence(kKey, "a.pst");
  EXPECT_EQ(log.pending_count(), 0u);
  auto lines = lines_of(slurp(seg(kKey, 1)));
  ASSERT_EQ(lines.size(), 3u);
  // OPEN_FILE comes first although the held entries carry earlier times. Lines stand in the order
  // they were written, so a reader must not expect the timestamps to rise from line to line.
  EXPECT_EQ(fields_of(lines[0])[2], "OPEN_FILE");
  EXPECT_EQ(fields_of(lines[0])[6], "");
  EXPECT_EQ(fields_of(lines[1])[0], "2020-01-01T00:00:00.001Z");
  EXPECT_EQ(fields_of(lines[1])[6], "first");
  EXPECT_EQ(fields_of(lines[2])[0], "2020-01-01T00:00:00.002Z");
  EXPECT_EQ(log.refused_count(), 0u);
}

TEST_F(Custody, SealVerifyAndNextSegment) {
  CustodyLog log("s", "op");
  log.bind_evidence(kKey, "a.pst");
  log.log_event(kActionViewFolder, "Inbox", "");
  const auto before = slurp(seg(kKey, 1)).size();
  auto seal = finalize_custody_log(log);
  ASSERT_TRUE(seal.has_value()) << seal.error().text();
  const std::string text = slurp(seg(kKey, 1));
  // Nine lines are expected: OPEN_FILE, VIEW_FOLDER, the key entry, FINALIZE and five more footer
  // lines.
  auto lines = lines_of(text);
  // The installation's first seal makes its key and says so before FINALIZE.
  ASSERT_EQ(lines.size(), 2u + 1u + 1u + 5u);
  EXPECT_EQ(fields_of(lines[2])[2], "CUSTODY_KEY_CREATED");
  EXPECT_EQ(fields_of(lines[2])[7], "fingerprint=" + seal->fingerprint);
  // With the key entry removed, each footer line moves up by one: FINALIZE is now at index 2,
  // SIGNED_BYTES at 3 and SIGNATURE at 5.
  lines.erase(lines.begin() + 2);
  EXPECT_EQ(lines[2].rfind("FINALIZE at ", 0), 0u);
  EXPECT_EQ(lines[3], "SIGNED_BYTES: " + std::to_string(seal->signed_bytes));
  EXPECT_GT(seal->signed_bytes, before);
  // The signed length equals the offset of the SIGNED_BYTES line itself. The signature therefore
  // covers everything before that line, including the key entry and the FINALIZE line, and not the
  // footer lines that describe it.
  EXPECT_EQ(text.find("SIGNED_BYTES: "), seal->signed_bytes);
  EXPECT_EQ(seal->fingerprint.size(), 32u);
  EXPECT_EQ(lines[5], "SIGNATURE: " + seal->signature);
  EXPECT_EQ(seal->signature.size(), 88u);
  EXPECT_TRUE(log.is_sealed());
  EXPECT_TRUE(custody_segment_sealed(seg(kKey, 1)));

  // Verification gets just the path. The public key comes from the footer, so no log object is
  // needed.
  auto v = verify_custody_segment(seg(kKey, 1));
  EXPECT_EQ(v.kind, SegmentVerdict::Kind::Verified) << v.reason;
  EXPECT_EQ(v.signed_bytes, seal->signed_bytes);
  EXPECT_EQ(v.fingerprint, seal->fingerprint);

  // Sealing again returns the same seal and writes nothing.
  auto again = finalize_custody_log(log);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->signature, seal->signature);
  EXPECT_EQ(again->signed_bytes, seal->signed_bytes);
  EXPECT_EQ(slurp(seg(kKey, 1)), text);

  // The first event after a seal opens segment 2. Its eight lines are six header lines, the
  // CUSTODY_SEGMENT_OPENED entry and the event.
  log.log_event(kActionViewMessage, "m", "node_id=5");
  auto second = lines_of(slurp(seg(kKey, 2)));
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second[0], "# CHAIN-OF-CUSTODY SEGMENT 2 for evidence " + kKey);
  EXPECT_EQ(second[1], "# Continues: " + kKey + ".log");
  // This copied signature is the link between segments: the chain check compares it with the
  // signature found in the previous file.
  EXPECT_EQ(second[2], "# Previous segment signature: " + seal->signature);
  EXPECT_EQ(second[5].rfind("# Opened ", 0), 0u);
  EXPECT_NE(second[5].find(" by op"), std::string::npos);
  EXPECT_EQ(fields_of(second[6])[2], "CUSTODY_SEGMENT_OPENED");
  EXPECT_EQ(fields_of(second[6])[6], kKey + ".log");
  EXPECT_EQ(fields_of(second[6])[7], "segment=2");
  EXPECT_EQ(fields_of(second[7])[2], "VIEW_MESSAGE");
  EXPECT_EQ(slurp(seg(kKey, 1)), text);  // sealed segments are never written again
  EXPECT_EQ(custody_segment_paths(kKey).size(), 2u);
  // is_sealed speaks of the segment being written now. It was true after finalizing and turns
  // false once segment 2 is open.
  EXPECT_FALSE(log.is_sealed());

  // The options carry session "s", the one that wrote segment 2. That unsealed newest segment is
  // reported as OpenThisRun and adds no failure.
  auto chain = verify_custody_chain(kKey, std::nullopt, std::nullopt, {"s", std::nullopt});
  EXPECT_EQ(chain.failures, 0u);
  EXPECT_TRUE(chain.verified());
  EXPECT_EQ(chain.segments[1].verdict.kind, SegmentVerdict::Kind::NotSealed);
  EXPECT_EQ(chain.segments[1].state, ChainSegmentState::OpenThisRun);
}

// Finalizing a log without evidence returns an error value, and its wording is pinned here.
TEST_F(Custody, FinalizeFailures) {
  CustodyLog log("s", "op");
  auto none = finalize_custody_log(log);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no evidence bound; nothing to finalize");
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ((CustodyError{CustodyError::Kind::Io, "x"}.text()), "io error: x");
}

// Adds one event, seals and returns the text of p. The log must already be bound, and p must be
// the segment this event lands in. A failed seal marks the test as failed, yet the text is still
// returned.
std::string sealed_segment(CustodyLog& log, const fs::path& p) {
  log.log_event(kActionViewFolder, "Inbox", "");
  EXPECT_TRUE(finalize_custody_log(log).has_value());
  return slurp(p);
}

// Each case starts from the same good text, changes one thing and rewrites the whole file, so no
// damage carries over to the next case.
TEST_F(Custody, VerificationVerdicts) {
  CustodyLog log("s", "op");
  log.bind_evidence(kKey, "a.pst");
  const fs::path p = seg(kKey, 1);
  const std::string good = sealed_segment(log, p);
  auto v = verify_custody_segment(p);
  ASSERT_EQ(v.kind, SegmentVerdict::Kind::Verified);
  const std::string sb_line = "SIGNED_BYTES: " + std::to_string(v.signed_bytes);
  // 11 is the length of "PUBKEY_FP: ", so fp_pos is the index of the fingerprint's first digit.
  auto fp_pos = good.find("PUBKEY_FP: ") + 11;

  // Changes the first occurrence in a fresh copy of the good text. The searched text must be
  // present, because std::string::replace throws when given npos as its position.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string flipped = good;
  // In a timestamp such as 2020-01-01T00:00:00.001Z byte 10 is the T, and flipping its lowest bit
  // gives U. The length stays the same, so SIGNED_BYTES still fits and it is the signature check
  // that fails.
  flipped[10] ^= 0x01;
  std::string edited_fp = good;
  // Picks a digit that is sure to differ: 0 becomes 1, and anything else becomes 0.
  edited_fp[fp_pos] = edited_fp[fp_pos] == '0' ? '1' : '0';
  struct Case {
    std::string name, text, reason;
  };
  const std::string mismatch = "signature does not match log contents (file modified after finalize?)";
  // "+12" is accepted as a number, so that case gets as far as the signature check and fails there
  // over the shorter range, while "-1" and "12a" are rejected at parsing. The fingerprint has 32
  // characters and a colon follows it, hence 33: swapping the colon for a semicolon hides the
  // inline key, and "!!!!" right after the colon spoils its base64.
  std::vector<Case> cases{
      {"flipped byte", flipped, mismatch},
      {"too large", replaced(sb_line, "SIGNED_BYTES: 999999999"), "SIGNED_BYTES exceeds file length"},
      {"minus", replaced(sb_line, "SIGNED_BYTES: -1"), "SIGNED_BYTES not a number"},
      {"letters", replaced(sb_line, "SIGNED_BYTES: 12a"), "SIGNED_BYTES not a number"},
      {"shorter", replaced(sb_line, "SIGNED_BYTES: +12"), mismatch},
      {"no colon", replaced(good.substr(fp_pos, 33), good.substr(fp_pos, 32) + ";"), "missing inline pubkey"},
      {"no pubkey line", replaced("PUBKEY_FP: ", "PUBKEY_XX: "), "missing PUBKEY_FP line"},
      {"no signed bytes", replaced("SIGNED_BYTES: ", "SIGNED_XXXXX: "), "missing SIGNED_BYTES line"},
      {"bad base64", replaced(good.substr(fp_pos, 33), good.substr(fp_pos, 33) + "!!!!"), "pubkey base64 decode failed"},
      {"appended after footer", good + "2024-01-01T00:00:00.000Z\ts\tVIEW_FOLDER\n", "text was added after the signed footer (file modified after finalize?)"},
  };
  for (const auto& c : cases) {
    spit(p, c.text);
    auto r = verify_custody_segment(p);
    EXPECT_EQ(r.kind, SegmentVerdict::Kind::Invalid) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  // Checked apart from the table because this reason quotes both fingerprints, so the test matches
  // its start and its recomputed value and not one fixed text.
  spit(p, edited_fp);
  auto r = verify_custody_segment(p);
  EXPECT_EQ(r.kind, SegmentVerdict::Kind::Invalid);
  EXPECT_EQ(r.reason.rfind("pubkey fingerprint mismatch (footer=", 0), 0u) << r.reason;
  EXPECT_NE(r.reason.find(", recomputed=" + v.fingerprint + ")"), std::string::npos) << r.reason;

  // A file without any footer is NotSealed, not Invalid, even when it is empty. A file that cannot
  // be opened gets a verdict of its own.
  spit(p, "");
  EXPECT_EQ(verify_custody_segment(p).kind, SegmentVerdict::Kind::NotSealed);
  spit(p, "2024\ts\tOPEN_FILE\n");
  EXPECT_EQ(verify_custody_segment(p).kind, SegmentVerdict::Kind::NotSealed);
  EXPECT_EQ(verify_custody_segment(dir_ / "absent.log").kind, SegmentVerdict::Kind::Unreadable);
}

TEST_F(Custody, ChainFailsOnStrippedOrReplacedEarlierSegment) {
  CustodyLog log("s", "op");
  log.bind_evidence(kKey, "a.pst");
  // The steps below build three segments: 1 and 2 are sealed, and 3 is still open with one event.
  const std::string first = sealed_segment(log, seg(kKey, 1));
  log.log_event(kActionViewMessage, "m", "");
  ASSERT_TRUE(finalize_custody_log(log).has_value());
  log.log_event(kActionViewMessage, "n", "");
  ASSERT_EQ(custody_segment_paths(kKey).size(), 3u);
  const ChainCheckOptions run{"s", std::nullopt};
  EXPECT_EQ(verify_custody_chain(kKey, std::nullopt, std::nullopt, run).failures, 0u);

  // Older footer stripped: the segment reads as unsigned, which only the
  // newest may be, and the next header names a signature it no longer has.
  spit(seg(kKey, 1), first.substr(0, first.find("FINALIZE at ")));
  auto stripped = verify_custody_chain(kKey, std::nullopt, std::nullopt, run);
  EXPECT_GE(stripped.failures, 1u);
  EXPECT_EQ(stripped.segments[0].state, ChainSegmentState::UndeclaredUnsealed);

  // Replaced by another validly sealed segment: its entries name another
  // evidence file, and the join breaks.
  CustodyLog other("t", "op");
  other.bind_evidence(kOtherKey, "b.pst");
  spit(seg(kKey, 1), sealed_segment(other, seg(kOtherKey, 1)));
  // Taken alone the foreign segment passes, since its own signature is intact. It takes the chain
  // check to notice that it does not belong here.
  EXPECT_EQ(verify_custody_segment(seg(kKey, 1)).kind, SegmentVerdict::Kind::Verified);
  auto replaced = verify_custody_chain(kKey, std::nullopt, std::nullopt, run);
  // One failure is segment 1, whose entries carry the other key. The second is segment 2, whose
  // header still quotes the signature of the file that was replaced. Segment 3 follows an
  // untouched segment 2 and adds none.
  EXPECT_EQ(replaced.failures, 2u);
  ASSERT_TRUE(replaced.segments[0].chain_problem.has_value());
  EXPECT_EQ(replaced.segments[0].chain_problem->rfind("its entries belong to another evidence file", 0), 0u);
  ASSERT_TRUE(replaced.segments[1].chain_problem.has_value());
  EXPECT_EQ(*replaced.segments[1].chain_problem,
            "its header does not match the previous segment's signature");
}

TEST_F(Custody, RebindingSealsTheOldLogFirst) {
  CustodyLog log("s", "op");
  log.bind_evidence(kKey, "a.pst");
  log.log_event(kActionViewFolder, "Inbox", "");
  // Binding to a different key seals the current log before switching. A failure of that seal
  // would come back in the outcome.
  auto outcome = log.bind_evidence(kOtherKey, "b.pst");
  EXPECT_FALSE(outcome.previous_seal_error.has_value());
  EXPECT_TRUE(custody_segment_sealed(seg(kKey, 1)));
  EXPECT_EQ(verify_custody_segment(seg(kKey, 1)).kind, SegmentVerdict::Kind::Verified);
  log.log_event(kActionViewFolder, "Sent", "");
  // The new log holds its own OPEN_FILE and the "Sent" event. Nothing was added for the old key,
  // so it has no segment 2.
  EXPECT_EQ(lines_of(slurp(seg(kOtherKey, 1))).size(), 2u);
  EXPECT_FALSE(fs::exists(seg(kKey, 2)));
  // Binding the same file again seals nothing.
  log.bind_evidence(kOtherKey, "b.pst");
  EXPECT_FALSE(custody_segment_sealed(seg(kOtherKey, 1)));
}

TEST_F(Custody, SegmentListKeepsGapsAndSealIsTheFooterFoundThroughSignedBytes) {
  // With nothing on disk the list still names segment 1, so a path in it does not prove that the
  // file exists.
  EXPECT_EQ(custody_segment_paths(kKey), std::vector<fs::path>{seg(kKey, 1)});
  fs::create_directories(seg(kKey, 1).parent_path());
  spit(seg(kKey, 2), "x\n");
  EXPECT_EQ(custody_segment_paths(kKey), std::vector<fs::path>{seg(kKey, 2)});
  // A later segment after a missing one is still listed.
  spit(seg(kKey, 4), "y\n");
  EXPECT_EQ(custody_segment_paths(kKey), (std::vector<fs::path>{seg(kKey, 2), seg(kKey, 4)}));
  fs::remove(seg(kKey, 2));
  fs::remove(seg(kKey, 4));
  // A SIGNATURE line alone is no seal, wherever it stands.
  spit(seg(kKey, 1), "SIGNATURE: abc\n" + std::string(5000, 'x') + "\n");
  EXPECT_FALSE(custody_segment_sealed(seg(kKey, 1)));
  spit(seg(kKey, 1), std::string(5000, 'x') + "\nSIGNATURE: abc\n");
  EXPECT_FALSE(custody_segment_sealed(seg(kKey, 1)));
  // A SIGNATURE line without the rest of the footer counts as a broken seal, yet its value can
  // still be read.
  EXPECT_EQ(scan_custody_segment(seg(kKey, 1)).state, SegmentSealState::BrokenSeal);
  EXPECT_EQ(read_segment_signature(seg(kKey, 1)), "abc");
  // A real seal with more than 4096 bytes after it stays sealed: changed
  // after its seal, never unsealed.
  fs::remove(seg(kKey, 1));
  CustodyLog log("s", "op");
  log.bind_evidence(kKey, "a.pst");
  ASSERT_TRUE(finalize_custody_log(log).has_value());
  append(seg(kKey, 1), std::string(5000, 'z') + "\n");
  EXPECT_TRUE(custody_segment_sealed(seg(kKey, 1)));
  EXPECT_EQ(scan_custody_segment(seg(kKey, 1)).state, SegmentSealState::ChangedAfterSeal);
  // The sole segment carries a seal, so there is no current one, even though text was added after
  // the footer.
  EXPECT_FALSE(current_custody_segment(kKey).has_value());
}

TEST_F(Custody, WriteFailuresAreCounted) {
  CustodyLog log("s", "op");
  fs::create_directories(dir_.path() / "Halvoren");
  // A plain file takes the folder's place, so no segment can be created below it. Logging goes on
  // without an exception and counts each entry it could not write.
  spit(dir_.path() / "Halvoren" / "chain-of-custody", "a file where the folder should be");
  log.bind_evidence(kKey, "a.pst");
  log.log_event(kActionViewFolder, "Inbox", "");
  EXPECT_EQ(log.refused_count(), 2u);  // OPEN_FILE and VIEW_FOLDER
}

TEST_F(Custody, EntryIntoAnotherLog) {
  // An empty key is refused with false.
  EXPECT_FALSE(append_custody_entry_to("", "s", "op", "x", kActionCrossPstIndexedWith, "", ""));
  EXPECT_TRUE(append_custody_entry_to(kOtherKey, "s2", "op", "b.pst", kActionCrossPstIndexedWith,
                                      "", "scope=[a.pst]"));
  auto lines = lines_of(slurp(seg(kOtherKey, 1)));
  // Writing straight into a log by key adds no OPEN_FILE entry, so the file holds just this one
  // line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fields_of(lines[0])[1], "s2");
  EXPECT_EQ(fields_of(lines[0])[7], "scope=[a.pst]");
  // A sealed log continues in a new segment; the sealed one is not touched.
  append(seg(kOtherKey, 1), "SIGNATURE: x\n");
  // The single SIGNATURE line is enough to close the segment. The next entry goes to segment 2,
  // and its header quotes the value x.
  const std::string sealed = slurp(seg(kOtherKey, 1));
  EXPECT_TRUE(append_custody_entry_to(kOtherKey, "s2", "op", "b.pst", kActionCrossPstIndexedWith,
                                      "", "scope=[c.pst]"));
  EXPECT_EQ(slurp(seg(kOtherKey, 1)), sealed);
  auto second = lines_of(slurp(seg(kOtherKey, 2)));
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second[2], "# Previous segment signature: x");
  EXPECT_EQ(fields_of(second[6])[2], "CUSTODY_SEGMENT_OPENED");
  EXPECT_EQ(fields_of(second[6])[1], "s2");
  EXPECT_EQ(fields_of(second[7])[7], "scope=[c.pst]");
  CustodyLog bad("s", "op");
  // A key with path parts would lead out of the custody folder. The log refuses it and counts the
  // OPEN_FILE entry as refused, while the free function below returns false.
  bad.bind_evidence("../escape", "x");
  EXPECT_EQ(bad.refused_count(), 1u);
  EXPECT_FALSE(append_custody_entry_to("../../etc/x", "s", "op", "", kActionOpenFile, "", ""));
}

TEST_F(Custody, ConcurrentAppendsNeverInterleave) {
  CustodyLog log("s", "op");
  log.bind_evidence(kKey, "a.pst");
  // Long entries make a torn write visible: a mixed line would have the wrong number of fields or
  // a changed text.
  const std::string big(3000, 'y');
  std::thread worker([&] {
    for (int i = 0; i < 300; ++i) {
      // The cross-archive worker writes with the run's own session id.
      append_custody_entry_to(kKey, "s", "op", "a.pst", kActionCrossPstIndexedWith, big, "w");
    }
  });
  // Two routes write to one file at the same time: the log object here and the free function in
  // the worker.
  for (int i = 0; i < 300; ++i) log.log_event(kActionViewFolder, big, "ui");
  // The worker must be finished before the file is read, and it uses big by reference, so it must
  // not outlive this scope.
  worker.join();
  auto lines = lines_of(slurp(seg(kKey, 1)));
  // 601 is OPEN_FILE plus 300 entries from each writer. The worker ignores the returned results,
  // so a lost append would show up here.
  ASSERT_EQ(lines.size(), 601u);
  for (const auto& l : lines) {
    auto f = fields_of(l);
    ASSERT_EQ(f.size(), 8u);
    if (f[2] != "OPEN_FILE") {
      EXPECT_EQ(f[6], big);
    }
  }
  EXPECT_EQ(log.refused_count(), 0u);
}

}  // namespace
}  // namespace halvoren::integrity
