// The threat scan's job on writer-built stores, through the evidence
// context's own sources: what each message and attachment gives, the saved
// scan shown again without opening the evidence, a fresh start, a cancelled
// run resumed without reopening what it had handled, the resume marker, and
// the drain's status lines.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/checkpoints/threat_checkpoint.hpp"
#include <fcntl.h>
#include "src/evidence/custody_sink.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/threats/core/resume_marker.hpp"
#include "src/features/threats/core/scan_job.hpp"
#include "src/features/threats/core/workspace_state.hpp"
#include "src/mail_headers/analysis.hpp"
#include "src/office_threat/analysis.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
using namespace halvoren::threats;
namespace fs = std::filesystem;
namespace fx = halvoren::office_threat::fixtures;

namespace {

// Copies every byte of the view, NULs included. A literal argument becomes a view through const
// char*, so its length ends at the first NUL; a std::string keeps its full length.
writer::Bytes bytes_of(std::string_view s) { return writer::Bytes(s.begin(), s.end()); }

const std::string kSpfFail =
    "Received: from mx.example.net (mx.example.net [192.0.2.7]) by mail.corp.example with ESMTP; "
    "Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Authentication-Results: mail.corp.example; spf=fail smtp.mailfrom=evil.example; dkim=none; dmarc=fail\r\n"
    "From: Boss <boss@evil.example>\r\n";
// Only a PDF in outline, with no cross-reference table. That is enough because the fake PDF check
// looks for the text "/JavaScript" and parses nothing.
const std::string kPdf = "%PDF-1.4\n1 0 obj << /OpenAction << /S /JavaScript /JS (app.alert(1)) >> >> endobj\n%%EOF\n";
// The \xc3\xa9 is "é" in UTF-8. The body is stored as bytes with no code page set, so a decoder
// that took them for a single-byte character set would turn them into two characters, and the
// byte-for-byte comparison with this constant would fail.
const std::string kHtml = "<html><body><p>caf\xc3\xa9</p><script>run()</script></body></html>";

// A body check and a PDF check that say what they were given.
struct FakeEngines {
  // Shared, because engines() hands out lambdas that are copied into requests. Each copy appends
  // to this one vector, so a test can read here what the scan passed to the body check.
  std::shared_ptr<std::vector<std::string>> bodies = std::make_shared<std::vector<std::string>>();
  ThreatEngines engines() const {
    ThreatEngines e;
    auto seen = bodies;
    // Gives one finding for any HTML, so the number of "Script block in HTML body" findings equals
    // the number of bodies the scan handed over.
    e.body = [seen](std::string_view html) {
      seen->emplace_back(html);
      return std::vector<ThreatFindingItem>{
          threat_findings::new_finding("Script block in HTML body", threat_findings::ThreatSeverity::Critical,
                                       "HTML body", "<script>", {"fixed line"})};
    };
    // Succeeds only when the bytes contain "/JavaScript". A wrong attachment, or a PDF cut before
    // that text, comes back as an error, and the finding the tests expect is then missing.
    e.pdf = [](std::span<const std::uint8_t> b) -> std::expected<std::vector<ThreatFindingItem>, std::string> {
      const std::string text(b.begin(), b.end());
      if (text.find("/JavaScript") == std::string::npos) return std::unexpected(std::string("not a PDF we read"));
      return std::vector<ThreatFindingItem>{threat_findings::new_finding(
          "PDF runs JavaScript on open", threat_findings::ThreatSeverity::Critical, "/OpenAction", "app.alert(1)", {})};
    };
    return e;
  }
};

// An archive of four fixed messages, opened through a real evidence context. Member order matters:
// `local` uses `dir`, and the context holds a pointer to `board`, so the board must be built
// before the context and destroyed after it. The temporary directory goes last of all.
struct Sampler {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "appdata").string()};
  fs::path pst;
  shell::JobBoard board;
  evidence::EvidenceContext context;
  // The ZIP and the .doc stay as members so that a test can run the content analysis on the same
  // bytes that went into the archive and compare its findings with the scan's.
  fx::Blob zip = fx::zip_of({{"invoice.pdf.exe", fx::blob("MZ\x90\x00 not really a program")}});
  fx::Blob doc = fx::ole_of({{"Macros/", {}}, {"WordDocument", fx::blob("Sub AutoOpen()")}});

  // `extra` adds bare messages to the sub-folder on top of the four fixed ones, so Sampler(996)
  // holds 1,000. The four attachments sit on one message: a ZIP, a PDF and a .doc that have a
  // check, and a text file that has none.
  explicit Sampler(std::size_t extra = 0) {
    context.set_job_board(&board);
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    const auto sub = store.folder("Archive", inbox);
    store.message(inbox, {.subject = "spf fail", .sender_name = "Boss", .sender_email = "boss@evil.example",
                          .body_text = "pay now", .transport_headers = kSpfFail});
    store.message(inbox, {.subject = "html only", .body_html = bytes_of(kHtml)});
    writer::MessageSpec att{.subject = "attachments", .body_text = "see attached"};
    att.attachments = {{"invoice.zip", writer::Bytes(zip.begin(), zip.end()), {}, nullptr},
                       {"statement.pdf", bytes_of(kPdf), {}, nullptr},
                       {"macro.doc", writer::Bytes(doc.begin(), doc.end()), {}, nullptr},
                       {"notes.txt", bytes_of("just words"), {}, nullptr}};
    store.message(inbox, att);
    store.message(sub, {.subject = "plain", .body_text = "nothing here"});
    for (std::size_t i = 0; i < extra; ++i) store.message(sub, {.subject = "bulk " + std::to_string(i)});
    pst = dir.path() / "sampler.pst";
    store.save(pst);
    context.open(pst);
    evidence::testing_support::settle(context);
  }

  // Builds a request for the whole archive. `fresh` keeps its default, so a second request on the
  // same Sampler may be answered from the saved scan; a test that needs a real second scan must
  // set it. When no worker handle is given, evidence_fd also keeps its default.
  ThreatScanRequest request(const ThreatEngines& engines) {
    ThreatScanRequest rq;
    rq.scope = ScanScope::WholeArchive;
    rq.opener = context.source_opener();
    auto fd = context.worker_handle();
    if (fd) rq.evidence_fd = *fd;
    rq.evidence_path = pst;
    rq.engines = engines;
    return rq;
  }
};

// Holds a scan's events in the order they were sent. The pointers it returns point into `events`,
// so they are valid only while the ScanRun lives and its vector is left unchanged.
struct ScanRun {
  std::vector<ThreatScanEvent> events;
  template <class T>
  const T* last() const {
    // Searches from the back, so for a type sent many times, such as ScanProgress, the result is
    // the final state. Null means that no such event was sent, which the tests use to show that a
    // scan did not finish or was not restored.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (const T* v = std::get_if<T>(&*it)) return v;
    return nullptr;
  }
  // The first progress event shows where a run started: 0 or more messages already done.
  // last<ScanProgress>() could not tell a resumed scan from a new one, as both end at the total.
  const ScanProgress* first_progress() const {
    for (const auto& e : events)
      if (const auto* p = std::get_if<ScanProgress>(&e)) return p;
    return nullptr;
  }
};

// The callback writes to the local `r` by reference, so this relies on run_threat_scan sending its
// last event before it returns. The default flag is one nobody else holds, so such a run is not
// cancelled.
ScanRun run(const ThreatScanRequest& rq, const platform::CancelFlag& cancel = {}) {
  ScanRun r;
  run_threat_scan(rq, [&](ThreatScanEvent e) { r.events.push_back(std::move(e)); }, cancel);
  return r;
}

// A multiset, so the order of findings does not matter but a finding reported twice does. Message
// labels, severities and details are left out of the comparison.
std::multiset<std::pair<std::string, std::string>> file_titles(const ThreatScanResults& r) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& f : r.findings) out.insert({f.filename, f.item.title});
  return out;
}

// A source that counts the messages it opens and can cancel the scan when
// pass 2 reaches a given message.
class CountingSource final : public evidence::EvidenceSource {
 public:
  // `inner` has been moved from by the time folders_ is set, so the folders are read through
  // inner_. That works because inner_ is declared before folders_, and members are initialised in
  // the order of declaration. `opens` is held by reference and must outlive the source.
  CountingSource(std::unique_ptr<evidence::EvidenceSource> inner, std::map<std::uint64_t, int>& opens,
                 std::function<void(std::uint64_t)> on_open, std::optional<std::string> inbox_mark)
      : inner_(std::move(inner)), opens_(opens), on_open_(std::move(on_open)), folders_(inner_->folders()) {
    // The mark goes on this object's own copy of the folder list, which folders() returns in place
    // of the inner source's. The scan then sees Inbox as not fully read although its messages
    // still open normally.
    for (auto& f : folders_)
      if (f.name == "Inbox" && inbox_mark) f.not_read = inbox_mark;
  }
  evidence::SourceKind kind() const override { return inner_->kind(); }
  const evidence::SourceTop& top_folder() const override { return inner_->top_folder(); }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t f) override { return inner_->rows(f); }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t id) override {
    note(id);
    return inner_->open_message(id);
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message_listing(std::uint64_t id) override {
    note(id);
    return inner_->open_message_listing(id);
  }
  // Attachments are passed on without being counted, so the map holds message opens only.
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t m,
                                                                                     std::size_t i) override {
    return inner_->open_attachment(m, i);
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t m,
                                                                                          std::size_t i) override {
    return inner_->open_attached_message(m, i);
  }

 private:
  // Runs before the inner source is asked, so an open that fails is counted too, and a cancel made
  // in on_open is already set while that message is being opened. The callback may be empty, and
  // calling an empty std::function would throw.
  void note(std::uint64_t id) {
    ++opens_[id];
    if (on_open_) on_open_(id);
  }
  std::unique_ptr<evidence::EvidenceSource> inner_;
  std::map<std::uint64_t, int>& opens_;
  std::function<void(std::uint64_t)> on_open_;
  std::vector<evidence::SourceFolder> folders_;
};

}  // namespace

TEST(ThreatScanJob, EveryMessageAndAttachmentOfTheArchiveGoesToItsCheck) {
  Sampler s;
  FakeEngines fake;
  const ScanRun r = run(s.request(fake.engines()));
  const auto* done = r.last<ScanDone>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(r.last<ScanProgress>()->done, 4u);
  EXPECT_EQ(r.last<ScanProgress>()->total, 4u);
  const ThreatScanResults& res = done->results;

  // The header findings are the header analysis's own, under "(message)".
  std::vector<std::string> header_titles, spf_titles;
  // A label is the folder name, " / " and the subject. A finding about the message itself carries
  // "(message)" in place of a file name and has no attachment id.
  for (const auto& f : res.findings)
    if (f.message_label == "Inbox / spf fail") {
      EXPECT_EQ(f.filename, "(message)");
      EXPECT_FALSE(f.attachment_id.has_value());
      spf_titles.push_back(f.item.title);
    }
  EXPECT_FALSE(spf_titles.empty());

  // The HTML body stored as bytes is decoded and scanned.
  ASSERT_EQ(fake.bodies->size(), 1u);
  EXPECT_EQ(fake.bodies->front(), kHtml);
  EXPECT_EQ(file_titles(res).count({"(message)", "Script block in HTML body"}), 1u);

  // Attachments by their route: the ZIP and the .doc to the content
  // analysis, the PDF to the PDF scan; the text file to none, and so said
  // to be not examined.
  const auto zip = office_threat::analyse_attachment_bytes("invoice.zip", s.zip);
  const auto doc = office_threat::analyse_attachment_bytes("macro.doc", s.doc);
  ASSERT_TRUE(zip.examined);
  ASSERT_TRUE(doc.examined);
  // Three of the four attachments have a check: invoice.zip, macro.doc and statement.pdf.
  // notes.txt is the one skip below, so 3 + 1 accounts for all four.
  EXPECT_EQ(res.examined, 3u);
  // The expected titles come from running the analysis directly, not from fixed text. New wording
  // or new checks there leave this test passing; a finding that the scan drops, repeats or puts
  // under another file name does not.
  std::multiset<std::pair<std::string, std::string>> want;
  for (const auto& f : zip.findings) want.insert({"invoice.zip", f.title});
  for (const auto& f : doc.findings) want.insert({"macro.doc", f.title});
  want.insert({"statement.pdf", "PDF runs JavaScript on open"});
  std::multiset<std::pair<std::string, std::string>> got;
  for (const auto& f : res.findings)
    if (f.message_label == "Inbox / attachments") {
      got.insert({f.filename, f.item.title});
      EXPECT_TRUE(f.attachment_id.has_value());
    }
  EXPECT_EQ(got, want);
  ASSERT_EQ(res.skips.size(), 1u);
  EXPECT_EQ(res.skips[0].filename, "notes.txt");
  EXPECT_EQ(res.skips[0].reason, "no check for this kind");
  EXPECT_TRUE(res.skips[0].attachment_id.has_value());
  EXPECT_EQ(res.partly_examined, 0u);
  EXPECT_EQ(threat_findings::attachments_not_examined(res), 1u);
}

TEST(ThreatScanJob, CompleteScanComesBackWithoutOpeningAndFreshScansAgain) {
  Sampler s;
  FakeEngines fake;
  const ScanRun first = run(s.request(fake.engines()));
  ASSERT_NE(first.last<ScanDone>(), nullptr);

  ThreatScanRequest again = s.request(fake.engines());
  int opened = 0;
  // The capture copies the old opener before the assignment replaces it, so the wrapper calls the
  // original and not itself. Each call adds one to `opened`, which shows whether the evidence was
  // opened.
  again.opener = [&opened, inner = again.opener]() {
    ++opened;
    return inner();
  };
  const ScanRun second = run(again);
  const auto* restored = second.last<ScanRestored>();
  ASSERT_NE(restored, nullptr);
  // A restored scan sends a single event: no progress and no ScanDone.
  EXPECT_EQ(second.events.size(), 1u);
  EXPECT_EQ(opened, 0);
  EXPECT_GT(restored->completed_at_ms, 0u);
  EXPECT_EQ(file_titles(restored->results), file_titles(first.last<ScanDone>()->results));
  EXPECT_EQ(restored->results.examined, 3u);

  ThreatScanRequest fresh = s.request(fake.engines());
  fresh.fresh = true;
  // Reuses the counting opener, so `opened` goes from 0 to 1: asking for a fresh scan passes over
  // the complete saved one and opens the evidence once.
  fresh.opener = again.opener;
  const ScanRun third = run(fresh);
  EXPECT_NE(third.last<ScanDone>(), nullptr);
  EXPECT_EQ(third.last<ScanRestored>(), nullptr);
  EXPECT_EQ(opened, 1);
}

// A saved scan cut short is not used: the job says why, scans again and
// records the refusal; a whole one shown again is recorded as reused. The
// status line says the saved scan could not be read.
TEST(ThreatScanJob, ACutSavedScanIsRefusedAndSaidAndAReusedOneRecorded) {
  Sampler s;
  halvoren::testing::ScopedEnv roaming{"APPDATA", (s.dir.path() / "roaming").string()};
  FakeEngines fake;
  ASSERT_NE(run(s.request(fake.engines())).last<ScanDone>(), nullptr);
  const auto sha = integrity::sha256_file_hex(s.pst);
  ASSERT_TRUE(sha);
  evidence::CustodySink sink("00000000000000aa", "examiner");
  // Bound under generation 1, the same number the requests below carry, and to the hash under
  // which the log segments are looked up later.
  sink.bind(1, *sha, s.pst.string());
  auto with_custody = [&] {
    ThreatScanRequest rq = s.request(fake.engines());
    rq.custody = &sink;
    rq.generation = 1;
    rq.custody_target = "sampler.pst";
    return rq;
  };
  auto fd = ::open(s.pst.c_str(), O_RDONLY);
  auto fp = checkpoints::evidence_fingerprint(fd);
  ::close(fd);
  ASSERT_TRUE(fp);
  const auto path = checkpoints::threat_checkpoint_path(*fp);
  ASSERT_TRUE(path && fs::exists(*path));
  // Half the file is cut away and the rest stays in place, so the job finds a saved scan that it
  // cannot read, which is a different case from finding none.
  fs::resize_file(*path, fs::file_size(*path) / 2);

  const ScanRun cut = run(with_custody());
  const auto* refused = cut.last<ScanCheckpointRefused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->reason.empty());
  EXPECT_NE(cut.last<ScanDone>(), nullptr);
  EXPECT_EQ(cut.last<ScanRestored>(), nullptr);
  // The run above refused the cut file, scanned again and saved a whole result. This run therefore
  // restores, which puts the refusal and the reuse into one log.
  const ScanRun whole = run(with_custody());
  EXPECT_NE(whole.last<ScanRestored>(), nullptr);
  // Must come before the segments are read, or entries still waiting in the sink could be absent
  // from the text searched below.
  sink.flush();
  std::string log;
  for (const auto& seg : integrity::custody_segment_paths(*sha)) {
    std::ifstream in(seg, std::ios::binary);
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("\tTHREAT_CHECKPOINT_REFUSED\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tsampler.pst\treason=" + refused->reason + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tTHREAT_SCAN_REUSED\t"), std::string::npos) << log;

  ThreatWorkspaceState st;
  auto [tx, rx] = platform::make_channel<platform::JobEvent<ThreatScanEvent>>();
  // Sends copies, because `refused` points into cut.events and its reason is still needed for the
  // status line below.
  for (const auto& e : cut.events) tx.send(platform::JobEvent<ThreatScanEvent>{e});
  st.events.emplace(std::move(rx));
  st.threat_scan_running = true;
  const auto status = drain_threat_events(st, nullptr, 1);
  ASSERT_TRUE(status);
  // The refusal arrives before ScanDone, and the drain keeps it: one status line gives the reason
  // first and then the result of the new scan.
  EXPECT_TRUE(status->text().starts_with("The saved scan could not be read (" + refused->reason + "); scanning again. "
                                         "Threat scan: "))
      << status->text();
}

TEST(ThreatScanJob, CancelledRunResumesWhereItStoppedWithoutReopeningOrDuplicateFolderSkips) {
  Sampler s(996);  // 1,000 messages
  FakeEngines fake;
  std::map<std::uint64_t, int> opens;
  platform::CancelFlag cancel;
  int pass2 = 0;
  // Wraps the Sampler's opener so that each opened source counts into the same `opens` map. Inbox
  // is marked as not fully read in both runs, which gives each run cause to record a folder skip.
  auto request = [&](std::function<void(std::uint64_t)> on_open) {
    ThreatScanRequest rq = s.request(fake.engines());
    rq.opener = [&opens, on_open, inner = rq.opener]()
        -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
      auto src = inner();
      if (!src) return std::unexpected(src.error());
      return std::make_unique<CountingSource>(std::move(*src), opens, on_open, "sub-folder table not read");
    };
    return rq;
  };
  // The 301st message is opened and the flag set: 300 are done.
  const ScanRun cut = run(request([&](std::uint64_t) {
                        if (++pass2 == 301) cancel.cancel();
                      }),
                      cancel);
  EXPECT_EQ(cut.last<ScanDone>(), nullptr);
  // Read back from disk: the cancelled run must have left an incomplete checkpoint that lists only
  // the messages it finished. The one being opened when the flag was set is not among them, so it
  // is scanned on resume.
  auto saved = checkpoints::load_threat_checkpoint(s.pst);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->complete);
  EXPECT_EQ(saved->done_nodes.size(), 300u);

  const std::set<std::uint32_t> handled(saved->done_nodes.begin(), saved->done_nodes.end());
  // Both runs count into this map. Without the clear, the first run's opens would remain and the
  // check that no handled message is reopened would fail.
  opens.clear();
  const ScanRun resumed = run(request({}));
  const auto* p = resumed.first_progress();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->done, 300u);
  EXPECT_EQ(p->total, 1000u);
  // 300 handled messages must be absent from the map and 1,000 - 300 = 700 distinct ids present,
  // so nothing is read again and nothing is left out.
  for (std::uint32_t id : handled) EXPECT_EQ(opens.count(id), 0u) << id;
  EXPECT_EQ(opens.size(), 700u);
  const auto* done = resumed.last<ScanDone>();
  ASSERT_NE(done, nullptr);
  std::size_t folder_skips = 0;
  for (const auto& k : done->results.skips) folder_skips += k.filename == "(entire folder)";
  // Both runs met the marked Inbox. Were the saved folder skip kept beside the new one, this would
  // be 2.
  EXPECT_EQ(folder_skips, 1u);
  // Covers the whole archive, whichever of the two runs read the attachments.
  EXPECT_EQ(done->results.examined, 3u);
}

TEST(ThreatScanJob, AnAttachmentTheLastScanStoppedInIsPassedOverAndTheMarkerEmptied) {
  Sampler s;
  FakeEngines fake;
  // Which attachment id the PDF has: read it from a first scan.
  const ScanRun first = run(s.request(fake.engines()));
  std::optional<std::uint32_t> pdf_id;
  std::uint32_t node = 0;
  // The comma joins both assignments into the one statement under the `if`, so the message's node
  // id is taken only together with the PDF's attachment id.
  for (const auto& f : first.last<ScanDone>()->results.findings)
    if (f.filename == "statement.pdf") pdf_id = f.attachment_id, node = f.node_id;
  ASSERT_TRUE(pdf_id);

  auto fd = s.context.worker_handle();
  ASSERT_TRUE(fd);
  auto fp = checkpoints::evidence_fingerprint(*fd);
  ::close(*fd);
  ASSERT_TRUE(fp);
  // The marker's path comes from the evidence fingerprint, so it must be worked out from the same
  // file the job reads. The stream that writes the two ids is a temporary, so the file is flushed
  // and closed before the scan starts.
  auto path = resume_marker_path(checkpoints::cache_file_key(*fp));
  ASSERT_TRUE(path);
  { std::ofstream(*path) << node << " " << *pdf_id; }
  ThreatScanRequest rq = s.request(fake.engines());
  // The first scan finished and was saved. Without this the job could return that result and never
  // reach the attachment named by the marker.
  rq.fresh = true;
  const ScanRun r = run(rq);
  const auto* done = r.last<ScanDone>();
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(done->results.skips.size(), 2u);
  EXPECT_EQ(done->results.skips[0].filename, "statement.pdf");
  EXPECT_EQ(done->results.skips[0].reason, "not scanned: the previous scan stopped while reading it");
  EXPECT_EQ(done->results.skips[1].filename, "notes.txt");
  // The ZIP and the .doc: passing over one attachment does not stop the scan from reading those
  // after it.
  EXPECT_EQ(done->results.examined, 2u);
  // Emptied, not deleted: file_size throws if the file is gone. Empty text parses to no marker, so
  // the next scan passes over nothing.
  EXPECT_EQ(fs::file_size(*path), 0u);
}

TEST(ThreatScanJob, WithoutPdfChecksAPdfIsRecordedAsNotScanned) {
  Sampler s;
  // Empty engines: neither a body check nor a PDF check. The PDF moves from the examined count to
  // the skips, so 3 becomes 2 and its absence is stated.
  const ScanRun r = run(s.request(ThreatEngines{}));
  const auto* done = r.last<ScanDone>();
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(done->results.skips.size(), 2u);
  EXPECT_EQ(done->results.skips[0].filename, "statement.pdf");
  EXPECT_EQ(done->results.skips[0].reason, "not scanned: this program has no PDF checks");
  EXPECT_EQ(done->results.skips[1].filename, "notes.txt");
  EXPECT_EQ(done->results.examined, 2u);
}

TEST(ThreatScanJob, ResumeMarkerText) {
  // Exactly two unsigned 32-bit numbers are accepted. 4294967295 is the largest that fits and
  // 4294967296 is one too many; a minus sign, a missing second number or a third one gives no
  // marker, so damaged text cannot name a wrong attachment.
  const struct {
    std::string_view text;
    std::optional<MarkedAttachment> want;
  } cases[] = {
      {"12 34", MarkedAttachment{12, 34}},
      {"4294967295 0", MarkedAttachment{4294967295u, 0}},
      {"", std::nullopt},
      {"12", std::nullopt},
      {"12 ", std::nullopt},
      {"12 x", std::nullopt},
      {"-1 2", std::nullopt},
      {"4294967296 1", std::nullopt},
      {"1 2 3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resume_marker(c.text), c.want) << c.text;
}

TEST(ThreatScanJob, FolderSkipsOfAnEarlierRunGo) {
  // The file name must match "(entire folder)" exactly. The third entry has a trailing space, so
  // it stays with the ordinary attachment skip; the other two go, and the order of those kept does
  // not change.
  std::vector<ScanSkip> skips{{"Inbox", 0, "(entire folder)", "a", {}},
                              {"Inbox / x", 5, "a.zip", "b", 1},
                              {"Sent", 0, "(entire folder) ", "c", {}},
                              {"Sent", 0, "(entire folder)", "d", {}}};
  drop_folder_skips(skips);
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips[0].reason, "b");
  EXPECT_EQ(skips[1].reason, "c");
}

TEST(ThreatScanJob, HtmlBodyText) {
  // 0xE9 is "é" in windows-1252 but is not valid UTF-8 before '<'. With code page 1252 it must
  // come out as C3 A9; the UTF-8 bytes with no code page must pass through unchanged. A message
  // with only a plain body gives an empty string.
  const std::vector<std::uint8_t> latin1{'<', 'p', '>', 0xE9, '<', '/', 'p', '>'};
  const std::vector<std::uint8_t> utf8{'<', 'p', '>', 0xC3, 0xA9, '<', '/', 'p', '>'};
  const struct {
    std::string name;
    bodies::MessagePropertyTable props;
    std::string want;
  } cases[] = {
      {"text", bodies::MessagePropertyTable().set_text(mapi::prop::kHtml, "<b>x</b>"), "<b>x</b>"},
      {"bytes, no code page", bodies::MessagePropertyTable().set_bytes(mapi::prop::kHtml, utf8), "<p>\xc3\xa9</p>"},
      {"bytes, windows-1252",
       bodies::MessagePropertyTable().set_bytes(mapi::prop::kHtml, latin1).set_integer32(mapi::prop::kInternetCodepage,
                                                                                          1252),
       "<p>\xc3\xa9</p>"},
      {"none", bodies::MessagePropertyTable().set_text(mapi::prop::kBody, "plain"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_body_text(c.props), c.want) << c.name;
}

TEST(ThreatScanDrain, EventsBecomeResultsAndStatusLines) {
  auto status_of = [](std::vector<platform::JobEvent<ThreatScanEvent>> events, bool close,
                      ThreatWorkspaceState& s) -> std::optional<std::string> {
    auto [tx, rx] = platform::make_channel<platform::JobEvent<ThreatScanEvent>>();
    for (auto& e : events) tx.send(std::move(e));
    // Moving the sender into this block destroys it at the closing brace, so the drain meets a
    // closed channel after the last event. With `close` false the sender lives until the lambda
    // returns, and the channel is still open while it is drained.
    if (close) {
      auto drop = std::move(tx);
    }
    s.events.emplace(std::move(rx));
    s.threat_scan_running = true;
    auto t = drain_threat_events(s, nullptr, 1234);
    if (!t) return std::nullopt;
    return t->text();
  };
  // The Info finding is put in first and the Critical one second, so finding a.pdf at the front
  // after the drain shows that the results were reordered.
  ThreatScanResults r;
  r.examined = 2;
  r.findings.push_back({"m", 1, "b.pdf", threat_findings::new_finding("x", threat_findings::ThreatSeverity::Info, "", "", {}), {}});
  r.findings.push_back({"m", 1, "a.pdf", threat_findings::new_finding("y", threat_findings::ThreatSeverity::Critical, "", "", {}), {}});
  r.skips.push_back({"m", 1, "c.zip", "why", {}});
  {
    ThreatWorkspaceState s;
    EXPECT_EQ(status_of({ThreatScanEvent{ScanProgress{3, 10}}}, false, s), std::nullopt);
    EXPECT_TRUE(s.threat_scan_running);
    EXPECT_EQ(s.threat_progress.done, 3u);
    EXPECT_EQ(s.threat_progress.total, 10u);
  }
  {
    ThreatWorkspaceState s;
    s.selected_finding = 4;
    EXPECT_EQ(status_of({ThreatScanEvent{ScanProgress{1, 1}}, ThreatScanEvent{ScanDone{r}}}, true, s),
              "Threat scan: 2 item(s) examined \xc2\xb7 1 critical, 0 warning, 1 info \xc2\xb7 1 NOT EXAMINED (see below "
              "- these are not clean results)");
    EXPECT_FALSE(s.threat_scan_running);
    EXPECT_FALSE(s.events);
    EXPECT_FALSE(s.selected_finding);
    // A finished scan is stamped with the time passed to the drain, 1234. The restored one below
    // keeps its own completion time, 99.
    EXPECT_EQ(s.saved_scan_ms, 1234u);
    ASSERT_TRUE(s.threat_results);
    EXPECT_EQ(s.threat_results->findings[0].filename, "a.pdf");
  }
  {
    ThreatWorkspaceState s;
    EXPECT_EQ(status_of({ThreatScanEvent{ScanRestored{r, 99}}}, true, s).value_or("").substr(0, 13), "Threat scan: ");
    EXPECT_EQ(s.saved_scan_ms, 99u);
    EXPECT_TRUE(s.threat_window_open);
  }
  {
    ThreatWorkspaceState s;
    // The channel closes after a progress event, with no result and no failure. The drain must
    // report that as a failed scan, or a worker that died would look like one still running.
    EXPECT_EQ(status_of({ThreatScanEvent{ScanProgress{1, 4}}}, true, s),
              "Threat scan failed: The scan worker stopped before completing. Coverage is incomplete.");
    EXPECT_FALSE(s.threat_scan_running);
    EXPECT_EQ(s.threat_scan_error, "The scan worker stopped before completing. Coverage is incomplete.");
  }
  {
    ThreatWorkspaceState s;
    EXPECT_EQ(status_of({ThreatScanEvent{ScanFailed{"open archive: broken"}}}, true, s),
              "Threat scan failed: open archive: broken");
  }
}

TEST(ThreatScanJob, AnAttachmentAboveTheScanLimitIsCountedNotHeldAndRecorded) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "appdata").string()};
  const fs::path pst = dir.path() / "big.pst";
  const std::uint64_t big = kAttachmentScanLimit + 1;
  {
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    writer::MessageSpec m{.subject = "large"};
    // The source function is copied along with the attachment spec, and all copies must draw on
    // one remaining count, so it is held by a shared pointer. It can be used up only once.
    auto left = std::make_shared<std::uint64_t>(big);
    writer::AttachmentSpec a{.file_name = "huge.zip"};
    a.source = [left]() -> writer::IoResult<writer::Bytes> {
      // Hands out at most 1 MiB a call and an empty block at the end. For the 64 MiB limit plus
      // one byte that is 64 full blocks, one of a single byte, then the empty one, so the fixture
      // never holds the whole attachment.
      const std::uint64_t n = std::min<std::uint64_t>(*left, 1u << 20);
      *left -= n;
      return writer::Bytes(n, 0x50);
    };
    // Placed after the large one to show that the scan goes on to the next attachment.
    const fx::Blob small = fx::zip_of({{"a.txt", fx::blob("x")}});
    m.attachments = {a, {"small.zip", writer::Bytes(small.begin(), small.end()), {}, nullptr}};
    store.message(inbox, m);
    store.save(pst);
  }
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  context.open(pst);
  evidence::testing_support::settle(context);
  ThreatScanRequest rq;
  rq.opener = context.source_opener();
  rq.evidence_path = pst;
  const ScanRun r = run(rq);
  const auto* done = r.last<ScanDone>();
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(done->results.skips.size(), 1u);
  EXPECT_EQ(done->results.skips[0].filename, "huge.zip");
  EXPECT_EQ(done->results.skips[0].reason,
            "not scanned: the attachment is " + std::to_string(big) + " bytes, above the 64 MiB scan limit");
  EXPECT_EQ(done->results.examined, 1u);  // the small one
}

TEST(ThreatScanState, OtherEvidenceResetsTheScanButKeepsTheExaminersChoices) {
  ThreatWorkspaceState s;
  auto results = std::make_shared<ThreatScanResults>();
  s.threat_results = results;
  s.threat_window_open = s.threat_scan_running = s.threat_export_requested = true;
  s.threat_scan_error = "x";
  s.selected_finding = s.context_loaded_for = 2;
  s.message_context.emplace();
  s.finding_list = {3, 1, {FindingMarkKey{"a.pdf", 7, "t", std::nullopt}}};
  s.finding_filter = "pdf";
  s.show_informational = true;
  s.finding_sort = FindingSortColumn::Filename;
  s.finding_sort_ascending = false;
  s.saved_scan_ms = 5;
  auto [tx, rx] = platform::make_channel<platform::JobEvent<ThreatScanEvent>>();
  s.events.emplace(std::move(rx));
  platform::CancelFlag cancel;
  // Copies of a CancelFlag share one state, so the local `cancel` can show that the reset
  // cancelled the running scan.
  s.cancel = cancel;
  reset_archive_state(s);
  EXPECT_TRUE(cancel.cancelled());
  EXPECT_FALSE(s.events || s.threat_results || s.threat_scan_error || s.selected_finding || s.context_loaded_for ||
               s.message_context);
  EXPECT_FALSE(s.threat_window_open || s.threat_scan_running || s.threat_export_requested);
  EXPECT_TRUE(s.finding_list.marks.empty());
  EXPECT_EQ(s.saved_scan_ms, 0u);
  // Other evidence clears the marks but leaves the cursor; clear_for_new_scan below clears both,
  // and the anchor too.
  EXPECT_EQ(s.finding_list.cursor, 3u);
  EXPECT_EQ(s.finding_filter, "pdf");
  EXPECT_TRUE(s.show_informational);
  EXPECT_EQ(s.finding_sort, FindingSortColumn::Filename);
  EXPECT_FALSE(s.finding_sort_ascending);

  // A new scan clears the selection, cursor, anchor and marks, not the
  // choices.
  s.finding_list = {3, 1, {FindingMarkKey{"a.pdf", 7, "t", std::nullopt}}};
  s.selected_finding = 1;
  clear_for_new_scan(s);
  EXPECT_FALSE(s.finding_list.cursor || s.finding_list.anchor || s.selected_finding);
  EXPECT_TRUE(s.finding_list.marks.empty());
  EXPECT_EQ(s.finding_filter, "pdf");
}

TEST(ThreatScanState, TwoSameNamedAttachmentsOfOneMessageAreMarkedApart) {
  // Everything but the attachment id is the same, so the id alone must tell two keys apart. Two
  // findings without an id compare equal.
  const auto f = [](std::optional<std::uint32_t> id) {
    return ScanFinding{"m", 4, "a.pdf", threat_findings::new_finding("t", threat_findings::ThreatSeverity::Info, "", "", {}), id};
  };
  EXPECT_NE(mark_key_of(f(1)), mark_key_of(f(2)));
  EXPECT_EQ(mark_key_of(f(std::nullopt)), mark_key_of(f(std::nullopt)));
}

// A direction mark in an attachment's name is a finding of its own, the
// name shown with the mark as "·"; a plain name gives none.
TEST(ThreatScanJob, AHiddenCharacterInAnAttachmentNameIsAFinding) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "appdata").string()};
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  const std::string disguised = "invoice\u202Efdp.exe";
  writer::MessageSpec m{.subject = "disguised", .body_text = "see attached"};
  m.attachments = {{disguised, bytes_of("MZ\x90\x00 not really a program"), {}, nullptr},
                   {"plain.txt", bytes_of("words"), {}, nullptr}};
  store.message(inbox, m);
  const fs::path pst = dir.path() / "bidi.pst";
  store.save(pst);
  context.open(pst);
  evidence::testing_support::settle(context);
  ThreatScanRequest rq;
  rq.scope = ScanScope::WholeArchive;
  rq.opener = context.source_opener();
  rq.evidence_path = pst;
  const ScanRun r = run(rq);
  const auto* done = r.last<ScanDone>();
  ASSERT_NE(done, nullptr);
  std::size_t hidden = 0;
  for (const auto& f : done->results.findings) {
    // The program may earn findings of other kinds, so only this title is counted.
    if (f.item.title != "Hidden characters in an attachment name") continue;
    ++hidden;
    // The finding keeps the raw name, mark included, so that it still matches the attachment; only
    // the detail text shows the replacement.
    EXPECT_EQ(f.filename, disguised);
    EXPECT_NE(f.item.detail.find("\"invoice\u00B7fdp.exe\""), std::string::npos) << f.item.detail;
  }
  EXPECT_EQ(hidden, 1u);
}
