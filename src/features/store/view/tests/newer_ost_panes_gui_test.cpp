// A 4 KB-page OST sample whose message store node does not read (a scratch
// copy with one byte of that node's block flipped): the store reader
// refuses it, the newer layout's own reader opens it. Through the program's
// own input under Xvfb: opened with Ctrl+O, the system folders shown and
// hidden again, then shown for a walk of every folder the tree lists (each
// clicked, its messages opened row by row: a click, then Down), the
// Diagnostics window opened, a search from Find in Archive whose hit opens
// in these panes. What the panes showed is checked against pffexport's
// reading of the intact sample: each folder is one of its folders, its rows
// are that folder's items (subject, sender, delivery time) no more and no
// fewer, each opened message is one of them with the same attachment names,
// the search's hits and the opened hit are its items too; the counts
// against the recorded libpff tree, the custody log for the layout's own
// actions. The sample is unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/layout_faults.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/store/register.hpp"
#include "src/features/store/view/layout_diagnostics.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/feature_links/find_links.hpp"
#include "src/main/tests/pane_checks.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/modern_ost/tests/damaged_store_node.hpp"
#include "src/shell/window_keys.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

using namespace halvoren::main::testing;

// One message as a reader shows it.
struct NewerOstPeerRow {
  std::string subject, sender;
  std::int64_t delivered = 0;  // seconds since 1970, UTC
  std::vector<std::string> attachments;
  bool meeting = false;  // pffexport writes a meeting item without its attachments
};

std::int64_t filetime_seconds(std::int64_t ft) { return ft == 0 ? 0 : ft / 10000000 - 11644473600LL; }

// A folder in the export pffexport wrote: `names` from below the root, each
// one the name itself or, where pffexport wrote a character of it as "_"
// ("~MAPISP(Internal)" as "_MAPISP(Internal)"), that spelling. None when
// there is no such folder.
std::optional<fs::path> pffexport_dir(fs::path at, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (fs::is_directory(at / name)) {
      at /= name;
      continue;
    }
    std::optional<fs::path> found;
    for (const auto& e : fs::directory_iterator(at)) {
      const std::string leaf = e.path().filename().string();
      if (!e.is_directory() || leaf.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < leaf.size() && same; ++i) same = leaf[i] == name[i] || leaf[i] == '_';
      if (same) found = e.path();
    }
    if (!found) return std::nullopt;
    at = *found;
  }
  return at;
}

// pffexport's items of one folder of the intact sample ("Key:\t\tvalue"
// lines of the item's header file, its Attachments folder's "N_name" files).
std::vector<NewerOstPeerRow> pffexport_folder(const fs::path& folder) {
  std::vector<NewerOstPeerRow> out;
  if (!fs::is_directory(folder)) return out;
  static const std::regex item(R"(([A-Z][a-z]+)\d{5})");
  static const std::regex when(R"(([A-Z][a-z]{2}) (\d+), (\d{4}) (\d\d):(\d\d):(\d\d))");
  static const std::regex numbered(R"(^\d+_)");
  for (const auto& e : fs::directory_iterator(folder)) {
    std::smatch m;
    const std::string leaf = e.path().filename().string();
    if (!e.is_directory() || !std::regex_match(leaf, m, item)) continue;
    NewerOstPeerRow s;
    s.meeting = m[1] != "Message";
    fs::path meta = e.path() / (m[1].str() + ".txt");
    if (!fs::exists(meta)) meta = e.path() / "OutlookHeaders.txt";
    std::ifstream in(meta);
    std::string line;
    while (std::getline(in, line)) {
      const auto colon = line.find(":\t");
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon), value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of('\t'));
      if (key == "Subject" && s.subject.empty()) s.subject = value;
      if (key == "Sender name" && s.sender.empty()) s.sender = value;
      std::smatch t;
      if (key == "Delivery time" && std::regex_search(value, t, when)) {
        static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        std::tm tm{};
        tm.tm_mon = static_cast<int>(months.find(t[1].str()) / 3);
        tm.tm_mday = std::stoi(t[2]);
        tm.tm_year = std::stoi(t[3]) - 1900;
        tm.tm_hour = std::stoi(t[4]);
        tm.tm_min = std::stoi(t[5]);
        tm.tm_sec = std::stoi(t[6]);
        s.delivered = timegm(&tm);
      }
    }
    if (s.subject.empty()) s.subject = "(no subject)";
    if (fs::is_directory(e.path() / "Attachments"))
      for (const auto& a : fs::directory_iterator(e.path() / "Attachments"))
        s.attachments.push_back(std::regex_replace(a.path().filename().string(), numbered, ""));
    std::sort(s.attachments.begin(), s.attachments.end());
    out.push_back(std::move(s));
  }
  return out;
}

std::string describe(const NewerOstPeerRow& s) {
  std::string a;
  for (const auto& n : s.attachments) a += n + ";";
  return fmt::format("{} | {} | {} | {}", s.subject, s.sender, s.delivered, a);
}

// The message the reading pane shows.
NewerOstPeerRow shown_row(const reading_pane::OpenedMessage& m) {
  NewerOstPeerRow s{m.subject, m.sender_name, filetime_seconds(m.delivery_time), {}, false};
  for (const auto& a : m.attachments) s.attachments.push_back(a.display_name);
  std::sort(s.attachments.begin(), s.attachments.end());
  s.meeting = m.message_class.starts_with("IPM.Schedule.Meeting");
  return s;
}

bool same_row(const NewerOstPeerRow& a, const NewerOstPeerRow& b) {
  return a.subject == b.subject && a.sender == b.sender && a.delivered == b.delivered;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(NewerOstPanesGui, AFileOnlyTheNewerReaderOpensIsWalkedSearchedAndCounted) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const std::string rel = "ost/npm-pst-extractor/pstextractortest@outlook.com.ost";
  const fs::path sample = *samples / rel;
  const fs::path tree = *samples / "reference/pst-ost-folder-trees/ost__npm-pst-extractor__pstextractortest@outlook.com.ost.libpff-tree.txt";
  if (!fs::is_regular_file(sample) || !fs::is_regular_file(tree)) GTEST_SKIP() << "the 4 KB-page sample is not there";
  if (!fs::exists("/usr/bin/pffexport")) GTEST_SKIP() << "pffexport (pff-tools) is not installed";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(sample);
  const auto damaged = modern_ost::testing::damage_store_node(sample, env.dir());
  ASSERT_TRUE(damaged);
  const fs::path saved_dir = env.dir() / "saved";
  fs::create_directories(saved_dir);
  const fs::path export_dir = env.dir() / "hits";
  const std::string with_attachments = "text, jpg, pdf attachments";

  std::string status, error, export_status, export_outcome;
  std::map<std::string, bool> keys_landed;
  std::map<std::string, std::pair<bool, std::string>> rail;  // id: enabled, hover
  bool system_hidden_at_first = false, system_shown = false, ended = false;
  // By the folder's path below the root ("Root - Mailbox/IPM_SUBTREE/Inbox").
  std::map<std::string, std::vector<NewerOstPeerRow>> rows_of, opened_of;
  std::map<std::string, std::uint32_t> node_of;
  std::map<std::string, std::vector<std::string>> names_of;
  std::uint32_t inbox_node = 0;
  std::optional<modern_ost::ModernOstCounts> counts;
  std::size_t hits = 0;
  std::optional<std::uint32_t> hit_node;
  std::string hit_subject_opened;
  std::vector<std::string> hit_subjects;
  NewerOstPeerRow hit_opened;
  std::vector<std::string> not_fitting;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "newer-ost-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const browser::OpenEvidence& ev = app.context().store();
    store_views::StoreFeature& feature = *app.registry().find<store_views::StoreFeature>();
    auto& p = feature.newer;
    // Find in Archive through what it offers the others.
    feature_links::FindLinks& find = *app.registry().find<feature_links::FindLinks>();
    SDL_Window* main = d.main_window();

    d.open_file(damaged->path);
    d.wait_until("the newer layout's reader did not open the file", [&] {
      return ev.state == browser::PstOpenState::ModernOstOpen && ev.source_sha256 && d.drawn("modern_folder:Inbox");
    }, 3000);
    status = app.state().status_text.text();
    error = app.state().error_text;
    system_hidden_at_first = !d.drawn("modern_folder:IPM_SUBTREE");
    for (const auto& item : app.registry().rail(app.registry().rail_status(app.state())))
      rail[item.spec->id] = {item.enabled, item.hover};
    d.screenshot("newer-ost-opened");

    // A shortcut of a tool that reads through the store reader says why it
    // does nothing.
    d.chord(KMOD_LCTRL, SDL_SCANCODE_E);
    d.frames(4);
    export_status = app.state().status_text.text();

    // The system folders shown and hidden again.
    d.click_until(main, "system_folder_toggle", "the system folders were not shown",
                  [&] { return d.drawn("modern_folder:IPM_SUBTREE"); }, 3000, 40);
    system_shown = true;
    d.screenshot("newer-ost-system-folders");
    d.click_until(main, "system_folder_toggle", "the system folders were not hidden",
                  [&] { return !d.drawn("modern_folder:IPM_SUBTREE"); }, 3000, 40);

    // Every folder the tree lists, the system ones shown: each clicked
    // (brought into view first), its rows read, every row opened (the first
    // by a click, the rest by Down).
    d.click_until(main, "system_folder_toggle", "the system folders were not shown for the walk",
                  [&] { return d.drawn("modern_folder:IPM_SUBTREE"); }, 3000, 40);
    const std::vector<modern_ost::ModernOstFolder> folders = ev.modern_ost_folders;
    std::map<std::string, int> seen_names;
    std::vector<std::string> above;  // the names of the folders above the one walked
    for (const auto& f : folders) {
      above.resize(std::min<std::size_t>(above.size(), f.depth));
      above.push_back(f.name);
      // The tree's root is the file's root: the path starts below it.
      const std::vector<std::string> names(above.begin() + std::min<std::size_t>(1, above.size()), above.end());
      std::string folder;
      for (const auto& n : names) folder += (folder.empty() ? "" : "/") + n;
      if (folder.empty()) folder = "(root)";
      const std::string id = "modern_folder:" + f.name;
      const int nth = seen_names[f.name]++;  // the nth entry of that name
      int calls = 0;
      d.click_spot_until(main, [&]() -> std::optional<ImVec2> {
        int n = 0;
        for (const auto& i : d.items()) {
          if (i.id != id || n++ != nth) continue;
          // Its middle inside the list's visible part (the last entry may
          // reach a little past it with the list scrolled to its end).
          const ImVec2 at = halvoren::testing::WindowDriver::centre(i);
          if (at.y >= i.clip_min.y + 3 && at.y <= i.clip_max.y - 3) return at;
          if (calls++ % 10 == 0)
            d.wheel(main, static_cast<int>(std::lround((i.clip_min.x + i.clip_max.x) / 2 * d.zoom())),
                    static_cast<int>(std::lround((i.clip_min.y + i.clip_max.y) / 2 * d.zoom())),
                    at.y > i.clip_max.y - 3 ? -2 : 2);
          return std::nullopt;
        }
        return std::nullopt;
      }, "the folder " + folder + " was not opened", [&] { return p.selected_folder == f.node_id; }, 3000, 40);
      d.wait_until("the rows of " + folder + " were not read", [&] { return !p.rows_loading && !p.rows_job; }, 3000);
      node_of[folder] = f.node_id;
      names_of[folder] = names;
      if (folder == "Root - Mailbox/IPM_SUBTREE/Inbox") inbox_node = f.node_id;
      auto& rows = rows_of[folder];
      for (const auto& r : p.rows)
        rows.push_back({r.subject, r.sender, filetime_seconds(r.received), {}, false});
      auto& opened = opened_of[folder];
      for (std::size_t i = 0; i < p.rows.size(); ++i) {
        auto shown = [&] {
          return p.selected_message == p.rows[i].id && !p.message_job && p.viewer.message() &&
                 !p.viewer.hash_pending();
        };
        if (i == 0) {
          d.click_until(main, "modern_ost_msg_row:0", "the first row of " + folder + " was not opened", shown, 3000, 40);
        } else {
          for (int tries = 0; !shown(); ++tries) {
            if (tries == 60) d.stop("Down did not open row " + std::to_string(i) + " of " + folder);
            if (p.selected_message == p.rows[i - 1].id) d.key(SDL_SCANCODE_DOWN);
            d.wait_for(shown, 36);
          }
        }
        opened.push_back(shown_row(*p.viewer.message()));
        if (i == 0) d.screenshot(fmt::format("newer-ost-{}", f.name));
      }
    }
    d.click_until(main, "system_folder_toggle", "the system folders were not hidden after the walk",
                  [&] { return !d.drawn("modern_folder:IPM_SUBTREE"); }, 3000, 40);

    // Inbox again: Down from no row opens the first, End the last, Home
    // the first, Up on the first opens it once more.
    d.click_until(main, "modern_folder:Inbox", "the Inbox was not opened again", [&] {
      return inbox_node != 0 && p.selected_folder == inbox_node && !p.rows_loading && !p.rows_job && !p.rows.empty() &&
             !p.selected_message;
    }, 3000, 40);
    struct KeyStep {
      const char* name;
      SDL_Scancode key;
      bool last;  // the key lands on the last row, else the first
    };
    for (const KeyStep k : {KeyStep{"down from none", SDL_SCANCODE_DOWN, false}, KeyStep{"end", SDL_SCANCODE_END, true},
                            KeyStep{"home", SDL_SCANCODE_HOME, false},
                            KeyStep{"up on the first", SDL_SCANCODE_UP, false}}) {
      const std::uint64_t views_before = p.views_chosen;
      // The list takes the keys once it was clicked (its pane has the focus).
      d.frame();
      if (app.state().focused_pane != 1)
        if (const auto* header = d.item("modern_ost_list_header:10"))
          d.click_spot(main, ImVec2(header->min.x + 4, header->min.y + 4));
      d.frames(3);
      d.key(k.key);
      d.frames(3);
      d.wait_until(std::string("the key ") + k.name + " left a message loading",
                   [&] { return !p.rows.empty() && !p.message_job; }, 3000);
      const auto want = (k.last ? p.rows.back() : p.rows.front()).id;
      keys_landed[k.name] = p.selected_message == want && p.views_chosen == views_before + 1;
    }

    // Save all of a message with three attachments, into a folder the
    // dialog names: the attachments feature reads them through this file's
    // own source.
    d.click_spot_until(main, [&]() -> std::optional<ImVec2> {
      for (std::size_t i = 0; i < p.rows.size(); ++i)
        if (p.rows[i].subject == with_attachments) return d.spot(fmt::format("modern_ost_msg_row:{}", i));
      return std::nullopt;
    }, "the message with attachments was not opened", [&] {
      const auto* m = p.viewer.message();
      return p.selected_message && !p.message_job && m && m->subject == with_attachments;
    }, 3000, 40);
    d.click_until(main, "##tab1", "the Attachments tab did not open",
                  [&] { return p.pane.tab == reading_pane::MessageTab::Attachments; }, 3000, 40);
    d.frames(6);
    d.dialogs().push_answer(saved_dir);
    d.click_until(main, "Save all##attachments_save_all", "Save all did not ask where",
                  [&] { return d.dialogs().asked().size() >= 2; }, 3000, 40);
    d.wait_until("the three attachments were not saved", [&] {
      std::size_t files = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(saved_dir)) ++files;
      return files >= 3;
    }, 3000);
    d.frames(10);
    d.screenshot("newer-ost-attachments-saved");

    d.click_until(main, "modern_diagnostics_button", "the Diagnostics window did not open",
                  [&] { return feature.diagnostics.open; }, 3000, 40);
    d.wait_until("the Diagnostics counts were not computed", [&] { return feature.diagnostics.counts.has_value(); },
                 3000);
    d.frames(20);
    counts = feature.diagnostics.counts;
    d.screenshot("newer-ost-diagnostics", store_views::kLayoutDiagnosticsKey);

    // Find in Archive (Ctrl+Shift+F), its query field clicked, "attachment"
    // searched; a double click on the first hit opens it in these panes.
    const std::string find_title(uicore::translate("Halvoren · Find in Archive"));
    for (int tries = 0; !d.window_titled(find_title); ++tries) {
      if (tries == 60) d.stop("Ctrl+Shift+F did not open Find in Archive");
      d.chord(KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F);
      d.wait_for([&] { return d.window_titled(find_title) != nullptr; }, 36);
    }
    SDL_Window* w = d.window_titled(find_title);
    d.wait_until("the query field was not drawn", [&] { return find.spots().query.x != 0; }, 3000);
    d.click_spot(w, ImVec2(find.spots().query.x, find.spots().query.y));
    d.frames(8);
    d.type("attachment", w);
    d.frames(2);
    d.key(SDL_SCANCODE_RETURN, w);
    d.wait_until("the search did not end", [&] {
      const auto searched = find.searched();  // none while the search runs or its events wait
      return searched && searched->query == "attachment";
    }, 3000);
    hits = find.searched()->shown.size();
    hit_subjects = find.searched()->shown;
    d.screenshot("newer-ost-find", std::string(shell::kFindWindowKey));
    d.frames(5);
    auto hit_shown = [&] {
      const auto sel = find.selected_node();
      return sel && p.selected_message == *sel && !p.message_job && p.viewer.message();
    };
    for (int tries = 0; !hit_shown(); ++tries) {
      if (tries == 60) d.stop("the first hit was not opened");
      const auto rows = find.spots().rows;
      if (rows.empty()) {
        d.frame();
        continue;
      }
      d.double_click_at(w, static_cast<int>(rows[0].x), static_cast<int>(rows[0].y));
      d.wait_for(hit_shown, 34);
    }
    d.frames(5);
    hit_node = *find.selected_node();
    hit_subject_opened = p.viewer.message()->subject;
    hit_opened = shown_row(*p.viewer.message());
    d.screenshot("newer-ost-hit-opened");

    // The shown hits exported as EML files through the same source. A
    // menu takes a press where the pointer has rested: it moves there, two
    // frames, then the click.
    using Spot = feature_links::FindLinks::Spot;
    auto find_spot = [&](Spot feature_links::FindLinks::Spots::*which) {
      return [&, which]() -> std::optional<ImVec2> {
        const Spot sp = find.spots().*which;
        if (sp.x == 0 && sp.y == 0) return std::nullopt;
        d.move_to(w, static_cast<int>(sp.x), static_cast<int>(sp.y));
        d.frames(2);
        return ImVec2(sp.x, sp.y);
      };
    };
    d.click_spot_until(w, find_spot(&feature_links::FindLinks::Spots::export_menu), "the export menu did not open",
                       [&] { return find.spots().export_eml.x > 0; }, 3000, 40);
    d.dialogs().push_answer(export_dir);
    d.click_spot_until(w, find_spot(&feature_links::FindLinks::Spots::export_eml), "the hits were not exported", [&] {
      const auto e = find.exported();
      return e.running || e.folder.has_value();
    }, 3000, 40);
    d.wait_until("the export did not end", [&] {
      const auto e = find.exported();
      return !e.running && e.folder == export_dir;
    }, 3000);
    export_outcome = find.exported().status;

    // The three panes with a message open fit the window at 1400 x 900 in
    // every language; German, Russian and Japanese saved.
    d.on_program_thread([&] { SDL_SetWindowSize(main, 1400, 900); });
    auto counted = [](const ui::RecordedItem& it) {
      return (it.id.starts_with("modern_") && !it.id.starts_with("modern_ost_pane:")) || it.id == "system_folder_toggle";
    };
    auto scrolls_down = [](const ui::RecordedItem& it) {
      return it.window.find("modern_ost_folder_list") != std::string::npos ||
             it.window.find("modern_ost_message_rows") != std::string::npos;
    };
    d.each_language([&](const std::string& code) {
      const std::string where = "panes " + code + ": ";
      int width = 0, height = 0;
      d.on_program_thread([&] { SDL_GetWindowSize(main, &width, &height); });
      if (width != 1400 || height != 900) not_fitting.push_back(where + "window not at 1400 x 900");
      const auto found = ui::testing::layout_faults(d.items(), where, counted, scrolls_down);
      not_fitting.insert(not_fitting.end(), found.faults.begin(), found.faults.end());
      if (found.shown < 4) not_fitting.push_back(where + "controls not drawn");
      if (code == "de" || code == "ru" || code == "ja") d.screenshot("newer-ost-panes-panes-" + code);
    }, 10);
    d.frames(6);
    ended = true;
  }, 60000);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(ended);

  // The store reader's reason stays on screen; the status names the road.
  EXPECT_FALSE(error.empty());
  EXPECT_NE(status.find("The store reader could not read it; the panes show what the newer layout's own reader reads."),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find("Data Recovery"), std::string::npos) << status;
  EXPECT_TRUE(system_hidden_at_first);
  for (const char* k : {"down from none", "end", "home", "up on the first"})
    EXPECT_TRUE(keys_landed[k]) << "the key " << k << " did not open its row once";
  {
    std::set<std::string> kinds;
    for (const auto& f : not_fitting)
      if (kinds.size() < 12) kinds.insert(f.substr(0, 140));
    std::string listed;
    for (const auto& k : kinds) listed += "\n  " + k;
    EXPECT_TRUE(not_fitting.empty()) << not_fitting.size() << " faults:" << listed;
  }
  // The tools that read through the store reader are drawn disabled with
  // the reason; the search and the recovery from raw bytes read this file.
  const std::string reason(uicore::translate(shell::kNewerOstOnlyReason));
  for (const char* id : {"export", "report", "scan_threats", "extract_attachments", "media", "marked", "sensitive_scan",
                         "timeline", "comm_map", "calendar", "cross_search"}) {
    ASSERT_TRUE(rail.contains(id)) << id;
    EXPECT_FALSE(rail[id].first) << id;
    EXPECT_EQ(rail[id].second, reason) << id;
  }
  for (const char* id : {"find_in_archive", "data_recovery", "open_file", "about"}) {
    ASSERT_TRUE(rail.contains(id)) << id;
    EXPECT_TRUE(rail[id].first) << id;
  }
  EXPECT_EQ(export_status, reason);
  EXPECT_TRUE(system_shown);

  // Each walked folder: its rows and opened messages are pffexport's items
  // of the intact sample's folder of that path, no more and no fewer.
  halvoren::testing::TempDir peer;
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/pffexport";
  spec.args = {"-q", "-m", "items", "-t", (peer.path() / "out").string(), sample.string()};
  spec.timeout = std::chrono::minutes(2);
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run && run->success());
  const fs::path peer_root = peer.path() / "out.export";
  std::size_t compared = 0, rows_compared = 0;
  std::set<fs::path> peer_dirs_walked;
  for (const auto& [folder, rows] : rows_of) {
    SCOPED_TRACE(folder);
    const auto dir = pffexport_dir(peer_root, names_of[folder]);
    EXPECT_TRUE(dir) << "a folder pffexport does not read in the intact sample";
    if (!dir) continue;
    peer_dirs_walked.insert(*dir);
    const auto all_theirs = pffexport_folder(*dir);
    // The rows: the folder's items, no more and no fewer.
    EXPECT_EQ(rows.size(), all_theirs.size());
    auto theirs = all_theirs;
    for (const NewerOstPeerRow& r : rows) {
      auto it = std::find_if(theirs.begin(), theirs.end(), [&](const NewerOstPeerRow& t) { return same_row(t, r); });
      EXPECT_NE(it, theirs.end()) << "a row not in pffexport's reading: " << describe(r);
      if (it != theirs.end()) theirs.erase(it);
      ++rows_compared;
    }
    for (const auto& t : theirs) ADD_FAILURE() << "an item of pffexport's reading the list does not show: " << describe(t);
    // The opened messages: each its row, and one of the folder's items with
    // the same attachment names.
    const auto& opened = opened_of[folder];
    EXPECT_EQ(opened.size(), rows.size());
    theirs = all_theirs;
    for (std::size_t i = 0; i < opened.size() && i < rows.size(); ++i) {
      const NewerOstPeerRow& o = opened[i];
      EXPECT_EQ(rows[i].subject, o.subject) << "the row and the opened message";
      EXPECT_EQ(rows[i].sender, o.sender) << "the row and the opened message: " << o.subject;
      EXPECT_EQ(rows[i].delivered, o.delivered) << o.subject;
      auto it = std::find_if(theirs.begin(), theirs.end(), [&](const NewerOstPeerRow& t) {
        return same_row(t, o) && (o.meeting || t.attachments == o.attachments);
      });
      EXPECT_NE(it, theirs.end()) << "an opened message not in pffexport's reading: " << describe(o);
      if (it != theirs.end()) theirs.erase(it);
      ++compared;
    }
  }
  // Every folder of pffexport's reading that holds items is one the tree
  // listed.
  for (const auto& e : fs::recursive_directory_iterator(peer_root))
    if (e.is_directory() && !peer_dirs_walked.contains(e.path()) && !pffexport_folder(e.path()).empty() &&
        !std::regex_match(e.path().filename().string(), std::regex(R"([A-Z][a-z]+\d{5})")))
      ADD_FAILURE() << "a folder of pffexport's reading with items the tree does not list: " << e.path();
  EXPECT_EQ(rows_of.size(), node_of.size());
  EXPECT_GE(rows_of.size(), 50u) << "every folder of the tree walked";
  EXPECT_GE(rows_compared, 183u);
  std::cout << "folders walked " << rows_of.size() << ", rows compared " << rows_compared << ", messages opened "
            << compared << "\n";
  EXPECT_GE(compared, 13u);
  EXPECT_EQ(compared, rows_compared) << "every row opened";
  // The saved attachments are pffexport's, byte for byte.
  {
    std::map<std::string, std::string> ours, theirs;
    for (const auto& e : fs::directory_iterator(saved_dir))
      ours[e.path().filename().string()] = halvoren::testing::sha256_hex_of_file(e.path());
    for (const auto& item : fs::directory_iterator(peer.path() / "out.export/Root - Mailbox/IPM_SUBTREE/Inbox")) {
      const fs::path a = item.path() / "Attachments";
      if (!fs::is_directory(a)) continue;
      std::ifstream head(item.path() / "OutlookHeaders.txt");
      const std::string text((std::istreambuf_iterator<char>(head)), {});
      if (text.find("\t" + with_attachments + "\n") == std::string::npos) continue;
      for (const auto& f : fs::directory_iterator(a))
        theirs[std::regex_replace(f.path().filename().string(), std::regex(R"(^\d+_)"), "")] =
            halvoren::testing::sha256_hex_of_file(f.path());
    }
    EXPECT_EQ(theirs.size(), 3u);
    EXPECT_EQ(ours, theirs);
  }

  // The counts: every contents-table row the recorded libpff tree counts
  // (the damage took nothing of folders or messages: the store node holds
  // neither), no page skipped.
  ASSERT_TRUE(counts);
  std::uint64_t tree_rows = 0;
  {
    std::ifstream in(tree);
    std::string line;
    static const std::regex msgs("\\t(\\d+) msgs\\t");
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, msgs)) tree_rows += std::stoull(m[1]);
  }
  EXPECT_EQ(counts->contents_rows, tree_rows);
  // libpff's counts of the intact sample (the peer counts table): its items
  // are the messages every folder lists, its orphans none; the status line
  // names the tree's folders (the root one among them) and those messages.
  std::map<std::string, std::string> peer_counts;
  {
    std::ifstream in(*samples / "reference/pst-ost-peer-counts.tsv");
    std::string header, line;
    std::getline(in, header);
    while (std::getline(in, line)) {
      if (!line.starts_with(rel + "\t")) continue;
      std::istringstream h(header), v(line);
      std::string k, x;
      while (std::getline(h, k, '\t') && std::getline(v, x, '\t')) peer_counts[k] = x;
    }
  }
  ASSERT_TRUE(peer_counts.contains("libpff_items"));
  EXPECT_EQ(counts->distinct_message_ids, std::stoull(peer_counts["libpff_items"]));
  EXPECT_EQ(counts->normal_messages, std::stoull(peer_counts["libpff_items"]));
  EXPECT_EQ(counts->orphan_message_ids.size(), std::stoull(peer_counts["libpff_orphans"]));
  std::size_t tree_folders = 0;
  {
    std::ifstream in(tree);
    for (std::string line; std::getline(in, line);) tree_folders += !line.empty();
  }
  EXPECT_NE(status.find(fmt::format("{} folder(s), {} message(s)", tree_folders, peer_counts["libpff_items"])),
            std::string::npos)
      << status;
  EXPECT_EQ(counts->pages_skipped, 0u);
  EXPECT_EQ(counts->file_size, fs::file_size(damaged->path));

  // The search found the word, and its hit opened in these panes.
  EXPECT_GT(hits, 0u);
  ASSERT_TRUE(hit_node);
  EXPECT_FALSE(hit_subject_opened.empty());
  // Each exported file is a message Python's email reads, one per hit,
  // each subject one of pffexport's items of the intact sample.
  EXPECT_EQ(export_outcome.find("not exported"), std::string::npos) << export_outcome;
  {
    std::set<std::string> peer_subjects;
    std::vector<NewerOstPeerRow> peer_items;
    for (const auto& e : fs::recursive_directory_iterator(peer.path() / "out.export"))
      if (e.is_directory())
        for (auto& item : pffexport_folder(e.path())) {
          peer_subjects.insert(item.subject);
          peer_items.push_back(std::move(item));
        }
    // The shown hits and the opened one are items of the intact sample;
    // every item whose subject holds the word is among the hits.
    for (const auto& h : hit_subjects) EXPECT_TRUE(peer_subjects.contains(h)) << "a hit not in pffexport's reading: " << h;
    EXPECT_TRUE(std::any_of(peer_items.begin(), peer_items.end(), [&](const NewerOstPeerRow& t) {
      return same_row(t, hit_opened) && (hit_opened.meeting || t.attachments == hit_opened.attachments);
    })) << "the opened hit is not in pffexport's reading: " << describe(hit_opened);
    for (const auto& t : peer_items) {
      std::string lower = t.subject;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.find("attachment") != std::string::npos)
        EXPECT_NE(std::find(hit_subjects.begin(), hit_subjects.end(), t.subject), hit_subjects.end())
            << "an item of pffexport's reading whose subject holds the word is not a hit: " << t.subject;
    }
    auto subjects = run_text("/usr/bin/python3",
                             {"-c",
                              "import sys, os, email, email.policy\n"
                              "for f in sorted(os.listdir(sys.argv[1])):\n"
                              "  if f.endswith('.eml'):\n"
                              "    m = email.message_from_binary_file(open(os.path.join(sys.argv[1], f), 'rb'), "
                              "policy=email.policy.default)\n"
                              "    print(str(m['Subject'] or '').replace('\\n', ' '))",
                              export_dir.string()});
    ASSERT_TRUE(subjects);
    std::size_t files = 0;
    std::istringstream lines(*subjects);
    for (std::string line; std::getline(lines, line); ++files)
      EXPECT_TRUE(peer_subjects.contains(line)) << "exported subject not in pffexport's reading: " << line;
    EXPECT_EQ(files, hits);
  }

  // Custody: a folder view per walked folder with its row count, a message
  // view per opened message (eight upper-case hexadecimal digits).
  const std::string log = custody_text(env.dir() / "roaming");
  for (const auto& [folder, node] : node_of) {
    EXPECT_NE(log.find(fmt::format("OPEN_FOLDER_MODERN_OST"), 0), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, std::regex(fmt::format("OPEN_FOLDER_MODERN_OST[^\\n]*nid=0x{:08X}[^\\n]*messages={}",
                                                             node, rows_of[folder].size()))))
        << folder;
  }
  EXPECT_GE(count_of(log, "VIEW_MESSAGE_MODERN_OST"), compared + 1);
  EXPECT_TRUE(std::regex_search(log, std::regex("VIEW_MESSAGE_MODERN_OST[^\\n]*nid=0x[0-9A-F]{8}")));
  EXPECT_EQ(count_of(log, "SAVE_ATTACHMENT") - count_of(log, "SAVE_ATTACHMENT_FAILED"), 3u)
      << "one custody line per saved attachment";
  EXPECT_TRUE(std::regex_search(log, std::regex(fmt::format("VIEW_MESSAGE_MODERN_OST[^\\n]*nid=0x{:08X}", *hit_node))));
  snap.expect_unchanged();
}
