// A sensitive-data scan over a writer-built PST read through the evidence
// source: verified matches only, in scan order with their origin; a
// message without a text body named and its attachments still scanned;
// the folder scope; a compile error before anything is read; the pacing of
// events; a cancelled scan ends without Done.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/sensitive_scan/catalogue.hpp"
#include "src/sensitive_scan/scan_job.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::sensitive_scan {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRules = R"(
rule SSN_US { strings: $ssn = /\b\d{3}-\d{2}-\d{4}\b/ condition: $ssn }
rule CreditCard_16Digit { strings: $visa = /\b4\d{3}[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b/ condition: $visa }
)";

writer::Bytes bytes_of(std::string_view s) { return writer::Bytes(s.begin(), s.end()); }

struct Scan {
  std::vector<YaraScanEvent> events;
  const YaraScanResults* done() const {
    if (events.empty()) return nullptr;
    const auto* d = std::get_if<YaraDone>(&events.back());
    return d ? &d->results : nullptr;
  }
  // "P0/3 B2 P3/3 D" for the events in order.
  std::string shape() const {
    std::string out;
    for (const auto& e : events) {
      if (!out.empty()) out += ' ';
      if (const auto* p = std::get_if<YaraProgress>(&e)) out += "P" + std::to_string(p->done) + "/" + std::to_string(p->total);
      else if (const auto* b = std::get_if<YaraBatch>(&e)) out += "B" + std::to_string(b->matches.size());
      else out += "D";
    }
    return out;
  }
};

class ScanJob : public ::testing::Test {
 protected:
  void SetUp() override {
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    auto other = fx.folder("Other");
    fx.message(inbox, {.subject = "valid ssn", .body_text = "ssn 123-45-6789 on file"});
    fx.message(inbox, {.subject = "invalid ssn", .body_text = "ssn 000-12-3456 on file"});
    fx.message(inbox, {.subject = "html only",
                       .attachments = {{.file_name = "note.txt", .data = bytes_of("ssn 123-45-6789")}},
                       .body_html = bytes_of("<p>card 4111 1111 1111 1111</p>")});
    fx.message(inbox, {.subject = "card in attachment", .body_text = "see attached",
                       .attachments = {{.file_name = "bad.txt", .data = bytes_of("4111 1111 1111 1112")},
                                       {.file_name = "card.txt", .data = bytes_of("4111-1111-1111-1111")},
                                       {.file_name = "empty.txt", .data = {}}}});
    fx.message(other, {.subject = "other", .body_text = "ssn 123-45-6789 and 4111 1111 1111 1111"});
    pst_ = tmp_.path() / "scan.pst";
    fx.save(pst_);
    context_.set_job_board(&board_);
    context_.open(pst_);
    evidence::testing_support::settle(context_);
    ASSERT_TRUE(context_.source_opener());
  }
  std::unique_ptr<evidence::EvidenceSource> source() {
    auto s = context_.source_opener()();
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }
  std::optional<std::size_t> folder_named(evidence::EvidenceSource& s, std::string_view name) {
    for (std::size_t i = 0; i < s.folders().size(); ++i)
      if (s.folders()[i].name == name) return i;
    return std::nullopt;
  }
  Scan run(SensitiveScanRequest request, MillisClock clock = [] { return std::int64_t{0}; },
           platform::CancelFlag cancel = {}) {
    Scan scan;
    auto s = source();
    if (s) run_sensitive_scan(*s, request, [&](YaraScanEvent e) { scan.events.push_back(std::move(e)); }, cancel, clock);
    return scan;
  }

  halvoren::testing::TempDir tmp_;
  fs::path pst_;
  shell::JobBoard board_;
  evidence::EvidenceContext context_;
};

std::vector<std::string> described(const std::vector<YaraMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.rule_id + " " + m.message + " @" + m.origin.value_or("body"));
  return out;
}

TEST_F(ScanJob, TheWholeEvidenceGivesOnlyVerifiedMatchesInScanOrder) {
  const Scan scan = run({kRules, std::nullopt});
  const YaraScanResults* r = scan.done();
  ASSERT_TRUE(r) << scan.shape();
  EXPECT_FALSE(r->error);
  EXPECT_EQ(r->messages_scanned, 5u);
  EXPECT_EQ(described(r->matches), (std::vector<std::string>{
                                       "SSN_US Inbox / valid ssn @body",
                                       "SSN_US Inbox / html only @note.txt",
                                       "CreditCard_16Digit Inbox / card in attachment @card.txt",
                                       "SSN_US Other / other @body",
                                       "CreditCard_16Digit Other / other @body",
                                   }));
  // The HTML body stored as bytes is no text: the message is named, its
  // attachment was still searched.
  EXPECT_EQ(r->unreadable, (std::vector<std::string>{"Inbox / html only"}));
  EXPECT_TRUE(r->skipped.empty());
  // Streamed batches add up to the final list; nothing moved in time, so
  // one batch at the last message.
  EXPECT_EQ(scan.shape(), "P0/5 B5 P5/5 D");
  for (const auto& m : r->matches) EXPECT_NE(m.node_id, 0u);
}

TEST_F(ScanJob, TheFolderScopeScansOnlyThatFoldersRowsLabelledBySubject) {
  auto s = source();
  ASSERT_TRUE(s);
  const auto other = folder_named(*s, "Other");
  ASSERT_TRUE(other);
  const Scan scan = run({kRules, *other});
  ASSERT_TRUE(scan.done());
  EXPECT_EQ(scan.done()->messages_scanned, 1u);
  EXPECT_EQ(described(scan.done()->matches),
            (std::vector<std::string>{"SSN_US other @body", "CreditCard_16Digit other @body"}));
}

TEST_F(ScanJob, ACompileErrorEndsTheScanBeforeAnythingIsListed) {
  const Scan scan = run({"rule Broken { condition: }", std::nullopt});
  EXPECT_EQ(scan.shape(), "D");
  ASSERT_TRUE(scan.done());
  ASSERT_TRUE(scan.done()->error);
  EXPECT_EQ(scan.done()->error->rfind("YARA compile error: ", 0), 0u);
  EXPECT_EQ(scan.done()->messages_scanned, 0u);
  EXPECT_TRUE(scan.done()->unreadable.empty());
}

TEST_F(ScanJob, EventsArePacedByTimeAndBatchSize) {
  // A clock that moves 200 ms a reading: every message with a verified
  // match sends its batch and progress at once; one without sends nothing.
  std::int64_t t = 0;
  const Scan scan = run({kRules, std::nullopt}, [&] { return t += 200; });
  EXPECT_EQ(scan.shape(), "P0/5 B1 P1/5 B1 P3/5 B1 P4/5 B2 P5/5 D");
  // An empty scope: one progress and Done.
  const Scan none = run({"rule Nothing { condition: false }", std::nullopt});
  EXPECT_EQ(none.shape(), "P0/5 P5/5 D");
}

TEST_F(ScanJob, ACancelledScanEndsWithoutDone) {
  platform::CancelFlag cancel;
  cancel.cancel();
  const Scan scan = run({kRules, std::nullopt}, [] { return std::int64_t{0}; }, cancel);
  EXPECT_FALSE(scan.done());
  for (const auto& e : scan.events) EXPECT_FALSE(std::holds_alternative<YaraDone>(e));
}

}  // namespace
}  // namespace halvoren::sensitive_scan

namespace halvoren::sensitive_scan {
namespace {

YaraScanResults drain_until_done(platform::Receiver<YaraScanEvent>& rx) {
  for (int i = 0; i < 60000; ++i) {
    auto r = rx.try_recv();
    if (r.has_value())
      if (auto* d = std::get_if<YaraDone>(&*r.value)) return d->results;
    if (r.closed()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no Done";
  return {};
}

TEST_F(ScanJob, AsAJobOfTheBoardItReadsThroughASourceOfItsOwn) {
  shell::JobBoard board;
  {
    auto [tx, rx] = platform::make_channel<YaraScanEvent>();
    int wakes = 0;
    start_sensitive_scan(board, 1, context_.source_opener(), {kRules, std::nullopt}, tx, [&] { ++wakes; });
    const YaraScanResults r = drain_until_done(rx);
    EXPECT_EQ(r.matches.size(), 5u);
    EXPECT_EQ(r.messages_scanned, 5u);
    EXPECT_GE(wakes, 2);
  }
  {
    // A source that does not open ends in Done with its words.
    auto [tx, rx] = platform::make_channel<YaraScanEvent>();
    evidence::SourceOpener failing = [] {
      return std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError>(
          std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::EvidenceChanged, {{"path", "scan.pst"}})));
    };
    start_sensitive_scan(board, 1, failing, {kRules, std::nullopt}, tx, {});
    const YaraScanResults r = drain_until_done(rx);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.error->empty());
    EXPECT_EQ(r.messages_scanned, 0u);
  }
}

// A real archive scanned whole with all 35 default rules: the rules in the
// form the engine indexes give exactly the results of the rules as written
// (every match in its order with its origin, and what was not searched).
TEST(SensitiveScanSample, BothRuleFormsGiveTheSameResultsOnARealArchive) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst/npm-pst-extractor/enron.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "enron.pst is not in the samples";
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  context.open(pst);
  evidence::testing_support::settle(context);
  ASSERT_TRUE(context.source_opener());
  auto scan = [&](RuleForm form) {
    YaraScanResults out;
    auto source = context.source_opener()();
    EXPECT_TRUE(source);
    if (!source) return out;
    SensitiveScanRequest request{std::string(kDefaultYaraRules), std::nullopt, form};
    run_sensitive_scan(
        **source, request,
        [&](YaraScanEvent e) {
          if (auto* d = std::get_if<YaraDone>(&e)) out = std::move(d->results);
        },
        platform::CancelFlag());
    return out;
  };
  const YaraScanResults fast = scan(RuleForm::Indexed);
  const YaraScanResults as_written = scan(RuleForm::AsWritten);
  EXPECT_FALSE(fast.error);
  EXPECT_GT(fast.messages_scanned, 0u);
  EXPECT_FALSE(fast.matches.empty());
  EXPECT_EQ(fast.matches, as_written.matches);
  EXPECT_EQ(fast.unreadable, as_written.unreadable);
  EXPECT_EQ(fast.skipped, as_written.skipped);
  EXPECT_EQ(fast.messages_scanned, as_written.messages_scanned);
  EXPECT_EQ(fast.bytes_scanned, as_written.bytes_scanned);
}

}  // namespace
}  // namespace halvoren::sensitive_scan
