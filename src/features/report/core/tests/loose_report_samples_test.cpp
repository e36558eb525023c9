// The e-mail folder report's messages on real loose samples: the marked
// files in list order, each read again through the loose source and turned
// into its report entry. Subjects, senders, UTC dates and file hashes are
// compared with Python's email and hashlib reading the same files (a .msg
// file through msgconvert first); an HTML-only message prints its HTML as
// text wrapped at 96 with the from-HTML flag; a message without a date has
// an empty date; one without a known hash says "(unavailable)"; a file that
// no longer reads is reported from the record the listing holds. Skipped
// when the samples are absent.
#include <gtest/gtest.h>

#include <sstream>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/features/report/core/loose_report.hpp"
#include "src/features/report/core/tests/loose_peer.hpp"
#include "src/loose/open_loose.hpp"

namespace halvoren::report_feature {
namespace {

namespace fs = std::filesystem;

struct Sample {
  fs::path path;
  loose::LooseMessageKind kind;
};

loose::EmailEntry entry_of(const fs::path& root, const Sample& s) {
  loose::EmailEntry e;
  e.path = s.path;
  e.rel_path = fs::relative(s.path, root).generic_string();
  e.kind = s.kind;
  auto parsed = loose::open_loose_message(s.path, s.kind, std::nullopt);
  EXPECT_TRUE(parsed) << s.path;
  if (parsed) e.parsed = std::move(*parsed);
  return e;
}

std::shared_ptr<const evidence::LooseListing> listing_of(const fs::path& root,
                                                         const std::vector<loose::EmailEntry>& entries) {
  auto l = std::make_shared<evidence::LooseListing>();
  l->kind = evidence::SourceKind::LooseFolder;
  l->root = root;
  for (const auto& e : entries) l->messages.push_back(evidence::listed_message(e));
  return l;
}

TEST(LooseReport, MarkedSamplesAgainstPythonsReading) {
  const auto dir = halvoren::testing::samples_dir();
  if (!dir || !fs::exists(*dir / "eml/hunnysoft/m2003.eml") || !fs::exists(*dir / "eml/nodemailer/mixed.eml") ||
      !fs::exists(*dir / "msg/aspose/Message1.msg"))
    GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path root = *dir;
  const std::vector<Sample> samples = {
      {root / "eml/hunnysoft/m0001.eml", loose::LooseMessageKind::Eml},     // not marked
      {root / "eml/hunnysoft/m2003.eml", loose::LooseMessageKind::Eml},     // HTML only
      {root / "eml/nodemailer/mixed.eml", loose::LooseMessageKind::Eml},    // no Date
      {root / "msg/aspose/Message1.msg", loose::LooseMessageKind::Msg},
  };
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  for (const auto& s : samples) snaps.push_back(halvoren::testing::EvidenceSnapshot::take(s.path));
  std::vector<loose::EmailEntry> entries;
  for (const auto& s : samples) entries.push_back(entry_of(root, s));
  // Every file's hash is known but the .msg's.
  for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
    auto bytes = halvoren::testing::read_file_bytes(entries[k].path);
    entries[k].sha256 = integrity::sha256_hex(std::span<const std::uint8_t>(bytes));
  }

  halvoren::testing::TempDir marks_dir;
  marks::LooseMarkStore marks = marks::bind_loose_folder_marks(root, marks_dir.path());
  marks::adopt_loose_listing(marks, entries);
  // Marked out of list order, and a key the view does not list.
  for (const char* key : {"msg/aspose/Message1.msg", "eml/nodemailer/mixed.eml", "eml/hunnysoft/m2003.eml",
                          "eml/elsewhere/gone.eml"})
    marks::mark_loose_file(marks, key);
  const auto chosen = loose_report_entries(entries, marks);
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[0].rel_path, "eml/hunnysoft/m2003.eml");
  EXPECT_EQ(chosen[1].rel_path, "eml/nodemailer/mixed.eml");
  EXPECT_EQ(chosen[2].rel_path, "msg/aspose/Message1.msg");
  EXPECT_EQ(chosen[0].id, 1u);

  auto source = evidence::make_loose_source(listing_of(root, entries));
  const auto got = gather_loose_messages(*source, chosen, platform::CancelFlag());
  ASSERT_EQ(got.size(), 3u);

  // The peer: Python's email (the .msg through msgconvert), hashlib.
  halvoren::testing::TempDir tmp;
  std::vector<std::string> args = {chosen[0].rel_path, chosen[1].rel_path};
  for (auto& a : args) a = (root / a).string();
  if (auto mc = platform::system_tool_path("msgconvert")) {
    auto r = platform::run_process({*mc, {"--outfile", (tmp / "m.eml").string(), samples[3].path.string()}});
    ASSERT_TRUE(r && r->success());
    args.push_back((tmp / "m.eml").string());
  }
  auto peer = testing::python_loose_fields(args);
  ASSERT_TRUE(peer) << "python3 missing";
  for (std::size_t k = 0; k < peer->size(); ++k) {
    SCOPED_TRACE(chosen[k].rel_path);
    EXPECT_EQ(got[k].subject, (*peer)[k]["subject"].get<std::string>());
    EXPECT_EQ(got[k].sender_email, (*peer)[k]["from"].get<std::string>());
    // msgconvert dates a .msg by its submit time; the report prints the
    // delivery time, so only the .eml dates are compared.
    if (k < 2) {
      EXPECT_EQ(got[k].date, (*peer)[k]["date"].get<std::string>());
      EXPECT_EQ(got[k].sha256, (*peer)[k]["sha256"].get<std::string>());
    }
  }
  // HTML only: its HTML as text, wrapped at 96, flagged.
  EXPECT_TRUE(got[0].body_is_html);
  EXPECT_FALSE(got[0].body_text.empty());
  EXPECT_EQ(got[0].body_text.find("</"), std::string::npos);
  std::istringstream lines(got[0].body_text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(uicore::utf8_char_count(line), 96u) << line;
  EXPECT_FALSE(got[1].body_is_html);
  EXPECT_TRUE(got[1].date.empty());  // no Date: no date, never 1601
  EXPECT_EQ(got[2].sha256, "(unavailable)");

  // A file gone since it was listed: the listing's record stands in.
  std::vector<loose::EmailEntry> gone = {entries[1]};
  gone[0].path = tmp / "gone.eml";
  auto gone_source = evidence::make_loose_source(listing_of(root, gone));
  const auto from_record = gather_loose_messages(*gone_source, {LooseReportEntry{0, "gone.eml", std::nullopt, gone[0].parsed}},
                                                 platform::CancelFlag());
  ASSERT_EQ(from_record.size(), 1u);
  EXPECT_EQ(from_record[0].subject, got[0].subject);
  EXPECT_TRUE(from_record[0].body_is_html);

  // A cancel stops before the next message.
  platform::CancelFlag cancel;
  cancel.cancel();
  EXPECT_TRUE(gather_loose_messages(*source, chosen, cancel).empty());
  for (const auto& s : snaps) s.expect_unchanged();
}

TEST(LooseReport, DefaultFileName) {
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"/cases/hunnysoft", "hunnysoft-report.pdf"},
      {"/cases/hunnysoft/", "hunnysoft-report.pdf"},
      {"/cases/a.b.eml", "a.b-report.pdf"},
      {"/cases/archive.olm", "archive-report.pdf"},
      {"/cases/noextension", "noextension-report.pdf"},
      {"/", "evidence-report.pdf"},
      {"", "evidence-report.pdf"},
      {fs::path(std::string("/cases/\xff\xfe.eml")), "evidence-report.pdf"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(loose_report_file_name(path), name) << path;
}

}  // namespace
}  // namespace halvoren::report_feature
