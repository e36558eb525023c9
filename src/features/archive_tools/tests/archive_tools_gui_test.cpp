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
#include <atomic>
#include <expected>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/uicore/translate.hpp"
#include "src/cleaned_copy/builder.hpp"
#include "src/cleaned_copy/tests/fixture.hpp"
#include "src/features/archive_tools/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace st = store_views::testing;
namespace at = archive_tools;

namespace {

using halvoren::testing::WindowDriver;

at::ArchiveToolsFeature& feature(main::HalvorenApp& app) { return *app.registry().find<at::ArchiveToolsFeature>(); }
SDL_Window* tools_win(ui::GuiHost& host) {
  return ui::testing::child_titled(host, uicore::translate("Halvoren · Archive Tools"));
}
// Where the Archive Tools window drew `key` (in its pixels), or none.
std::optional<std::pair<float, float>> tools_spot(main::HalvorenApp& app, const std::string& key) {
  const auto& m = feature(app).spots.at;
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}
// One click at the spot `where` gives in window `win`, once both are there:
// the pointer moved there first, then the press and the release.
void click_once(WindowDriver& d, const std::string& what, const std::function<SDL_Window*()>& win,
                const std::function<std::optional<std::pair<float, float>>()>& where) {
  SDL_Window* w = nullptr;
  std::optional<std::pair<float, float>> p;
  d.wait_until(what + " was not drawn", [&] {
    w = win();
    p = w ? where() : std::nullopt;
    return p.has_value();
  }, 6000);
  const int x = static_cast<int>(p->first), y = static_cast<int>(p->second);
  d.move_to(w, x, y);
  d.frames(2);
  d.click_at(w, x, y);
  d.frames(5);
}
// The Archive Tools window's control `key` clicked once.
void click(WindowDriver& d, const std::string& key) {
  click_once(d, "\"" + key + "\"", [&] { return tools_win(d.host()); }, [&] { return tools_spot(d.app(), key); });
}
// The page's body scrolled with the wheel until `key` is drawn well inside
// the window (below the header and tabs).
void scroll_to(WindowDriver& d, const std::string& key) {
  for (int tries = 0;; ++tries) {
    if (tries > 1500) d.stop("\"" + key + "\" was not scrolled into sight");
    SDL_Window* w = tools_win(d.host());
    const auto p = w ? tools_spot(d.app(), key) : std::nullopt;
    if (!p) {
      d.frame();
      continue;
    }
    int width = 0, height = 0;
    SDL_GetWindowSize(w, &width, &height);
    if (p->second > 260 && p->second < height - 160) return;
    d.wheel(w, width / 2, height / 2, p->second > height / 2 ? -1 : 1);
    d.frames(3);
  }
}
// No job, dialog or count waiting to start.
void wait_idle(WindowDriver& d) {
  d.wait_until("Archive Tools did not come to rest", [&] {
    const auto& s = feature(d.app()).state;
    return !s.job && !s.dialog && !s.census_autostart;
  }, std::chrono::seconds(300));
}
// A click on `key` that asks the program's file dialog, which answers `p`.
void click_answering(WindowDriver& d, const std::string& key, const fs::path& p) {
  d.dialogs().push_answer(p);
  click(d, key);
}

// Ctrl+O answered with `archive`, then the "Archive summary" card above
// the folder pane: the window open and its first count finished.
void open_from_summary_card(WindowDriver& d, const fs::path& archive) {
  d.open_file(archive);
  d.wait_until("the archive did not open", [&] {
    const auto& ev = d.app().context().store();
    return ev.path == archive && ev.state == browser::PstOpenState::StoreOpen;
  });
  click_once(d, "the Archive summary card", [&] { return d.main_window(); },
             [&]() -> std::optional<std::pair<float, float>> {
               const auto& s = d.store_reading().archive_summary_entry;
               if (s.x == 0 && s.y == 0) return std::nullopt;
               return std::pair{s.x, s.y};
             });
  d.wait_until("the Archive Tools window did not open", [&] { return tools_win(d.host()) != nullptr; });
  wait_idle(d);
}

// `steps` run in the program, which must leave with 0; a step that cannot
// go on saves "archive-tools-{tag}-stuck.png". Whether every step was done.
::testing::AssertionResult ran_to_the_end(WindowDriver& d, const std::string& tag, const std::function<void()>& steps) {
  bool done = false;
  d.stuck_shot = "archive-tools-" + tag + "-stuck";
  const int exit_code = d.run([&] {
    steps();
    done = true;
  }, 60000);
  if (exit_code != 0) return ::testing::AssertionFailure() << "the program left with " << exit_code;
  if (!done) return ::testing::AssertionFailure() << "the steps stopped before their end";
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

// The sources and output folder of a batch: "Add PST files…" answered with
// `sources`, "Choose output folder…" with `out`.
void choose_batch(WindowDriver& d, std::vector<fs::path> sources, const fs::path& out) {
  d.dialogs().push_files_answer(std::move(sources));
  click(d, "Add PST files…");
  wait_idle(d);
  click_answering(d, "Choose output folder…", out);
  wait_idle(d);
}

// "create" clicked, then the batch it starts awaited: its log in place (a
// log other than the one before the click) and no job running.
void create_batch(WindowDriver& d) {
  const auto before = feature(d.app()).state.batch_log;
  click(d, "create");
  d.wait_until("the batch did not end", [&] {
    const auto& s = feature(d.app()).state;
    return !s.job && !s.dialog && !s.batch_log.empty() && s.batch_log != before;
  }, std::chrono::seconds(300));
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

  // While set, the census waits at each read of its cancel flag until it
  // is cancelled: the count to cancel is still running when Cancel lands.
  std::atomic<bool> hold_census{false};
  WindowDriver d;
  ASSERT_TRUE(ran_to_the_end(d, "gui", [&] {
    const auto& s = feature(d.app()).state;
    auto shot = [&](const std::string& name) { d.screenshot(name, at::kArchiveToolsWindowKey); };
    open_from_summary_card(d, pst);
    quick = s.inventory;
    shot("archive-tools-quick");
    click(d, "Count + exact file sizes");
    // Recalculate, then "Cancel operation" once the count runs; then
    // continue.
    d.app().context().store().jobs->hold_for_tests("attachment census", [&] { return hold_census.load(); });
    hold_census = true;
    click(d, "Recalculate");
    d.wait_until("the exact count did not start", [&] { return s.job.has_value(); });
    click(d, "Cancel operation");
    wait_idle(d);
    hold_census = false;
    cancelled = s.inventory;
    shot("archive-tools-paused");
    click(d, "Continue count");
    wait_idle(d);
    continued = s.inventory;
    shot("archive-tools-exact");
    click_answering(d, "Save summary…", summary);
    wait_idle(d);
    saved_attention = s.attention.value_or("");
    click_answering(d, "Save summary…", pst);  // onto the evidence
    wait_idle(d);
    refused = s.attention.value_or("");
    // Cleaned copies.
    click(d, "tab:Cleaned PST copies");
    d.dialogs().push_files_answer({pst, outlook});
    click(d, "Add PST files…");
    wait_idle(d);
    click(d, "Only keep the extensions I specify");
    click(d, "allow_field");
    d.type("pdf; .DOCX  txt", tools_win(d.host()));
    d.frames(3);
    scroll_to(d, "clean_severity");
    click(d, "clean_severity");
    click(d, "Warning and critical");
    click_answering(d, "Choose output folder…", out);
    wait_idle(d);
    shot("archive-tools-policy");
    create_batch(d);
    d.wait_until("the batch's result card is not in sight", [&] {
      SDL_Window* w = tools_win(d.host());
      const auto p = tools_spot(d.app(), "Open output folder");
      if (!w || !p) return false;
      int width = 0, height = 0;
      SDL_GetWindowSize(w, &width, &height);
      return p->second > 260 && p->second < height - 160;
    });
    one_log = s.batch_log;
    shot("archive-tools-one-to-one");
    scroll_to(d, "Many-to-one · Combined PST");
    click(d, "Many-to-one · Combined PST");
    create_batch(d);
    combined_log = s.batch_log;
    shot("archive-tools-combined");
  }));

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
// "{tag} {language}: {control}".
void every_language_fits(WindowDriver& d, std::vector<std::string>& not_fitting, const std::string& tag,
                         const std::string& probe) {
  d.wait_until("the Archive Tools window is not open", [&] { return tools_win(d.host()) != nullptr; });
  d.on_program_thread([&] { SDL_SetWindowSize(tools_win(d.host()), 1400, 900); });
  for (int lang = 0; lang < uicore::kLanguageCount; ++lang) {
    uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
    std::vector<ui::RecordedItem> last;
    for (int frames = 0;;) {
      d.frame();
      SDL_Window* w = tools_win(d.host());
      if (!w) d.stop("the Archive Tools window closed");
      const auto now = window_items(d.items());
      int width = 0, height = 0;
      SDL_GetWindowSize(w, &width, &height);
      const auto& texts = feature(d.app()).spots.texts;
      const bool shown = std::find(texts.begin(), texts.end(), std::string(uicore::translate(probe))) != texts.end();
      const bool settled = width == 1400 && height == 900 && shown && !now.empty() && same_layout(now, last);
      const bool given_up = !settled && ++frames > 600;
      if (given_up) {
        std::string why = std::string("did not settle (size ") + std::to_string(width) + "x" + std::to_string(height) +
                          ", probe " + (shown ? "drawn" : "not drawn") + ", " + std::to_string(now.size()) + " / " +
                          std::to_string(last.size()) + " items";
        for (std::size_t i = 0; i < now.size() && i < last.size(); ++i)
          if (!same_layout({now[i]}, {last[i]})) {
            why += ", first moved: " + now[i].id;
            break;
          }
        not_fitting.push_back(tag + " " + uicore::kLanguageCodes[lang] + ": " + why + ")");
      }
      last = now;
      if (!settled && !given_up) continue;
      for (const auto& it : now) {
        const bool scrolled = it.window.find("/body_") != std::string::npos;
        const bool fits = scrolled ? it.min.x >= it.clip_min.x - 0.5f && it.max.x <= it.clip_max.x + 0.5f : it.inside();
        if (!fits) not_fitting.push_back(tag + " " + uicore::kLanguageCodes[lang] + ": " + it.id);
      }
      break;
    }
    // German and Japanese shot (the language stays for the shot's frame).
    if (lang == 7 || lang == 8)
      d.screenshot("archive-tools-" + tag + "-" + uicore::kLanguageCodes[lang], at::kArchiveToolsWindowKey);
  }
  uicore::set_current_ui_language(0);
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

  std::vector<std::string> not_fitting, calculation_texts, log;
  std::optional<at::ArchiveInventory> quick;
  std::string add_window, output_window, policy_window;
  WindowDriver d;
  const ::testing::AssertionResult ran = ran_to_the_end(d, "outlook", [&] {
    const auto& f = feature(d.app());
    open_from_summary_card(d, outlook);
    quick = f.state.inventory;
    scroll_to(d, "how_calculated");
    click(d, "how_calculated");
    d.wait_until("the calculation notes did not open", [&] {
      const auto& t = f.spots.texts;
      return std::find(t.begin(), t.end(),
                       "Normal messages in reachable folders are included. Associated configuration messages and "
                       "carved remnants are excluded.") != t.end();
    });
    calculation_texts = f.spots.texts;
    d.screenshot("archive-tools-outlook-summary", at::kArchiveToolsWindowKey);
    every_language_fits(d, not_fitting, "summary", "Inside this archive");
    click(d, "tab:Cleaned PST copies");
    choose_batch(d, {outlook, pst}, out);
    create_batch(d);
    log = f.state.batch_log;
    add_window = window_of(d.items(), "Add PST files…");
    output_window = window_of(d.items(), "Change folder…");
    policy_window = window_of(d.items(), "Only keep the extensions I specify");
    every_language_fits(d, not_fitting, "copies", "Batch activity");
    d.screenshot("archive-tools-outlook-copies", at::kArchiveToolsWindowKey);
  });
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
  std::vector<std::string> log;
  int frames_cancelling = 0;  // frames drawn while the cancelled job ran on
  bool finishing_shown = false;
  WindowDriver d;
  ASSERT_TRUE(ran_to_the_end(d, "cancel", [&] {
    const auto& f = feature(d.app());
    const auto& s = f.state;
    open_from_summary_card(d, small);
    click(d, "tab:Cleaned PST copies");
    choose_batch(d, {small, large, outlook}, out);
    click(d, "create");
    // The first source is done and the second is being copied (its folder
    // made: on a loaded machine the job can be between the two).
    d.wait_until("the second source was not being copied", [&] {
      bool second_started = false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(out, ec))
        second_started = second_started || fs::exists(e.path() / "0002" / "incomplete", ec);
      return s.job && second_started &&
             std::any_of(s.batch_log.begin(), s.batch_log.end(),
                         [](const std::string& l) { return l.starts_with("Completed: "); });
    }, std::chrono::seconds(300));
    click(d, "Cancel operation");
    d.wait_until("the cancelled batch did not end", [&] {
      if (s.job && s.cancel_requested) {
        const auto& t = f.spots.texts;
        if (++frames_cancelling > 1)
          finishing_shown = finishing_shown ||
                            std::find(t.begin(), t.end(), std::string(uicore::translate("Finishing the current step…"))) !=
                                t.end();
      }
      return !s.job;
    }, std::chrono::seconds(300));
    wait_idle(d);
    log = s.batch_log;
    d.screenshot("archive-tools-cancelled-batch", at::kArchiveToolsWindowKey);
  }));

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
