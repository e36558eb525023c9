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
#include <chrono>
#include <map>
#include <optional>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/salvage/core/damaged_view.hpp"
#include "src/features/salvage/core/reconstructed_view.hpp"
#include "src/features/salvage/register.hpp"
#include "src/main/tests/window_env.hpp"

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

// The centre of a button the view drew, or none.
std::optional<ImVec2> salvage_button(const salvage_feature::ButtonSpot& s) {
  if (!s.drawn) return std::nullopt;
  return ImVec2((s.min_x + s.max_x) / 2, (s.min_y + s.max_y) / 2);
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
  // The saved attachment's place, and a damaged copy of the sample that
  // reaches 2 GB (the rest a hole that takes no disk), so its sweep spans
  // many frames.
  const fs::path saved = env.dir() / "out" / "saved.bin";
  fs::create_directories(saved.parent_path());
  const fs::path long_copy = env.dir() / "long-damaged.pst";
  fs::copy_file(sample, long_copy);
  fs::permissions(long_copy, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(long_copy, std::uint64_t{2} << 30);
  const auto snap_long = halvoren::testing::EvidenceSnapshot::take(long_copy);

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "salvage-stuck";
  std::string key, candidate_status, candidate_error, step_text, summary, cut_status;
  salvage::SalvageProgress first_progress{9, 9, 9};
  bool bar_drawn = false, cannot_come_back = false, truncated_cut = false, reconstructed_kind = false;
  std::vector<std::string> not_fitting;
  std::vector<std::string> greyed_answers;
  std::string word, viewer_subtitle;
  bool legend_filtered = false, folder_reset = false, focus_taken = false, searched = false, emptied = false;
  std::optional<std::size_t> row_after_down;
  float folders_at_start = 0, list_at_start = 0, folders_dragged = 0, folders_floor = 0;
  std::string cut_key, saved_status;
  int chosen = -1;
  std::string long_key, cancelled_summary;
  salvage::SalvageProgress at_cancel{9, 0, 0};
  bool stop_flag_set = false, cancelled_kind = false;
  // The first frame of the first rebuild: its progress and the bar drawn.
  bool first_rebuild = true;
  d.each_frame = [&] {
    auto& f = feature(d.app());
    if (first_rebuild && f.rx && first_progress.step == 9) {
      first_progress = f.progress;
      step_text = salvage_feature::salvage_step_text(f.progress.step);
      d.host().save_screenshot(d.shots_dir / "salvage-progress.png");
    }
  };

  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = feature(app);
    const auto& ev = app.context().store();
    // `p` opened with Ctrl+O until its damaged view offers "Reconstruct".
    auto open_damaged = [&](const fs::path& p) {
      d.open_file(p);
      d.wait_until("the damaged view of " + p.filename().string() + " was not shown", [&] {
        return ev.path == p && ev.state == browser::PstOpenState::SalvageCandidate && ev.source_sha256 &&
               f.reconstruct_spot.drawn;
      });
    };
    // "Reconstruct" clicked (again while nothing started) until the job on
    // `p` runs.
    auto reconstruct = [&](const fs::path& p) {
      d.click_spot_until(d.main_window(), [&] { return salvage_button(f.reconstruct_spot); },
                         "Reconstruct did not start the job",
                         [&] { return f.rx || (f.archive && f.archive_source == p); }, 600, 40);
    };
    // Every language in turn: `check` with the language's index, then
    // English again.
    auto each_language = [&](const std::function<void(int lang)>& check) {
      int lang = 0;
      d.each_language([&](const std::string&) { check(lang++); }, 10);
      d.frames(6);
    };

    open_damaged(sample);
    key = *ev.source_sha256;
    candidate_status = app.state().status_text.text();
    candidate_error = app.state().error_text;
    d.frames(5);
    d.screenshot("salvage-damaged");
    // The map's and the timeline's keys, whose rail entries are greyed on
    // this page, say why in the status line.
    for (SDL_Scancode k : {SDL_SCANCODE_M, SDL_SCANCODE_T}) {
      app.state().status_text = uicore::LocalText();
      d.frames(2);
      d.chord(KMOD_LCTRL, k);
      d.frames(11);
      greyed_answers.push_back(app.state().status_text.text());
    }
    // Every control of the view inside the main window at 1400 x 900, in
    // all eleven languages.
    d.on_program_thread([&] { SDL_SetWindowSize(d.main_window(), 1400, 900); });
    d.frames(3);
    each_language([&](int lang) {
      bool seen = false;
      for (const auto& it : d.items()) {
        if (it.id != std::string(uicore::translate("Reconstruct"))) continue;
        seen = true;
        if (!it.inside()) not_fitting.push_back(std::to_string(lang) + ": " + it.id);
      }
      if (!seen) not_fitting.push_back(std::to_string(lang) + ": Reconstruct not drawn");
      if (lang == 5 || lang == 7) d.screenshot("salvage-damaged-lang" + std::to_string(lang));
    });

    // "Reconstruct": the status line gives the summary of what was rebuilt.
    reconstruct(sample);
    d.wait_until("the rebuild did not end", [&] { return f.archive && !f.rx; }, std::chrono::seconds(300));
    first_rebuild = false;
    summary = app.state().status_text.text();
    reconstructed_kind = app.state().evidence_kind == shell::EvidenceKind::Reconstructed;

    // The viewer, by the program's own input.
    d.frames(5);
    d.screenshot("salvage-viewer");
    d.wait_until("the viewer was not drawn", [&] { return d.drawn("salvage_legend_0") && d.drawn("recovered_search"); });
    // A legend card, then a folder.
    d.click(d.main_window(), "salvage_legend_0");
    d.frames(3);
    legend_filtered = f.view.filter == salvage_feature::SurvivalFilter::Complete;
    d.click(d.main_window(), "salvage_folder_0");
    d.frames(3);
    folder_reset = f.view.filter == salvage_feature::SurvivalFilter::None && f.view.folder == 0;
    // Ctrl+F takes the search; a word of the first item's subject typed.
    for (const auto& r : salvage_feature::reconstructed_visible_rows(&*f.archive, f.view))
      if (r.item->subject && word.empty()) {
        const std::string& t = *r.item->subject;
        word = t.substr(0, t.find(' '));
      }
    if (word.empty()) word = "a";
    d.chord(KMOD_LCTRL, SDL_SCANCODE_F);
    d.frames(2);
    d.on_program_thread([&] { focus_taken = ImGui::GetIO().WantTextInput; });
    d.type(word);
    d.frames(5);
    searched = salvage_feature::search_shown(f.view) && !salvage_feature::reconstructed_visible_rows(&*f.archive, f.view).empty();
    d.screenshot("salvage-viewer-search");
    // Escape empties the query, Down selects the first row.
    d.key(SDL_SCANCODE_ESCAPE);
    d.frames(3);
    emptied = f.view.search_text.empty() && !salvage_feature::search_shown(f.view);
    d.key(SDL_SCANCODE_DOWN);
    d.frames(3);
    row_after_down = f.view.row;
    d.screenshot("salvage-viewer-detail");

    // The folder column and the item list start at 270 and 460 points; a
    // drag on the gap right of the folder column widens it, and no drag
    // takes it below 200.
    auto drag = [&](int dx) {
      const auto p = d.spot("salvage_split_folders");
      if (!p) d.stop("the gap right of the folder column was not drawn");
      const int x = static_cast<int>(p->x), y = static_cast<int>(p->y);
      d.move_to(d.main_window(), x, y);
      d.frames(2);
      d.button_edge(d.main_window(), x, y, true);
      d.frames(2);
      d.move_to(d.main_window(), x + dx / 2, y);
      d.frames(2);
      d.move_to(d.main_window(), x + dx, y);
      d.frames(2);
      d.button_edge(d.main_window(), x + dx, y, false);
      d.frames(4);
    };
    folders_at_start = f.panes.folders;
    list_at_start = f.panes.list;
    drag(40);
    folders_dragged = f.panes.folders;
    drag(-200);
    folders_floor = f.panes.folders;
    d.screenshot("salvage-viewer-narrow-folders");
    // The viewer fits 1400 x 900 in every language.
    each_language([&](int lang) {
      int seen = 0;
      for (const auto& it : d.items()) {
        if (!it.id.starts_with("salvage_legend_") && it.id != "recovered_search" && !it.id.starts_with("salvage_folder_"))
          continue;
        ++seen;
        if (!it.inside()) not_fitting.push_back("viewer " + std::to_string(lang) + ": " + it.id);
      }
      if (seen < 5) not_fitting.push_back("viewer " + std::to_string(lang) + ": not drawn");
      if (lang == 6 || lang == 7) d.screenshot("salvage-viewer-lang" + std::to_string(lang));
    });

    // A store cut at 60 % shows what is on disk.
    d.open_file(cut);
    d.wait_until("the cut store's damaged view was not shown", [&] {
      return ev.path == cut && ev.state == browser::PstOpenState::SalvageCandidate && f.reconstruct_spot.drawn;
    });
    d.frames(3);
    truncated_cut = ev.salvage_candidate && ev.salvage_candidate->truncated;
    cut_status = app.state().status_text.text();
    bar_drawn = d.drawn("salvage_on_disk_bar");
    cannot_come_back = d.drawn("salvage_cannot_come_back");
    d.screenshot("salvage-cut");

    // The store with a lost index root opened and rebuilt, and a whole
    // attachment saved through the dialog.
    open_damaged(noroot);
    cut_key = *ev.source_sha256;
    reconstruct(noroot);
    d.wait_until("the store without its index root was not rebuilt", [&] {
      return f.archive && !f.rx && app.state().evidence_kind == shell::EvidenceKind::Reconstructed;
    }, std::chrono::seconds(300));
    for (const auto& fo : f.archive->folders)
      for (const auto& it : fo.items)
        for (const auto& a : it.attachments)
          if (chosen < 0 && a.availability.kind == salvage::AttachmentAvailability::Kind::Complete && a.name &&
              a.name->starts_with("att-"))
            chosen = std::stoi(a.name->substr(4));
    if (chosen < 0) d.stop("no whole attachment survived the cut");
    // Its item found by a search and selected.
    d.frames(2);
    d.chord(KMOD_LCTRL, SDL_SCANCODE_F);
    d.frames(3);
    d.type("k" + std::to_string(chosen) + "x");
    d.frames(5);
    d.click(d.main_window(), "salvage_row_0");
    d.wait_until("the item with the whole attachment was not selected",
                 [&] { return f.view.row == 0u && d.drawn("salvage_save_0"); });
    // Saved through the dialog.
    d.dialogs().push_answer(saved);
    d.frames(3);
    d.screenshot("salvage-viewer-attachment");
    d.click(d.main_window(), "salvage_save_0");
    d.wait_until("the attachment was not saved",
                 [&] { return !f.save_job && app.state().status_text.text().starts_with("Saved "); });
    saved_status = app.state().status_text.text();

    // The long copy: "Cancel" clicked while its sweep runs; the sweep ends
    // short of the file's end and the rebuild still shows what was found.
    open_damaged(long_copy);
    long_key = *ev.source_sha256;
    reconstruct(long_copy);
    d.wait_until("the sweep did not start", [&] { return !f.rx || (f.progress.step == 0 && f.progress.done > 0); });
    if (!f.rx) d.stop("the sweep ended before Cancel could be clicked");
    at_cancel = f.progress;
    at_cancel.step = 0;
    d.on_program_thread([&] { d.host().save_screenshot(d.shots_dir / "salvage-cancel-running.png"); });
    d.click_spot_until(d.main_window(), [&] { return salvage_button(f.cancel_spot); }, "Cancel did not stop the sweep",
                       [&] { return stop_flag_set = f.stop_sweep && f.stop_sweep->cancelled(); });
    d.wait_until("the cancelled job did not end", [&] {
      return !f.rx && f.archive && f.archive_source == long_copy;
    }, std::chrono::seconds(300));
    d.frames(5);
    cancelled_summary = app.state().status_text.text();
    cancelled_kind = app.state().evidence_kind == shell::EvidenceKind::Reconstructed;
    d.screenshot("salvage-cancelled");
  });
  EXPECT_EQ(code, 0);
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
