// A custody log that fails its check when its evidence is opened is said in
// the main window at once: the status line carries the warning and the
// ACTIVITY button is drawn as a warning, from the first frame after the log
// is bound, until the examiner opens the Activity window (clicked through
// the program's input). The log is made by two earlier runs on a sample
// MSG and tampered in the test: a byte changed, the newest segment
// deleted; an untouched log raises nothing.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <fmt/format.h>

#include <fstream>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/features/custody/register.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

enum class Tamper { None, ByteChanged, NewestDeleted };

struct AlertSeen {
  bool bound = false;          // the log was bound and its check found
  bool alert_next_frame = false;  // the frame after: the button and the status line warned
  bool status_warned = false;
  bool cleared_after_activity = false;
  std::string status;
};

AlertSeen run_case(const fs::path& msg, Tamper tamper, const std::string& shot) {
  store_views::testing::WindowTestEnv env;
  EXPECT_TRUE(integrity::load_or_create_custody_signing_key().has_value());
  const std::string key = integrity::sha256_file_hex(msg).value();
  for (int run = 0; run < 2; ++run) {
    evidence::CustodySink earlier(fmt::format("{:016x}", 0x18d2f3a4b5c00000ull + static_cast<unsigned>(run)), "examiner");
    EXPECT_TRUE(earlier.bind(1, key, msg.string()));
    earlier.record(1, integrity::kActionViewMessage, "Earlier look", "");
    EXPECT_TRUE(earlier.seal().has_value());
  }
  const fs::path dir = *integrity::custody_log_dir();
  const fs::path first = dir / integrity::custody_segment_file_name(key, 1);
  const fs::path second = dir / integrity::custody_segment_file_name(key, 2);
  EXPECT_TRUE(fs::exists(second));
  if (tamper == Tamper::ByteChanged) {
    std::fstream f(first, std::ios::binary | std::ios::in | std::ios::out);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    const auto at = bytes.find("Earlier look");
    f.seekp(static_cast<std::streamoff>(at));
    f.put('e');
  } else if (tamper == Tamper::NewestDeleted) {
    fs::remove(second);
  }

  AlertSeen seen;
  const std::string warning = custody::chain_alert_text();
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_file(msg);
    // The frame that binds the log finds its chain checked ...
    d.wait_until("the log was not bound", [&] {
      bool bound = false;
      d.on_program_thread([&] {
        const evidence::CustodySink& sink = custody::run_custody().sink();
        bound = sink.bound_generation() && sink.found_chain(key);
      });
      return bound;
    }, 4000);
    seen.bound = true;
    // ... and the next one warns.
    d.frame();
    const std::string status = d.app().state().status_text.text();
    seen.alert_next_frame = d.drawn("activity_button:alert");
    seen.status_warned = status.find(warning) != std::string::npos;
    seen.status = status;
    d.screenshot(shot);
    if (tamper == Tamper::None) return;
    // The examiner clicks the warning ACTIVITY button.
    d.click_spot_until(d.main_window(), [&] {
      if (auto at = d.spot("activity_button:alert")) return at;
      return d.spot("activity_button");
    }, "the Activity window did not open", [&] { return d.app().state().windows.activity_log; }, 4000);
    d.frames(3);
    seen.cleared_after_activity = !d.drawn("activity_button:alert") && !d.app().state().custody_alert;
  });
  EXPECT_EQ(code, 0);
  return seen;
}

}  // namespace

TEST(CustodyAlertGui, ALogThatFailsItsCheckAtOpenIsSaidInTheMainWindowAtOnce) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path msg = *samples / "msg/aspose/Message1.msg";
  if (!fs::exists(msg)) GTEST_SKIP() << "no " << msg;
  auto snap = halvoren::testing::EvidenceSnapshot::take(msg);
  struct Case {
    const char* name;
    Tamper tamper;
    bool alert;
  };
  for (const Case& c : {Case{"byte-changed", Tamper::ByteChanged, true},
                        Case{"newest-segment-deleted", Tamper::NewestDeleted, true},
                        Case{"untouched", Tamper::None, false}}) {
    SCOPED_TRACE(c.name);
    const AlertSeen seen = run_case(msg, c.tamper, std::string("custody-alert-") + c.name);
    ASSERT_TRUE(seen.bound);
    EXPECT_EQ(seen.alert_next_frame, c.alert);
    EXPECT_EQ(seen.status_warned, c.alert) << seen.status;
    if (c.alert) EXPECT_TRUE(seen.cleared_after_activity);
  }
  snap.expect_unchanged();
}
