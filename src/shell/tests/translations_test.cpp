// Every text the shell shows has its ten translations, placeholders kept.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/frame_logic.hpp"

using namespace halvoren;

namespace {
// Every area file of a language (the build joins them into one text).
std::map<std::string, std::string> load(const std::string& code) {
  std::map<std::string, std::string> m;
  const auto dir = halvoren::testing::source_dir() / "lib/uicore/translations" / code;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt" || entry.path().filename() == "_header.txt") continue;
    std::ifstream in(entry.path());
    std::string line, key;
    bool first = true;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (first) {
        first = false;
        if (line.rfind("#", 0) == 0) continue;
      }
      if (line.rfind("#", 0) == 0) continue;
      if (line.rfind("= ", 0) == 0) m[key] = line.substr(2);
      else key = line;
    }
  }
  EXPECT_FALSE(m.empty()) << code;
  return m;
}

// Keys passed as literals to tr(), translate() and translate_fill() in a
// source file; adjacent literals are joined as the compiler joins them.
std::set<std::string> literal_keys(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string src = ss.str();
  std::set<std::string> keys;
  for (const char* fn : {"tr(", "translate(", "translate_fill("}) {
    for (std::size_t at = src.find(fn); at != std::string::npos; at = src.find(fn, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
      std::size_t i = at + std::strlen(fn);
      std::string key;
      bool any = false;
      for (;;) {
        while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
        if (i >= src.size() || src[i] != '"') break;
        ++i;
        while (i < src.size() && src[i] != '"') {
          if (src[i] == '\\') ++i;
          key += src[i++];
        }
        ++i;
        any = true;
      }
      if (any) keys.insert(key);
    }
  }
  return keys;
}
}  // namespace

TEST(Translations, EveryShellTextHasTenTranslations) {
  std::set<std::string> keys = {"MESSAGES", "MESSAGE BODY", "FOLDERS", "COLLAPSE", "EXPAND",
                                "Open or close this window", "Move the keyboard focus to the next pane",
                                "Make the interface larger or smaller", "Reset the interface scale",
                                "Close the topmost window", "Halvoren Zaruderor PST / OST Viewer - READ-ONLY",
                                "Switch to light theme", "Switch to dark theme"};
  for (const char* f : {"src/main/app.cpp", "src/shell/frame_logic.cpp", "src/shell/app_state.cpp",
                        "src/shell/panic.cpp"}) {
    for (auto& k : literal_keys(halvoren::testing::source_dir() / f)) keys.insert(k);
  }
  keys.insert("THREATS");
  ASSERT_GT(keys.size(), 10u);
  for (int row = 1; row < uicore::kLanguageCount; ++row) {
    const std::string code = uicore::kLanguageCodes[row];
    auto table = load(code);
    for (const auto& k : keys) {
      auto it = table.find(k);
      ASSERT_NE(it, table.end()) << code << ": no translation of \"" << k << "\"";
      for (const char* ph : {"{p0}", "{e}"}) {
        if (k.find(ph) != std::string::npos) {
          EXPECT_NE(it->second.find(ph), std::string::npos) << code << ": " << k;
        }
      }
    }
  }
}
