// The damaged-archive view in the running program under Xvfb, driven by
// the program's own input: a damaged Unicode PST opened through OPEN FILE
// (Ctrl+O with the test's dialog) shows why it will not open; a click on
// "Reconstruct" starts the job, whose frames show its step and bar, and
// the status line shows the summary of what was rebuilt; a writer-built
// store cut at 60 % shows the bar of what is on disk and "What cannot come
// back". The view fits 1400 x 900 in every language. The log gets
// SALVAGE_START and SALVAGE_DONE, and the files are unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/salvage/core/damaged_view.hpp"
#include "src/features/salvage/register.hpp"
#include "src/features/store/view/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

salvage_feature::SalvageFeature& feature(main::HalvorenApp& app) {
  return *app.registry().find<salvage_feature::SalvageFeature>();
}

// Press at `at`, release two frames later, on a button's spot.
bool click_spot(ui::GuiHost& host, const salvage_feature::ButtonSpot& s, int wait, int at) {
  if (!s.drawn) return false;
  const int x = static_cast<int>((s.min_x + s.max_x) / 2), y = static_cast<int>((s.min_y + s.max_y) / 2);
  if (wait == at) ui::testing::mouse_button(host.main_window(), x, y, true);
  if (wait == at + 2) ui::testing::mouse_button(host.main_window(), x, y, false);
  return true;
}

void ctrl_o(ui::GuiHost& host, int wait) {
  if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
  if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
}

}  // namespace

TEST(SalvageInProgram, ADamagedArchiveIsExplainedReconstructedFromItsViewAndSummarised) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << "no sample archives (../shared/samples)";
  const fs::path sample = *samples / "pst" / "aspose" / "damaged" / "AddingBulkMessagesWithImprovedPerformance.pst";
  if (!fs::exists(sample)) GTEST_SKIP() << "sample absent: " << sample;
  store_views::testing::WindowTestEnv env;
  // A writer-built store, cut at 60 % in a copy of its own.
  const fs::path cut = env.dir() / "cut.pst";
  {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    for (int i = 0; i < 40; ++i)
      fx.message(inbox, {.subject = "Message " + std::to_string(i), .sender_name = "A",
                         .body_text = std::string(3000, static_cast<char>('a' + i % 26))});
    fx.save(cut);
    fs::resize_file(cut, fs::file_size(cut) * 6 / 10);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  const auto snap_cut = halvoren::testing::EvidenceSnapshot::take(cut);
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);

  std::string key, candidate_status, candidate_error, step_text, summary, cut_status;
  salvage::SalvageProgress first_progress{9, 9, 9};
  bool bar_drawn = false, cannot_come_back = false, truncated_cut = false, reconstructed_kind = false;
  std::vector<std::string> not_fitting;
  store_views::testing::WindowSteps steps;
  steps.push_back({"damaged sample opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(sample);
                     ctrl_o(host, wait);
                     const auto& ev = app.context().store();
                     if (ev.state == browser::PstOpenState::SalvageCandidate && ev.source_sha256 &&
                         feature(app).reconstruct_spot.drawn) {
                       key = *ev.source_sha256;
                       candidate_status = app.state().status_text.text();
                       candidate_error = app.state().error_text;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"the damaged view", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 6) host.save_screenshot(shots / "salvage-damaged.png");
                     return wait > 6;
                   }});
  // Every control of the view inside the main window at 1400 x 900, in
  // all eleven languages.
  steps.push_back({"every language fits at 1400 x 900", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 1) SDL_SetWindowSize(host.main_window(), 1400, 900);
                     const int lang = (wait - 4) / 12;
                     if (lang >= static_cast<int>(uicore::kLanguageCount)) {
                       uicore::set_current_ui_language(0);
                       return wait > 12 * uicore::kLanguageCount + 8;
                     }
                     if (wait >= 4 && (wait - 4) % 12 == 0)
                       uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
                     if (wait >= 4 && (wait - 4) % 12 == 10) {
                       if (lang == 5 || lang == 7)
                         host.save_screenshot(shots / ("salvage-damaged-lang" + std::to_string(lang) + ".png"));
                       bool seen = false;
                       for (const auto& it : items) {
                         if (it.id != std::string(uicore::translate("Reconstruct"))) continue;
                         seen = true;
                         if (!it.inside()) not_fitting.push_back(std::to_string(lang) + ": " + it.id);
                       }
                       if (!seen) not_fitting.push_back(std::to_string(lang) + ": Reconstruct not drawn");
                     }
                     return false;
                   }});
  steps.push_back({"reconstruct clicked", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (f.rx && first_progress.step == 9) {
                       first_progress = f.progress;
                       step_text = salvage_feature::salvage_step_text(f.progress.step);
                       host.save_screenshot(shots / "salvage-progress.png");
                     }
                     if (first_progress.step == 9) click_spot(host, f.reconstruct_spot, wait, 3);
                     if (f.archive && !f.rx) {
                       summary = app.state().status_text.text();
                       reconstructed_kind = app.state().evidence_kind == shell::EvidenceKind::Reconstructed;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"a store cut at 60 % shows what is on disk", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(cut);
                     ctrl_o(host, wait);
                     const auto& ev = app.context().store();
                     if (ev.path != cut || ev.state != browser::PstOpenState::SalvageCandidate ||
                         !feature(app).reconstruct_spot.drawn)
                       return false;
                     if (wait % 10 == 0) {
                       host.save_screenshot(shots / "salvage-cut.png");
                       truncated_cut = ev.salvage_candidate && ev.salvage_candidate->truncated;
                       cut_status = app.state().status_text.text();
                       for (const auto& it : items) {
                         bar_drawn = bar_drawn || it.id == "salvage_on_disk_bar";
                         cannot_come_back = cannot_come_back || it.id == "salvage_cannot_come_back";
                       }
                       return true;
                     }
                     return false;
                   }});

  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "salvage-stuck.png");
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  std::vector<std::string> expected;
  for (auto& s : steps) expected.push_back(s.first);
  EXPECT_EQ(done, expected);
  EXPECT_TRUE(not_fitting.empty()) << ::testing::PrintToString(not_fitting);

  // The open points at the view and shows no error.
  EXPECT_EQ(candidate_status, "Damaged PST - salvage available. See the recovery panel.");
  EXPECT_EQ(candidate_error, "");
  // Right after "Reconstruct": step 1 at 0 %.
  EXPECT_EQ(step_text, "Step 1 of 2 · Sweeping index pages");
  EXPECT_EQ(first_progress.step, 0);
  EXPECT_EQ(salvage_feature::salvage_percent_text(first_progress), "0%");
  EXPECT_TRUE(summary.starts_with("Reconstructed ")) << summary;
  EXPECT_TRUE(reconstructed_kind);
  EXPECT_TRUE(truncated_cut);
  EXPECT_EQ(cut_status, "Damaged PST - salvage available. See the recovery panel.");
  EXPECT_TRUE(bar_drawn);
  EXPECT_TRUE(cannot_come_back);

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  EXPECT_NE(log.find("SALVAGE_CANDIDATE\t"), std::string::npos) << log;
  const auto start = log.find("\tSALVAGE_START\t");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find("\t" + sample.string() + "\t\n", start), std::string::npos) << log;
  const auto fin = log.find("\tSALVAGE_DONE\t");
  ASSERT_NE(fin, std::string::npos) << log;
  EXPECT_GT(fin, start);
  EXPECT_NE(log.find("\t" + sample.string() + "\tfolders=", fin), std::string::npos) << log;
  snap.expect_unchanged();
  snap_cut.expect_unchanged();
}
