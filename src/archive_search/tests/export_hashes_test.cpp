// A hit export's end: the job's last message carries the SHA-256 of the
// PST and of the manifest as they lie on disk, held against sha256sum, and
// the custody detail names them, in both forms.
#include <gtest/gtest.h>

#include "lib/platform/channel.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/evidence/context/sources.hpp"

namespace halvoren::archive_search {
namespace {

namespace fs = std::filesystem;

std::string sha256sum(const fs::path& p) {
  // sha256sum prints 64 hex digits, then the mark and the file name, so the first 64 characters
  // are the whole digest. A run that fails gives a text no digest can equal, so the comparison
  // with it fails.
  auto r = platform::run_process({"/usr/bin/sha256sum", {p.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(60000), {}, {}});
  if (!r || r->exit_code != 0) return "sha256sum failed";
  return r->stdout_text.substr(0, 64);
}

TEST(HitExportHashes, TheEndOfEveryFormCarriesTheHashesOfWhatIsOnDisk) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  std::vector<HitExportItem> items;
  for (int i = 0; i < 3; ++i) {
    writer::MessageSpec m;
    m.subject = "Hashed " + std::to_string(i);
    m.sender_email = "alice@example.com";
    m.body_text = "Body " + std::to_string(i);
    items.push_back({"Inbox", store.message(inbox, m), m.subject});
  }
  const fs::path archive = dir.path() / "hits.pst";
  store.save(archive);
  const evidence::SourceOpener open = [archive] {
    return evidence::open_store_source([archive] { return browser::open_pst_store(archive); });
  };
  struct Case {
    bool as_pst;
    fs::path destination;
    fs::path output;    // hashed as output_sha256 (none: not in the detail)
    fs::path manifest;
  };
  const fs::path pst = dir.path() / "out.pst", folder = dir.path() / "files";
  // The PST form puts its manifest beside the file, as out.pst.manifest.csv; the files form puts
  // it inside the folder. The empty output path of the second case selects the checks for a form
  // without a single output file.
  for (const Case& c : {Case{true, pst, pst, with_name_suffix(pst, ".manifest.csv")},
                        Case{false, folder, {}, folder / "manifest.csv"}}) {
    SCOPED_TRACE(c.as_pst ? "pst" : "files");
    auto [tx, rx] = platform::make_channel<ExportEvent>();
    ExportJob job;
    job.total = items.size();
    job.destination = c.destination;
    job.events = tx;
    // The lambda holds this iteration's case by reference, so the job has to be finished before
    // the iteration ends.
    job.routine = [&](const ExportContext& ctx) -> std::expected<std::uint64_t, std::string> {
      auto r = c.as_pst ? export_hits_as_pst(open, "hits.pst", items, c.destination, ctx)
                        : export_hits_as_files(open, items, c.destination, ctx);
      if (!r) return std::unexpected(r.error());
      return r->written;
    };
    run_export_job(std::move(job));
    std::optional<ExportDone> done;
    // try_recv does not wait, so the messages must already be queued when run_export_job returns.
    // Other events are passed over, and a later ExportDone would replace an earlier one.
    for (auto v = rx.try_recv(); v.has_value(); v = rx.try_recv())
      if (auto* d = std::get_if<ExportDone>(&*v.value)) done = *d;
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exported, 3u);
    EXPECT_EQ(done->manifest_sha256, sha256sum(c.manifest));
    // The detail is compared whole, so the order of its parts counts: the two counts, the format,
    // output_sha256 for the PST form alone, then manifest_sha256. The files form is named eml
    // here.
    std::string want = std::string("exported=3 not_exported=0 format=") + (c.as_pst ? "pst" : "eml");
    if (!c.output.empty()) {
      EXPECT_EQ(done->sha256, sha256sum(c.output));
      want += " output_sha256=" + sha256sum(c.output);
    } else {
      EXPECT_EQ(done->sha256, "");
    }
    want += " manifest_sha256=" + sha256sum(c.manifest);
    EXPECT_EQ(export_done_detail(*done, c.as_pst, 0), want);
  }
}

}  // namespace
}  // namespace halvoren::archive_search
