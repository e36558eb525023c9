// The run over the method table: reuse of completed methods, resume of a
// cut-off one at its cursor, a full re-scan, failures and panics as
// diagnostics, the merge's order, and a cancelled method that a later run
// takes up again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "lib/testing/testing.hpp"
#include "src/checkpoints/carve_checkpoint.hpp"
#include "src/recovery/coordinator.hpp"

using namespace halvoren;
using namespace halvoren::recovery;
namespace fs = std::filesystem;

namespace {

struct Env {
  halvoren::testing::TempDir tmp;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "appdata").string()};
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (tmp.path() / "xdg").string()};
  fs::path evidence = tmp.path() / "evidence.pst";
  Env() {
    std::ofstream out(evidence, std::ios::binary);
    for (int i = 0; i < 70000; ++i) out.put(static_cast<char>(i * 7));
  }
};

RecoveredItem found(RecoveryMethod m, std::uint64_t offset, Confidence c = Confidence::Low) {
  RecoveredItem i;
  i.method = m;
  i.source_offset = offset;
  i.source_size = 16;
  i.confidence = c;
  i.fields.subject = "found at " + std::to_string(offset);
  return i;
}

// A method that finds one item per call, counts its calls and records what
// it was resumed with.
struct Fake {
  std::atomic<int> calls{0};
  std::uint64_t last_cursor = 0;
  std::size_t last_prior = 0;
};

MethodEntry finder(std::size_t index, Fake& fake, std::uint64_t offset, Confidence c = Confidence::Low) {
  const auto m = static_cast<RecoveryMethod>(index);
  return {m, [&fake, m, offset, c](const CarveLimits&, MethodContext& ctx) -> std::expected<MethodRun, std::string> {
            ++fake.calls;
            fake.last_cursor = ctx.resume_cursor;
            fake.last_prior = ctx.prior_items.size();
            // Reads the evidence through the descriptor it was given.
            char b = 0;
            if (::pread(ctx.fd, &b, 1, 0) != 1) return std::unexpected(std::string("no read"));
            MethodRun r;
            r.items = ctx.prior_items;
            r.items.push_back(found(m, offset, c));
            if (ctx.feed) ctx.feed->push(r.items.back());
            r.bytes_scanned = ctx.file_size;
            if (ctx.bytes_done) *ctx.bytes_done += ctx.file_size;
            return r;
          }};
}

RunInput input(const Env& env, MethodTable methods, bool full = false) {
  RunInput in;
  in.open_handle = [p = env.evidence]() -> std::expected<int, std::string> {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("cannot open"));
    return fd;
  };
  in.source_path = env.evidence.string();
  in.full_rescan = full;
  in.methods = std::move(methods);
  in.progress = std::make_shared<RecoveryProgress>();
  in.feed = std::make_shared<RecoveryFeed>(500);
  return in;
}

}  // namespace

TEST(RecoveryRun, ReusesCompletedMethodsAndAFullRescanRunsThemAgain) {
  Env env;
  Fake f[4];
  auto table = [&] {
    return MethodTable{finder(0, f[0], 300), finder(1, f[1], 100, Confidence::High), finder(2, f[2], 200),
                       finder(3, f[3], 50, Confidence::Medium)};
  };
  RunInput first = input(env, table());
  first.intact = [] {
    IntactItems i;
    i.items.push_back(found(RecoveryMethod::DeletedItemsFolder, 0, Confidence::High));
    i.counts.push_back({RecoveryMethod::DeletedItemsFolder, 1});
    return i;
  };
  auto a = run_recovery(first);
  ASSERT_TRUE(a) << a.error();
  // Confidence first, then offset; the intact item (High, 0) before the
  // heap-on-node item (High, 100).
  std::vector<std::pair<RecoveryMethod, std::uint64_t>> order;
  for (const auto& i : a->items) order.push_back({i.method, i.source_offset});
  EXPECT_EQ(order, (std::vector<std::pair<RecoveryMethod, std::uint64_t>>{
                       {RecoveryMethod::DeletedItemsFolder, 0},
                       {RecoveryMethod::HeapOnNodeCarving, 100},
                       {RecoveryMethod::BTreeZombieHunt, 50},
                       {RecoveryMethod::CompressedRtfCarving, 200},
                       {RecoveryMethod::UnallocatedSpaceScrape, 300}}));
  EXPECT_EQ(a->method_counts.size(), 5u);
  EXPECT_EQ(a->method_counts.back(), (std::pair<RecoveryMethod, std::uint64_t>{RecoveryMethod::DeletedItemsFolder, 1}));
  EXPECT_EQ(a->bytes_scanned, 4u * 70000);
  EXPECT_EQ(a->file_bytes_examined, 70000u);  // the file's bytes, each examined by every method
  EXPECT_FALSE(a->stopped_early);
  EXPECT_EQ(first.progress->methods[0].status(), "ok");

  // Re-scan: every method completed, so none is called; their items are
  // replayed into the new feed.
  RunInput second = input(env, table());
  auto b = run_recovery(second);
  ASSERT_TRUE(b);
  for (auto& x : f) EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(second.feed->total(), 4u);
  EXPECT_TRUE(second.progress->methods[2].status().starts_with("reused from checkpoint ("));
  EXPECT_EQ(b->items.size(), 4u);

  // Full re-scan deletes the checkpoint first.
  RunInput third = input(env, table(), true);
  ASSERT_TRUE(run_recovery(third));
  for (auto& x : f) EXPECT_EQ(x.calls, 2);
}

TEST(RecoveryRun, FailuresAndPanicsBecomeDiagnosticsAndTheRunEndsNormally) {
  Env env;
  Fake ok[2];
  MethodTable t = {finder(0, ok[0], 9000),
                   {RecoveryMethod::HeapOnNodeCarving,
                    [](const CarveLimits&, MethodContext&) -> std::expected<MethodRun, std::string> {
                      return std::unexpected(std::string("device gone"));
                    }},
                   {RecoveryMethod::CompressedRtfCarving,
                    [](const CarveLimits&, MethodContext&) -> std::expected<MethodRun, std::string> {
                      throw std::runtime_error("kaput");
                    }},
                   finder(3, ok[1], 8)};
  RunInput in = input(env, std::move(t));
  auto r = run_recovery(in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped_early);
  ASSERT_EQ(r->items.size(), 4u);
  // Both diagnostics are Low at offset 0: before the Low items further on.
  EXPECT_EQ(*r->items[0].note, "Heap-on-node carving returned I/O error: device gone");
  EXPECT_EQ(*r->items[1].note, "Compressed-RTF carving PANICKED: kaput");
  EXPECT_EQ(r->items[0].kind, RecoveredKind::Diagnostic);
  EXPECT_EQ(r->items[2].source_offset, 8u);
  EXPECT_EQ(in.progress->methods[1].status(), "I/O error: device gone");
  EXPECT_EQ(in.progress->methods[2].status(), "PANICKED: kaput");
  EXPECT_EQ(r->method_counts[1].second, 0u);
  // Neither failed method has a complete entry: the next run calls them.
  auto cp = checkpoints::load_carve_checkpoint(env.evidence);
  ASSERT_TRUE(cp);
  EXPECT_TRUE(cp->methods[0].complete);
  EXPECT_FALSE(cp->methods[1].complete);
  EXPECT_FALSE(cp->methods[2].complete);
}

TEST(RecoveryRun, ACancelledMethodStopsEarlyAtItsCursorAndALaterRunResumesThere) {
  Env env;
  platform::CancelFlag cancel;
  cancel.cancel();  // the evidence closed while the method ran
  Fake later;
  auto stopping = [](const CarveLimits& limits, MethodContext& ctx) -> std::expected<MethodRun, std::string> {
    MethodRun r;
    r.items.push_back(found(RecoveryMethod::UnallocatedSpaceScrape, 4096));
    const std::uint64_t cursor = 16u << 20;
    ctx.checkpoint(cursor, r.items);  // what the scrape saves at a window's end
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_EQ(limits.method_bound, 4096u);
    r.items.push_back(diagnostic_item(RecoveryMethod::UnallocatedSpaceScrape,
                                      "Unallocated-space scrape STOPPED EARLY at byte 16777216: the evidence closed."));
    r.stopped_early = true;
    r.bytes_scanned = cursor;
    return r;
  };
  Fake others[3];
  RunInput in = input(env, {{RecoveryMethod::UnallocatedSpaceScrape, stopping}, finder(1, others[0], 1),
                            finder(2, others[1], 2), finder(3, others[2], 3)});
  in.cancel = &cancel;
  auto r = run_recovery(in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped_early);
  bool noted = false;
  for (const auto& i : r->items) noted = noted || (i.note && i.note->find("STOPPED EARLY at byte 16777216") != std::string::npos);
  EXPECT_TRUE(noted);
  auto cp = checkpoints::load_carve_checkpoint(env.evidence);
  ASSERT_TRUE(cp);
  EXPECT_FALSE(cp->methods[0].complete);
  EXPECT_EQ(cp->methods[0].cursor, 16u << 20);

  // The reopened evidence: the scrape resumes with its saved item.
  RunInput again = input(env, {finder(0, later, 5), finder(1, others[0], 1), finder(2, others[1], 2),
                               finder(3, others[2], 3)});
  ASSERT_TRUE(run_recovery(again));
  EXPECT_EQ(later.calls, 1);
  EXPECT_EQ(later.last_cursor, 16u << 20);
  EXPECT_EQ(later.last_prior, 1u);
  EXPECT_EQ(others[0].calls, 1);  // completed before: reused
}

// What became of the saved checkpoint is said: one taken up with the
// methods it reused, and one that is there but cannot be used (cut short,
// another format version, saved for other content, three method entries)
// refused with why, the run then scanning every method again.
TEST(RecoveryRun, ASavedCheckpointNotUsedIsRefusedWithWhyAndOneUsedIsCounted) {
  Env env;
  auto table = [](Fake (&f)[4]) {
    return MethodTable{finder(0, f[0], 300), finder(1, f[1], 100), finder(2, f[2], 200), finder(3, f[3], 50)};
  };
  Fake first[4];
  RunInput a = input(env, table(first));
  ASSERT_TRUE(run_recovery(a));
  EXPECT_FALSE(a.progress->take_checkpoint_use());  // nothing was saved before
  Fake again[4];
  RunInput b = input(env, table(again));
  ASSERT_TRUE(run_recovery(b));
  auto used = b.progress->take_checkpoint_use();
  ASSERT_TRUE(used);
  EXPECT_EQ(used->reused, 4u);
  EXPECT_EQ(used->resumed, 0u);
  EXPECT_NE(used->saved_at_ms, 0u);
  EXPECT_FALSE(used->refused);
  EXPECT_FALSE(b.progress->take_checkpoint_use());  // taken once

  auto fp = checkpoints::evidence_fingerprint(env.evidence);
  ASSERT_TRUE(fp);
  const auto path = checkpoints::carve_checkpoint_path(*fp);
  ASSERT_TRUE(path);
  auto replace = [&](const std::string& from, const std::string& to) {
    std::ifstream in(*path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 200);
    text.replace(at, from.size(), to);
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string reason;  // a part of the reason given
  };
  const std::vector<Case> cases = {
      {"cut short", [&] { fs::resize_file(*path, fs::file_size(*path) / 2); }, ""},
      {"version 2", [&] { replace("\"format_version\":3", "\"format_version\":2"); }, "format version 2"},
      {"other content", [&] { replace(fp->sample_sha256, std::string(64, '0')); }, "other content"},
      {"three methods",
       [&] {
         auto c = checkpoints::load_carve_checkpoint(*fp);
         ASSERT_TRUE(c);
         c->methods.pop_back();
         ASSERT_TRUE(checkpoints::save_carve_checkpoint(*c));
       },
       "3 method entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake saved[4];
    RunInput full = input(env, table(saved), true);
    ASSERT_TRUE(run_recovery(full));
    ASSERT_TRUE(fs::exists(*path));
    c.spoil();
    Fake f[4];
    RunInput run = input(env, table(f));
    ASSERT_TRUE(run_recovery(run));
    auto use = run.progress->take_checkpoint_use();
    ASSERT_TRUE(use);
    ASSERT_TRUE(use->refused);
    EXPECT_FALSE(use->refused->empty());
    EXPECT_NE(use->refused->find(c.reason), std::string::npos) << *use->refused;
    for (auto& x : f) EXPECT_EQ(x.calls, 1);  // every method scanned again
  }
}

TEST(RecoveryRun, NoDescriptorIsAnErrorNotAnEmptyResult) {
  Env env;
  RunInput in = input(env, built_in_methods());
  in.open_handle = []() -> std::expected<int, std::string> { return std::unexpected(std::string("closed")); };
  auto r = run_recovery(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "closed");
  const MethodRun aborted = aborted_run("x.pst", 10, "worker aborted");
  ASSERT_EQ(aborted.items.size(), 1u);
  EXPECT_TRUE(aborted.stopped_early);
  EXPECT_EQ(aborted.items[0].method, RecoveryMethod::UnallocatedSpaceScrape);
}
