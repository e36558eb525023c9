// The recovery checkpoint in the running program under Xvfb: a
// writer-built PST opened with Ctrl+O and DATA RECOVERY clicked on the
// rail; the first run's scrape is cut off at a cursor (as when the evidence
// closes) while the other three methods (the program's own) finish. "Re-scan"
// in the window then resumes: the scrape continues at its saved cursor with
// its saved item and the three finished methods are drawn as REUSED, not
// run again. With the saved checkpoint cut short, "Re-scan" says that the
// saved scan could not be read and why, in the window and on the status
// line, and scans every method again. The custody log records the reuse and
// the refusal; the evidence is unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/checkpoints/carve_checkpoint.hpp"
#include "src/features/recovery/core/recovery_feature.hpp"
#include "src/features/recovery/tests/recovery_steps.hpp"
#include "src/features/recovery/view/recovery_window.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/recovery_methods/methods.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using recovery::RecoveredItem;
using recovery::RecoveryMethod;
using recovery_feature::testing::window_titled;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::uint64_t kCursor = 4096;

// The scrape of the test: the first run finds one fragment below the
// cursor, saves it with the cursor and stops early; later runs wait until
// released and then give the saved items and one fragment more. The other
// three methods are the program's own, counted.
struct ResumeMethods {
  std::atomic<int> runs{0}, others{0};
  std::atomic<bool> release{false}, latched{false};
  std::atomic<std::uint64_t> resumed_at{0};
  std::atomic<std::size_t> prior{0};
  recovery::MethodTable table() {
    recovery::MethodTable real = recovery_methods::carving_methods();
    recovery::MethodTable t;
    t.push_back({RecoveryMethod::UnallocatedSpaceScrape,
                 [this](const recovery::CarveLimits&, recovery::MethodContext& ctx)
                     -> std::expected<recovery::MethodRun, std::string> {
                   RecoveredItem frag;
                   frag.method = RecoveryMethod::UnallocatedSpaceScrape;
                   frag.source_offset = 0x200;
                   frag.source_size = 64;
                   frag.fields.subject = "Saved before the cut";
                   recovery::MethodRun r;
                   if (runs++ == 0) {
                     r.items.push_back(frag);
                     if (ctx.checkpoint) ctx.checkpoint(kCursor, r.items);
                     r.stopped_early = true;
                     r.bytes_scanned = kCursor;
                     return r;
                   }
                   resumed_at = ctx.resume_cursor;
                   prior = ctx.prior_items.size();
                   latched = true;
                   while (!release && !ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   latched = false;
                   r.items = ctx.prior_items;
                   frag.source_offset = kCursor + 0x100;
                   frag.fields.subject = "Found after the cut";
                   r.items.push_back(frag);
                   r.bytes_scanned = ctx.file_size;
                   if (ctx.bytes_done) *ctx.bytes_done = ctx.file_size;
                   return r;
                 }});
    for (std::size_t i = 1; i < 4; ++i)
      t.push_back({real[i].method, [this, run = real[i].run](const recovery::CarveLimits& l,
                                                             recovery::MethodContext& ctx) {
                     ++others;
                     return run(l, ctx);
                   }});
    return t;
  }
};

bool has_subject(const recovery::MethodRun& r, const std::string& subject) {
  for (const auto& i : r.items)
    if (i.fields.subject == subject) return true;
  return false;
}

}  // namespace

TEST(RecoveryCheckpointInProgram, ReScanResumesFromTheSavedCheckpointAndACutOneIsRefusedAndSaid) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (env.dir() / "xdg").string()};
  const fs::path pst = env.dir() / "resume.pst";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = "Kept", .body_text = "still here"});
    fx.message(fx.folder("Deleted Items"), {.subject = "Gone", .sender_name = "Alice"});
    fx.save(pst);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  ResumeMethods methods;
  const std::string title = "Halvoren · Data Recovery";
  std::string key, refused_reason, refused_status;
  std::vector<std::string> words;
  bool reused_drawn = false, refusal_drawn_running = false, refusal_drawn_review = false;
  int others_before_resume = 0, others_after_resume = 0;
  std::uint64_t serial = 0, resumed_at = 0;
  std::size_t resumed_prior = 0;
  std::optional<recovery::MethodRun> resumed;

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "recovery-checkpoint-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = recovery_feature::testing::feature(app);
    auto spot = [&](const std::string& id) { return recovery_feature::testing::spot_in(d, id, true); };
    const std::string rescan(uicore::translate("Re-scan"));
    // "Re-scan" in the window until the scrape runs again (and waits).
    auto rescan_until_latched = [&] {
      d.click_spot_until(window_titled(d.host(), title), [&] { return spot(rescan); }, "Re-scan did not run the scrape",
                         [&] { return methods.latched.load(); }, 3000, 40);
    };
    f.methods = methods.table();
    d.frames(5);
    // The store opened with Ctrl+O.
    d.open_file(pst);
    d.wait_until("the store did not open", [&] {
      const auto& ev = app.context().store();
      return ev.path == pst && !ev.index_rx && ev.state == browser::PstOpenState::StoreOpen &&
             !ev.recovery_window_open && !f.last_result && ev.source_sha256;
    }, std::chrono::seconds(120));
    key = *app.context().store().source_sha256;
    // DATA RECOVERY on the rail: the first run's scrape is cut off.
    recovery_feature::testing::click_data_recovery(d, "data recovery did not run",
                                                   [&] { return f.last_result && !f.running; });
    serial = f.result_serial;
    others_before_resume = methods.others;
    // Re-scan resumes: the rows' words as drawn, "{n} REUSED" for the three
    // finished methods.
    rescan_until_latched();
    d.wait_until("the three finished methods were not drawn as reused", [&] {
      words.clear();
      int reused = 0;
      for (const auto& it : d.items())
        if (it.id.starts_with("recovery_method_word_")) {
          words.push_back(it.id);
          if (it.id.ends_with(" REUSED") && !it.id.starts_with("recovery_method_word_0:")) ++reused;
        }
      return reused >= 3 && f.running;
    });
    reused_drawn = true;
    d.screenshot("recovery-resumed", recovery_feature::kRecoveryWindowKey);
    // Released, the resumed run completes.
    methods.release = true;
    d.wait_until("the resumed run did not complete",
                 [&] { return !f.running && f.last_result && f.result_serial != serial; }, std::chrono::seconds(120));
    serial = f.result_serial;
    resumed = *f.last_result;
    others_after_resume = methods.others;
    resumed_at = methods.resumed_at;
    resumed_prior = methods.prior;
    methods.release = false;
    // The saved checkpoint cut short: Re-scan says so while it runs.
    auto fp = checkpoints::evidence_fingerprint(pst);
    auto path = fp ? checkpoints::carve_checkpoint_path(*fp) : std::nullopt;
    if (!path || !fs::exists(*path)) d.stop("no saved checkpoint");
    fs::resize_file(*path, fs::file_size(*path) / 2);
    rescan_until_latched();
    auto refusal_line = [&] {
      return uicore::translate_fill("The saved scan could not be read ({reason}); scanning again.",
                                    {{"reason", refused_reason}});
    };
    d.wait_until("the refusal was not said in the window", [&] {
      if (!f.checkpoint_refused) return false;
      refused_reason = *f.checkpoint_refused;
      return spot(refusal_line()).has_value();
    });
    refusal_drawn_running = true;
    d.screenshot("recovery-checkpoint-refused", recovery_feature::kRecoveryWindowKey);
    // Released: the review says it too.
    methods.release = true;
    d.wait_until("the review did not say the refusal", [&] {
      return !f.running && f.last_result && f.result_serial != serial && spot(refusal_line());
    }, std::chrono::seconds(120));
    d.frames(4);
    refused_status = app.state().status_text.text();
    refusal_drawn_review = spot(refusal_line()).has_value();
    d.screenshot("recovery-checkpoint-refused-review", recovery_feature::kRecoveryWindowKey);
  });
  methods.release = true;
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(::testing::Test::HasFailure());

  // The resume: the scrape at its cursor with its saved fragment, the other
  // three drawn as reused and not run again.
  EXPECT_TRUE(reused_drawn) << ::testing::PrintToString(words);
  EXPECT_EQ(others_before_resume, 3);
  EXPECT_EQ(others_after_resume, 3);
  EXPECT_EQ(resumed_at, kCursor);
  EXPECT_EQ(resumed_prior, 1u);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(has_subject(*resumed, "Saved before the cut"));
  EXPECT_TRUE(has_subject(*resumed, "Found after the cut"));
  // The refusal: said in the window while it runs and after, and with the
  // outcome; every method runs again.
  EXPECT_FALSE(refused_reason.empty());
  EXPECT_TRUE(refusal_drawn_running);
  EXPECT_TRUE(refusal_drawn_review);
  EXPECT_TRUE(refused_status.starts_with("The saved scan could not be read (" + refused_reason +
                                         "); scanning again. Recovery complete · "))
      << refused_status;
  EXPECT_EQ(methods.others, 6);
  EXPECT_EQ(methods.prior, 0u);  // the refused run starts afresh

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  const auto begin = log.find("\tBEGIN_DELETED_RECOVERY\t");
  const auto reused = log.find("\tRECOVERY_CHECKPOINT_REUSED\t");
  const auto refused = log.find("\tRECOVERY_CHECKPOINT_REFUSED\t");
  ASSERT_NE(reused, std::string::npos) << log;
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_LT(begin, reused);
  EXPECT_LT(reused, refused);
  EXPECT_NE(log.find("\t" + pst.string() + "\treused=3 resumed=1 saved_at_ms=", reused), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + pst.string() + "\treason=" + refused_reason + "\n", refused), std::string::npos) << log;
  snap.expect_unchanged();
}
