/*
 * Passes the file picked in the dialog to load_term_list.
 */
#include "src/archive_search/term_list_choice.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::archive_search {

void choose_term_list(KeywordInput& input, const std::shared_ptr<platform::FileDialogs>& dialogs) {
  if (!dialogs) return;
  auto picked = dialogs->pick_file(std::string(uicore::translate("Load term list...")),
                                   std::string(uicore::translate("Term list")), {"*.txt", "*.lst", "*.csv"});
  // The result has two layers: an error when the dialog failed, otherwise an optional path that is
  // empty after cancelling.
  if (!picked) {
    input.list_error = picked.error();
    return;
  }
  if (*picked) load_term_list(input, **picked);
}

}  // namespace halvoren::archive_search
