// A PST or OST image (ANSI or Unicode, 512-byte pages) from outside bytes:
// open it from memory and walk it end to end.
//
// Node database: header, density list, both B-trees, every node's data
// tree and sub-node tree (sub-nodes of sub-nodes too), every node and block
// looked up again by its key. Lists and tables: the property context or
// table context of every node and sub-node, with every value and cell.
// Messaging: store, named-property map, search update queue, then the
// folder tree from the root folder, every folder's tables, every message
// with its recipients and attachments, embedded messages too, and each
// message's body as the reading pane chooses and renders it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/pst_node_source.hpp"
#include "pst/ltp/table_context.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/messaging/named_property_map.hpp"
#include "pst/messaging/search_update_queue.hpp"
#include "pst/messaging/store.hpp"
#include "pst/ndb/ndb.hpp"
#include "src/bodies/message_body.hpp"

namespace {

using namespace halvoren;
using ndb::BlockBTreeEntry;
using ndb::IoResult;
using ndb::NodeBTreeEntry;
using ndb::NodeId;
using ndb::PstFile;

// Bounds on one input's work: nodes and blocks visited, sub-nodes per
// tree, sub-node depth, bytes per data tree, rows per table, folders,
// messages and embedded-message depth.
constexpr std::size_t kMaxNodes = 256;
constexpr std::size_t kMaxBlocks = 256;
constexpr std::size_t kMaxSubNodes = 64;
constexpr int kMaxSubDepth = 3;
constexpr std::size_t kDataLimit = std::size_t{8} << 20;
constexpr std::size_t kMaxRows = 256;
constexpr std::size_t kMaxFolders = 64;
constexpr std::size_t kMaxMessages = 128;
constexpr int kMaxEmbedDepth = 2;

// --- node database -------------------------------------------------------------

void walk_data(PstFile& pst, std::uint64_t bid_data) {
  if (auto blocks = pst.read_data_blocks(bid_data, kDataLimit); !blocks) (void)blocks.error().message();
  (void)pst.read_data(bid_data, kDataLimit);
}

void walk_sub_nodes(PstFile& pst, std::uint64_t bid_sub, int depth) {
  auto subs = pst.read_sub_nodes(bid_sub);
  if (!subs) {
    (void)subs.error().debug();
    return;
  }
  std::size_t n = 0;
  for (const auto& s : *subs) {
    if (++n > kMaxSubNodes) break;
    (void)pst.find_sub_node(bid_sub, s.node_id());
    walk_data(pst, s.bid_data);
    if (s.bid_sub && depth < kMaxSubDepth) walk_sub_nodes(pst, *s.bid_sub, depth + 1);
  }
}

// --- lists and tables ------------------------------------------------------------

void read_table_cells(const ltp::TableContext& table) {
  std::size_t n = 0;
  for (const auto& row : table.rows()) {
    if (++n > kMaxRows) break;
    (void)table.find_row(row.id);
    auto cells = ltp::read_row_values(row, table.info());
    if (!cells) continue;
    for (std::size_t c = 0; c < cells->size(); ++c) {
      if (!(*cells)[c]) continue;
      auto value = table.read_column(*(*cells)[c], table.info().columns[c].type);
      if (value) (void)messaging::value_text(*value);
    }
  }
}

bool is_table_node(std::uint32_t nid) {
  switch (nid & 0x1F) {
    case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11: case 0x12: return true;
    default: return false;
  }
}

// The node read as the kind of context its NID_TYPE names.
void read_context(const std::shared_ptr<ltp::PstNodeSource>& node) {
  if (is_table_node(node->node_id())) {
    auto tc = ltp::read_table_context(node);
    if (tc) read_table_cells(**tc);
    return;
  }
  auto props = ltp::read_node_properties(*node);
  if (props)
    for (const auto& [id, value] : *props) (void)messaging::value_text(value);
}

void read_contexts(const std::shared_ptr<PstFile>& file, const std::vector<NodeBTreeEntry>& nodes) {
  for (const auto& n : nodes) {
    auto node = ltp::PstNodeSource::from_entry(file, n);
    read_context(node);
    auto subs = node->sub_node_entries();
    if (!subs) continue;
    std::size_t k = 0;
    for (const auto& s : *subs) {
      if (++k > kMaxSubNodes) break;
      read_context(ltp::PstNodeSource::from_entry(file, s));
    }
  }
}

// --- messaging --------------------------------------------------------------------

struct Walk {
  std::shared_ptr<messaging::PstStore> store;
  std::array<std::uint8_t, 16> record_key{};
  std::set<std::uint32_t> folders_seen;
  std::size_t messages = 0;
};

// The three body properties and the code page, as the body code reads them.
void read_body(const messaging::PropertyMap& props) {
  bodies::MessagePropertyTable table;
  const auto codepage = messaging::declared_codepage(props);
  if (codepage) table.set_integer32(bodies::prop::kInternetCodepage, static_cast<std::int32_t>(*codepage));
  for (std::uint16_t id : {bodies::prop::kBody, bodies::prop::kHtml, bodies::prop::kRtfCompressed}) {
    const auto* value = ltp::find_property(props, id);
    if (!value) continue;
    if (const auto* bytes = value->get<ltp::Bytes>(); bytes && value->type() == ltp::PropertyType::Binary)
      table.set_bytes(id, *bytes);
    else if (auto text = messaging::value_text(*value, codepage))
      table.set_text(id, std::move(*text));
  }
  (void)bodies::message_html_body(table);
  (void)bodies::rendered_body_text(table);
}

void walk_message(Walk& w, const std::shared_ptr<messaging::PstMessage>& m, int depth) {
  for (const auto& [id, value] : m->message_properties()) (void)messaging::value_text(value);
  read_body(m->message_properties());
  if (auto rt = m->message_recipient_table()) read_table_cells(*rt);
  else if (const auto* e = m->message_recipient_table_error()) (void)e->message();
  auto at = m->message_attachment_table();
  if (!at) {
    if (const auto* e = m->message_attachment_table_error()) (void)e->message();
    return;
  }
  read_table_cells(*at);
  std::size_t n = 0;
  for (const auto& row : at->rows()) {
    if (++n > kMaxRows) break;
    auto a = messaging::open_attachment(m, row.id);
    if (!a) continue;
    (void)messaging::attachment_method((*a)->attachment_properties());
    (void)messaging::attachment_content_kind((*a)->attachment_properties());
    if (const auto* inner = std::get_if<std::shared_ptr<messaging::PstMessage>>(&(*a)->attachment_data()))
      if (*inner && depth < kMaxEmbedDepth) walk_message(w, *inner, depth + 1);
  }
}

void walk_messages(Walk& w, const messaging::TableHandle& table) {
  if (!table) return;
  std::size_t n = 0;
  for (const auto& row : table->rows()) {
    if (++n > kMaxRows || ++w.messages > kMaxMessages) return;
    auto m = w.store->store_open_message(messaging::EntryId{w.record_key, NodeId{row.id}});
    if (m) walk_message(w, *m, 0);
  }
}

void walk_folder(Walk& w, NodeId id) {
  if (w.folders_seen.size() >= kMaxFolders || !w.folders_seen.insert(id.value).second) return;
  auto folder = w.store->store_open_folder(messaging::EntryId{w.record_key, id});
  if (!folder) return;
  auto& f = **folder;
  (void)messaging::folder_display_name(f.folder_properties());
  (void)messaging::folder_content_count(f.folder_properties());
  (void)messaging::folder_has_subfolders(f.folder_properties());
  for (auto which : {messaging::FolderTable::Hierarchy, messaging::FolderTable::Contents,
                     messaging::FolderTable::AssociatedContents})
    if (const auto* e = f.folder_table_error(which)) (void)e->message();
  walk_messages(w, f.folder_contents_table());
  walk_messages(w, f.folder_associated_contents_table());
  if (auto sub = f.folder_hierarchy_table()) {
    std::size_t n = 0;
    for (const auto& row : sub->rows()) {
      if (++n > kMaxRows) break;
      walk_folder(w, NodeId{row.id});
    }
  }
}

void walk_store(const std::shared_ptr<PstFile>& file) {
  auto store = messaging::open_store(file);
  if (!store) {
    (void)store.error().message();
    return;
  }
  Walk w{*store};
  const auto& props = w.store->store_properties();
  (void)messaging::store_display_name(props);
  if (auto map = w.store->store_named_property_map()) {
    (void)messaging::read_name_id_guids((*map)->properties());
    (void)messaging::read_name_id_entries((*map)->properties());
  }
  (void)w.store->store_search_update_queue();
  if (auto root_table = w.store->store_root_hierarchy_table()) read_table_cells(**root_table);
  auto key = messaging::store_record_key(props);
  if (!key) return;
  w.record_key = *key;
  if (auto top = messaging::ipm_sub_tree_entry_id(props)) walk_folder(w, top->node_id);
  walk_folder(w, ndb::kNidRootFolder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto opened = ndb::open_pst_file_from_bytes(std::vector<std::uint8_t>(data, data + size));
  if (!opened) {
    (void)opened.error().message();
    (void)opened.error().debug();
    return 0;
  }
  std::shared_ptr<PstFile> file = *opened;
  PstFile& pst = *file;
  (void)pst.density_list();
  std::vector<NodeBTreeEntry> nodes;
  std::vector<BlockBTreeEntry> blocks;
  auto survey = pst.walk_btrees(
      [&](const NodeBTreeEntry& e) -> IoResult<void> {
        if (nodes.size() < kMaxNodes) nodes.push_back(e);
        return {};
      },
      [&](const BlockBTreeEntry& e) -> IoResult<void> {
        if (blocks.size() < kMaxBlocks) blocks.push_back(e);
        return {};
      });
  if (!survey) (void)survey.error().message();
  // Lookups through the well-known nodes work even when a walk failed.
  (void)pst.find_node(ndb::kNidMessageStore);
  (void)pst.find_node(ndb::kNidRootFolder);
  for (const auto& b : blocks) {
    (void)pst.find_block(b.bref.bid);
    (void)pst.read_block_at(b);
  }
  for (const auto& n : nodes) {
    (void)pst.find_node(n.nid);
    walk_data(pst, n.bid_data);
    if (n.bid_sub) walk_sub_nodes(pst, *n.bid_sub, 1);
  }
  read_contexts(file, nodes);
  walk_store(file);
  return 0;
}
