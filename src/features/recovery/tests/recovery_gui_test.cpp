// The Data Recovery window in the running program under Xvfb, driven by
// the program's own input: a writer-built PST opened with Ctrl+O, the
// folder pane's "RECOVER DELETED ITEMS" opens the window (which refuses
// 800 x 500) and starts a run over a test method table (one latched, one
// finding, one failing, one panicking); the activity page while latched,
// its feed paused; the review's filters, marks by Ctrl/Shift-click and
// Space, the details, "Save raw bytes…" (bytes equal to the evidence
// range) and "Copy details"; a Re-scan keeps the marks of intact items;
// "Export CSV" writes the results with that mark;
// DATA RECOVERY again names the last run; the Findings card opens it; an
// unreadable file opens the window and runs; with a loose folder open DATA RECOVERY is disabled.
// The custody log has the run's lines and the save's; the evidence is
// unchanged. Then real archives: each opened with Ctrl+O, DATA RECOVERY
// clicked on the rail, the run's intact deleted items equal to what
// pffexport writes for the archive's Deleted Items folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/recovery/core/recovery_feature.hpp"
#include "src/features/recovery/tests/recovery_steps.hpp"
#include "src/features/recovery/view/recovery_window.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/recovery/texts.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using recovery::Confidence;
using recovery::RecoveredItem;
using recovery::RecoveryMethod;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's method table: the scrape waits until released (posting one
// more discovery when asked), heap-on-node finds two items, the
// compressed-RTF carve fails and the zombie hunt panics.
struct TestMethods {
  std::atomic<bool> release{false}, post_more{false}, latched{false};
  recovery::MethodTable table() {
    recovery::MethodTable t;
    t.push_back({RecoveryMethod::UnallocatedSpaceScrape,
                 [this](const recovery::CarveLimits&, recovery::MethodContext& ctx)
                     -> std::expected<recovery::MethodRun, std::string> {
                   recovery::MethodRun r;
                   RecoveredItem frag;
                   frag.method = RecoveryMethod::UnallocatedSpaceScrape;
                   frag.source_offset = 0x210;
                   frag.source_size = 3;
                   frag.fields.from_smtp = "@90";
                   r.items.push_back(frag);
                   if (ctx.feed) ctx.feed->push(frag);
                   latched = true;
                   bool posted = false;
                   while (!release && !ctx.cancelled()) {
                     if (post_more && !posted) {
                       RecoveredItem more = frag;
                       more.source_offset = 0x220;
                       more.fields.from_smtp = "late@90days.example";
                       if (ctx.feed) ctx.feed->push(more);
                       posted = true;
                     }
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   }
                   latched = false;
                   r.bytes_scanned = ctx.file_size;
                   if (ctx.bytes_done) *ctx.bytes_done = ctx.file_size;
                   return r;
                 }});
    t.push_back({RecoveryMethod::HeapOnNodeCarving,
                 [](const recovery::CarveLimits&, recovery::MethodContext& ctx)
                     -> std::expected<recovery::MethodRun, std::string> {
                   recovery::MethodRun r;
                   RecoveredItem a;
                   a.method = RecoveryMethod::HeapOnNodeCarving;
                   a.source_offset = 0x1000;
                   a.source_size = 64;
                   a.confidence = Confidence::High;
                   a.fields.subject = "Heap memo";
                   a.fields.to_display = "Bob Smith";
                   RecoveredItem b = a;
                   b.source_offset = 0x3000;
                   b.fields.subject = "Second heap memo";
                   b.source_size = 1u << 30;  // runs past the file's end
                   r.items = {a, b};
                   for (const auto& i : r.items)
                     if (ctx.feed) ctx.feed->push(i);
                   r.bytes_scanned = ctx.file_size;
                   return r;
                 }});
    t.push_back({RecoveryMethod::CompressedRtfCarving,
                 [](const recovery::CarveLimits&, recovery::MethodContext&)
                     -> std::expected<recovery::MethodRun, std::string> {
                   return std::unexpected(std::string("device gone"));
                 }});
    t.push_back({RecoveryMethod::BTreeZombieHunt,
                 [](const recovery::CarveLimits&, recovery::MethodContext&)
                     -> std::expected<recovery::MethodRun, std::string> { throw std::runtime_error("kaput"); }});
    return t;
  }
};

using recovery_feature::testing::window_titled;

// (subject, sender name, delivery time) of every item pffexport writes for
// the archive's folder that ends in `folder` ("Deleted Items"), read from
// each item's own headers file (its Outlook headers, not the Internet ones);
// none when pffexport fails.
using PeerRow = std::tuple<std::string, std::string, std::string>;
std::optional<std::multiset<PeerRow>> peer_folder_items(const fs::path& archive, const fs::path& work,
                                                        const std::string& folder) {
  const fs::path target = work / "peer";
  const std::string cmd =
      "/usr/bin/pffexport -q -m items -t '" + target.string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::multiset<PeerRow> out;
  for (const auto& e : fs::recursive_directory_iterator(work / "peer.export")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.path().parent_path().parent_path().filename() != folder) continue;
    if (name != "OutlookHeaders.txt" && name != "Meeting.txt" && name != "Appointment.txt") continue;
    std::ifstream in(e.path());
    std::map<std::string, std::string> first;
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(":\t");
      if (colon == std::string::npos) continue;
      const auto value = line.find_first_not_of('\t', colon + 1);
      first.emplace(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    out.insert({first["Subject"], first["Sender name"], first["Delivery time"]});
  }
  fs::remove_all(work / "peer.export");
  return out;
}

// A FILETIME as pffexport writes it: "Sep 19, 2011 20:54:10.718750000 UTC".
std::string peer_time(std::optional<std::int64_t> filetime) {
  if (!filetime) return "";
  const std::int64_t units = *filetime - 116444736000000000LL;
  const std::time_t secs = static_cast<std::time_t>(units / 10000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char day[32], out[64];
  std::strftime(day, sizeof day, "%b %d, %Y %H:%M:%S", &tm);
  std::snprintf(out, sizeof out, "%s.%09lld UTC", day, static_cast<long long>(units % 10000000) * 100);
  return out;
}

}  // namespace

TEST(RecoveryWindowInProgram, RunReviewMarksDetailsSaveAndTheOtherWaysIn) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (env.dir() / "xdg").string()};
  const fs::path pst = env.dir() / "bins.pst";
  {
    writer::FixtureStore fx;
    fx.message(fx.folder("Inbox"), {.subject = "Live one", .body_text = "b"});
    const auto deleted = fx.folder("Deleted Items");
    fx.message(deleted, {.subject = "Gone A", .sender_name = "Alice", .display_to = "Bob"});
    fx.message(deleted, {.subject = "Gone B", .sender_name = "Carol"});
    fx.message(fx.folder("Purges", fx.folder("Recoverable Items")), {.subject = "Purged C"});
    fx.save(pst);
  }
  const fs::path unreadable = env.dir() / "notes.pst";
  // Its header claims the ANSI layout ("!BDN", 'SM', version 14) and holds
  // nothing else: recovery starts only on a file that claims to be a PST.
  // 16 MiB, so the run outlasts the frames that show the open route's status.
  std::ofstream(unreadable, std::ios::binary) << std::string("!BDNxxxxSM\x0e\x00", 12)
                                              << std::string(16 * 1024 * 1024 - 12, 'x');
  const fs::path loose = env.dir() / "mail";
  fs::create_directories(loose);
  std::ofstream(loose / "a.eml", std::ios::binary)
      << "From: A <a@example.com>\r\nTo: B <b@example.com>\r\nSubject: Loose\r\n\r\nHi\r\n";
  const fs::path saved = env.dir() / "out" / "heap.bin";
  const fs::path saved_tail = env.dir() / "out" / "tail.bin";
  fs::create_directories(saved.parent_path());
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  const auto snap2 = halvoren::testing::EvidenceSnapshot::take(unreadable);
  const fs::path shots = halvoren::testing::artifacts_dir();

  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  TestMethods methods;
  auto spot = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id) return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  // The same in the main window only (a child window may carry the label too).
  auto spot_main = [&](const std::string& id) -> std::optional<ImVec2> {
    for (const auto& it : items)
      if (it.id == id && !it.window.starts_with("##child_root"))
        return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
    return std::nullopt;
  };
  const std::string title = "Halvoren · Data Recovery";
  std::string key, status_after_run, status_again, clipboard, unreadable_status;
  bool examined_drawn = false;
  std::size_t frozen_size = 0, frozen_total = 0, marks_before_rescan = 0, marks_after_rescan = 0;
  bool intact_mark_kept = false;
  std::vector<std::string> not_fitting;
  bool refused_small = false, tiles_seen = false, loose_disabled = false;
  std::string loose_hover;
  int window_w = 0, window_h = 0;

  store_views::testing::WindowSteps steps;
  auto feature = [](main::HalvorenApp& app) -> recovery_feature::RecoveryFeature& {
    return *app.registry().find<recovery_feature::RecoveryFeature>();
  };
  // A click in the recovery window at a recorded control.
  auto click_at = [&](ui::GuiHost& host, const std::string& id, int wait, int at, Uint16 mods = KMOD_NONE) {
    SDL_Window* w = window_titled(host, title);
    if (!w) return false;
    if (wait == at) {
      auto p = spot(id);
      if (!p) return false;
      if (mods) ui::testing::key_in(w, mods & KMOD_SHIFT ? SDL_SCANCODE_LSHIFT : SDL_SCANCODE_LCTRL, true, mods);
      ui::testing::mouse_button(w, static_cast<int>(p->x), static_cast<int>(p->y), true);
    }
    if (wait == at + 2) {
      auto p = spot(id);
      ui::testing::mouse_button(w, p ? static_cast<int>(p->x) : 0, p ? static_cast<int>(p->y) : 0, false);
    }
    if (wait == at + 3 && mods)
      ui::testing::key_in(w, mods & KMOD_SHIFT ? SDL_SCANCODE_LSHIFT : SDL_SCANCODE_LCTRL, false, KMOD_NONE);
    return true;
  };
  auto key_at = [&](ui::GuiHost& host, SDL_Scancode sc, int wait, int at) {
    SDL_Window* w = window_titled(host, title);
    if (!w) return;
    if (wait == at) ui::testing::key_in(w, sc, true);
    if (wait == at + 2) ui::testing::key_in(w, sc, false);
  };
  auto ctrl_o = [&](ui::GuiHost& host, int wait, bool shift = false) {
    if (wait == 2) ui::testing::chord_in(host.main_window(), shift ? (KMOD_LCTRL | KMOD_LSHIFT) : KMOD_LCTRL,
                                         SDL_SCANCODE_O, true);
    if (wait == 4) ui::testing::chord_in(host.main_window(), shift ? (KMOD_LCTRL | KMOD_LSHIFT) : KMOD_LCTRL,
                                         SDL_SCANCODE_O, false);
  };

  steps.push_back({"started", [&](ui::GuiHost&, main::HalvorenApp& app, int wait) {
                     if (wait == 1) feature(app).methods = methods.table();
                     return wait > 5;
                   }});
  steps.push_back({"store opened with ctrl+o", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(pst);
                     ctrl_o(host, wait);
                     const auto& ev = app.context().store();
                     if (ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx) {
                       key = *ev.source_sha256;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"recover deleted items clicked", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& rd = store_views::testing::store_reading(app);
                     if (wait == 3) host.save_screenshot(shots / "recovery-entry.png");
                     store_views::testing::click_spot(host, std::vector<feature_links::StoreReading::RowSpot>{rd.recovered_entry}, 0, wait - 4);
                     return wait > 8 && window_titled(host, title) && feature(app).running && methods.latched;
                   }});
  steps.push_back({"the window refuses 800 x 500", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     SDL_Window* w = window_titled(host, title);
                     if (!w) return false;
                     if (wait == 2) SDL_SetWindowSize(w, 800, 500);
                     if (wait == 12) {
                       SDL_GetWindowSize(w, &window_w, &window_h);
                       refused_small = window_w >= 900 && window_h >= 560;
                       SDL_SetWindowSize(w, 1440, 900);
                     }
                     return wait > 20;
                   }});
  steps.push_back({"activity page while latched", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 10) host.save_screenshot(shots / "recovery-activity.png", recovery_feature::kRecoveryWindowKey);
                     return wait > 12 && feature(app).running;
                   }});
  steps.push_back({"feed paused", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, std::string(uicore::translate("Pause feed to inspect")), wait, 2);
                     auto& f = feature(app);
                     if (wait > 4 && f.window.feed_paused) {
                       frozen_size = f.window.feed_frozen.size();
                       frozen_total = f.feed->total();
                       methods.post_more = true;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"paused list stays while the feed grows", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (f.feed->total() <= frozen_total) return false;
                     if (wait == 20) host.save_screenshot(shots / "recovery-activity-paused.png", recovery_feature::kRecoveryWindowKey);
                     EXPECT_EQ(f.window.feed_frozen.size(), frozen_size);
                     return wait > 22;
                   }});
  steps.push_back({"released, the run completes", [&](ui::GuiHost&, main::HalvorenApp& app, int wait) {
                     if (wait == 1) methods.release = true;
                     auto& f = feature(app);
                     if (!f.running && f.last_result) {
                       status_after_run = app.state().status_text.text();
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"review shown", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (wait == 8) {
                       host.save_screenshot(shots / "recovery-review.png", recovery_feature::kRecoveryWindowKey);
                       tiles_seen = spot("recovery_row_0").has_value();
                       const std::string size = std::to_string(fs::file_size(pst));
                       examined_drawn = spot(size + " of the file's " + size + " bytes examined").has_value();
                     }
                     // Low-quality fragments hidden at first: the "@90" scrape hit is not a row.
                     return wait > 10 && f.window.hide_low_quality && !f.window.rows.visible.empty();
                   }});
  steps.push_back({"hide switch off shows every fragment", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, "recovery_hide_switch", wait, 2);
                     auto& f = feature(app);
                     if (wait == 12) host.save_screenshot(shots / "recovery-all-fragments.png", recovery_feature::kRecoveryWindowKey);
                     return wait > 12 && !f.window.hide_low_quality;
                   }});
  steps.push_back({"merge on, then off", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, "recovery_merge_switch", wait, 2);
                     click_at(host, "recovery_merge_switch", wait, 12);
                     auto& f = feature(app);
                     if (wait == 8) EXPECT_TRUE(f.window.merge_same_heap);
                     return wait > 20 && !f.window.merge_same_heap;
                   }});
  steps.push_back({"ctrl-click, shift-click and space mark rows", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     click_at(host, "recovery_row_0", wait, 2, KMOD_LCTRL);     // marks row 0, anchor 0
                     click_at(host, "recovery_row_2", wait, 10, KMOD_LSHIFT);   // marks 0..2
                     key_at(host, SDL_SCANCODE_SPACE, wait, 20);               // unmarks row 2 (selected)
                     if (wait == 9) EXPECT_EQ(f.window.marks.size(), 1u);
                     if (wait == 19) EXPECT_EQ(f.window.marks.size(), 3u);
                     return wait > 26 && f.window.marks.size() == 2;
                   }});
  steps.push_back({"details of the heap memo", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     const auto& res = *f.last_result;
                     std::optional<std::size_t> pos;
                     for (std::size_t i = 0; i < f.window.rows.visible.size(); ++i)
                       if (res.items[f.window.rows.visible[i]].fields.subject == "Heap memo") pos = i;
                     if (!pos) return false;
                     click_at(host, "recovery_row_" + std::to_string(*pos), wait, 2);
                     if (wait == 12) host.save_screenshot(shots / "recovery-details.png", recovery_feature::kRecoveryWindowKey);
                     return wait > 12 && f.window.detail_item && res.items[*f.window.detail_item].fields.subject == "Heap memo";
                   }});
  // At 1400 x 900 every control of the review with its details fits in
  // all eleven languages.
  steps.push_back({"every language fits at 1400 x 900", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                     SDL_Window* w = window_titled(host, title);
                     if (!w) return false;
                     if (wait == 1) SDL_SetWindowSize(w, 1400, 900);
                     const int lang = (wait - 2) / 12;
                     if (lang >= static_cast<int>(uicore::kLanguageCount)) {
                       uicore::set_current_ui_language(0);
                       return wait > 12 * uicore::kLanguageCount + 6;
                     }
                     if (wait >= 2 && (wait - 2) % 12 == 0) uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(lang));
                     if (wait >= 2 && (wait - 2) % 12 == 10) {
                       if (lang == 5 || lang == 7 || lang == 8)
                         host.save_screenshot(shots / ("recovery-details-lang" + std::to_string(lang) + ".png"),
                                              recovery_feature::kRecoveryWindowKey);
                       int seen = 0;
                       for (const auto& it : items) {
                         if (!it.window.starts_with("##child_root") || it.id.starts_with("recovery_row_")) continue;
                         ++seen;
                         if (!it.inside()) not_fitting.push_back(std::to_string(lang) + ": " + it.id);
                       }
                       if (seen < 5) not_fitting.push_back(std::to_string(lang) + ": controls not drawn");
                     }
                     return false;
                   }});
  steps.push_back({"save raw bytes", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(saved);
                     click_at(host, std::string(uicore::translate("Save raw bytes…")), wait, 2);
                     return wait > 4 && fs::exists(saved) && !feature(app).save_job &&
                            app.state().status_text.text().starts_with("Saved ");
                   }});
  steps.push_back({"copy details", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     click_at(host, std::string(uicore::translate("Copy details")), wait, 2);
                     if (wait > 4 && app.state().status_text == "Recovered-item details copied to clipboard.") {
                       if (char* c = SDL_GetClipboardText()) {
                         clipboard = c;
                         SDL_free(c);
                       }
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"the same row again closes its details", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (!f.window.detail_item || !f.window.selection.selected) return !f.window.detail_item && wait > 2;
                     click_at(host, "recovery_row_" + std::to_string(*f.window.selection.selected), wait, 2);
                     return false;
                   }});
  steps.push_back({"a row past the file's end saves what is there", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     const auto& res = *f.last_result;
                     std::optional<std::size_t> pos;
                     for (std::size_t i = 0; i < f.window.rows.visible.size(); ++i)
                       if (res.items[f.window.rows.visible[i]].fields.subject == "Second heap memo") pos = i;
                     if (!pos) return false;
                     if (wait == 1) dialogs->push_answer(saved_tail);
                     click_at(host, "recovery_row_" + std::to_string(*pos), wait, 2);
                     const bool shown = f.window.detail_item && res.items[*f.window.detail_item].fields.subject == "Second heap memo";
                     if (wait == 9 && !shown) return false;
                     if (wait > 8) click_at(host, std::string(uicore::translate("Save raw bytes…")), wait, 10);
                     return wait > 12 && fs::exists(saved_tail) && !f.save_job;
                   }});
  steps.push_back({"an intact item marked survives a re-scan", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto& f = feature(app);
                     if (wait == 1) f.window.marks.clear();
                     // Row 0 and 1 are the first intact items (High, sorted first). The
                     // row kept in view in the last step has scrolled them away: Home
                     // brings row 0 back and selects it, Space marks it.
                     key_at(host, SDL_SCANCODE_HOME, wait, 3);
                     key_at(host, SDL_SCANCODE_SPACE, wait, 6);
                     if (wait == 10) {
                       marks_before_rescan = f.window.marks.size();
                       methods.release = true;
                     }
                     click_at(host, std::string(uicore::translate("Re-scan")), wait, 12);
                     if (wait > 16 && f.last_result && !f.running && f.result_serial >= 2) {
                       recovery::rebuild_visible_rows(f.window.rows, f.last_result->items, f.window.hide_low_quality,
                                                      f.window.merge_same_heap, f.result_serial);
                       marks_after_rescan = f.window.marks.size();
                       intact_mark_kept = !f.window.marks.empty() && f.window.marks.begin()->intact &&
                                          f.window.rows.keys.size() > 1 && f.window.rows.keys[0] == *f.window.marks.begin() &&
                                          f.window.marks.count(f.window.rows.keys[1]) == 0;
                       return true;
                     }
                     return false;
                   }});
  // "Export CSV": the results with the one intact mark, through the fake
  // dialog; the status names the counts and the hash.
  const fs::path csv = env.dir() / "out" / "results.csv";
  std::string export_status, export_name;
  steps.push_back({"export csv", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(csv);
                     click_at(host, std::string(uicore::translate("Export CSV")), wait, 2);
                     if (wait > 4 && fs::exists(csv) && !feature(app).export_job &&
                         app.state().status_text.text().starts_with("Recovery exported: ")) {
                       export_status = app.state().status_text.text();
                       for (const auto& a : dialogs->asked())
                         if (a.starts_with("save:")) export_name = a;
                       return true;
                     }
                     return false;
                   }});
  steps.push_back({"data recovery again names the last run", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     // The window is moved off the rail first, as a hand
                     // drags it, so the pointer reaches the main window.
                     if (wait == 1)
                       if (SDL_Window* w = window_titled(host, title)) SDL_SetWindowPosition(w, 480, 80);
                     if (wait % 40 == 2 || wait % 40 == 5) {
                       auto p = spot_main(std::string(uicore::translate("DATA RECOVERY")));
                       if (p)
                         ui::testing::mouse_button(host.main_window(), static_cast<int>(p->x), static_cast<int>(p->y),
                                                   wait % 40 == 2);
                     }
                     if (wait > 4 && app.state().status_text.text().starts_with("Data recovery results from last run: ")) {
                       status_again = app.state().status_text.text();
                       return true;
                     }
                     return false;
                   }});
  // The Findings hub's DATA RECOVERY card (Ctrl+D, then a click on it)
  // counts the carved items and opens the window (closed first by
  // clearing its flag).
  std::uint64_t card_value = 0, carved = 0;
  steps.push_back({"the findings card opens the window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     const std::string hub_title = "Halvoren · Findings";
                     auto& ev = app.context().store();
                     if (wait == 1) ev.recovery_window_open = false;
                     if (wait < 4) return false;
                     const auto& specs = app.registry().findings_cards();
                     std::size_t idx = specs.size();
                     for (std::size_t i = 0; i < specs.size(); ++i)
                       if (specs[i].feature == "recovery") idx = i;
                     if (idx == specs.size()) {
                       ADD_FAILURE() << "no recovery card registered";
                       return true;
                     }
                     SDL_Window* hub = window_titled(host, hub_title);
                     if (!hub && !ev.recovery_window_open) {
                       if (wait % 30 == 5) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_D, true);
                       if (wait % 30 == 7) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_D, false);
                       return false;
                     }
                     if (hub) {
                       const auto cards = specs[idx].cards(app.state());
                       if (!cards.empty()) card_value = cards.front().value;
                       auto p = spot("findings_card:" + std::to_string(idx) + ":0");
                       if (p && wait % 20 == 3)
                         ui::testing::mouse_button(hub, static_cast<int>(p->x), static_cast<int>(p->y), true);
                       if (p && wait % 20 == 6)
                         ui::testing::mouse_button(hub, static_cast<int>(p->x), static_cast<int>(p->y), false);
                       return false;
                     }
                     const auto& f = feature(app);
                     carved = f.last_result ? f.last_result->items.size() - recovery::diagnostic_count(*f.last_result) : 0;
                     return ev.recovery_window_open && window_titled(host, title) != nullptr;
                   }});
  steps.push_back({"an unreadable file opens the window and runs", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(unreadable);
                     ctrl_o(host, wait);
                     auto& f = feature(app);
                     const auto& ev = app.context().store();
                     // The status the open route gave, before the run's own:
                     // looked for in every frame until it is drawn (a fast
                     // machine may show it for few frames).
                     if (ev.path == unreadable && ev.recovery_window_open &&
                         unreadable_status != "This file's structure could not be read. Recovering its messages from the raw bytes.")
                       unreadable_status = app.state().status_text.text();
                     if (wait > 6 && ev.path == unreadable && ev.recovery_window_open && f.last_result &&
                         f.path_text == unreadable.string() && window_titled(host, title)) {
                       if (wait % 10 == 0) host.save_screenshot(shots / "recovery-unreadable.png", recovery_feature::kRecoveryWindowKey);
                       return wait % 10 == 2;
                     }
                     return false;
                   }});
  steps.push_back({"a loose folder opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(loose);
                     ctrl_o(host, wait, true);
                     auto& s = app.context().loose();
                     if (s.pending_email_folder && host.child_windows().size() >= 1) {
                       SDL_Window* w = host.child_windows().back();
                       if (wait % 40 == 6) ui::testing::mouse_button(w, 218, 129, true);
                       if (wait % 40 == 9) ui::testing::mouse_button(w, 218, 129, false);
                     }
                     return s.folder && s.folder->done && app.state().evidence_kind == shell::EvidenceKind::LooseFolder;
                   }});
  steps.push_back({"data recovery is disabled for it", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     auto p = spot_main(std::string(uicore::translate("DATA RECOVERY")));
                     if (!p) return false;
                     if (wait == 2) ui::testing::mouse_move(host.main_window(), static_cast<int>(p->x), static_cast<int>(p->y));
                     if (wait == 30) {
                       host.save_screenshot(shots / "recovery-loose-disabled.png");
                       for (const auto& item : app.registry().rail(app.registry().rail_status(app.state())))
                         if (item.spec->id == "data_recovery") {
                           loose_disabled = !item.enabled;
                           loose_hover = item.hover;
                         }
                     }
                     return wait > 32 && !window_titled(host, title);
                   }});

  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "recovery-stuck.png");
  EXPECT_EQ(code, 0);
  methods.release = true;
  ui::set_item_record(nullptr);
  std::vector<std::string> expected;
  for (auto& s : steps) expected.push_back(s.first);
  EXPECT_EQ(done, expected);

  EXPECT_TRUE(not_fitting.empty()) << ::testing::PrintToString(not_fitting);
  EXPECT_TRUE(refused_small) << window_w << " x " << window_h;
  EXPECT_TRUE(tiles_seen);
  // 3 intact + 3 carved + 2 diagnostics.
  // The bytes of the file examined, not the sum over the methods.
  EXPECT_TRUE(status_after_run.starts_with("Recovery complete · 8 item(s) · " +
                                           uicore::format_byte_size(fs::file_size(pst)) + " of the file examined · "))
      << status_after_run;
  EXPECT_TRUE(examined_drawn);
  EXPECT_GT(carved, 0u);
  EXPECT_EQ(card_value, carved) << "the findings card counts the carved items";
  EXPECT_EQ(status_again, "Data recovery results from last run: 8 item(s). Re-scan via the button inside.");
  EXPECT_EQ(marks_before_rescan, 1u);
  EXPECT_EQ(marks_after_rescan, 1u);
  EXPECT_TRUE(intact_mark_kept);
  // The first evidence's bytes, from the file itself.
  const std::string bytes = read_all(pst);
  EXPECT_TRUE(read_all(saved) == bytes.substr(0x1000, 64));
  EXPECT_TRUE(bytes.size() > 0x3000 && read_all(saved_tail) == bytes.substr(0x3000)) << read_all(saved_tail).size();
  EXPECT_NE(clipboard.find("Subject:        Heap memo"), std::string::npos) << clipboard;
  EXPECT_TRUE(clipboard.starts_with("Method:         Heap-on-Node carving\n")) << clipboard;
  // The CSV: header, the eight items (diagnostics too), one line marked
  // (the intact item marked before the Re-scan), 17 columns each.
  const std::string table = read_all(csv);
  EXPECT_TRUE(table.starts_with("row_type,marked,method,source_offset_hex,source_size,kind,confidence,subject,"))
      << table;
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 9) << table;
  EXPECT_NE(table.find("\nARTIFACT,MARKED,Deleted Items folder enumeration,0x0000000000,0,Email,High,"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("MARKED"), table.rfind("MARKED")) << table;
  EXPECT_NE(table.find("\nDIAGNOSTIC,,Compressed-RTF carving,"), std::string::npos) << table;
  EXPECT_TRUE(export_status.starts_with("Recovery exported: 6 artifact(s) + 2 diagnostic(s) to " + csv.string() +
                                        " (SHA-256 "))
      << export_status;
  EXPECT_TRUE(export_name.starts_with("save:Export CSV:recovery-bins-") && export_name.ends_with(".csv")) << export_name;
  EXPECT_EQ(unreadable_status, "This file's structure could not be read. Recovering its messages from the raw bytes.");
  EXPECT_TRUE(loose_disabled);
  EXPECT_TRUE(loose_hover.starts_with("Not available for a folder of loose messages")) << loose_hover;

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  // Lines: time, session, action, operator, key, evidence, target, detail.
  EXPECT_NE(log.find("\tBEGIN_DELETED_RECOVERY\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + pst.string() + "\t" + pst.string() + "\t\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tRUN_DELETED_RECOVERY\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t4-methods\titems=8 bytes_scanned="), std::string::npos) << log;
  EXPECT_NE(log.find("\tRECOVERY_COMPLETE\t"), std::string::npos) << log;
  const std::string gap(22, ' ');
  EXPECT_NE(log.find("\t4-methods\tartifacts=6 diagnostics=2" + gap + "scan_incomplete=true bytes_scanned="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Unallocated-space scrape=1 Heap-on-Node carving=2 Compressed-RTF carving=0 B-tree zombie hunt=0 "
                     "Deleted Items folder enumeration=2 Recoverable Items dumpster scan=1]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tSAVE_RECOVERED_BYTES\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + saved.string() + "\toffset=0x00001000 size=64 written=64 sha256="),
            std::string::npos)
      << log;
  const auto exported = log.find("\tEXPORT_RECOVERY_RESULTS\t");
  ASSERT_NE(exported, std::string::npos) << log;
  EXPECT_NE(log.find("\t" + csv.string() + "\tartifacts=6 diagnostics=2 bytes=" + std::to_string(table.size()) +
                         " sha256=" + integrity::sha256_hex(table) + "\n",
                     exported),
            std::string::npos)
      << log;
  snap.expect_unchanged();
  snap2.expect_unchanged();
}

// Real archives with messages in "Deleted Items": opened with Ctrl+O, DATA
// RECOVERY clicked on the rail, the run ends in the window's review; the
// intact deleted items of the result and the table's rows equal, item for
// item, what pffexport writes for that folder.
TEST(RecoveryWindowInProgram, RealArchivesIntactDeletedItemsEqualThePeers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << "no sample archives (../shared/samples)";
  if (!fs::exists("/usr/bin/pffexport")) GTEST_SKIP() << "pffexport (pff-tools) is needed as the peer";
  struct Case {
    std::string file, shot;
  };
  std::vector<Case> cases;
  for (const Case& k : {Case{"ost/aspose/SampleOstFile.ost", "recovery-sample-ost.png"},
                        Case{"pst/aspose/passwordprotectedPST.pst", "recovery-sample-pst.png"}})
    if (fs::exists(*samples / k.file)) cases.push_back(k);
  if (cases.empty()) GTEST_SKIP() << "the sample archives are absent";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (env.dir() / "xdg").string()};
  std::vector<std::multiset<PeerRow>> peers;
  std::vector<halvoren::testing::EvidenceSnapshot> snaps;
  for (const Case& k : cases) {
    const auto peer = peer_folder_items(*samples / k.file, env.dir(), "Deleted Items");
    ASSERT_TRUE(peer && !peer->empty()) << "pffexport found no deleted items in " << k.file;
    peers.push_back(*peer);
    snaps.push_back(halvoren::testing::EvidenceSnapshot::take(*samples / k.file));
  }
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto feature = [](main::HalvorenApp& app) -> recovery_feature::RecoveryFeature& {
    return *app.registry().find<recovery_feature::RecoveryFeature>();
  };
  const std::string title = "Halvoren · Data Recovery";
  std::vector<std::multiset<PeerRow>> ours(cases.size()), shown(cases.size());
  std::vector<std::string> run_status(cases.size());
  std::vector<bool> detail_opened(cases.size()), hide_before(cases.size()), hide_after(cases.size());
  std::vector<std::string> not_fitting;
  // Frames counted from the run's end and from the table's first rows: a
  // run that takes longer under load still gets its frames.
  std::vector<recovery_feature::testing::FramesReady> ended(cases.size()), listed(cases.size()), footed(cases.size());
  // The lowest row wholly in view, clicked: still wholly in view once its
  // details pane has opened below the table.
  std::vector<std::optional<std::size_t>> foot_row(cases.size());
  std::vector<bool> foot_in_view(cases.size());
  std::vector<int> opened_frames(cases.size());
  store_views::testing::WindowSteps steps;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const fs::path path = *samples / cases[n].file;
    steps.push_back({"opened with ctrl+o: " + cases[n].file, [&, path](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       return recovery_feature::testing::open_with_ctrl_o(host, app, *dialogs, path, wait);
                     }});
    steps.push_back({"data recovery clicked: " + cases[n].file, [&, n](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       recovery_feature::testing::click_data_recovery(host, items, wait);
                       if (run_status[n].empty() && feature(app).running)
                         run_status[n] = app.state().status_text.text();
                       return window_titled(host, title) && (feature(app).running || feature(app).last_result);
                     }});
    steps.push_back({"the run ends in the review: " + cases[n].file, [&, n](ui::GuiHost& host, main::HalvorenApp& app, int) {
                       auto& f = feature(app);
                       SDL_Window* w = window_titled(host, title);
                       const int wait = ended[n](w && !f.running && f.last_result);
                       if (wait == 0) return false;
                       if (wait == 2) {
                         SDL_SetWindowSize(w, 1400, 900);
                         SDL_SetWindowPosition(w, 480, 80);  // off the rail, as a hand drags it
                       }
                       if (wait == 14) {
                         host.save_screenshot(shots / cases[n].shot, recovery_feature::kRecoveryWindowKey);
                         for (const auto& it : items)
                           if (it.window.starts_with("##child_root") && !it.id.starts_with("recovery_row_") && !it.inside())
                             not_fitting.push_back(cases[n].file + ": " + it.id);
                         const auto& res = *f.last_result;
                         for (const auto& i : res.items)
                           if (i.method == RecoveryMethod::DeletedItemsFolder)
                             ours[n].insert({i.fields.subject.value_or(""), i.fields.from_display.value_or(""),
                                             peer_time(i.fields.received_filetime)});
                         for (std::size_t v : f.window.rows.visible) {
                           const auto& i = res.items[v];
                           if (i.method == RecoveryMethod::DeletedItemsFolder)
                             shown[n].insert({i.fields.subject.value_or(""), i.fields.from_display.value_or(""),
                                              peer_time(i.fields.received_filetime)});
                         }
                       }
                       return wait > 14;
                     }});
    // A click on the first row opens its details, as on any store; the
    // hide switch then shows every fragment and back.
    steps.push_back({"details of the first row: " + cases[n].file, [&, n](ui::GuiHost& host, main::HalvorenApp& app, int) {
                       auto& f = feature(app);
                       SDL_Window* w = window_titled(host, title);
                       const int wait = listed[n](w && !f.window.rows.visible.empty());
                       if (wait == 0) return false;
                       auto press = [&](const std::string& id, int at) {
                         if (wait != at && wait != at + 2) return;
                         for (const auto& it : items)
                           if (it.id == id) {
                             ui::testing::mouse_button(w, static_cast<int>((it.min.x + it.max.x) / 2),
                                                       static_cast<int>((it.min.y + it.max.y) / 2), wait == at);
                             return;
                           }
                       };
                       press("recovery_row_0", 2);
                       if (wait == 12) {
                         detail_opened[n] = f.window.detail_item == f.window.rows.visible[0];
                         hide_before[n] = f.window.hide_low_quality;
                         host.save_screenshot(shots / ("details-" + cases[n].shot), recovery_feature::kRecoveryWindowKey);
                       }
                       press("recovery_hide_switch", 14);
                       if (wait == 24) hide_after[n] = f.window.hide_low_quality;
                       press("recovery_hide_switch", 26);
                       return wait > 36 && f.window.hide_low_quality == hide_before[n];
                     }});
    steps.push_back({"the foot row's details keep it in view: " + cases[n].file, [&, n](ui::GuiHost& host, main::HalvorenApp& app, int) {
                       auto& f = feature(app);
                       SDL_Window* w = window_titled(host, title);
                       const int wait = footed[n](w && !f.window.rows.visible.empty() && !f.window.detail_item);
                       const auto row = [&](std::size_t k) -> const ui::RecordedItem* {
                         for (const auto& it : items)
                           if (it.id == "recovery_row_" + std::to_string(k)) return &it;
                         return nullptr;
                       };
                       if (wait == 2)
                         for (const auto& it : items)
                           if (it.id.starts_with("recovery_row_") && it.inside())
                             foot_row[n] = std::max(foot_row[n].value_or(0), std::stoul(it.id.substr(13)));
                       if (!foot_row[n]) return wait > 4;  // no row drawn: nothing to check
                       if (const auto* it = row(*foot_row[n]); it && (wait == 4 || wait == 6))
                         ui::testing::mouse_button(w, static_cast<int>((it->min.x + it->max.x) / 2),
                                                   static_cast<int>((it->min.y + it->max.y) / 2), wait == 4);
                       if (!f.window.detail_item) return false;
                       // Frames after the click: the pane is open and the table shorter.
                       if (++opened_frames[n] < 12) return false;
                       const auto* it = row(*foot_row[n]);
                       foot_in_view[n] = it && it->inside() && f.window.detail_item == f.window.rows.visible[*foot_row[n]];
                       host.save_screenshot(shots / ("foot-" + cases[n].shot), recovery_feature::kRecoveryWindowKey);
                       return true;
                     }});
  }
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "recovery-sample-stuck.png", 3000);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  std::vector<std::string> expected;
  for (auto& s : steps) expected.push_back(s.first);
  EXPECT_EQ(done, expected);
  EXPECT_TRUE(not_fitting.empty()) << ::testing::PrintToString(not_fitting);
  for (std::size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(run_status[n], "Data recovery: 4 carvers running over raw bytes.") << cases[n].file;
    EXPECT_EQ(ours[n], peers[n]) << cases[n].file;
    EXPECT_EQ(shown[n], peers[n]) << cases[n].file << ": the table's intact rows";
    EXPECT_TRUE(detail_opened[n]) << cases[n].file << ": a click on the first row opens its details";
    EXPECT_NE(hide_after[n], hide_before[n]) << cases[n].file << ": the hide switch turns";
    EXPECT_TRUE(foot_in_view[n]) << cases[n].file << ": row " << foot_row[n].value_or(0)
                                 << " scrolled out of view when its details opened";
  }
  for (const auto& s : snaps) s.expect_unchanged();
}

// A copy of a real MSG cut short (made here, never beside the samples):
// opened with Ctrl+O it is named as a damaged MSG with the size it ends at,
// held as a damaged file is, and the Data Recovery window opens on its raw
// bytes by itself. Python's olefile refuses the same copy and reads the
// whole sample; the compressed RTF body it reads from the whole file lies
// in the part kept, and the run carves it at the very place and length.
TEST(RecoveryWindowInProgram, ADamagedMsgIsNamedAndOfferedToRecoveryFromItsRawBytes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << "no samples (../shared/samples)";
  const fs::path sample = *samples / "msg/aspose/Invitation.msg";
  if (!fs::exists(sample)) GTEST_SKIP() << "the sample is absent: " << sample;
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is needed for olefile";
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (env.dir() / "xdg").string()};
  const std::string whole = read_all(sample);
  const fs::path cut = env.dir() / "cut.msg";
  // Half: the RTF body is kept, the directory and the sector table are not.
  const std::size_t keep = whole.size() / 2;
  std::ofstream(cut, std::ios::binary) << whole.substr(0, keep);
  // The peer: the RTF stream's place and length in the whole file, and
  // whether it opens the cut copy.
  const fs::path script = env.dir() / "peer.py";
  std::ofstream(script) << "import io, sys, olefile\n"
                           "whole = open(sys.argv[1], 'rb').read()\n"
                           "rtf = olefile.OleFileIO(io.BytesIO(whole)).openstream('__substg1.0_10090102').read()\n"
                           "try:\n"
                           "    olefile.OleFileIO(sys.argv[2]).openstream('__substg1.0_10090102').read()\n"
                           "    verdict = 'read'\n"
                           "except Exception:\n"
                           "    verdict = 'refused'\n"
                           "print(whole.find(rtf), len(rtf), verdict)\n";
  auto peer = platform::run_process({"/usr/bin/python3", {script.string(), sample.string(), cut.string()},
                                     std::nullopt, true, true, std::chrono::milliseconds(60000), {}, {}});
  ASSERT_TRUE(peer && peer->success()) << (peer ? peer->stderr_text : std::string("not run"));
  std::istringstream peer_out(peer->stdout_text);
  long long rtf_at = -1;
  std::uint64_t rtf_size = 0;
  std::string verdict;
  peer_out >> rtf_at >> rtf_size >> verdict;
  if (verdict.empty()) GTEST_SKIP() << "olefile is not installed: " << peer->stderr_text;
  ASSERT_EQ(verdict, "refused");
  ASSERT_GE(rtf_at, 0);
  ASSERT_LE(static_cast<std::uint64_t>(rtf_at) + rtf_size, keep);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(cut);

  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  const std::string title = "Halvoren · Data Recovery";
  std::string error_text, status_text, key;
  std::optional<recovery::MethodRun> result;
  store_views::testing::WindowSteps steps;
  steps.push_back({"the cut copy opened with ctrl+o runs recovery", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                     if (wait == 1) dialogs->push_answer(cut);
                     if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, true);
                     if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_O, false);
                     const auto& ev = app.context().store();
                     if (ev.path == cut && error_text.empty()) error_text = app.state().error_text;
                     if (ev.path == cut && status_text != "This file's structure could not be read. Recovering its "
                                                          "messages from the raw bytes.")
                       status_text = app.state().status_text.text();
                     const auto& f = recovery_feature::testing::feature(app);
                     if (ev.path != cut || !ev.recovery_window_open || !f.last_result || !window_titled(host, title))
                       return false;
                     if (ev.source_sha256) key = *ev.source_sha256;
                     result = *f.last_result;
                     host.save_screenshot(shots / "recovery-damaged-msg.png", recovery_feature::kRecoveryWindowKey);
                     return !key.empty();
                   }});
  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "recovery-damaged-msg-stuck.png", 2000);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size());
  EXPECT_NE(error_text.find("damaged MSG: the file ends at " + std::to_string(keep) + " bytes, its structure needs "),
            std::string::npos)
      << error_text;
  EXPECT_EQ(status_text, "This file's structure could not be read. Recovering its messages from the raw bytes.");
  ASSERT_TRUE(result);
  bool carved = false;
  for (const auto& it : result->items)
    if (it.method == RecoveryMethod::CompressedRtfCarving && it.source_offset == static_cast<std::uint64_t>(rtf_at) &&
        it.source_size == rtf_size)
      carved = true;
  EXPECT_TRUE(carved) << "no compressed RTF carved at " << rtf_at << " (" << rtf_size << " bytes)";
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  EXPECT_NE(log.find("\t" + std::string(integrity::kActionBeginDeletedRecovery) + "\t"), std::string::npos) << log;
  snap.expect_unchanged();
}
