// The store panes and the reading pane on a real OST of the 4 KB page
// layout, reached through the program's own input under Xvfb: OPEN FILE,
// the caption of the layout with "Diagnostics…" (its window of counts,
// computed once and equal to an independent reader's), the group of
// system folders opened, a folder and a message by mouse, Down and End,
// Message actions > Save as email file (.eml) (the file's sha256sum is the
// pane's SHA-256 and Python's email reads it), the Attachments tab, Detach
// and the OS close of the detached window. The custody log holds the
// and the OS close of the detached window. The custody log holds the
// layout's own actions; the sample is unchanged.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/features/store/register.hpp"
#include "src/features/store/view/layout_diagnostics.hpp"
#include "src/main/tests/pane_checks.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

using namespace halvoren::main::testing;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The number in the reference tree's line for a folder ("  Inbox\t10 msgs\t22 atts").
std::optional<int> reference_count(const fs::path& tree, const std::string& folder) {
  std::ifstream in(tree);
  std::string line;
  const std::regex re("^\\s*" + folder + "\\t(\\d+) msgs\\t");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, re)) return std::stoi(m[1]);
  return std::nullopt;
}

// An independent reader's walk of a store (pypff, libpff's Python
// binding): the folder hierarchy from the root, each folder's messages and
// their attachments, and the items libpff finds outside the hierarchy.
// One "name value" line per count.
constexpr const char* kPffWalk = R"(import sys, pypff
f = pypff.file()
f.open(sys.argv[1])
c = dict(normal_folders=0, search_folders=0, contents_rows=0, attachments=0)
ids = set()
def walk(folder):
    c['search_folders' if folder.identifier & 0x1F == 0x03 else 'normal_folders'] += 1
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        c['contents_rows'] += 1
        if m.identifier not in ids:
            ids.add(m.identifier)
            c['attachments'] += m.number_of_attachments
    for i in range(folder.number_of_sub_folders):
        walk(folder.get_sub_folder(i))
walk(f.get_root_folder())
c['file_size'] = f.size
c['distinct_message_ids'] = len(ids)
c['orphans'] = f.number_of_orphan_items
c['normal_messages'] = len(ids) + f.number_of_orphan_items
for k, v in c.items():
    print(k, v)
)";

std::map<std::string, std::uint64_t> name_values(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(text);
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value) out[name] = value;
  return out;
}

// The number a row of the Diagnostics window showed ("count:{label}={n}").
std::optional<std::uint64_t> shown_count(const std::set<std::string>& drawn, const std::string& label) {
  const std::string prefix = "count:" + label + "=";
  for (const auto& id : drawn)
    if (id.starts_with(prefix) && id.size() > prefix.size() &&
        id.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      return std::stoull(id.substr(prefix.size()));
  return std::nullopt;
}

}  // namespace

TEST(PanesGui, FourKilobyteOstFromOpenToSavedMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path ost = *dir / "ost" / "npm-pst-extractor" / "pstextractortest@outlook.com.ost";
  const fs::path tree = *dir / "reference" / "pst-ost-folder-trees" /
                        "ost__npm-pst-extractor__pstextractortest@outlook.com.ost.libpff-tree.txt";
  if (!fs::exists(ost) || !fs::exists(tree)) GTEST_SKIP() << "sample " << ost << " or its reference is not present";
  const std::optional<int> inbox_count = reference_count(tree, "Inbox");
  ASSERT_TRUE(inbox_count);

  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(ost);
  const fs::path shots = halvoren::testing::artifacts_dir();
  const fs::path saved = env.dir() / "saved-message.eml";
  const fs::path saved_msg = env.dir() / "saved-message.msg";
  auto owned = std::make_unique<platform::FakeFileDialogs>();
  platform::FakeFileDialogs* dialogs = owned.get();
  dialogs->push_answer(ost);
  dialogs->push_answer(saved);
  dialogs->push_answer(saved_msg);
  std::vector<ui::RecordedItem> items;
  ui::set_item_record(&items);
  enum class Step {
    Open, Caption, Diagnostics, CloseDiagnostics, Reopen, CloseAgain, Group, Folder, Message, Down, End, Menu, Save,
    Saved, SaveMsg, SavedMsg, Attachments, Details, Detach, Detached, Reattached, Done
  } step = Step::Open;
  std::string status_after_msg, details_status, copied_node;
  int wait = 0;
  std::set<std::string> drawn;
  std::optional<modern_ost::ModernOstCounts> counts;
  std::uint64_t walks_before_reopen = 0, walks_after_reopen = 0;
  std::string eml_sha256, subject, status_after_save, detached_title;
  std::size_t rows_seen = 0, last_row = 0;
  std::optional<std::size_t> after_down, after_end;
  std::vector<std::string> outside;
  int on_tab = 0;  // frames since the Attachments tab showed
  int diagnostics_frames = 0;  // frames since the counts showed
  // Where the Message tab's toolbar stood: "tab row" (its find field on
  // the tabs' line) or "own row" (under it), in the main window's pane
  // and in the wider detached window.
  std::string toolbar_main, toolbar_detached;
  auto toolbar_row = [&]() -> std::string {
    const ui::RecordedItem *field = nullptr, *tab = nullptr;
    for (const auto& it : items) {
      if (it.id == "find_in_message") field = &it;
      if (it.id.ends_with("##tab0")) tab = &it;
    }
    if (!field || !tab) return "none";
    if (field->min.y < tab->max.y && field->max.y > tab->min.y) return "tab row";
    return field->min.y >= tab->max.y ? "own row" : "above the tabs";
  };
  std::size_t narrow_items = 0;  // items of the detached window drawn 700 wide
  ImVec2 tree_clip_min{0, 0}, tree_clip_max{0, 0};  // the folder tree's visible rectangle
  auto spot = [&](const std::string& id) { return centre_of(items, id); };
  main::ProgramHooks hooks;
  hooks.after_frame = [&](ui::GuiHost& host, main::HalvorenApp& app, int frame) {
    host.pacer().request_repaint();
    if (frame > 40000) return false;
    if (owned) app.set_file_dialogs(std::move(owned));
    browser::OpenEvidence& ev = app.context().store();
    store_views::StoreFeature& f = *app.registry().find<store_views::StoreFeature>();
    store_views::StoreReader& rd = f.reader;
    auto click = [&](float x, float y) { click_every_40(host.main_window(), x, y, wait); };
    auto key = [&](SDL_Scancode sc) {
      if (wait == 10) ui::testing::press_key(host, sc, true);
      if (wait == 12) ui::testing::press_key(host, sc, false);
    };
    ++wait;
    for (const auto& it : items) {
      drawn.insert(it.id);
      // A tooltip stays inside its window.
      if (it.id == "tooltip" && !it.inside()) outside.push_back("tooltip in " + it.window);
    }
    switch (step) {
      case Step::Open:
        if (wait % 60 == 2 && dialogs->asked().empty()) ui::testing::press_ctrl_o(host, true);
        if (wait % 60 == 4) ui::testing::press_ctrl_o(host, false);
        if (ev.state == browser::PstOpenState::StoreOpen && !ev.index_rx) step = Step::Caption, wait = 0;
        break;
      case Step::Caption:
        if (spot("layout_caption") && spot("Diagnostics…")) {
          host.save_screenshot(shots / "panes-4k-folder-pane.png");
          step = Step::Diagnostics, wait = 0;
        }
        if (wait > 300) return false;
        break;
      case Step::Diagnostics:
        if (!f.diagnostics.open) {
          if (auto at = spot("Diagnostics…")) click(at->x, at->y);
        }
        if (f.diagnostics.counts && wait > 20) {
          // Its rows fit its window in every language, English first.
          if (++diagnostics_frames == 1)
            host.save_screenshot(shots / "panes-4k-diagnostics.png", store_views::kLayoutDiagnosticsKey);
          if (diagnostics_frames % 10 == 0 && diagnostics_frames <= 10 * uicore::kLanguageCount) {
            const char* code = uicore::kLanguageCodes[diagnostics_frames / 10 - 1];
            std::size_t rows = 0;
            for (const auto& it : items)
              if (it.window.find("##child_root") != std::string::npos && it.id.starts_with("count:")) {
                ++rows;
                if (it.max.x > it.clip_max.x + 0.5f) outside.push_back(std::string(code) + " diagnostics " + it.id);
              }
            if (rows == 0) outside.push_back(std::string(code) + " diagnostics: no rows drawn");
          }
          if (diagnostics_frames % 10 == 5 && diagnostics_frames <= 10 * uicore::kLanguageCount + 5)
            uicore::set_current_ui_language(static_cast<uicore::UiLanguage>((diagnostics_frames / 10) % uicore::kLanguageCount));
          if (diagnostics_frames > 10 * uicore::kLanguageCount + 5) {
            counts = f.diagnostics.counts;
            step = Step::CloseDiagnostics, wait = 0;
          }
        }
        if (f.diagnostics.error || wait > 3000) return false;
        break;
      case Step::CloseDiagnostics:
        // The OS close of its own window.
        if (wait == 5)
          ui::testing::close_window(ui::testing::child_titled(host, uicore::translate("Halvoren · Modern-OST Diagnostics")));
        if (!f.diagnostics.open) {
          walks_before_reopen = f.diagnostics.walks;
          step = Step::Reopen, wait = 0;
        }
        if (wait > 400) return false;
        break;
      case Step::Reopen:
        if (!f.diagnostics.open) {
          if (auto at = spot("Diagnostics…")) click(at->x, at->y);
        } else if (wait > 10) {
          walks_after_reopen = f.diagnostics.walks;
          step = Step::CloseAgain, wait = 0;
        }
        if (wait > 400) return false;
        break;
      case Step::CloseAgain:
        if (wait == 5)
          ui::testing::close_window(ui::testing::child_titled(host, uicore::translate("Halvoren · Modern-OST Diagnostics")));
        if (!f.diagnostics.open && wait > 5) step = Step::Group, wait = 0;
        if (wait > 400) return false;
        break;
      case Step::Group:
        // A store with no system folders draws no group to open.
        if (!rd.internal_group_expanded && !drawn.contains("internal_group") && wait > 30) {
          step = Step::Folder, wait = 0;
        } else if (!rd.internal_group_expanded) {
          // The group is at the foot of the tree: the wheel brings it in.
          for (const auto& it : items)
            if (it.id == "internal_group") {
              tree_clip_min = it.clip_min, tree_clip_max = it.clip_max;
              // Clickable once its middle is in sight.
              if ((it.min.y + it.max.y) / 2 > it.clip_max.y - 3) {
                if (wait % 8 == 0)
                  ui::testing::mouse_wheel(host.main_window(), static_cast<int>((it.clip_min.x + it.clip_max.x) / 2),
                                           static_cast<int>((it.clip_min.y + it.clip_max.y) / 2), -5);
              } else {
                click((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
              }
            }
        } else if (wait > 5) {
          host.save_screenshot(shots / "panes-4k-system-group.png");
          step = Step::Folder, wait = 0;
        }
        if (wait > 400) {
          ADD_FAILURE() << "the group of system folders was not opened";
          return false;
        }
        break;
      case Step::Folder:
        for (const auto& s : rd.folder_spots)
          if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox") {
            // Back up the tree with the wheel when the group's opening
            // scrolled Inbox out of sight.
            if (tree_clip_max.y > 0 && (s.y < tree_clip_min.y + 10 || s.y > tree_clip_max.y - 10)) {
              if (wait % 8 == 0)
                ui::testing::mouse_wheel(host.main_window(), static_cast<int>((tree_clip_min.x + tree_clip_max.x) / 2),
                                         static_cast<int>((tree_clip_min.y + tree_clip_max.y) / 2),
                                         s.y < tree_clip_min.y + 10 ? 5 : -5);
            } else {
              click(s.x, s.y);
            }
            break;
          }
        if (ev.view.selected_folder && ev.folders[*ev.view.selected_folder].name == "Inbox" && !ev.view.loading &&
            !ev.view.message_rows.empty()) {
          rows_seen = ev.view.message_rows.size();
          step = Step::Message, wait = 0;
        }
        if (wait > 800) return false;
        break;
      case Step::Message:
        for (const auto& s : rd.message_spots)
          if (s.index == 0) click(s.x, s.y);
        if (rd.viewer.message() && !rd.load && ev.view.selected_message) step = Step::Down, wait = 0;
        if (wait > 800) return false;
        break;
      case Step::Down:
        key(SDL_SCANCODE_DOWN);
        if (wait > 30 && !rd.load) {
          after_down = ev.view.selected_message;
          step = Step::End, wait = 0;
        }
        break;
      case Step::End:
        key(SDL_SCANCODE_END);
        if (wait > 30 && !rd.load && rd.viewer.message()) {
          after_end = ev.view.selected_message;
          last_row = ev.view.message_rows.size() - 1;
          step = Step::Menu, wait = 0;
        }
        break;
      case Step::Menu:
        // The hash of the shown message first: the save must match it.
        if (rd.viewer.hash_pending()) break;
        if (toolbar_main.empty()) toolbar_main = toolbar_row();
        if (auto at = spot("##message_actions")) click(at->x, at->y);
        if (spot("save_as_eml")) {
          host.save_screenshot(shots / "panes-4k-message-actions.png");
          step = Step::Save, wait = 0;
        }
        if (wait > 400) return false;
        break;
      case Step::Save:
        if (auto at = spot("save_as_eml")) click(at->x, at->y);
        if (dialogs->asked().size() >= 2) step = Step::Saved, wait = 0;
        if (wait > 400) return false;
        break;
      case Step::Saved:
        if (app.state().status_text.text().starts_with("Saved ")) {
          status_after_save = app.state().status_text.text();
          eml_sha256 = rd.viewer.message()->eml_sha256;
          subject = rd.viewer.message()->subject;
          step = Step::SaveMsg, wait = 0;
        }
        if (wait > 1500) return false;
        break;
      case Step::SaveMsg:
        // The same message as an Outlook message.
        if (auto at = spot("save_as_msg")) click(at->x, at->y);
        else if (auto menu = spot("##message_actions")) click(menu->x, menu->y);
        if (dialogs->asked().size() >= 3) step = Step::SavedMsg, wait = 0;
        if (wait > 800) return false;
        break;
      case Step::SavedMsg:
        if (const std::string t = app.state().status_text.text();
            t.starts_with("Saved ") && t.find(saved_msg.string()) != std::string::npos) {
          status_after_msg = t;
          step = Step::Attachments, wait = 0;
        }
        if (wait > 1500) return false;
        break;
      case Step::Attachments:
        if (rd.pane.tab != reading_pane::MessageTab::Attachments) {
          if (auto at = spot("##tab1")) click(at->x, at->y);
        } else if (++on_tab; on_tab % 20 == 0 && on_tab <= 20 * uicore::kLanguageCount) {
          // Nothing of the reading pane or the folder pane runs past its
          // pane (a selectable's box reaches half an item gap beyond), in
          // every language, English first.
          const int lang = on_tab / 20 - 1;
          const std::string code = uicore::kLanguageCodes[lang];
          host.save_screenshot(shots / (lang == 0 ? std::string("panes-4k-attachments-1400.png")
                                                  : "panes-4k-attachments-1400-" + code + ".png"));
          for (const auto& it : items)
            if ((it.window.find("pst_reading") != std::string::npos || it.window.find("pst_folders") != std::string::npos) &&
                it.max.x > it.clip_max.x + ImGui::GetStyle().ItemSpacing.x / 2 + 0.5f)
              outside.push_back(code + " " + it.window + " " + it.id);
        } else if (on_tab % 20 == 10 && on_tab < 20 * uicore::kLanguageCount) {
          // The language of the next check, once the screenshot of the last is taken.
          uicore::set_current_ui_language(static_cast<uicore::UiLanguage>(on_tab / 20));
        } else if (on_tab > 20 * uicore::kLanguageCount) {
          uicore::set_current_ui_language(0);
          step = Step::Details, wait = 0;
        }
        if (wait > 900) return false;
        break;
      case Step::Details:
        // Evidence Details in the labelled value rows: the "Message node"
        // row's copy button puts the node id on the clipboard.
        if (rd.pane.tab != reading_pane::MessageTab::EvidenceDetails) {
          if (auto at = spot("##tab3")) click(at->x, at->y);
        } else if (auto at = spot("evidence_rows:copy:Message node")) {
          click(at->x, at->y);
        }
        if (const std::string t = app.state().status_text.text();
            t == "Copied to clipboard." || t.starts_with("Could not copy")) {
          details_status = t;
          if (char* c = SDL_GetClipboardText()) {
            copied_node = c;
            SDL_free(c);
          }
          host.save_screenshot(shots / "panes-4k-details.png");
          step = Step::Detach, wait = 0;
        }
        if (wait > 600) return false;
        break;
      case Step::Detach:
        if (!rd.pane.detached) {
          if (auto at = spot("Detach")) click(at->x, at->y);
        } else {
          step = Step::Detached, wait = 0;
        }
        if (wait > 400) return false;
        break;
      case Step::Detached:
        // The Message tab in the wide window: its toolbar over the tab row.
        if (wait == 20) rd.pane.tab = reading_pane::MessageTab::Message;
        if (wait == 28) {
          toolbar_detached = toolbar_row();
          host.save_screenshot(shots / "panes-4k-detached-message.png", "message_preview");
        }
        if (wait == 29) rd.pane.tab = reading_pane::MessageTab::EvidenceDetails;
        if (wait == 30) {
          for (SDL_Window* w : host.child_windows()) {
            const std::string t = SDL_GetWindowTitle(w);
            if (t.starts_with("Halvoren · Message preview · ")) detached_title = t;
          }
          host.save_screenshot(shots / "panes-4k-detached.png", "message_preview");
          host.save_screenshot(shots / "panes-4k-detached-main.png");
        }
        // The window made 700 wide: its Attachments tab still fits.
        if (wait == 32)
          for (SDL_Window* w : host.child_windows())
            if (std::string(SDL_GetWindowTitle(w)).starts_with("Halvoren · Message preview · ")) SDL_SetWindowSize(w, 700, 600);
        if (wait == 50) {
          host.save_screenshot(shots / "panes-4k-attachments-700.png", "message_preview");
          for (const auto& it : items)
            if (it.window.find("##child_root") != std::string::npos) {
              ++narrow_items;
              if (it.max.x > it.clip_max.x + ImGui::GetStyle().ItemSpacing.x / 2 + 0.5f)
                outside.push_back(it.window + " " + it.id);
            }
        }
        if (wait == 60) {
          for (SDL_Window* w : host.child_windows())
            if (std::string(SDL_GetWindowTitle(w)).starts_with("Halvoren · Message preview · ")) ui::testing::close_window(w);
        }
        if (wait > 60 && !rd.pane.detached) step = Step::Reattached, wait = 0;
        if (wait > 600) return false;
        break;
      case Step::Reattached:
        if (wait == 10) {
          host.save_screenshot(shots / "panes-4k-reattached.png");
          step = Step::Done;
        }
        break;
      case Step::Done:
        return false;
    }
    items.clear();
    return true;
  };
  EXPECT_EQ(main::program_main(hooks), 0);
  ui::set_item_record(nullptr);
  ASSERT_EQ(step, Step::Done);

  // The counts: computed once for the file (the window opened twice), and
  // equal to the reference's items and orphans.
  ASSERT_TRUE(counts);
  EXPECT_EQ(walks_before_reopen, 1u);
  EXPECT_EQ(walks_after_reopen, 1u) << "reopening the window walked the file again";
  EXPECT_EQ(counts->pages_skipped, 0u);
  EXPECT_EQ(counts->orphan_message_ids.size(), 0u);
  EXPECT_EQ(counts->file_size, fs::file_size(ost));
  EXPECT_GE(counts->normal_messages, counts->distinct_message_ids);
  EXPECT_TRUE(drawn.count("count:" + std::string(uicore::translate("NORMAL_MESSAGE NIDs in NBT")) + "=" +
                          std::to_string(counts->normal_messages)));

  // The window's rows against pypff's walk of the same file. Rows that
  // count what the walk counts must be equal; where the two count
  // different things the difference is listed with its reason, and the
  // window's count may only be the larger.
  if (const auto walk = run_text("/usr/bin/python3", {"-c", kPffWalk, ost.string()})) {
    const auto pff = name_values(*walk);
    struct Check {
      const char* label;   // the window's row
      const char* pff;     // the walk's count
      const char* reason;  // none: the two must be equal
    };
    const Check checks[] = {
        {"Normal folders", "normal_folders",
         "the window counts every folder node of the node B-tree; the walk, those reached from the root"},
        {"Search folders", "search_folders",
         "the window counts every search-folder node; the walk, those the hierarchy lists"},
        {"NORMAL_MESSAGE NIDs in NBT", "normal_messages", nullptr},
        {"Distinct message NIDs in folder contents", "distinct_message_ids", nullptr},
        {"Total contents-table rows (with dups)", "contents_rows", nullptr},
        {"Orphan NORMAL_MESSAGE (in NBT, not in any folder)", "orphans", nullptr},
        {"Total attachments (NBT walk, NORMAL+ASSOC)", "attachments",
         "the window counts the attachments of associated and orphan messages as well; the walk, those of the "
         "messages in folders"},
    };
    std::string differences;
    for (const Check& c : checks) {
      const std::optional<std::uint64_t> shown = shown_count(drawn, std::string(uicore::translate(c.label)));
      ASSERT_TRUE(shown) << "the window showed no row " << c.label;
      ASSERT_TRUE(pff.contains(c.pff)) << *walk;
      const std::uint64_t theirs = pff.at(c.pff);
      std::cout << "  " << c.label << ": window " << *shown << ", pypff " << theirs << "\n";
      if (!c.reason) {
        EXPECT_EQ(*shown, theirs) << c.label;
      } else if (*shown != theirs) {
        EXPECT_GT(*shown, theirs) << c.label;
        differences += fmt::format("  {}: window {}, pypff {} ({})\n", c.label, *shown, theirs, c.reason);
      }
    }
    EXPECT_EQ(counts->file_size, pff.at("file_size"));
    EXPECT_TRUE(drawn.contains("count:" + std::string(uicore::translate("File size")) + "=" +
                               uicore::format_byte_size(pff.at("file_size"))));
    std::cout << "Diagnostics against pypff: " << (differences.empty() ? "no differences\n" : "\n" + differences);
    ::testing::Test::RecordProperty("pypff_differences", differences.empty() ? "none" : differences);
  } else {
    std::cout << "pypff is not installed: the Diagnostics counts were not checked against it\n";
  }

  // The folder as the reference lists it; Down and End walked the list.
  EXPECT_EQ(rows_seen, static_cast<std::size_t>(*inbox_count));
  EXPECT_EQ(after_down, std::optional<std::size_t>(1));
  EXPECT_EQ(after_end, std::optional<std::size_t>(last_row));

  // The saved file is the canonical EML: sha256sum gives the pane's hash.
  ASSERT_TRUE(fs::exists(saved));
  ASSERT_EQ(eml_sha256.size(), 64u);
  if (auto sum = run_text("/usr/bin/sha256sum", {saved.string()})) {
    EXPECT_EQ(sum->substr(0, 64), eml_sha256);
  }
  EXPECT_NE(status_after_save.find("(sha256 " + eml_sha256.substr(0, 16) + ")."), std::string::npos) << status_after_save;
  if (auto py = run_text("/usr/bin/python3",
                         {"-c",
                          "import sys, email, email.policy\n"
                          "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
                          "print(m['Subject'] or '', end='')",
                          saved.string()})) {
    EXPECT_EQ(*py, subject);
  }
  // The Outlook message: a compound file whose hash the status gives, read
  // back by msgconvert with the same subject.
  ASSERT_TRUE(fs::exists(saved_msg));
  EXPECT_EQ(read_all(saved_msg).substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  if (auto sum = run_text("/usr/bin/sha256sum", {saved_msg.string()}))
    EXPECT_NE(status_after_msg.find("(sha256 " + sum->substr(0, 16) + ")."), std::string::npos) << status_after_msg;
  const fs::path from_msg = env.dir() / "from-msg.eml";
  if (fs::exists("/usr/bin/msgconvert")) {
    ASSERT_TRUE(run_text("/usr/bin/msgconvert", {"--outfile", from_msg.string(), saved_msg.string()}));
    if (auto py = run_text("/usr/bin/python3",
                           {"-c",
                            "import sys, email, email.policy\n"
                            "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
                            "print(m['Subject'] or '', end='')",
                            from_msg.string()}))
      EXPECT_EQ(*py, subject);
  }
  EXPECT_TRUE(detached_title.ends_with(subject)) << detached_title;
  EXPECT_EQ(details_status, "Copied to clipboard.");
  EXPECT_TRUE(std::regex_match(copied_node, std::regex("0x[0-9A-F]{8}"))) << copied_node;
  EXPECT_GT(narrow_items, 0u);
  EXPECT_TRUE(drawn.contains("tooltip")) << "no tooltip was seen to check";
  // The main window's pane is too narrow for tabs and toolbar on one row;
  // the detached window is not.
  EXPECT_EQ(toolbar_main, "own row");
  EXPECT_EQ(toolbar_detached, "tab row");
  EXPECT_TRUE(outside.empty()) << outside.size() << " items run past their pane, first: " << outside.front();

  // The custody log names the layout's folder and message views and the save.
  const std::string log = custody_text(env.dir() / "roaming");
  EXPECT_EQ(count_of(log, "OPEN_FOLDER_MODERN_OST"), 1u);
  EXPECT_NE(log.find("messages=" + std::to_string(*inbox_count)), std::string::npos);
  EXPECT_GE(count_of(log, "VIEW_MESSAGE_MODERN_OST"), 3u);
  EXPECT_TRUE(std::regex_search(log, std::regex("VIEW_MESSAGE_MODERN_OST[^\\n]*nid=0x[0-9A-F]{8}")));
  EXPECT_EQ(count_of(log, "VIEW_FOLDER"), 0u);
  EXPECT_NE(log.find("format=eml sha256=" + eml_sha256), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex("EXTRACT_MESSAGE[^\\n]*format=msg sha256=[0-9a-f]{64}")));
  snap.expect_unchanged();
}
