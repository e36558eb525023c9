#include "pst/messaging/store.hpp"

#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/pst_node_source.hpp"
#include "pst/messaging/detail.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/messaging/named_property_map.hpp"
#include "pst/messaging/search_update_queue.hpp"

namespace halvoren::messaging {

using detail::fail;
using detail::fail_type;

namespace detail {

IoError lock_checked(IoError e) {
  const ndb::PstError* p = e.pst_error();
  const ltp::LtpError* l = ltp::ltp_error_of(e);
  if ((p && p->kind == ndb::PstErrorKind::LockError) || (l && l->kind() == ltp::LtpErrorKind::FailedToLockFile))
    return ltp::io_error_from_messaging(IoErrorKind::InvalidData,
                                        MessagingError::number(MessagingErrorKind::FailedToLockFile));
  return e;
}

Result<ltp::NodeIdType> node_type_of(NodeId id) {
  auto t = ltp::node_id_type_of(id.value);
  if (!t) return ndb::ndb_fail(ndb::NdbErrorKind::InvalidNodeIdType, id.raw_type());
  return *t;
}

Result<void> check_same_store(const PstStore& store, const EntryId& id) {
  auto key = store_entry_key(store);
  if (!key) return std::unexpected(key.error());
  if (*key != id.record_key) return fail(MessagingErrorKind::EntryIdWrongStore);
  return {};
}

}  // namespace detail

// ------------------------------------------------------------ entry ids

std::array<std::uint8_t, 24> entry_id_to_bytes(const EntryId& id) {
  std::array<std::uint8_t, 24> out{};
  std::memcpy(out.data() + 4, id.record_key.data(), 16);
  for (int i = 0; i < 4; ++i) out[20 + i] = static_cast<std::uint8_t>(id.node_id.value >> (8 * i));
  return out;
}

Result<EntryId> parse_entry_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(IoError::unexpected_eof());
  const std::uint32_t flags = ltp::le32(bytes.data());
  if (flags != 0) return fail(MessagingErrorKind::InvalidEntryIdFlags, flags);
  if (bytes.size() < 24) return std::unexpected(IoError::unexpected_eof());
  EntryId id;
  std::memcpy(id.record_key.data(), bytes.data() + 4, 16);
  id.node_id = NodeId{ltp::le32(bytes.data() + 20)};
  return id;
}

std::optional<std::string> value_text(const PropertyValue& value, std::optional<std::uint32_t> codepage) {
  // The one place where stored 8-bit text becomes text in this layer.
  return ltp::property_value_text(value, codepage);
}

std::optional<std::uint32_t> declared_codepage(const PropertyMap& props) {
  auto number = [&](std::uint16_t id) -> std::optional<std::int64_t> {
    if (const PropertyValue* v = ltp::find_property(props, id))
      if (const std::int32_t* n = v->get<std::int32_t>(); n && v->type() == PropertyType::Integer32) return *n;
    return std::nullopt;
  };
  return codepage::declared_codepage(number(mapi::prop::kMessageCodepage), number(mapi::prop::kInternetCodepage));
}

// ------------------------------------------------------------ accessors

Result<std::array<std::uint8_t, 16>> store_record_key(const PropertyMap& props) {
  const PropertyValue* v = ltp::find_property(props, 0x0FF9);
  if (!v) return fail(MessagingErrorKind::StoreRecordKeyNotFound);
  const ltp::Bytes* b = v->get<ltp::Bytes>();
  if (v->type() != PropertyType::Binary || !b) return fail_type(MessagingErrorKind::InvalidStoreRecordKey, v->type());
  if (b->size() != 16) return fail(MessagingErrorKind::InvalidStoreRecordKeySize, static_cast<std::int64_t>(b->size()));
  std::array<std::uint8_t, 16> key{};
  std::memcpy(key.data(), b->data(), 16);
  return key;
}

Result<EntryId> make_store_entry_id(const PropertyMap& props, NodeId node_id) {
  auto key = store_record_key(props);
  if (!key) return std::unexpected(key.error());
  return EntryId{*key, node_id};
}

Result<std::array<std::uint8_t, 16>> store_entry_key(const PstStore& store) {
  if (store.store_not_read()) return std::array<std::uint8_t, 16>{};
  return store_record_key(store.store_properties());
}

Result<EntryId> make_store_entry_id(const PstStore& store, NodeId node_id) {
  auto key = store_entry_key(store);
  if (!key) return std::unexpected(key.error());
  return EntryId{*key, node_id};
}

Result<std::string> store_display_name(const PropertyMap& props) {
  const PropertyValue* v = ltp::find_property(props, mapi::prop::kDisplayName);
  if (!v) return fail(MessagingErrorKind::StoreDisplayNameNotFound);
  auto text = value_text(*v);
  if (!text) return fail_type(MessagingErrorKind::InvalidStoreDisplayName, v->type());
  return std::move(*text);
}

Result<EntryId> ipm_sub_tree_entry_id(const PropertyMap& props) {
  const PropertyValue* v = ltp::find_property(props, 0x35E0);
  if (!v) return fail(MessagingErrorKind::StoreIpmSubTreeEntryIdNotFound);
  const ltp::Bytes* b = v->get<ltp::Bytes>();
  if (v->type() != PropertyType::Binary || !b)
    return fail_type(MessagingErrorKind::InvalidStoreIpmSubTreeEntryId, v->type());
  return parse_entry_id(*b);
}

// ------------------------------------------------------------ the store

namespace {

constexpr std::uint32_t kNidMessageStore = 0x21;
constexpr std::uint32_t kNidRootHierarchyTable = 0x12D;

template <ndb::PstFormat F>
class StoreImpl final : public PstStore, public std::enable_shared_from_this<StoreImpl<F>> {
 public:
  StoreImpl(std::shared_ptr<ndb::PstFile> file, PropertyMap props, std::optional<std::string> not_read = {})
      : file_(std::move(file)), properties_(std::move(props)), not_read_(std::move(not_read)) {}

  ndb::PstFormat format() const override { return F; }
  const PropertyMap& store_properties() const override { return properties_; }
  std::uint32_t store_header_unique() const override { return file_->unique(); }
  const std::optional<std::string>& store_not_read() const override { return not_read_; }
  const std::shared_ptr<ndb::PstFile>& file() const override { return file_; }
  std::shared_ptr<PstStore> strong_handle() override { return this->weak_from_this().lock(); }

  Result<TableHandle> store_root_hierarchy_table() override {
    if (!root_hierarchy_) root_hierarchy_ = read_root_hierarchy();
    if (*root_hierarchy_) return **root_hierarchy_;
    return fail(MessagingError::text(MessagingErrorKind::StoreRootHierarchyTableFailed,
                                     root_hierarchy_->error().debug()));
  }

  Result<std::shared_ptr<PstFolder>> store_open_folder(const EntryId& id) override {
    auto self = strong_handle();
    if (!self) return dropped(MessagingErrorKind::StoreOpenFolder);
    if constexpr (F == ndb::PstFormat::Unicode)
      return open_unicode_folder(std::move(self), id);
    else
      return open_ansi_folder(std::move(self), id);
  }

  Result<std::shared_ptr<PstMessage>> store_open_message(const EntryId& id, const PropertyIds& ids) override {
    auto self = strong_handle();
    // There is no variant of its own for messages.
    if (!self) return dropped(MessagingErrorKind::StoreOpenFolder);
    if constexpr (F == ndb::PstFormat::Unicode)
      return open_unicode_message(std::move(self), id, ids);
    else
      return open_ansi_message(std::move(self), id, ids);
  }

  Result<std::shared_ptr<PstNamedPropertyMap>> store_named_property_map() override {
    auto self = strong_handle();
    if (!self) return dropped(MessagingErrorKind::StoreNamedPropertyMap);
    if constexpr (F == ndb::PstFormat::Unicode)
      return open_unicode_named_property_map(std::move(self));
    else
      return open_ansi_named_property_map(std::move(self));
  }

  Result<std::shared_ptr<PstSearchUpdateQueue>> store_search_update_queue() override {
    auto self = strong_handle();
    if (!self) return dropped(MessagingErrorKind::StoreSearchUpdateQueue);
    if constexpr (F == ndb::PstFormat::Unicode)
      return open_unicode_search_update_queue(std::move(self));
    else
      return open_ansi_search_update_queue(std::move(self));
  }

 private:
  static std::unexpected<IoError> dropped(MessagingErrorKind kind) {
    return fail(MessagingError::text(kind, "Store has been dropped"));
  }

  Result<TableHandle> read_root_hierarchy() {
    // The table's node source holds the file, not the store, so the store
    // keeping its table forms no cycle.
    auto node = ltp::PstNodeSource::open_node(file_, kNidRootHierarchyTable);
    if (!node) return detail::pass(node.error());
    auto table = ltp::read_table_context(*node);
    if (!table) return detail::pass(table.error());
    return *table;
  }

  std::shared_ptr<ndb::PstFile> file_;
  PropertyMap properties_;
  std::optional<std::string> not_read_;
  std::optional<Result<TableHandle>> root_hierarchy_;
};

template <ndb::PstFormat F>
Result<std::shared_ptr<PstStore>> open_store_of(std::shared_ptr<ndb::PstFile> file) {
  if (!file) return std::unexpected(IoError(IoErrorKind::InvalidInput, "no file"));
  if (file->format() != F)
    return std::unexpected(IoError(IoErrorKind::InvalidInput,
                                   fmt::format("the file is not of the {} layout", ndb::pst_format_name(F))));
  auto node = ltp::PstNodeSource::open_node(file, kNidMessageStore);
  if (!node) {
    // The store node's page of the node B-tree was stepped over: the store
    // opens without its properties, and says so.
    if (const ndb::SkippedBTreePage* skipped = file->skipped_node_page(NodeId{kNidMessageStore}))
      return std::shared_ptr<PstStore>(std::make_shared<StoreImpl<F>>(
          std::move(file), PropertyMap{},
          fmt::format("the message store node (0x{:X}) was not read: {}", kNidMessageStore, skipped->warning)));
    return detail::pass(node.error());
  }
  auto props = ltp::read_node_properties(**node);
  if (!props) return detail::pass(props.error());
  node->reset();
  return std::shared_ptr<PstStore>(std::make_shared<StoreImpl<F>>(std::move(file), std::move(*props)));
}

}  // namespace

Result<std::shared_ptr<PstStore>> open_unicode_store(std::shared_ptr<ndb::PstFile> file) {
  return open_store_of<ndb::PstFormat::Unicode>(std::move(file));
}

Result<std::shared_ptr<PstStore>> open_ansi_store(std::shared_ptr<ndb::PstFile> file) {
  return open_store_of<ndb::PstFormat::Ansi>(std::move(file));
}

Result<std::shared_ptr<PstStore>> open_store(std::shared_ptr<ndb::PstFile> file) {
  if (file && file->format() == ndb::PstFormat::Ansi) return open_ansi_store(std::move(file));
  return open_unicode_store(std::move(file));
}

Result<std::shared_ptr<PstStore>> open_store_at(const std::filesystem::path& path) {
  auto file = ndb::open_pst_file(path);
  if (!file) return std::unexpected(file.error());
  return open_store(std::move(*file));
}

TableHandle PstFolder::folder_table(FolderTable which) {
  switch (which) {
    case FolderTable::Hierarchy: return folder_hierarchy_table();
    case FolderTable::Contents: return folder_contents_table();
    case FolderTable::AssociatedContents: return folder_associated_contents_table();
  }
  return nullptr;
}

}  // namespace halvoren::messaging
