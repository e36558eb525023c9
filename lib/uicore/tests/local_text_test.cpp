#include "lib/uicore/local_text.hpp"

#include <gtest/gtest.h>

using namespace halvoren::uicore;

namespace {
struct LanguageScope {
  UiLanguage old;
  explicit LanguageScope(std::string_view code) : old(current_ui_language()) {
    set_current_ui_language(language_row_from_code(code));
  }
  ~LanguageScope() { set_current_ui_language(old); }
};
}  // namespace

TEST(LocalText, MadeInTheLanguageCurrentWhenShown) {
  const LocalText line =
      LocalText::count(47, "{p0} · {n} message", "{p0} · {n} messages", {{"p0", "Personal"}});
  const LocalText pane = LocalText::key("Keyboard: {p0} · arrows move, F6 for the next pane, F1 for every shortcut", {},
                                        {{"p0", "MESSAGES"}});
  const LocalText joined = LocalText("Loaded by content").then(" · ", LocalText::key("Opened · {p0} · {p1} folders",
                                                                                       {{"p0", "{n}"}, {"p1", "3"}}));
  EXPECT_EQ(line, "Personal · 47 messages");
  EXPECT_EQ(joined, "Loaded by content · Opened · {n} · 3 folders");  // a value is never filled again
  {
    LanguageScope ja("ja");
    EXPECT_EQ(line, "Personal · 47 件のメッセージ");
    EXPECT_EQ(pane.text(), std::string("キーボード: ") + std::string(translate("MESSAGES")) +
                               " · 矢印キーで移動、F6 で次のペイン、F1 ですべてのショートカット");
    EXPECT_EQ(joined, "Loaded by content · 開きました · {n} · 3 個のフォルダー");
  }
  EXPECT_EQ(line, "Personal · 47 messages");
  // A text taken as it is stays as it is; an empty one is empty.
  EXPECT_TRUE(LocalText().empty());
  EXPECT_TRUE(LocalText("").empty());
  EXPECT_FALSE(LocalText::key("MESSAGES").empty());
  LanguageScope ja("ja");
  EXPECT_EQ(LocalText("Personal · 47 messages"), "Personal · 47 messages");
}
