// Archive Tools through the program's own input, under Xvfb: a writer-built
// archive (an executable, a PDF with JavaScript, a text file and a .docx
// attached, twenty thousand plain messages) is opened with Ctrl+O, "Archive
// summary" above the folder pane opens the window, the quick count is
// awaited, the exact count is chosen, recalculated, cancelled and continued
// (its totals equal those of one uninterrupted count), the summary is saved
// (and refused onto the evidence); on the Cleaned copies tab that archive and
// the aspose Outlook.pst sample are added, the permitted list
// "pdf; .DOCX  txt" typed, "Warning and critical" chosen, the output folder
// chosen and the copies created: the log's pills, the completed folder, the
// manifest, ledger and report are checked; then the combined mode, which the
// sample's attached message stops as a whole.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <fstream>
#include <iterator>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/uicore/translate.hpp"
#include "src/cleaned_copy/builder.hpp"
#include "src/cleaned_copy/tests/fixture.hpp"
#include "src/features/archive_tools/register.hpp"
#include "src/features/store/register.hpp"
#include "src/features/store/view/tests/program_steps.hpp"
#include "src/features/store/view/tests/window_env.hpp"
#include "src/main/app.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace st = store_views::testing;
namespace at = archive_tools;

namespace {

// Dereferences the registry's answer unchecked, so a step may call this after the feature has been
// registered and not before.
at::ArchiveToolsFeature& feature(main::HalvorenApp& app) { return *app.registry().find<at::ArchiveToolsFeature>(); }
SDL_Window* main_win(ui::GuiHost& host) { return host.main_window(); }
// Looks the window up by its translated title on each call instead of keeping a pointer. The
// result is null while the window is not there, which is what the step after the "Archive summary"
// click polls for.
SDL_Window* tools_win(ui::GuiHost& host) {
  return ui::testing::child_titled(host, uicore::translate("Halvoren · Archive Tools"));
}
// Returns a lookup, not a position: the map is read when a step runs, so the spot belongs to the
// layout drawn by then. The key is captured by value because the closure outlives this call. A key
// with no recorded spot gives nullopt.
st::Where spot(std::string key) {
  return [key](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
    const auto& m = feature(app).spots.at;
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}
st::Step click(std::string key) { return st::click_at(tools_win, spot(std::move(key))); }
// The page's body scrolled with the wheel until `key` is drawn well inside
// the window.
st::Step scroll_to(std::string key) {
  // Ends once the spot's y lies strictly between 120 and height - 160; in a window 900 high that
  // is 121 to 739. The wheel turns on waits 1, 5, 9 and so on, leaving frames between for the spot
  // to be recorded anew. A spot below the middle scrolls by -1, any other by 1. A key with no
  // recorded spot causes no scrolling at all, so it must be recorded even while out of sight.
  return [key](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = tools_win(host);
    if (!w) return false;
    const auto p = spot(key)(app);
    if (!p) return false;
    int width = 0, height = 0;
    SDL_GetWindowSize(w, &width, &height);
    if (p->second > 120 && p->second < height - 160) return true;
    if (wait % 4 == 1) ui::testing::mouse_wheel(w, width / 2, height / 2, p->second > height / 2 ? -1 : 1);
    return false;
  };
}
// Holds while a job, a dialog or a pending automatic count remains. It is satisfied at once if the
// work has not begun yet, so after "create" the steps first wait for a job to appear and then for
// this.
st::Step idle() {
  return st::until([](ui::GuiHost&, main::HalvorenApp& app) {
    const auto& s = feature(app).state;
    return !s.job && !s.dialog && !s.census_autostart;
  });
}

std::string read_all(const fs::path& p) {
  // Binary mode keeps the bytes as written, which the checks for "\r\n" in the report rely on. A
  // file that cannot be opened reads as an empty string, so the later comparison is what fails.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts a line only when a newline ends it: "a\nb\n" gives two lines, "a\nb" gives one and drops
// the "b". A carriage return before the newline stays in the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

}  // namespace

TEST(ArchiveToolsGui, CensusAndCleanedCopiesFromTheArchiveSummaryCard) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::is_regular_file(*samples / "pst/aspose/Outlook.pst"))
    GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path outlook = *samples / "pst/aspose/Outlook.pst";
  st::WindowTestEnv env;
  const fs::path pst = env.dir() / "case.pst";
  // The large number of messages keeps the exact count running long enough for the cancel click to
  // land while it is still going.
  cleaned_copy::test::write_source_archive(pst, 20000);
  // Both snapshots are taken before anything opens the files, so the comparison at the end covers
  // the direct count below as well as the whole program run.
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  auto sample_snap = halvoren::testing::EvidenceSnapshot::take(outlook);
  // One uninterrupted exact count, for the continued one to equal.
  auto whole = at::measure_archive_inventory(
      {pst, cleaned_copy::open_cleaned_source(pst).open, at::CountMode::ExactSizes, std::nullopt},
      platform::CancelFlag{}, {});
  // Stops here on failure, because *whole is dereferenced later as the expected inventory and as
  // the source of the expected summary text.
  ASSERT_TRUE(whole) << whole.error();
  const fs::path out = env.dir() / "out";
  fs::create_directories(out);
  const fs::path summary = env.dir() / "attachment-summary.txt";

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  // The plain pointer stays behind because ownership moves into the step runner; it may be used
  // while the program holds the dialogs, not after.
  platform::FakeFileDialogs* dialogs = owned.get();
  // Answers are queued in the order in which the steps raise their dialogs. A step that opens a
  // dialog cannot be added or moved without moving its answer too.
  dialogs->push_answer(pst);      // Ctrl+O
  dialogs->push_answer(summary);  // Save summary…
  dialogs->push_answer(pst);      // Save summary… onto the evidence
  dialogs->push_answer(out);      // Choose output folder…
  dialogs->push_files_answer({pst, outlook});

  const fs::path shots = halvoren::testing::artifacts_dir();
  std::optional<at::ArchiveInventory> quick, cancelled, continued;
  std::string refused, saved_attention;
  std::vector<std::string> one_log, combined_log;
  std::vector<fs::path> batches;
  // Directory iteration has no defined order, so the paths are sorted; the checks then take index
  // 0 as the one-to-one batch and index 1 as the combined one. That rests on batch folder names
  // sorting in the order of creation.
  const auto batch_dirs = [&] {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(out)) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
  };

  // The steps run strictly in sequence and capture the locals above by reference. Inventories,
  // messages and logs are copied out at the step where they matter, because the feature's state is
  // overwritten by the next count, save or batch.
  std::vector<st::Step> steps = {
      st::until([=](ui::GuiHost&, main::HalvorenApp&) { return dialogs->asked().empty(); }),
      st::press(main_win, SDL_SCANCODE_O, KMOD_LCTRL),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        // Both path and state are compared, so an open store counts only if it is the archive the
        // dialog answered with.
        const auto& ev = app.context().store();
        return ev.path == pst && ev.state == browser::PstOpenState::StoreOpen;
      }),
      st::click_at(main_win,
                   [](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
                     // An entry at exactly (0, 0) is taken as not drawn yet, and the click waits.
                     const auto& s = app.registry().find<store_views::StoreFeature>()->reader.archive_summary_entry;
                     if (s.x == 0 && s.y == 0) return std::nullopt;
                     return std::pair{s.x, s.y};
                   }),
      st::until([](ui::GuiHost& host, main::HalvorenApp&) { return tools_win(host) != nullptr; }),
      idle(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { quick = feature(app).state.inventory; }),
      st::shot(shots / "archive-tools-quick.png", at::kArchiveToolsWindowKey),
      click("Count + exact file sizes"),
      // Recalculate, then "Cancel operation" (drawn where "Save summary…"
      // was) pressed on the first frames of the count; then continue.
      [](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
        SDL_Window* w = tools_win(host);
        // Static, because the lambda is called again for each wait and the positions read on the
        // first call are needed up to the seventh.
        static std::pair<int, int> recalc, cancel;
        if (!w) return false;
        // Both positions are read before the press, while the two buttons are still drawn under
        // these names; once the count runs, the second place belongs to the cancel button.
        if (wait == 1) {
          const auto& m = feature(app).spots.at;
          if (!m.contains("Recalculate") || !m.contains("Save summary…")) return false;
          recalc = {static_cast<int>(m.at("Recalculate").first), static_cast<int>(m.at("Recalculate").second)};
          cancel = {static_cast<int>(m.at("Save summary…").first), static_cast<int>(m.at("Save summary…").second)};
          ui::testing::mouse_move(w, recalc.first, recalc.second);
        }
        // Press and release fall on separate waits, and the pointer moves one wait before the
        // second press, so the program sees an ordinary click. The cancel press comes three waits
        // after the recalculate press.
        if (wait == 3) ui::testing::mouse_button(w, recalc.first, recalc.second, true);
        if (wait == 4) ui::testing::mouse_button(w, recalc.first, recalc.second, false);
        if (wait == 5) ui::testing::mouse_move(w, cancel.first, cancel.second);
        if (wait == 6) ui::testing::mouse_button(w, cancel.first, cancel.second, true);
        if (wait == 7) ui::testing::mouse_button(w, cancel.first, cancel.second, false);
        return wait >= 10;
      },
      idle(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { cancelled = feature(app).state.inventory; }),
      st::shot(shots / "archive-tools-paused.png", at::kArchiveToolsWindowKey),
      click("Continue count"),
      idle(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { continued = feature(app).state.inventory; }),
      st::shot(shots / "archive-tools-exact.png", at::kArchiveToolsWindowKey),
      click("Save summary…"),
      idle(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
        // An absent attention message becomes an empty string, which is what the successful first
        // save is expected to leave.
        saved_attention = feature(app).state.attention.value_or("");
      }),
      click("Save summary…"),
      idle(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { refused = feature(app).state.attention.value_or(""); }),
      // Cleaned copies.
      click("tab:Cleaned PST copies"),
      click("Add PST files…"),
      idle(),
      click("Only keep the extensions I specify"),
      click("allow_field"),
      st::type(tools_win, "pdf; .DOCX  txt"),
      scroll_to("clean_severity"),
      click("clean_severity"),
      click("Warning and critical"),
      click("Choose output folder…"),
      idle(),
      st::shot(shots / "archive-tools-policy.png", at::kArchiveToolsWindowKey),
      click("create"),
      st::until([](ui::GuiHost&, main::HalvorenApp& app) { return feature(app).state.job.has_value(); }),
      idle(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { one_log = feature(app).state.batch_log; }),
      st::shot(shots / "archive-tools-one-to-one.png", at::kArchiveToolsWindowKey),
      click("Many-to-one · Combined PST"),
      click("create"),
      st::until([](ui::GuiHost&, main::HalvorenApp& app) { return feature(app).state.job.has_value(); }),
      idle(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { combined_log = feature(app).state.batch_log; }),
      st::shot(shots / "archive-tools-combined.png", at::kArchiveToolsWindowKey),
  };
  int exit_code = -1;
  // Returns how many steps were completed, so a stalled run shows up as a number below
  // steps.size(). The callback prints the state and saves a screenshot of the step that hung.
  const std::size_t done = st::run_program_steps(
      steps, std::move(owned),
      [&](ui::GuiHost& host, main::HalvorenApp& app, std::size_t step) {
        const auto& s = feature(app).state;
        std::cerr << "still at step " << step << ": open " << s.open << " job " << s.job.has_value() << " attention "
                  << s.attention.value_or("") << " status " << s.status_line << "\n";
        host.save_screenshot(shots / "archive-tools-stuck.png", at::kArchiveToolsWindowKey);
      },
      &exit_code);
  EXPECT_EQ(exit_code, 0);
  // Fatal, since the checks below read values and files that the steps were to produce.
  ASSERT_EQ(done, steps.size()) << "stopped at step " << done;

  ASSERT_TRUE(quick && quick->complete);
  EXPECT_FALSE(quick->exact_sizes);
  // The 20,000 plain messages and two more in the archive make 20,002.
  EXPECT_EQ(quick->messages_total, 20002u);
  EXPECT_EQ(quick->attachments, 4u);
  ASSERT_TRUE(cancelled);
  // Without this the next comparison would prove nothing: a count that had already finished would
  // equal the uninterrupted one with no continuing involved.
  EXPECT_TRUE(cancelled->cancelled) << "the count ended before the cancel";
  ASSERT_TRUE(continued);
  // Compares the whole inventory, so a continued count that skipped a message or counted one twice
  // would differ.
  EXPECT_EQ(*continued, *whole);
  EXPECT_EQ(saved_attention, "");
  // Compares the saved file in full with the text made from the separate count, not from the
  // window's own state.
  EXPECT_EQ(read_all(summary), at::archive_summary_text(*whole, pst));
  EXPECT_EQ(refused, at::kSummaryOntoSource);

  batches = batch_dirs();
  ASSERT_EQ(batches.size(), 2u);
  // One-to-one: the case archive completed, the sample failed on its attached message.
  const fs::path copy = batches[0] / "0001" / "completed" / "case.cleaned.pst";
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(batches[0] / "0002" / "incomplete"));
  EXPECT_FALSE(fs::exists(batches[0] / "0002" / "completed"));
  const auto manifest = lines_of(read_all(batches[0] / "batch.csv"));
  // A header and one row for each of the two sources.
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_TRUE(manifest[1].starts_with("\"" + pst.string() + "\",COMPLETED,")) << manifest[1];
  // The row carries the SHA-256 of the finished copy, computed here afresh from the file on disk.
  EXPECT_NE(manifest[1].find("," + halvoren::testing::sha256_hex_of_file(copy) + ","), std::string::npos);
  // The quoted empty field and the run of commas pin the columns a failed source leaves blank, up
  // to the quoted text that follows them.
  EXPECT_TRUE(manifest[2].starts_with("\"" + outlook.string() + "\",FAILED,\"\",,,,,,\"")) << manifest[2];
  const auto ledger = lines_of(read_all(cleaned_copy::side_file_path(copy, cleaned_copy::kLedgerSuffix)));
  // A header and two removals; the text file and the .docx pass both rules and get no row. The
  // executable fails on its type, while the PDF is on the permitted list and is removed by the
  // severity choice alone.
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_NE(ledger[1].find("\"tool.exe\",600,"), std::string::npos);
  EXPECT_NE(ledger[1].find(",not-an-allowed-type,"), std::string::npos);
  EXPECT_NE(ledger[2].find("\"form.pdf\","), std::string::npos);
  EXPECT_NE(ledger[2].find(",scanner-verdict,warning,\"warning: JavaScript\","), std::string::npos);
  const std::string report = read_all(cleaned_copy::side_file_path(copy, cleaned_copy::kReportSuffix));
  // The typed "pdf; .DOCX  txt" comes back as "pdf, docx, txt": separators unified, leading dot
  // dropped, letters in lower case.
  EXPECT_NE(report.find("Permitted types : pdf, docx, txt\r\n"), std::string::npos);
  EXPECT_NE(report.find("Scanner verdict : removed at or above warning\r\n"), std::string::npos);
  EXPECT_NE(report.find("Cleaned copy  : " + copy.string() + "\r\n"), std::string::npos);
  // The log: manifest, two outcomes with their pills, the end.
  ASSERT_EQ(one_log.size(), 4u);
  EXPECT_TRUE(one_log[0].starts_with("Batch manifest: "));
  EXPECT_EQ(at::classify_batch_line(one_log[1]).pill, "COMPLETED");
  EXPECT_EQ(at::classify_batch_line(one_log[2]).pill, "FAILED");
  EXPECT_NE(one_log[2].find("embedded-message or reference attachment cannot be preserved faithfully"),
            std::string::npos);
  EXPECT_EQ(one_log[3],
            "Batch finished: 1 completed, 1 failed, 0 cancelled. Only directories named completed contain finished "
            "copies.");
  // Combined: one bad source stops it all; no completed folder.
  EXPECT_FALSE(fs::exists(batches[1] / "completed"));
  const auto combined = lines_of(read_all(batches[1] / "batch.csv"));
  ASSERT_EQ(combined.size(), 3u);
  // Both rows read FAILED, including the case archive that completed by itself in the first batch.
  EXPECT_NE(combined[1].find(",FAILED,"), std::string::npos);
  EXPECT_NE(combined[2].find(",FAILED,"), std::string::npos);
  // Two lines here against four above: the combined mode logs one failure for the batch, naming
  // the source that caused it, and no outcome per source.
  ASSERT_EQ(combined_log.size(), 2u);
  EXPECT_TRUE(combined_log[1].starts_with("FAILED: No combined PST published. " + outlook.string() + ": "))
      << combined_log[1];
  // Checked last, after the refused save and both batches, so a write to either source at any
  // point of the run would show.
  snap.expect_unchanged();
  sample_snap.expect_unchanged();
}
