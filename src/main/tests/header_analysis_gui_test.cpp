// The header analysis reached from the window, through the program's own
// input under Xvfb, on a real archive: OPEN FILE on a sample PST, its folder
// and a message with a long Received chain clicked, then the Headers tab:
// the authentication cards, the delivery path with one row per Received
// field, the findings and the key headers are drawn, and "Copy all" puts
// the stored header block on the clipboard byte for byte as an independent
// reader (pypff) reads it from the archive.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "lib/testing/pypff_record_set.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/main/tests/pypff_headers.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/main/program.hpp"
#include "src/mail_headers/text.hpp"

using namespace halvoren;
using halvoren::main::testing::pypff_headers;
namespace fs = std::filesystem;

namespace {

// WCAG contrast of two colours, the first laid over `under` by its alpha.
double luminance(double r, double g, double b) {
  auto lin = [](double c) {
    c /= 255;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
double contrast(ui::Rgba text, ImU32 over, ui::Rgba under) {
  const double a = ((over >> IM_COL32_A_SHIFT) & 0xFF) / 255.0;
  auto mix = [&](int shift, std::uint8_t u) { return ((over >> shift) & 0xFF) * a + u * (1 - a); };
  const double l1 = luminance(text.r, text.g, text.b);
  const double l2 = luminance(mix(IM_COL32_R_SHIFT, under.r), mix(IM_COL32_G_SHIFT, under.g), mix(IM_COL32_B_SHIFT, under.b));
  return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

// The colour of a filled rectangle drawn exactly over [min, max] in the
// main window's last frame, if one was.
std::optional<ImU32> filled_over(ImVec2 min, ImVec2 max) {
  const ImDrawData* d = ImGui::GetDrawData();
  if (!d) return std::nullopt;
  auto near = [](ImVec2 a, ImVec2 b) { return std::abs(a.x - b.x) < 0.01f && std::abs(a.y - b.y) < 0.01f; };
  for (int l = 0; l < d->CmdListsCount; ++l) {
    const ImDrawList* dl = d->CmdLists[l];
    for (int v = 0; v + 2 < dl->VtxBuffer.Size; ++v)
      if (near(dl->VtxBuffer[v].pos, min) && near(dl->VtxBuffer[v + 2].pos, max) &&
          dl->VtxBuffer[v].col == dl->VtxBuffer[v + 2].col)
        return dl->VtxBuffer[v].col;
  }
  return std::nullopt;
}

}  // namespace

TEST(HeaderAnalysisGui, HeadersTabOfASamplePstMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *dir / "pst" / "tika" / "testPST.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "sample " << pst << " is not present";
  const std::string subject = "Re: Feature Generators";
  const auto peer = pypff_headers(pst, subject);
  if (!peer) GTEST_SKIP() << "python3 with pypff is not available";
  const std::string want_headers = (*peer)["headers"].get<std::string>();
  const std::string want_folder = (*peer)["folder"].get<std::string>();
  const int want_hops = (*peer)["received"].get<int>();
  ASSERT_GT(want_hops, 1);

  halvoren::testing::ProxyTrap trap;
  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  std::set<std::string> drawn;
  std::set<std::string> stripes_checked;
  std::string clipboard;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_store_message(pst, want_folder, subject);
    main::HalvorenApp& app = d.app();
    const feature_links::StoreReading& rd = d.store_reading();
    d.click_until(d.main_window(), "##tab2", "the Headers tab did not open",
                  [&] { return rd.pane.tab == reading_pane::MessageTab::Headers; }, 6000, 40);
    for (int i = 0; i < 8; ++i) {
      d.frame();
      for (const auto& it : d.items()) drawn.insert(it.id);
    }
    d.screenshot("header-analysis-headers-tab");
    for (const auto& it : d.items()) drawn.insert(it.id);
    // The delivery path's second row is striped; in both themes the stripe
    // keeps the text's contrast (at most a fifth less than on the plain
    // pane) and still shows.
    for (const bool light : {false, true}) {
      app.state().theme = light ? shell::ThemeChoice::Light : shell::ThemeChoice::Dark;
      d.frames(19);
      const auto& items = d.items();
      const ui::ThemePalette p = ui::theme_palette(light ? ui::ThemeChoice::Light : ui::ThemeChoice::Dark);
      // The delivery path's second hop and the Sent by block's second row.
      const ui::RecordedItem* sent_by_second = nullptr;
      int sent_by_rows = 0;
      for (const auto& it : items)
        if (it.id.starts_with("sender_rows_row:") && ++sent_by_rows == 2) sent_by_second = &it;
      const std::pair<const char*, const ui::RecordedItem*> rows[] = {
          {"the delivery path's second row", d.item("##hop1")}, {"the Sent by block's second row", sent_by_second}};
      for (const auto& [what, row] : rows) {
        if (!row) d.stop(std::string(what) + " is not drawn");
        const auto stripe = filled_over(row->min, row->max);
        if (!stripe) d.stop(std::string(what) + " has no stripe");
        for (const ui::Rgba under : {p.surface, p.bg}) {
          EXPECT_GE(contrast(p.text, *stripe, under), 0.8 * contrast(p.text, IM_COL32(0, 0, 0, 0), under))
              << (light ? "light" : "dark") << " theme: the stripe of " << what << " takes the text's contrast";
          EXPECT_GT(contrast(under, *stripe, under), 1.02) << (light ? "light" : "dark") << " theme: no stripe shows on " << what;
        }
      }
      // Each Sent by label (the long "Earliest recorded sender / relay"
      // among them) ends before its value begins.
      int labels = 0;
      for (const auto& l : items) {
        if (!l.id.starts_with("sender_rows_label:")) continue;
        ++labels;
        const auto* value = d.item("sender_rows_value_at:" + l.id.substr(18));
        EXPECT_TRUE(value && l.max.x <= value->min.x + 0.5f) << l.id << " runs into its value";
      }
      EXPECT_GE(labels, 2);
      stripes_checked.insert(light ? "light" : "dark");
      if (light) d.screenshot("header-analysis-light");
    }
    app.state().theme = shell::ThemeChoice::Dark;
    d.frames(3);
    // "Copy all" sits below the cards, the path and the findings: the wheel
    // brings it into view (low in the pane, where the scrolling headers
    // are), then it is clicked until the clipboard holds the block.
    d.click_scrolled_until("Copy all", "Copy all did not put the stored block on the clipboard", [&] {
      clipboard = d.clipboard();
      return clipboard == want_headers;
    });
    d.screenshot("header-analysis-copied");
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  for (const char* card : {"auth_card_SPF", "auth_card_DKIM", "auth_card_DMARC"}) EXPECT_TRUE(drawn.count(card)) << card;
  EXPECT_TRUE(drawn.count(std::string(uicore::translate("Authentication"))));
  EXPECT_TRUE(drawn.count(uicore::translate_fill("Delivery path  ({p0} hops, oldest first)",
                                                 {{"p0", std::to_string(want_hops)}})))
      << "the path does not hold one row per Received field (" << want_hops << ")";
  // Each row's FROM and BY as Python's email reads its Received field: the
  // first word of the cell is the clause's word, and a field without the
  // clause leaves the cell empty.
  const auto& hops = (*peer)["hops"];
  ASSERT_EQ(hops.size(), static_cast<std::size_t>(want_hops));
  for (std::size_t i = 0; i < hops.size(); ++i) {
    for (const auto& [key, at] : {std::pair<std::string, int>{"from", 0}, {"by", 1}}) {
      const std::string prefix = fmt::format("hop{}.{}=", i, key);
      const auto cell = std::find_if(drawn.begin(), drawn.end(), [&](const std::string& id) { return id.starts_with(prefix); });
      ASSERT_NE(cell, drawn.end()) << prefix;
      const std::string text = cell->substr(prefix.size());
      EXPECT_EQ(text.substr(0, text.find(' ')), hops[i][at].get<std::string>()) << prefix << text;
    }
  }
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const std::string& id) { return id.starts_with("Findings  ("); }));
  EXPECT_TRUE(drawn.count(std::string(uicore::translate("Key headers"))));
  EXPECT_TRUE(drawn.count("Copy all"));
  EXPECT_EQ(stripes_checked, (std::set<std::string>{"dark", "light"}));
  EXPECT_EQ(clipboard, want_headers) << "Copy all did not copy the stored block byte for byte";
  EXPECT_FALSE(trap.connection_tried()) << "something tried to reach the network";
  snap.expect_unchanged();
}

// OPEN FOLDER on a folder of sample messages, one of them clicked in the
// list, and the preview's FORENSIC section opened with the mouse: the transport chain
// holds one entry per Received field as Python's email counts them, and
// the authentication verdicts and anomalies are drawn.
TEST(HeaderAnalysisGui, ForensicSectionOfALooseMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path folder = *dir / "eml" / "mikel-mail" / "error_emails";
  const std::string chosen = "new_line_in_to_header.eml";
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  if (!fs::exists(spec.program)) GTEST_SKIP() << "python3 is not available";
  spec.args = {"-c",
               "import sys, email, json\nm = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
               "print(json.dumps([len(m.get_all('Received') or []), m['Message-ID'], m['Return-Path'], "
               "m.get_content_type()]))",
               (folder / chosen).string()};
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run && run->success());
  const auto peer = nlohmann::json::parse(run->stdout_text);
  const int want_hops = peer[0].get<int>();
  const std::string want_message_id = peer[1].get<std::string>(), want_return_path = peer[2].get<std::string>();
  const std::string want_type = peer[3].get<std::string>();
  ASSERT_GT(want_hops, 1);

  halvoren::testing::ProxyTrap trap;
  store_views::testing::WindowTestEnv env;
  std::set<std::string> drawn;
  bool all_done = false;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_folder(folder);
    d.wait_loose_read();
    loose::LooseSession& s = d.app().context().loose();
    // The message's row clicked in the list.
    d.click_until(d.main_window(), "email_row:" + chosen, "the message's row was not selected", [&] {
      const auto* e = loose::selected_entry(s);
      return e && e->rel_path == chosen;
    }, 1200, 40);
    d.wait_until("the message did not open", [&] { return s.opened && s.opened->message; }, 3000);
    d.click_until(d.main_window(), "loose_forensic", "the FORENSIC section did not open",
                  [&] { return d.item_starting("Transport chain") != nullptr; }, 600, 40);
    for (int i = 0; i < 6; ++i) {
      for (const auto& it : d.items()) drawn.insert(it.id);
      d.frame();
    }
    d.screenshot("header-analysis-loose-forensic");
    for (const auto& it : d.items()) drawn.insert(it.id);
    all_done = true;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(all_done);
  EXPECT_TRUE(drawn.count(uicore::translate_fill("Transport chain  (hops: {n})", {{"n", std::to_string(want_hops)}})))
      << "the chain does not hold one entry per Received field (" << want_hops << ")";
  // The evidence rows: the Message-ID, Return-Path and (an .eml's class)
  // the top-level MIME type as Python's email reads them; an .eml has no
  // MSG encoding and no MAPI creation or modification time.
  EXPECT_TRUE(drawn.count("forensic_value:Message-ID=" + want_message_id)) << want_message_id;
  EXPECT_TRUE(drawn.count("forensic_value:Return-Path=" + want_return_path)) << want_return_path;
  EXPECT_TRUE(drawn.count("forensic_value:Message class=" + want_type)) << want_type;
  for (const char* absent : {"forensic_row:MSG encoding", "forensic_row:Created (MAPI)", "forensic_row:Modified (MAPI)"})
    EXPECT_FALSE(drawn.count(absent)) << absent;
  EXPECT_FALSE(trap.connection_tried()) << "something tried to reach the network";
}

// ---- the feature in every language ----


// OPEN FILE on one sample .eml, the preview's FORENSIC section opened with
// the mouse: the authentication rows say what the message's first
// Authentication-Results header records, the transport chain holds one
// entry per Received field with the date each field carries, all as
// Python's email reads the same file; nothing tries to reach the network.
TEST(HeaderAnalysisGui, ForensicSectionOfASingleSampleEml) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path file = *dir / "eml" / "nodemailer" / "nodemailer.eml";
  if (!fs::exists(file)) GTEST_SKIP() << "sample " << file << " is not present";
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  if (!fs::exists(spec.program)) GTEST_SKIP() << "python3 is not available";
  spec.args = {"-c", R"PY(
import sys, re, json, email
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.compat32)
unfold = lambda v: re.sub(r'\r?\n[ \t]+', ' ', v)
dates = [unfold(v).rsplit(';', 1)[1].strip() if ';' in v else '' for v in m.get_all('Received') or []]
words = {'pass': 'PASS', 'fail': 'FAIL', 'softfail': 'SOFTFAIL', 'neutral': 'NEUTRAL', 'none': 'NONE',
         'temperror': 'TEMPERROR', 'permerror': 'PERMERROR', 'policy': 'PERMERROR'}
auth = {}
results = [unfold(v).strip() for v in m.get_all('Authentication-Results') or [] if v.strip()]
if results:
    for mech in ('spf', 'dkim', 'dmarc'):
        for w in re.findall(mech + r'=([^\s(,;]*)', results[0].lower()):
            if w in words: auth[mech.upper()] = words[w]
print(json.dumps({"dates": list(reversed(dates)), "auth": auth}))
)PY",
               file.string()};
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run && run->success());
  const auto peer = nlohmann::json::parse(run->stdout_text);
  const auto& want_dates = peer["dates"];  // oldest first
  ASSERT_GT(want_dates.size(), 1u);
  ASSERT_FALSE(peer["auth"].empty());

  halvoren::testing::ProxyTrap trap;
  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(file);
  std::set<std::string> drawn;
  std::vector<std::string> not_fitting;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_file(file);
    d.wait_until("the message was not shown", [&] {
      return loose::shows_single_message(d.app().context().loose()) && d.drawn("loose_forensic");
    });
    d.click_until(d.main_window(), "loose_forensic", "the FORENSIC section did not open",
                  [&] { return d.item_starting("forensic_summary:") != nullptr; }, 6000, 40);
    for (int i = 0; i < 6; ++i) {
      for (const auto& it : d.items()) drawn.insert(it.id);
      d.frame();
    }
    d.screenshot("header-analysis-loose-single-eml");
    for (const auto& it : d.items()) drawn.insert(it.id);
    // The section in every language: its rows, verdicts, hops, summary and
    // anomalies stay inside the preview at 1400 x 900.
    d.each_language([&](const std::string& code) {
      const std::string chain =
          uicore::translate_fill("Transport chain  (hops: {n})", {{"n", std::to_string(want_dates.size())}});
      std::size_t seen = 0;
      for (const auto& it : d.items()) {
        if (!it.id.starts_with("forensic_") && it.id != chain) continue;
        ++seen;
        if (it.min.x < it.clip_min.x - 0.5f || it.max.x > it.clip_max.x + 0.5f) not_fitting.push_back(code + ": " + it.id);
      }
      if (!d.drawn(chain)) not_fitting.push_back(code + ": no " + chain);
      if (seen < 8) not_fitting.push_back(code + ": only " + std::to_string(seen) + " rows drawn");
      if (code == "de" || code == "ja") d.screenshot("header-analysis-loose-single-eml-" + code);
    });
  });
  EXPECT_EQ(code, 0);
  for (const auto& f : not_fitting) ADD_FAILURE() << f;
  EXPECT_TRUE(drawn.count(
      uicore::translate_fill("Transport chain  (hops: {n})", {{"n", std::to_string(want_dates.size())}})))
      << "the chain does not hold one entry per Received field (" << want_dates.size() << ")";
  for (std::size_t i = 0; i < want_dates.size(); ++i) {
    const std::string id = "forensic_hop:" + std::to_string(i + 1) + ":" + want_dates[i].get<std::string>();
    EXPECT_TRUE(drawn.count(id)) << id;
  }
  std::size_t auth_rows = 0;
  std::string auth_drawn;
  for (const auto& id : drawn)
    if (id.starts_with("forensic_auth:")) ++auth_rows, auth_drawn += " " + id;
  EXPECT_EQ(auth_rows, peer["auth"].size());
  for (const auto& [mech, word] : peer["auth"].items())
    EXPECT_TRUE(drawn.count("forensic_auth:" + mech + "=" + word.get<std::string>())) << mech << ", drawn:" << auth_drawn;
  EXPECT_FALSE(trap.connection_tried()) << "something tried to reach the network";
  snap.expect_unchanged();
}

// The sender checks on the Headers tab of a real message whose Reply-To
// points at another domain than its From: the warning card is drawn with
// the addresses Python's email reads from the same headers, in every
// language its title and detail are the translated texts filled with
// those values, the cards fit the pane, and the notes name the
// impersonation check that could not run without internal domains.
TEST(HeaderAnalysisGui, SenderChecksOnTheHeadersTabInEveryLanguage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *dir / "pst" / "aspose" / "passwordprotectedPST.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "sample " << pst << " is not present";
  const std::string subject = "test mail(Aspose.Email Evaluation)";
  const auto peer = pypff_headers(pst, subject);
  if (!peer) GTEST_SKIP() << "python3 with pypff is not available";
  // Python's email reading of the same block: the Reply-To address and the
  // two domains, as the check quotes them (lower-cased).
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-c",
               "import sys, email, json\nfrom email.utils import parseaddr\n"
               "m = email.message_from_string(sys.argv[1])\n"
               "r = parseaddr(m['Reply-To'])[1].lower(); f = parseaddr(m['From'])[1].lower()\n"
               "print(json.dumps([r, r.rsplit('@', 1)[1], f.rsplit('@', 1)[1]]))",
               (*peer)["headers"].get<std::string>()};
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run && run->success());
  const auto want = nlohmann::json::parse(run->stdout_text).get<std::vector<std::string>>();
  ASSERT_NE(want[1], want[2]) << "the sample's Reply-To is on its From domain";
  const std::string folder = (*peer)["folder"].get<std::string>();

  store_views::testing::WindowTestEnv env;
  auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  bool scope_note = false;
  std::vector<std::string> failures, not_fitting;
  halvoren::testing::WindowDriver d;
  const int code = d.run([&] {
    d.open_store_message(pst, folder, subject);
    const feature_links::StoreReading& rd = d.store_reading();
    d.click_until(d.main_window(), "##tab2", "the Headers tab did not open",
                  [&] { return rd.pane.tab == reading_pane::MessageTab::Headers; }, 6000, 40);
    // The notes, closed at first, opened with the mouse (the wheel brings
    // them into view first).
    d.click_scrolled_until("header_notes", "the notes did not open",
                           [&] { return scope_note = d.drawn("Impersonation check limited"); }, 900, 0.5f);
    d.each_language([&](const std::string& code) {
      const std::string title(uicore::translate("Reply-To domain mismatch"));
      const std::string detail = mail_headers::worded(
          &uicore::translate,
          "Replies to this message would go to '{0}' on domain '{1}', not to the sending domain '{2}'. "
          "This has ordinary legitimate uses - mailing lists, ticketing systems, shared mailboxes and "
          "marketing platforms all set Reply-To elsewhere - so treat it as context rather than a "
          "finding on its own.",
          {want[0], want[1], want[2]});
      if (code != "en" && title == "Reply-To domain mismatch") failures.push_back(code + ": title not translated");
      const auto* card = d.item(title);
      const auto* body = d.item("finding_detail:" + detail);
      if (!card) failures.push_back(code + ": no card titled " + title);
      if (!body) failures.push_back(code + ": the detail drawn is not " + detail);
      for (const auto* it : {card, body})
        if (it && (it->min.x < it->clip_min.x - 0.5f || it->max.x > it->clip_max.x + 0.5f))
          not_fitting.push_back(code + ": " + it->id);
      // Each Sent by label ends before its value begins.
      for (const auto& l : d.items()) {
        if (!l.id.starts_with("sender_rows_label:")) continue;
        const auto* value = d.item("sender_rows_value_at:" + l.id.substr(18));
        if (!value || l.max.x > value->min.x + 0.5f) not_fitting.push_back(code + ": " + l.id + " runs into its value");
      }
      if (code == "en" || code == "de" || code == "ja" || code == "ru") d.screenshot("header-analysis-sender-checks-" + code);
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(scope_note) << "the notes do not say the impersonation check was limited";
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(not_fitting.empty()) << not_fitting.front();
  snap.expect_unchanged();
}
