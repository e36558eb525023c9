// Every readable PST of the shared samples, and the newer-layout OSTs,
// exported through the job as MBOX, PST and EML, and read back by the
// peers: Python's mailbox and email for the MBOX and EML files (each member's hash is its report
// line), readpst for the new PST (the same messages, subjects and
// attachment names, sizes and SHA-256 as the MBOX carries). The evidence
// stays unchanged. Skipped when the samples are absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/export/message_stream.hpp"
#include "src/export/tests/export_test_support.hpp"
#include "src/evidence/message/loading.hpp"
#include "lib/integrity/hashing.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using namespace exports::testing;

// One line per message: subject, then its non-message attachments as
// name:size:sha256 sorted; for an MBOX (argv[1] = "mbox") also the SHA-256
// of the member unquoted by one ">"; EML files otherwise.
constexpr const char* kDescribe = R"PY(
import email, hashlib, mailbox, os, re, sys
from email import policy
def describe(raw):
    m = email.message_from_bytes(raw, policy=policy.default)
    atts = []
    for p in m.walk():
        if p.get_content_maintype() == 'multipart' or p.get_content_type() == 'message/rfc822':
            continue
        if p.get_content_disposition() != 'attachment':
            continue
        data = p.get_payload(decode=True) or b''
        # readpst writes a plain filename="..." beside a filename*= whose
        # value it leaves unencoded (apostrophes, parentheses); the quoted
        # one is what it stored.
        raw = ''.join(v for k, v in p.raw_items() if k.lower() == 'content-disposition')
        quoted = re.search(r'filename="([^"]*)"', raw)
        name = quoted.group(1) if quoted else p.get_filename()
        atts.append('%s:%d:%s' % (name, len(data), hashlib.sha256(data).hexdigest()))
    return '%s\t%s' % (str(m['subject'] or '').replace('\r', ' ').replace('\n', ' '), '|'.join(sorted(atts)))
if sys.argv[1] == 'mbox':
    box = mailbox.mbox(sys.argv[2], create=False)
    for key in box.keys():
        raw = box.get_bytes(key)
        if b'X-Halvoren-Stub:' in raw.split(b'\r\n\r\n', 1)[0]:
            print('STUB')
            continue
        canon = re.sub(rb'(?m)^>(>*From )', rb'\1', raw)
        print(hashlib.sha256(canon).hexdigest() + '\t' + describe(canon))
else:
    for root, dirs, files in os.walk(sys.argv[2]):
        for f in files:
            if f.endswith('.eml'):
                print(describe(open(os.path.join(root, f), 'rb').read()))
            elif len(sys.argv) > 3:
                print('FILE\t' + os.path.splitext(f)[1])
)PY";

TEST(ExportSamples, EachReadablePstAsMboxPstAndEmlReadBackByThePeers) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto readpst = platform::system_tool_path("readpst");
  if (!readpst || !platform::system_tool_path("python3")) GTEST_SKIP() << "readpst or python3 is not installed";
  std::vector<fs::path> psts;
  for (const auto& e : fs::recursive_directory_iterator(*samples / "pst"))
    if (e.is_regular_file() && e.path().extension() == ".pst") psts.push_back(e.path());
  // The newer-layout (4 KB page) OSTs are sources of the same job.
  std::size_t newer_osts = 0;
  if (fs::is_directory(*samples / "ost" / "npm-pst-extractor"))
    for (const auto& e : fs::directory_iterator(*samples / "ost" / "npm-pst-extractor"))
      if (e.is_regular_file() && e.path().extension() == ".ost") {
        psts.push_back(e.path());
        ++newer_osts;
      }
  std::sort(psts.begin(), psts.end());
  std::size_t exported_osts = 0;
  std::size_t exported_archives = 0;
  for (const fs::path& pst : psts) {
    SCOPED_TRACE(pst.string());
    const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
    shell::JobBoard board;
    evidence::EvidenceContext context;
    context.set_job_board(&board);
    context.open(pst);
    evidence::testing_support::settle(context);
    if (!context.kind()) continue;  // not readable as a store
    auto source = context.source_opener()();
    ASSERT_TRUE(source);
    ExportJob job = every_folder_job(**source);
    if (job.folder_keys.empty()) continue;
    ExportContext ctx = evidence_export_context(context, pst);
    ctx.source_sha256 = context.sha256();
    halvoren::testing::TempDir dir;

    job.destination = dir / "out.mbox";
    job.format = ExportFormat::Mbox;
    const JobRun mbox = run_on_board(ctx, job);
    if (!mbox.done.summary) {
      // Nothing to export is the only way an MBOX export of a readable store ends without one.
      EXPECT_TRUE(mbox.done.status_line.text().starts_with("Nothing")) << mbox.done.status_line.text();
      continue;
    }
    ++exported_archives;
    exported_osts += pst.extension() == ".ost";
    auto described = run_python(kDescribe, {"mbox", job.destination.string()});
    ASSERT_TRUE(described && described->exit_code == 0) << (described ? described->stderr_text : "");
    const auto members = lines_of(described->stdout_text);
    ASSERT_EQ(members.size(), mbox.done.summary->messages);
    // Each whole member hashes to its report line.
    const std::string report = slurp(mbox.done.summary->report_path);
    const std::regex row(R"(^\[\s*(\d+)\] (\S+)  )");
    std::vector<std::string> report_hashes;
    for (const auto& l : lines_of(report)) {
      std::smatch m;
      if (std::regex_search(l, m, row)) report_hashes.push_back(m[2]);
    }
    ASSERT_EQ(report_hashes.size(), members.size());
    std::vector<std::string> whole;  // subject and attachments of the whole members
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i] == "STUB") continue;
      EXPECT_EQ(members[i].substr(0, 64), report_hashes[i]) << i;
      whole.push_back(members[i].substr(65));
    }
    EXPECT_EQ(*halvoren::evidence::testing_support::sha256_of(job.destination), mbox.done.summary->output_sha256);

    // The same messages as one new PST, read back by readpst.
    job.destination = dir / "out.pst";
    job.format = ExportFormat::Pst;
    const JobRun pst_run = run_on_board(ctx, job);
    ASSERT_TRUE(pst_run.done.summary) << pst_run.done.status_line.text();
    EXPECT_EQ(pst_run.done.summary->messages, mbox.done.summary->messages);
    EXPECT_EQ(pst_run.done.summary->stubs, mbox.done.summary->stubs);
    EXPECT_EQ(*halvoren::evidence::testing_support::sha256_of(job.destination), pst_run.done.summary->output_sha256);
    // The PST's report lists the same hashes as the MBOX's.
    std::vector<std::string> pst_hashes;
    for (const auto& l : lines_of(slurp(pst_run.done.summary->report_path))) {
      std::smatch m;
      if (std::regex_search(l, m, row)) pst_hashes.push_back(m[2]);
    }
    EXPECT_EQ(pst_hashes, report_hashes);
    // readpst reads the new PST back: every mail item it writes out carries
    // the subject and the attachments (names, sizes, SHA-256) of a whole
    // member of the MBOX; only stubs may differ. Items it writes as files
    // of their own (contacts, calendar) or not at all (notes) are counted.
    const fs::path read_back = dir / "readpst";
    fs::create_directories(read_back);
    auto rp = platform::run_process({*readpst, {"-D", "-e", "-j", "0", "-o", read_back.string(), job.destination.string()},
                                     std::nullopt, true, true, std::chrono::milliseconds(120000), {}, {}});
    ASSERT_TRUE(rp && rp->exit_code == 0) << (rp ? rp->stderr_text : "");
    auto peer = run_python(kDescribe, {"eml", read_back.string(), "all"});
    ASSERT_TRUE(peer && peer->exit_code == 0) << (peer ? peer->stderr_text : "");
    const std::vector<std::string> from_export = lines_of(peer->stdout_text);
    std::vector<std::string> a = whole;
    std::sort(a.begin(), a.end());
    std::vector<std::string> not_in_mbox;
    for (const auto& l : from_export)
      if (!l.starts_with("FILE\t") && !std::binary_search(a.begin(), a.end(), l)) not_in_mbox.push_back(l);
    EXPECT_LE(not_in_mbox.size(), pst_run.done.summary->stubs) << ::testing::PrintToString(not_in_mbox);
    EXPECT_LE(from_export.size(), pst_run.done.summary->messages);

    // One EML per message: Python reads each, the same messages again.
    job.destination = dir / "eml";
    job.format = ExportFormat::Eml;
    const JobRun eml = run_on_board(ctx, job);
    EXPECT_EQ(eml.done.files_written + eml.done.failures_count, mbox.done.summary->messages);
    EXPECT_EQ(eml.done.files_written, whole.size());
    auto files = run_python(kDescribe, {"eml", job.destination.string()});
    ASSERT_TRUE(files && files->exit_code == 0);
    std::vector<std::string> c = lines_of(files->stdout_text);
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, a);
    snap.expect_unchanged();
  }
  EXPECT_GT(exported_archives, 5u);
  EXPECT_EQ(exported_osts, newer_osts) << "every newer-layout OST exported";
}

// The subjects of the attached messages, one a line, sorted: readpst's
// message/rfc822 parts of the EML files below argv[1]. readpst starts each
// such part with a quoted separator line (">From ..."), which is dropped so
// the part's headers read as headers.
constexpr const char* kAttachedSubjects = R"PY(
import email, os, re, sys
from email import policy
found = []
for root, dirs, files in os.walk(sys.argv[1]):
    for f in files:
        if not f.endswith('.eml'):
            continue
        raw = re.sub(rb'(?m)^>From [^\n]*\n', b'', open(os.path.join(root, f), 'rb').read())
        m = email.message_from_bytes(raw, policy=policy.default)
        for p in m.walk():
            if p.get_content_type() == 'message/rfc822':
                inner = p.get_payload()[0]
                found.append(str(inner['subject'] or ''))
for s in sorted(found):
    print(s)
)PY";

// pffexport's attached-message items (Attachments/AttachmentN/MessageN) of
// `pst`: each as its place below its message and its subject, sorted.
std::vector<std::string> pffexport_attached_messages(const fs::path& pffexport, const fs::path& pst,
                                                     const fs::path& scratch) {
  auto run = platform::run_process({pffexport, {"-q", "-m", "all", "-f", "all", "-t", scratch.string(), pst.string()},
                                    std::nullopt, true, true, std::chrono::milliseconds(120000), {}, {}});
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_text : "pffexport did not run");
  std::vector<std::string> out;
  const fs::path root = scratch.string() + ".export";
  if (!fs::is_directory(root)) return out;
  const std::regex item(R"((Attachments/Attachment\d+/Message\d+)$)");
  const std::regex subject_line(R"(^Subject:\s+(.*)$)");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::smatch m;
    const std::string path = e.path().generic_string();
    if (!e.is_directory() || !std::regex_search(path, m, item)) continue;
    std::string subject;
    for (const auto& l : lines_of(slurp(e.path() / "OutlookHeaders.txt"))) {
      std::smatch s;
      if (std::regex_search(l, s, subject_line)) subject = s[1];
    }
    out.push_back(m[1].str() + "\t" + subject);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The message attached to msgInMsg.pst's mail stays an attached message in
// the exported PST: readpst writes it as a message/rfc822 part and pffexport
// as a Message00001 item below the attachment, with the same subject, as
// both do for the sample itself.
TEST(ExportSamples, AttachedMessageOfMsgInMsgStaysEmbeddedInThePst) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst" / "ruby-msg" / "msgInMsg.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "msgInMsg.pst is absent";
  const auto readpst = platform::system_tool_path("readpst");
  const auto pffexport = platform::system_tool_path("pffexport");
  if (!readpst || !pffexport || !platform::system_tool_path("python3"))
    GTEST_SKIP() << "readpst, pffexport or python3 is not installed";
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  halvoren::testing::TempDir dir;
  {
    evidence::testing_support::SettledEvidence ev(pst);
    auto source = ev.source();
    ASSERT_TRUE(source);
    ExportJob job = every_folder_job(*source);
    job.format = ExportFormat::Pst;
    job.destination = dir / "out.pst";
    const JobRun run = run_on_board(evidence_export_context(ev.context, pst), job);
    ASSERT_TRUE(run.done.summary) << run.done.status_line.text();
    EXPECT_EQ(run.done.summary->stubs, 0u);
  }
  const auto rfc822_subjects = [&](const fs::path& file, const fs::path& out) {
    fs::create_directories(out);
    auto rp = platform::run_process({*readpst, {"-D", "-e", "-j", "0", "-o", out.string(), file.string()},
                                     std::nullopt, true, true, std::chrono::milliseconds(120000), {}, {}});
    EXPECT_TRUE(rp && rp->exit_code == 0) << (rp ? rp->stderr_text : "readpst did not run");
    auto described = run_python(kAttachedSubjects, {out.string()});
    EXPECT_TRUE(described && described->exit_code == 0) << (described ? described->stderr_text : "");
    return described ? lines_of(described->stdout_text) : std::vector<std::string>{};
  };
  const std::vector<std::string> sample_parts = rfc822_subjects(pst, dir / "readpst-sample");
  ASSERT_EQ(sample_parts.size(), 1u) << ::testing::PrintToString(sample_parts);
  ASSERT_FALSE(sample_parts[0].empty());
  EXPECT_EQ(rfc822_subjects(dir / "out.pst", dir / "readpst-export"), sample_parts);

  const std::vector<std::string> sample_items = pffexport_attached_messages(*pffexport, pst, dir / "pff-sample");
  ASSERT_EQ(sample_items.size(), 1u) << ::testing::PrintToString(sample_items);
  EXPECT_EQ(sample_items[0], "Attachments/Attachment00001/Message00001\t" + sample_parts[0]);
  EXPECT_EQ(pffexport_attached_messages(*pffexport, dir / "out.pst", dir / "pff-export"), sample_items);
  snap.expect_unchanged();
}

// The sample archives and the newer-layout OSTs, sorted.
std::vector<fs::path> sample_stores(const fs::path& samples) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(samples / "pst"))
    if (e.is_regular_file() && e.path().extension() == ".pst") out.push_back(e.path());
  if (fs::is_directory(samples / "ost" / "npm-pst-extractor"))
    for (const auto& e : fs::directory_iterator(samples / "ost" / "npm-pst-extractor"))
      if (e.is_regular_file() && e.path().extension() == ".ost") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The export streams each attachment from the store as it writes; the pane
// hashes the message with the bytes it copied at open. Every message of
// every sample whose attachments the pane holds whole hashes the same both
// ways.
TEST(ExportSamples, EveryMessageHashesAsThePaneHashesIt) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::size_t compared = 0, with_attachments = 0;
  for (const fs::path& pst : sample_stores(*samples)) {
    SCOPED_TRACE(pst.string());
    shell::JobBoard board;
    evidence::EvidenceContext context;
    context.set_job_board(&board);
    context.open(pst);
    evidence::testing_support::settle(context);
    if (!context.kind()) continue;
    auto opened = context.source_opener()();
    ASSERT_TRUE(opened);
    evidence::EvidenceSource& source = **opened;
    for (std::size_t f = 0; f < source.folders().size(); ++f) {
      if (source.folders()[f].first_listing) continue;
      auto rows = source.rows(f);
      for (;;) {
        evidence::SourceRowBatch b = rows->next(500);
        for (const evidence::SourceRow& r : b.rows) {
          auto pane = source.open_message(r.id);
          if (!pane) continue;
          evidence::load_attachment_bytes(source, r.id, *pane);
          if (!reading_pane::not_read_notes(*pane).empty()) continue;
          // Above the in-memory caps it holds a placeholder, not the bytes.
          // (An attached message or content not stored as bytes is written
          // by the export as its own EML or placeholder text, so only
          // attachments of bytes are compared.)
          const bool bytes = std::all_of(pane->attachments.begin(), pane->attachments.end(),
                                         [](const auto& a) { return a.data.has_value(); });
          if (!bytes) continue;
          const std::string expected = integrity::sha256_hex(reading_pane::canonical_eml(*pane).eml);
          auto streamed = open_streamed_message(source, r.id);
          ASSERT_TRUE(streamed) << streamed.error().reason;
          integrity::Sha256 h;
          auto w = bodies::write_eml_streamed(bodies::message_fields(streamed->message, {}), streamed->attachments,
                                              [&](std::string_view piece) -> std::expected<void, std::string> {
                                                h.update(piece);
                                                return {};
                                              });
          ASSERT_TRUE(w) << w.error();
          EXPECT_EQ(h.finish_hex(), expected) << r.subject;
          ++compared;
          with_attachments += pane->attachments.empty() ? 0 : 1;
        }
        if (b.done || b.not_read) break;
      }
    }
  }
  EXPECT_GT(compared, 600u);
  EXPECT_GT(with_attachments, 10u) << with_attachments;
}

// A message read as subject, From address and its attachments as
// name:size:sha256 (sorted), from an EML (argv[1]).
constexpr const char* kOneMessage = R"PY(
import email, hashlib, sys
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
atts = []
for p in m.walk():
    if p.get_content_disposition() == 'attachment':
        data = p.get_payload(decode=True) or b''
        atts.append('%s:%d:%s' % (p.get_filename(), len(data), hashlib.sha256(data).hexdigest()))
addr = m['from'].addresses[0].addr_spec if m['from'] else ''
print(str(m['subject']), addr, '|'.join(sorted(atts)), sep='\t')
)PY";

// A single message of a real archive saved as an Outlook MSG and as its
// EML through the one call a pane makes: msgconvert turns the MSG back into
// mail, Python's email reads both, and each carries the subject, the
// sender's address and the eleven attachments as pffexport extracts them
// from the same archive (names, sizes, SHA-256; the first also the
// sample's own reference copy).
TEST(ExportSamples, OneMessageSavedAsMsgAndEmlCarriesThePeersAttachments) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *samples / "pst" / "npm-pst-extractor" / "enron.pst";
  const fs::path reference = pst.parent_path() / "expected-attachments" / "OBA_2760.doc";
  if (!fs::exists(pst) || !fs::exists(reference)) GTEST_SKIP() << "enron.pst or its reference attachment is absent";
  const auto msgconvert = platform::system_tool_path("msgconvert");
  const auto pffexport = platform::system_tool_path("pffexport");
  if (!msgconvert || !pffexport || !platform::system_tool_path("python3"))
    GTEST_SKIP() << "msgconvert, pffexport or python3 is not installed";
  const std::string evidence_before = halvoren::testing::sha256_hex_of_file(pst);
  halvoren::testing::TempDir dir;

  // The peer's attachments of the message whose first one is the reference.
  auto peer = platform::run_process({*pffexport, {"-q", "-m", "all", "-f", "all", "-t", (dir / "peer").string(), pst.string()},
                                     std::nullopt, true, true, std::chrono::milliseconds(120000), {}, {}});
  ASSERT_TRUE(peer && peer->exit_code == 0) << (peer ? peer->stderr_text : "pffexport did not run");
  std::vector<std::string> expected_atts;
  for (const auto& e : fs::recursive_directory_iterator(dir / "peer.export")) {
    if (e.path().filename() != "01_OBA_27602_Citizens.doc") continue;
    EXPECT_EQ(halvoren::testing::sha256_hex_of_file(e.path()), halvoren::testing::sha256_hex_of_file(reference));
    for (const auto& a : fs::directory_iterator(e.path().parent_path())) {
      const std::string name = std::regex_replace(a.path().filename().string(), std::regex("^[0-9]+_"), "");
      expected_atts.push_back(fmt::format("{}:{}:{}", name, fs::file_size(a.path()),
                                          halvoren::testing::sha256_hex_of_file(a.path())));
    }
  }
  ASSERT_EQ(expected_atts.size(), 11u);
  std::sort(expected_atts.begin(), expected_atts.end());

  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  context.open(pst);
  evidence::testing_support::settle(context);
  ASSERT_TRUE(context.kind());
  auto opened = context.source_opener()();
  ASSERT_TRUE(opened);
  evidence::EvidenceSource& source = **opened;
  std::optional<evidence::SourceRow> found;
  for (std::size_t f = 0; f < source.folders().size() && !found; ++f) {
    auto rows = source.rows(f);
    for (;;) {
      evidence::SourceRowBatch b = rows->next(500);
      for (const evidence::SourceRow& r : b.rows) {
        auto names = source.attachment_names(r.id);
        // The long name, as the peer names the file (the reference copy
        // keeps the 8.3 short name).
        if (!found && names && std::find(names->begin(), names->end(), "OBA_27602_Citizens.doc") != names->end())
          found = r;
      }
      if (b.done || b.not_read || found) break;
    }
  }
  ASSERT_TRUE(found) << "no message of enron.pst carries OBA_27602_Citizens.doc";
  auto summary = source.message_summary(found->id);
  ASSERT_TRUE(summary);
  const std::string address = !summary->sender_smtp.empty() ? summary->sender_smtp : summary->sender_email;

  const fs::path msg = dir / "message.msg", eml = dir / "message.eml", converted = dir / "converted.eml";
  auto saved_msg = save_source_message(source, found->id, false, msg, MessageFileReplace::NeverReplace);
  ASSERT_TRUE(saved_msg) << saved_msg.error().text;
  EXPECT_EQ(saved_msg->sha256, halvoren::testing::sha256_hex_of_file(msg));
  EXPECT_EQ(saved_msg->size, fs::file_size(msg));
  auto saved_eml = save_source_message(source, found->id, true, eml, MessageFileReplace::NeverReplace);
  ASSERT_TRUE(saved_eml) << saved_eml.error().text;
  EXPECT_EQ(saved_eml->sha256, halvoren::testing::sha256_hex_of_file(eml));
  // Never over a file: the second save under the same name is refused.
  auto again = save_source_message(source, found->id, false, msg, MessageFileReplace::NeverReplace);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().exists);
  EXPECT_EQ(halvoren::testing::sha256_hex_of_file(msg), saved_msg->sha256);

  auto conv = platform::run_process({*msgconvert, {"--outfile", converted.string(), msg.string()}, std::nullopt, true,
                                     true, std::chrono::milliseconds(120000), {}, {}});
  ASSERT_TRUE(conv && conv->exit_code == 0) << (conv ? conv->stderr_text : "msgconvert did not run");
  std::string wanted = fmt::format("{}\t{}\t", summary->subject, address);
  for (std::size_t i = 0; i < expected_atts.size(); ++i) wanted += (i ? "|" : "") + expected_atts[i];
  for (const fs::path& p : {converted, eml}) {
    SCOPED_TRACE(p.filename().string());
    auto read = run_python(kOneMessage, {p.string()});
    ASSERT_TRUE(read && read->exit_code == 0) << (read ? read->stderr_text : "");
    EXPECT_EQ(read->stdout_text, wanted + "\n");
  }
  opened->reset();
  EXPECT_EQ(halvoren::testing::sha256_hex_of_file(pst), evidence_before);
}

}  // namespace
}  // namespace halvoren::exports
