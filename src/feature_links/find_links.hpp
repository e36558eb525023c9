#pragma once
// What Find in Archive shows the other features, kept by the registry
// (keep<feature_links::FindLinks>() by the Find in Archive feature,
// find<…>() by the others and by the program's window tests): where its
// window drew its controls, its form's input, its last search once that
// ended, the selected hit and the export of hits.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/archive_search/keyword_input.hpp"

namespace halvoren::feature_links {

struct FindLinks {
  struct Spot {
    float x = 0, y = 0;
  };
  // The controls as the window's last frame drew them ((0, 0): not drawn)
  // and the result rows drawn, by shown position.
  struct Spots {
    Spot query, search_button, close, load_term_list, leave_term_list_out, export_menu, export_eml;
    std::vector<Spot> rows;
  };
  std::function<Spots()> spots;
  // The search form's input: the typed text, the term list loaded into it
  // and the last refusal of one.
  std::function<const archive_search::KeywordInput&()> input;
  // The last search, once it ended (nothing of it runs or waits to be
  // taken in): the archive it read, its query line and outcome line, and
  // the subjects of its hits: of every hit (none where its texts are not
  // kept) and of those shown, in the list's order.
  struct Searched {
    std::optional<std::filesystem::path> archive;
    std::string query, outcome;
    std::vector<std::optional<std::string>> hits;
    std::vector<std::string> shown;
  };
  std::function<std::optional<Searched>()> searched;
  // The message node of the selected hit (none: no hit selected).
  std::function<std::optional<std::uint32_t>()> selected_node;
  // The export of hits: whether one runs (or its events wait to be taken
  // in), the folder the last one wrote and its status line.
  struct Exported {
    bool running = false;
    std::optional<std::filesystem::path> folder;
    std::string status;
  };
  std::function<Exported()> exported;
};

}  // namespace halvoren::feature_links
