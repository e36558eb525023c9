// The MBOX export with helpers preparing the members ahead of the writer
// writes the same file, the same report rows and the same unexported list
// as the writer alone, in list order: over whole messages (bodies with
// lines to quote), a message that is not read whole (a stub) and one
// larger than a helper may hold (handed over while it is made).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "lib/testing/testing.hpp"
#include "src/export/mbox.hpp"
#include "src/export/tests/export_test_support.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using namespace exports::testing;

constexpr std::int64_t kMarch5 = (1709629621LL + 11644473600LL) * 10000000;

TEST(MboxHelpers, TheFileAndItsSideFilesAreTheSameAsTheWritersAlone) {
  FakeFolder inbox{"Inbox", {}, false, 0};
  std::uint64_t id = 0x2004;
  auto add = [&](std::string subject, std::string body) {
    inbox.messages.push_back(fake_message(id, std::move(subject), "ann@example.org", kMarch5 + id, std::move(body)));
    id += 0x20;
  };
  for (int i = 0; i < 40; ++i) add("Message " + std::to_string(i), "Line\r\nFrom here\r\n>From there\r\n" + std::string(i * 97, 'x'));
  add("Past the cap", std::string(kPreparedMemberCap + 1000, 'y') + "\r\nFrom the end\r\n");
  FakeMessage stub = fake_message(id, "Recipients lost", "bob@example.org", kMarch5);
  stub.source.recipients_not_read = "the recipient table did not read";
  inbox.messages.push_back(stub);
  id += 0x20;
  for (int i = 0; i < 9; ++i) add("After " + std::to_string(i), "From me\r\n");

  std::vector<ExportRow> rows;
  for (const FakeMessage& m : inbox.messages) rows.push_back(ExportRow{0, m.row});
  const evidence::SourceOpener opener = fake_opener({inbox});
  auto opened = std::make_shared<std::atomic<int>>(0);
  const evidence::SourceOpener counted = counting_opener(opener, opened);
  const ExportReportDetails details = helper_test_details();

  struct Written {
    std::string mbox, unexported, sha256;
    std::vector<std::string> integrity;  // the report's per-message rows
    std::uint64_t messages = 0, stubs = 0;
  };
  auto write = [&](unsigned helpers, const fs::path& out) {
    auto source = opener();
    EXPECT_TRUE(source);
    Written w;
    if (!source) return w;
    const auto r = write_mbox_export(**source, export_list_of(rows), details, out, platform::CancelFlag(), {},
                                     MboxHelpers{counted, helpers});
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) return w;
    w.mbox = slurp(out);
    w.unexported = slurp(out.string() + ".unexported.csv");
    w.sha256 = r->output_sha256;
    for (const std::string& line : lines_of(slurp(r->report_path)))
      if (line.starts_with("[") && line.find("] node=") == std::string::npos && line.find("] ") == 6)
        w.integrity.push_back(line);
    w.messages = r->messages;
    w.stubs = r->stubs;
    return w;
  };
  halvoren::testing::TempDir dir;
  const Written alone = write(0, dir / "alone.mbox");
  EXPECT_EQ(opened->load(), 0);
  const Written helped = write(3, dir / "helped.mbox");
  EXPECT_EQ(opened->load(), 3);
  EXPECT_EQ(alone.messages, rows.size());
  EXPECT_EQ(alone.stubs, 1u);
  EXPECT_NE(alone.mbox.find("\n>From here\r\n>>From there\r\n"), std::string::npos);
  EXPECT_GT(alone.mbox.size(), kPreparedMemberCap);
  EXPECT_EQ(helped.messages, alone.messages);
  EXPECT_EQ(helped.stubs, alone.stubs);
  EXPECT_EQ(helped.sha256, alone.sha256);
  EXPECT_TRUE(helped.mbox == alone.mbox) << helped.mbox.size() << " against " << alone.mbox.size() << " bytes";
  EXPECT_EQ(helped.unexported, alone.unexported);
  EXPECT_NE(alone.unexported.find("Recipients lost"), std::string::npos);
  // The report's per-message integrity rows ("[    1] <hash>  ...") too.
  EXPECT_EQ(helped.integrity, alone.integrity);
  EXPECT_EQ(alone.integrity.size(), rows.size());
}

// More helpers than cores over hundreds of short members (each handed over
// whole with its end) between members of several pieces: the file and its
// per-message rows are the writer's alone, for one helper and for eight;
// cancelled midway with eight, nothing is left in the folder (no MBOX, no
// temporary file, no side file).
TEST(MboxHelpers, ManyHelpersKeepTheOrderAndACancelMidwayLeavesNothing) {
  FakeFolder inbox{"Inbox", {}, false, 0};
  std::uint64_t id = 0x2004;
  for (int i = 0; i < 400; ++i) {
    std::string body = i % 97 == 5 ? std::string(300u << 10, 'z') + "\r\nFrom inside\r\n"
                                   : "From " + std::to_string(i) + "\r\n" + std::string(static_cast<std::size_t>(i % 13) * 31, 'x');
    inbox.messages.push_back(fake_message(id, "Note " + std::to_string(i), "ann@example.org", kMarch5 + id, std::move(body)));
    id += 0x20;
  }
  std::vector<ExportRow> rows;
  for (const FakeMessage& m : inbox.messages) rows.push_back(ExportRow{0, m.row});
  const evidence::SourceOpener opener = fake_opener({inbox});
  const ExportReportDetails details = helper_test_details();
  halvoren::testing::TempDir dir;
  const auto write = [&](unsigned helpers, const fs::path& out, const platform::CancelFlag& cancel,
                         const ExportProgressFn& progress) {
    auto source = opener();
    EXPECT_TRUE(source);
    return write_mbox_export(**source, export_list_of(rows), details, out, cancel, progress,
                             MboxHelpers{opener, helpers});
  };
  const auto alone = write(0, dir / "alone.mbox", platform::CancelFlag(), {});
  ASSERT_TRUE(alone) << alone.error().text;
  EXPECT_EQ(alone->messages, rows.size());
  const std::string alone_bytes = slurp(dir / "alone.mbox");
  EXPECT_NE(alone_bytes.find("\n>From inside\r\n"), std::string::npos);
  for (const unsigned helpers : {1u, 8u}) {
    const fs::path out = dir / ("helped" + std::to_string(helpers) + ".mbox");
    const auto helped = write(helpers, out, platform::CancelFlag(), {});
    ASSERT_TRUE(helped) << helped.error().text;
    EXPECT_EQ(helped->output_sha256, alone->output_sha256) << helpers;
    EXPECT_TRUE(slurp(out) == alone_bytes) << helpers << " helpers";
    EXPECT_EQ(integrity_rows(slurp(helped->report_path)), integrity_rows(slurp(alone->report_path))) << helpers;
  }

  const fs::path folder = dir / "cancelled";
  fs::create_directories(folder);
  platform::CancelFlag cancel;
  std::uint64_t last = 0;
  const auto stopped = write(8, folder / "case.mbox", cancel, [&](std::uint64_t done, std::uint64_t) {
    last = done;
    if (done == 150) cancel.cancel();
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().cancelled);
  EXPECT_EQ(stopped.error().text, kCancelledNoFile);
  EXPECT_EQ(last, 150u);
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace halvoren::exports
