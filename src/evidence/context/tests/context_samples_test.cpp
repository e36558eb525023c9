// Every readable sample through the evidence context, the way the window
// opens it: stores against the part of the libpff folder tree below the top
// folder the context opened (folders, rows of every folder as the panes read
// them, and every message opened through the source with its attachments);
// MSG, EML and OLM files and a folder of loose messages against the peer
// references. A store that opens with no folders where libpff lists some
// fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "pst/messaging/tests/libpff_tree.hpp"
#include "pst/messaging/tests/peer_text.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren::evidence;
namespace browser = halvoren::browser;
namespace fs = std::filesystem;
using halvoren::messaging::testing::as_peer_text;
using halvoren::messaging::testing::libpff_below;

namespace {

// "path\tN msgs" (with `atts`, "\tM atts" after it) of each folder libpff
// recorded, sorted.
std::vector<std::string> libpff_counts(const fs::path& samples, const std::string& file, bool atts) {
  std::vector<std::string> out;
  for (auto [path, rest] : halvoren::messaging::testing::libpff_tree_lines(samples, file)) {
    std::string msgs = rest.substr(0, rest.find('\t'));
    // libpff gives -1 for a folder without a contents table; ours reads 0.
    if (msgs == "-1 msgs") msgs = "0 msgs";
    std::string line = path + "\t" + msgs;
    if (atts) {
      std::string a = rest.find('\t') == std::string::npos ? std::string() : rest.substr(rest.find('\t') + 1);
      a = a.substr(0, a.find('\t'));
      if (a == "-1 atts") a = "0 atts";
      line += "\t" + a;
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the product shows of a store opened through the evidence context:
// the folder pane's list and, for each folder, the rows its message list
// reads, every batch as the frames read it (`pane`); and what a worker's
// source of the same evidence gives: its folders, their rows and every
// message opened with its attachments (`source`).
struct ProductView {
  std::vector<std::string> pane;    // "path\tN msgs", sorted
  std::vector<std::string> source;  // "path\tN msgs\tM atts", sorted
  std::string top_name;
  bool from_root = false, top_listed = false;
  std::uint64_t messages = 0;
  std::string failure;
};

ProductView product_view(const fs::path& path) {
  ProductView v;
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  c.open(path);
  testing_support::settle(c);
  browser::OpenEvidence& ev = c.store();
  if (ev.state != browser::PstOpenState::StoreOpen) {
    v.failure = ev.error_text().value_or("not opened");
    return v;
  }
  if (c.kind() != SourceKind::PstStore) v.failure += "the context does not say it holds a store; ";
  v.from_root = ev.shown_from_root;
  if (ev.top_not_read) v.failure += "top not read: " + *ev.top_not_read + "; ";
  auto opened = c.source_opener()();
  if (!opened) {
    v.failure += "no source: " + evidence_error_text(opened.error());
    return v;
  }
  EvidenceSource& src = **opened;
  v.top_name = as_peer_text(src.top_folder().name);
  if (src.top_folder().from_root != ev.shown_from_root) v.failure += "the source and the pane start elsewhere; ";
  std::vector<std::string> stack;
  for (std::size_t i = 0; i < ev.folders.size(); ++i) {
    const auto& f = ev.folders[i];
    if (i == 0 && f.depth == 0 && f.node_id == src.top_folder().id) v.top_listed = true;
    stack.resize(f.depth);
    stack.push_back(as_peer_text(f.folder->display_name().value_or("")));
    std::string p;
    for (const auto& s : stack) p += (p.empty() ? "" : "/") + s;
    if (f.not_read) v.failure += p + ": " + *f.not_read + "; ";
    open_evidence_folder(ev, i, nullptr);
    wait_for_rows(ev, nullptr);
    while (update_open_evidence(ev, nullptr)) {
    }
    if (ev.view.unreadable_rows) v.failure += fmt::format("{}: {} unreadable rows; ", p, ev.view.unreadable_rows);
    v.messages += ev.view.message_rows.size();
    v.pane.push_back(fmt::format("{}\t{} msgs", p, ev.view.message_rows.size()));
  }
  std::sort(v.pane.begin(), v.pane.end());
  // The worker's source of the same evidence.
  const auto& folders = src.folders();
  if (folders.size() != ev.folders.size()) v.failure += "the source lists other folders than the pane; ";
  stack.clear();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    stack.resize(folders[i].depth);
    stack.push_back(as_peer_text(folders[i].name));
    std::string p;
    for (const auto& s : stack) p += (p.empty() ? "" : "/") + s;
    if (as_peer_text(source_folder_path(src, i)) != p) v.failure += "folder path " + p + " differs; ";
    std::uint64_t rows = 0, atts = 0;
    auto cursor = src.rows(i);
    for (bool done = false; !done;) {
      SourceRowBatch b = cursor->next(1500);
      done = b.done;
      if (b.not_read) v.failure += p + ": messages not read: " + *b.not_read + "; ";
      if (b.unreadable) v.failure += fmt::format("{}: {} rows not read; ", p, b.unreadable);
      for (const SourceRow& r : b.rows) {
        ++rows;
        auto m = src.open_message(r.id);
        if (!m) v.failure += fmt::format("{}: message {} did not open: {}; ", p, r.id, evidence_error_text(m.error()));
        else atts += m->attachments.size();
      }
    }
    v.source.push_back(fmt::format("{}\t{} msgs\t{} atts", p, rows, atts));
  }
  std::sort(v.source.begin(), v.source.end());
  return v;
}

// The code points of UTF-8 text, each as its bytes.
std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

// Whether our subject is the one Python's table records. The table writes
// tabs and line breaks as spaces and keeps the first 60 characters; a byte
// Python leaves undecoded in a raw 8-bit header is U+FFFD there, where the
// reader decodes it (Windows-1252).
bool same_as_python_subject(const std::string& ours, const std::string& theirs) {
  std::string o = ours;
  for (char& ch : o)
    if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
  auto oc = code_points(o);
  auto tc = code_points(theirs);
  if (oc.size() > 60) oc.resize(60);
  std::string a, b;
  for (std::size_t i = 0; i < tc.size(); ++i) {
    const bool wildcard = tc[i] == "\xEF\xBF\xBD" && i < oc.size();
    b += wildcard ? oc[i] : tc[i];
  }
  for (const auto& c : oc) a += c;
  return trimmed(a) == trimmed(b);
}

std::vector<std::vector<std::string>> read_tsv(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    rows.push_back(std::move(cols));
  }
  return rows;
}

void expect_no_differences(const std::vector<std::string>& diffs) {
  std::ostringstream all;
  for (auto& d : diffs) all << d << "\n";
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " differences:\n" << all.str();
}

// Opens a loose sample through the context and gives its source.
std::unique_ptr<EvidenceSource> open_loose(EvidenceContext& c, const fs::path& path, std::string& error) {
  c.open(path);
  if (c.loose().pending_email_folder) halvoren::loose::start_email_folder_scan(c.loose(), true);
  testing_support::settle(c);
  if (!c.kind()) {
    error = c.loose().error.empty() ? "not opened" : c.loose().error;
    return nullptr;
  }
  auto opened = c.source_opener()();
  if (!opened) {
    error = evidence_error_text(opened.error());
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace

TEST(ContextSamples, StoresMatchTheLibpffTreeBelowTheirTopFolder) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  // Where the peers disagree, with the peer our counts follow.
  // Personal folders_part0.pst: libpff cannot read its attachment tables
  // (an unsupported value type) and counts 0 attachments; pst-extractor
  // reads 6, as the source does.
  const std::map<std::string, std::size_t> attachments_as_pst_extractor = {{"pst/aspose/Personal folders_part0.pst", 22}};
  int compared = 0;
  for (const auto& cols : read_tsv(*dir / "reference" / "pst-ost-peer-counts.tsv")) {
    if (cols.size() < 8) continue;
    const std::string file = cols[0];
    const fs::path path = *dir / file;
    if (!fs::exists(path) || !cols[7].empty()) continue;  // libpff cannot read it either
    std::string reference = file;
    // The copy without a root folder entry: libpff recorded the original.
    if (file == "pst/aspose/damaged/Outlook-noroot.pst") reference = "pst/aspose/Outlook-1.2MB.pst";
    auto theirs_all = libpff_counts(*dir, reference, false);
    if (theirs_all.empty()) continue;
    SCOPED_TRACE(file);
    auto snap = halvoren::testing::EvidenceSnapshot::take(path);
    const ProductView ours = product_view(path);
    snap.expect_unchanged();
    EXPECT_EQ(ours.failure, "");
    const auto theirs = libpff_below(theirs_all, ours.top_name, ours.from_root, ours.top_listed);
    EXPECT_FALSE(theirs.empty()) << "no folder named " << ours.top_name << " in the libpff tree";
    EXPECT_EQ(ours.pane, theirs);
    if (!theirs.empty()) EXPECT_FALSE(ours.pane.empty());
    auto theirs_atts =
        libpff_below(libpff_counts(*dir, reference, true), ours.top_name, ours.from_root, ours.top_listed);
    if (auto k = attachments_as_pst_extractor.find(file); k != attachments_as_pst_extractor.end()) {
      // The folders and rows as libpff has them; the attachments in total as
      // pst-extractor counts them.
      std::uint64_t atts = 0;
      auto without_atts = [&](std::vector<std::string> lines, bool count) {
        for (auto& l : lines) {
          const auto tab = l.rfind('\t');
          if (count) atts += std::stoull(l.substr(tab + 1));
          l.resize(tab);
        }
        return lines;
      };
      EXPECT_EQ(without_atts(ours.source, true), without_atts(theirs_atts, false));
      EXPECT_EQ(atts, std::stoull(cols.at(k->second)));
    } else {
      EXPECT_EQ(ours.source, theirs_atts);
    }
    ++compared;
  }
  EXPECT_GT(compared, 20);
}

// A store that names no top folder opens at its root folder, with the
// pane's note, and shows every folder below it (libpff: 44 folders, 92
// messages).
TEST(ContextSamples, StoreWithoutTopFolderOpensAtItsRoot) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path path = *dir / "ost/aspose/SampleOstFile.ost";
  if (!fs::exists(path)) GTEST_SKIP() << "ost/aspose/SampleOstFile.ost is not in the samples";
  const ProductView v = product_view(path);
  EXPECT_TRUE(v.from_root);
  EXPECT_EQ(v.pane.size(), 44u);
  EXPECT_EQ(v.source.size(), 44u);
  EXPECT_EQ(v.messages, 92u);
  EXPECT_EQ(v.failure, "");
}

// Every .msg of the peer table opened as the evidence: one folder, one row,
// the message with the attachment storages the peer counted; a file that is
// not a compound file is refused with the reader's error.
TEST(ContextSamples, MsgFilesMatchThePeerChecks) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<std::string> diffs;
  std::size_t checked = 0;
  for (const auto& r : read_tsv(*dir / "reference/msg-peer-checks.tsv")) {
    if (r.size() < 6 || !r[0].ends_with(".msg")) continue;
    const fs::path path = *dir / r[0];
    auto snap = halvoren::testing::EvidenceSnapshot::take(path);
    halvoren::shell::JobBoard board;
    EvidenceContext c;
    c.set_job_board(&board);
    std::string error;
    auto src = open_loose(c, path, error);
    snap.expect_unchanged();
    if (r[2] == "NOT-OLE") {
      if (src || error.find("not a compound file") == std::string::npos)
        diffs.push_back(r[0] + ": expected the compound-file error, got " + error);
      continue;
    }
    if (!src) {
      diffs.push_back(r[0] + ": " + error);
      continue;
    }
    ++checked;
    if (src->kind() != SourceKind::SingleMessage || src->folders().size() != 1) diffs.push_back(r[0] + ": not one folder");
    auto b = src->rows(0)->next(10);
    if (b.rows.size() != 1) {
      diffs.push_back(r[0] + ": not one row");
      continue;
    }
    auto m = src->open_message(b.rows[0].id);
    if (!m) diffs.push_back(r[0] + ": " + evidence_error_text(m.error()));
    else if (std::to_string(m->attachments.size()) != r[3])
      diffs.push_back(fmt::format("{}: attachments {} != {}", r[0], m->attachments.size(), r[3]));
    if (!c.sha256()) diffs.push_back(r[0] + ": no SHA-256");
  }
  EXPECT_GT(checked, 100u);
  expect_no_differences(diffs);
}

// Every .eml of Python's table opened as the evidence: one row whose
// subject is the one Python's email package decodes, and a message with at
// least the attachments Python counts (parts marked as attachments; the
// reader also keeps every other leaf that is not a body as an attachment,
// so it never has fewer).
TEST(ContextSamples, EmlFilesMatchPythonsEmailPackage) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<std::string> diffs;
  std::size_t checked = 0;
  // Python stops reading the header at a line that is no header field (it
  // reports MissingHeaderBodySeparatorDefect) and so finds no subject; the
  // reader skips such a line and reads the fields after it.
  const std::map<std::string, std::string> known = {
      {"eml/dovecot-via-stalwart/malformed/019.eml", "Sprint 3 multipart fixture"},
      {"eml/mikel-mail/plain_emails/raw_email_incorrect_header.eml", "Stop adware/spyware once and for all."},
      {"eml/mikel-mail/rfc2822/example13.eml", "Saying Hello"},
  };
  for (auto r : read_tsv(*dir / "reference/eml-python-email.tsv")) {
    if (r.size() < 6 || !r[0].ends_with(".eml")) continue;
    const fs::path path = *dir / r[0];
    if (!fs::exists(path)) continue;
    // A content type folded onto a tab-led line took a column of its own.
    if (r.size() == 8) {
      r[2] += " " + r[3];
      r.erase(r.begin() + 3);
    }
    // The last column: "defect kinds | subject" when Python found defects,
    // else the subject.
    std::string subject = r.size() > 6 ? r[6] : std::string();
    if (r[5] != "0" && subject.find(" | ") != std::string::npos) subject = subject.substr(subject.find(" | ") + 3);
    else if (r[5] != "0") subject.clear();
    auto snap = halvoren::testing::EvidenceSnapshot::take(path);
    halvoren::shell::JobBoard board;
    EvidenceContext c;
    c.set_job_board(&board);
    std::string error;
    auto src = open_loose(c, path, error);
    snap.expect_unchanged();
    if (!src) {
      diffs.push_back(r[0] + ": " + error);
      continue;
    }
    ++checked;
    auto b = src->rows(0)->next(10);
    if (b.rows.size() != 1) {
      diffs.push_back(r[0] + ": not one row");
      continue;
    }
    const std::string ours = b.rows[0].subject == "(no subject)" ? std::string() : b.rows[0].subject;
    if (auto k = known.find(r[0]); k != known.end()) subject = k->second;
    if (!same_as_python_subject(ours, subject))
      diffs.push_back(fmt::format("{}: subject '{}' != '{}'", r[0], ours, subject));
    auto m = src->open_message(b.rows[0].id);
    if (!m) diffs.push_back(r[0] + ": " + evidence_error_text(m.error()));
    else if (m->attachments.size() < std::stoul(r[4]))
      diffs.push_back(fmt::format("{}: attachments {} < {}", r[0], m->attachments.size(), r[4]));
  }
  EXPECT_GT(checked, 200u);
  expect_no_differences(diffs);
}

// The sample OLM archive (reference/olm-SampleOLM.txt): 22 messages in 11
// folders, 38 attachments, keyed by the archive file's own SHA-256.
TEST(ContextSamples, OlmArchiveMatchesTheReference) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path path = *dir / "olm/aspose/SampleOLM.olm";
  auto snap = halvoren::testing::EvidenceSnapshot::take(path);
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  std::string error;
  auto src = open_loose(c, path, error);
  ASSERT_TRUE(src) << error;
  EXPECT_EQ(src->kind(), SourceKind::OlmArchive);
  std::map<std::string, std::size_t> per_folder;
  std::size_t attachments = 0;
  const WalkSummary w = walk_messages(
      *src,
      [&](std::size_t folder, const SourceRow& row) {
        ++per_folder[source_folder_path(*src, folder)];
        auto m = src->open_message(row.id);
        ASSERT_TRUE(m) << evidence_error_text(m.error());
        attachments += m->attachments.size();
      },
      halvoren::platform::CancelFlag());
  EXPECT_EQ(w.messages, 22u);
  EXPECT_EQ(w.not_read, 0u);
  EXPECT_EQ(per_folder.size(), 11u);

  EXPECT_EQ(per_folder["SampleOLM.olm/Local/Outlook2 PST/Inbox"], 6u);
  EXPECT_EQ(per_folder["SampleOLM.olm/Local/Outlook2 PST/Inbox/Custom Folder"], 2u);
  EXPECT_EQ(per_folder["SampleOLM.olm/Local/Outlook2 PST/Sent Items"], 6u);
  EXPECT_EQ(attachments, 38u);
  EXPECT_EQ(c.sha256(), testing_support::sha256_of(path));
  snap.expect_unchanged();
}

// A folder of loose messages (Apache POI's MSG samples): every file of the
// peer table is a row, the ones that are no compound file are counted as
// not read, and the attachments are those the peer counted.
TEST(ContextSamples, LooseFolderMatchesThePeerChecks) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const std::string folder = "msg/poi-hsmf/";
  std::size_t files = 0, not_ole = 0, peer_atts = 0;
  for (const auto& r : read_tsv(*dir / "reference/msg-peer-checks.tsv")) {
    if (r.size() < 6 || !r[0].starts_with(folder) || !r[0].ends_with(".msg")) continue;
    if (r[0].find('/', folder.size()) != std::string::npos) continue;  // only the folder's own files
    ++files;
    if (r[2] == "NOT-OLE") ++not_ole;
    else peer_atts += std::stoul(r[3]);
  }
  ASSERT_GT(files, 0u);
  halvoren::shell::JobBoard board;
  EvidenceContext c;
  c.set_job_board(&board);
  std::string error;
  auto src = open_loose(c, *dir / "msg/poi-hsmf", error);
  ASSERT_TRUE(src) << error;
  EXPECT_EQ(src->kind(), SourceKind::LooseFolder);
  std::size_t atts = 0;
  const WalkSummary w = walk_messages(
      *src,
      [&](std::size_t, const SourceRow& row) {
        if (auto m = src->open_message(row.id)) atts += m->attachments.size();
      },
      halvoren::platform::CancelFlag());
  EXPECT_EQ(w.messages + w.not_read, files);
  EXPECT_EQ(w.not_read, not_ole);
  EXPECT_EQ(atts, peer_atts);
}
