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

#include <algorithm>
#include <expected>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/cleaned_copy/builder.hpp"
#include "src/cleaned_copy/tests/fixture.hpp"
#include "src/features/archive_tools/register.hpp"
#include "src/main/tests/program_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace st = store_views::testing;
namespace at = archive_tools;

namespace {

at::ArchiveToolsFeature& feature(main::HalvorenApp& app) { return *app.registry().find<at::ArchiveToolsFeature>(); }
SDL_Window* main_win(ui::GuiHost& host) { return host.main_window(); }
SDL_Window* tools_win(ui::GuiHost& host) {
  return ui::testing::child_titled(host, uicore::translate("Halvoren · Archive Tools"));
}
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
  return [key](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = tools_win(host);
    if (!w) return false;
    const auto p = spot(key)(app);
    if (!p) return false;
    int width = 0, height = 0;
    SDL_GetWindowSize(w, &width, &height);
    if (p->second > 260 && p->second < height - 160) return true;  // below the header and tabs
    if (wait % 4 == 1) ui::testing::mouse_wheel(w, width / 2, height / 2, p->second > height / 2 ? -1 : 1);
    return false;
  };
}
// The batch's result card (its "Open output folder") drawn well inside the
// window without the examiner scrolling to it.
st::Step result_card_in_view() {
  return st::until([](ui::GuiHost& host, main::HalvorenApp& app) {
    SDL_Window* w = tools_win(host);
    const auto p = spot("Open output folder")(app);
    if (!w || !p) return false;
    int width = 0, height = 0;
    SDL_GetWindowSize(w, &width, &height);
    return p->second > 260 && p->second < height - 160;
  });
}
st::Step idle() {
  return st::until([](ui::GuiHost&, main::HalvorenApp& app) {
    const auto& s = feature(app).state;
    return !s.job && !s.dialog && !s.census_autostart;
  });
}

// Ctrl+O answered with `archive` (the dialogs' first answer), then the
// "Archive summary" card above the folder pane: the window open and its
// first count finished.
std::vector<st::Step> open_from_summary_card(platform::FakeFileDialogs* dialogs, fs::path archive) {
  return {
      st::until([=](ui::GuiHost&, main::HalvorenApp&) { return dialogs->asked().empty(); }),
      st::press(main_win, SDL_SCANCODE_O, KMOD_LCTRL),
      st::until([=](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& ev = app.context().store();
        return ev.path == archive && ev.state == browser::PstOpenState::StoreOpen;
      }),
      st::click_at(main_win,
                   [](main::HalvorenApp& app) -> std::optional<std::pair<float, float>> {
                     const auto& s = store_views::testing::store_reading(app).archive_summary_entry;
                     if (s.x == 0 && s.y == 0) return std::nullopt;
                     return std::pair{s.x, s.y};
                   }),
      st::until([](ui::GuiHost& host, main::HalvorenApp&) { return tools_win(host) != nullptr; }),
      idle(),
  };
}

// `steps` and then `more` run in the program, which must leave with 0; a
// step that waits long says where it is and saves
// "archive-tools-{tag}-stuck.png". Whether every step was done.
::testing::AssertionResult ran_to_the_end(std::vector<st::Step> steps, const std::vector<st::Step>& more,
                                          std::unique_ptr<platform::FakeFileDialogs> dialogs, const std::string& tag) {
  steps.insert(steps.end(), more.begin(), more.end());
  int exit_code = -1;
  const std::size_t done = st::run_program_steps(
      steps, std::move(dialogs),
      [&](ui::GuiHost& host, main::HalvorenApp& app, std::size_t step) {
        const auto& s = feature(app).state;
        std::cerr << "still at step " << step << ": open " << s.open << " job " << s.job.has_value() << " attention "
                  << s.attention.value_or("") << " status " << s.status_line << "\n";
        host.save_screenshot(halvoren::testing::artifacts_dir() / ("archive-tools-" + tag + "-stuck.png"),
                             at::kArchiveToolsWindowKey);
      },
      &exit_code);
  if (exit_code != 0) return ::testing::AssertionFailure() << "the program left with " << exit_code;
  if (done != steps.size()) return ::testing::AssertionFailure() << "stopped at step " << done;
  return ::testing::AssertionSuccess();
}

// The aspose Outlook.pst sample, or why a window test cannot run.
std::expected<fs::path, std::string> outlook_sample() {
  if (!std::getenv("DISPLAY")) return std::unexpected(std::string("no display (run under xvfb-run)"));
  auto samples = halvoren::testing::samples_dir();
  if (!samples || !fs::is_regular_file(*samples / "pst/aspose/Outlook.pst"))
    return std::unexpected(std::string(halvoren::testing::kSamplesMissing));
  return *samples / "pst/aspose/Outlook.pst";
}

// The dialogs of a batch: Ctrl+O answered with `open`, "Choose output
// folder…" with `out`, "Add PST files…" with `sources`.
std::unique_ptr<platform::FakeFileDialogs> batch_dialogs(const fs::path& open, const fs::path& out,
                                                         std::vector<fs::path> sources) {
  auto d = std::make_unique<platform::FakeFileDialogs>();
  d->push_answer(open);
  d->push_answer(out);
  d->push_files_answer(std::move(sources));
  return d;
}

// "create" clicked, then the batch it starts awaited: its log in place (a
// log other than the one before the click) and no job running.
st::Step create_batch() {
  auto before = std::make_shared<std::optional<std::vector<std::string>>>();
  auto clicked = std::make_shared<bool>(false);
  const st::Step press = click("create");
  return [=](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    const auto& s = feature(app).state;
    if (!*before) *before = s.batch_log;
    if (!*clicked) {
      *clicked = press(host, app, wait);
      return false;
    }
    return !s.job && !s.dialog && !s.batch_log.empty() && s.batch_log != **before;
  };
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// The page's counts: groups of three digits, up to the largest count.
TEST(ArchiveToolsPage, ThousandsText) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {999999, "999,999"},
      {1234567, "1,234,567"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(at::thousands_text(n), text) << n;
}

TEST(ArchiveToolsGui, CensusAndCleanedCopiesFromTheArchiveSummaryCard) {
  const auto sample = outlook_sample();
  if (!sample) GTEST_SKIP() << sample.error();
  const fs::path outlook = *sample;
  st::WindowTestEnv env;
  const fs::path pst = env.dir() / "case.pst";
  // Every bulk message carries a small attachment, so the exact count has
  // 20,000 attachments to open and runs over many frames: without them it
  // ends within the frame that starts it and there is nothing to cancel.
  cleaned_copy::test::write_source_archive(pst, 20000, true);
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  auto sample_snap = halvoren::testing::EvidenceSnapshot::take(outlook);
  // One uninterrupted exact count, for the continued one to equal.
  auto whole = at::measure_archive_inventory(
      {pst, cleaned_copy::open_cleaned_source(pst).open, at::CountMode::ExactSizes, std::nullopt},
      platform::CancelFlag{}, {});
  ASSERT_TRUE(whole) << whole.error();
  const fs::path out = env.dir() / "out";
  fs::create_directories(out);
  const fs::path summary = env.dir() / "attachment-summary.txt";

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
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
  const auto batch_dirs = [&] {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(out)) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
  };

  const std::vector<st::Step> steps = open_from_summary_card(dialogs, pst);
  const std::vector<st::Step> more = {
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { quick = feature(app).state.inventory; }),
      st::shot(shots / "archive-tools-quick.png", at::kArchiveToolsWindowKey),
      click("Count + exact file sizes"),
      // Recalculate, then "Cancel operation" once the count runs; then
      // continue.
      click("Recalculate"),
      st::until([](ui::GuiHost&, main::HalvorenApp& app) { return feature(app).state.job.has_value(); }),
      click("Cancel operation"),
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
      create_batch(),
      result_card_in_view(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { one_log = feature(app).state.batch_log; }),
      st::shot(shots / "archive-tools-one-to-one.png", at::kArchiveToolsWindowKey),
      scroll_to("Many-to-one · Combined PST"),
      click("Many-to-one · Combined PST"),
      create_batch(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { combined_log = feature(app).state.batch_log; }),
      st::shot(shots / "archive-tools-combined.png", at::kArchiveToolsWindowKey),
  };
  ASSERT_TRUE(ran_to_the_end(steps, more, std::move(owned), "gui"));

  ASSERT_TRUE(quick && quick->complete);
  EXPECT_FALSE(quick->exact_sizes);
  EXPECT_EQ(quick->messages_total, 20002u);
  EXPECT_EQ(quick->attachments, 20004u);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled) << "the count ended before the cancel";
  ASSERT_TRUE(continued);
  EXPECT_EQ(*continued, *whole);
  EXPECT_EQ(saved_attention, "");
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
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_TRUE(manifest[1].starts_with("\"" + pst.string() + "\",COMPLETED,")) << manifest[1];
  EXPECT_NE(manifest[1].find("," + halvoren::testing::sha256_hex_of_file(copy) + ","), std::string::npos);
  EXPECT_TRUE(manifest[2].starts_with("\"" + outlook.string() + "\",FAILED,\"\",,,,,,\"")) << manifest[2];
  const auto ledger = lines_of(read_all(cleaned_copy::side_file_path(copy, cleaned_copy::kLedgerSuffix)));
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_NE(ledger[1].find("\"tool.exe\",600,"), std::string::npos);
  EXPECT_NE(ledger[1].find(",not-an-allowed-type,"), std::string::npos);
  EXPECT_NE(ledger[2].find("\"form.pdf\","), std::string::npos);
  EXPECT_NE(ledger[2].find(",scanner-verdict,warning,\"warning: JavaScript\","), std::string::npos);
  const std::string report = read_all(cleaned_copy::side_file_path(copy, cleaned_copy::kReportSuffix));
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
  EXPECT_NE(combined[1].find(",FAILED,"), std::string::npos);
  EXPECT_NE(combined[2].find(",FAILED,"), std::string::npos);
  ASSERT_EQ(combined_log.size(), 2u);
  EXPECT_TRUE(combined_log[1].starts_with("FAILED: No combined PST published. " + outlook.string() + ": "))
      << combined_log[1];
  snap.expect_unchanged();
  sample_snap.expect_unchanged();
}

namespace {

// The peer's reading of a sample's folder tree from its root
// (reference/pst-ost-folder-trees, made with libpff: one line a folder,
// "{name}\t{n} msgs\t{k} atts"): folders, messages and attachments.
struct PeerTree {
  std::uint64_t folders = 0, messages = 0, attachments = 0;
};
PeerTree peer_tree(const fs::path& file) {
  std::ifstream in(file);
  PeerTree t;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    ++t.folders;
    std::istringstream cells(line.substr(tab + 1));
    std::uint64_t msgs = 0, atts = 0;
    std::string word;
    cells >> msgs >> word >> atts;
    t.messages += msgs;
    t.attachments += atts;
  }
  return t;
}

std::vector<ui::RecordedItem> window_items(const std::vector<ui::RecordedItem>& all) {
  std::vector<ui::RecordedItem> out;
  for (const auto& it : all)
    if (it.window.starts_with("##child_root")) out.push_back(it);
  return out;
}

bool same_layout(const std::vector<ui::RecordedItem>& a, const std::vector<ui::RecordedItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].min.x != b[i].min.x || a[i].min.y != b[i].min.y || a[i].max.x != b[i].max.x ||
        a[i].max.y != b[i].max.y)
      return false;
  return true;
}

// The window at 1400 x 900 in each of the eleven languages in turn: once a
// frame shows `probe` in that language and lays out as the frame before,
// every control it recorded must lie inside the window (inside the
// scrolling body only its width counts). Misfits go to `not_fitting` as
// "{tag} {language}: {control}"; `items` is the recording sink.
st::Step every_language_fits(std::vector<ui::RecordedItem>& items, std::vector<std::string>& not_fitting,
                             std::string tag, std::string probe) {
  struct Progress {
    int lang = -1;
    int frames = 0;  // frames drawn in this language
    bool shot = false;  // its screenshot asked for
    std::vector<ui::RecordedItem> last;
  };
  auto at = std::make_shared<Progress>();
  return [&items, &not_fitting, tag, probe, at](ui::GuiHost& host, main::HalvorenApp& app, int) {
    SDL_Window* w = tools_win(host);
    if (!w) return false;
    if (at->lang < 0) {
      SDL_SetWindowSize(w, 1400, 900);
      at->lang = 0;
      uicore::set_current_ui_language(0);
      items.clear();
      return false;
    }
    const auto now = window_items(items);
    items.clear();
    int width = 0, height = 0;
    SDL_GetWindowSize(w, &width, &height);
    const auto& texts = feature(app).spots.texts;
    const bool shown = std::find(texts.begin(), texts.end(), std::string(uicore::translate(probe))) != texts.end();
    const bool settled = width == 1400 && height == 900 && shown && !now.empty() && same_layout(now, at->last);
    const bool given_up = !settled && ++at->frames > 600;
    if (given_up) {
      std::string why = std::string("did not settle (size ") + std::to_string(width) + "x" + std::to_string(height) +
                        ", probe " + (shown ? "drawn" : "not drawn") + ", " + std::to_string(now.size()) + " / " +
                        std::to_string(at->last.size()) + " items";
      for (std::size_t i = 0; i < now.size() && i < at->last.size(); ++i)
        if (!same_layout({now[i]}, {at->last[i]})) {
          why += ", first moved: " + now[i].id;
          break;
        }
      not_fitting.push_back(tag + " " + uicore::kLanguageCodes[at->lang] + ": " + why + ")");
    }
    at->last = now;
    if (!settled && !given_up) return false;
    for (const auto& it : now) {
      const bool scrolled = it.window.find("/body_") != std::string::npos;
      const bool fits = scrolled ? it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f : it.inside();
      if (!fits) not_fitting.push_back(tag + " " + uicore::kLanguageCodes[at->lang] + ": " + it.id);
    }
    // (A screenshot is taken of the next frame: the language stays for it.)
    if ((at->lang == 7 || at->lang == 8) && !at->shot) {
      host.save_screenshot(halvoren::testing::artifacts_dir() /
                               ("archive-tools-" + tag + "-" + uicore::kLanguageCodes[at->lang] + ".png"),
                           at::kArchiveToolsWindowKey);
      at->shot = true;
      return false;
    }
    at->shot = false;
    if (++at->lang >= uicore::kLanguageCount) {
      uicore::set_current_ui_language(0);
      return true;
    }
    uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(at->lang));
    at->last.clear();
    at->frames = 0;
    return false;
  };
}

std::string window_of(const std::vector<ui::RecordedItem>& items, const std::string& id) {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (it->id == id) return it->window;
  return {};
}

}  // namespace

// The aspose Outlook.pst sample counted from the "Archive summary" card as
// the peer counts it (folders, messages and attachments from the store's
// root), the calculation notes opened, both tabs fitting at 1400 x 900 in
// every language (the batch page with its activity card after a batch),
// and the batch page's two columns scrolling as one body.
TEST(ArchiveToolsGui, OutlookPstCountedAsThePeerCountsItAndEveryLanguageFits) {
  const auto sample = outlook_sample();
  if (!sample) GTEST_SKIP() << sample.error();
  const fs::path outlook = *sample;
  const fs::path tree = outlook.parent_path().parent_path().parent_path() / "reference" / "pst-ost-folder-trees" /
                        "pst__aspose__Outlook.pst.libpff-tree.txt";
  if (!fs::is_regular_file(tree)) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const PeerTree peer = peer_tree(tree);
  ASSERT_GT(peer.folders, 1u);
  st::WindowTestEnv env;
  const fs::path pst = env.dir() / "small.pst";
  cleaned_copy::test::write_source_archive(pst, 10);
  auto sample_snap = halvoren::testing::EvidenceSnapshot::take(outlook);
  const fs::path out = env.dir() / "out";
  fs::create_directories(out);

  auto owned = batch_dialogs(outlook, out, {outlook, pst});
  platform::FakeFileDialogs* dialogs = owned.get();

  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  std::vector<std::string> not_fitting, calculation_texts, log;
  std::optional<at::ArchiveInventory> quick;
  std::string add_window, output_window, policy_window;
  const fs::path shots = halvoren::testing::artifacts_dir();
  const std::vector<st::Step> steps = open_from_summary_card(dialogs, outlook);
  const std::vector<st::Step> more = {
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { quick = feature(app).state.inventory; }),
      scroll_to("how_calculated"),
      click("how_calculated"),
      st::until([](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& t = feature(app).spots.texts;
        return std::find(t.begin(), t.end(),
                         "Normal messages in reachable folders are included. Associated configuration messages and "
                         "carved remnants are excluded.") != t.end();
      }),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { calculation_texts = feature(app).spots.texts; }),
      st::shot(shots / "archive-tools-outlook-summary.png", at::kArchiveToolsWindowKey),
      every_language_fits(items, not_fitting, "summary", "Inside this archive"),
      click("tab:Cleaned PST copies"),
      click("Add PST files…"),
      idle(),
      click("Choose output folder…"),
      idle(),
      create_batch(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) {
        log = feature(app).state.batch_log;
        add_window = window_of(items, "Add PST files…");
        output_window = window_of(items, "Change folder…");
        policy_window = window_of(items, "Only keep the extensions I specify");
      }),
      every_language_fits(items, not_fitting, "copies", "Batch activity"),
      st::shot(shots / "archive-tools-outlook-copies.png", at::kArchiveToolsWindowKey),
  };
  const ::testing::AssertionResult ran = ran_to_the_end(steps, more, std::move(owned), "outlook");
  ui::set_item_record(nullptr);
  ASSERT_TRUE(ran);

  // The quick count from the attachment tables equals the peer's count.
  ASSERT_TRUE(quick && quick->complete);
  EXPECT_EQ(quick->folders, peer.folders);
  EXPECT_EQ(quick->messages_total, peer.messages);
  EXPECT_EQ(quick->messages_checked, peer.messages);
  EXPECT_EQ(quick->attachments, peer.attachments);
  EXPECT_EQ(quick->unknown_sizes, 0u);
  for (const char* t :
       {"A closer look at the numbers.", "Includes stored properties such as filenames.",
        "These figures describe attachment data, not disk space you would recover by removing it.",
        "Counts include inline images, hidden folders and every attachment occurrence.",
        "Embedded messages count once; their inner attachments are not counted separately. References and embedded "
        "messages are excluded from measured file data. Unknown sizes are excluded from reported size."})
    EXPECT_NE(std::find(calculation_texts.begin(), calculation_texts.end(), t), calculation_texts.end()) << t;
  EXPECT_TRUE(not_fitting.empty()) << ::testing::PrintToString(not_fitting);
  // Steps 01 and 03 in the one scrolling body: no column scrolls alone.
  EXPECT_NE(add_window.find("/body_copies"), std::string::npos) << add_window;
  EXPECT_EQ(add_window, output_window);
  EXPECT_EQ(add_window, policy_window);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(at::classify_batch_line(log[1]).pill, "FAILED");
  EXPECT_EQ(at::classify_batch_line(log[2]).pill, "COMPLETED");
  sample_snap.expect_unchanged();
}

// "Cancel operation" while the second of three sources is copied: the
// first is completed, the second cancelled inside its copy (its folder left
// incomplete), the third cancelled without an attempt.
TEST(ArchiveToolsGui, CancelDuringTheSecondOfThreeSources) {
  const auto sample = outlook_sample();
  if (!sample) GTEST_SKIP() << sample.error();
  const fs::path outlook = *sample;
  st::WindowTestEnv env;
  const fs::path small = env.dir() / "small.pst";
  const fs::path large = env.dir() / "large.pst";
  cleaned_copy::test::write_source_archive(small, 10);
  cleaned_copy::test::write_source_archive(large, 40000);
  auto snaps = std::vector{halvoren::testing::EvidenceSnapshot::take(small),
                           halvoren::testing::EvidenceSnapshot::take(large),
                           halvoren::testing::EvidenceSnapshot::take(outlook)};
  const fs::path out = env.dir() / "out";
  fs::create_directories(out);
  auto owned = batch_dialogs(small, out, {small, large, outlook});
  platform::FakeFileDialogs* dialogs = owned.get();

  std::vector<std::string> log;
  int frames_cancelling = 0;  // frames drawn while the cancelled job ran on
  bool finishing_shown = false;
  const fs::path shots = halvoren::testing::artifacts_dir();
  const std::vector<st::Step> steps = open_from_summary_card(dialogs, small);
  const std::vector<st::Step> more = {
      click("tab:Cleaned PST copies"),
      click("Add PST files…"),
      idle(),
      click("Choose output folder…"),
      idle(),
      click("create"),
      // The first source is done and the second is being copied (its
      // folder made: on a loaded machine the job can be between the two).
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& s = feature(app).state;
        bool second_started = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out, ec))
          second_started = second_started || fs::exists(e.path() / "0002" / "incomplete", ec);
        return s.job && second_started &&
               std::any_of(s.batch_log.begin(), s.batch_log.end(),
                           [](const std::string& l) { return l.starts_with("Completed: "); });
      }),
      click("Cancel operation"),
      st::until([&](ui::GuiHost&, main::HalvorenApp& app) {
        const auto& s = feature(app).state;
        if (s.job && s.cancel_requested) {
          const auto& t = feature(app).spots.texts;
          if (++frames_cancelling > 1)
            finishing_shown = finishing_shown ||
                              std::find(t.begin(), t.end(), std::string(uicore::translate("Finishing the current step…"))) !=
                                  t.end();
        }
        return !s.job;
      }),
      idle(),
      st::run([&](ui::GuiHost&, main::HalvorenApp& app) { log = feature(app).state.batch_log; }),
      st::shot(shots / "archive-tools-cancelled-batch.png", at::kArchiveToolsWindowKey),
  };
  ASSERT_TRUE(ran_to_the_end(steps, more, std::move(owned), "cancel"));

  std::vector<fs::path> batches;
  for (const auto& e : fs::directory_iterator(out)) batches.push_back(e.path());
  ASSERT_EQ(batches.size(), 1u);
  const fs::path b = batches[0];
  EXPECT_TRUE(fs::exists(b / "0001" / "completed" / "small.cleaned.pst"));
  EXPECT_TRUE(fs::exists(b / "0002" / "incomplete"));
  EXPECT_FALSE(fs::exists(b / "0002" / "completed"));
  EXPECT_FALSE(fs::exists(b / "0003"));
  const auto rows = lines_of(read_all(b / "batch.csv"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[1].starts_with("\"" + small.string() + "\",COMPLETED,")) << rows[1];
  EXPECT_TRUE(rows[2].starts_with("\"" + large.string() + "\",CANCELLED,")) << rows[2];
  EXPECT_FALSE(rows[2].ends_with(",\"\"")) << "the cancelled copy's failure text: " << rows[2];
  EXPECT_EQ(rows[3], "\"" + outlook.string() + "\",CANCELLED,\"\",,,,,,\"\"");
  // A source never attempted has its row and no line of its own.
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(at::classify_batch_line(log[1]).pill, "COMPLETED");
  EXPECT_EQ(log[2], "CANCELLED: " + large.string() + " - Cancelled");
  EXPECT_EQ(at::classify_batch_line(log[2]).pill, "CANCELLED");
  EXPECT_EQ(log[3],
            "Batch finished: 1 completed, 0 failed, 2 cancelled. Only directories named completed contain finished "
            "copies.");
  // Any frame drawn after the one of the click, while the job finished its
  // step, said so in the busy card.
  if (frames_cancelling > 1) EXPECT_TRUE(finishing_shown);
  for (auto& s : snaps) s.expect_unchanged();
}
