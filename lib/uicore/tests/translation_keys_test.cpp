// Every text the code hands to the translation lookup must be in all ten
// translation texts. The check reads the source tree, collects the literal
// arguments of the lookup functions (and the plural variants translate_count
// needs in Polish and Russian), and names every key a language lacks. Files
// that wrap the lookup in a local `tr(key)` helper are read the same way;
// only the identifier `tr` itself counts, so str(), attr() and the like are
// separate identifiers to the lexer and never match.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::uicore {
namespace {

namespace fs = std::filesystem;

struct Token {
  enum Kind { Ident, String, Punct } kind;
  std::string text;  // identifier, decoded string value, or the character
  bool string_ok = true;  // false when the literal had an escape we do not decode
};

// A small C++ lexer: identifiers, ordinary string literals (adjacent ones
// joined), single punctuation characters; comments, character literals,
// raw strings and numbers are skipped.
std::vector<Token> lex(const std::string& src) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = src.size();
  auto ident_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < n) {
    const char c = src[i];
    if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      while (i < n && src[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      const auto end = src.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == 'R' && i + 1 < n && src[i + 1] == '"' && (i == 0 || !ident_char(src[i - 1]))) {
      const auto open = src.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const auto end = src.find(close, open);
      i = end == std::string::npos ? n : end + close.size();
    } else if (c == '\'') {
      ++i;
      while (i < n && src[i] != '\'') i += (src[i] == '\\') ? 2 : 1;
      ++i;
    } else if (c == '"') {
      std::string value;
      bool ok = true;
      ++i;
      while (i < n && src[i] != '"') {
        if (src[i] == '\\' && i + 1 < n) {
          const char e = src[i + 1];
          switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '"': value += '"'; break;
            case '\'': value += '\''; break;
            case '\\': value += '\\'; break;
            default: ok = false;
          }
          i += 2;
        } else {
          value += src[i++];
        }
      }
      ++i;
      if (!out.empty() && out.back().kind == Token::String) {
        out.back().text += value;
        out.back().string_ok = out.back().string_ok && ok;
      } else {
        out.push_back({Token::String, value, ok});
      }
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < n && ident_char(src[j])) ++j;
      out.push_back({Token::Ident, src.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < n && (ident_char(src[i]) || src[i] == '.' || src[i] == '\'')) ++i;
      out.push_back({Token::Punct, "0"});
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else {
      out.push_back({Token::Punct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

struct Needed {
  std::map<std::string, std::string> keys;  // key -> where it was seen
  // Plurals: plural key -> whether its singular lacks {n}.
  std::map<std::string, bool> plurals;
};

// Splits the argument list that starts after the '(' at `open` into
// top-level arguments; returns the string value of each argument that is a
// single literal (nullopt for any other expression).
std::vector<std::optional<std::string>> call_args(const std::vector<Token>& t, std::size_t open) {
  std::vector<std::optional<std::string>> args;
  int depth = 0;
  std::vector<const Token*> cur;
  auto flush = [&] {
    if (cur.size() == 1 && cur[0]->kind == Token::String && cur[0]->string_ok)
      args.emplace_back(cur[0]->text);
    else
      args.emplace_back(std::nullopt);
    cur.clear();
  };
  for (std::size_t i = open + 1; i < t.size(); ++i) {
    const Token& k = t[i];
    if (k.kind == Token::Punct && (k.text == "(" || k.text == "{" || k.text == "[")) ++depth;
    if (k.kind == Token::Punct && (k.text == ")" || k.text == "}" || k.text == "]")) {
      if (depth == 0) {
        flush();
        return args;
      }
      --depth;
    }
    if (depth == 0 && k.kind == Token::Punct && k.text == ",") {
      flush();
      continue;
    }
    cur.push_back(&k);
  }
  return args;
}

void collect(const fs::path& file, const std::string& rel, Needed& need) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto t = lex(ss.str());
  static const std::map<std::string, int> single = {
      {"translate", 0}, {"translate_fill", 0}, {"translate_if_present", 0}, {"translatable", 0},
      {"translate_for_row", 1}, {"tr", 0}};
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind != Token::Ident || t[i + 1].kind != Token::Punct || t[i + 1].text != "(") continue;
    // Skip declarations and member access of other things named alike.
    if (i > 0 && t[i - 1].kind == Token::Punct && (t[i - 1].text == "." || t[i - 1].text == ">")) continue;
    const std::string& name = t[i].text;
    if (auto it = single.find(name); it != single.end()) {
      const auto args = call_args(t, i + 1);
      if (args.size() > static_cast<std::size_t>(it->second) && args[it->second])
        need.keys.emplace(*args[it->second], rel);
    } else if (name == "translate_count") {
      const auto args = call_args(t, i + 1);
      if (args.size() == 3 && args[1] && args[2]) {
        need.keys.emplace(*args[1], rel);
        need.keys.emplace(*args[2], rel);
        const bool singular_lacks_n = args[1]->find("{n}") == std::string::npos;
        need.plurals[*args[2]] = need.plurals[*args[2]] || singular_lacks_n;
      }
    }
  }
}

Needed scan_tree() {
  Needed need;
  const fs::path root = halvoren::testing::source_dir();
  for (const char* top : {"lib", "src", "pst", "tools", "bench"}) {
    const fs::path dir = root / top;
    if (!fs::is_directory(dir)) continue;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      if (it->is_directory() && (p.filename() == "tests" || p.filename() == "build")) {
        it.disable_recursion_pending();  // test files use keys on purpose that no table has
        continue;
      }
      const auto ext = p.extension();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
      collect(p, fs::relative(p, root).string(), need);
    }
  }
  return need;
}

TEST(TranslationKeys, LexerFindsLookupLiterals) {
  Needed need;
  const halvoren::testing::TempDir dir;
  const fs::path tmp = dir / "probe.cpp";
  {
    std::ofstream out(tmp);
    out << "// translate(\"in a comment\")\n"
           "auto a = translate(\"Plain\");\n"
           "auto b = translate_fill(\"Hello {name}\", {{\"name\", x}});\n"
           "auto c = translate_count(n.size(), \"{n} item\", \"{n} items\");\n"
           "auto d = translate_for_row(row, \"Row\" \" joined\");\n"
           "auto e = translate(variable);\n"
           "auto f = translatable(\"Line\\nbreak\");\n"
           "auto g = translate_count(f(1, 2), \"One thing\", \"{n} things\");\n"
           "std::string tr(std::string_view key) { return std::string(translate(key)); }\n"
           "auto h = tr(\"Wrapped\");\n"
           "auto i = str(\"not a lookup\") + attr(\"nor this\") + w.tr(\"member\") + tr_x(\"other\");\n";
  }
  collect(tmp, "probe", need);
  std::set<std::string> keys;
  for (const auto& [k, v] : need.keys) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"Plain", "Hello {name}", "{n} item", "{n} items", "Row joined",
                                         "Line\nbreak", "One thing", "{n} things", "Wrapped"}));
  EXPECT_EQ(need.plurals.at("{n} items"), false);
  EXPECT_EQ(need.plurals.at("{n} things"), true);
}

TEST(TranslationKeys, EveryLookupKeyIsInAllTenTexts) {
  const Needed need = scan_tree();
  ASSERT_FALSE(need.keys.empty()) << "no lookups found under " << halvoren::testing::source_dir();
  std::ostringstream report;
  std::size_t missing_total = 0;
  for (int row = 1; row < kLanguageCount; ++row) {
    const auto table = parse_ui_translations(embedded_translation_text(static_cast<UiLanguage>(row)));
    std::vector<std::string> missing;
    auto check = [&](const std::string& key, const std::string& where) {
      const auto it = table.find(key);
      if (it == table.end() || it->second.empty()) missing.push_back("\"" + key + "\" (" + where + ")");
    };
    for (const auto& [key, where] : need.keys) check(key, where);
    const bool few_many = row == 1 || row == 6;  // Polish, Russian
    for (const auto& [plural, singular_lacks_n] : need.plurals) {
      const std::string& where = need.keys.at(plural);
      if (few_many) {
        check(plural + " (few)", where);
        check(plural + " (many)", where);
      }
      if (row == 6 && singular_lacks_n) check(plural + " (one)", where);
    }
    if (!missing.empty()) {
      report << "\n" << kLanguageCodes[row] << " lacks " << missing.size() << ":";
      for (const auto& m : missing) report << "\n  " << m;
      missing_total += missing.size();
    }
  }
  EXPECT_EQ(missing_total, 0u) << "translation texts are missing keys (add them to "
                                  "lib/uicore/translations/<code>/<area>.txt):"
                               << report.str();
}

}  // namespace
}  // namespace halvoren::uicore
