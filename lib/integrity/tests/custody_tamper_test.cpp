// What the custody log says after its segment files were tampered with:
// the verdict of the segment, the chain check, the report the examiner
// reads, and the header the next run writes about the segment it follows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "lib/integrity/activity.hpp"
#include "lib/integrity/crypto.hpp"
#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/testing.hpp"
#include "text_files.hpp"

namespace halvoren::integrity {
namespace {
namespace fs = std::filesystem;
using namespace test_files;

const std::string kKey(64, 'a');
constexpr std::string_view kSealedAndUnmodified = "# The previous segment is sealed and unmodified.";


// The first S bytes of a sealed segment signed again with another key: a
// footer any copy of the program could have written.
std::string reseal_with(const std::string& bytes, const Ed25519Seed& seed) {
  const auto fin = bytes.find("FINALIZE at ");
  const std::string body = bytes.substr(0, bytes.find('\n', fin) + 1);
  const auto pub = ed25519_public_key(seed);
  const auto sig = ed25519_sign(seed, as_bytes(body));
  return body +
         fmt::format("SIGNED_BYTES: {}\nPUBKEY_FP: {}:{}\nSIGNATURE: {}\n", body.size(), custody_key_fingerprint(pub),
                     base64_encode(pub), base64_encode(sig)) +
         "# To verify: take the first SIGNED_BYTES bytes of this file, then run\n"
         "# ed25519 verify(pubkey=PUBKEY_FP, sig=SIGNATURE, msg=those_bytes).\n";
}

class CustodyTamper : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv roaming_{"APPDATA", (dir_.path() / "roaming").string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  int runs_ = 0;

  fs::path seg(unsigned n) const { return *custody_log_dir() / custody_segment_file_name(kKey, n); }
  // One run of the program on the evidence: binds, records, seals at exit
  // unless told not to.
  void run(bool seal = true) {
    CustodyLog log(fmt::format("{:016x}", 0x100 + ++runs_), "examiner");
    log.bind_evidence(kKey, "/cases/a.pst");
    log.log_event(kActionViewFolder, "Inbox", "messages=3");
    log.log_event(kActionViewMessage, "Quarterly figures", "node_id=2097188");
    if (seal) {
      ASSERT_TRUE(finalize_custody_log(log).has_value());
    }
  }
  std::string own_fingerprint() const {
    auto id = read_custody_identity();
    return id && *id ? (*id)->fingerprint : std::string();
  }
  ChainVerdict verify(bool installation_head = true) const {
    ChainCheckOptions options;
    options.use_installation_head = installation_head;
    return verify_custody_chain(kKey, std::nullopt, std::nullopt, options);
  }
};

// A sealed segment damaged in place, then the next run: the segment's own
// verdict names the damage, and the next run's header never calls it
// "sealed and unmodified" but says what was found.
TEST_F(CustodyTamper, TheNextRunVouchesOnlyForASealThatVerifiesWithThisInstallationsKey) {
  run();
  const std::string pristine = slurp(seg(1));
  const auto sig_at = pristine.find("\nSIGNATURE: ") + 1;
  const auto hint_at = pristine.find("\n# To verify: ") + 1;
  const auto fp_at = pristine.find("\nPUBKEY_FP: ") + 1;
  const auto sb_at = pristine.find("\nSIGNED_BYTES: ") + 1;
  Ed25519Seed foreign{};
  ASSERT_TRUE(os_random_bytes(foreign).has_value());
  const std::string foreign_fp = custody_key_fingerprint(ed25519_public_key(foreign));
  const std::string cut_sig = "the footer is cut short: the file ends inside its SIGNATURE line (truncated after finalize?)";
  const std::string cut_hint =
      "the footer is cut short after its SIGNATURE line: the signature holds over the signed bytes, but the file was "
      "truncated after finalize";
  struct Case {
    std::string name;
    std::function<std::string(std::string)> tamper;
    std::optional<std::string> reason;  // the segment's Invalid reason; none: it verifies
    std::string header;                 // line 4 of the next segment's header
  };
  const std::string mismatch = "signature does not match log contents (file modified after finalize?)";
  const std::vector<Case> cases{
      {"untouched", [](std::string b) { return b; }, std::nullopt,
       "# The previous segment is sealed and unmodified. Verify it on its own"},
      {"flipped byte", [](std::string b) {
         b[b.find("Quarterly") + 2] ^= 0x01;
         return b;
       },
       mismatch, "# The previous segment is not verified: " + mismatch + ". Verify it on its own"},
      {"re-sealed with a foreign key", [&](std::string b) { return reseal_with(b, foreign); }, std::nullopt,
       fmt::format("# The previous segment is not verified: it is sealed by the key {}, not by this installation's "
                   "key {}. Verify it on its own",
                   foreign_fp, own_fingerprint())},
      {"footer cut inside SIGNED_BYTES", [&](std::string b) { return b.substr(0, sb_at + 9); },
       "the footer is cut short: the file ends inside its SIGNED_BYTES line (truncated after finalize?)",
       "# The previous segment is not verified: the footer is cut short: the file ends inside its SIGNED_BYTES line "
       "(truncated after finalize?). Verify it on its own"},
      {"footer cut inside PUBKEY_FP", [&](std::string b) { return b.substr(0, fp_at + 40); },
       "the footer is cut short: the file ends inside its PUBKEY_FP line (truncated after finalize?)",
       "# The previous segment is not verified: the footer is cut short: the file ends inside its PUBKEY_FP line "
       "(truncated after finalize?). Verify it on its own"},
      {"footer cut inside SIGNATURE", [&](std::string b) { return b.substr(0, sig_at + 50); }, cut_sig,
       "# The previous segment is not verified: " + cut_sig + ". Verify it on its own"},
      {"footer cut after SIGNATURE", [&](std::string b) { return b.substr(0, hint_at); }, cut_hint,
       "# The previous segment is not verified: " + cut_hint + ". Verify it on its own"},
      {"footer cut in the last hint line", [&](std::string b) { return b.substr(0, b.size() - 5); }, cut_hint,
       "# The previous segment is not verified: " + cut_hint + ". Verify it on its own"},
  };
  const fs::path folder = *custody_log_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned n = 2; fs::exists(seg(n)); ++n) fs::remove(seg(n));
    spit(seg(1), c.tamper(pristine));
    const auto verdict = verify_custody_segment(seg(1));
    if (c.reason) {
      EXPECT_EQ(verdict.kind, SegmentVerdict::Kind::Invalid);
      EXPECT_EQ(verdict.reason, *c.reason);
    } else {
      EXPECT_EQ(verdict.kind, SegmentVerdict::Kind::Verified) << verdict.reason;
    }
    if (c.name.starts_with("footer cut")) {
      EXPECT_EQ(scan_custody_segment(seg(1)).state, SegmentSealState::FooterCut);
      EXPECT_EQ(verdict.reason.find("text was added"), std::string::npos);
    }
    run();
    const auto header = lines_of(slurp(seg(2)));
    ASSERT_GE(header.size(), 7u);
    EXPECT_EQ(header[3], c.header);
    EXPECT_EQ(header[4], "# terms, then verify this one; together they are the full record.");
    if (c.name != "untouched") {
      EXPECT_EQ(slurp(seg(2)).find(kSealedAndUnmodified), std::string::npos);
      EXPECT_FALSE(verify().verified());
    }
    EXPECT_EQ(verify_custody_segment(seg(2)).kind, SegmentVerdict::Kind::Verified);
  }
  (void)folder;
}

// A segment whose last line was cut: reported as truncated, never as entries
// of another evidence file, whether it was left open or lost its footer.
TEST_F(CustodyTamper, ASegmentWhoseLastLineIsCutIsReportedTruncated) {
  run(/*seal=*/false);
  const std::string open = slurp(seg(1));
  run();
  const std::string sealed = slurp(seg(2));
  const auto last_line = [](const std::string& b, std::size_t end) { return b.rfind('\n', end - 2) + 1; };
  struct Case {
    std::string name;
    unsigned segment;
    std::string text;
  };
  const auto open_last = last_line(open, open.size());
  const auto fin = sealed.find("FINALIZE at ");
  const std::vector<Case> cases{
      // Cut inside the evidence key of the last entry (field 5).
      {"left open, cut in the key", 1, open.substr(0, open.find(kKey.substr(0, 20), open_last) + 20)},
      {"left open, cut in the detail", 1, open.substr(0, open.size() - 4)},
      {"footer and FINALIZE gone, cut in an entry", 2, sealed.substr(0, last_line(sealed, fin) + 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(seg(1), open);
    spit(seg(2), sealed);
    spit(seg(c.segment), c.text);
    const auto v = verify(/*installation_head=*/false);
    ASSERT_EQ(v.segments.size(), 2u);
    const auto& r = v.segments[c.segment - 1];
    ASSERT_TRUE(r.chain_problem.has_value());
    EXPECT_EQ(*r.chain_problem, "the segment was truncated: its last line is cut short");
    EXPECT_TRUE(r.failed());
    const auto report = build_verify_report(v);
    EXPECT_EQ(report.report.find("another evidence file"), std::string::npos) << report.report;
    EXPECT_NE(report.report.find(fmt::format("segment {}: CHAIN BROKEN - the segment was truncated: its last line "
                                             "is cut short.",
                                             c.segment)),
              std::string::npos)
        << report.report;
  }
}

// Every segment file deleted: never "verified". Without a recorded head
// there is no log; with one (this installation's, or the examiner's) each
// segment it names is missing, which is a failure.
TEST_F(CustodyTamper, NoLogIsNeverAVerifiedLog) {
  run();
  run();
  const auto recorded = installation_chain_head(kKey);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(*recorded, *custody_chain_head(kKey));
  EXPECT_EQ(recorded->segment, 2u);
  const fs::path record = custody_key_path()->parent_path() / "chain-heads" / (kKey + ".head");
  const std::string record_text = slurp(record);
  fs::remove(seg(1));
  fs::remove(seg(2));
  ASSERT_FALSE(fs::exists(seg(1)));

  struct Case {
    std::string name;
    bool installation_record;  // the installation's record of the head is kept
    bool use_installation_head;
    std::optional<ChainHead> given;
    std::size_t failures;
  };
  const std::vector<Case> cases{
      {"no recorded head", false, true, std::nullopt, 0},
      {"installation record not asked for", true, false, std::nullopt, 0},
      {"installation record", true, true, std::nullopt, 2},
      {"head given by the examiner", false, false, recorded, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installation_record) {
      spit(record, record_text);
    } else {
      fs::remove(record);
    }
    ChainCheckOptions options;
    options.use_installation_head = c.use_installation_head;
    const auto v = verify_custody_chain(kKey, std::nullopt, c.given, options);
    const auto report = build_verify_report(v);
    EXPECT_FALSE(v.verified());
    EXPECT_TRUE(v.no_log());
    EXPECT_TRUE(report.no_log);
    EXPECT_NE(report.status, "Chain log verified.");
    EXPECT_EQ(v.failures, c.failures) << report.report;
    EXPECT_NE(report.report.find("No chain-of-custody log was found for this evidence file."), std::string::npos)
        << report.report;
    if (c.failures == 0) {
      EXPECT_EQ(report.status, "No chain-of-custody log was found for this evidence file.");
      EXPECT_TRUE(v.segments.empty());
    } else {
      EXPECT_EQ(report.status, "Chain log: 2 segment(s) failed verification.");
      ASSERT_EQ(v.segments.size(), 2u);
      for (const auto& s : v.segments) EXPECT_EQ(s.state, ChainSegmentState::Missing);
      EXPECT_EQ(report.report.rfind("2 of 2 segment(s) FAILED verification.\n", 0), 0u) << report.report;
    }
    if (c.name == "installation record") {
      EXPECT_NE(report.report.find("Checked against the chain head this installation recorded when it sealed the log: " +
                                   chain_head_text(*recorded) + "."),
                std::string::npos)
          << report.report;
    }
  }

  // The next run starts the log again at segment 1. The record is not moved
  // back by its seal (no seal of this installation numbered 2 or lower can
  // follow one numbered 2 on a log that was kept), so segment 2 stays missing.
  spit(record, record_text);
  run();
  ASSERT_TRUE(fs::exists(seg(1)));
  EXPECT_FALSE(fs::exists(seg(2)));
  EXPECT_EQ(slurp(record), record_text);
  const auto v = verify();
  EXPECT_FALSE(v.verified());
  EXPECT_FALSE(v.no_log());
  ASSERT_EQ(v.segments.size(), 2u);
  EXPECT_EQ(v.segments[0].state, ChainSegmentState::Verified);
  EXPECT_EQ(v.segments[1].state, ChainSegmentState::Missing);
}

// The tamper table: a log of two sealed segments damaged in one way, then
// the evidence opened again. The check made at that open, before anything
// is written, names what was done to the log; so does a verification after
// the open wrote its new segment. No sentence says more than was found.
TEST_F(CustodyTamper, EachVerdictAtOpenNamesWhatWasDoneToTheLog) {
  const std::string deleted_line =
      "segment 2: DELETED - the chain head {} reaches segment 2, but this segment's file is not in the log folder: "
      "the log was cut back after it was sealed.";
  const std::string unanchored =
      "No chain head recorded by this installation was found for this log: its files agree with each other, but "
      "newest segments deleted together with that record cannot be ruled out on this machine.";
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::vector<std::string> at_open;     // lines of the report made at open
    std::string status_at_open;
    std::vector<std::string> after_open;  // lines of a verification after the open
  };
  std::string head_text;
  const auto record = [] { return custody_key_path()->parent_path() / "chain-heads" / (kKey + ".head"); };
  const std::string mismatch = "signature does not match log contents (file modified after finalize?)";
  const std::vector<Case> cases{
      {"the newest segment deleted", [&] { fs::remove(seg(2)); },
       {"@deleted"}, "Chain log: 1 segment(s) failed verification.",
       {"segment 2: CHAIN BROKEN - the sealed segment 2 the recorded chain head names was deleted, and this unsealed "
        "segment was started in its place."}},
      {"the newest segment and the recorded head deleted",
       [&] {
         fs::remove(seg(2));
         fs::remove(record());
       },
       {unanchored, "segment 1: VERIFIED"},
       "Chain log verified as far as its files go; no recorded chain head was found, so a log cut back cannot be "
       "ruled out.",
       {unanchored}},
      {"the footer's last comment line deleted",
       [&] {
         std::string b = slurp(seg(2));
         b.erase(b.rfind('\n', b.size() - 2) + 1);
         spit(seg(2), b);
       },
       {"segment 2: CHANGED AFTER SEAL - the footer is cut short after its SIGNATURE line: the signature holds over "
        "the signed bytes, but the file was truncated after finalize."},
       "Chain log: 1 segment(s) failed verification.", {}},
      {"the footer's first comment line deleted",
       [&] {
         std::string b = slurp(seg(2));
         const auto at = b.find("# To verify: ");
         b.erase(at, b.find('\n', at) + 1 - at);
         spit(seg(2), b);
       },
       {"segment 2: CHANGED AFTER SEAL - 1 line(s) of the footer after its SIGNATURE line were deleted: the "
        "signature holds over the signed bytes, but the footer is not as written."},
       "Chain log: 1 segment(s) failed verification.", {}},
      {"a byte of the sealed segment flipped",
       [&] {
         std::string b = slurp(seg(2));
         b[b.find("Quarterly") + 2] ^= 0x01;
         spit(seg(2), b);
       },
       {"segment 2: SIGNATURE INVALID - " + mismatch + ". It was altered after signing."},
       "Chain log: 1 segment(s) failed verification.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned n = 1; fs::exists(seg(n)); ++n) fs::remove(seg(n));
    std::error_code ec;
    fs::remove(record(), ec);
    run();
    run();
    ASSERT_TRUE(installation_chain_head(kKey).has_value());
    head_text = chain_head_text(*installation_chain_head(kKey));
    c.tamper();

    CustodyLog log(fmt::format("{:016x}", 0x900 + ++runs_), "examiner");
    const auto outcome = log.bind_evidence(kKey, "/cases/a.pst");
    ASSERT_TRUE(outcome.found_chain);
    const auto found = build_verify_report(*outcome.found_chain);
    EXPECT_EQ(found.status, c.status_at_open) << found.report;
    for (std::string line : c.at_open) {
      if (line == "@deleted") line = fmt::format(fmt::runtime(deleted_line), head_text);
      EXPECT_NE(found.report.find(line), std::string::npos) << line << "\n--\n" << found.report;
    }
    // One line for one fault, and a deletion is never called a replacement.
    std::size_t failure_lines = 0;
    for (const auto& l : lines_of(found.report))
      if (l.find("CHAIN BROKEN") != std::string::npos || l.find("INVALID") != std::string::npos ||
          l.find("DELETED") != std::string::npos || l.find("CHANGED AFTER SEAL") != std::string::npos)
        ++failure_lines;
    EXPECT_EQ(failure_lines, found.failures) << found.report;
    EXPECT_EQ(found.report.find("replaced or re-sealed"), std::string::npos) << found.report;
    EXPECT_NE(found.status, "Chain log verified.");

    log.log_event(kActionViewFolder, "Inbox", "messages=3");
    ChainCheckOptions options;
    options.writing_session = log.session_id();
    options.use_installation_head = true;
    const auto after = build_verify_report(verify_custody_chain(kKey, std::nullopt, std::nullopt, options));
    for (const auto& line : c.after_open)
      EXPECT_NE(after.report.find(line), std::string::npos) << line << "\n--\n" << after.report;
    EXPECT_EQ(after.report.find("replaced or re-sealed"), std::string::npos) << after.report;
    EXPECT_NE(after.status, "Chain log verified.");
  }
}

}  // namespace
}  // namespace halvoren::integrity
