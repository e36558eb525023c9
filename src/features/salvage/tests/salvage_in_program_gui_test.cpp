// The damaged-archive view and the reconstructed-archive viewer in the
// running program under Xvfb, driven by the program's own input: a damaged
// Unicode PST opened through OPEN FILE (Ctrl+O with the test's dialog)
// shows why it will not open; a click on "Reconstruct" starts the job and
// the status line shows the summary of what was rebuilt; in the viewer a
// legend card and a folder are clicked, Ctrl+F takes the search, words are
// typed, Escape empties them and Down selects the first row; a
// writer-built store cut at 60 % shows the bar of what is on disk and
// "What cannot come back"; the same store with its index root zeroed is
// rebuilt and a whole attachment is saved through the dialog with its
// source's SHA-256; the viewer's folder column is dragged wider and no
// narrower than its minimum; a copy of the sample grown to 2 GB sweeps
// long enough for "Cancel" to be clicked while it runs. Both fit 1400 x 900 in
// every language. The logs get SALVAGE_START, SALVAGE_DONE and
// SALVAGE_SAVE_ATTACHMENT, and the files are unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/salvage/core/damaged_view.hpp"
#include "src/features/salvage/core/reconstructed_view.hpp"
#include "src/features/salvage/register.hpp"
#include "src/main/tests/window_env.hpp"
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
  // A writer-built store (one attachment per message), cut at 60 % in a
  // copy of its own.
  const fs::path cut = env.dir() / "cut.pst";
  const fs::path noroot = env.dir() / "noroot.pst";
  std::map<int, std::string> source_sha;
  {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    for (int i = 0; i < 40; ++i) {
      writer::MessageSpec m;
      m.subject = "Item k" + std::to_string(i) + "x";
      m.sender_name = "A";
      m.body_text = std::string(3000, static_cast<char>('a' + i % 26));
      std::vector<std::uint8_t> data(2000 + 97 * i);
      for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<std::uint8_t>(b * 31 + i);
      m.attachments.push_back(writer::AttachmentSpec{"att-" + std::to_string(i) + ".bin", data});
      source_sha[i] = integrity::sha256_hex(std::span<const std::uint8_t>(data));
      fx.message(inbox, m);
    }
    fx.save(cut);
    // The same store with its node B-tree's root page zeroed: the index
    // leaves survive, so its items keep their attachments.
    fs::copy_file(cut, noroot);
    std::string bytes = read_all(noroot);
    std::uint64_t nbt_root = 0;
    for (int b = 7; b >= 0; --b) nbt_root = (nbt_root << 8) | static_cast<std::uint8_t>(bytes[224 + b]);
    ASSERT_LT(nbt_root + 512, bytes.size());
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(nbt_root), 512, '\0');
    std::ofstream(noroot, std::ios::binary | std::ios::trunc) << bytes;
    // Cut at 60 %: the writer puts the index last, so all of it is lost.
    fs::resize_file(cut, fs::file_size(cut) * 6 / 10);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  const auto snap_cut = halvoren::testing::EvidenceSnapshot::take(cut);
  const auto snap_noroot = halvoren::testing::EvidenceSnapshot::take(noroot);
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
  // The map's and the timeline's keys, whose rail entries are greyed on
  // this page, say why in the status line.
  std::vector<std::string> greyed_answers;
  steps.push_back({"greyed keys say why", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const SDL_Scancode keys[] = {SDL_SCANCODE_M, SDL_SCANCODE_T};
                     const int k = (wait - 1) / 20, at = (wait - 1) % 20;
                     if (k >= 2) return true;
                     if (at == 0) app.state().status_text = uicore::LocalText();
                     if (at == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, keys[k], true);
                     if (at == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, keys[k], false);
                     if (at == 16) greyed_answers.push_back(app.state().status_text.text());
                     return false;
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
  // The viewer, by the program's own input.
  auto spot = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  auto click_item = [&](ui::GuiHost& host, const std::string& id, int wait, int at) {
    if (wait != at && wait != at + 2) return;
    if (auto p = spot(id))
      ui::testing::mouse_button(host.main_window(), static_cast<int>(p->x), static_cast<int>(p->y), wait == at);
  };
  auto key_at = [&](ui::GuiHost& host, SDL_Scancode sc, int wait, int at, Uint16 mods = KMOD_NONE) {
    if (wait == at) mods ? ui::testing::chord_in(host.main_window(), mods, sc, true) : ui::testing::key_in(host.main_window(), sc, true);
    if (wait == at + 2)
      mods ? ui::testing::chord_in(host.main_window(), mods, sc, false) : ui::testing::key_in(host.main_window(), sc, false);
  };
  std::string word, viewer_subtitle;
  bool legend_filtered = false, folder_reset = false, focus_taken = false, searched = false, emptied = false;
  std::optional<std::size_t> row_after_down;
  steps.push_back({"the viewer shows the rebuilt archive", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     if (wait == 6) host.save_screenshot(shots / "salvage-viewer.png");
                     return wait > 6 && spot("salvage_legend_0") && spot("recovered_search");
                   }});
  steps.push_back({"a legend card, then a folder", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     click_item(host, "salvage_legend_0", wait, 2);
                     if (wait == 8) legend_filtered = f.view.filter == salvage_feature::SurvivalFilter::Complete;
                     click_item(host, "salvage_folder_0", wait, 10);
                     if (wait == 16) folder_reset = f.view.filter == salvage_feature::SurvivalFilter::None && f.view.folder == 0;
                     return wait > 16;
                   }});
  steps.push_back({"ctrl+f and words", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (wait == 1) {
                       // A word of the first item's subject.
                       const auto rows = salvage_feature::reconstructed_visible_rows(&*f.archive, f.view);
                       for (const auto& r : rows)
                         if (r.item->subject && word.empty()) {
                           const std::string& t = *r.item->subject;
                           word = t.substr(0, t.find(' '));
                         }
                       if (word.empty()) word = "a";
                     }
                     key_at(host, SDL_SCANCODE_F, wait, 3, KMOD_LCTRL);
                     if (wait == 8) focus_taken = ImGui::GetIO().WantTextInput;
                     if (wait == 10) ui::testing::text_in(host.main_window(), word.c_str());
                     if (wait == 16) {
                       searched = salvage_feature::search_shown(f.view) &&
                                  !salvage_feature::reconstructed_visible_rows(&*f.archive, f.view).empty();
                       host.save_screenshot(shots / "salvage-viewer-search.png");
                     }
                     return wait > 16;
                   }});
  steps.push_back({"escape empties the query, down selects the first row", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     key_at(host, SDL_SCANCODE_ESCAPE, wait, 2);
                     if (wait == 8) emptied = f.view.search_text.empty() && !salvage_feature::search_shown(f.view);
                     key_at(host, SDL_SCANCODE_DOWN, wait, 10);
                     if (wait == 16) {
                       row_after_down = f.view.row;
                       host.save_screenshot(shots / "salvage-viewer-detail.png");
                     }
                     return wait > 16;
                   }});
  // The folder column and the item list start at 270 and 460 points; a
  // drag on the gap right of the folder column widens it, and no drag
  // takes it below 200.
  float folders_at_start = 0, list_at_start = 0, folders_dragged = 0, folders_floor = 0;
  ImVec2 drag_from;
  steps.push_back({"the folder column is dragged wider, then narrower than it may be",
                   [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     // From where the gap was when the drag began.
                     auto drag = [&](int at, int dx) {
                       if (wait == at) {
                         const auto p = spot("salvage_split_folders");
                         if (!p) return;
                         drag_from = ImVec2(p->x, p->y);
                       }
                       const int x = static_cast<int>(drag_from.x), y = static_cast<int>(drag_from.y);
                       if (wait == at) ui::testing::mouse_move(host.main_window(), x, y);
                       if (wait == at + 2) ui::testing::mouse_button(host.main_window(), x, y, true);
                       if (wait == at + 4) ui::testing::mouse_move(host.main_window(), x + dx / 2, y);
                       if (wait == at + 6) ui::testing::mouse_move(host.main_window(), x + dx, y);
                       if (wait == at + 8) ui::testing::mouse_button(host.main_window(), x + dx, y, false);
                     };
                     if (wait == 1) {
                       folders_at_start = f.panes.folders;
                       list_at_start = f.panes.list;
                     }
                     drag(2, 40);
                     if (wait == 14) folders_dragged = f.panes.folders;
                     drag(16, -200);
                     if (wait == 28) {
                       folders_floor = f.panes.folders;
                       host.save_screenshot(shots / "salvage-viewer-narrow-folders.png");
                     }
                     return wait > 28;
                   }});
  steps.push_back({"the viewer fits 1400 x 900 in every language", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     const int lang = (wait - 2) / 12;
                     if (lang >= static_cast<int>(uicore::kLanguageCount)) {
                       uicore::set_current_ui_language(0);
                       return wait > 12 * uicore::kLanguageCount + 6;
                     }
                     if (wait >= 2 && (wait - 2) % 12 == 0)
                       uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
                     if (wait >= 2 && (wait - 2) % 12 == 10) {
                       if (lang == 6 || lang == 7)
                         host.save_screenshot(shots / ("salvage-viewer-lang" + std::to_string(lang) + ".png"));
                       int seen = 0;
                       for (const auto& it : items) {
                         if (!it.id.starts_with("salvage_legend_") && it.id != "recovered_search" &&
                             !it.id.starts_with("salvage_folder_"))
                           continue;
                         ++seen;
                         if (!it.inside()) not_fitting.push_back("viewer " + std::to_string(lang) + ": " + it.id);
                       }
                       if (seen < 5) not_fitting.push_back("viewer " + std::to_string(lang) + ": not drawn");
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

  // The store with a lost index root opened and rebuilt, and a whole
  // attachment saved through the dialog.
  const fs::path saved = env.dir() / "out" / "saved.bin";
  fs::create_directories(saved.parent_path());
  std::string cut_key, saved_status;
  int chosen = -1;
  steps.push_back({"a store without its index root opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(noroot);
                     ctrl_o(host, wait);
                     const auto& ev = app.context().store();
                     if (ev.path == noroot && ev.state == browser::PstOpenState::SalvageCandidate && ev.source_sha256 &&
                         feature(app).reconstruct_spot.drawn) {
                       cut_key = *ev.source_sha256;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"it is reconstructed", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (!f.archive && !f.rx) click_spot(host, f.reconstruct_spot, wait % 40, 3);
                     return f.archive && !f.rx && app.state().evidence_kind == shell::EvidenceKind::Reconstructed;
                   }});
  steps.push_back({"a whole attachment found and its item selected", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (wait == 1) {
                       for (const auto& fo : f.archive->folders)
                         for (const auto& it : fo.items)
                           for (const auto& a : it.attachments)
                             if (chosen < 0 && a.availability.kind == salvage::AttachmentAvailability::Kind::Complete &&
                                 a.name && a.name->starts_with("att-"))
                               chosen = std::stoi(a.name->substr(4));
                       if (chosen < 0) {
                         ADD_FAILURE() << "no whole attachment survived the cut";
                         return true;
                       }
                     }
                     key_at(host, SDL_SCANCODE_F, wait, 3, KMOD_LCTRL);
                     if (wait == 9) ui::testing::text_in(host.main_window(), ("k" + std::to_string(chosen) + "x").c_str());
                     click_item(host, "salvage_row_0", wait, 16);
                     return wait > 20 && f.view.row == 0u && spot("salvage_save_0");
                   }});
  steps.push_back({"save through the dialog", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(saved);
                     if (wait == 4) host.save_screenshot(shots / "salvage-viewer-attachment.png");
                     click_item(host, "salvage_save_0", wait, 6);
                     if (wait > 8 && !feature(app).save_job && app.state().status_text.text().starts_with("Saved ")) {
                       saved_status = app.state().status_text.text();
                       return true;
                     }
                     return false;
                   }});
  // A damaged copy of the sample that reaches 2 GB (the rest a hole that
  // takes no disk), so the sweep spans many frames: "Cancel" is clicked
  // while it runs, the sweep ends short of the file's end and the rebuild
  // still shows what was found.
  const fs::path long_copy = env.dir() / "long-damaged.pst";
  fs::copy_file(sample, long_copy);
  fs::permissions(long_copy, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(long_copy, std::uint64_t{2} << 30);
  const auto snap_long = halvoren::testing::EvidenceSnapshot::take(long_copy);
  std::string long_key, cancelled_summary;
  salvage::SalvageProgress at_cancel{9, 0, 0};
  bool stop_flag_set = false, cancelled_kind = false;
  steps.push_back({"the long damaged copy opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(long_copy);
                     ctrl_o(host, wait);
                     const auto& ev = app.context().store();
                     if (ev.path == long_copy && ev.state == browser::PstOpenState::SalvageCandidate &&
                         ev.source_sha256 && feature(app).reconstruct_spot.drawn) {
                       long_key = *ev.source_sha256;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"reconstruct, then cancel while the sweep runs", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (!f.rx) {
                       if (at_cancel.step == 9) click_spot(host, f.reconstruct_spot, wait % 40, 3);
                       return false;
                     }
                     if (f.progress.step == 0 && f.progress.done > 0 && at_cancel.step == 9) {
                       at_cancel = f.progress;
                       at_cancel.step = 0;
                       host.save_screenshot(shots / "salvage-cancel-running.png");
                       ui::testing::mouse_button(host.main_window(), static_cast<int>((f.cancel_spot.min_x + f.cancel_spot.max_x) / 2),
                                                 static_cast<int>((f.cancel_spot.min_y + f.cancel_spot.max_y) / 2), true);
                       return false;
                     }
                     if (at_cancel.step == 0 && !stop_flag_set) {
                       ui::testing::mouse_button(host.main_window(), static_cast<int>((f.cancel_spot.min_x + f.cancel_spot.max_x) / 2),
                                                 static_cast<int>((f.cancel_spot.min_y + f.cancel_spot.max_y) / 2), false);
                       stop_flag_set = f.stop_sweep && f.stop_sweep->cancelled();
                       return stop_flag_set;
                     }
                     return false;
                   }});
  steps.push_back({"the cancelled job shows what was found", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (f.rx) return false;
                     if (!f.archive || f.archive_source != long_copy) return false;
                     if (wait % 10 == 0) {
                       cancelled_summary = app.state().status_text.text();
                       cancelled_kind = app.state().evidence_kind == shell::EvidenceKind::Reconstructed;
                       host.save_screenshot(shots / "salvage-cancelled.png");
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
  const std::string why(uicore::translate("Open a readable PST, OST, OLM or folder of messages first."));
  EXPECT_EQ(greyed_answers, (std::vector<std::string>{why, why}));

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

  EXPECT_TRUE(legend_filtered);
  EXPECT_TRUE(folder_reset);
  EXPECT_TRUE(focus_taken);
  EXPECT_TRUE(searched) << word;
  EXPECT_TRUE(emptied);
  EXPECT_EQ(row_after_down, 0u);
  ASSERT_GE(chosen, 0);
  const std::string saved_bytes = read_all(saved);
  EXPECT_EQ(integrity::sha256_hex(saved_bytes), source_sha[chosen]);
  EXPECT_TRUE(saved_status.starts_with("Saved att-" + std::to_string(chosen) + ".bin (")) << saved_status;
  {
    std::string cut_log;
    for (const auto& p : integrity::custody_segment_paths(cut_key)) cut_log += read_all(p);
    const auto at = cut_log.find("\tSALVAGE_SAVE_ATTACHMENT\t");
    ASSERT_NE(at, std::string::npos) << cut_log;
    EXPECT_NE(cut_log.find("\t" + noroot.string() + "\tattach_nid=0x", at), std::string::npos) << cut_log;
    EXPECT_NE(cut_log.find(" dst=" + saved.string() + " bytes=" + std::to_string(saved_bytes.size()) +
                               " sha256=" + source_sha[chosen] + "\n", at),
              std::string::npos)
        << cut_log;
  }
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
  EXPECT_EQ(folders_at_start, 270.0f);
  EXPECT_EQ(list_at_start, 460.0f);
  EXPECT_EQ(folders_dragged, 310.0f);
  EXPECT_EQ(folders_floor, 200.0f);
  // Cancel ended the sweep short of the end of the file; the job still
  // finished with the archive of what was swept.
  EXPECT_TRUE(stop_flag_set);
  EXPECT_EQ(at_cancel.step, 0);
  EXPECT_LT(at_cancel.done, at_cancel.total);
  EXPECT_TRUE(cancelled_summary.starts_with("Reconstructed ")) << cancelled_summary;
  EXPECT_TRUE(cancelled_kind);
  {
    std::string long_log;
    for (const auto& p : integrity::custody_segment_paths(long_key)) long_log += read_all(p);
    const auto start_at = long_log.find("\tSALVAGE_START\t");
    EXPECT_NE(start_at, std::string::npos) << long_log;
    EXPECT_NE(long_log.find("\tSALVAGE_DONE\t", start_at == std::string::npos ? 0 : start_at), std::string::npos)
        << long_log;
  }
  snap_long.expect_unchanged();
  snap.expect_unchanged();
  snap_cut.expect_unchanged();
  snap_noroot.expect_unchanged();
}
