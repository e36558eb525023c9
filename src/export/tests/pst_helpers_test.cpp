// The PST export with helpers making the messages ready ahead of the
// writer writes the same file, the same report rows and the same
// unexported list as the writer alone, in list order: over messages with
// attachments in many blocks, a link (its placeholder), an attached
// message, an attachment that fails part-way (a stub), a message that does
// not open (a stub) and one holding more than a helper keeps (the writer
// makes it itself).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "pst/writer/image.hpp"
#include "src/export/ordered_helpers.hpp"
#include "src/export/pst_export.hpp"
#include "src/export/tests/export_test_support.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using namespace exports::testing;

constexpr std::int64_t kMarch5 = (1709629621LL + 11644473600LL) * 10000000;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>((k * 2654435761u + seed) >> 11);
  return b;
}

TEST(PstHelpers, TheFileAndItsSideFilesAreTheSameAsTheWritersAlone) {
  FakeFolder inbox{"Inbox", {}, false, 0};
  std::uint64_t id = 0x2004;
  auto add = [&](std::string subject, std::vector<FakeAttachment> attachments) -> FakeMessage& {
    inbox.messages.push_back(fake_message(id, std::move(subject), "ann@example.org", kMarch5 + id, "Body\r\n"));
    id += 0x20;
    FakeMessage& m = inbox.messages.back();
    m.attachments = std::move(attachments);
    m.row.has_attachment = !m.attachments.empty();
    return m;
  };
  for (int i = 0; i < 30; ++i) {
    FakeAttachment a{"file" + std::to_string(i) + ".bin", pattern(static_cast<std::size_t>(i) * 9001 + 17, i)};
    a.block = 1000 + static_cast<std::size_t>(i) * 37;
    add("Message " + std::to_string(i), {a});
  }
  FakeAttachment link{"share.lnk", {}};
  link.method = 2;
  add("A link", {link, FakeAttachment{"note.txt", Bytes{'h', 'i'}}});
  FakeAttachment attached{"inner.msg", {}};
  attached.message = fake_message(0x9004, "Inner", "bob@example.org", kMarch5).source;
  add("An attached message", {attached});
  FakeAttachment broken{"broken.bin", pattern(50000, 3)};
  broken.fail_at_block = 3;
  add("Fails part-way", {broken});
  add("Does not open", {}).fails = true;
  add("Past the cap", {FakeAttachment{"big.bin", pattern((16u << 20) + 5000, 9), 1u << 20}});
  for (int i = 0; i < 9; ++i) add("After " + std::to_string(i), {FakeAttachment{"a.txt", pattern(300, i)}});

  std::vector<ExportRow> rows;
  for (const FakeMessage& m : inbox.messages) rows.push_back(ExportRow{0, m.row});
  const evidence::SourceOpener opener = fake_opener({inbox});
  auto opened = std::make_shared<std::atomic<int>>(0);
  const evidence::SourceOpener counted = counting_opener(opener, opened);
  const ExportReportDetails details = helper_test_details();

  struct Written {
    std::string pst_sha256, unexported, sha256;
    std::vector<std::string> integrity;  // the report's per-message rows
    std::uint64_t messages = 0, stubs = 0;
  };
  auto write = [&](unsigned helpers, const fs::path& out) {
    auto source = opener();
    EXPECT_TRUE(source);
    Written w;
    if (!source) return w;
    const auto r = write_pst_export(**source, export_list_of(rows), details, out, platform::CancelFlag(), {},
                                    writer::kHeapPageLimit, MboxHelpers{counted, helpers});
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) return w;
    w.pst_sha256 = integrity::sha256_hex(slurp(out));
    w.unexported = slurp(out.string() + ".unexported.csv");
    w.sha256 = r->output_sha256;
    w.integrity = integrity_rows(slurp(r->report_path));
    w.messages = r->messages;
    w.stubs = r->stubs;
    return w;
  };
  halvoren::testing::TempDir dir;
  // One file name (the store is named after it), in two folders.
  fs::create_directories(dir / "alone");
  fs::create_directories(dir / "helped");
  const Written alone = write(0, dir / "alone" / "out.pst");
  EXPECT_EQ(opened->load(), 0);
  const Written helped = write(3, dir / "helped" / "out.pst");
  EXPECT_EQ(opened->load(), 3);
  EXPECT_EQ(alone.messages, rows.size());
  EXPECT_EQ(alone.stubs, 2u);
  EXPECT_EQ(helped.messages, alone.messages);
  EXPECT_EQ(helped.stubs, alone.stubs);
  EXPECT_EQ(helped.sha256, alone.sha256);
  EXPECT_EQ(helped.pst_sha256, alone.pst_sha256);
  EXPECT_EQ(helped.unexported, alone.unexported);
  EXPECT_NE(alone.unexported.find("Fails part-way"), std::string::npos);
  EXPECT_NE(alone.unexported.find("Does not open"), std::string::npos);
  EXPECT_EQ(helped.integrity, alone.integrity);
  EXPECT_EQ(alone.integrity.size(), rows.size() + 2);  // the stubs' reason lines too
}

}  // namespace
}  // namespace halvoren::exports

namespace halvoren::exports {
namespace {

// EML files made ready on helpers are the same files, with the same names,
// manifest and failures, as the writer's alone: over messages of the same
// subject, one that does not open, one whose attachment fails part-way and
// one larger than a helper keeps.
TEST(EmlHelpers, TheFilesAndTheirManifestAreTheSameAsTheWritersAlone) {
  FakeFolder inbox{"Inbox", {}, false, 0};
  std::uint64_t id = 0x2004;
  for (int i = 0; i < 40; ++i) {
    FakeMessage m = fake_message(id, i % 7 == 0 ? "Same subject" : "Message " + std::to_string(i), "ann@example.org",
                                 kMarch5 + id, "Body\r\nFrom here\r\n");
    id += 0x20;
    FakeAttachment a{"file" + std::to_string(i) + ".bin", pattern(static_cast<std::size_t>(i) * 7001 + 5, i)};
    a.block = 999;
    if (i == 11) a.fail_at_block = 2;
    m.attachments.push_back(a);
    if (i == 23) m.fails = true;
    inbox.messages.push_back(std::move(m));
  }
  inbox.messages.push_back(fake_message(id, "Past the cap", "bob@example.org", kMarch5));
  inbox.messages.back().attachments.push_back(FakeAttachment{"big.bin", pattern((32u << 20) + 100, 4), 1u << 20});

  struct Written {
    std::vector<std::string> names, hashes;
    std::string manifest, status;
    int opened = 0;  // sources opened: the job's own and one a helper (twice as many for EML)
  };
  auto run = [&](unsigned helpers, const fs::path& dir) {
    ExportContext ctx;
    auto opened = std::make_shared<std::atomic<int>>(0);
    ctx.opener = counting_opener(fake_opener({inbox}), opened);
    ctx.evidence_path = "/cases/a.pst";
    ctx.helpers = helpers;
    const JobRun r = run_on_board(ctx, ExportJob{.folder_keys = {0}, .destination = dir, .format = ExportFormat::Eml});
    Written w;
    w.status = r.done.status_line.text();
    for (std::size_t at; (at = w.status.find(dir.string())) != std::string::npos;)
      w.status.replace(at, dir.string().size(), "DIR");
    for (const fs::path& f : r.done.files) {
      w.names.push_back(f.filename().string());
      w.hashes.push_back(integrity::sha256_hex(slurp(f)));
    }
    w.manifest = r.done.manifest ? slurp(*r.done.manifest) : std::string("none");
    w.opened = opened->load();
    return w;
  };
  halvoren::testing::TempDir dir;
  const Written alone = run(0, dir / "alone");
  const Written helped = run(3, dir / "helped");
  EXPECT_EQ(alone.opened, 1);
  EXPECT_EQ(helped.opened, 7);  // the job's own and twice the three helpers asked for
  EXPECT_EQ(alone.names.size(), 39u);  // two not written
  EXPECT_EQ(helped.names, alone.names);
  EXPECT_EQ(helped.hashes, alone.hashes);
  EXPECT_EQ(helped.manifest, alone.manifest);
  EXPECT_EQ(helped.status, alone.status);
  EXPECT_NE(alone.status.find("2 FAILED"), std::string::npos) << alone.status;
}

}  // namespace
}  // namespace halvoren::exports

namespace halvoren::exports {
namespace {

// A reader that throws on a helper's thread (hostile evidence) ends only
// that row's preparation: the writer makes the row itself, and the MBOX
// and the PST are the same as the writer's alone.
TEST(ExportHelpers, AReaderThatThrowsOnAHelperLeavesTheRowToTheWriter) {
  const std::thread::id writer = std::this_thread::get_id();
  FakeFolder inbox{"Inbox", {}, false, 0};
  std::uint64_t id = 0x2004;
  for (int i = 0; i < 12; ++i) {
    inbox.messages.push_back(
        fake_message(id, "Message " + std::to_string(i), "ann@example.org", kMarch5 + id, "Body\r\n"));
    inbox.messages.back().attachments.push_back(FakeAttachment{"a.bin", pattern(5000 + i, i)});
    id += 0x20;
  }
  inbox.messages[5].on_open = [writer] {
    if (std::this_thread::get_id() != writer) throw std::runtime_error("a damaged node");
  };
  std::vector<ExportRow> rows;
  for (const FakeMessage& m : inbox.messages) rows.push_back(ExportRow{0, m.row});
  const evidence::SourceOpener opener = fake_opener({inbox});
  const ExportReportDetails details = helper_test_details();
  halvoren::testing::TempDir dir;
  for (const bool pst : {false, true}) {
    SCOPED_TRACE(pst ? "PST" : "MBOX");
    std::vector<std::string> hashes, reports;
    for (const unsigned helpers : {0u, 3u}) {
      const fs::path out = dir / (std::to_string(helpers) + (pst ? "" : "m")) / (pst ? "out.pst" : "out.mbox");
      fs::create_directories(out.parent_path());
      auto source = opener();
      ASSERT_TRUE(source);
      const auto r = pst ? write_pst_export(**source, export_list_of(rows), details, out, platform::CancelFlag(), {},
                                            writer::kHeapPageLimit, MboxHelpers{opener, helpers})
                         : write_mbox_export(**source, export_list_of(rows), details, out, platform::CancelFlag(), {},
                                             MboxHelpers{opener, helpers});
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->stubs, 0u);
      hashes.push_back(integrity::sha256_hex(slurp(out)));
      reports.push_back(fmt::format("{}", fmt::join(integrity_rows(slurp(r->report_path)), "\n")));
    }
    EXPECT_EQ(hashes[1], hashes[0]);
    EXPECT_EQ(reports[1], reports[0]);
  }
}


// The helpers' results come back in list order however many are ready at
// once, and a result the writer is done with is freed on a helper's thread
// (only those spent after the helpers' last rows are left to the writer's).
TEST(ExportHelpers, ResultsComeInOrderAndSpentOnesAreFreedOnTheHelpers) {
  const std::thread::id writer = std::this_thread::get_id();
  auto on_writer = std::make_shared<std::atomic<int>>(0), on_helpers = std::make_shared<std::atomic<int>>(0);
  struct Freed {
    std::thread::id writer;
    std::shared_ptr<std::atomic<int>> on_writer, on_helpers;
    ~Freed() { ++*(std::this_thread::get_id() == writer ? on_writer : on_helpers); }
  };
  struct Result {
    bool ready = false;
    std::size_t held = 0;
    std::uint64_t id = 0;
    std::shared_ptr<Freed> freed;
  };
  FakeFolder inbox{"Inbox", {}, false, 0};
  const int rows = 300;
  std::vector<ExportRow> list;
  for (int i = 0; i < rows; ++i) list.push_back(ExportRow{0, evidence::SourceRow{.id = 0x2004u + 0x20u * i}});
  {
    OrderedHelpers<Result> ahead(fake_opener({inbox}), 3, 16, 0,
                                 [&](evidence::EvidenceSource&, const evidence::SourceRow& row,
                                     const OrderedHelpers<Result>::Reserve&) {
                                   return Result{true, 0, row.id,
                                                 std::make_shared<Freed>(writer, on_writer, on_helpers)};
                                 });
    ASSERT_TRUE(ahead.active());
    const ExportList export_list = export_list_of(list);
    std::deque<evidence::SourceRow> handed;
    bool list_done = false;
    std::vector<std::uint64_t> seen;
    for (;;) {
      auto next = next_row_in_order(export_list, ahead, handed, list_done);
      ASSERT_TRUE(next);
      if (!*next) break;
      std::optional<Result> r = ahead.take_ready();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id, (*next)->id);
      seen.push_back(r->id);
      ahead.spent(std::move(*r));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(rows));
    EXPECT_TRUE(ahead.empty());
  }
  EXPECT_EQ(on_writer->load() + on_helpers->load(), rows);
  EXPECT_LT(on_writer->load(), 60) << "freed on the writer's thread";
}


// A folder of many rows is listed with its batches read ahead on sources of
// their own: the export list, and so the export, is the same as the job's
// own source reading them one after the other (a writer-built store of
// 4,500 messages in one folder, three in another).
TEST(ExportHelpers, RowsReadAheadGiveTheSameExport) {
  halvoren::testing::TempDir dir;
  const fs::path pst = dir / "many.pst";
  {
    writer::PstWriter w(pst);
    auto few = w.add_folder({.display_name = "Few"});
    auto many = w.add_folder({.display_name = "Many"});
    ASSERT_TRUE(few && many);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(w.add_message(*few, {.subject = "Few " + std::to_string(i), .body_text = "A few"}));
    for (int i = 0; i < 4500; ++i)
      ASSERT_TRUE(w.add_message(*many, {.subject = "Note " + std::to_string(i), .sender_name = "Carl",
                                        .sender_email = "carl@example.org", .body_text = "Note " + std::to_string(i),
                                        .delivery_time = 133000000000000000ULL + static_cast<std::uint64_t>(i) * 10000000}));
    ASSERT_TRUE(writer::commit_pst_file(std::move(w).take_writer_parts()));
  }
  evidence::testing_support::SettledEvidence opened(pst);
  const evidence::EvidenceContext& context = opened.context;
  auto source = opened.source();
  ASSERT_TRUE(source);
  const ExportJob every = every_folder_job(*source);
  struct Written {
    std::string mbox, report, status;
    std::uint64_t exported = 0;
    int opened = 0;
  };
  const auto run = [&](unsigned helpers, const fs::path& out) {
    ExportContext ctx = evidence_export_context(context, pst);
    auto opened = std::make_shared<std::atomic<int>>(0);
    ctx.opener = counting_opener(ctx.opener, opened);
    ctx.helpers = helpers;
    ExportJob job = every;
    job.destination = out;
    job.format = ExportFormat::Mbox;
    const JobRun r = run_on_board(ctx, job);
    Written w;
    w.status = r.done.status_line.text();
    for (std::size_t at; (at = w.status.find(out.parent_path().string())) != std::string::npos;)
      w.status.replace(at, out.parent_path().string().size(), "DIR");
    w.exported = r.done.exported;
    if (r.done.summary) {
      w.mbox = slurp(r.done.summary->output_path);
      w.report = fmt::format("{}", fmt::join(integrity_rows(slurp(r.done.summary->report_path)), "\n"));
    }
    w.opened = opened->load();
    return w;
  };
  fs::create_directories(dir / "alone");
  fs::create_directories(dir / "ahead");
  const Written alone = run(0, dir / "alone" / "out.mbox");
  const Written ahead = run(3, dir / "ahead" / "out.mbox");
  EXPECT_EQ(alone.opened, 1);
  EXPECT_EQ(ahead.opened, 8);  // the job's own, four reading rows ahead, three helpers
  EXPECT_EQ(alone.exported, 4503u);
  EXPECT_EQ(ahead.exported, alone.exported);
  EXPECT_FALSE(alone.mbox.empty());
  EXPECT_TRUE(ahead.mbox == alone.mbox);
  EXPECT_EQ(ahead.report, alone.report);
  EXPECT_EQ(ahead.status, alone.status);
}

}  // namespace
}  // namespace halvoren::exports
