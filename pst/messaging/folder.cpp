/*
 * Opens a folder node of a PST store and hands out its tables on demand. Opening checks the entry
 * id's node type and store, reads the node's properties, adds the folder type (and the entry id
 * when the store's key was read), and wraps the result in an object that shares ownership of the
 * store. The tables are separate nodes whose ids derive from the folder's own id; a request is
 * answered from a per-table cell or, failing that, by a read whose outcome the cell records. The
 * free functions at the end take single values out of a property map and check their types.
 */
#include "pst/messaging/folder.hpp"

#include "lib/mapi/property_tags.hpp"
#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/pst_node_source.hpp"
#include "pst/messaging/detail.hpp"

namespace halvoren::messaging {

using detail::fail;
using detail::fail_type;

namespace {

constexpr std::uint32_t kNidRootFolder = 0x122;

// One table cell: unset, then the table, or none (with the error when the
// table's node was there but could not be read). A contents table is held
// by its readers alone (`held`), and read again once they let it go.
struct TableCell {
  // Set once a read has been tried, whatever came of it. When it is set while `table`, `error` and
  // `absent` are all empty, the last read gave a contents table, and only `held` can tell whether
  // that table still exists.
  bool filled = false;
  TableHandle table;
  std::weak_ptr<const ltp::TableContext> held;
  bool absent = false;
  std::optional<IoError> error;
};

template <ndb::PstFormat F>
class FolderImpl final : public PstFolder {
 public:
  FolderImpl(std::shared_ptr<PstStore> store, PropertyMap props, NodeId node_id)
      : store_(std::move(store)), properties_(std::move(props)), node_id_(node_id) {}

  std::shared_ptr<PstStore> folder_store() const override { return store_; }
  const PropertyMap& folder_properties() const override { return properties_; }
  NodeId folder_node_id() const override { return node_id_; }
  TableHandle folder_hierarchy_table() override { return table_of(FolderTable::Hierarchy); }
  TableHandle folder_contents_table() override { return table_of(FolderTable::Contents); }
  TableHandle folder_associated_contents_table() override { return table_of(FolderTable::AssociatedContents); }
  // The pointer leads into the folder's cell and stays good for the folder's life, as a kept error
  // is not replaced. A table read here is dropped at once, so for a contents table it is cheaper
  // to ask for the table first and the error afterwards.
  const IoError* folder_table_error(FolderTable which) override {
    TableCell& c = cells_[static_cast<std::size_t>(which) - 0x0D];
    if (!c.filled) table_of(which);
    return c.error ? &*c.error : nullptr;
  }

 private:
  // The cells are changed without a lock, so table calls on one folder must not overlap.
  TableHandle table_of(FolderTable which) {
    TableCell& c = cells_[static_cast<std::size_t>(which) - 0x0D];
    if (c.filled) {
      // A failure is as final as an absence: null comes back without another try, even after a
      // busy lock. Only a contents table that its readers have let go falls through to a new read.
      if (c.table || c.error || c.absent) return c.table;
      if (TableHandle held = c.held.lock()) return held;
    }
    c.filled = true;
    auto table = read_table(which);
    if (!table) {
      c.error = std::move(table.error());
      return {};
    }
    if (!*table) {
      c.absent = true;
      return {};
    }
    // For a contents table the cell takes no strong reference, so the handle returned below is
    // what keeps the rows in memory.
    if (which == FolderTable::Hierarchy) c.table = *table;
    else c.held = *table;
    return std::move(*table);
  }

  // The table, null when its node is absent, or why it could not be read.
  Result<TableHandle> read_table(FolderTable which) {
    // The low five bits of a node id are its type and the rest its index, and a folder's tables
    // share its index. Folder 0x122 has the index part 0x120, which gives 0x12D for the hierarchy,
    // 0x12E for the contents and 0x12F for the associated contents.
    const std::uint32_t nid = (node_id_.value & ~0x1Fu) | static_cast<std::uint32_t>(which);
    auto node = ltp::PstNodeSource::open_node(store_->file(), nid);
    if (!node) {
      // Absence leaves as a successful null, which table_of records as `absent` and not as an
      // error.
      if (detail::is_absent_node(node.error(), nid)) return TableHandle{};
      return detail::pass(node.error());
    }
    auto table = ltp::read_table_context(*node);
    if (!table) return detail::pass(table.error());
    return *table;
  }

  std::shared_ptr<PstStore> store_;
  PropertyMap properties_;
  NodeId node_id_;
  std::array<TableCell, 3> cells_;
};

template <ndb::PstFormat F>
Result<std::shared_ptr<PstFolder>> open_folder_of(std::shared_ptr<PstStore> store, const EntryId& id) {
  auto type = detail::node_type_of(id.node_id);
  if (!type) return std::unexpected(type.error());
  if (*type != ltp::NodeIdType::NormalFolder && *type != ltp::NodeIdType::SearchFolder)
    return fail(MessagingError::node_type(MessagingErrorKind::InvalidFolderEntryIdType, *type));
  // Node ids are unique only within one file, so an entry id of another store could name an
  // unrelated node here. The check comes before the node is looked up.
  if (auto same = detail::check_same_store(*store, id); !same) return std::unexpected(same.error());

  auto node = ltp::PstNodeSource::open_node(store->file(), id.node_id.value);
  if (!node) return detail::pass(node.error());
  auto props = ltp::read_node_properties(**node);
  if (!props) return detail::pass(props.error());

  // The entry id is made from the store's record key; a store whose key
  // was not read gives none rather than one of zeros.
  if (!store->store_not_read()) {
    const auto bytes = entry_id_to_bytes(id);
    // Replaces any entry id the node itself stored, so the map agrees with the id the folder was
    // opened by.
    props->insert_or_assign(kPidTagEntryId, PropertyValue::binary(ltp::Bytes(bytes.begin(), bytes.end())));
  }
  // The root is told by its id, as its type bits are those of an ordinary folder: 0x122 and 0x8022
  // both end in type 2, yet the first gives 0 and the second 1. A search folder gives 2.
  const std::int32_t folder_type = id.node_id.value == kNidRootFolder           ? 0
                                   : *type == ltp::NodeIdType::SearchFolder ? 2
                                                                             : 1;
  props->insert_or_assign(kPidTagFolderType, PropertyValue::integer32(folder_type));
  return std::shared_ptr<PstFolder>(
      std::make_shared<FolderImpl<F>>(std::move(store), std::move(*props), id.node_id));
}

}  // namespace

Result<std::shared_ptr<PstFolder>> open_unicode_folder(std::shared_ptr<PstStore> store, const EntryId& id) {
  return open_folder_of<ndb::PstFormat::Unicode>(std::move(store), id);
}

Result<std::shared_ptr<PstFolder>> open_ansi_folder(std::shared_ptr<PstStore> store, const EntryId& id) {
  return open_folder_of<ndb::PstFormat::Ansi>(std::move(store), id);
}

Result<std::string> folder_display_name(const PropertyMap& props) {
  const PropertyValue* v = ltp::find_property(props, mapi::prop::kDisplayName);
  if (!v) return fail(MessagingErrorKind::FolderDisplayNameNotFound);
  auto text = value_text(*v);
  // A value that is there but is not text is a different error from a missing one, and carries the
  // type that was found.
  if (!text) return fail_type(MessagingErrorKind::InvalidFolderDisplayName, v->type());
  return std::move(*text);
}

Result<std::int32_t> folder_content_count(const PropertyMap& props) {
  const PropertyValue* v = ltp::find_property(props, 0x3602);
  if (!v) return fail(MessagingErrorKind::FolderContentCountNotFound);
  const std::int32_t* n = v->get<std::int32_t>();
  // Both the declared type and the value actually held must be a 32-bit integer; checking the
  // pointer also guards the dereference below.
  if (v->type() != PropertyType::Integer32 || !n) return fail_type(MessagingErrorKind::InvalidFolderContentCount, v->type());
  return *n;
}

Result<bool> folder_has_subfolders(const PropertyMap& props) {
  const PropertyValue* v = ltp::find_property(props, 0x360A);
  if (!v) return fail(MessagingErrorKind::FolderHasSubfoldersNotFound);
  const bool* b = v->get<bool>();
  if (v->type() != PropertyType::Boolean || !b) return fail_type(MessagingErrorKind::InvalidFolderHasSubfolders, v->type());
  return *b;
}

}  // namespace halvoren::messaging
