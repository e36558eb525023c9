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
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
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

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(msg);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  AlertSeen seen;
  int wait = 0, bound_frame = -1, activity_frame = -1;
  const std::string warning = custody::chain_alert_text();
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (frame > 4000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    ++wait;
    const ui::RecordedItem* alert = store_views::testing::recorded_spot(items, "activity_button:alert");
    const std::string status = app.state().status_text.text();
    if (dialogs->asked().empty()) {
      if (wait % 60 == 2) ui::testing::press_ctrl_o(host, true);
      if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
    } else if (bound_frame < 0) {
      const evidence::CustodySink& sink = custody::run_custody().sink();
      if (sink.bound_generation() && sink.found_chain(key)) {
        bound_frame = frame;
        seen.bound = true;
      }
    } else if (frame == bound_frame + 1) {
      seen.alert_next_frame = alert != nullptr;
      seen.status_warned = status.find(warning) != std::string::npos;
      seen.status = status;
      host.save_screenshot(halvoren::testing::artifacts_dir() / (shot + ".png"));
      if (tamper == Tamper::None) return false;
    } else if (activity_frame < 0) {
      // The examiner clicks the warning ACTIVITY button.
      const ui::RecordedItem* button = alert ? alert : store_views::testing::recorded_spot(items, "activity_button");
      store_views::testing::click_recorded(host.main_window(), button, wait);
      if (app.state().windows.activity_log) activity_frame = frame;
    } else if (frame == activity_frame + 3) {
      seen.cleared_after_activity = !alert && !app.state().custody_alert;
      return false;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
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
