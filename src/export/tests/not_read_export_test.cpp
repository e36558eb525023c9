// What a reader could not read never leaves an export as if it were
// whole: rows a folder listed but could not read are named in the status
// line; a message whose recipient table (or a loose reader's note) did not
// read is not written as a message without recipients but listed as not
// exported, in the words of the walk that opens each message. Over a fake
// source (a table of formats) and over a copy of enron.pst made here with
// one message's recipient table and another's attachment table damaged in
// place (the sample is unchanged).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "lib/testing/testing.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/export/message_stream.hpp"
#include "src/export/tests/export_test_support.hpp"
#include "src/loose/loose_notes.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using namespace exports::testing;

constexpr std::int64_t kMarch5 = (1709629621LL + 11644473600LL) * 10000000;

ExportContext context_over(evidence::SourceOpener opener, const fs::path& evidence) {
  ExportContext c;
  c.opener = std::move(opener);
  c.generation = 1;
  c.evidence_path = evidence;
  c.session_id = "0123456789abcdef";
  c.source_sha256 = std::string(64, 'e');
  c.under_examination.evidence_file = evidence;
  return c;
}

// What was not written of one export: EML failures, or the stubs' reasons
// of the MBOX/PST's unexported list.
std::vector<std::string> not_written(const JobRun& run, const fs::path& destination) {
  if (!run.done.summary) return run.done.failures;
  std::vector<std::string> out;
  const auto lines = lines_of(slurp(destination.string() + ".unexported.csv"));
  for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(lines[i]);
  return out;
}

TEST(NotReadExport, RowsNotReadAndMessagesWithPartsNotReadAreNamedInEveryFormat) {
  FakeFolder inbox{"Inbox", {}, false, 3};
  inbox.messages.push_back(fake_message(0x2004, "Whole", "ann@example.org", kMarch5));
  FakeMessage no_recipients = fake_message(0x2024, "Recipients lost", "bob@example.org", kMarch5);
  no_recipients.source.recipients_not_read = "the recipient table did not read";
  inbox.messages.push_back(no_recipients);
  FakeMessage noted = fake_message(0x2044, "Loose note", "eve@example.org", kMarch5);
  loose::LooseNote note{loose::LooseNoteKind::StreamsNotRead, {{"count", "1"}, {"names", "__substg1.0_1000001F"}}};
  noted.source.reader_notes.push_back(note);
  inbox.messages.push_back(noted);
  const std::string recipients_reason = "parts of it could not be read: recipients not read: the recipient table did not read";
  const std::string note_reason = "parts of it could not be read: " + loose::loose_note_english(note);
  const std::string rows_line =
      "3 message(s) of the selected folder(s) could NOT be read and were not exported: Inbox: 3 messages not read.";

  struct Case {
    ExportFormat format;
    const char* destination;
  };
  for (const Case& c : {Case{ExportFormat::Eml, "eml"}, Case{ExportFormat::Msg, "msg"},
                        Case{ExportFormat::Mbox, "x.mbox"}, Case{ExportFormat::Pst, "x.pst"}}) {
    SCOPED_TRACE(c.destination);
    halvoren::testing::TempDir dir;
    ExportJob job{.folder_keys = {0}, .destination = dir / c.destination, .expected_count = 3, .format = c.format};
    const JobRun run = run_on_board(context_over(fake_opener({inbox}), "/cases/a.pst"), job);
    const std::string line = run.done.status_line.text();
    EXPECT_NE(line.find(rows_line), std::string::npos) << line;
    const auto missing = not_written(run, job.destination);
    ASSERT_EQ(missing.size(), 2u) << line;
    EXPECT_NE(missing[0].find(recipients_reason), std::string::npos) << missing[0];
    EXPECT_NE(missing[0].find("Recipients lost"), std::string::npos) << missing[0];
    EXPECT_NE(missing[1].find(note_reason), std::string::npos) << missing[1];
  }

  // Only unreadable rows: nothing exported, and said why.
  FakeFolder empty{"Sent", {}, false, 2};
  halvoren::testing::TempDir dir;
  ExportJob job{.folder_keys = {0}, .destination = dir / "x.mbox", .format = ExportFormat::Mbox};
  const JobRun run = run_on_board(context_over(fake_opener({empty}), "/cases/a.pst"), job);
  EXPECT_EQ(run.done.status_line.text(),
            "Nothing was exported. 2 message(s) of the selected folder(s) could NOT be read and were not exported: "
            "Sent: 2 messages not read.");
}

// The walk's notes of every message of one file, by row id.
std::map<std::uint64_t, std::vector<std::string>> walk_notes(const fs::path& path, std::uint64_t& messages) {
  std::map<std::uint64_t, std::vector<std::string>> out;
  evidence::testing_support::SettledEvidence opened(path);
  auto source = opened.source();
  EXPECT_TRUE(source);
  if (!source) return out;
  const evidence::WalkSummary w = evidence::walk_opened_messages(
      *source,
      [&](std::size_t, const evidence::SourceRow& row, const reading_pane::MessageSource& m) {
        out[row.id] = reading_pane::not_read_notes(m);
      },
      platform::CancelFlag());
  messages = w.messages;
  return out;
}

TEST(NotReadExport, ADamagedCopyOfARealSampleNamesWhatItCouldNotRead) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path sample = *samples / "pst/npm-pst-extractor/enron.pst";
  if (!fs::is_regular_file(sample)) GTEST_SKIP() << "enron.pst is not in the samples";
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  halvoren::testing::TempDir dir;
  const fs::path damaged = dir / "enron-damaged.pst";
  fs::copy_file(sample, damaged);
  fs::permissions(damaged, fs::perms::owner_read | fs::perms::owner_write);

  // One message with attachments loses its attachment table, one without
  // loses its recipient table.
  std::uint64_t total = 0;
  std::optional<std::uint64_t> with_attachments, without;
  {
    evidence::testing_support::SettledEvidence opened(sample);
    auto source = opened.source();
    ASSERT_TRUE(source);
    evidence::walk_opened_messages(
        *source,
        [&](std::size_t, const evidence::SourceRow& row, const reading_pane::MessageSource& m) {
          if (!with_attachments && !m.attachments.empty()) with_attachments = row.id;
          if (!without && m.attachments.empty() && m.recipients && !m.recipients->empty()) without = row.id;
        },
        platform::CancelFlag());
  }
  ASSERT_TRUE(with_attachments && without);
  using evidence::testing_support::Damage;
  evidence::testing_support::damage_block(
      damaged, evidence::testing_support::block_of(damaged, static_cast<std::uint32_t>(*with_attachments),
                                                   Damage::AttachmentTable));
  evidence::testing_support::damage_block(
      damaged,
      evidence::testing_support::block_of(damaged, static_cast<std::uint32_t>(*without), Damage::RecipientTable));
  const auto notes = walk_notes(damaged, total);
  ASSERT_EQ(notes.at(*with_attachments).size(), 1u);
  ASSERT_EQ(notes.at(*without).size(), 1u);
  EXPECT_TRUE(notes.at(*without)[0].starts_with("recipients not read: ")) << notes.at(*without)[0];

  evidence::testing_support::SettledEvidence opened(damaged);
  auto source = opened.source();
  ASSERT_TRUE(source);
  ExportJob job = every_folder_job(*source);
  for (ExportFormat format : {ExportFormat::Eml, ExportFormat::Mbox}) {
    job.format = format;
    job.destination = dir / (format == ExportFormat::Eml ? "eml" : "out.mbox");
    const JobRun run = run_on_board(context_over(opened.context.source_opener(), damaged), job);
    SCOPED_TRACE(run.done.status_line.text());
    const auto missing = not_written(run, job.destination);
    ASSERT_EQ(missing.size(), 2u);
    // Each in its reader's words, as the walk gives them.
    const std::string attachments_reason = attachments_not_read(notes.at(*with_attachments)[0].substr(
        std::string_view("attachments not read: ").size()));
    const std::string recipients_reason = not_read_parts(notes.at(*without));
    EXPECT_EQ(std::count_if(missing.begin(), missing.end(),
                            [&](const std::string& m) { return m.find(attachments_reason) != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(missing.begin(), missing.end(),
                            [&](const std::string& m) { return m.find(recipients_reason) != std::string::npos; }),
              1);
    if (run.done.summary) {
      EXPECT_EQ(run.done.summary->messages, total);
      EXPECT_EQ(run.done.summary->stubs, 2u);
    } else {
      EXPECT_EQ(run.done.files.size(), total - 2);
    }
  }
  snap.expect_unchanged();
}

}  // namespace
}  // namespace halvoren::exports
