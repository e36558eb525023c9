// Under Xvfb: sample messages with a plain, an HTML (remote image) and an
// RTF body drawn by the reading pane, screenshots as test artefacts; the
// HTML one shows the blocked-image placeholder and no connection is tried.
// Without a display only the window-free checks run.
#include <gtest/gtest.h>

#include <imgui.h>

#include "lib/testing/testing.hpp"
#include "lib/ui/default_look.hpp"
#include "lib/ui/tests/headless.hpp"
#include "src/bodies/html_text.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/msg.hpp"
#include "src/evidence/message/html_view.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/message/pst_source.hpp"
#include "lib/mapi/property_tags.hpp"
#include "pst/ltp/property_value.hpp"
#include "src/message_view/view/body_views.hpp"
#include "src/message_view/view/message_pane.hpp"

using namespace halvoren;
using namespace halvoren::reading_pane;

namespace {

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

struct Sample {
  const char* file;
  const char* shot;
  BodyView view;
};

// The test's window, in the default look.
auto pane_window() {
  ui::MainWindowOptions o;
  o.title = "Halvoren reading pane test";
  auto host = ui::GuiHost::create(o, ui::Renderer::OpenGL3);
  if (host) ui::apply_default_style(true);
  return host;
}

// Four frames of the pane; the screenshot is taken when the fourth renders.
void shoot_pane(ui::GuiHost& h, const OpenedMessage* m, PaneState& state, MarkState mark, const PreviewSlot* slot,
                const std::string& shot) {
  const ui::ThemePalette pal = ui::theme_palette(ui::ThemeChoice::Dark);
  for (int frame = 0; frame < 4; ++frame) {
    h.wait_and_pump(std::chrono::milliseconds(0));
    h.begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("reading_pane", nullptr, ImGuiWindowFlags_NoDecoration);
    show_message_pane(pal, m, state, mark, false, slot);
    ImGui::End();
    if (frame == 2) {
      EXPECT_TRUE(h.save_screenshot(halvoren::testing::artifacts_dir() / shot));
    }
    h.end_frame();
  }
  EXPECT_TRUE(std::filesystem::exists(halvoren::testing::artifacts_dir() / shot)) << shot;
}

std::optional<loose::ParsedEmail> read_sample(const std::filesystem::path& p) {
  auto r = p.extension() == ".msg" ? loose::read_msg_file(p) : loose::read_eml_file(p);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

TEST(ReadingPaneViews, HighlightLayoutCutsMatchesFromTheOriginalText) {
  const ui::RichText t = highlight_layout("\u0130stanbul word here", "WORD", {ui::Rgba{1, 2, 3, 255}, ui::Rgba{9, 9, 9, 255}});
  ASSERT_EQ(t.sections.size(), 3u);
  EXPECT_EQ(t.sections[1].text, "word");
  EXPECT_TRUE(t.sections[1].background.has_value());
  EXPECT_EQ(highlight_layout("abc", "zzz", {}).sections.size(), 1u);
}

TEST(ReadingPaneViews, LayoutRunsHighlightsTermsInRuns) {
  const ui::ThemePalette pal = ui::theme_palette(ui::ThemeChoice::Dark);
  RenderContext ctx{{"ab", "b"}, pal, 14};
  const ui::RichText t = layout_runs({{"cab", std::nullopt, {}}}, ctx);
  ASSERT_EQ(t.sections.size(), 2u);
  EXPECT_EQ(t.sections[1].text, "ab");
  RenderContext ctx2{{"a", "ab"}, pal, 6};
  const ui::RichText t2 = layout_runs({{"ab", std::nullopt, {}}}, ctx2);
  ASSERT_EQ(t2.sections.size(), 2u);
  EXPECT_EQ(t2.sections[0].text, "a");
  EXPECT_TRUE(t2.sections[0].background.has_value());
  EXPECT_FALSE(t2.sections[1].background.has_value());
  EXPECT_EQ(t2.sections[0].size, 8.f);
  // A run with U+0130 before the term still highlights it (offsets mapped back).
  RenderContext ctx3{{"report"}, pal, 14};
  const ui::RichText t3 = layout_runs({{"\u0130 REPORT", std::nullopt, {}}}, ctx3);
  ASSERT_EQ(t3.sections.size(), 2u);
  EXPECT_EQ(t3.sections[1].text, "REPORT");
}

TEST(ReadingPaneViews, AvatarAndSenderLabel) {
  EXPECT_EQ(avatar_initial("\u00E9mile"), "\u00C9");
  EXPECT_EQ(avatar_initial("7 seas"), "7");
  EXPECT_EQ(avatar_initial("---"), "?");
  EXPECT_EQ(avatar_colour_hex("Alice"), avatar_colour_hex("Alice"));
  OpenedMessage m;
  m.from = "  ";
  m.sender_smtp = "a@x.test";
  EXPECT_EQ(sender_label(m), "a@x.test");
  m.sender_smtp.clear();
  EXPECT_EQ(sender_label(m), "Sender not recorded");
  EXPECT_EQ(reading_pane_palette(ui::theme_palette(ui::ThemeChoice::Light)).text, ui::rgba_hex(0x18313BFF));
  EXPECT_EQ(reading_pane_palette(ui::theme_palette(ui::ThemeChoice::Dark)).text, ui::rgba_hex(0xE8EFF5FF));
}

// The toolbar's place: over the tab row from a free part 300 points wide,
// right-aligned and at most 600 wide; else its own row, at most 600.
TEST(ReadingPaneViews, ToolbarPlacement) {
  struct Case {
    float free_left, free_right, available;
    bool in_tab_row;
    float left, width;
  } cases[] = {
      {100, 399, 700, false, 0, 600},   // 299 free: its own row
      {100, 400, 700, true, 100, 300},  // 300 free: the tab row, all of it
      {100, 900, 1200, true, 300, 600}, // 800 free: 600 of it, at its right
      {100, 200, 440, false, 0, 440},   // its own row, the pane's width
      {300, 250, 260, false, 0, 260},   // tabs and buttons overlap
  };
  for (const Case& c : cases) {
    const ToolbarPlace got = toolbar_place(c.free_left, c.free_right, c.available);
    EXPECT_EQ(got.in_tab_row, c.in_tab_row) << c.free_left << ".." << c.free_right;
    if (c.in_tab_row) EXPECT_FLOAT_EQ(got.left, c.left) << c.free_left << ".." << c.free_right;
    EXPECT_FLOAT_EQ(got.width, c.width) << c.free_left << ".." << c.free_right;
  }
}

TEST(ReadingPaneViews, SampleMessagesScreenshots) {
  const auto found = halvoren::testing::samples_dir();
  if (!found || !std::filesystem::exists(*found / "eml")) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const std::filesystem::path samples = *found;
  const Sample list[] = {
      {"eml/hunnysoft/m0001.eml", "reading-pane-plain.png", BodyView::Text},
      {"eml/mikel-mail/error_emails/content_transfer_encoding_with_8bits.eml", "reading-pane-html.png",
       BodyView::Formatted},
      {"msg/aspose/MSG file with RTF Formatting.msg", "reading-pane-rtf.png", BodyView::Text},
  };
  halvoren::testing::ProxyTrap trap;

  std::vector<OpenedMessage> opened;
  for (const auto& s : list) {
    const auto path = samples / s.file;
    const auto snap = halvoren::testing::EvidenceSnapshot::take(path);
    auto email = read_sample(path);
    ASSERT_TRUE(email) << s.file;
    const MessageSource source = source_from_parsed_email(*email);
    OpenedMessage m = build_opened_message(source, "");
    const EmlHashResult hash = eml_hash_now(1, source);
    m.eml_sha256 = hash.sha256;
    EXPECT_EQ(m.eml_sha256.size(), 64u) << s.file << ": " << hash.error;
    snap.expect_unchanged();
    opened.push_back(std::move(m));
  }
  // A message whose only body is compressed RTF (the MSG reader above
  // turns its sample's RTF into text already).
  {
    MessageSource rtf_only;
    const std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Calibri;}}\\f0 Dear examiner,\\par\\par "
        "This body was stored only as {\\b compressed RTF}.\\par Regards\\par}";
    rtf_only.props.set_text(halvoren::bodies::prop::kSubject, "RTF-only body")
        .set_text(halvoren::bodies::prop::kSenderName, "Rita Tefft")
        .set_text(halvoren::bodies::prop::kSenderEmailAddress, "rita@example.test")
        .set_bytes(halvoren::bodies::prop::kRtfCompressed,
                   halvoren::bodies::wrap_uncompressed_rtf(std::vector<std::uint8_t>(rtf.begin(), rtf.end())));
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                           0, 0, 0, 64, 0, 0, 0, 32};
    rtf_only.attachments.push_back({"photo.png", png.size(), "", png});
    rtf_only.attachments.push_back({"minutes.pdf", 48213, "", std::vector<std::uint8_t>(16, 0)});
    OpenedMessage m = build_opened_message(rtf_only, "");
    EXPECT_EQ(m.body_kind, "RTF (rendered to text)");
    EXPECT_NE(m.body_text.find("compressed RTF"), std::string::npos) << m.body_text;
    m.eml_sha256 = eml_hash_now(1, rtf_only).sha256;
    opened.push_back(std::move(m));
  }
  EXPECT_EQ(opened[0].body_kind, "Plain text");
  EXPECT_FALSE(opened[1].html_body.empty());
  EXPECT_FALSE(opened[2].body_text.empty());
  // The HTML body's remote image becomes a placeholder; the sanitised
  // document holds no source to fetch.
  const std::string safe = sanitize_html(opened[1].html_body);
  EXPECT_NE(safe.find("[blocked remote image: "), std::string::npos);
  EXPECT_EQ(safe.find("src="), std::string::npos);
  EXPECT_EQ(safe.find("url("), std::string::npos);

  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto host = pane_window();
  ASSERT_TRUE(host.has_value()) << host.error();
  const auto shoot = [&](const OpenedMessage* m, PaneState& state, MarkState mark, const PreviewSlot* slot,
                         const std::string& shot) { shoot_pane(**host, m, state, mark, slot, shot); };
  const std::string shots[] = {list[0].shot, list[1].shot, list[2].shot, "reading-pane-rtf-only.png"};
  for (std::size_t i = 0; i < opened.size(); ++i) {
    PaneState state;
    state.view = i < 3 ? list[i].view : BodyView::Text;
    if (i == 0) state.find_text = "HASEN";  // find highlighting, any letter case
    shoot(&opened[i], state, MarkState::NotMarked, nullptr, shots[i]);
  }
  // The attachments tab with a finished preview of the first attachment.
  PreviewSlot slot;
  slot.offer(slot.begin_request(),
             probe_picture({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 64, 0, 0, 0, 32},
                           0, 0, kPreviewMaxEdge));
  PaneState attachments;
  attachments.tab = MessageTab::Attachments;
  shoot(&opened[3], attachments, MarkState::Marked, &slot, "reading-pane-attachments.png");
  PaneState headers;
  headers.tab = MessageTab::Headers;
  shoot(&opened[1], headers, MarkState::NotMarked, nullptr, "reading-pane-headers.png");
  PaneState details;
  details.tab = MessageTab::EvidenceDetails;
  details.source_archive = (samples / list[0].file).string();
  shoot(&opened[0], details, MarkState::NotMarked, nullptr, "reading-pane-details.png");
  PaneState empty;
  shoot(nullptr, empty, MarkState::NotMarkable, nullptr, "reading-pane-empty.png");
  EXPECT_FALSE(trap.connection_tried()) << "something tried to fetch through the proxy";
}

// A store message whose 8-bit subject is declared UTF-8 but is not: the
// pane's header shows the "suspect text" chip beside the subject, read as
// Windows-1252.
TEST(ReadingPaneViews, SuspectTextChipForMisdeclaredEightBitText) {
  ltp::PropertyMap props;
  const std::vector<std::uint8_t> subject = {'C', 'a', 'f', 0xE9, ' ', 'm', 'e', 'n', 'u'};
  props.emplace(bodies::prop::kSubject, ltp::PropertyValue::string8(subject));
  props.emplace(bodies::prop::kBody, ltp::PropertyValue::string8({'T', 'o', 'd', 'a', 'y', 0xB4, 's'}));
  props.emplace(mapi::prop::kMessageCodepage, ltp::PropertyValue::integer32(65001));
  const OpenedMessage m = build_opened_message(source_from_message_properties(props), "");
  EXPECT_EQ(m.subject, "Caf\xC3\xA9 menu");
  EXPECT_TRUE(m.suspect_text);

  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto host = pane_window();
  ASSERT_TRUE(host.has_value()) << host.error();
  PaneState state;
  shoot_pane(**host, &m, state, MarkState::NotMarkable, nullptr, "reading-pane-suspect-text.png");
}

// The switch shows selected the view the body is drawn in: a message with
// no HTML body chosen in the formatted view is drawn, and selected, as text.
TEST(ReadingPaneViews, TheViewShownSelectedIsTheOneDrawn) {
  const struct {
    BodyView chosen;
    bool has_html;
    BodyView shown;
  } cases[] = {{BodyView::Formatted, false, BodyView::Text}, {BodyView::Formatted, true, BodyView::Formatted},
               {BodyView::Text, false, BodyView::Text},       {BodyView::Raw, false, BodyView::Raw},
               {BodyView::Raw, true, BodyView::Raw}};
  for (const auto& c : cases) EXPECT_EQ(shown_body_view(c.chosen, c.has_html), c.shown);
}

// Every character the text view adds of its own to an HTML body (table
// borders, rules, bullets, numbers, quote marks, headings) is a glyph of
// the fonts the body is drawn with, in the proportional and the monospace
// view: no missing-glyph box that would look like damaged evidence.
TEST(ReadingPaneViews, EveryCharacterTheTextViewAddsIsInTheBodyFonts) {
  ui::testing::HeadlessUi headless;
  const std::string html =
      "<h1>Title</h1><h2>Sub</h2><table border=1><tr><th>A</th><th>B</th></tr><tr><td>1</td><td colspan=2>2</td>"
      "</tr><tr><td><table><tr><td>in</td></tr></table></td></tr></table><hr><ul><li>one<ul><li>deeper</li></ul>"
      "</li></ul><ol><li>x</li><li>y</li></ol><dl><dt>t</dt><dd>d</dd></dl><blockquote>q<blockquote>qq</blockquote>"
      "</blockquote><pre>p\tre</pre><p>a<br>b</p><a href=\"https://example.org/\">link</a><img alt=\"pic\" src=x>";
  const std::string out = halvoren::bodies::html_to_text(html, 96);
  ASSERT_FALSE(out.empty());
  for (const auto family : {ui::FontFamily::Proportional, ui::FontFamily::Monospace}) {
    const auto missing = ui::missing_glyphs(family, 13, out);
    EXPECT_TRUE(missing.empty()) << static_cast<int>(family) << ": " << missing.size() << " missing, first U+"
                                 << std::hex << (missing.empty() ? 0u : static_cast<unsigned>(missing[0])) << "\n"
                                 << out;
  }
}
