// Every count text of the program (a translate_count or LocalText::count
// call with its English singular and plural) in all eleven languages, for
// counts that reach every plural form: each result names its number and
// keeps no placeholder {n}; English says the singular for 1 only. The
// calendar, timeline, communication-map and media texts hold no number that
// is filled into a bare plural ("{p0} events") outside these calls, and no
// "(s)" form: a text with several counts is made of one count text each.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::uicore {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  const auto bytes = halvoren::testing::read_file_bytes(p);
  return {bytes.begin(), bytes.end()};
}

bool source_file(const fs::path& p) {
  const auto e = p.extension();
  if (e != ".cpp" && e != ".hpp") return false;
  for (const auto& part : p)
    if (part == "tests" || part == "build" || part == "fuzz" || part == "bench") return false;
  return true;
}

// The next literal from `at` (adjacent literals joined); none when it has
// an escape this reader does not decode (it decodes \n).
std::optional<std::string> literal_at(const std::string& src, std::size_t& at) {
  std::string out;
  bool any = false;
  while (true) {
    while (at < src.size() && std::isspace(static_cast<unsigned char>(src[at]))) ++at;
    if (at >= src.size() || src[at] != '"') break;
    ++at;
    while (at < src.size() && src[at] != '"') {
      if (src[at] == '\\') {
        if (at + 1 < src.size() && src[at + 1] == 'n') {
          out.push_back('\n');
          at += 2;
          continue;
        }
        return std::nullopt;
      }
      out.push_back(src[at++]);
    }
    ++at;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Whether a statement ends in `src` after `from`: a semicolon outside the
// string literals.
bool statement_ends(const std::string& src, std::size_t from) {
  bool quoted = false;
  for (std::size_t i = from; i < src.size(); ++i) {
    if (quoted && src[i] == '\\') ++i;
    else if (src[i] == '"') quoted = !quoted;
    else if (!quoted && src[i] == ';') return true;
  }
  return false;
}

struct CountText {
  std::string singular, plural, where;
};

// The (singular, plural) literal pairs of the count calls under `root`.
std::vector<CountText> count_texts(const fs::path& root) {
  std::vector<CountText> out;
  static const std::regex call(R"((translate_count|LocalText::count)\s*\()");
  for (const char* top : {"src", "lib"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file() || !source_file(e.path())) continue;
      const std::string src = read_text(e.path());
      for (auto it = std::sregex_iterator(src.begin(), src.end(), call); it != std::sregex_iterator(); ++it) {
        // The arguments after the count: a literal, or translatable("...").
        std::size_t at = static_cast<std::size_t>(it->position() + it->length());
        std::vector<std::string> texts;
        for (int k = 0; k < 2; ++k) {
          const auto comma = src.find(',', at);
          if (comma == std::string::npos) break;
          at = comma + 1;
          while (at < src.size() && std::isspace(static_cast<unsigned char>(src[at]))) ++at;
          if (src.compare(at, 8, "uicore::") == 0) at += 8;
          if (src.compare(at, 13, "translatable(") == 0) at += 13;
          auto lit = literal_at(src, at);
          if (!lit) break;
          texts.push_back(*lit);
        }
        if (texts.size() == 2)
          out.push_back({texts[0], texts[1], fs::relative(e.path(), root).string()});
      }
    }
  }
  return out;
}

// The folders of the calendar, the timeline, the communication map and the
// media gallery with its analysis.
constexpr const char* kCountedDirs[] = {"src/features/calendar", "src/features/timeline", "src/features/comm_map",
                                        "src/features/media_gallery", "src/features/local_ai", "src/media",
                                        "src/calendar", "src/comm_walk"};

TEST(CountTexts, EveryCountTextInEveryLanguage) {
  const fs::path root = halvoren::testing::source_dir();
  const auto texts = count_texts(root);
  // The calendar's count line and the pieces of texts with several counts
  // are among them (the scan reads every form they are written in).
  for (const char* plural : {"{n} events  \xC2\xB7  UTC  \xC2\xB7  Read only", "Timeline: {n} messages plotted.",
                             "{n} anomaly bars flagged in {p2}", "{n} nodes shown", "{n} edges",
                             "{p0}\nsent {p1} \xC2\xB7 received {p2} \xC2\xB7 total {n} messages",
                             "Transcribing {n} audio attachments now.",
                             "{n} recurring series: showing the stored first instance only. Repeat dates and exceptions "
                             "are not expanded."}) {
    bool found = false;
    for (const auto& t : texts) found = found || t.plural == plural;
    EXPECT_TRUE(found) << "\"" << plural << "\" is not among the " << texts.size() << " count texts";
  }
  // No literal of these folders counts in a "(s)" form.
  static const std::regex either(R"([A-Za-z]\((s|es)\))");
  static const std::regex literal(R"("(?:[^"\\\n]|\\.)*")");
  std::vector<std::string> either_forms;
  for (const char* dir : kCountedDirs)
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || !source_file(e.path())) continue;
      const std::string src = read_text(e.path());
      for (auto it = std::sregex_iterator(src.begin(), src.end(), literal); it != std::sregex_iterator(); ++it)
        if (std::regex_search(it->str(), either))
          either_forms.push_back(fs::relative(e.path(), root).string() + ": " + it->str());
    }
  EXPECT_EQ(either_forms, std::vector<std::string>{});
  static constexpr std::uint64_t kCounts[] = {0, 1, 2, 3, 4, 5, 11, 12, 14, 21, 22, 25, 101, 112, 1000};
  std::vector<std::string> wrong;
  for (int row = 0; row < kLanguageCount; ++row) {
    set_current_ui_language(static_cast<UiLanguage>(row));
    for (const auto& t : texts) {
      for (std::uint64_t n : kCounts) {
        const std::string r = translate_count(n, t.singular, t.plural);
        const bool names_n = !(n == 1 && t.singular.find("{n}") == std::string::npos);
        std::string why;
        if (r.find("{n}") != std::string::npos) why = "keeps {n}";
        else if (names_n && r.find(std::to_string(n)) == std::string::npos) why = "lacks its number";
        else if (row == 0 && r != fill_placeholders(n == 1 ? t.singular : t.plural, {{"n", std::to_string(n)}}))
          why = "is not the English form";
        if (!why.empty())
          wrong.push_back(std::string(kLanguageCodes[row]) + " n=" + std::to_string(n) + " \"" + r + "\" " + why +
                          " (" + t.where + ")");
      }
    }
  }
  set_current_ui_language(0);
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// Polish and Russian say 1, 2 and 5 events each in its own form.
TEST(CountTexts, CalendarCountLineTakesEachPluralForm) {
  struct Case {
    const char* lang;
    std::uint64_t n;
    const char* text;
  };
  for (const Case& c : {Case{"en", 1, "1 event"}, Case{"en", 2, "2 events"}, Case{"pl", 1, "1 wydarzenie"},
                        Case{"pl", 3, "3 wydarzenia"}, Case{"pl", 5, "5 wydarze\xC5\x84"}, Case{"ru", 21, "21 \xD1\x81\xD0\xBE\xD0\xB1\xD1\x8B\xD1\x82\xD0\xB8\xD0\xB5"},
                        Case{"ru", 3, "3 \xD1\x81\xD0\xBE\xD0\xB1\xD1\x8B\xD1\x82\xD0\xB8\xD1\x8F"}}) {
    set_current_ui_language(language_row_from_code(c.lang));
    const std::string r = translate_count(c.n, "{n} event  \xC2\xB7  UTC  \xC2\xB7  Read only",
                                          "{n} events  \xC2\xB7  UTC  \xC2\xB7  Read only");
    EXPECT_TRUE(r.starts_with(std::string(c.text) + "  ")) << c.lang << " " << c.n << ": " << r;
  }
  set_current_ui_language(0);
}

TEST(CountTexts, NoBarePluralFilledInTheCalendarTimelineAndMap) {
  const fs::path root = halvoren::testing::source_dir();
  static const std::regex bare(
      R"(\{[a-z0-9_]+\} (events|entries|issues|messages|msgs|items|pictures|characters|nodes|edges|files|attachments|folders|bins|series|transcripts|locations|timestamps|days)\b)");
  std::vector<std::string> found;
  for (const char* dir : kCountedDirs) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || !source_file(e.path())) continue;
      const std::string src = read_text(e.path());
      // Literals handed to translate_fill / translatable / tr.
      static const std::regex fill(R"((translate_fill|translatable|LocalText::key|\btr)\s*\(\s*")");
      for (auto it = std::sregex_iterator(src.begin(), src.end(), fill); it != std::sregex_iterator(); ++it) {
        std::size_t at = static_cast<std::size_t>(it->position() + it->length() - 1);
        const auto lit = literal_at(src, at);
        if (!lit) continue;
        const std::string before = src.substr(0, static_cast<std::size_t>(it->position()));
        // A plural given to translate_count through translatable() is the count's own.
        bool in_count = false;
        for (const char* c : {"translate_count(", "LocalText::count("})
          if (const auto at_call = before.rfind(c); at_call != std::string::npos)
            in_count = in_count || !statement_ends(before, at_call);
        if (in_count) continue;
        if (std::regex_search(*lit, bare)) found.push_back(fs::relative(e.path(), root).string() + ": " + *lit);
      }
    }
  }
  EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace halvoren::uicore
