#include "pst/messaging/paged_contents.hpp"

#include "pst/ltp/pst_node_source.hpp"
#include "pst/messaging/detail.hpp"

namespace halvoren::messaging {

Result<std::shared_ptr<ltp::PagedTable>> open_paged_contents_table(const PstStore& store, NodeId folder) {
  const std::uint32_t nid = (folder.value & ~0x1Fu) | static_cast<std::uint32_t>(FolderTable::Contents);
  auto node = ltp::PstNodeSource::open_node(store.file(), nid);
  if (!node) {
    if (detail::is_absent_node(node.error(), nid)) return std::shared_ptr<ltp::PagedTable>();
    return detail::pass(node.error());
  }
  auto table = ltp::PagedTable::read(*node);
  if (!table) return detail::pass(table.error());
  return std::move(*table);
}

}  // namespace halvoren::messaging
