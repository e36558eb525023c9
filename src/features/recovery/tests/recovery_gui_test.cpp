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
#include "lib/testing/window_driver.hpp"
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

  const fs::path csv = env.dir() / "out" / "results.csv";
  TestMethods methods;
  const std::string title = "Halvoren · Data Recovery";
  const std::string unreadable_said = "This file's structure could not be read. Recovering its messages from the raw bytes.";
  std::string key, status_after_run, status_again, clipboard, unreadable_status, export_status, export_name;
  bool examined_drawn = false;
  std::size_t frozen_size = 0, frozen_total = 0, marks_before_rescan = 0, marks_after_rescan = 0;
  bool intact_mark_kept = false;
  std::vector<std::string> not_fitting;
  bool refused_small = false, tiles_seen = false, loose_disabled = false;
  std::string loose_hover;
  int window_w = 0, window_h = 0;
  std::uint64_t card_value = 0, carved = 0;

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "recovery-stuck";
  // The status the open route gives the unreadable file, before the run's
  // own: looked for after every frame (a fast machine may show it for few
  // frames).
  d.each_frame = [&] {
    const auto& ev = d.app().context().store();
    if (ev.path == unreadable && ev.recovery_window_open && unreadable_status != unreadable_said)
      unreadable_status = d.app().state().status_text.text();
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = recovery_feature::testing::feature(app);
    auto window = [&] { return window_titled(d.host(), title); };
    // A click in the recovery window on a recorded control, Shift held when
    // asked.
    auto click_in_window = [&](const std::string& id, bool shift = false) {
      d.wait_until("\"" + id + "\" is not drawn in the recovery window", [&] { return window() && d.drawn(id); });
      if (shift) {
        d.key_edge(SDL_SCANCODE_LSHIFT, true, KMOD_LSHIFT, window());
        d.frame();
      }
      d.click_spot(window(), *d.spot(id));
      if (shift) {
        d.key_edge(SDL_SCANCODE_LSHIFT, false, KMOD_NONE, window());
        d.frame();
      }
    };
    // The visible row of the item with this subject.
    auto row_of = [&](const std::string& subject) {
      std::optional<std::size_t> pos;
      d.wait_until("no row shows \"" + subject + "\"", [&] {
        for (std::size_t i = 0; i < f.window.rows.visible.size(); ++i)
          if (f.last_result->items[f.window.rows.visible[i]].fields.subject == subject) pos = i;
        return pos.has_value();
      });
      return "recovery_row_" + std::to_string(*pos);
    };
    auto detail_is = [&](const std::string& subject) {
      return f.window.detail_item && f.last_result->items[*f.window.detail_item].fields.subject == subject;
    };
    f.methods = methods.table();
    d.frames(5);
    // The store opened with Ctrl+O.
    d.open_file(pst);
    d.wait_until("the store did not open", [&] {
      const auto& ev = app.context().store();
      return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
    }, std::chrono::seconds(120));
    key = *app.context().store().source_sha256;
    // RECOVER DELETED ITEMS opens the window and starts the run.
    d.frames(2);
    d.screenshot("recovery-entry");
    d.click_recovered_entry_until("RECOVER DELETED ITEMS did not open the window", [&] { return window() != nullptr; });
    d.wait_until("the run did not start", [&] { return window() && f.running && methods.latched; },
                 std::chrono::seconds(120));
    // The window refuses 800 x 500.
    d.on_program_thread([&] { SDL_SetWindowSize(window(), 800, 500); });
    d.frames(10);
    d.on_program_thread([&] {
      SDL_GetWindowSize(window(), &window_w, &window_h);
      refused_small = window_w >= 900 && window_h >= 560;
      SDL_SetWindowSize(window(), 1440, 900);
    });
    d.frames(8);
    // The activity page while latched.
    d.frames(9);
    d.screenshot("recovery-activity", recovery_feature::kRecoveryWindowKey);
    d.frames(2);
    d.wait_until("the run is not running", [&] { return f.running; });
    // The feed paused: the paused list stays while the feed grows.
    click_in_window(std::string(uicore::translate("Pause feed to inspect")));
    d.wait_until("the feed was not paused", [&] { return f.window.feed_paused; });
    frozen_size = f.window.feed_frozen.size();
    frozen_total = f.feed->total();
    methods.post_more = true;
    d.wait_until("the feed did not grow", [&] { return f.feed->total() > frozen_total; }, std::chrono::seconds(60));
    for (int i = 0; i < 22; ++i) {
      EXPECT_EQ(f.window.feed_frozen.size(), frozen_size);
      if (i == 19) d.screenshot("recovery-activity-paused", recovery_feature::kRecoveryWindowKey);
      else d.frame();
    }
    // Released, the run completes.
    methods.release = true;
    d.wait_until("the run did not complete", [&] { return !f.running && f.last_result; }, std::chrono::seconds(120));
    status_after_run = app.state().status_text.text();
    // The review: low-quality fragments hidden at first (the "@90" scrape
    // hit is not a row).
    d.frames(7);
    tiles_seen = d.drawn("recovery_row_0");
    const std::string size = std::to_string(fs::file_size(pst));
    examined_drawn = d.drawn(size + " of the file's " + size + " bytes examined");
    d.screenshot("recovery-review", recovery_feature::kRecoveryWindowKey);
    d.wait_until("the review shows no rows with the fragments hidden",
                 [&] { return f.window.hide_low_quality && !f.window.rows.visible.empty(); });
    // The hide switch off shows every fragment.
    click_in_window("recovery_hide_switch");
    d.wait_until("the hide switch did not turn off", [&] { return !f.window.hide_low_quality; });
    d.frames(8);
    d.screenshot("recovery-all-fragments", recovery_feature::kRecoveryWindowKey);
    // Merge on, then off.
    click_in_window("recovery_merge_switch");
    EXPECT_TRUE(d.wait_for([&] { return f.window.merge_same_heap; }, 30));
    d.frames(4);
    click_in_window("recovery_merge_switch");
    d.wait_until("merge did not turn off", [&] { return !f.window.merge_same_heap; });
    // Ctrl-click marks row 0 (the anchor), Shift-click marks 0..2, Space
    // unmarks row 2 (selected).
    d.wait_until("row 0 is not drawn", [&] { return d.drawn("recovery_row_0"); });
    d.click_spot(window(), *d.spot("recovery_row_0"), true);
    EXPECT_TRUE(d.wait_for([&] { return f.window.marks.size() == 1; }, 30)) << f.window.marks.size();
    click_in_window("recovery_row_2", true);
    EXPECT_TRUE(d.wait_for([&] { return f.window.marks.size() == 3; }, 30)) << f.window.marks.size();
    d.key(SDL_SCANCODE_SPACE, window());
    d.wait_until("Space did not unmark row 2", [&] { return f.window.marks.size() == 2; });
    // The details of the heap memo.
    click_in_window(row_of("Heap memo"));
    d.wait_until("the heap memo's details are not shown", [&] { return detail_is("Heap memo"); });
    d.frames(4);
    d.screenshot("recovery-details", recovery_feature::kRecoveryWindowKey);
    // At 1400 x 900 every control of the review with its details fits in
    // all eleven languages.
    d.on_program_thread([&] { SDL_SetWindowSize(window(), 1400, 900); });
    int lang = 0;
    d.each_language([&](const std::string&) {
      const int at = lang++;
      int seen = 0;
      for (const auto& it : d.items()) {
        if (!it.window.starts_with("##child_root") || it.id.starts_with("recovery_row_")) continue;
        ++seen;
        if (!it.inside()) not_fitting.push_back(std::to_string(at) + ": " + it.id);
      }
      if (seen < 5) not_fitting.push_back(std::to_string(at) + ": controls not drawn");
      if (at == 5 || at == 7 || at == 8)
        d.screenshot("recovery-details-lang" + std::to_string(at), recovery_feature::kRecoveryWindowKey);
    }, 10);
    d.frames(6);
    // "Save raw bytes…" of the heap memo.
    d.dialogs().push_answer(saved);
    click_in_window(std::string(uicore::translate("Save raw bytes…")));
    d.wait_until("the bytes were not saved", [&] {
      return fs::exists(saved) && !f.save_job && app.state().status_text.text().starts_with("Saved ");
    }, std::chrono::seconds(60));
    // "Copy details".
    click_in_window(std::string(uicore::translate("Copy details")));
    d.wait_until("the details were not copied",
                 [&] { return app.state().status_text == "Recovered-item details copied to clipboard."; });
    clipboard = d.clipboard();
    // The same row again closes its details.
    if (f.window.detail_item && f.window.selection.selected)
      click_in_window("recovery_row_" + std::to_string(*f.window.selection.selected));
    d.wait_until("the row's details did not close", [&] { return !f.window.detail_item; });
    // A row past the file's end saves what is there.
    d.dialogs().push_answer(saved_tail);
    click_in_window(row_of("Second heap memo"));
    d.wait_until("the second heap memo's details are not shown", [&] { return detail_is("Second heap memo"); });
    click_in_window(std::string(uicore::translate("Save raw bytes…")));
    d.wait_until("the tail was not saved", [&] { return fs::exists(saved_tail) && !f.save_job; },
                 std::chrono::seconds(60));
    // An intact item marked survives a re-scan. Row 0 and 1 are the first
    // intact items (High, sorted first). The row kept in view in the last
    // step has scrolled them away: Home brings row 0 back and selects it,
    // Space marks it.
    f.window.marks.clear();
    d.frames(2);
    d.key(SDL_SCANCODE_HOME, window());
    d.key(SDL_SCANCODE_SPACE, window());
    d.frames(2);
    marks_before_rescan = f.window.marks.size();
    methods.release = true;
    click_in_window(std::string(uicore::translate("Re-scan")));
    d.wait_until("the re-scan did not complete",
                 [&] { return f.last_result && !f.running && f.result_serial >= 2; }, std::chrono::seconds(120));
    recovery::rebuild_visible_rows(f.window.rows, f.last_result->items, f.window.hide_low_quality,
                                   f.window.merge_same_heap, f.result_serial);
    marks_after_rescan = f.window.marks.size();
    intact_mark_kept = !f.window.marks.empty() && f.window.marks.begin()->intact && f.window.rows.keys.size() > 1 &&
                       f.window.rows.keys[0] == *f.window.marks.begin() &&
                       f.window.marks.count(f.window.rows.keys[1]) == 0;
    // "Export CSV": the results with the one intact mark, through the fake
    // dialog; the status names the counts and the hash.
    d.dialogs().push_answer(csv);
    click_in_window(std::string(uicore::translate("Export CSV")));
    d.wait_until("the CSV was not written", [&] {
      return fs::exists(csv) && !f.export_job && app.state().status_text.text().starts_with("Recovery exported: ");
    }, std::chrono::seconds(60));
    export_status = app.state().status_text.text();
    for (const auto& a : d.dialogs().asked())
      if (a.starts_with("save:")) export_name = a;
    // DATA RECOVERY again names the last run. The window is moved off the
    // rail first, as a hand drags it, so the pointer reaches the main window.
    d.on_program_thread([&] {
      if (SDL_Window* w = window()) SDL_SetWindowPosition(w, 480, 80);
    });
    recovery_feature::testing::click_data_recovery(d, "DATA RECOVERY did not name the last run", [&] {
      return app.state().status_text.text().starts_with("Data recovery results from last run: ");
    });
    status_again = app.state().status_text.text();
    // The Findings hub's DATA RECOVERY card (Ctrl+D, then a click on it)
    // counts the carved items and opens the window (closed first by
    // clearing its flag).
    auto& ev = app.context().store();
    ev.recovery_window_open = false;
    d.frames(3);
    const auto& specs = app.registry().findings_cards();
    std::size_t idx = specs.size();
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].feature == "recovery") idx = i;
    if (idx == specs.size()) d.stop("no recovery card registered");
    const std::string hub_title = "Halvoren · Findings";
    d.chord_until(KMOD_LCTRL, SDL_SCANCODE_D, "Ctrl+D did not open the Findings hub",
                  [&] { return window_titled(d.host(), hub_title) || ev.recovery_window_open; }, 600, 30);
    const std::string card = "findings_card:" + std::to_string(idx) + ":0";
    d.click_spot_until(window_titled(d.host(), hub_title), [&] {
      if (window_titled(d.host(), hub_title)) {
        const auto cards = specs[idx].cards(app.state());
        if (!cards.empty()) card_value = cards.front().value;
      }
      return d.spot(card);
    }, "the findings card did not open the window", [&] {
      return !window_titled(d.host(), hub_title) && ev.recovery_window_open && window() != nullptr;
    });
    carved = f.last_result ? f.last_result->items.size() - recovery::diagnostic_count(*f.last_result) : 0;
    // An unreadable file opens the window and runs.
    d.open_file(unreadable);
    d.wait_until("the unreadable file did not run", [&] {
      return ev.path == unreadable && ev.recovery_window_open && f.last_result && f.path_text == unreadable.string() &&
             window();
    }, std::chrono::seconds(120));
    d.screenshot("recovery-unreadable", recovery_feature::kRecoveryWindowKey);
    d.frames(2);
    // A loose folder opened: DATA RECOVERY is disabled for it.
    d.open_folder(loose);
    d.wait_loose_read();
    d.wait_until("the folder is not the evidence",
                 [&] { return app.state().evidence_kind == shell::EvidenceKind::LooseFolder; });
    const std::string rail(uicore::translate("DATA RECOVERY"));
    d.wait_until("DATA RECOVERY is not drawn", [&] { return recovery_feature::testing::spot_in(d, rail, false).has_value(); });
    const ImVec2 p = *recovery_feature::testing::spot_in(d, rail, false);
    d.move_to(d.main_window(), static_cast<int>(p.x), static_cast<int>(p.y));
    d.frames(28);
    d.screenshot("recovery-loose-disabled");
    for (const auto& item : app.registry().rail(app.registry().rail_status(app.state())))
      if (item.spec->id == "data_recovery") {
        loose_disabled = !item.enabled;
        loose_hover = item.hover;
      }
    d.frames(2);
    d.wait_until("the recovery window stayed open", [&] { return !window(); });
  });
  EXPECT_EQ(code, 0);
  methods.release = true;
  EXPECT_FALSE(::testing::Test::HasFailure());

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
  const std::string title = "Halvoren · Data Recovery";
  std::vector<std::multiset<PeerRow>> ours(cases.size()), shown(cases.size());
  std::vector<std::string> run_status(cases.size());
  std::vector<bool> detail_opened(cases.size()), hide_before(cases.size()), hide_after(cases.size());
  std::vector<std::string> not_fitting;
  // The lowest row wholly in view, clicked: still wholly in view once its
  // details pane has opened below the table.
  std::vector<std::optional<std::size_t>> foot_row(cases.size());
  std::vector<bool> foot_in_view(cases.size());
  std::optional<std::size_t> current;  // the case whose run's first status is looked for
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "recovery-sample-stuck";
  d.each_frame = [&] {
    const auto& f = recovery_feature::testing::feature(d.app());
    if (current && run_status[*current].empty() && f.running) run_status[*current] = d.app().state().status_text.text();
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    auto& f = recovery_feature::testing::feature(app);
    auto window = [&] { return window_titled(d.host(), title); };
    auto row = [&](std::size_t k) { return d.item("recovery_row_" + std::to_string(k)); };
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const fs::path path = *samples / cases[n].file;
      const std::string shot = cases[n].shot.substr(0, cases[n].shot.size() - 4);
      // Opened with Ctrl+O.
      d.open_file(path);
      d.wait_until("did not open: " + cases[n].file, [&] {
        const auto& ev = app.context().store();
        return ev.path == path && !ev.index_rx &&
               (ev.state == browser::PstOpenState::StoreOpen || ev.state == browser::PstOpenState::ModernOstOpen) &&
               !ev.recovery_window_open && !f.last_result;
      }, std::chrono::seconds(300));
      // DATA RECOVERY clicked on the rail; the run ends in the review.
      current = n;
      recovery_feature::testing::click_data_recovery(d, "data recovery did not start: " + cases[n].file,
                                                     [&] { return window() && (f.running || f.last_result); });
      d.wait_until("the run did not end: " + cases[n].file, [&] { return window() && !f.running && f.last_result; },
                   std::chrono::seconds(300));
      current.reset();
      d.frame();
      d.on_program_thread([&] {
        SDL_SetWindowSize(window(), 1400, 900);
        SDL_SetWindowPosition(window(), 480, 80);  // off the rail, as a hand drags it
      });
      d.frames(12);
      for (const auto& it : d.items())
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
      d.screenshot(shot, recovery_feature::kRecoveryWindowKey);
      // A click on the first row opens its details, as on any store; the
      // hide switch then shows every fragment and back.
      d.wait_until("no rows: " + cases[n].file, [&] { return window() && !f.window.rows.visible.empty() && row(0); });
      d.click_spot(window(), d.centre(*row(0)));
      detail_opened[n] = d.wait_for([&] { return f.window.detail_item == f.window.rows.visible[0]; }, 30);
      hide_before[n] = f.window.hide_low_quality;
      d.screenshot("details-" + shot, recovery_feature::kRecoveryWindowKey);
      d.click(window(), "recovery_hide_switch");
      d.wait_for([&] { return f.window.hide_low_quality != hide_before[n]; }, 30);
      hide_after[n] = f.window.hide_low_quality;
      d.click(window(), "recovery_hide_switch");
      d.wait_until("the hide switch did not turn back: " + cases[n].file,
                   [&] { return f.window.hide_low_quality == hide_before[n]; });
      // The foot row's details keep it in view.
      d.wait_until("the details did not close: " + cases[n].file,
                   [&] { return window() && !f.window.rows.visible.empty() && !f.window.detail_item; });
      d.frame();
      for (const auto& it : d.items())
        if (it.id.starts_with("recovery_row_") && it.inside())
          foot_row[n] = std::max(foot_row[n].value_or(0), std::stoul(it.id.substr(13)));
      if (!foot_row[n]) continue;  // no row drawn: nothing to check
      d.wait_until("the foot row is not drawn", [&] { return row(*foot_row[n]) != nullptr; });
      d.click_spot(window(), d.centre(*row(*foot_row[n])));
      d.wait_until("the foot row's details did not open: " + cases[n].file,
                   [&] { return f.window.detail_item.has_value(); });
      // Frames after the click: the pane is open and the table shorter.
      d.frames(11);
      const auto* it = row(*foot_row[n]);
      foot_in_view[n] = it && it->inside() && f.window.detail_item == f.window.rows.visible[*foot_row[n]];
      d.screenshot("foot-" + shot, recovery_feature::kRecoveryWindowKey);
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(::testing::Test::HasFailure());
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

  const std::string title = "Halvoren · Data Recovery";
  const std::string said = "This file's structure could not be read. Recovering its messages from the raw bytes.";
  std::string error_text, status_text, key;
  std::optional<recovery::MethodRun> result;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "recovery-damaged-msg-stuck";
  // What the open route says of the cut copy, looked for after every frame.
  d.each_frame = [&] {
    main::HalvorenApp& app = d.app();
    const auto& ev = app.context().store();
    if (ev.path == cut && error_text.empty()) error_text = app.state().error_text;
    if (ev.path == cut && status_text != said) status_text = app.state().status_text.text();
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const auto& f = recovery_feature::testing::feature(app);
    // The cut copy opened with Ctrl+O runs recovery.
    d.open_file(cut);
    d.wait_until("the cut copy did not run recovery", [&] {
      const auto& ev = app.context().store();
      return ev.path == cut && ev.recovery_window_open && f.last_result && window_titled(d.host(), title) &&
             ev.source_sha256;
    }, std::chrono::seconds(120));
    key = *app.context().store().source_sha256;
    result = *f.last_result;
    d.screenshot("recovery-damaged-msg", recovery_feature::kRecoveryWindowKey);
  });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(::testing::Test::HasFailure());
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
