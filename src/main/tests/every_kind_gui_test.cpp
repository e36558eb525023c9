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
#include "lib/uicore/helpers.hpp"
#include "pst/writer/fixture.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/message/lookups.hpp"
#include "src/main/tests/every_kind.hpp"
#include "src/main/tests/pypff_headers.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/loose/tests/test_files.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using main::testing::EvidenceCase;

namespace {

using halvoren::testing::WindowDriver;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

// The clipboard emptied, the control `id` of the main window clicked
// (again every 30 frames) until the clipboard holds text, and that text as
// xclip reads it. The control is clicked where it was drawn two frames
// running (a menu's entry is first laid out at a default place).
std::string copy_with(WindowDriver& d, const std::string& id) {
  d.on_program_thread([] { SDL_SetClipboardText(""); });
  std::optional<ImVec2> before;
  d.click_spot_until(d.main_window(), [&]() -> std::optional<ImVec2> {
    const auto at = d.spot(id);
    const bool still = at && before && at->x == before->x && at->y == before->y;
    before = at;
    return still ? at : std::nullopt;
  }, "\"" + id + "\" did not copy", [&] { return !d.clipboard().empty(); }, 6000, 30);
  ClipboardRead clip;
  std::string text;
  d.wait_until("xclip did not read the clipboard", [&] {
    const auto r = clip.poll();
    if (r) text = r->value_or("");
    return r.has_value();
  }, std::chrono::seconds(120));
  return text;
}

// Where row `index` of `spots` (the folder pane's or the message list's)
// was drawn in the last frame, or none.
std::optional<ImVec2> row_spot(const std::vector<feature_links::StoreReading::RowSpot>& spots, std::size_t index) {
  for (const auto& s : spots)
    if (s.index == index) return ImVec2(s.x, s.y);
  return std::nullopt;
}

// The first message of the evidence shown in the reading pane for which
// `good` holds: a store's folders drawn with messages (the fullest first,
// an Inbox rather than a Calendar) clicked one after another, in each its
// first row and then the next with Down in the list; a listing's first row
// clicked; a single message is shown already.
void show_message(WindowDriver& d, const EvidenceCase& c, const std::function<bool()>& good = {}) {
  main::HalvorenApp& app = d.app();
  if (c.listing()) {
    const loose::LooseSession& s = app.context().loose();
    const std::string row = "email_row:" + s.folder->entries[s.filter.visible.front()].rel_path;
    d.click_until(d.main_window(), row, c.name + ": the first message was not shown",
                  [&] { return s.opened && s.opened->message; }, 6000, 30);
    return;
  }
  if (!c.store()) return;
  const browser::OpenEvidence& ev = app.context().store();
  const feature_links::StoreReading& rd = d.store_reading();
  std::vector<std::size_t> with_messages;
  d.wait_until(c.name + ": no folder with messages was drawn", [&] {
    with_messages.clear();
    for (std::size_t i = 0; i < ev.folders.size(); ++i)
      if (ev.folders[i].message_count.value_or(0) > 0 && row_spot(rd.folder_spots, i)) with_messages.push_back(i);
    return !with_messages.empty();
  });
  std::stable_sort(with_messages.begin(), with_messages.end(), [&](std::size_t a, std::size_t b) {
    return ev.folders[a].message_count.value_or(0) > ev.folders[b].message_count.value_or(0);
  });
  for (const std::size_t want : with_messages) {
    const std::string folder = c.name + ": the folder " + ev.folders[want].name;
    d.click_spot_until(d.main_window(), [&] { return row_spot(rd.folder_spots, want); }, folder + " was not opened", [&] {
      return ev.view.selected_folder == want && !ev.view.loading && !ev.view.message_rows.empty();
    }, 6000, 30);
    d.click_spot_until(d.main_window(), [&] { return row_spot(rd.message_spots, 0); },
                       folder + ": its first message was not shown", [&] { return rd.viewer.message() != nullptr; },
                       6000, 30);
    for (std::size_t tried = 0;; ++tried) {
      d.wait_until(folder + ": a message was not read", [&] { return !rd.load && !rd.viewer.hash_pending(); });
      d.frames(3);  // the pane drawn with it
      if (!good || good()) return;
      if (tried + 1 >= ev.view.message_rows.size()) break;
      // The next row, with Down in the list.
      const auto shown = rd.shown_node;
      d.key(SDL_SCANCODE_DOWN);
      d.wait_for([&] { return rd.shown_node != shown || rd.load; }, 600);
    }
  }
  d.stop(c.name + ": no message of the kind looked for");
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

// The body's lines once they are drawn at one place three frames running,
// having moved from `from` when given (a key's scroll done); as last drawn
// when that does not come within 300 frames. The steps end when the body
// is not drawn.
BodyLines settled_body(WindowDriver& d, std::optional<float> from = {}) {
  std::optional<BodyLines> last;
  int same = 0;
  d.wait_for([&] {
    const auto now = body_text(d.items());
    same = now && last && now->min.y == last->min.y && now->max.y == last->max.y ? same + 1 : 0;
    last = now;
    return same >= 2 && (!from || now->min.y != *from);
  }, 300);
  if (!last) d.stop("the message body was not drawn");
  return *last;
}

}  // namespace

TEST(EveryKindGui, CopyRawSourceHoldsWhatRawShowsOnEveryKind) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed";
  main::testing::EveryKindDrive run;
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto& cases = run.cases;
  WindowDriver& d = run.d;
  struct Copied {
    std::string button, menu;  // the clipboard after each
    std::string shown;          // what RAW shows
    std::string subject;        // a store message's
    fs::path file;  // a loose message's own file
  };
  std::vector<Copied> got(cases.size());

  ASSERT_TRUE(run.run([&] {
    main::HalvorenApp& app = d.app();
    const feature_links::StoreReading& rd = d.store_reading();
    const loose::LooseSession& s = app.context().loose();
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const EvidenceCase& c = cases[k];
      main::testing::open_case(d, c);
      // A store message that holds transport headers.
      show_message(d, c, [&] { return rd.viewer.message() && !rd.viewer.message()->transport_headers.empty(); });
      const std::string copy_raw = c.store() ? "pane_copy_raw" : "loose_copy_raw";
      d.click_until(d.main_window(), "body_view:RAW", c.name + ": RAW was not shown", [&] {
        if (c.store()) return rd.pane.view == reading_pane::BodyView::Raw && d.drawn(copy_raw);
        return d.drawn(copy_raw) && s.source_view.has_value();
      }, 6000, 30);
      if (c.store()) {
        got[k].subject = rd.viewer.message()->subject;
      } else {
        got[k].shown = s.source_view->text;
        if (const auto* e = loose::selected_entry(s); e && c.listing()) got[k].file = e->path;
        else if (!c.listing()) got[k].file = c.path;
      }
      d.screenshot("every-kind-raw-" + c.name);
      got[k].button = copy_with(d, copy_raw);
      if (!c.store()) continue;
      // The ⋯ menu's entry: the same text.
      d.click_until(d.main_window(), "message_actions", c.name + ": the ⋯ menu did not open",
                    [&] { return d.drawn("menu_copy_raw"); }, 6000, 30);
      got[k].menu = copy_with(d, "menu_copy_raw");
      d.click_until(d.main_window(), "body_view:TEXT", c.name + ": TEXT was not shown again",
                    [&] { return rd.pane.view == reading_pane::BodyView::Text; }, 6000, 30);
    }
  }, "every-kind-raw-stuck"));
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
  main::testing::EveryKindDrive run({"pst", "ost-4k"});
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto& cases = run.cases;
  WindowDriver& d = run.d;
  struct Moves {
    float top = 0, clip_top = 0, clip_bottom = 0, height = 0;
    float after_down = 0, after_page = 0, end_bottom = 0, home_top = 0, page_step = 0;
    std::string status;
  };
  std::vector<Moves> got(cases.size());

  ASSERT_TRUE(run.run([&] {
    main::HalvorenApp& app = d.app();
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const EvidenceCase& c = cases[k];
      Moves& m = got[k];
      main::testing::open_case(d, c);
      // A message whose body is more than two panes tall.
      show_message(d, c, [&] {
        const auto b = body_text(d.items());
        return b && b->max.y - b->min.y > 2.5f * (b->clip_max.y - b->clip_min.y);
      });
      // The list has the keys after its row was clicked; F6 moves on to the
      // body.
      d.key(SDL_SCANCODE_F6);
      d.wait_for([&] { return app.state().focused_pane == 2; }, 200);
      const BodyLines at_top = settled_body(d);
      if (app.state().focused_pane == 2) {
        m.status = app.state().status_text.text();
        m.top = at_top.min.y;
        m.clip_top = at_top.clip_min.y;
        m.clip_bottom = at_top.clip_max.y;
        m.height = at_top.max.y - at_top.min.y;
      }
      d.key(SDL_SCANCODE_DOWN);
      m.after_down = settled_body(d, at_top.min.y).min.y;
      d.key(SDL_SCANCODE_PAGEDOWN);
      m.after_page = settled_body(d, m.after_down).min.y;
      d.key(SDL_SCANCODE_END);
      const BodyLines at_end = settled_body(d, m.after_page);
      m.end_bottom = at_end.max.y;
      d.screenshot("every-kind-body-end-" + c.name);
      d.key(SDL_SCANCODE_HOME);
      m.home_top = settled_body(d, at_end.min.y).min.y;
      // Escape hands the keys back to the list.
      d.key(SDL_SCANCODE_ESCAPE);
      d.wait_until(c.name + ": Escape did not give the list the keys back", [&] { return app.state().focused_pane != 2; });
    }
  }, "every-kind-body-stuck"));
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
  main::testing::EveryKindDrive run({"pst", "ost-4k", "folder", "olm"});
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const auto& cases = run.cases;
  WindowDriver& d = run.d;
  struct Box {
    std::string rail, entry, title, field;  // the rail's label and entry
  };
  const std::vector<Box> boxes = {
      {"R-IRI SEARCH", "cross_search", "Halvoren · R-IRI Search", "##xpst_query"},
      {"FIND IN ARCHIVE", "find_in_archive", "Halvoren · Find in Archive", "##guided_archive_query"},
  };
  std::map<std::string, std::string> typed;  // kind / box -> the field's text after the second "the"

  ASSERT_TRUE(run.run([&] {
    for (const EvidenceCase& c : cases) {
      main::testing::open_case(d, c);
      for (const Box& b : boxes) {
        const std::string at = c.name + " / " + b.rail;
        const auto window = [&] { return d.window_titled(uicore::translate(b.title)); };
        const auto open_box = [&] {
          d.click_rail_until(b.entry, at + ": the window did not open", [&] { return window() && d.drawn(b.field); });
        };
        // A click in the field, then "the" typed.
        const auto click_and_type = [&] {
          d.click_when_drawn(window, [&]() -> std::optional<ImVec2> {
            if (const ui::RecordedItem* f = d.item(b.field)) return WindowDriver::centre(*f);
            return std::nullopt;
          }, at + ": the search field");
          d.frames(3);
          d.type("the", window());
          d.frames(5);
        };
        open_box();
        click_and_type();
        d.close_window(window());
        open_box();
        click_and_type();
        // The field's text as the window drew it.
        d.wait_until(at + ": the field's text was not drawn", [&] {
          for (const std::string& id : d.ids_starting(b.field + "=")) typed[at] = id.substr(b.field.size() + 1);
          return typed.contains(at);
        });
        d.screenshot("every-kind-search-" + c.name);
        d.close_window(window());
      }
    }
  }, "every-kind-search-stuck"));
  for (const auto& [at, text] : typed) EXPECT_EQ(text, "the") << at;
  EXPECT_EQ(typed.size(), cases.size() * boxes.size());
}

namespace {

// The attachment names of evidence `kind` ("eml", "msg", "olm" or "pst")
// as an independent reader takes them from the file's bytes, each hidden
// format character (direction marks and overrides, zero-width characters,
// U+FEFF) drawn as "·": Python's email package (an EML), olefile's reading
// of each attachment's long file name stream (an MSG), zipfile and the XML
// parser on each message member's attachment list (an OLM), pypff's
// reading of each attachment's stored long file name property (a PST).
std::vector<std::string> python_marked_names(const std::string& kind, const fs::path& file) {
  const auto text = main::testing::python_evidence_reading(
      "names = []\n"
      "if kind == 'eml':\n"
      "    m = email.message_from_binary_file(open(path, 'rb'))\n"
      "    names = [p.get_filename() for p in m.walk() if p.get_filename()]\n"
      "elif kind == 'msg':\n"
      "    import olefile\n"
      "    o = olefile.OleFileIO(path)\n"
      "    for a in sorted({e[0] for e in o.listdir() if e[0].startswith('__attach_version1.0_#')}):\n"
      "        names.append(o.openstream([a, '__substg1.0_3707001F']).read().decode('utf-16-le'))\n"
      "elif kind == 'olm':\n"
      "    for r in olm_members(path):\n"
      "        names += [e.get('OPFAttachmentName') for e in r.iter() if e.tag.endswith('messageAttachment')]\n"
      "elif kind == 'pst':\n"
      "    for m in pst_messages(path):\n"
      "        for k in range(m.number_of_attachments):\n"
      "            for rs in m.get_attachment(k).record_sets:\n"
      "                names += [e.data.decode('utf-16-le').rstrip('\\0') for e in rs.entries\n"
      "                          if e.entry_type == 0x3707 and e.value_type == 0x1F]\n"
      "hidden = lambda c: 0x200B <= ord(c) <= 0x200F or 0x202A <= ord(c) <= 0x202E or 0x2066 <= ord(c) <= 0x2069 "
      "or ord(c) == 0xFEFF\n"
      "for n in names: sys.stdout.write(''.join('\\u00b7' if hidden(c) else c for c in n) + '\\n')\n",
      kind, file);
  std::vector<std::string> out;
  std::istringstream in(text.value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The store pane's Attachments tab opened, and each attachment's File name
// row as drawn in its details, the attachments clicked one after another.
std::vector<std::string> store_attachment_names(WindowDriver& d, const std::string& at, std::size_t count) {
  const feature_links::StoreReading& rd = d.store_reading();
  d.click_until(d.main_window(), "##tab1", at + ": the Attachments tab did not open", [&] {
    return rd.pane.tab == reading_pane::MessageTab::Attachments && d.drawn("attachment_row:" + std::to_string(count - 1));
  }, 6000, 30);
  const std::string row = "attachment_details_value:" + std::string(uicore::translate("File name")) + "=";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    d.click_until(d.main_window(), "attachment_row:" + std::to_string(i),
                  at + ": attachment " + std::to_string(i) + " was not selected",
                  [&] { return rd.pane.selected_attachment == i && !d.ids_starting(row).empty(); }, 6000, 30);
    // Its details as drawn in the frames after it was selected.
    d.frames(3);
    const auto drawn = d.ids_starting(row);
    names.push_back(drawn.empty() ? std::string() : drawn.front().substr(row.size()));
  }
  return names;
}

}  // namespace

// An attachment named with a right-to-left override ("invoice" U+202E
// "fdp.exe") and one with a zero-width space: the loose attachment table
// draws each hidden character as "·" in a folder of loose messages, an OLM
// archive, a single MSG and a single EML, and the store pane so in a PST
// (its attachment cards and each one's File name row); the names are an
// independent reader's reading of each file's own bytes.
TEST(EveryKindGui, LooseAttachmentTableMarksHiddenDirectionCharacters) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string rlo = "invoice\xe2\x80\xae" "fdp.exe", zwsp = "re\xe2\x80\x8b" "port.txt";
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
  // The same two names in an MSG, an OLM archive and a PST.
  const fs::path msg = dir.path() / "names.msg";
  {
    loose::test_support::MsgSpec m;
    m.root.unicode(0x0037, "Hidden names").unicode(0x001A, "IPM.Note").unicode(0x0C1A, "Ann")
        .unicode(0x0C1F, "ann@a.example").unicode(0x1000, "See.");
    loose::test_support::MsgStorageSpec exe, txt;
    exe.unicode(0x3707, rlo).int32(0x3705, 1).binary(0x3701, "MZ");
    txt.unicode(0x3707, zwsp).int32(0x3705, 1).binary(0x3701, "x");
    m.attachments = {exe, txt};
    halvoren::testing::write_file_bytes(msg, loose::test_support::build_msg(m));
  }
  const fs::path olm = dir.path() / "names.olm";
  loose::test::write_zip(
      olm, {{"com.microsoft.__Messages/Inbox/message_1.xml",
             "<?xml version=\"1.0\"?><emails><email><OPFMessageCopySubject>Hidden names</OPFMessageCopySubject>"
             "<OPFMessageCopyFromAddresses><emailAddress OPFContactEmailAddressName=\"Ann\" "
             "OPFContactEmailAddressAddress=\"ann@a.example\"/></OPFMessageCopyFromAddresses>"
             "<OPFMessageCopyBody>See.</OPFMessageCopyBody><OPFMessageCopyAttachmentList>"
             "<messageAttachment OPFAttachmentName=\"" + rlo + "\" OPFAttachmentContentType=\"application/octet-stream\" "
             "OPFAttachmentURL=\"com.microsoft.__Attachments/exe\" OPFAttachmentContentFileSize=\"2\"/>"
             "<messageAttachment OPFAttachmentName=\"" + zwsp + "\" OPFAttachmentContentType=\"text/plain\" "
             "OPFAttachmentURL=\"com.microsoft.__Attachments/txt\" OPFAttachmentContentFileSize=\"1\"/>"
             "</OPFMessageCopyAttachmentList></email></emails>"},
            {"com.microsoft.__Attachments/exe", "MZ"},
            {"com.microsoft.__Attachments/txt", "x"}});
  const fs::path pst = dir.path() / "names.pst";
  {
    writer::FixtureStore store;
    writer::MessageSpec m{.subject = "Hidden names", .sender_name = "Ann", .sender_email = "ann@a.example",
                          .body_text = "See."};
    m.attachments = {{rlo, writer::Bytes{'M', 'Z'}, {}, nullptr}, {zwsp, writer::Bytes{'x'}, {}, nullptr}};
    store.message(store.folder("Inbox"), m);
    store.save(pst);
  }
  main::testing::EveryKindDrive run({"none"});
  run.cases = {{"fixture-pst", pst, evidence::SourceKind::PstStore},
               {"fixture-folder", folder, evidence::SourceKind::LooseFolder},
               {"fixture-olm", olm, evidence::SourceKind::OlmArchive},
               {"fixture-msg", msg, evidence::SourceKind::SingleMessage},
               {"fixture-eml", eml, evidence::SourceKind::SingleMessage}};
  // Each kind's names as its independent reader takes them from the bytes.
  const std::map<std::string, std::pair<std::string, fs::path>> reading = {
      {"fixture-pst", {"pst", pst}}, {"fixture-folder", {"eml", eml}}, {"fixture-olm", {"olm", olm}},
      {"fixture-msg", {"msg", msg}}, {"fixture-eml", {"eml", eml}}};
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& c : run.cases) {
    want[c.name] = python_marked_names(reading.at(c.name).first, reading.at(c.name).second);
    EXPECT_EQ(want[c.name], (std::vector<std::string>{"invoice\xc2\xb7" "fdp.exe", "re\xc2\xb7port.txt"})) << c.name;
  }
  run.snaps = main::testing::evidence_snapshots(run.cases);
  run.snaps.push_back(halvoren::testing::EvidenceSnapshot::take(eml));
  WindowDriver& d = run.d;
  std::map<std::string, std::vector<std::string>> drawn;
  ASSERT_TRUE(run.run([&] {
    for (const auto& c : run.cases) {
      main::testing::open_case(d, c);
      show_message(d, c);
      if (c.store()) {
        drawn[c.name] = store_attachment_names(d, c.name, 2);
        // The cards' names, as drawn above the details.
        for (const std::string& id : d.ids_starting("attachment_name_text:"))
          drawn[c.name + " cards"].push_back(id.substr(21));
        d.screenshot("every-kind-hidden-names-" + c.name);
        continue;
      }
      // Its attachment table.
      std::vector<std::string> names;
      const bool all = d.wait_for([&] {
        names.clear();
        for (const std::string& id : d.ids_starting("loose_attachment_name:")) names.push_back(id.substr(22));
        return names.size() >= 2;
      });
      if (!all) continue;
      drawn[c.name] = names;
      d.screenshot("every-kind-hidden-names-" + c.name);
    }
  }, "every-kind-hidden-names-stuck"));
  for (const auto& c : run.cases) {
    EXPECT_EQ(drawn[c.name], want[c.name]) << c.name;
    if (c.store()) EXPECT_EQ(drawn[c.name + " cards"], want[c.name]) << c.name << " (the attachment cards)";
  }
}

// The CALENDAR rail entry on every kind: where the evidence holds calendar
// items (a PST, an OST, an OLM archive) a click opens the Calendar window;
// where it cannot (a folder of loose messages, a single MSG or EML) it is
// drawn disabled with its reason on hover, and a click opens nothing.
TEST(EveryKindGui, CalendarEntryServesOrIsDrawnDisabledWithItsReason) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  main::testing::EveryKindDrive run;
  if (run.cases.empty()) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  struct Seen {
    bool enabled = false, window = false;
    std::string hover;
  };
  std::map<std::string, Seen> seen;
  const std::string title(uicore::translate("Halvoren · Calendar"));
  WindowDriver& d = run.d;
  ASSERT_TRUE(run.run([&] {
    main::HalvorenApp& app = d.app();
    for (const auto& c : run.cases) {
      main::testing::open_case(d, c);
      // CALENDAR hovered (its description shows), then clicked.
      std::optional<std::pair<float, float>> entry;
      d.wait_until(c.name + ": CALENDAR was not drawn", [&] { return (entry = app.rail_spot("calendar")).has_value(); });
      const int x = static_cast<int>(std::lround(entry->first * d.zoom())),
                y = static_cast<int>(std::lround(entry->second * d.zoom()));
      d.move_to(d.main_window(), x, y);
      d.frames(5);
      d.screenshot("every-kind-calendar-" + c.name);
      d.click_at(d.main_window(), x, y);
      Seen& s = seen[c.name];
      for (const auto& item : app.registry().rail(app.registry().rail_status(app.state())))
        if (item.spec->id == "calendar") s = {item.enabled, false, item.hover};
      // An entry drawn disabled opens nothing: that is seen for as long as
      // an enabled one is given to open its window.
      d.wait_for([&] { return d.window_titled(title) != nullptr; }, s.enabled ? 3000 : 26);
      s.window = d.window_titled(title) != nullptr;
      if (SDL_Window* w = d.window_titled(title)) d.close_window(w);
      d.move_to(d.main_window(), 700, 880);
      d.frame();
    }
  }, "every-kind-calendar-stuck"));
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
  main::testing::EveryKindDrive run({"folder", "olm"});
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
  WindowDriver& d = run.d;
  ASSERT_TRUE(run.run([&] {
    const auto report_window = [&] { return d.window_titled(uicore::translate(title)); };
    for (const auto& c : run.cases) {
      main::testing::open_case(d, c);
      d.chord_until(KMOD_LCTRL, SDL_SCANCODE_R, c.name + ": Ctrl+R did not open the report window",
                    [&] { return report_window() != nullptr; }, 1200);
      d.wait_until(c.name + ": the report's scope was not drawn", [&] {
        if (const auto text = d.label("report_scope_summary")) summary[c.name] = *text;
        return summary.contains(c.name);
      });
      if (c.kind == evidence::SourceKind::OlmArchive) {
        // Generate, the save dialog answered; done once the progress view
        // offers Close.
        const fs::path pdf = out / (c.name + ".pdf");
        d.click_answering(report_window(), "report_generate", pdf);
        d.wait_until(c.name + ": the report was not written", [&] {
          return d.drawn("report_progress_close") && fs::exists(pdf);
        }, std::chrono::seconds(600));
      }
      d.close_window(report_window());
    }
  }, "every-kind-report-stuck"));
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
