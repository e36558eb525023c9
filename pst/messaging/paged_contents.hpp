#pragma once
// A folder's contents table read a block at a time (ltp::PagedTable), for
// readers that go through every row of folders of any size without holding
// the table: it is read again on each call, never kept by the folder.
#include <memory>

#include "pst/ltp/paged_table.hpp"
#include "pst/messaging/folder.hpp"

namespace halvoren::messaging {

// Null when the folder has no contents table; the error is the one
// folder_table_error(FolderTable::Contents) gives for the same table.
Result<std::shared_ptr<ltp::PagedTable>> open_paged_contents_table(const PstStore& store, NodeId folder);

}  // namespace halvoren::messaging
