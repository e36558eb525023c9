// One SHA-256 per message, whoever states it: for every message of sample
// stores, the reading pane's hash (its load job's hasher), the report's
// (gather_report_message), the hit export's (the numbered files' .sha256
// lines and manifest), the MBOX and PST folder exports' reports (read by
// Python), the SHA-256 of the .eml files the EML folder export writes (each
// read by Python's email) and evidence::message_sha256 itself agree,
// attached messages and linked attachments included; and a message whose
// attachment is too large to hold in memory is hashed and exported with
// that attachment's bytes, as Python's email reads the exported file. (The
// marks' export of the same messages is checked against
// evidence::message_sha256 in the marks' tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/evidence/context/message_hash.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/export/tests/export_test_support.hpp"
#include "src/features/report/core/gather.hpp"
#include "src/main/tests/message_hash_cases.hpp"
#include "src/evidence/model/message_load.hpp"

namespace fs = std::filesystem;
using namespace halvoren;

namespace {

// The hash the reading pane shows for node `nid`.
std::optional<std::string> pane_hash(browser::OpenEvidence& ev, const messaging::EntryId& id) {
  auto job = browser::start_message_load(ev, id);
  for (int i = 0; i < 60000; ++i) {
    auto r = job.events.try_recv();
    if (!r.has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    auto* done = std::get_if<browser::MessageLoad>(&*r.value);
    if (!done || !done->source || !done->hasher) return std::nullopt;
    auto hash = done->hasher(*done->source);
    if (!hash) return std::nullopt;
    return *hash;
  }
  return std::nullopt;
}

std::string pane_hash_of(evidence::testing_support::SettledEvidence& ev, std::uint64_t nid) {
  browser::OpenEvidence& open = ev.context.store();
  auto root = messaging::ipm_sub_tree_entry_id(open.store->store->store_properties());
  if (!root) return "no IPM sub-tree";
  return pane_hash(open, messaging::EntryId{root->record_key, messaging::NodeId{static_cast<std::uint32_t>(nid)}})
      .value_or("no pane hash");
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Exported {
  std::map<std::uint64_t, std::string> files;      // index -> the file's .sha256 line's hash
  std::map<std::uint64_t, std::string> file_bytes;  // index -> SHA-256 of the file as written
  std::map<std::uint64_t, std::string> files_manifest;
  std::map<std::uint64_t, fs::path> paths;
};

// The hit export's files form of the messages of `nodes`.
Exported export_hits(const evidence::SourceOpener& opener, const std::vector<std::uint32_t>& nodes,
                     const fs::path& dir) {
  Exported e;
  auto [tx, rx] = platform::make_channel<archive_search::ExportEvent>();
  platform::CancelFlag cancel;
  std::atomic<std::uint64_t> progress{0};
  const archive_search::ExportContext context{cancel, progress, tx};

  std::vector<archive_search::HitExportItem> items;
  for (const std::uint32_t n : nodes) items.push_back({"Inbox", n, "", std::nullopt});
  const fs::path files = dir / "hits";
  auto r = archive_search::export_hits_as_files(opener, items, files, context);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  for (const auto& f : fs::directory_iterator(files)) {
    const std::string name = f.path().filename().string();
    if (name.size() < 5 || name.ends_with(".sha256") || name == "manifest.csv") continue;
    const std::uint64_t index = std::stoull(name.substr(0, 4));
    e.paths[index] = f.path();
    e.file_bytes[index] = integrity::sha256_hex(read_text(f.path()));
    e.files[index] = read_text(fs::path(f.path().string() + ".sha256")).substr(0, 64);
  }
  e.files_manifest = hash_cases::manifest_hashes(files / "manifest.csv");
  return e;
}

// The per-message hashes of the MBOX and PST exports' reports and the
// SHA-256 of every .eml of the EML export, as Python reads them; for each
// .eml also whether Python's email parses it, its subject and how many of
// its parts are attached messages and link placeholders.
constexpr const char* kFolderExports = R"PY(
import email, email.policy, hashlib, json, os, re, sys
def report(path):
    return [m.group(1) for m in (re.match(r'^\[\s*\d+\] (\S+)  ', l) for l in open(path, encoding='utf-8')) if m]
emls = []
for root, dirs, files in os.walk(sys.argv[3]):
    for f in files:
        if not f.endswith('.eml'):
            continue
        raw = open(os.path.join(root, f), 'rb').read()
        m = email.message_from_bytes(raw, policy=email.policy.default)
        parts = list(m.iter_attachments())
        emls.append({'sha256': hashlib.sha256(raw).hexdigest(), 'parsed': not m.defects and bool(m['x-halvoren-exporter']),
                     'subject': str(m['subject'] or ''),
                     'attached': sum(p.get_content_type() == 'message/rfc822' for p in parts),
                     'links': sum((p.get_filename() or '').lower().endswith('.url.txt') for p in parts),
                     'names': [p.get_filename() or '' for p in parts]})
print(json.dumps({'mbox': report(sys.argv[1]), 'pst': report(sys.argv[2]), 'eml': emls}))
)PY";

// What sorted `a` holds beyond sorted `b`.
std::vector<std::string> only_in(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

struct FolderExports {
  std::vector<std::string> mbox, pst, eml;  // sorted
  std::vector<std::string> names;  // every .eml's attachment names, sorted
  std::size_t unparsed = 0, attached = 0, links = 0;
  std::map<std::string, std::string> eml_of_subject;  // subject -> hash (the last of that subject)
};

// Every folder of `job` exported by the folder export job as MBOX, PST
// and EML files, the examiner's way, and read back by Python.
FolderExports folder_exports(const exports::ExportContext& ctx, exports::ExportJob job, const fs::path& dir) {
  FolderExports out;
  fs::create_directories(dir);
  fs::path reports[2];
  int k = 0;
  for (const auto format : {exports::ExportFormat::Mbox, exports::ExportFormat::Pst}) {
    job.format = format;
    job.destination = dir / (format == exports::ExportFormat::Mbox ? "out.mbox" : "out.pst");
    const auto run = exports::testing::run_on_board(ctx, job);
    EXPECT_TRUE(run.done.summary) << run.done.status_line.text();
    if (!run.done.summary) return out;
    EXPECT_EQ(run.done.summary->stubs, 0u);
    reports[k++] = run.done.summary->report_path;
  }
  job.format = exports::ExportFormat::Eml;
  job.destination = dir / "eml";
  const auto eml = exports::testing::run_on_board(ctx, job);
  EXPECT_EQ(eml.done.failures_count, 0u) << ::testing::PrintToString(eml.done.failures);
  const auto read = halvoren::testing::python_json(kFolderExports,
                                                   {reports[0].string(), reports[1].string(), job.destination.string()});
  EXPECT_TRUE(read) << "python3 did not read the exports";
  if (!read) return out;
  for (const auto& h : (*read)["mbox"]) out.mbox.push_back(h.get<std::string>());
  for (const auto& h : (*read)["pst"]) out.pst.push_back(h.get<std::string>());
  for (const auto& e : (*read)["eml"]) {
    out.eml.push_back(e["sha256"].get<std::string>());
    out.unparsed += e["parsed"].get<bool>() ? 0 : 1;
    out.attached += e["attached"].get<std::size_t>();
    out.links += e["links"].get<std::size_t>();
    for (const auto& n : e["names"]) out.names.push_back(n.get<std::string>());
    out.eml_of_subject[e["subject"].get<std::string>()] = e["sha256"].get<std::string>();
  }
  for (auto* v : {&out.mbox, &out.pst, &out.eml, &out.names}) std::sort(v->begin(), v->end());
  return out;
}

}  // namespace

TEST(MessageHashSamples, PaneReportAndHitExportStateOneHash) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  halvoren::testing::TempDir out;
  std::size_t compared = 0, attached = 0;
  std::map<std::string, std::string> pane_of_subject;  // enron's
  std::map<std::string, std::string> eml_of_subject;
  for (const char* rel : hash_cases::kSampleStores) {
    const fs::path path = *dir / rel;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(rel);
    evidence::testing_support::SettledEvidence ev(path);
    auto source = ev.source();
    ASSERT_TRUE(source);
    ASSERT_TRUE(ev.context.store().store);
    const platform::CancelFlag cancel;
    std::vector<std::uint32_t> nodes;
    std::vector<std::string> hashes, subjects;
    std::map<std::uint64_t, std::string> hash_of;
    evidence::walk_messages(
        *source,
        [&](std::size_t, const evidence::SourceRow& row) {
          SCOPED_TRACE(row.subject);
          auto opened = source->open_message(row.id);
          ASSERT_TRUE(opened);
          const auto one = evidence::message_sha256(*source, row.id, *opened);
          ASSERT_TRUE(one) << one.error();
          EXPECT_EQ(pane_hash_of(ev, row.id), *one);
          EXPECT_EQ(report_feature::gather_report_message(source.get(), row.id, *opened, {}).sha256, *one);
          nodes.push_back(static_cast<std::uint32_t>(row.id));
          hashes.push_back(*one);
          hash_of[row.id] = *one;
          subjects.push_back(row.subject);
          if (std::string_view(rel).find("enron") != std::string_view::npos) pane_of_subject[row.subject] = *one;
        },
        cancel, evidence::WalkFrom::Root);
    // The hit export, as the examiner starts it, over every message walked.
    const fs::path at = out.path() / fs::path(rel).stem();
    const Exported e = export_hits(ev.context.source_opener(), nodes, at);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(subjects[i]);
      const std::uint64_t index = i + 1;
      EXPECT_EQ(e.files.count(index) ? e.files.at(index) : "missing", hashes[i]);
      EXPECT_EQ(e.file_bytes.count(index) ? e.file_bytes.at(index) : "missing", hashes[i]);
      EXPECT_EQ(e.files_manifest.count(index) ? e.files_manifest.at(index) : "missing", hashes[i]);
      ++compared;
    }
    // The folder exports of every folder of the folder pane state the same
    // hashes, one per message: the MBOX's and the PST's reports and the
    // .eml files.
    exports::ExportContext ctx = exports::testing::evidence_export_context(ev.context, path);
    ctx.source_sha256 = ev.context.sha256();
    const FolderExports f = folder_exports(ctx, exports::testing::every_folder_job(*source), at / "folders");
    std::vector<std::string> walked;
    evidence::walk_messages(
        *source,
        [&](std::size_t, const evidence::SourceRow& row) {
          walked.push_back(hash_of.count(row.id) ? hash_of.at(row.id) : "not walked from the root");
        },
        cancel, evidence::WalkFrom::Top);
    std::sort(walked.begin(), walked.end());
    for (const auto* stated : {&f.mbox, &f.pst, &f.eml}) {
      EXPECT_EQ(stated->size(), walked.size());
      EXPECT_EQ(only_in(*stated, walked), std::vector<std::string>{});
      EXPECT_EQ(only_in(walked, *stated), std::vector<std::string>{});
    }
    EXPECT_EQ(f.unparsed, 0u);
    attached += f.attached;
    if (std::string_view(rel).find("enron") != std::string_view::npos) eml_of_subject = f.eml_of_subject;
  }
  EXPECT_GT(compared, 80u);
  // Attached messages among them (no sample stores a linked file; the
  // fixture below has one), and enron's forwarded message stated alike by
  // the pane and its .eml.
  EXPECT_GT(attached, 0u);
  const std::string fw = "FW: New PNR points for Transwestern";
  if (pane_of_subject.count(fw)) {
    ASSERT_TRUE(eml_of_subject.count(fw));
    EXPECT_EQ(pane_of_subject.at(fw), eml_of_subject.at(fw));
  }
}

// An attachment above what a message may hold in memory is neither left out
// nor replaced: the pane, the report and the hit export state the hash of the
// message with its bytes, and the exported file carries them.
TEST(MessageHash, AnAttachmentTooLargeToHoldIsHashedAndExportedWhole) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  const hash_cases::LargeAttachmentStore store = hash_cases::write_large_attachment_store(dir.path());
  const fs::path& path = store.path;
  const std::uint32_t nid = store.node;
  const std::string& big_sha = store.big_sha256;
  auto snapshot = halvoren::testing::EvidenceSnapshot::take(path);

  evidence::testing_support::SettledEvidence ev(path);
  auto source = ev.source();
  ASSERT_TRUE(source);
  auto opened = source->open_message(nid);
  ASSERT_TRUE(opened);
  const auto one = evidence::message_sha256(*source, nid, *opened);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(pane_hash_of(ev, nid), *one);
  EXPECT_EQ(report_feature::gather_report_message(source.get(), nid, *opened, {}).sha256, *one);

  const Exported e = export_hits(ev.context.source_opener(), {nid}, dir / "out");
  ASSERT_TRUE(e.paths.count(1));
  EXPECT_EQ(e.files.at(1), *one);
  EXPECT_EQ(e.file_bytes.at(1), *one);
  // Python's email: the exported file's attachments and their bytes.
  const auto peer = halvoren::testing::python_json(R"(
import sys, json, hashlib, email, email.policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print(json.dumps([[p.get_filename(), hashlib.sha256(p.get_payload(decode=True)).hexdigest()]
                  for p in m.iter_attachments()]))
)",
                                                   {e.paths.at(1).string()});
  if (!peer) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(peer->size(), 2u) << peer->dump();
  EXPECT_EQ((*peer)[0][0], "image.bin");
  EXPECT_EQ((*peer)[0][1], big_sha);
  EXPECT_EQ((*peer)[1][0], "note.txt");
  snapshot.expect_unchanged();
}
// A message with an attached message, a linked file (no bytes in the
// source) and an attachment stored without a name: the pane's one hash,
// the report's, the hit export's and the MBOX, PST and EML
// folder exports' all state the SHA-256 of the .eml the EML export writes,
// whose parts Python's email reads as the attached message, the link
// placeholder "plan.docx.url.txt" and the resolved "attachment-<id>.bin".
TEST(MessageHash, AttachedMessageAndLinkedFileHashAsTheExportsWriteThem) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  const std::vector<exports::testing::FakeFolder> folders = hash_cases::attached_and_linked_folders();
  const evidence::SourceOpener opener = exports::testing::fake_opener(folders);
  auto source = opener();
  ASSERT_TRUE(source);
  auto opened = (*source)->open_message(hash_cases::kAttachedAndLinked);
  ASSERT_TRUE(opened);
  const auto one = evidence::message_sha256(**source, hash_cases::kAttachedAndLinked, *opened);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(report_feature::gather_report_message(source->get(), hash_cases::kAttachedAndLinked, *opened, {}).sha256, *one);

  const Exported e = export_hits(opener, {hash_cases::kAttachedAndLinked}, dir / "hits");
  EXPECT_EQ(e.files.count(1) ? e.files.at(1) : "missing", *one);
  EXPECT_EQ(e.file_bytes.count(1) ? e.file_bytes.at(1) : "missing", *one);
  EXPECT_EQ(e.files_manifest.count(1) ? e.files_manifest.at(1) : "missing", *one);

  exports::ExportContext ctx;
  ctx.opener = opener;
  ctx.generation = 1;
  ctx.evidence_path = dir / "case.pst";
  ctx.session_id = "0123456789abcdef";
  ctx.source_sha256 = std::string(64, 'e');
  ctx.under_examination.evidence_file = ctx.evidence_path;
  const FolderExports f = folder_exports(ctx, exports::ExportJob{.folder_keys = {0}}, dir / "folders");
  EXPECT_EQ(f.mbox, std::vector<std::string>{*one});
  EXPECT_EQ(f.pst, std::vector<std::string>{*one});
  EXPECT_EQ(f.eml, std::vector<std::string>{*one});
  EXPECT_EQ(f.unparsed, 0u);
  EXPECT_EQ(f.attached, 1u);
  EXPECT_EQ(f.links, 1u);
  EXPECT_EQ(f.names, (std::vector<std::string>{"Minutes.eml", "attachment-00002004.bin", "plan.docx.url.txt"}));
}
