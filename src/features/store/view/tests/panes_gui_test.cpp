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

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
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
  const fs::path saved = env.dir() / "saved-message.eml";
  const fs::path saved_msg = env.dir() / "saved-message.msg";
  std::string status_after_msg, details_status, copied_node;
  std::set<std::string> drawn;
  std::optional<modern_ost::ModernOstCounts> counts;
  std::uint64_t walks_before_reopen = 0, walks_after_reopen = 0;
  std::string eml_sha256, subject, status_after_save, detached_title;
  std::size_t rows_seen = 0, last_row = 0;
  std::optional<std::size_t> after_down, after_end;
  std::vector<std::string> outside;
  bool ended = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "panes-4k-stuck";
  // Where the Message tab's toolbar stood: "tab row" (its find field on
  // the tabs' line) or "own row" (under it), in the main window's pane
  // and in the wider detached window.
  std::string toolbar_main, toolbar_detached;
  auto toolbar_row = [&]() -> std::string {
    const ui::RecordedItem *field = nullptr, *tab = nullptr;
    for (const auto& it : d.items()) {
      if (it.id == "find_in_message") field = &it;
      if (it.id.ends_with("##tab0")) tab = &it;
    }
    if (!field || !tab) return "none";
    if (field->min.y < tab->max.y && field->max.y > tab->min.y) return "tab row";
    return field->min.y >= tab->max.y ? "own row" : "above the tabs";
  };
  std::size_t narrow_items = 0;  // items of the detached window drawn 700 wide
  // Every control drawn; a tooltip stays inside its window.
  d.each_frame = [&] {
    for (const auto& it : d.items()) {
      drawn.insert(it.id);
      if (it.id == "tooltip" && !it.inside()) outside.push_back("tooltip in " + it.window);
    }
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    browser::OpenEvidence& ev = app.context().store();
    store_views::StoreFeature& f = *app.registry().find<store_views::StoreFeature>();
    store_views::StoreReader& rd = f.reader;
    d.open_file(ost);
    d.wait_store_open();
    d.wait_until("no layout caption with Diagnostics…",
                 [&] { return d.drawn("layout_caption") && d.drawn("Diagnostics…"); }, 300);
    d.screenshot("panes-4k-folder-pane");

    // Diagnostics…: its counts, its rows fitting its window in every
    // language, English first.
    d.click_until(d.main_window(), "Diagnostics…", "the Diagnostics window did not open",
                  [&] { return f.diagnostics.open; });
    d.wait_until("the Diagnostics counts were not computed", [&] {
      if (f.diagnostics.error) d.stop("the Diagnostics counts failed");
      return f.diagnostics.counts.has_value();
    }, 3000);
    d.frames(20);
    d.screenshot("panes-4k-diagnostics", store_views::kLayoutDiagnosticsKey);
    d.each_language([&](const std::string& code) {
      std::size_t rows = 0;
      for (const auto& it : d.items())
        if (it.window.find("##child_root") != std::string::npos && it.id.starts_with("count:")) {
          ++rows;
          if (it.max.x > it.clip_max.x + 0.5f) outside.push_back(code + " diagnostics " + it.id);
        }
      if (rows == 0) outside.push_back(code + " diagnostics: no rows drawn");
    }, 10);
    counts = f.diagnostics.counts;
    // The OS close of its own window; opened again, it walks the file no more.
    const std::string diagnostics_title(uicore::translate("Halvoren · Modern-OST Diagnostics"));
    d.frames(4);
    d.close_window(d.window_titled(diagnostics_title));
    d.wait_until("the Diagnostics window stayed open", [&] { return !f.diagnostics.open; }, 400);
    walks_before_reopen = f.diagnostics.walks;
    d.click_until(d.main_window(), "Diagnostics…", "the Diagnostics window did not open again",
                  [&] { return f.diagnostics.open; }, 400);
    d.frames(10);
    walks_after_reopen = f.diagnostics.walks;
    d.frames(4);
    d.close_window(d.window_titled(diagnostics_title));
    d.wait_until("the Diagnostics window stayed open", [&] { return !f.diagnostics.open; }, 400);

    // The group of system folders at the foot of the tree, wheeled into
    // sight and opened (a store with none draws no group to open).
    ImVec2 tree_clip_min{0, 0}, tree_clip_max{0, 0};  // the folder tree's visible rectangle
    if (d.wait_for([&] { return d.drawn("internal_group"); }, 30)) {
      tree_clip_min = d.item("internal_group")->clip_min, tree_clip_max = d.item("internal_group")->clip_max;
      d.click_into_view_until("internal_group", "the group of system folders was not opened",
                              [&] { return rd.internal_group_expanded; }, 400);
      d.frames(5);
      d.screenshot("panes-4k-system-group");
    }

    // The Inbox, the tree wheeled back up when the group's opening
    // scrolled it out of sight.
    int turned = 0;
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      for (const auto& s : rd.folder_spots)
        if (s.index < ev.folders.size() && ev.folders[s.index].name == "Inbox") {
          if (tree_clip_max.y > 0 && (s.y < tree_clip_min.y + 10 || s.y > tree_clip_max.y - 10)) {
            if (++turned % 8 == 0)
              d.wheel(d.main_window(), static_cast<int>((tree_clip_min.x + tree_clip_max.x) / 2),
                      static_cast<int>((tree_clip_min.y + tree_clip_max.y) / 2), s.y < tree_clip_min.y + 10 ? 5 : -5);
            return std::nullopt;
          }
          return ImVec2(s.x, s.y);
        }
      return std::nullopt;
    }, "the Inbox was not opened", [&] {
      return ev.view.selected_folder && ev.folders[*ev.view.selected_folder].name == "Inbox" && !ev.view.loading &&
             !ev.view.message_rows.empty();
    }, 800, 40);
    rows_seen = ev.view.message_rows.size();

    // The first message by mouse, then Down and End.
    d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
      for (const auto& s : rd.message_spots)
        if (s.index == 0) return ImVec2(s.x, s.y);
      return std::nullopt;
    }, "the first message was not opened", [&] {
      return rd.viewer.message() && !rd.load && ev.view.selected_message;
    }, 800, 40);
    d.frames(9);
    d.key(SDL_SCANCODE_DOWN);
    d.frames(18);
    d.wait_until("the message below did not load", [&] { return !rd.load; });
    after_down = ev.view.selected_message;
    d.frames(9);
    d.key(SDL_SCANCODE_END);
    d.frames(18);
    d.wait_until("the last message did not load", [&] { return !rd.load && rd.viewer.message(); });
    after_end = ev.view.selected_message;
    last_row = ev.view.message_rows.size() - 1;

    // Message actions > Save as email file (.eml), once the shown
    // message's hash is known (the save must match it).
    d.wait_until("the message's hash was not known", [&] { return !rd.viewer.hash_pending(); });
    toolbar_main = toolbar_row();
    d.click_until(d.main_window(), "##message_actions", "Message actions did not open",
                  [&] { return d.drawn("save_as_eml"); }, 400);
    d.screenshot("panes-4k-message-actions");
    d.dialogs().push_answer(saved);
    d.click_until(d.main_window(), "save_as_eml", "Save as email file did not ask where",
                  [&] { return d.dialogs().asked().size() >= 2; }, 400, 40);
    d.wait_until("the message was not saved", [&] { return app.state().status_text.text().starts_with("Saved "); },
                 1500);
    status_after_save = app.state().status_text.text();
    eml_sha256 = rd.viewer.message()->eml_sha256;
    subject = rd.viewer.message()->subject;
    // The same message as an Outlook message.
    d.dialogs().push_answer(saved_msg);
    d.choose_from_menu("##message_actions", "save_as_msg", "Save as Outlook message did not ask where",
                       [&] { return d.dialogs().asked().size() >= 3; }, 800);
    d.wait_until("the Outlook message was not saved", [&] {
      const std::string t = app.state().status_text.text();
      return t.starts_with("Saved ") && t.find(saved_msg.string()) != std::string::npos;
    }, 1500);
    status_after_msg = app.state().status_text.text();

    // The Attachments tab: nothing of the reading pane or the folder pane
    // runs past its pane (a selectable's box reaches half an item gap
    // beyond), in every language, English first.
    d.click_until(d.main_window(), "##tab1", "the Attachments tab did not open",
                  [&] { return rd.pane.tab == reading_pane::MessageTab::Attachments; }, 900, 40);
    d.each_language([&](const std::string& code) {
      for (const auto& it : d.items())
        if ((it.window.find("pst_reading") != std::string::npos || it.window.find("pst_folders") != std::string::npos) &&
            it.max.x > it.clip_max.x + ImGui::GetStyle().ItemSpacing.x / 2 + 0.5f)
          outside.push_back(code + " " + it.window + " " + it.id);
      d.screenshot(code == "en" ? std::string("panes-4k-attachments-1400") : "panes-4k-attachments-1400-" + code);
    }, 10);

    // Evidence Details in the labelled value rows: the "Message node" row's
    // copy button puts the node id on the clipboard.
    d.click_until(d.main_window(), "##tab3", "the Evidence Details tab did not open",
                  [&] { return rd.pane.tab == reading_pane::MessageTab::EvidenceDetails; }, 600, 40);
    d.click_until(d.main_window(), "evidence_rows:copy:Message node", "the node id was not copied", [&] {
      const std::string t = app.state().status_text.text();
      return t == "Copied to clipboard." || t.starts_with("Could not copy");
    }, 600, 40);
    details_status = app.state().status_text.text();
    copied_node = d.clipboard();
    d.screenshot("panes-4k-details");

    // Detach: the Message tab in the wide window has its toolbar over the
    // tab row; made 700 wide, the window still fits; its OS close
    // re-attaches the pane.
    d.click_until(d.main_window(), "Detach", "the pane was not detached", [&] { return rd.pane.detached; }, 400, 40);
    d.frames(19);
    rd.pane.tab = reading_pane::MessageTab::Message;
    d.frames(8);
    toolbar_detached = toolbar_row();
    d.screenshot("panes-4k-detached-message", "message_preview");
    rd.pane.tab = reading_pane::MessageTab::EvidenceDetails;
    d.frame();
    SDL_Window* preview = nullptr;
    for (SDL_Window* w : d.host().child_windows()) {
      const std::string t = SDL_GetWindowTitle(w);
      if (t.starts_with("Halvoren · Message preview · ")) detached_title = t, preview = w;
    }
    d.screenshot("panes-4k-detached", "message_preview");
    d.screenshot("panes-4k-detached-main");
    if (!preview) d.stop("no detached window");
    d.on_program_thread([&] { SDL_SetWindowSize(preview, 700, 600); });
    d.frames(18);
    for (const auto& it : d.items())
      if (it.window.find("##child_root") != std::string::npos) {
        ++narrow_items;
        if (it.max.x > it.clip_max.x + ImGui::GetStyle().ItemSpacing.x / 2 + 0.5f)
          outside.push_back(it.window + " " + it.id);
      }
    d.screenshot("panes-4k-attachments-700", "message_preview");
    d.frames(9);
    d.close_window(preview);
    d.wait_until("the pane was not re-attached", [&] { return !rd.pane.detached; }, 600);
    d.frames(9);
    d.screenshot("panes-4k-reattached");
    ended = true;
  }, 40000);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(ended);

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
