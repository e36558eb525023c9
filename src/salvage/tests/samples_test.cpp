// The salvage pipeline on real archives: Outlook-noroot.pst (its header's
// root references are wrong, everything else intact) against its intact
// sibling Outlook-1.2MB.pst as our store reader and libpff read it, and
// AddingBulkMessagesWithImprovedPerformance.pst through the real open path.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/messaging/store.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/salvage/job.hpp"
#include "src/salvage/results.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage {
namespace {

namespace fs = std::filesystem;
using halvoren::testing::sha256_hex_of;

// Gives nothing both when there is no samples directory and when this one file is absent, so
// callers can skip instead of failing.
std::optional<fs::path> sample(const char* rel) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir || !fs::exists(*dir / rel)) return std::nullopt;
  return *dir / rel;
}

// What the store reader makes of one message, in the form the rebuilt items are compared with. An
// attachment without a hash is one whose bytes the reader could not hand over, such as an embedded
// message.
struct ReaderMessage {
  std::string folder, subject, sender, body;
  std::map<std::uint32_t, std::optional<std::string>> attachment_sha;  // sub-node nid -> SHA-256 of its bytes
};

// An absent property and one that does not decode both become "", which is why the comparisons
// below use value_or("") on the salvaged side.
std::string text(const messaging::PropertyMap& props, std::uint16_t id) {
  const auto* v = ltp::find_property(props, id);
  if (!v) return "";
  return messaging::value_text(*v, messaging::declared_codepage(props)).value_or("");
}

// Collects messages and folder names by node id, depth first. Whatever does not open is passed
// over without an error, so the caller has to check that enough was found.
void walk(messaging::PstStore& store, const messaging::EntryId& id, std::map<std::uint32_t, ReaderMessage>& out,
          std::map<std::uint32_t, std::string>& folders, int depth) {
  // Ends the recursion if the folder hierarchy should lead back into itself.
  if (depth > 64) return;
  auto folder = store.store_open_folder(id);
  if (!folder) return;
  const std::string name = messaging::folder_display_name((*folder)->folder_properties()).value_or("");
  // Recorded before the contents are read, so a folder without a contents table still has its name
  // here.
  folders[id.node_id.value] = name;
  if (auto contents = (*folder)->folder_contents_table())
    for (const auto& row : contents->rows()) {
      // A row id in the contents table is the message's node id; together with the folder's record
      // key it makes a full entry id.
      auto m = store.store_open_message(messaging::EntryId{id.record_key, ndb::NodeId{row.id}});
      if (!m) continue;
      const auto& p = (*m)->message_properties();
      ReaderMessage rm{name, text(p, 0x0037), text(p, 0x0C1A), text(p, 0x1000), {}};
      // A stored subject may begin with 0x01 and a character that gives the length of its prefix.
      // Both are markers, not text, and are removed before the comparison with the subject salvage
      // shows.
      if (rm.subject.size() >= 2 && rm.subject[0] == '\x01') rm.subject.erase(0, 2);
      if (auto at = (*m)->message_attachment_table())
        for (const auto& a : at->rows()) {
          auto att = messaging::open_attachment(*m, a.id);
          // Stays empty unless the attachment opens and its data is a plain run of bytes.
          std::optional<std::string> sha;
          if (att)
            if (const auto* bytes = std::get_if<messaging::PstAttachment::ByteView>(&(*att)->attachment_data()))
              sha = sha256_hex_of(bytes->data(), bytes->size());
          rm.attachment_sha[a.id] = sha;
        }
      // Keyed by node id, so a message listed by more than one folder is kept once, with the last
      // folder walked.
      out[row.id] = std::move(rm);
    }
  // Row ids of the hierarchy table are the sub-folders' node ids, and they share this folder's
  // record key.
  if (auto sub = (*folder)->folder_hierarchy_table())
    for (const auto& row : sub->rows())
      walk(store, messaging::EntryId{id.record_key, ndb::NodeId{row.id}}, out, folders, depth + 1);
}

// libpff's reading: identifier -> (subject, sender, attachment count).
std::map<std::uint32_t, std::tuple<std::string, std::string, std::size_t>> pypff_messages(const fs::path& pst) {
  // Also the answer when the command cannot be started or prints nothing, so an empty map alone
  // does not tell an unreadable archive from a missing interpreter.
  std::map<std::uint32_t, std::tuple<std::string, std::string, std::size_t>> out;
  const fs::path script = halvoren::testing::source_dir() / "src/salvage/tests/data/pypff_messages.py";
  // The quotes keep paths with spaces in one argument. Error output is dropped, since a failure
  // shows up as an empty result.
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + pst.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  // The output is read to its end before the pipe is closed, and parsed afterwards.
  std::string all;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  ::pclose(p);
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    // Tab-separated columns: the identifier first, subject and sender third and fourth, then one
    // column for each attachment.
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) c.push_back(f);
    while (c.size() < 4) c.emplace_back();
    // getline yields no field after a trailing tab, so a line with an empty sender can come up
    // short. The padding above keeps c[2] and c[3] valid and stops the unsigned subtraction from
    // wrapping. A line of 6 columns means 2 attachments.
    out[static_cast<std::uint32_t>(std::stoul(c[0]))] = {c[2], c[3], c.size() - 4};
  }
  return out;
}

TEST(SalvageSamples, OutlookNorootComesBackWholeAgainstItsIntactSibling) {
  const auto noroot = sample("pst/aspose/damaged/Outlook-noroot.pst");
  const auto intact = sample("pst/aspose/Outlook-1.2MB.pst");
  if (!noroot || !intact) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  // Taken before anything opens the damaged file, and compared once the sweep and the rebuild are
  // done with it.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(*noroot);

  auto store = messaging::open_store_at(*intact);
  ASSERT_TRUE(store.has_value());
  auto root = messaging::make_store_entry_id((*store)->store_properties(), ndb::kNidRootFolder);
  ASSERT_TRUE(root.has_value());
  std::map<std::uint32_t, ReaderMessage> ours;
  std::map<std::uint32_t, std::string> folder_names;
  walk(**store, *root, ours, folder_names, 0);
  // Guards the comparison below: with an empty map its loop would run zero times and pass.
  ASSERT_GT(ours.size(), 10u);

  const SalvageScan scan = testing::sweep_file(*noroot);
  const ReconstructedStore rebuilt = reconstruct_store(scan);
  snap.expect_unchanged();
  // With the index pages intact, no item should be a stub, an orphan or something found by
  // scanning blocks alone.
  EXPECT_EQ(rebuilt.stub + rebuilt.orphaned + rebuilt.block_scan, 0u);
  std::map<std::uint32_t, const ReconstructedItem*> items;
  std::map<std::uint32_t, std::string> rebuilt_folders;
  for (const auto& f : rebuilt.folders) {
    EXPECT_TRUE(f.has_own_record) << f.name;
    rebuilt_folders[f.nid] = f.name;
    // These pointers reach into `rebuilt`, which is const and outlives the map.
    for (const auto& it : f.items) items[it.nid] = &it;
  }
  // Goes from the reader's messages to the salvaged items, so it finds anything missing or
  // different. Extra items are caught by the size check after the loop.
  for (const auto& [nid, m] : ours) {
    SCOPED_TRACE(m.subject);
    ASSERT_TRUE(items.contains(nid));
    const ReconstructedItem& it = *items.at(nid);
    EXPECT_EQ(it.survival, ItemSurvival::Complete);
    EXPECT_EQ(rebuilt_folders.at(it.parent_nid), m.folder);
    EXPECT_EQ(it.subject.value_or(""), m.subject);
    EXPECT_EQ(it.sender.value_or(""), m.sender);
    // A body of nothing but white space need not match character for character; it is enough that
    // salvage does not call it lost.
    if (m.body.find_first_not_of(" \t\r\n") != std::string::npos)
      EXPECT_EQ(it.body.value_or(""), m.body);
    else
      EXPECT_NE(it.body_state, BodyState::Lost);
    ASSERT_EQ(it.attachments.size(), m.attachment_sha.size());
    for (const auto& a : it.attachments) {
      ASSERT_TRUE(m.attachment_sha.contains(a.nid));
      const auto& sha = m.attachment_sha.at(a.nid);
      // No hash means the reader had no bytes for this attachment, so there is nothing to compare
      // beyond the state salvage gives it.
      if (!sha) {
        EXPECT_EQ(a.availability.kind, AttachmentAvailability::Kind::NotStored);  // embedded message
        continue;
      }
      EXPECT_EQ(a.availability.kind, AttachmentAvailability::Kind::Complete);
      // The state alone is not taken as proof: the bytes are read through the scan and hashed
      // against the reader's.
      const auto data = read_attachment_data(scan, a);
      ASSERT_TRUE(data);
      EXPECT_EQ(sha256_hex_of(data->first.data(), data->first.size()), *sha);
    }
  }
  // Each of the reader's ids was found above, so equal sizes mean that the two sets are the same.
  EXPECT_EQ(items.size(), ours.size());

  const auto peer = pypff_messages(*intact);
  // The comparison with our own reader has already run by now; only the second opinion is skipped.
  if (peer.empty()) GTEST_SKIP() << "python3-pypff is not available; libpff cross-check skipped";
  EXPECT_EQ(peer.size(), ours.size());
  for (const auto& [nid, fields] : peer) {
    const auto& [subject, sender, attachments] = fields;
    SCOPED_TRACE(subject);
    ASSERT_TRUE(items.contains(nid));
    EXPECT_EQ(items.at(nid)->subject.value_or(""), subject);
    EXPECT_EQ(items.at(nid)->sender.value_or(""), sender);
    EXPECT_EQ(items.at(nid)->attachments.size(), attachments);
  }
  // libpff finds nothing in the damaged copy; salvage finds it all.
  EXPECT_TRUE(pypff_messages(*noroot).empty());
}

// The header diagnosis names a header that fails its own checksum: the
// damaged sample's checksums as Python's zlib computes them over its bytes,
// and the intact Unicode samples' that match.
TEST(SalvageSamples, TheHeaderDiagnosisChecksAndNamesTheHeaderChecksum) {
  struct Case {
    const char* rel;
    bool matches;
  };
  // Samples and the Python peer can each be absent, and such cases are passed over. The count
  // tells a run that compared something from one that compared nothing.
  std::size_t compared = 0;
  for (const Case c : {Case{"pst/aspose/damaged/AddingBulkMessagesWithImprovedPerformance.pst", false},
                       Case{"pst/aspose/Outlook-1.2MB.pst", true}, Case{"pst/npm-pst-extractor/enron.pst", true},
                       Case{"pst/aspose/damaged/Outlook-noroot.pst", true}}) {
    const auto path = sample(c.rel);
    if (!path) continue;
    SCOPED_TRACE(c.rel);
    auto file = evidence::EvidenceFile::open(*path);
    ASSERT_TRUE(file);
    auto raw = open_raw_file(**file);
    ASSERT_TRUE(raw) << raw.error();
    const auto d = diagnose_pst_header(*raw);
    ASSERT_TRUE(is_salvage_candidate(d));
    // Needs no Python, so it is checked even where the peer comparison is skipped.
    EXPECT_EQ(d->checksum_matches(), c.matches);
    // The header's own CRC-32 (no inversions) is zlib's with both undone.
    const auto peer = halvoren::testing::python_json(R"(
import sys, json, struct, zlib
b = open(sys.argv[1], 'rb').read(564)
crc = lambda data: zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF
print(json.dumps([struct.unpack_from('<I', b, 4)[0], crc(b[8:8 + 471]),
                  struct.unpack_from('<I', b, 524)[0], crc(b[8:8 + 516])]))
)",
                                                     {path->string()});
    if (!peer) continue;
    // The partial CRC is stored at byte 4 and covers the 471 bytes from byte 8. The full one
    // covers 516 bytes from the same start and is stored where they end, at 8 + 516 = 524.
    EXPECT_EQ(d->crc_partial_stored, (*peer)[0].get<std::uint32_t>());
    EXPECT_EQ(d->crc_partial_computed, (*peer)[1].get<std::uint32_t>());
    EXPECT_EQ(d->crc_full_stored, (*peer)[2].get<std::uint32_t>());
    EXPECT_EQ(d->crc_full_computed, (*peer)[3].get<std::uint32_t>());
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
}

// Follows the path of a user's file: open, recognise as a salvage candidate, sweep in a job,
// rebuild the store. Then it reads the complete items again to compare their subjects.
TEST(SalvageSamples, BulkMessagesThroughTheOpenPathToAStore) {
  const auto bulk = sample("pst/aspose/damaged/AddingBulkMessagesWithImprovedPerformance.pst");
  if (!bulk) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(*bulk);
  // Declared first so that it is destroyed last; both the evidence and the job are given its
  // address.
  shell::JobBoard board;
  browser::OpenEvidence ev;
  ev.jobs = &board;
  browser::open_evidence_path(ev, *bulk, nullptr);
  browser::wait_for_open(ev, nullptr);  // the store is read on a worker
  ASSERT_EQ(ev.state, browser::PstOpenState::SalvageCandidate);
  ASSERT_TRUE(ev.salvage_candidate);
  ASSERT_TRUE(ev.file);
  auto raw = open_raw_file(*ev.file);
  ASSERT_TRUE(raw) << raw.error();
  // The diagnosis is made a second time from the same open file, to show that the open path passed
  // its values on unchanged.
  const auto diagnosis = diagnose_pst_header(*raw);
  ASSERT_TRUE(is_salvage_candidate(diagnosis));
  EXPECT_EQ(diagnosis->ib_file_eof, ev.salvage_candidate->header_file_eof);
  EXPECT_EQ(diagnosis->disk_size, ev.salvage_candidate->disk_size);
  EXPECT_EQ(diagnosis->truncated, ev.salvage_candidate->truncated);
  EXPECT_FALSE(ev.salvage_candidate->checksum_matches);

  SalvageJobHandle job = start_salvage_job({&board, ev.generation, "salvage"}, evidence_salvage_source(ev.file), nullptr);
  // Each round replaces the previous drain, so what is examined afterwards is the one that
  // reported the job as over. It owns the store and the scan that the references below point to.
  SalvageDrain d;
  while (!(d = drain_salvage_channel(job.events)).over) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(d.finished) << d.error_text.value_or("");
  const ReconstructedStore& s = d.finished->store;
  const SalvageScan& scan = *d.finished->scan;
  std::printf("%s\n", d.status_text->c_str());
  // Every item is listed with its state; a complete one's fields are those
  // its CRC-checked blocks decode to, read again here on their own.
  std::size_t items = s.unfiled.size();
  for (const auto& f : s.folders) {
    items += f.items.size();
    for (const auto& it : f.items) {
      std::printf("  [%s] nid 0x%X state %d class \"%s\" subject \"%s\" sender \"%s\" body state %d (%zu bytes)\n",
                  f.name.c_str(), it.nid, static_cast<int>(it.shown_survival()), it.message_class.value_or("").c_str(),
                  it.subject.value_or("").c_str(), it.sender.value_or("").c_str(), static_cast<int>(it.body_state),
                  it.body ? it.body->size() : 0);
      for (const auto& a : it.attachments)
        std::printf("    attachment nid 0x%X \"%s\" availability %d method %u size %u\n", a.nid,
                    a.name.value_or("").c_str(), static_cast<int>(a.availability.kind), a.attach_method,
                    a.size.value_or(0));
      // An incomplete item may lack the very pieces read below, so only complete ones are checked
      // again.
      if (it.survival != ItemSurvival::Complete) continue;
      const SalvagedNode& n = scan.nodes.at(it.nid);
      const SalvagedNodeData node = read_salvaged_node(scan, n.bid_data, n.bid_sub);
      for (const auto& piece : node.pieces) ASSERT_TRUE(piece);
      const auto props = read_salvaged_properties(node);
      ASSERT_TRUE(props);
      // shown_subject is applied to the raw property here, because the item holds the subject as
      // shown, not as stored.
      EXPECT_EQ(it.subject, shown_subject(props->values.at(0x0037).text));
    }
  }
  for (const auto& it : s.unfiled)
    std::printf("  [No folder] nid 0x%X state %d subject \"%s\"\n", it.nid, static_cast<int>(it.shown_survival()),
                it.subject.value_or("").c_str());
  for (const auto& o : s.orphan_folder_names) std::printf("  orphan folder name \"%s\"\n", o.name.c_str());
  std::printf("  nodes %zu blocks %zu stale copies %llu\n", scan.nodes.size(), scan.blocks.size(),
              static_cast<unsigned long long>(s.block_scan_stale_copies));
  // The three tallies must add up to the items counted one by one, so none is left out and none
  // counted twice.
  EXPECT_EQ(s.full + s.partial + s.stub, items);
  snap.expect_unchanged();

  // No peer reads it, even with its header CRCs made right again.
  halvoren::testing::TempDir dir;
  // The change is made to a copy in memory and saved to another directory; the sample itself is
  // only read.
  Bytes copy = halvoren::testing::read_file_bytes(*bulk);
  // The order of the two updates does not matter: the field at 4 lies before both covered ranges
  // and the one at 524 right after them. With both CRCs matching, a refusal must come from
  // something else in the file.
  ndb::put32(copy.data() + 4, ndb::compute_pst_crc(0, {copy.data() + 8, 471}));
  ndb::put32(copy.data() + 524, ndb::compute_pst_crc(0, {copy.data() + 8, 516}));
  halvoren::testing::write_file_bytes(dir / "crc.pst", copy);
  EXPECT_FALSE(messaging::open_store_at(dir / "crc.pst").has_value());
  EXPECT_TRUE(pypff_messages(*bulk).empty());
  EXPECT_TRUE(pypff_messages(dir / "crc.pst").empty());
}

}  // namespace
}  // namespace halvoren::salvage
