// What one kind of evidence gets, the others get too, driven by the
// program's own input on real samples, one table over the kinds each
// behaviour applies to:
// - RAW and "Copy raw source" (the button above the body and the ⋯ menu):
//   the clipboard, read back with xclip, holds what RAW shows; for an EML
//   that is the file's own bytes, for a PST/OST message it begins with the
//   transport headers byte for byte as pypff reads them;
// - F6 gives a store message's body the keys: Down and Page Down move it by
//   their steps, End shows its last line and Home its first again;
// - the search box of R-IRI Search and of Find in Archive, closed and opened
//   again: a term typed after one click replaces the kept one.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "lib/platform/process.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/message/lookups.hpp"
#include "src/main/tests/every_kind.hpp"
#include "src/main/tests/pypff_headers.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using main::testing::EvidenceCase;
using store_views::testing::WindowSteps;

namespace {

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const ui::RecordedItem* recorded_item(const std::vector<ui::RecordedItem>& items, std::string_view id,
                             std::string_view window_part = {}) {
  for (const auto& i : items)
    if (i.id == id && (window_part.empty() || i.window.find(window_part) != std::string::npos)) return &i;
  return nullptr;
}

// The clipboard as xclip reads it, on a thread of its own (the program
// answers xclip's request from its frames, which must keep running).
struct ClipboardRead {
  std::optional<std::future<std::optional<std::string>>> pending;
  // Starts the read at the first call; the text once xclip has answered.
  std::optional<std::optional<std::string>> poll() {
    if (!pending)
      pending = std::async(std::launch::async, []() -> std::optional<std::string> {
        if (!fs::exists("/usr/bin/xclip")) return std::nullopt;
        auto r = platform::run_process({"/usr/bin/xclip", {"-o", "-selection", "clipboard"}, std::nullopt, true, true,
                                        std::chrono::milliseconds(20000), {}, {}});
        if (!r || !r->success()) return std::nullopt;
        return r->stdout_text;
      });
    if (pending->wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return std::nullopt;
    auto v = pending->get();
    pending.reset();
    return v;
  }
};

// The first message of the evidence shown in the reading pane: a store's
// first folder with messages clicked and then its rows from the top, until
// `good` holds for the message shown (Down in the list moves to the next);
// a listing's first row clicked; a single message is shown already.
store_views::testing::WindowStep show_message(const EvidenceCase& c, const std::vector<ui::RecordedItem>& items,
                                              std::function<bool(main::HalvorenApp&)> good = {}) {
  auto tried = std::make_shared<std::size_t>(0), folder = std::make_shared<std::size_t>(0);
  return [c, &items, good, tried, folder](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
    if (wait < 4) return false;
    if (c.store()) {
      auto& ev = app.context().store();
      auto& rd = store_views::testing::store_reading(app);
      const int k = wait % 30;
      // A Down pressed below is always let go.
      if (k == 12) ui::testing::key_in(host.main_window(), SDL_SCANCODE_DOWN, false);
      // The folders drawn with messages; the next once every row of one was
      // tried.
      std::vector<std::size_t> with_messages;
      for (std::size_t i = 0; i < ev.folders.size(); ++i)
        if (ev.folders[i].message_count.value_or(0) > 0 &&
            std::any_of(rd.folder_spots.begin(), rd.folder_spots.end(), [&](const auto& f) { return f.index == i; }))
          with_messages.push_back(i);
      // The fullest first (an Inbox rather than a Calendar).
      std::stable_sort(with_messages.begin(), with_messages.end(), [&](std::size_t a, std::size_t b) {
        return ev.folders[a].message_count.value_or(0) > ev.folders[b].message_count.value_or(0);
      });
      if (with_messages.empty()) return false;
      const std::size_t want = with_messages[std::min(*folder, with_messages.size() - 1)];
      if (ev.view.message_rows.empty() || ev.view.selected_folder != want || ev.view.loading) {
        if (k == 0 || k == 2) store_views::testing::click_spot(host, rd.folder_spots, want, k);
        *tried = 0;
        return false;
      }
      if (!rd.viewer.message()) {
        if (k == 0 || k == 2) store_views::testing::click_spot(host, rd.message_spots, 0, k);
        return false;
      }
      if (rd.load || rd.viewer.hash_pending()) return false;
      if ((!good || good(app)) && (k < 8 || k > 14)) return true;
      // The next row, with Down in the list.
      if (k == 10 && *tried + 1 < ev.view.message_rows.size()) {
        ui::testing::key_in(host.main_window(), SDL_SCANCODE_DOWN, true);
        ++*tried;
      } else if (k == 10) {
        ++*folder;
      }
      return false;
    }
    auto& s = app.context().loose();
    if (!c.listing()) return wait > 10;
    if (s.opened && s.opened->message) return true;
    const auto& e = s.folder->entries[s.filter.visible.front()];
    store_views::testing::click_recorded(host.main_window(), recorded_item(items, "email_row:" + e.rel_path), wait, 30);
    return false;
  };
}

// The store body's lines as last drawn: the text view in the reading pane,
// from the top of its first line to the bottom of its last, and the pane's
// visible rectangle.
struct BodyLines {
  ImVec2 min, max, clip_min, clip_max;
};
std::optional<BodyLines> body_text(const std::vector<ui::RecordedItem>& items) {
  for (const auto& i : items)
    if (i.id.starts_with("text_view_lines:") && i.window.find("message_reader") != std::string::npos) {
      const float line_h = i.max.y - i.min.y;
      const float lines = static_cast<float>(std::stoul(i.id.substr(16)));
      return BodyLines{i.min, ImVec2(i.max.x, i.min.y + lines * line_h), i.clip_min, i.clip_max};
    }
  return std::nullopt;
}

}  // namespace

TEST(EveryKindGui, CopyRawSourceHoldsWhatRawShowsOnEveryKind) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed";
  main::testing::EveryKindRun run;
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto& cases = run.cases;
  const auto& items = run.items;
  const fs::path& shots = run.shots;
  struct Copied {
    std::string button, menu;  // the clipboard after each
    std::string shown;          // what RAW shows
    std::string subject;        // a store message's
    std::string label;          // the button's label
    std::vector<std::string> menu_items;
    fs::path file;  // a loose message's own file
  };
  std::vector<Copied> got(cases.size());
  ClipboardRead clip;
  // Clicks `id` (every 30 frames) until the clipboard changes to other
  // than `before`, then reads it with xclip into `into`.
  auto copy_step = [&](std::string id, std::string* into) {
    auto state = std::make_shared<int>(0);
    return [&, id, into, state](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      if (*state == 0) {
        SDL_SetClipboardText("");
        *state = 1;
        return false;
      }
      if (*state == 1) {
        const ui::RecordedItem* i = recorded_item(items, id);
        store_views::testing::click_recorded(host.main_window(), i, wait, 30);
        char* t = SDL_GetClipboardText();
        const bool changed = t && *t;
        SDL_free(t);
        if (changed) *state = 2;
        return false;
      }
      auto r = clip.poll();
      if (!r) return false;
      *into = r->value_or("");
      return true;
    };
  };

  WindowSteps steps;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const EvidenceCase& c = cases[k];
    steps.push_back({c.name + ": opened", run.open(c)});
    steps.push_back({c.name + ": a message shown",
                     show_message(c, items, [](main::HalvorenApp& app) {
                       // One that holds transport headers.
                       auto* m = store_views::testing::store_reading(app).viewer.message();
                       return m && !m->transport_headers.empty();
                     })});
    steps.push_back({c.name + ": RAW", [&, k, c](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       store_views::testing::click_recorded(host.main_window(), recorded_item(items, "body_view:RAW"), wait, 30);
                       if (c.store()) {
                         auto& rd = store_views::testing::store_reading(app);
                         if (rd.pane.view != reading_pane::BodyView::Raw || !recorded_item(items, "pane_copy_raw")) return false;
                         got[k].subject = rd.viewer.message()->subject;
                         got[k].label = "pane_copy_raw";
                       } else {
                         auto& s = app.context().loose();
                         if (!recorded_item(items, "loose_copy_raw") || !s.source_view) return false;
                         got[k].shown = s.source_view->text;
                         if (const auto* e = loose::selected_entry(s); e && c.listing()) got[k].file = e->path;
                         else if (!c.listing()) got[k].file = c.path;
                         got[k].label = "loose_copy_raw";
                       }
                       host.save_screenshot(shots / ("every-kind-raw-" + c.name + ".png"));
                       return wait > 4;
                     }});
    steps.push_back({c.name + ": Copy raw source", [&, k](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       static std::map<std::size_t, store_views::testing::WindowStep> inner;
                       if (!inner.contains(k)) inner[k] = copy_step(got[k].label, &got[k].button);
                       return inner[k](host, app, wait);
                     }});
    if (c.store()) {
      // The ⋯ menu's entry: the same text.
      steps.push_back({c.name + ": ⋯ menu open", [&, k](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                         if (recorded_item(items, "menu_copy_raw")) {
                           for (const auto& i : items)
                             if (i.window.find("message_actions") != std::string::npos) got[k].menu_items.push_back(i.id);
                           return true;
                         }
                         store_views::testing::click_recorded(host.main_window(), recorded_item(items, "message_actions"), wait, 30);
                         return false;
                       }});
      steps.push_back({c.name + ": ⋯ Copy raw source", [&, k](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                         static std::map<std::size_t, store_views::testing::WindowStep> inner;
                         if (!inner.contains(k)) inner[k] = copy_step("menu_copy_raw", &got[k].menu);
                         return inner[k](host, app, wait);
                       }});
      steps.push_back({c.name + ": back to TEXT", [&](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                         store_views::testing::click_recorded(host.main_window(), recorded_item(items, "body_view:TEXT"), wait, 30);
                         return store_views::testing::store_reading(app).pane.view == reading_pane::BodyView::Text;
                       }});
    }
  }
  ASSERT_TRUE(run.run(steps, "every-kind-raw-stuck.png"));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const EvidenceCase& c = cases[k];
    const Copied& g = got[k];
    SCOPED_TRACE(c.name);
    if (c.store()) {
      // Button and menu copy the same text, which begins with the stored
      // transport headers as pypff reads them (when pypff reads the file).
      EXPECT_EQ(g.menu, g.button);
      EXPECT_FALSE(g.button.empty());
      if (auto peer = main::testing::pypff_headers(c.path, g.subject)) {
        const std::string headers = (*peer)["headers"].get<std::string>();
        EXPECT_FALSE(headers.empty());
        EXPECT_EQ(g.button.substr(0, headers.size()), headers);
      } else {
        std::cerr << c.name << ": pypff does not read this file; the headers are not compared\n";
      }
    } else {
      EXPECT_EQ(g.button, g.shown);
      // An EML's RAW is the file, byte for byte (a folder's row is one).
      if (g.file.extension() == ".eml") EXPECT_EQ(g.button, file_bytes(g.file));
      if (c.kind != evidence::SourceKind::OlmArchive) EXPECT_FALSE(g.file.empty());
    }
  }
}

TEST(EveryKindGui, F6GivesAStoreMessagesBodyTheScrollKeys) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  main::testing::EveryKindRun run({"pst", "ost-4k"});
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto& cases = run.cases;
  const auto& items = run.items;
  const fs::path& shots = run.shots;
  struct Moves {
    float top = 0, clip_top = 0, clip_bottom = 0, height = 0;
    float after_down = 0, after_page = 0, end_bottom = 0, home_top = 0, page_step = 0;
    std::string status;
  };
  std::vector<Moves> got(cases.size());
  // A key pressed and let go in the main window; `after` reads the body as
  // drawn a few frames later.
  auto press = [&](SDL_Scancode sc, std::function<void(const BodyLines&)> after) {
    return [&items, sc, after](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      if (wait == 2) ui::testing::key_in(host.main_window(), sc, true);
      if (wait == 4) ui::testing::key_in(host.main_window(), sc, false);
      if (wait < 10) return false;
      const auto b = body_text(items);
      if (!b) return false;
      after(*b);
      return true;
    };
  };

  WindowSteps steps;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const EvidenceCase& c = cases[k];
    steps.push_back({c.name + ": opened", run.open(c)});
    // A message whose body is more than two panes tall.
    steps.push_back({c.name + ": a long message shown", show_message(c, items, [&items](main::HalvorenApp&) {
                       const auto b = body_text(items);
                       return b && b->max.y - b->min.y > 2.5f * (b->clip_max.y - b->clip_min.y);
                     })});
    steps.push_back({c.name + ": F6 twice: the body", [&, k](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       // The list has the keys after its row was clicked;
                       // F6 moves on to the body.
                       if (wait == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_F6, true);
                       if (wait == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_F6, false);
                       if (wait < 30) return false;
                       if (app.state().focused_pane != 2) return wait > 200;
                       const auto b = body_text(items);
                       if (!b) return false;
                       got[k].status = app.state().status_text.text();
                       got[k].top = b->min.y;
                       got[k].clip_top = b->clip_min.y;
                       got[k].clip_bottom = b->clip_max.y;
                       got[k].height = b->max.y - b->min.y;
                       return true;
                     }});
    steps.push_back({c.name + ": Down", press(SDL_SCANCODE_DOWN, [&, k](const BodyLines& b) { got[k].after_down = b.min.y; })});
    steps.push_back({c.name + ": Page Down", press(SDL_SCANCODE_PAGEDOWN, [&, k](const BodyLines& b) {
                       got[k].after_page = b.min.y;
                     })});
    steps.push_back({c.name + ": End", press(SDL_SCANCODE_END, [&, k](const BodyLines& b) { got[k].end_bottom = b.max.y; })});
    steps.push_back({c.name + ": shot", store_views::testing::WindowStep([&, c](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait == 3) host.save_screenshot(shots / ("every-kind-body-end-" + c.name + ".png"));
                       return wait > 3;
                     })});
    steps.push_back({c.name + ": Home", press(SDL_SCANCODE_HOME, [&, k](const BodyLines& b) { got[k].home_top = b.min.y; })});
    steps.push_back({c.name + ": F6 back to the list", [](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       if (wait == 2) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, true);
                       if (wait == 4) ui::testing::key_in(host.main_window(), SDL_SCANCODE_ESCAPE, false);
                       return wait > 8 && app.state().focused_pane != 2;
                     }});
  }
  ASSERT_TRUE(run.run(steps, "every-kind-body-stuck.png"));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const Moves& m = got[k];
    EXPECT_TRUE(m.status.starts_with("Keyboard: MESSAGE BODY")) << m.status;
    const float visible = m.clip_bottom - m.clip_top;
    std::cerr << cases[k].name << ": top " << m.top << " clip " << m.clip_top << ".." << m.clip_bottom << " height "
              << m.height << " down " << m.after_down << " page " << m.after_page << " end " << m.end_bottom
              << " home " << m.home_top << "\n";
    // Down: one step of 48 points; Page Down: one page of the pane.
    EXPECT_NEAR(m.top - m.after_down, 48.f, 1.f);
    EXPECT_GT(m.after_down - m.after_page, 48.f);
    EXPECT_LE(m.after_down - m.after_page, visible);
    // End: the last line is drawn at the pane's bottom; Home: the first at
    // its top, where it was.
    EXPECT_LE(m.end_bottom, m.clip_bottom + 24.f);
    EXPECT_GE(m.end_bottom, m.clip_top);
    EXPECT_NEAR(m.home_top, m.top, 1.f);
  }
}

TEST(EveryKindGui, SearchBoxOpenedAgainReplacesTheKeptTerm) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  // The single messages have no search window (its rail entries are
  // greyed for them).
  main::testing::EveryKindRun run({"pst", "ost-4k", "folder", "olm"});
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto& cases = run.cases;
  const auto& items = run.items;
  const fs::path& shots = run.shots;
  struct Box {
    std::string rail, title, field;
  };
  const std::vector<Box> boxes = {
      {"R-IRI SEARCH", "Halvoren · R-IRI Search", "##xpst_query"},
      {"FIND IN ARCHIVE", "Halvoren · Find in Archive", "##guided_archive_query"},
  };
  std::map<std::string, std::string> typed;  // kind / box -> the field's text after the second "the"

  // The field's text as the window drew it last.
  auto window_of = [](ui::GuiHost& host, const Box& b) {
    return ui::testing::child_titled(host, uicore::translate(b.title));
  };
  auto open_box = [&](Box b) {
    return [&, b](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      if (window_of(host, b) && recorded_item(items, b.field)) return wait > 6;
      const std::string label(uicore::translate(b.rail));
      for (const auto& it : items)
        if (it.id == label && it.window.starts_with("##halvoren_main"))
          store_views::testing::click_recorded(host.main_window(), &it, wait, 40);
      return false;
    };
  };
  auto click_and_type = [&](Box b) {
    return [&, b](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      SDL_Window* w = window_of(host, b);
      const ui::RecordedItem* f = recorded_item(items, b.field);
      if (!w || !f) return false;
      const int x = static_cast<int>((f->min.x + f->max.x) / 2), y = static_cast<int>((f->min.y + f->max.y) / 2);
      if (wait == 3) ui::testing::mouse_button(w, x, y, true);
      if (wait == 5) ui::testing::mouse_button(w, x, y, false);
      if (wait == 9) ui::testing::text_in(w, "the");
      return wait > 14;
    };
  };
  auto close_box = [&](Box b) {
    return [&, b](ui::GuiHost& host, main::HalvorenApp&, int wait) {
      SDL_Window* w = window_of(host, b);
      if (w && wait % 20 == 2) ui::testing::close_window(w);
      return !w && wait > 6;
    };
  };
  WindowSteps steps;
  for (const EvidenceCase& c : cases) {
    steps.push_back({c.name + ": opened", run.open(c)});
    for (const Box& b : boxes) {
      const std::string at = c.name + " / " + b.rail;
      steps.push_back({at + ": opened", open_box(b)});
      steps.push_back({at + ": \"the\" typed", click_and_type(b)});
      steps.push_back({at + ": closed", close_box(b)});
      steps.push_back({at + ": opened again", open_box(b)});
      steps.push_back({at + ": \"the\" typed again", click_and_type(b)});
      steps.push_back({at + ": read", [&, b, at](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                         // The field's text as the window drew it.
                         for (const auto& i : items)
                           if (i.id.starts_with(b.field + "=")) typed[at] = i.id.substr(b.field.size() + 1);
                         if (!typed.contains(at)) return false;
                         if (wait == 2) host.save_screenshot(shots / ("every-kind-search-" + c.name + ".png"), {});
                         return wait > 3;
                       }});
      steps.push_back({at + ": closed at the end", close_box(b)});
    }
  }
  ASSERT_TRUE(run.run(steps, "every-kind-search-stuck.png"));
  for (const auto& [at, text] : typed) EXPECT_EQ(text, "the") << at;
  EXPECT_EQ(typed.size(), cases.size() * boxes.size());
}


namespace {

// The attachment names Python's email package reads from the file's bytes,
// each hidden format character (direction marks and overrides, zero-width
// characters, U+FEFF) drawn as "·".
std::vector<std::string> python_marked_names(const fs::path& eml) {
  const auto text = main::testing::python_output(
      "import sys, email\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
      "hidden = lambda c: 0x200B <= ord(c) <= 0x200F or 0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069 "
      "or ord(c) == 0xFEFF\n"
      "for p in m.walk():\n"
      "    n = p.get_filename()\n"
      "    if n: sys.stdout.write(''.join('\\u00b7' if hidden(c) else c for c in n) + '\\n')\n",
      {eml.string()});
  std::vector<std::string> out;
  std::istringstream in(text.value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// An attachment named with a right-to-left override ("invoice" U+202E
// "fdp.exe") and one with a zero-width space: the loose attachment table
// draws each hidden character as "·", as the store's cards do, in a folder
// of loose messages and for a single EML; the names are Python's reading of
// the file's own bytes.
TEST(EveryKindGui, LooseAttachmentTableMarksHiddenDirectionCharacters) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  halvoren::testing::TempDir dir;
  const fs::path folder = dir.path() / "mail";
  fs::create_directories(folder);
  const fs::path eml = folder / "names.eml";
  {
    std::ofstream out(eml, std::ios::binary);
    out << "From: Ann <ann@a.example>\r\nTo: bob@b.example\r\nSubject: Hidden names\r\n"
           "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nSee.\r\n"
           "--b1\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nTVo=\r\n"
           "--b1\r\nContent-Type: text/plain\r\n"
           "Content-Disposition: attachment; filename*=UTF-8''re%E2%80%8Bport.txt\r\n\r\nx\r\n--b1--\r\n";
  }
  const auto want = python_marked_names(eml);
  ASSERT_EQ(want, (std::vector<std::string>{"invoice\xc2\xb7" "fdp.exe", "re\xc2\xb7port.txt"}));
  main::testing::EveryKindRun run({"none"});
  run.cases = {{"fixture-folder", folder, evidence::SourceKind::LooseFolder},
               {"fixture-eml", eml, evidence::SourceKind::SingleMessage}};
  run.snaps.push_back(halvoren::testing::EvidenceSnapshot::take(eml));
  std::map<std::string, std::vector<std::string>> drawn;
  WindowSteps steps;
  for (const auto& c : run.cases) {
    steps.push_back({c.name + ": opened", run.open(c)});
    steps.push_back({c.name + ": the message shown", show_message(c, run.items)});
    steps.push_back({c.name + ": its attachment table", [&, c](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       std::vector<std::string> names;
                       for (const auto& i : run.items)
                         if (i.id.starts_with("loose_attachment_name:")) names.push_back(i.id.substr(22));
                       if (names.size() < want.size()) return wait > 600;
                       drawn[c.name] = names;
                       host.save_screenshot(run.shots / ("every-kind-hidden-names-" + c.name + ".png"));
                       return true;
                     }});
  }
  ASSERT_TRUE(run.run(steps, "every-kind-hidden-names-stuck.png"));
  for (const auto& c : run.cases) EXPECT_EQ(drawn[c.name], want) << c.name;
}

// The CALENDAR rail entry on every kind: where the evidence holds calendar
// items (a PST, an OST, an OLM archive) a click opens the Calendar window;
// where it cannot (a folder of loose messages, a single MSG or EML) it is
// drawn disabled with its reason on hover, and a click opens nothing.
TEST(EveryKindGui, CalendarEntryServesOrIsDrawnDisabledWithItsReason) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  main::testing::EveryKindRun run;
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  struct Seen {
    bool enabled = false, window = false;
    std::string hover;
  };
  std::map<std::string, Seen> seen;
  const std::string title(uicore::translate("Halvoren · Calendar"));
  WindowSteps steps;
  for (const auto& c : run.cases) {
    steps.push_back({c.name + ": opened", run.open(c)});
    steps.push_back({c.name + ": CALENDAR hovered and clicked", [&, c](ui::GuiHost& host, main::HalvorenApp& app, int wait) {
                       const std::string label(uicore::translate("CALENDAR"));
                       const ui::RecordedItem* entry = nullptr;
                       for (const auto& it : run.items)
                         if (it.id == label && it.window.starts_with("##halvoren_main")) entry = &it;
                       if (!entry) return false;
                       const int x = static_cast<int>((entry->min.x + entry->max.x) / 2),
                                 y = static_cast<int>((entry->min.y + entry->max.y) / 2);
                       if (wait == 5) ui::testing::mouse_move(host.main_window(), x, y);
                       if (wait == 60) host.save_screenshot(run.shots / ("every-kind-calendar-" + c.name + ".png"));
                       if (wait == 62) ui::testing::mouse_button(host.main_window(), x, y, true);
                       if (wait == 64) ui::testing::mouse_button(host.main_window(), x, y, false);
                       if (wait < 90) return false;
                       for (const auto& item : app.registry().rail(app.registry().rail_status(app.state())))
                         if (item.spec->id == "calendar") seen[c.name] = {item.enabled, false, item.hover};
                       seen[c.name].window = ui::testing::child_titled(host, title) != nullptr;
                       return true;
                     }});
    steps.push_back({c.name + ": window closed", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       SDL_Window* w = ui::testing::child_titled(host, title);
                       if (w && wait % 20 == 2) ui::testing::close_window(w);
                       ui::testing::mouse_move(host.main_window(), 700, 880);
                       return !w && wait > 4;
                     }});
  }
  ASSERT_TRUE(run.run(steps, "every-kind-calendar-stuck.png"));
  const std::string why = "Calendar view is available for PST and OLM files. Open one first.";
  for (const auto& c : run.cases) {
    SCOPED_TRACE(c.name);
    const bool serves = c.store() || c.kind == evidence::SourceKind::OlmArchive;
    const Seen& s = seen[c.name];
    EXPECT_EQ(s.enabled, serves);
    EXPECT_EQ(s.window, serves);
    if (!serves) EXPECT_EQ(s.hover, why);
  }
}

namespace {

// The folders that hold messages as Python reads the evidence: an OLM's
// message members' folders (zipfile), a folder's own files at its top.
std::size_t python_message_folders(const fs::path& p) {
  const auto text = main::testing::python_output(
      "import sys, os, zipfile\n"
      "p = sys.argv[1]\n"
      "if os.path.isdir(p):\n"
      "    print(1 if any(n.lower().endswith(('.eml', '.msg')) for n in os.listdir(p)) else 0)\n"
      "else:\n"
      "    names = zipfile.ZipFile(p).namelist()\n"
      "    print(len({n.rsplit('/', 1)[0] for n in names if '/message_' in n and n.endswith('.xml')}))\n",
      {p.string()});
  return text ? std::stoul(*text) : 0;
}

}  // namespace

// The report of a loose folder, an OLM archive and an OLM whose ZIP
// directory was cut off (so its messages are salvaged when it opens): the
// report window names as many folders as the evidence holds messages in
// (Python's reading of the folder and of the archive's members), and the
// whole-archive PDF of the salvaged archive says, in pdftotext's reading,
// that its messages were SALVAGED; the intact archive's does not.
TEST(EveryKindGui, ReportCountsTheFoldersAndSaysWhenTheArchiveWasSalvaged) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/python3") || !fs::exists("/usr/bin/pdftotext")) GTEST_SKIP() << "python3 or pdftotext missing";
  main::testing::EveryKindRun run({"folder", "olm"});
  if (run.cases.size() < 2) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path olm = run.cases[1].path;
  const fs::path cut = run.env.dir() / "SampleOLM-dircut.olm";
  ASSERT_TRUE(main::testing::python_output("import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1])\n"
                                           "open(sys.argv[2], 'wb').write(open(sys.argv[1], 'rb').read()[:z.start_dir])\n",
                                           {olm.string(), cut.string()}));
  run.cases.push_back({"olm-salvaged", cut, evidence::SourceKind::OlmArchive});
  run.snaps.push_back(halvoren::testing::EvidenceSnapshot::take(cut));
  const fs::path out = run.env.dir() / "reports";
  fs::create_directories(out);
  std::map<std::string, std::string> summary;  // the window's scope text
  const std::string title = "Halvoren · Generate Forensic Report";
  auto report_window = [&](ui::GuiHost& host) { return ui::testing::child_titled(host, uicore::translate(title)); };
  WindowSteps steps;
  for (const auto& c : run.cases) {
    steps.push_back({c.name + ": opened", run.open(c)});
    steps.push_back({c.name + ": ctrl+r", [&, c](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait % 60 == 2) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, true);
                       if (wait % 60 == 4) ui::testing::chord_in(host.main_window(), KMOD_LCTRL, SDL_SCANCODE_R, false);
                       if (!report_window(host)) return false;
                       for (const auto& i : run.items)
                         if (i.id.starts_with("report_scope_summary:")) summary[c.name] = i.id.substr(21);
                       return summary.contains(c.name) && wait > 10;
                     }});
    if (c.kind != evidence::SourceKind::OlmArchive) {
      steps.push_back({c.name + ": closed", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                         SDL_Window* w = report_window(host);
                         if (w && wait % 20 == 2) ui::testing::close_window(w);
                         return !w && wait > 4;
                       }});
      continue;
    }
    // Generate, the save dialog answered; done once the progress view
    // offers Close.
    steps.push_back({c.name + ": generate", [&, c](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       if (wait == 1) run.dialogs->push_answer(out / (c.name + ".pdf"));
                       SDL_Window* w = report_window(host);
                       if (const ui::RecordedItem* g = recorded_item(run.items, "report_generate"); g && w && wait < 40)
                         store_views::testing::click_recorded(w, g, wait, 40);
                       return wait > 40 && recorded_item(run.items, "report_progress_close") && fs::exists(out / (c.name + ".pdf"));
                     }});
    steps.push_back({c.name + ": done and closed", [&](ui::GuiHost& host, main::HalvorenApp&, int wait) {
                       SDL_Window* w = report_window(host);
                       if (w && wait % 20 == 2) ui::testing::close_window(w);
                       return !w && wait > 4;
                     }});
  }
  ASSERT_TRUE(run.run(steps, "every-kind-report-stuck.png"));
  for (const auto& c : run.cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = python_message_folders(c.name == "olm-salvaged" ? olm : c.path);
    ASSERT_GT(n, 0u);
    EXPECT_TRUE(summary[c.name].starts_with("Every message in all " + std::to_string(n) + " folders")) << summary[c.name];
    if (c.kind != evidence::SourceKind::OlmArchive) continue;
    auto text = platform::run_process({"/usr/bin/pdftotext", {(out / (c.name + ".pdf")).string(), "-"}, std::nullopt,
                                       true, true, std::chrono::milliseconds(60000), {}, {}});
    ASSERT_TRUE(text && text->success());
    EXPECT_EQ(text->stdout_text.find("SALVAGED") != std::string::npos, c.name == "olm-salvaged");
  }
}
