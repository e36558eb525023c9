// EXTRACT ATTACHMENTS into a folder where every write fails, in the window
// under Xvfb: a writer-built archive of ten attachments opened with Ctrl+O;
// the evidence file itself picked as the output first (refused: "This path
// is evidence under examination"), then a read-only bind mount (the test
// runs as root, so a folder's mode would not stop it). The refusal goes
// when the next folder is chosen; the window and the status line say that
// 0 of 10 attachments were written, and why each was not.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/attachments/core/attachments_state.hpp"
#include "src/features/attachments/view/extraction_window.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// A folder bound read-only over itself for the test's life.
struct ReadOnlyMount {
  fs::path dir;
  // True only while both mount calls have succeeded, so the destructor unmounts exactly what the
  // constructor left in place.
  bool mounted = false;
  explicit ReadOnlyMount(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    // Two calls are needed: Linux ignores MS_RDONLY when a bind mount is first made, so the folder
    // stays writable until the remount below.
    mounted = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // If the remount fails, the writable bind is undone at once, so a false `mounted` leaves
    // nothing behind and the test can skip.
    if (mounted && ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::umount(dir.c_str());
      mounted = false;
    }
  }
  ~ReadOnlyMount() {
    if (mounted) ::umount(dir.c_str());
  }
};

// Matches the whole title exactly and returns null when no child window has it, which the
// job-start step reads as "not yet".
SDL_Window* window_titled(ui::GuiHost& host, std::string_view title) {
  for (SDL_Window* w : host.child_windows())
    if (std::string_view(SDL_GetWindowTitle(w)) == title) return w;
  return nullptr;
}

}  // namespace

TEST(ExtractionWriteFailsGui, EveryWriteFailingSaysHowManyOfHowManyAndWhy) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  const ReadOnlyMount ro(env.dir() / "read-only");
  if (!ro.mounted) GTEST_SKIP() << "a read-only bind mount cannot be made here (needs root)";
  {
    // Opening a file for writing has to fail here; otherwise the run would write its attachments
    // normally and the later checks would mean nothing.
    std::ofstream probe(ro.dir / "probe");
    ASSERT_FALSE(probe.good()) << "the bind mount is writable";
  }
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  for (int i = 0; i < 10; ++i) {
    writer::MessageSpec m{.subject = fmt::format("Report {}", i), .sender_name = "Alice",
                          .sender_email = "alice@example.com", .body_text = "Attached."};
    // Each attachment is 700 copies of one letter, from 'a' for report0.txt to 'j' for
    // report9.txt, so no two have the same content.
    m.attachments.push_back({fmt::format("report{}.txt", i), std::vector<std::uint8_t>(700, 'a' + i), {}, nullptr});
    store.message(inbox, m);
  }
  const fs::path pst = env.dir() / "ten.pst";
  store.save(pst);
  // Taken after the save and before the window opens the archive, so the comparison at the end
  // covers the whole run, including the attempt to use the archive as output.
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  // Ownership moves to the program once the run starts; this raw pointer stays so the steps can
  // count the dialogs asked so far.
  platform::FakeFileDialogs* dialogs = owned.get();
  // The order of the answers matters: the steps below compare the number of dialogs asked with 1,
  // 2 and 3 to know which answer has been used.
  dialogs->push_answer(pst);
  dialogs->push_answer(pst);  // the evidence itself as the output: refused
  dialogs->push_answer(ro.dir);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const std::string title(uicore::translate(attachments_feature::kExtractTitle));
  const std::string refusal(uicore::translate(platform::kEvidenceOutputRefused));
  auto feature = [](main::HalvorenApp& app) { return app.registry().find<attachments_feature::AttachmentsState>(); };
  // Aims at the centre of the recorded item and does nothing while the item or window is absent.
  // Press and release fall on different waits, 3 and 6, then 23 and 26, so a click that had no
  // effect is repeated.
  auto click = [&](SDL_Window* w, std::string_view id, int wait) {
    for (const auto& i : items)
      if (i.id == id && w) {
        const int x = static_cast<int>((i.min.x + i.max.x) / 2), y = static_cast<int>((i.min.y + i.max.y) / 2);
        if (wait % 20 == 3) ui::testing::mouse_button(w, x, y, true);
        if (wait % 20 == 6) ui::testing::mouse_button(w, x, y, false);
        return;
      }
  };
  std::string banner_after_refusal, banner_after_run, status;
  std::optional<attachments_feature::ExtractionProgress> outcome;
  store_views::testing::WindowSteps steps;
  steps.push_back({"the archive opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     // Pressed at wait 2, 62 and so on until a dialog has been asked; the release
                     // at wait 4 is unconditional, so the keys don't stay down after the dialog
                     // appears.
                     if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
                     if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
                     const auto& ev = app.context().store();
                     return ev.path == pst && ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty();
                   }});
  steps.push_back({"the evidence as output is refused", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     // Clicking stops once the second dialog has been asked, since another click
                     // could use up the read-only folder's answer before the refusal is seen.
                     if (dialogs->asked().size() < 2) click(host.main_window(), uicore::translate("EXTRACT ATTACHMENTS"), wait);
                     if (app.state().error_text != refusal) return false;
                     banner_after_refusal = app.state().error_text;
                     host.save_screenshot(shots / "extract-refused.png");
                     return true;
                   }});
  steps.push_back({"the read-only folder: a job starts", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (dialogs->asked().size() < 3) click(host.main_window(), uicore::translate("EXTRACT ATTACHMENTS"), wait);
                     return feature(app)->extraction.has_value() && window_titled(host, title);
                   }});
  steps.push_back({"it ends, every write failed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto* f = feature(app);
                     // Even if the job finishes at once, nothing is read before wait 20.
                     if (!f->extraction || !f->extraction->progress.finished || wait < 20) return false;
                     outcome = f->extraction->progress;
                     banner_after_run = app.state().error_text;
                     status = app.state().status_text.text();
                     host.save_screenshot(shots / "extract-every-write-failed.png", "extract_attachments_modal");
                     return true;
                   }});
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        // The move leaves `owned` null, so the dialogs are handed over once. Clearing the items
        // keeps `click` from aiming at positions recorded earlier.
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "extract-write-fails-stuck.png");
  // The recorder holds a pointer to the local `items`, so it is detached before that vector goes
  // away.
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  // A step that never completed ends the test here, before the values the steps were to fill in
  // are checked.
  ASSERT_EQ(done.size(), steps.size());
  EXPECT_EQ(banner_after_refusal, refusal);
  EXPECT_EQ(banner_after_run, "");  // the refusal of the first folder did not stay
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->failure);
  EXPECT_EQ(outcome->failed_written, 0u);
  ASSERT_EQ(outcome->failed_not_written.size(), 10u);
  for (const auto& n : outcome->failed_not_written) {
    EXPECT_TRUE(n.name.starts_with("report")) << n.name;
    EXPECT_NE(n.error.find("Read-only file system"), std::string::npos) << n.error;
  }
  EXPECT_NE(status.find("0 of 10 attachment(s) written"), std::string::npos) << status;
  EXPECT_NE(status.find("Read-only file system"), std::string::npos) << status;
  // Looks at the disk itself rather than the reported counts: not even a partial file or a
  // manifest may be left.
  EXPECT_TRUE(fs::is_empty(ro.dir));
  snap.expect_unchanged();
}
