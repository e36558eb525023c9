// A 4 KB-page OST sample whose message store node does not read (a scratch
// copy with one byte of that node's block flipped): the store reader
// refuses it, the newer layout's own reader opens it. Through the program's
// own input under Xvfb: opened with Ctrl+O, the system folders shown and
// hidden again, three folders walked row by row (a click, then Down), the
// Diagnostics window opened, a search from Find in Archive whose hit opens
// in these panes. What the panes showed is checked against pffexport's
// reading of the intact sample (subject, sender, delivery time, attachment
// names of every message of the walked folders), the counts against the
// recorded libpff tree, the custody log for the layout's own actions. The
// sample is unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/file_dialogs.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/store/register.hpp"
#include "src/features/store/view/layout_diagnostics.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/main/tests/find_window_steps.hpp"
#include "src/main/tests/language_fit.hpp"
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

std::int64_t filetime_seconds(std::int64_t ft) { return ft / 10000000 - 11644473600LL; }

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
  const fs::path shots = halvoren::testing::artifacts_dir();
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  owned->push_answer(damaged->path);
  const fs::path saved_dir = env.dir() / "saved";
  fs::create_directories(saved_dir);
  owned->push_answer(saved_dir);
  const fs::path export_dir = env.dir() / "hits";
  owned->push_answer(export_dir);

  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  auto feature = [](main::HalvorenApp& app) -> store_views::StoreFeature& {
    return *app.registry().find<store_views::StoreFeature>();
  };
  // Find in Archive through what it offers the others.
  auto find = [](main::HalvorenApp& app) -> feature_links::FindLinks& { return find_links(app); };
  auto has = [&](const std::string& id) { return store_views::testing::recorded_spot(items, id) != nullptr; };
  auto click = [&](ui::GuiHost& host, const std::string& id, int wait) {
    store_views::testing::click_recorded(host.main_window(), store_views::testing::recorded_spot(items, id), wait, 40);
  };

  std::string status, error, export_status, export_outcome;
  std::map<std::string, bool> keys_landed;
  std::uint64_t views_before_key = 0;
  std::map<std::string, std::pair<bool, std::string>> rail;  // id: enabled, hover
  bool system_hidden_at_first = false, system_shown = false;
  std::map<std::string, std::vector<NewerOstPeerRow>> rows_of, opened_of;
  std::map<std::string, std::uint32_t> node_of;
  std::optional<modern_ost::ModernOstCounts> counts;
  std::size_t hits = 0;
  std::optional<std::uint32_t> hit_node;
  std::string hit_subject_opened;

  store_views::testing::WindowSteps steps;
  steps.emplace_back("opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (wait % 60 == 2) ui::testing::press_ctrl_o(host, true);
    if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
    const auto& ev = app.context().store();
    if (ev.state != browser::PstOpenState::ModernOstOpen || !ev.source_sha256 || !has("modern_folder:Inbox"))
      return false;
    status = app.state().status_text.text();
    error = app.state().error_text;
    system_hidden_at_first = !has("modern_folder:IPM_SUBTREE");
    for (const auto& item : app.registry().rail(app.registry().rail_status(app.state())))
      rail[item.spec->id] = {item.enabled, item.hover};
    host.save_screenshot(shots / "newer-ost-opened.png");
    return true;
  });
  // A shortcut of a tool that reads through the store reader says why it
  // does nothing.
  steps.emplace_back("export shortcut", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (wait == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_E, true);
    if (wait == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_E, false);
    if (wait < 8) return false;
    export_status = app.state().status_text.text();
    return true;
  });
  steps.emplace_back("system shown", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
    if (has("modern_folder:IPM_SUBTREE")) {
      system_shown = true;
      host.save_screenshot(shots / "newer-ost-system-folders.png");
      return true;
    }
    click(host, "system_folder_toggle", wait);
    return false;
  });
  steps.emplace_back("system hidden", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
    if (!has("modern_folder:IPM_SUBTREE")) return true;
    click(host, "system_folder_toggle", wait);
    return false;
  });
  for (const std::string folder : {"Inbox", "Sent Items", "Deleted Items"}) {
    steps.emplace_back("folder " + folder, [&, folder](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      const auto& ev = app.context().store();
      const auto& p = feature(app).newer;
      std::optional<std::uint32_t> node;
      for (const auto& f : ev.modern_ost_folders)
        if (f.name == folder) node = f.node_id;
      if (!node) return false;
      if (p.selected_folder == node && !p.rows_loading && !p.rows_job) {
        node_of[folder] = *node;
        for (const auto& r : p.rows)
          rows_of[folder].push_back({r.subject, r.sender, filetime_seconds(r.received), {}, false});
        return true;
      }
      if (p.selected_folder != node) click(host, "modern_folder:" + folder, wait);
      return false;
    });
    // Every row opened: the first by a click, the rest by Down.
    steps.emplace_back("messages of " + folder, [&, folder](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      auto& p = feature(app).newer;
      const std::size_t want = p.rows.size();
      auto& opened = opened_of[folder];
      if (opened.size() == want) return true;
      const std::size_t i = opened.size();
      const auto* m = p.viewer.message();
      if (p.selected_message == p.rows[i].id && !p.message_job && m && !p.viewer.hash_pending()) {
        NewerOstPeerRow s{m->subject, m->sender_name, filetime_seconds(m->delivery_time), {}, false};
        for (const auto& a : m->attachments) s.attachments.push_back(a.display_name);
        std::sort(s.attachments.begin(), s.attachments.end());
        s.meeting = m->message_class.starts_with("IPM.Schedule.Meeting");
        opened.push_back(std::move(s));
        if (i == 0) host.save_screenshot(shots / fmt::format("newer-ost-{}.png", folder));
        return false;
      }
      if (i == 0) {
        click(host, "modern_ost_msg_row:0", wait);
      } else if (p.selected_message == p.rows[i - 1].id && wait % 40 == 5) {
        ui::testing::key_in(host.main_window(), SDL_SCANCODE_DOWN, true);
      } else if (wait % 40 == 7) {
        ui::testing::key_in(host.main_window(), SDL_SCANCODE_DOWN, false);
      }
      return false;
    });
  }
  // Inbox again: End opens the last row, Home the first, Up on the first
  // opens it once more.
  steps.emplace_back("inbox again", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    const auto& p = feature(app).newer;
    if (p.selected_folder == node_of["Inbox"] && !p.rows_loading && !p.rows_job && !p.rows.empty() &&
        !p.selected_message)
      return true;
    click(host, "modern_folder:Inbox", wait);
    return false;
  });
  struct KeyStep {
    const char* name;
    SDL_Scancode key;
    bool last;  // the key lands on the last row, else the first
  };
  for (const KeyStep k : {KeyStep{"down from none", SDL_SCANCODE_DOWN, false}, KeyStep{"end", SDL_SCANCODE_END, true},
                          KeyStep{"home", SDL_SCANCODE_HOME, false}, KeyStep{"up on the first", SDL_SCANCODE_UP, false}}) {
    steps.emplace_back(std::string("key ") + k.name, [&, k](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      auto& p = feature(app).newer;
      if (wait == 1) views_before_key = p.views_chosen;
      // The list takes the keys once it was clicked (its pane has the focus).
      if (wait == 2 && app.state().focused_pane != 1) {
        if (const auto* spot = store_views::testing::recorded_spot(items, "modern_ost_list_header:10"))
          ui::testing::mouse_button(host.main_window(), static_cast<int>(spot->min.x + 4),
                                    static_cast<int>(spot->min.y + 4), true);
      }
      if (wait == 4) {
        if (const auto* spot = store_views::testing::recorded_spot(items, "modern_ost_list_header:10"))
          ui::testing::mouse_button(host.main_window(), static_cast<int>(spot->min.x + 4),
                                    static_cast<int>(spot->min.y + 4), false);
      }
      if (wait == 8) ui::testing::key_in(host.main_window(), k.key, true);
      if (wait == 10) ui::testing::key_in(host.main_window(), k.key, false);
      if (wait < 14 || p.rows.empty() || p.message_job) return false;
      const auto want = (k.last ? p.rows.back() : p.rows.front()).id;
      keys_landed[k.name] = p.selected_message == want && p.views_chosen == views_before_key + 1;
      return true;
    });
  }
  // Save all of a message with three attachments, into a folder the fake
  // dialog names: the attachments feature reads them through this file's
  // own source.
  const std::string with_attachments = "text, jpg, pdf attachments";
  auto click_suffix = [&](ui::GuiHost& host, const std::string& id, int wait) {
    if (auto c = centre_of(items, id)) click_every_40(host.main_window(), c->x, c->y, wait, 3);
  };
  steps.emplace_back("attachment message", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    auto& p = feature(app).newer;
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
      if (p.rows[i].subject != with_attachments) continue;
      const auto* m = p.viewer.message();
      if (p.selected_message == p.rows[i].id && !p.message_job && m && m->subject == with_attachments) return true;
      click(host, fmt::format("modern_ost_msg_row:{}", i), wait);
    }
    return false;
  });
  steps.emplace_back("attachments tab", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (feature(app).newer.pane.tab == reading_pane::MessageTab::Attachments && wait > 6) return true;
    click_suffix(host, "##tab1", wait);
    return false;
  });
  steps.emplace_back("saved all", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
    std::size_t files = 0;
    if (fs::is_directory(saved_dir))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(saved_dir)) ++files;
    if (files >= 3 && wait % 40 == 39) {
      host.save_screenshot(shots / "newer-ost-attachments-saved.png");
      return true;
    }
    if (dialogs->asked().size() < 2) click_suffix(host, "Save all##attachments_save_all", wait);
    return false;
  });
  steps.emplace_back("diagnostics", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    const auto& d = feature(app).diagnostics;
    if (d.counts && wait > 20) {
      counts = d.counts;
      host.save_screenshot(shots / "newer-ost-diagnostics.png", store_views::kLayoutDiagnosticsKey);
      return true;
    }
    if (!d.open) click(host, "modern_diagnostics_button", wait);
    return false;
  });
  const std::string find_title = std::string(uicore::translate("Halvoren · Find in Archive"));
  auto find_win = [find_title](ui::GuiHost& host) { return ui::testing::child_titled(host, find_title); };
  steps.emplace_back("find window", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = find_win(host);
    if (!w && wait % 40 == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F, true);
    if (!w && wait % 40 == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_F, false);
    const auto q = find(app).spots().query;
    if (!w || q.x == 0) return false;
    if (wait % 40 == 10) ui::testing::mouse_button(w, static_cast<int>(q.x), static_cast<int>(q.y), true);
    if (wait % 40 == 12) ui::testing::mouse_button(w, static_cast<int>(q.x), static_cast<int>(q.y), false);
    return wait % 40 == 20;
  });
  steps.emplace_back("searched", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = find_win(host);
    if (!w) return false;
    if (wait == 2) ui::testing::text_in(w, "attachment");
    if (wait == 5) ui::testing::chord_in(w, KMOD_NONE, SDL_SCANCODE_RETURN, true);
    if (wait == 7) ui::testing::chord_in(w, KMOD_NONE, SDL_SCANCODE_RETURN, false);
    const auto s = find(app).searched();  // none while the search runs or its events wait
    if (wait <= 7 || !s || s->query != "attachment") return false;
    hits = s->shown.size();
    host.save_screenshot(shots / "newer-ost-find.png", std::string(shell::kFindWindowKey));
    return wait > 12;
  });
  steps.emplace_back("hit opened", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    SDL_Window* w = find_win(host);
    const auto spots = find(app).spots();
    auto& p = feature(app).newer;
    const auto sel = find(app).selected_node();
    if (sel && p.selected_message == *sel && !p.message_job && p.viewer.message() && wait % 40 > 30) {
      hit_node = *sel;
      hit_subject_opened = p.viewer.message()->subject;
      host.save_screenshot(shots / "newer-ost-hit-opened.png");
      return true;
    }
    if (!w || spots.rows.empty()) return false;
    const int x = static_cast<int>(spots.rows[0].x), y = static_cast<int>(spots.rows[0].y);
    if (wait % 40 == 1) ui::testing::mouse_move(w, x, y);
    if (wait % 40 == 3) ui::testing::mouse_button(w, x, y, true, SDL_BUTTON_LEFT, 2);
    if (wait % 40 == 5) ui::testing::mouse_button(w, x, y, false, SDL_BUTTON_LEFT, 2);
    return false;
  });

  // The shown hits exported as EML files through the same source.
  using Spot = feature_links::FindLinks::Spot;
  auto click_find_until = [&](std::string name, std::function<Spot(const feature_links::FindLinks::Spots&)> where,
                              std::function<bool(main::HalvorenApp&)> done_when) {
    steps.emplace_back(std::move(name), [&, where, done_when](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
      if (done_when(app)) return true;
      SDL_Window* w = find_win(host);
      const Spot sp = where(find(app).spots());
      if (!w || (sp.x == 0 && sp.y == 0)) return false;
      const int x = static_cast<int>(sp.x), y = static_cast<int>(sp.y), k = wait % 40;
      if (k == 1) ui::testing::mouse_move(w, x, y);
      if (k == 4) ui::testing::mouse_button(w, x, y, true);
      if (k == 6) ui::testing::mouse_button(w, x, y, false);
      return false;
    });
  };
  click_find_until("export menu", [](const auto& sp) { return sp.export_menu; },
                   [&](main::HalvorenApp& app) { return find(app).spots().export_eml.x > 0; });
  click_find_until("export shown", [](const auto& sp) { return sp.export_eml; },
                   [&](main::HalvorenApp& app) {
                     const auto e = find(app).exported();
                     return e.running || e.folder.has_value();
                   });
  steps.emplace_back("exported", [&](ui::GuiHost&, main::HalvorenApp& app, int) {
    const auto e = find(app).exported();
    if (e.running || e.folder != export_dir) return false;
    export_outcome = e.status;
    return true;
  });

  // The three panes with a message open fit the window in every language.
  std::vector<std::string> not_fitting;
  store_views::testing::LanguageFit fit;
  fit.window = [](ui::GuiHost& host) { return host.main_window(); };
  fit.shots = shots;
  fit.shot_stem = "newer-ost-panes";
  fit.counted = [](const ui::RecordedItem& it) {
    return (it.id.starts_with("modern_") && !it.id.starts_with("modern_ost_pane:")) || it.id == "system_folder_toggle";
  };
  fit.scrolls_down = [](const ui::RecordedItem& it) {
    return it.window.find("modern_ost_folder_list") != std::string::npos ||
           it.window.find("modern_ost_message_rows") != std::string::npos;
  };
  steps.emplace_back("every language",
                     [step = store_views::testing::fits_in_every_language(fit, "panes", not_fitting), &items](
                         ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       const bool done = step(host, app, wait);
                       if (done) ui::set_item_record(&items);
                       return done;
                     });

  const auto [done, code] = store_views::testing::run_window_steps(
      steps,
      [&](ui::GuiHost&, main::HalvorenApp& app) {
        if (owned) app.set_file_dialogs(std::move(owned));
        items.clear();
      },
      shots / "newer-ost-stuck.png", 3000);
  ui::set_item_record(nullptr);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(done.size(), steps.size()) << "stopped after " << (done.empty() ? "nothing" : done.back());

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
  // of the intact sample's folder, no more and no fewer.
  halvoren::testing::TempDir peer;
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/pffexport";
  spec.args = {"-q", "-m", "items", "-t", (peer.path() / "out").string(), sample.string()};
  spec.timeout = std::chrono::minutes(2);
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run && run->success());
  std::size_t compared = 0;
  for (const auto& [folder, opened] : opened_of) {
    SCOPED_TRACE(folder);
    auto theirs = pffexport_folder(peer.path() / "out.export/Root - Mailbox/IPM_SUBTREE" / folder);
    ASSERT_EQ(opened.size(), theirs.size());
    ASSERT_EQ(rows_of[folder].size(), theirs.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
      const NewerOstPeerRow& o = opened[i];
      EXPECT_EQ(rows_of[folder][i].subject, o.subject) << "the row and the opened message";
      EXPECT_EQ(rows_of[folder][i].sender, o.sender) << "the row and the opened message: " << o.subject;
      EXPECT_EQ(rows_of[folder][i].delivered, o.delivered) << o.subject;
      auto it = std::find_if(theirs.begin(), theirs.end(), [&](const NewerOstPeerRow& t) {
        return t.subject == o.subject && t.sender == o.sender && t.delivered == o.delivered &&
               (o.meeting || t.attachments == o.attachments);
      });
      ASSERT_NE(it, theirs.end()) << "not in pffexport's reading: " << describe(o);
      theirs.erase(it);
      ++compared;
    }
  }
  EXPECT_GE(compared, 13u);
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
    for (const auto& e : fs::recursive_directory_iterator(peer.path() / "out.export"))
      if (e.is_directory())
        for (const auto& item : pffexport_folder(e.path())) peer_subjects.insert(item.subject);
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
