// The model table, when a row counts as installed, the stored answer to the
// set-up offer, and the download through curl from a loopback file server:
// success (the SHA-256 kept beside the file), a pinned digest that does
// not match, one byte short, cancel and then resume from the part file, a
// transfer that stalls, no model host.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/loopback_http_server.hpp"
#include "lib/testing/testing.hpp"
#include "src/local_ai/models/model_download.hpp"

namespace halvoren::local_ai {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;

// The temporary stream creates or empties the file and closes at the end of its statement, before
// the resize. Growing it from empty gives a file that reads as zeros and, where the file system
// supports holes, takes almost no disk space.
void sized(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc);
  fs::resize_file(p, size);
}

// Walks one temporary folder from empty to fully installed and checks the missing list after each
// change. The steps build on one another, so their order matters.
TEST(ModelTable, SizesTiersAndInstalledRows) {
  EXPECT_EQ(tier_download_bytes(ModelTier::Standard), 1700414633u);
  // 147951465 + 2497282240 + 836180576 = 3481414281, which still fits an unsigned 32-bit literal.
  EXPECT_EQ(tier_download_bytes(ModelTier::HighAccuracy), 3481414281u);
  const auto standard = model_files_for_tier(ModelTier::Standard);
  ASSERT_EQ(standard.size(), 3u);
  EXPECT_EQ(standard[0].file_name, "speech-v1.bin");
  EXPECT_EQ(standard[1].file_name, "vision-lo-v1.bin");
  EXPECT_EQ(standard[2].file_name, "vision-lo-proj-v1.bin");
  EXPECT_EQ(model_files_for_tier(ModelTier::HighAccuracy)[1].size_bytes, 2497282240u);
  for (const auto& f : standard) EXPECT_FALSE(f.sha256) << "no digest is published";

  testing::TempDir dir;
  // Set before the first path is asked for, because the paths are worked out from the environment
  // on each call. Without it the test would look into the real user folder.
  testing::ScopedEnv l("LOCALAPPDATA", (dir.path() / "local").string());
  const fs::path halvoren = dir.path() / "local" / "Halvoren";
  EXPECT_EQ(*provision_prefs_path(), halvoren / "vision" / "provision.json");
  // Nothing exists yet, so the result must equal the input row by row and in the same order.
  EXPECT_EQ(installed_model_status(standard, false), standard);
  EXPECT_EQ(installed_model_status(standard, true).size(), 2u) << "PocketSphinx stands for the speech row";
  // Sparse files of the exact size count; one byte off does not.
  sized(halvoren / "whisper" / "ggml-base.bin", 147951465);
  // At 1107409951 bytes the file misses the row's size by one. The speech row just passed through
  // its alternative name, which leaves this row and the projection row missing.
  sized(halvoren / "vision" / "vision-lo-v1.bin", 1107409952 - 1);
  auto missing = installed_model_status(standard, false);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].file_name, "vision-lo-v1.bin");
  sized(halvoren / "vision" / "vision-lo-v1.bin", 1107409952);
  sized(halvoren / "vision" / "vision-lo-proj-v1.bin", 445053216);
  EXPECT_TRUE(installed_model_status(standard, false).empty());
  // Both tiers hold the same speech row, so the file placed for Standard already satisfies it here
  // and the two larger vision rows remain.
  EXPECT_EQ(installed_model_status(model_files_for_tier(ModelTier::HighAccuracy), false).size(), 2u)
      << "the speech row is shared";
  EXPECT_TRUE(installed_model_status({}, false).empty());
  // The total comes from the table and not from the disk, so installing files must not lower it.
  EXPECT_EQ(tier_download_bytes(ModelTier::Standard), 1700414633u) << "the same once installed";
}

// Covers the reading and writing of the answer as text first, then the same answer through the
// file.
TEST(ModelTable, ProvisionAnswer) {
  struct Case {
    const char* text;
    std::optional<bool> answer;
  };
  // The rows fix how strict the reader is. Surrounding blanks, unknown fields and the array form
  // are accepted; a missing field, a repeated field, a number in place of the boolean, text after
  // the object and empty input give no answer.
  for (const Case& c : std::vector<Case>{{R"({"declined":true,"decided_at_ms":5})", true},
                                         {R"( {"declined":false,"decided_at_ms":5} )", false},
                                         {R"({"declined":true})", std::nullopt},
                                         {R"({"declined":true,"decided_at_ms":5,"other":[1,{}]})", true},
                                         {R"({"declined":true,"declined":true,"decided_at_ms":5})", std::nullopt},
                                         {R"({"declined":1,"decided_at_ms":5})", std::nullopt},
                                         {R"([true,5])", true},
                                         {R"({"declined":true,"decided_at_ms":5} x)", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(parse_provision_prefs(c.text), c.answer) << c.text;
  EXPECT_EQ(provision_prefs_text(true, 12), R"({"declined":true,"decided_at_ms":12})");
  testing::TempDir dir;
  {
    // The three variables are cleared together so that no fallback can supply a base folder.
    // Saving then reports an error, while loading simply has no answer.
    testing::ScopedEnv l("LOCALAPPDATA", std::nullopt);
    testing::ScopedEnv x("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv h("HOME", std::nullopt);
    EXPECT_EQ(save_provision_prefs(true), std::unexpected(std::string("LOCALAPPDATA not set")));
    EXPECT_EQ(load_provision_prefs(), std::nullopt);
  }
  testing::ScopedEnv l("LOCALAPPDATA", (dir.path() / "local").string());
  // The folder is now known but nothing has been saved, which must read as no answer and not as
  // false.
  EXPECT_EQ(load_provision_prefs(), std::nullopt);
  ASSERT_TRUE(save_provision_prefs(true));
  EXPECT_EQ(load_provision_prefs(), true);
  // Saving again must replace the first answer. A stored false is a value of its own, distinct
  // from the empty optional that stands for no answer.
  ASSERT_TRUE(save_provision_prefs(false));
  EXPECT_EQ(load_provision_prefs(), false);
}

// Runs one file through a full download and then through the ways it can fail, each against the
// same local server. The successful file stays in place, so later cases either use another folder
// or another name.
TEST(ModelDownload, LoopbackServerOutcomes) {
  // The transfers run the real curl program, so a machine without it skips the test and does not
  // fail it.
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is needed";
  testing::TempDir dir;
  testing::ScopedEnv l("LOCALAPPDATA", (dir.path() / "local").string());
  LoopbackHttpServer server;
  ASSERT_GT(server.port(), 0);
  DownloadSetup setup;
  setup.base_url = server.base() + "/engine";
  const std::uint64_t size = 300000;
  // The same generator supplies the served body and the expected contents, so the digest computed
  // here is that of the file the server hands out.
  const auto bytes = LoopbackHttpServer::bytes(size);
  const std::string digest = integrity::sha256_hex(bytes);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server.serve("/engine/a.bin", {size});
  server.serve("/engine/short.bin", {size, LoopbackHttpServer::Mode::OneByteShort});
  const ModelFile a{"a.bin", "vision", size, upper, std::nullopt};
  platform::CancelFlag cancel;

  // Success, with a pinned digest written in capitals.
  auto got = download_model_file(a, setup, cancel);
  ASSERT_TRUE(got) << download_error_message(got.error());
  // The pinned digest went in as capitals and the result must be the lower-case form, so the
  // comparison has to ignore case.
  EXPECT_EQ(*got, digest);
  const fs::path installed = *model_file_path(a);
  EXPECT_EQ(testing::read_file_bytes(installed), bytes);
  EXPECT_EQ(recorded_sha256(installed), digest);
  // The part file is the working copy during the transfer; once the file is in place nothing of it
  // may remain.
  EXPECT_FALSE(fs::exists(installed.string() + ".part"));
  EXPECT_TRUE(installed_model_status({a}, false).empty());

  struct Case {
    const char* what;
    ModelFile file;
    ModelDownloadError error;
  };
  // The first case fetches the same a.bin into the folder "other", so the copy installed above
  // cannot satisfy the check that no file was left behind. The second declares 300000 bytes and
  // receives 299999.
  const std::vector<Case> cases = {
      {"another pinned digest", {"a.bin", "other", size, std::string(64, '0'), std::nullopt},
       {ModelDownloadErrorKind::NotExpected,
        "SHA-256 " + digest + " does not match the published " + std::string(64, '0')}},
      {"one byte short", {"short.bin", "vision", size, std::nullopt, std::nullopt},
       {ModelDownloadErrorKind::NotExpected, "expected 300000 bytes, received 299999"}},
  };
  for (const Case& c : cases) {
    auto r = download_model_file(c.file, setup, cancel);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // A finished transfer with wrong contents cannot be repaired by resuming, so its part has to
    // go. This differs from a cancelled transfer, whose part is kept.
    EXPECT_FALSE(fs::exists(model_file_path(c.file)->string() + ".part")) << c.what << ": the part is deleted";
    EXPECT_FALSE(fs::exists(*model_file_path(c.file))) << c.what;
  }
  // The server was given no such path. curl exits with 22 when it is told to fail on an HTTP error
  // status, and that code must appear in the text.
  auto missing = download_model_file({"nothing.bin", "vision", 10, std::nullopt, std::nullopt}, setup, cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ModelDownloadErrorKind::Incomplete);
  EXPECT_TRUE(missing.error().text.starts_with("exit 22: ")) << missing.error().text;

  // A default setup has no base address. The error must name that condition even though the file
  // is already installed from the first download.
  DownloadSetup no_host;
  EXPECT_EQ(download_model_file(a, no_host, cancel).error().kind, ModelDownloadErrorKind::NoModelHost);
  EXPECT_EQ(download_error_message({ModelDownloadErrorKind::NoModelHost, {}}),
            "No model host is set, so nothing can be downloaded.");
  DownloadSetup no_curl = setup;
  // Points at a program that does not exist in the temporary folder. The error carries that path,
  // so the user can see which program was looked for.
  no_curl.curl = dir.path() / "no-curl";
  EXPECT_EQ(download_model_file(a, no_curl, cancel).error(),
            (ModelDownloadError{ModelDownloadErrorKind::NoDownloader, no_curl.curl.string()}));
}

// A row declared as an archive: fetched and checked as any row, then
// unpacked into the model folder (its top folder stripped) and the archive
// deleted; the unpacked files are the archive's (SHA-256 of each). An
// archive with an entry that climbs out of the folder is refused with the
// unpacker's text and writes nothing outside; one that lacks the row's
// expected file fails with what it did unpack.
TEST(ModelDownload, ArchiveRowsAreUnpackedSafely) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is needed";
  testing::TempDir dir;
  testing::ScopedEnv l("LOCALAPPDATA", (dir.path() / "local").string());
  const fs::path data = testing::source_dir() / "src/local_ai/models/tests/data";
  const auto good = testing::read_file_bytes(data / "model.tar.gz");
  const auto bad = testing::read_file_bytes(data / "traversal.tar.gz");
  // Guards against a missing data file: an empty archive would make the later cases fail for a
  // reason that has nothing to do with unpacking.
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(bad.empty());
  LoopbackHttpServer server;
  server.serve_bytes("/engine/pack.tar.gz", good);
  server.serve_bytes("/engine/bad.tar.gz", bad);
  DownloadSetup setup;
  setup.base_url = server.base() + "/engine";
  platform::CancelFlag cancel;
  // Digests taken by Python's hashlib when the archives were made.
  const std::string archive_digest = "2904812f347922f5fae484d37561187fc0cf5a5cd65226a2d046795d943111ed";
  // The strip count of 1 drops the archive's top folder, so weights.bin lands directly in the
  // model folder, where the row expects it.
  const ModelFile pack{"pack.tar.gz", "vision", good.size(), archive_digest, std::nullopt,
                       ModelArchive{"weights.bin", 1}};
  // Checked before the download to show that the row starts out missing, so the empty list at the
  // end means something.
  EXPECT_EQ(installed_model_status({pack}, false).size(), 1u);
  auto got = download_model_file(pack, setup, cancel);
  ASSERT_TRUE(got) << download_error_message(got.error());
  EXPECT_EQ(*got, archive_digest);
  const fs::path folder = model_file_path(pack)->parent_path();
  EXPECT_EQ(testing::sha256_hex_of_file(folder / "weights.bin"),
            "30f3b7a1dd092dedd90df3905d0d95e538c70ddaa6ec8f4e9b4bb43ba2efa216");
  EXPECT_EQ(testing::sha256_hex_of_file(folder / "config" / "params.json"),
            "09d343c37de0bba143b7ff45f82c0ab9308531dcc78b56b8eb40c5938c4be418");
  EXPECT_FALSE(fs::exists(*model_file_path(pack))) << "the archive is not kept";
  EXPECT_FALSE(fs::exists(model_file_path(pack)->string() + ".part"));
  // The archive is gone by now, so a size check on the row's own name would fail. The row passes
  // through the branch that looks for the unpacked weights.bin.
  EXPECT_TRUE(installed_model_status({pack}, false).empty()) << "installed by what it unpacked";

  struct Case {
    const char* what;
    ModelFile file;
    std::string text;
  };
  // Each case has a folder of its own. The third folder matters most: unpacking there starts
  // empty, so the two files counted in the message come from this run.
  const std::vector<Case> cases = {
      {"an entry that climbs out",
       {"bad.tar.gz", "other", bad.size(), std::nullopt, std::nullopt, ModelArchive{"weights.bin", 1}},
       "refused unsafe archive entry: parent traversal: vision-pack/../../escape.txt"},
      {"the expected file missing",
       {"pack.tar.gz", "third", good.size(), std::nullopt, std::nullopt, ModelArchive{"model.gguf", 1}},
       "pack.tar.gz unpacked 2 files but not model.gguf"},
      {"not gzip at all",
       {"plain.bin", "fourth", 4000, std::nullopt, std::nullopt, ModelArchive{"weights.bin", 0}},
       "archive is not readable gzip: "},
  };
  // Serves 4000 generated bytes, matching the row's size. The size check therefore passes and the
  // failure comes from the unpacker.
  server.serve("/engine/plain.bin", {4000});
  for (const Case& c : cases) {
    auto r = download_model_file(c.file, setup, cancel);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ModelDownloadErrorKind::UnpackFailed) << c.what;
    // Compares the beginning only, because the gzip case goes on with further detail after the
    // colon.
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << c.what << ": " << r.error().text;
    EXPECT_EQ(download_error_message(r.error()), r.error().text);
    EXPECT_FALSE(fs::exists(model_file_path(c.file)->string() + ".part")) << c.what << ": a refused archive is not kept";
  }
  const fs::path halvoren = dir.path() / "local" / "Halvoren";
  // These are the places where the climbing entry could land. From Halvoren/other,
  // vision-pack/../../escape.txt leads to Halvoren/escape.txt with its top folder kept, and to
  // local/escape.txt once the top folder is stripped.
  EXPECT_FALSE(fs::exists(halvoren / "escape.txt"));
  EXPECT_FALSE(fs::exists(halvoren / "other" / ".." / ".." / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "local" / "escape.txt"));
}

// Polls every 10 ms for up to 60 s and asks once more at the end, so a condition that turns true
// at the last moment still counts. The condition is called repeatedly and has to do its own
// locking.
bool wait_for(const std::function<bool()>& ok) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && !ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ok();
}

// The first run is cancelled against a server that stops sending, the second finishes against one
// that sends normally. What links them is the part file on disk, whose size is carried over in
// kept.
TEST(ModelDownload, CancelKeepsThePartAndTheNextRunResumes) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is needed";
  testing::TempDir dir;
  testing::ScopedEnv l("LOCALAPPDATA", (dir.path() / "local").string());
  const std::uint64_t size = 400000;
  const ModelFile f{"big.bin", "vision", size, std::nullopt, std::nullopt};
  // The flag for the second run. It stays uncancelled, since a flag that was already set would end
  // that run as well.
  std::optional<platform::CancelFlag> cancel_slot(std::in_place);
  std::uint64_t kept = 0;
  {
    LoopbackHttpServer stalling;
    // The server sends 100000 of the 400000 bytes and then goes quiet with the connection open, so
    // the transfer can neither finish nor fail by itself.
    stalling.serve("/engine/big.bin", {size, LoopbackHttpServer::Mode::StallAfter, 100000});
    DownloadSetup setup;
    setup.base_url = stalling.base() + "/engine";
    platform::CancelFlag cancel;
    std::vector<ProvisionEvent> events;
    std::mutex mu;
    // provision_models returns only when the run is over, so it gets its own thread and the test
    // can cancel from outside. Its callback runs while the test reads the events, hence the mutex
    // on both sides.
    std::thread run([&] {
      provision_models({f}, setup, cancel, [&](ProvisionEvent e) {
        std::lock_guard lk(mu);
        events.push_back(std::move(e));
      });
    });
    // Cancelled once what curl wrote of the first 100,000 bytes is on disk
    // and the watcher has seen it not grow for a second.
    EXPECT_TRUE(wait_for([&] {
      std::lock_guard lk(mu);
      for (const auto& e : events)
        if (auto* p = std::get_if<ProvisionProgress>(&e); p && p->received_bytes > 0 && p->stalled_secs >= 1)
          return true;
      return false;
    }));
    const auto asked = std::chrono::steady_clock::now();
    cancel.cancel();
    // Joined before the inner scope ends, because the worker uses the setup, flag, events and
    // mutex declared there by reference.
    run.join();
    // A stalled transfer brings no data that could wake the downloader, so this bound shows that
    // the cancel itself ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    // The finishing event has to be the last one, also for a cancelled run, and it carries the
    // reason.
    auto* end = std::get_if<ProvisionFinished>(&events.back());
    ASSERT_NE(end, nullptr);
    ASSERT_TRUE(end->error);
    EXPECT_EQ(end->error->kind, ModelDownloadErrorKind::Cancelled);
    const auto* first = std::get_if<ProvisionProgress>(&events.front());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->total_bytes, size);
    EXPECT_EQ(first->file_count, 1u);
    // Taken after the join, when the size can no longer change. It may be less than 100000, since
    // curl need not have written everything it received.
    kept = part_file_size(f);
    EXPECT_GT(kept, 0u) << "the part is kept";
    EXPECT_LE(kept, 100000u);
  }
  LoopbackHttpServer server;
  server.serve("/engine/big.bin", {size});
  DownloadSetup setup;
  setup.base_url = server.base() + "/engine";
  std::vector<ProvisionEvent> events;
  provision_models({f}, setup, *cancel_slot, [&](ProvisionEvent e) { events.push_back(std::move(e)); });
  ASSERT_FALSE(events.empty());
  auto* end = std::get_if<ProvisionFinished>(&events.back());
  ASSERT_NE(end, nullptr);
  // The streamed message is evaluated only when the expectation fails, so the empty error is not
  // dereferenced on success.
  EXPECT_FALSE(end->error) << "a full run is completed, not cancelled: " << download_error_message(*end->error);
  // Comparing the whole file shows that the two pieces were joined at the right byte; a matching
  // size alone would not.
  EXPECT_EQ(testing::read_file_bytes(*model_file_path(f)), LoopbackHttpServer::bytes(size));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // With 65536 bytes kept, for example, the one request must ask for "bytes=65536-". A second
  // request or a missing range would mean the part was not used as the starting point.
  EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kept) + "-") << "resumed from the part";
}

// The digest of a hand-placed file of the largest row's size is read in
// pieces: the process's peak memory grows by less than 64 MB.
TEST(ModelDownload, DigestOfALargeFileKeepsMemorySmall) {
  testing::TempDir dir;
  testing::ScopedEnv l("LOCALAPPDATA", (dir.path() / "local").string());
  // Row 1 of the high accuracy tier is the vision model of 2497282240 bytes, far above the allowed
  // growth, so reading it whole could not go unnoticed.
  const ModelFile hi = model_files_for_tier(ModelTier::HighAccuracy)[1];
  const fs::path p = *model_file_path(hi);
  sized(p, hi.size_bytes);  // sparse: no disk is used
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto digest = integrity::sha256_file_hex(p);
  ASSERT_TRUE(digest);
  ASSERT_TRUE(record_sha256(p, *digest));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is a high-water mark that does not fall, so the difference is how far the hashing
  // raised the peak. Linux reports it in kilobytes: 64 * 1024 of them are 64 MB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes";
  // Nothing touched the file after it was recorded, so size and time still match and the digest is
  // handed back.
  EXPECT_EQ(recorded_sha256(p), *digest);
  EXPECT_TRUE(installed_model_status({hi}, false).empty());
}

// Feeds the counter by hand, without waiting. The argument is the number of bytes received so far.
TEST(ModelDownload, StallCountAndHostName) {
  StallCounter s;
  EXPECT_EQ(s.seconds_after(0), 0u) << "the first poll never counts";
  // The loop makes 24 calls after the first, so the next line is the 25th poll without growth and
  // must read 10 seconds, a ratio of 0.4 seconds a poll.
  for (int i = 1; i < 25; ++i) s.seconds_after(0);
  EXPECT_EQ(s.seconds_after(0), 10u) << "the 25th poll without growth";
  // Growth from 0 to 5 bytes must set the count back to zero at once.
  EXPECT_EQ(s.seconds_after(5), 0u);
  EXPECT_EQ(host_name("https://models.example.org/engine"), "models.example.org");
  // The scheme and path are dropped but the port stays, since it is part of what identifies the
  // host.
  EXPECT_EQ(host_name("http://127.0.0.1:8080/engine"), "127.0.0.1:8080");
}

}  // namespace
}  // namespace halvoren::local_ai
