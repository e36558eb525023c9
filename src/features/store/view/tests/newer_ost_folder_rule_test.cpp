// Which folders the newer-layout folder pane lists: with the toggle off, an
// empty folder whose name (trimmed) is a system or housekeeping name is
// left out; one with messages, or any folder with the toggle on, is listed.
#include <gtest/gtest.h>

#include "src/features/store/view/newer_ost_panes.hpp"

namespace halvoren::store_views {
namespace {

TEST(NewerOstFolderPane, EmptySystemFoldersAreHiddenUntilShown) {
  struct Case {
    const char* name;
    std::uint64_t messages;
    bool listed_with_toggle_off;
  } cases[] = {
      {"Sync Issues", 0, false},      {"Sync Issues", 3, true},        {"  Sync Issues  ", 0, false},
      {"", 0, false},                 {"MS-OLK-BGPooledSearchFolder", 0, false},
      {"IPM_SUBTREE", 0, false},      {"Conversation Action Settings", 0, false},
      {"Inbox", 0, true},             {"Inbox", 10, true},             {"Yammer Root", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modern_ost::ModernOstFolder f;
    f.name = c.name;
    f.message_count = c.messages;
    EXPECT_EQ(newer_ost_folder_listed(f, false), c.listed_with_toggle_off);
    EXPECT_TRUE(newer_ost_folder_listed(f, true));
  }
}

}  // namespace
}  // namespace halvoren::store_views
