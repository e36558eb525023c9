// One SHA-256 per message, whoever states it: for every message of sample
// stores, the reading pane's hash (its load job's hasher), the report's
// (gather_report_message), the hit export's (the numbered files' .sha256
// lines and manifest), the marks export's (the PST form's manifest) and
// evidence::message_sha256 itself agree; and a message whose attachment is
// too large to hold in memory is hashed and exported with that attachment's
// bytes, as Python's email reads the exported file.
#include <gtest/gtest.h>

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
#include "src/features/marks/core/marked_export.hpp"
#include "src/features/report/core/gather.hpp"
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

// A manifest's sha256 cell of each index, as Python's csv module reads it.
std::map<std::uint64_t, std::string> manifest_hashes(const fs::path& manifest) {
  std::map<std::uint64_t, std::string> out;
  const auto rows = halvoren::testing::python_json(R"(
import sys, json, csv
print(json.dumps([[r['index'], r['sha256']] for r in csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8'))]))
)",
                                                   {manifest.string()});
  if (!rows) return out;
  for (const auto& r : *rows) out[std::stoull(r[0].get<std::string>())] = r[1].get<std::string>();
  return out;
}

struct Exported {
  std::map<std::uint64_t, std::string> files;      // index -> the file's .sha256 line's hash
  std::map<std::uint64_t, std::string> file_bytes;  // index -> SHA-256 of the file as written
  std::map<std::uint64_t, std::string> files_manifest, pst_manifest;
  std::map<std::uint64_t, fs::path> paths;
};

// The hit export's files form of `items`, and the marks export's PST form
// of the same messages marked (every one, Export all).
Exported export_both(const evidence::SourceOpener& opener, const std::vector<std::uint32_t>& nodes,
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
  e.files_manifest = manifest_hashes(files / "manifest.csv");

  marks_feature::MarkedReviewWindow w;
  for (const std::uint32_t n : nodes) {
    marks_feature::MarkedRow row;
    row.node_id = n;
    row.folder = "Inbox";
    w.row_index[row.key()] = w.rows.size();
    w.view_keys.push_back(row.key());
    w.rows.push_back(row);
  }
  w.marked_total = w.rows.size();
  auto groups = marks_feature::collect_marked_export(w, marks_feature::MarkedExportScope::All);
  EXPECT_TRUE(groups && groups->size() == 1);
  if (!groups || groups->size() != 1) return e;
  const fs::path pst = dir / "marked.pst";
  auto p = archive_search::export_hits_as_pst(opener, "marked", (*groups)[0].items, pst, context);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  e.pst_manifest = manifest_hashes(archive_search::with_name_suffix(pst, ".manifest.csv"));
  return e;
}

}  // namespace

TEST(MessageHashSamples, PaneReportAndHitExportStateOneHash) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir out;
  std::size_t compared = 0;
  for (const char* rel : {"pst/npm-pst-extractor/enron.pst", "pst/tika/testPST.pst", "pst/aspose/Outlook.pst"}) {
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
          // The message made whole in memory.
          reading_pane::MessageSource whole = *opened;
          evidence::load_attachment_bytes(*source, row.id, whole);
          EXPECT_EQ(integrity::sha256_hex(reading_pane::canonical_eml(whole).eml), *one);
          nodes.push_back(static_cast<std::uint32_t>(row.id));
          hashes.push_back(*one);
          subjects.push_back(row.subject);
        },
        cancel, evidence::WalkFrom::Root);
    // Both exports, as the examiner starts them, over every message walked.
    const fs::path at = out.path() / fs::path(rel).stem();
    const Exported e = export_both(ev.context.source_opener(), nodes, at);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(subjects[i]);
      const std::uint64_t index = i + 1;
      EXPECT_EQ(e.files.count(index) ? e.files.at(index) : "missing", hashes[i]);
      EXPECT_EQ(e.file_bytes.count(index) ? e.file_bytes.at(index) : "missing", hashes[i]);
      EXPECT_EQ(e.files_manifest.count(index) ? e.files_manifest.at(index) : "missing", hashes[i]);
      EXPECT_EQ(e.pst_manifest.count(index) ? e.pst_manifest.at(index) : "missing", hashes[i]);
      ++compared;
    }
  }
  EXPECT_GT(compared, 80u);
}

// An attachment above what a message may hold in memory is neither left out
// nor replaced: the pane, the report and both exports state the hash of the
// message with its bytes, and the exported file carries them.
TEST(MessageHash, AnAttachmentTooLargeToHoldIsHashedAndExportedWhole) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv env("APPDATA", dir.path().string());
  writer::FixtureStore fx;
  writer::MessageSpec spec;
  spec.subject = "Disk image";
  spec.sender_name = "Ann";
  spec.sender_email = "ann@example.org";
  spec.body_text = "The image is attached.";
  writer::Bytes big(evidence::kAttachmentBytesInMemory + 4096);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>((k * 2654435761u) >> 13);
  const std::string big_sha = integrity::sha256_hex(std::string_view(reinterpret_cast<const char*>(big.data()), big.size()));
  spec.attachments.push_back({"image.bin", std::move(big)});
  spec.attachments.push_back({"note.txt", writer::Bytes{'h', 'i'}});
  const std::uint32_t nid = fx.message(fx.folder("Inbox"), spec);
  spec = {};
  const fs::path path = dir / "case.pst";
  fx.save(path);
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

  const Exported e = export_both(ev.context.source_opener(), {nid}, dir / "out");
  ASSERT_TRUE(e.paths.count(1));
  EXPECT_EQ(e.files.at(1), *one);
  EXPECT_EQ(e.file_bytes.at(1), *one);
  EXPECT_EQ(e.pst_manifest.count(1) ? e.pst_manifest.at(1) : "missing", *one);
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
