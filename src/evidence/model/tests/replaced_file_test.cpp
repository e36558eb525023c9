// Every reader of an opened evidence file, with the file replaced at its
// path (a new file renamed over it) after the open: each reads the file
// that was opened, never the one the path names now.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/loose/open_loose.hpp"
#include "src/loose/tests/test_files.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"
#include "src/salvage/header_diagnosis.hpp"
#include "src/salvage/job.hpp"
#include "src/salvage/results.hpp"
#include "src/salvage/sweep.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using File = std::shared_ptr<const evidence::EvidenceFile>;

// A damaged Unicode PST the sweep rebuilds (one folder, one message); its
// replacement is an ANSI header, which is no salvage candidate.
void write_damaged_pst(const fs::path& p, bool original) {
  if (!original) {
    salvage::testing::Bytes ansi(4096, 0);
    salvage::testing::put32(ansi, 0, 0x4E444221);
    salvage::testing::put16(ansi, 8, 0x4D53);
    salvage::testing::put16(ansi, 10, 14);
    testing::write_file_bytes(p, ansi);
    return;
  }
  using namespace salvage::testing;
  SyntheticPst f;
  f.add_block(0x40, property_context({text_prop(0x3001, "Inbox")})[0]);
  f.add_block(0x44, property_context({text_prop(0x0037, "Hello"), text_prop(0x001A, "IPM.Note")})[0]);
  // Each entry gives node, data block, subnode block and parent. Node 0x8022 is the folder, with
  // its properties in block 0x40; node 0x24 is the message, with block 0x44 and the folder as its
  // parent. These two entries are the "nodes=2" the sweep case expects.
  f.add_nbt_leaf(0x100, {{0x8022, 0x40, 0, 0x122}, {0x24, 0x44, 0, 0x8022}});
  f.save(p);
}

// A file of the 4 KB layout with one folder, named by which file it is.
void write_ost(const fs::path& p, bool original) {
  modern_ost::testing::OstBuilder b;
  // The root is its own parent and has no name, so listings show its node number, "0x00000122", in
  // place of one.
  b.add_folder(0x122, 0x122, std::nullopt);
  b.add_folder(0x8022, 0x122, original ? "Opened" : "Replaced");
  testing::write_file_bytes(p, b.build());
}

// Subject is the first header line, which the raw-source case relies on when it cuts the text at
// the first line end.
std::string eml(bool original) {
  return std::string("Subject: ") + (original ? "Opened" : "Replaced") + "\r\nFrom: a@example.org\r\n\r\nbody\r\n";
}

// The archive is a zip with one message XML, whose subject element tells the two files apart.
void write_olm(const fs::path& p, bool original) {
  loose::test::write_zip(p, {{"com.microsoft.__Messages/Inbox/message_1.xml",
                              std::string("<?xml version=\"1.0\"?><emails><email><OPFMessageCopySubject>") +
                                  (original ? "Opened" : "Replaced") + "</OPFMessageCopySubject></email></emails>"}});
}

// Keeps the reader's own order, so the expected strings check the order of the folders as well as
// their names.
std::string folder_names(const std::vector<modern_ost::ModernOstFolder>& folders) {
  std::string out;
  for (const auto& f : folders) out += (out.empty() ? "" : ",") + f.name;
  return out;
}

// A missing diagnosis gets its own wording, so a failed read is not mistaken for the replacement's
// "not a candidate".
std::string diagnosis_text(const std::optional<salvage::HeaderDiagnosis>& d) {
  if (!d) return "no diagnosis";
  return salvage::is_salvage_candidate(d) ? "salvage candidate" : "not a candidate";
}

// Each reader's result is reduced to a short string. Failures become strings too, so one
// comparison covers every reader and a mismatch prints what actually happened.
struct Case {
  const char* reader;
  const char* file_name;
  // Called with true for the file that gets opened and with false for the one renamed over it.
  std::function<void(const fs::path&, bool original)> write;
  // What the reader makes of the held file; `original` is the SHA-256 of
  // the file as it was opened.
  std::function<std::string(const File&, const std::string& original)> read;
  std::string expected;
};

TEST(ReplacedEvidenceFile, EveryReaderReadsTheFileThatWasOpened) {
  const Case cases[] = {
      {"salvage header diagnosis", "d.pst", write_damaged_pst,
       [](const File& f, const std::string&) {
         auto raw = salvage::open_raw_file(*f);
         return raw ? diagnosis_text(salvage::diagnose_pst_header(*raw)) : raw.error();
       },
       "salvage candidate"},
      {"salvage sweep", "d.pst", write_damaged_pst,
       [](const File& f, const std::string&) -> std::string {
         auto raw = salvage::evidence_salvage_source(f).open();
         if (!raw) return raw.error();
         auto swept = salvage::sweep_damaged_pst(std::move(*raw), nullptr, {});
         const auto* scan = std::get_if<salvage::SalvageScan>(&swept);
         // The replacement has no nodes at all, so a count of 2 can come from the opened file
         // alone.
         return scan ? "nodes=" + std::to_string(scan->nodes.size()) : "not swept";
       },
       "nodes=2"},
      {"salvage job", "d.pst", write_damaged_pst,
       [](const File& f, const std::string&) -> std::string {
         // Declared before the job that is registered on it, so it outlives that job.
         shell::JobBoard board;
         auto job = salvage::start_salvage_job({&board, 1, "salvage"}, salvage::evidence_salvage_source(f), nullptr);
         salvage::SalvageDrain d;
         // Each pass overwrites `d`, so the result is taken from the drain that reports the end of
         // the job.
         while (!(d = salvage::drain_salvage_channel(job.events)).over)
           std::this_thread::sleep_for(std::chrono::milliseconds(2));
         if (!d.finished) return d.error_text.value_or("no result");
         return "full=" + std::to_string(d.finished->store.full);
       },
       "full=1"},
      {"store open, salvage candidate", "d.pst", write_damaged_pst,
       [](const File& f, const std::string&) { return diagnosis_text(browser::read_pst_open(f).diagnosis); },
       "salvage candidate"},
      {"store open, 4 KB layout", "m.ost", write_ost,
       [](const File& f, const std::string&) -> std::string {
         auto o = browser::read_pst_open(f);
         return o.modern ? folder_names(o.modern_folders) : "not opened";
       },
       "0x00000122,Opened"},  // the unnamed root, then the folder
      {"4 KB-page reader", "m.ost", write_ost,
       [](const File& f, const std::string&) -> std::string {
         auto o = modern_ost::open_modern_ost(*f);
         return o ? folder_names(modern_ost::modern_ost_folder_tree(*o)) : modern_ost::modern_ost_error_text(o.error());
       },
       "0x00000122,Opened"},
      {"single message read and hash", "n.eml",
       [](const fs::path& p, bool original) { loose::test::write_text(p, eml(original)); },
       [](const File& f, const std::string& original) -> std::string {
         // By now the path names the replacement. It is passed along with the held file, and the
         // hash comparison shows which of the two supplied the bytes.
         auto r = loose::open_single_message_file(f, f->path(), loose::LooseMessageKind::Eml);
         if (!r.message) return "not read";
         return r.message->subject + (r.sha256 == original ? " (its hash)" : " (another hash)");
       },
       "Opened (its hash)"},
      {"single message raw source", "n.eml",
       [](const fs::path& p, bool original) { loose::test::write_text(p, eml(original)); },
       [](const File& f, const std::string&) -> std::string {
         auto r = loose::open_single_message_file(f, f->path(), loose::LooseMessageKind::Eml);
         if (!r.message) return "not read";
         // The view gets the file handed back by the open, not just the path, so it can show the
         // source that was parsed.
         auto v = loose::build_loose_source_view(f->path(), loose::LooseMessageKind::Eml, *r.message, r.file);
         // The text up to the first carriage return is the first header line, here "Subject:
         // Opened".
         return v.is_original ? v.text.substr(0, v.text.find('\r')) : "not the original";
       },
       "Subject: Opened"},
      {"OLM open and hash", "a.olm", write_olm,
       [](const File& f, const std::string& original) -> std::string {
         auto [tx, rx] = platform::make_channel<loose::EmailScanEvent>();
         // Called directly on the test's thread, so its events are already queued when it returns
         // and the loop below can drain them without waiting.
         loose::open_olm_archive_worker(f->path(), f, std::move(tx), nullptr);
         std::string out;
         for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) {
           // Entry and Done both append to one string: "Opened" followed by " (its hash)". A
           // missing or repeated event would therefore change the result.
           if (auto* e = std::get_if<loose::scan_event::Entry>(&*r.value)) out += e->entry->parsed.subject;
           if (auto* d = std::get_if<loose::scan_event::Done>(&*r.value))
             out += d->archive && d->archive->sha256 == original ? " (its hash)" : " (another hash)";
         }
         return out;
       },
       "Opened (its hash)"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    const fs::path path = dir / c.file_name;
    c.write(path, true);
    // Must be taken before the rename, while the path still names the original.
    const std::string original = testing::sha256_hex_of_file(path);
    auto opened = evidence::EvidenceFile::open(path);
    ASSERT_TRUE(opened);
    // This shared handle is all that ties the readers to the original once its path has been taken
    // over.
    const File file = *opened;
    // Written under another name and then renamed, because writing to the path itself could change
    // the bytes of the file being held open. Both names are in one directory, so the rename stays
    // within one file system.
    c.write(dir / "replacement", false);
    fs::rename(dir / "replacement", path);
    // Guards the test itself: if the path still named the original, every reader would pass
    // without proving anything.
    ASSERT_NE(testing::sha256_hex_of_file(path), original);
    // An expectation rather than an assertion, so one failing reader does not keep the remaining
    // cases from running.
    EXPECT_EQ(c.read(file, original), c.expected);
  }
}

}  // namespace
}  // namespace halvoren
