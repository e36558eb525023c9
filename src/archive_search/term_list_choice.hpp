#pragma once
// "Load term list..." in either search window: the open-file dialog, then
// the chosen file read into the search box's term list. Cancelling changes
// nothing; a dialog that cannot be shown leaves its error as the list
// error.
#include <memory>

#include "lib/platform/file_dialogs.hpp"
#include "src/archive_search/keyword_input.hpp"

namespace halvoren::archive_search {

void choose_term_list(KeywordInput& input, const std::shared_ptr<platform::FileDialogs>& dialogs);

}  // namespace halvoren::archive_search
