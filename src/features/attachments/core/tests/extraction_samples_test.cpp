// Bulk extraction of the sample OST files equals pffexport's attachment
// files (stored names and SHA-256), and the two reference attachments that
// the pst-extractor samples ship (OBA_2760.doc, RedRockA.xls; they are
// inside mtnman1965@outlook.com.ost) come out byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "pst/messaging/message.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/attachment/attachment_content.hpp"
#include "src/features/attachments/core/extraction.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::attachments_feature {
namespace {

namespace fs = std::filesystem;
using NameHashes = std::multiset<std::pair<std::string, std::string>>;

// An archive opened through the evidence context, and a source of it.
struct Opened {
  shell::JobBoard board;
  evidence::EvidenceContext context;
  std::unique_ptr<evidence::EvidenceSource> source;
  explicit Opened(const fs::path& archive) {
    context.set_job_board(&board);
    context.open(archive);
    evidence::testing_support::settle(context);
    if (!context.source_opener()) return;
    if (auto s = context.source_opener()()) source = std::move(*s);
  }
};

// Every file of a whole-archive extraction of `archive` into `out`.
std::optional<ExtractionSummary> extract(const fs::path& archive, const fs::path& out) {
  Opened opened(archive);
  auto& src = opened.source;
  if (!src) return std::nullopt;
  fs::create_directories(out);
  std::optional<ExtractionSummary> summary;
  platform::CancelFlag cancel;
  extract_archive_attachments(*src, out, {archive.string(), "", "s", std::nullopt}, {}, cancel, [&](ExtractionEvent e) {
    if (auto* d = std::get_if<extraction_event::Done>(&e)) summary = std::move(d->summary);

  });
  return summary;
}

// (stored name, SHA-256) of each attachment file pffexport writes: the
// "<n>_<name>" files directly in an item's Attachments folder (an attached
// message is a folder there, not a file), not those of attached messages.
std::optional<NameHashes> peer_files(const fs::path& archive, const fs::path& work) {
  const fs::path target = work / "peer";
  const std::string cmd =
      fmt::format("/usr/bin/pffexport -q -m all -f all -t '{}' '{}' >/dev/null 2>&1", target.string(), archive.string());
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  NameHashes out;
  const std::regex name(R"(^[0-9]+_(.*)$)");
  for (const auto& e : fs::recursive_directory_iterator(work / "peer.export")) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "Attachments") continue;
    // One inside an attached message is in that message's EML here.
    const fs::path rel = fs::relative(e.path().parent_path().parent_path(), work / "peer.export");
    if (std::find(rel.begin(), rel.end(), fs::path("Attachments")) != rel.end()) continue;
    std::smatch m;
    const std::string file = e.path().filename().string();
    if (!std::regex_match(file, m, name)) continue;
    auto sha = evidence::testing_support::sha256_of(e.path());
    if (sha) out.emplace(m[1].str(), *sha);
  }
  return out;
}

// SHA-256 of each attachment of the meeting requests and responses of the
// archive: pffexport writes those items without their attachments.
std::multiset<std::string> meeting_item_attachments(const fs::path& archive) {
  std::multiset<std::string> out;
  Opened opened(archive);
  auto& src = opened.source;
  if (!src) return out;
  std::vector<std::uint64_t> ids;
  evidence::walk_messages(*src, [&](std::size_t, const evidence::SourceRow& r) { ids.push_back(r.id); },
                          platform::CancelFlag());
  for (std::uint64_t id : ids) {
    auto props = src->message_properties(id);
    if (!props) continue;
    const ltp::PropertyValue* cls = ltp::find_property(*props, 0x001A);
    const auto text = cls ? messaging::value_text(*cls, std::nullopt) : std::nullopt;
    if (!text || !text->starts_with("IPM.Schedule.Meeting")) continue;
    auto m = src->open_message(id);
    for (std::size_t i = 0; m && i < m->attachments.size(); ++i) {
      auto c = open_attachment_content(*src, id, i, {});
      if (!c) continue;
      integrity::Sha256 h;
      for (auto b = c->next(); b && !b->empty(); b = c->next()) h.update(*b);
      out.insert(h.finish_hex());
    }
  }
  return out;
}

TEST(ExtractionSamples, OstFilesEqualPffexport) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::exists(*samples / "ost")) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  if (!fs::exists("/usr/bin/pffexport")) GTEST_SKIP() << "pffexport (pff-tools) is needed as the peer";
  const fs::path ost = *samples / "ost";
  for (const fs::path archive : {ost / "aspose" / "SampleOstFile.ost", ost / "npm-pst-extractor" / "pstextractortest@outlook.com.ost",
                                 ost / "npm-pst-extractor" / "mtnman1965@outlook.com.ost"}) {
    SCOPED_TRACE(archive.filename().string());
    halvoren::testing::TempDir dir;
    const auto snap = halvoren::testing::EvidenceSnapshot::take(archive);
    const auto peer = peer_files(archive, dir.path());
    ASSERT_TRUE(peer && !peer->empty()) << "pffexport wrote nothing";
    const auto s = extract(archive, dir.path() / "out");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->not_extracted.empty()) << fmt::format("{}", s->not_extracted.front());
    NameHashes named;
    std::multiset<std::string> storage;  // OLE objects: "<name>.bin" here, pffexport names them its own way
    for (const ExtractionRow& r : s->rows) {
      EXPECT_EQ(evidence::testing_support::sha256_of(dir.path() / "out" / r.relpath), r.sha256) << r.relpath;
      if (r.method == "EmbeddedMessage") continue;  // pffexport writes a folder for it
      if (r.method == "Storage") {
        storage.insert(r.sha256);
        continue;
      }
      // pffexport writes these characters of a stored name as '_'.
      std::string name = r.original_filename;
      for (char& c : name)
        if (std::string_view("!&~/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
      named.emplace(name, r.sha256);
    }
    std::vector<std::pair<std::string, std::string>> only_peer;
    for (const auto& p : *peer) {
      if (auto at = named.find(p); at != named.end()) named.erase(at);
      else if (auto st = storage.find(p.second); st != storage.end()) storage.erase(st);
      else only_peer.push_back(p);
    }
    EXPECT_TRUE(only_peer.empty()) << "only pffexport's: " << ::testing::PrintToString(only_peer);
    // What is ours alone belongs to meeting items, which pffexport writes
    // without their attachments.
    std::multiset<std::string> meetings = meeting_item_attachments(archive);
    std::vector<std::pair<std::string, std::string>> unexplained;
    for (const auto& o : named) {
      if (auto at = meetings.find(o.second); at != meetings.end()) meetings.erase(at);
      else unexplained.push_back(o);
    }
    EXPECT_TRUE(unexplained.empty() && storage.empty()) << "only here: " << ::testing::PrintToString(unexplained)
                                                         << " and " << storage.size() << " OLE object(s)";
    snap.expect_unchanged();
  }
}

TEST(ExtractionSamples, ReferenceAttachmentsOfTheSamples) {
  const auto samples = halvoren::testing::samples_dir();
  const fs::path archive = samples ? *samples / "ost" / "npm-pst-extractor" / "mtnman1965@outlook.com.ost" : fs::path();
  const fs::path expected = samples ? *samples / "pst" / "npm-pst-extractor" / "expected-attachments" : fs::path();
  if (!samples || !fs::exists(archive) || !fs::exists(expected)) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  halvoren::testing::TempDir dir;
  const auto s = extract(archive, dir.path() / "out");
  ASSERT_TRUE(s);
  for (const char* name : {"OBA_2760.doc", "RedRockA.xls"}) {
    const auto want = halvoren::testing::read_file_bytes(expected / name);
    std::size_t equal = 0;
    for (const ExtractionRow& r : s->rows)
      if (r.original_filename == name && halvoren::testing::read_file_bytes(dir.path() / "out" / r.relpath) == want) ++equal;
    EXPECT_EQ(equal, 1u) << name;
  }
}

}  // namespace
}  // namespace halvoren::attachments_feature
