// The Findings window without a window: value texts, the cut of titles
// and subtitles, the sections and separators for every subset of
// sections, the order in which one frame's requests run, and the FINDINGS
// entry with its shortcut and Escape row (offered only with a card).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/uicore/translate.hpp"
#include "src/features/findings/core/findings_catalog.hpp"

namespace halvoren::findings {
namespace {

using shell::FindingsCard;
using shell::FindingsCardSpec;

TEST(FindingsCatalog, ValueTextsAreEnglishInEveryLanguage) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "Open"}, {1, "1 result"}, {2, "2 results"}, {1'000'000, "1000000 results"}};
  for (const char* lang : {"en", "ja", "ru"}) {
    uicore::set_current_ui_language(uicore::language_row_from_code(lang));
    for (const auto& c : cases) EXPECT_EQ(findings_value_text(c.n), c.text) << lang << " " << c.n;
  }
  uicore::set_current_ui_language(0);
}

TEST(FindingsCatalog, TitlesAndSubtitlesAreCutBeforeThePillButNeverBelowSixtyPoints) {
  const std::string query = "\"invoice OR wire transfer OR payment instructions\"";
  const std::string subtitle = "scanned 120000 message(s); CAPPED at safety ceiling";
  const struct {
    float card_width;
    float text_width;       // from 18 points in to 12 short of the pill
    // floor((width - 8) / (size x 0.55)) characters, the last one "…"
    const char* title;     // at 14 points
    const char* subtitle;  // at 10.5 points
  } cases[] = {
      {1000, 850, "\"invoice OR wire transfer OR payment instructions\"",
       "scanned 120000 message(s); CAPPED at safety ceiling"},
      {400, 250, "\"invoice OR wire transfer OR p\xE2\x80\xA6", "scanned 120000 message(s); CAPPED at saf\xE2\x80\xA6"},
      {250, 100, "\"invoice O\xE2\x80\xA6", "scanned 120000\xE2\x80\xA6"},
      {210, 60, "\"invo\xE2\x80\xA6", "scanned \xE2\x80\xA6"},   // 60 exactly
      {120, 60, "\"invo\xE2\x80\xA6", "scanned \xE2\x80\xA6"},   // the floor
      {0, 60, "\"invo\xE2\x80\xA6", "scanned \xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card_width);
    const CardLayout l = findings_card_layout(100, 100 + c.card_width);
    EXPECT_FLOAT_EQ(l.text_left, 118);
    EXPECT_FLOAT_EQ(l.pill_left, 100 + c.card_width - 120);
    EXPECT_FLOAT_EQ(l.pill_right, 100 + c.card_width - 10);
    EXPECT_FLOAT_EQ(l.text_width, c.text_width);
    EXPECT_EQ(findings_card_line(query, l.text_width, kTitleSize), c.title);
    EXPECT_EQ(findings_card_line(subtitle, l.text_width, kSubtitleSize), c.subtitle);
  }
  EXPECT_EQ(findings_card_line(query, 10, kTitleSize), findings_card_line(query, 60, kTitleSize));
  EXPECT_FLOAT_EQ(findings_card_height(true), 76);
  EXPECT_FLOAT_EQ(findings_card_height(false), 58);
}

// One spec per section; `drawn` says which give cards this frame. The
// layout reads as the section letters in order, "|" for a separator:
// F FIND IN ARCHIVE, A ACROSS ARCHIVES, T THREATS & MEDIA, S SENSITIVE
// INFORMATION, D DATA RECOVERY.
TEST(FindingsCatalog, SectionsAndSeparatorsForEverySubsetOfSections) {
  const char letters[] = "FATSD";
  const struct {
    const char* drawn;
    const char* layout;
  } cases[] = {
      {"", ""},           {"F", "F"},           {"A", "A"},           {"T", "T"},
      {"S", "S"},         {"D", "D"},           {"FA", "F|A"},        {"FT", "F|T"},
      {"FS", "F|S"},      {"FD", "F|D"},        {"AT", "AT"},         {"AS", "AS"},
      {"AD", "A|D"},      {"TS", "TS"},         {"TD", "T|D"},        {"SD", "S|D"},
      {"FAT", "F|AT"},    {"FAS", "F|AS"},      {"FAD", "F|A|D"},     {"FTS", "F|TS"},
      {"FTD", "F|T|D"},   {"FSD", "F|S|D"},     {"ATS", "ATS"},       {"ATD", "AT|D"},
      {"ASD", "AS|D"},    {"TSD", "TS|D"},      {"FATS", "F|ATS"},    {"FATD", "F|AT|D"},
      {"FASD", "F|AS|D"}, {"FTSD", "F|TS|D"},   {"ATSD", "ATS|D"},    {"FATSD", "F|ATS|D"},
  };
  ASSERT_EQ(std::size(cases), 32u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drawn);
    const std::string drawn = c.drawn;
    // Registered out of order, and a section that gives no card this frame
    // still has its spec.
    std::vector<FindingsCardSpec> specs;
    for (int s = 4; s >= 0; --s) {
      FindingsCardSpec spec;
      spec.feature = std::string(1, letters[s]);
      spec.section = std::string(shell::kFindingsSections[s]);
      const bool gives = drawn.find(letters[s]) != std::string::npos;
      spec.cards = [gives, s](const shell::AppState&) {
        std::vector<FindingsCard> out;
        if (gives) out.push_back({"card", true, {}, static_cast<std::uint64_t>(s)});
        return out;
      };
      specs.push_back(std::move(spec));
    }
    shell::FeatureRegistry r;
    for (auto& s : specs) r.add_findings_card(std::move(s));
    std::string layout;
    for (const CatalogSection& s : findings_catalog(r.findings_cards(), shell::AppState{})) {
      if (s.separator_before) layout += '|';
      layout += letters[s.section];
      EXPECT_EQ(s.cards.size(), 1u);
      EXPECT_EQ(s.cards[0].card.value, s.section);
    }
    EXPECT_EQ(layout, c.layout);
  }
}

TEST(FindingsCatalog, ASpecsCardsKeepTheirIndexAndTheHubKeepsNoCount) {
  shell::FeatureRegistry r;
  std::uint64_t hits = 3;
  FindingsCardSpec search;
  search.feature = "find_in_archive";
  search.section = "FIND IN ARCHIVE";
  search.cards = [&](const shell::AppState&) {
    return std::vector<FindingsCard>{{"Current: \"x\"", false, {}, hits}, {"\"old\"", false, "scanned 4 message(s)", 1}};
  };
  r.add_findings_card(std::move(search));
  auto cat = findings_catalog(r.findings_cards(), shell::AppState{});
  ASSERT_EQ(cat.size(), 1u);
  ASSERT_EQ(cat[0].cards.size(), 2u);
  EXPECT_EQ(cat[0].cards[1].index, 1u);
  EXPECT_EQ(cat[0].cards[1].card.subtitle.text(), "scanned 4 message(s)");
  EXPECT_EQ(cat[0].cards[0].card.value, 3u);
  hits = 0;  // the tool cleared its results: the next frame shows it
  EXPECT_EQ(findings_catalog(r.findings_cards(), shell::AppState{})[0].cards[0].card.value, 0u);
}

// Requests of one frame run as: R-IRI Search, threats, media, the close,
// Find in Archive, a recent search, the sensitive-data scan, data recovery;
// every one clears the hub's flag, and each card's window is raised.
TEST(FindingsCatalog, OneFramesRequestsRunInTheirFixedOrder) {
  std::vector<std::string> ran;
  auto spec = [&](std::string name, std::string_view section, int order) {
    FindingsCardSpec s;
    s.feature = name;
    s.section = std::string(section);
    s.order = order;
    s.window_key = "key_" + name;
    s.open = [&ran, name](shell::FrameContext&, std::size_t i) { ran.push_back(name + "#" + std::to_string(i)); };
    return s;
  };
  shell::FeatureRegistry r;
  r.add_findings_card(spec("recovery", "DATA RECOVERY", 0));
  r.add_findings_card(spec("sensitive", "SENSITIVE INFORMATION", 0));
  r.add_findings_card(spec("search", "FIND IN ARCHIVE", 0));
  r.add_findings_card(spec("media", "THREATS & MEDIA", 2));
  r.add_findings_card(spec("threats", "THREATS & MEDIA", 1));
  r.add_findings_card(spec("cross", "ACROSS ARCHIVES", 0));
  const auto& specs = r.findings_cards();
  auto at = [&](const std::string& name) {
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].feature == name) return i;
    return specs.size();
  };
  // The recent search (card 2 of the search spec) clicked, the current
  // search activated from the keyboard, and everything else, in one frame.
  std::vector<FindingsRequest> requests = {
      {false, at("recovery"), 0}, {false, at("search"), 2}, {true, 0, 0},          {false, at("sensitive"), 0},
      {false, at("media"), 0},    {false, at("search"), 0}, {false, at("cross"), 0}, {false, at("threats"), 0}};
  shell::AppState state;
  shell::FrameContext ctx{state};
  bool open = true;
  const auto raised = apply_findings_requests(requests, specs, ctx, open);
  EXPECT_FALSE(open);
  EXPECT_EQ(ran, (std::vector<std::string>{"cross#0", "threats#0", "media#0", "search#0", "search#2", "sensitive#0",
                                           "recovery#0"}));
  EXPECT_EQ(raised, (std::vector<std::string>{"key_cross", "key_threats", "key_media", "key_search", "key_search",
                                              "key_sensitive", "key_recovery"}));
  const auto order = order_findings_requests(requests, specs);
  ASSERT_EQ(order.size(), 8u);
  EXPECT_TRUE(order[3].close) << "the close runs after media and before Find in Archive";

  // The close alone closes; no request leaves the hub open.
  open = true;
  EXPECT_TRUE(apply_findings_requests({{true, 0, 0}}, specs, ctx, open).empty());
  EXPECT_FALSE(open);
  open = true;
  apply_findings_requests({}, specs, ctx, open);
  EXPECT_TRUE(open);
}

TEST(FindingsCatalog, TheRailEntryFollowsTheFindingsTotal) {
  const struct {
    std::uint32_t sensitive, search;
    bool enabled;
    std::optional<std::uint32_t> badge;
    const char* hover_start;
  } cases[] = {
      {0, 0, false, std::nullopt, "Run Find-in-Archive or Sens-Data Scan"},
      {0, 1, true, 1u, "Open the findings catalog"},
      {4, 0, true, 4u, "Open the findings catalog"},
      {4, 3, true, 7u, "Open the findings catalog"},
  };
  const shell::RailEntrySpec e = findings_rail_entry({});
  EXPECT_EQ(e.label, "FINDINGS");
  EXPECT_EQ(e.icon, 0xE4E0u);
  ASSERT_TRUE(e.shortcut);
  EXPECT_EQ(shell::shortcut_text(*e.shortcut), "Ctrl + D");
  for (const auto& c : cases) {
    shell::RailStatus s;
    s.sensitive_match_count = c.sensitive;
    s.archive_search_results = c.search;
    EXPECT_EQ(e.enabled(s), c.enabled);
    EXPECT_EQ(e.badge(s), c.badge);
    EXPECT_EQ(e.hover(s).rfind(c.hover_start, 0), 0u) << e.hover(s);
  }
}

std::vector<std::string> shortcut_keys(const shell::FeatureRegistry& r) {
  std::vector<std::string> out;
  for (const auto& section : r.key_sections())
    for (const auto& row : section.rows) out.push_back(row.key + " " + row.text);
  return out;
}

TEST(FindingsCatalog, TheHubIsOfferedOnlyWithACardAndCtrlDOpensItWhileTheEntryIsDisabled) {
  {
    shell::FeatureRegistry r;
    FindingsHub hub;
    EXPECT_FALSE(register_findings_commands(r, hub, {}));
    EXPECT_EQ(r.entry("findings"), nullptr);
    EXPECT_TRUE(shortcut_keys(r).empty());
    shell::AppState state;
    hub.open = true;
    EXPECT_EQ(r.escape(state), "");
  }
  shell::FeatureRegistry r;
  FindingsCardSpec spec;
  spec.feature = "test";
  spec.section = "DATA RECOVERY";
  r.add_findings_card(std::move(spec));
  FindingsHub hub;
  std::vector<std::string> raised;
  ASSERT_TRUE(register_findings_commands(r, hub, [&](const std::string& k) { raised.push_back(k); }));
  ASSERT_NE(r.entry("findings"), nullptr);
  EXPECT_EQ(shortcut_keys(r), (std::vector<std::string>{"Ctrl + D Findings."}));
  // Nothing found yet: the entry is drawn disabled, Ctrl+D still opens.
  shell::AppState state;
  const auto rail = r.rail(r.rail_status(state));
  ASSERT_EQ(rail.size(), 1u);
  EXPECT_FALSE(rail[0].enabled);
  shell::RailActions a;
  r.add_shortcuts(a, true, false, 'd', false);
  shell::FrameContext ctx{state};
  r.run_commands(a, ctx);
  EXPECT_TRUE(hub.open);
  EXPECT_EQ(raised, (std::vector<std::string>{kFindingsWindowKey}));
  EXPECT_EQ(r.escape(state), "findings");
  EXPECT_FALSE(hub.open);
}

}  // namespace
}  // namespace halvoren::findings
