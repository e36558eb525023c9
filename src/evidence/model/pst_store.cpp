#include "src/evidence/model/pst_store.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/mapi/sender.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/ndb/header.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/ndb/stream.hpp"
#include "pst/messaging/paged_contents.hpp"
#include "src/evidence/model/prop_text.hpp"
#include "src/evidence/model/pst_probe.hpp"

namespace halvoren::browser {
namespace {

StoreOpenError from_io(const ndb::IoError& e) {
  StoreOpenError out{e.message(), e.os_code(), false};
  out.end_of_data = e.kind() == ndb::IoErrorKind::UnexpectedEof;
  out.location = e.location();
  if (const ndb::NdbError* n = e.ndb_error()) out.ndb_kind = n->kind;
  return out;
}

using OpenFileFn = ndb::IoResult<std::shared_ptr<ndb::PstFile>> (*)(std::unique_ptr<ndb::ByteStream>);
using OpenStoreFn = messaging::Result<std::shared_ptr<messaging::PstStore>> (*)(std::shared_ptr<ndb::PstFile>);

// The node-database reader and the store reader of each kind of file.
struct Readers {
  OpenFileFn open_file;
  OpenStoreFn open_store;
};
Readers readers_for(StoreKind kind) {
  switch (kind) {
    case StoreKind::Unicode: return {&ndb::open_unicode_pst_file, &messaging::open_unicode_store};
    case StoreKind::Unicode4k: return {&ndb::open_unicode_4k_pst_file, &messaging::open_unicode_store};
    case StoreKind::Ansi: break;
  }
  return {&ndb::open_ansi_pst_file, &messaging::open_ansi_store};
}

std::expected<OpenedStore, StoreOpenError> open_stream_with(std::unique_ptr<ndb::ByteStream> stream, StoreKind kind) {
  const Readers r = readers_for(kind);
  auto file = r.open_file(std::move(stream));
  if (!file) return std::unexpected(from_io(file.error()));
  auto store = r.open_store(std::move(*file));
  if (!store) return std::unexpected(from_io(store.error()));
  return OpenedStore{kind, std::move(*store)};
}

std::expected<OpenedStore, StoreOpenError> open_with(const std::filesystem::path& path, StoreKind kind) {
  auto stream = ndb::FileStream::open_read_only(path);
  if (!stream) return std::unexpected(from_io(stream.error()));
  return open_stream_with(std::move(*stream), kind);
}

std::expected<OpenedStore, StoreOpenError> open_dup(const EvidenceFile& file, StoreKind kind) {
  auto fd = file.duplicate();
  if (!fd) return std::unexpected(StoreOpenError{evidence_error_text(fd.error()), 0, false});
  return open_stream_with(ndb::FileStream::adopt_read_only(*fd), kind);
}

// Runs the reader(s) the probed format version names, `open(kind)` opening
// the file with the reader of that kind. The newer OST layout (4 KB pages,
// wVer 36) is read by the same stack, so its folders and messages reach the
// same panes.
template <class Open>
std::expected<OpenedStore, StoreOpenError> open_probed(const std::expected<PstProbe, PstProbeError>& probe,
                                                       Open&& open) {
  if (!probe) {
    StoreOpenError e{probe.error().text, probe.error().os_error.value(),
                     probe.error().kind == PstProbeErrorKind::NotAPst};
    if (probe.error().kind == PstProbeErrorKind::ShortFile) {
      e.end_of_data = true;  // the file ends inside its header
      e.location = ndb::NdbLocation{ndb::NdbStructure::Header, 0};
    }
    return std::unexpected(std::move(e));
  }
  const StoreKind unicode =
      ndb::layout_route(probe->version) == ndb::LayoutRoute::Unicode4k ? StoreKind::Unicode4k : StoreKind::Unicode;
  return open_by_route(
      probe->route, [&] { return open(unicode); }, [&] { return open(StoreKind::Ansi); });
}

}  // namespace

std::expected<OpenedStore, StoreOpenError> open_unicode_pst_path(const std::filesystem::path& path) {
  return open_with(path, StoreKind::Unicode);
}

std::expected<OpenedStore, StoreOpenError> open_ansi_pst_path(const std::filesystem::path& path) {
  return open_with(path, StoreKind::Ansi);
}

std::expected<OpenedStore, StoreOpenError> open_pst_store(const EvidenceFile& file) {
  auto fd = file.duplicate();
  if (!fd) return std::unexpected(StoreOpenError{evidence_error_text(fd.error()), 0, false});
  auto stream = ndb::FileStream::adopt_read_only(*fd);
  return open_probed(probe_pst_stream(*stream), [&](StoreKind kind) { return open_dup(file, kind); });
}

StoreOpener worker_store_opener(std::shared_ptr<const EvidenceFile> file, StoreKind kind) {
  return [file = std::move(file), kind] { return open_dup(*file, kind); };
}

std::expected<OpenedStore, StoreOpenError> open_pst_store(const std::filesystem::path& path) {
  return open_probed(probe_pst_file(path), [&](StoreKind kind) { return open_with(path, kind); });
}

// ---------------------------------------------------------------- rows

namespace {

namespace prop = mapi::prop;

struct Columns {
  std::optional<std::size_t> subject, delivery, has_attach, flags, sender_name, sent_repr_name, display_to,
      internet_cpid, message_codepage, smtp_address, sender_email;
};

Columns find_columns(const ltp::TableContextInfo& info) {
  Columns c;
  c.subject = ltp::find_column(info, prop::kSubject);
  c.delivery = ltp::find_column(info, prop::kMessageDeliveryTime);
  c.has_attach = ltp::find_column(info, prop::kHasAttachments);
  c.flags = ltp::find_column(info, prop::kMessageFlags);
  c.sender_name = ltp::find_column(info, prop::kSenderName);
  c.sent_repr_name = ltp::find_column(info, prop::kSentRepresentingName);
  c.display_to = ltp::find_column(info, prop::kDisplayTo);
  c.internet_cpid = ltp::find_column(info, prop::kInternetCodepage);
  c.message_codepage = ltp::find_column(info, prop::kMessageCodepage);
  c.smtp_address = ltp::find_column(info, prop::kSmtpAddress);
  c.sender_email = ltp::find_column(info, prop::kSenderEmailAddress);
  return c;
}

}  // namespace

RowBatch read_folder_rows(const messaging::PstStore& store, ltp::PagedTable& table, std::uint64_t start,
                          std::optional<std::uint64_t> limit, std::vector<MessageRow>& out) {
  RowBatch b;
  const std::uint64_t row_count = table.row_count();
  const auto& info = table.info();
  const Columns col = find_columns(info);
  const auto store_codepage = declared_codepage(store.store_properties());
  auto record_key = messaging::store_entry_key(store);
  std::uint64_t i = start;
  std::uint64_t taken = 0;
  for (; i < row_count && (!limit || taken < *limit); ++i) {
    auto held = table.row(i);
    if (!held) {
      ++b.unreadable;
      continue;
    }
    const ltp::TableRow& row = held->row;
    auto cells = ltp::read_row_values(row, info);
    if (!record_key || !cells) {
      ++b.unreadable;
      continue;
    }
    auto value = [&](std::optional<std::size_t> at) -> std::optional<ltp::PropertyValue> {
      if (!at || *at >= cells->size() || !(*cells)[*at]) return std::nullopt;
      auto v = table.read_column(*(*cells)[*at], info.columns[*at].type);
      if (!v) return std::nullopt;
      return std::move(*v);
    };
    // 8-bit texts of the row: the code page the row declares, else the
    // store's, else Windows-1252.
    auto number = [&](std::optional<std::size_t> at) -> std::optional<std::int64_t> {
      if (auto v = value(at); v && v->type() == ltp::PropertyType::Integer32) return *v->get<std::int32_t>();
      return std::nullopt;
    };
    std::optional<std::uint32_t> codepage =
        codepage::declared_codepage(number(col.message_codepage), number(col.internet_cpid));
    if (!codepage) codepage = store_codepage;
    auto text = [&](std::optional<std::size_t> at) -> std::optional<std::string> {
      auto v = value(at);
      if (!v) return std::nullopt;
      return prop_value_into_text(std::move(*v), codepage);
    };
    MessageRow r;
    r.node_id = row.id;
    r.record_key = *record_key;
    if (auto s = text(col.subject)) {
      r.subject = clean_subject(std::move(*s));
    } else {
      r.subject = std::string(uicore::translate("(no subject)"));
      r.subject_missing = true;
    }
    if (auto v = value(col.delivery); v && v->type() == ltp::PropertyType::Time) r.received = *v->get<std::int64_t>();
    if (auto v = value(col.has_attach)) {
      r.has_attachment = v->type() == ltp::PropertyType::Boolean && *v->get<bool>();
    } else if (auto f = value(col.flags); f && f->type() == ltp::PropertyType::Integer32) {
      r.has_attachment = (*f->get<std::int32_t>() & 0x10) != 0;
    }
    std::string name;
    r.sent_representing_name = text(col.sent_repr_name).value_or(std::string());
    if (auto n = text(col.sender_name); n && !n->empty()) {
      name = std::move(*n);
    } else {
      name = r.sent_representing_name;
    }
    r.smtp_address = text(col.smtp_address);
    r.sender_email_address = text(col.sender_email).value_or(std::string());
    // The sender's address, in the one order every reader uses, from the
    // columns the table has.
    const auto address =
        mapi::sender_address([&](std::uint16_t id) { return text(ltp::find_column(info, id)); });
    r.sender = mapi::sender_with_address(name, address);
    r.display_to = text(col.display_to).value_or(std::string());
    r.subject_lower = lower_text(r.subject);
    out.push_back(std::move(r));
    ++taken;
  }
  b.next = i;
  return b;
}

namespace {

// A folder's rows, read a block of the table at a time: the table is never
// held whole, whatever the folder's size.
class PstRows final : public RowSource {
 public:
  PstRows(std::shared_ptr<messaging::PstStore> store, std::shared_ptr<ltp::PagedTable> table)
      : store_(std::move(store)), table_(std::move(table)) {}
  std::uint64_t total_rows() override { return table_->row_count(); }
  bool has_delivery_time_column() override {
    return ltp::find_column(table_->info(), prop::kMessageDeliveryTime).has_value();
  }
  RowBatch read_rows(std::uint64_t start, std::optional<std::uint64_t> limit,
                     std::vector<MessageRow>& out) override {
    return read_folder_rows(*store_, *table_, start, limit, out);
  }
  std::vector<std::uint32_t> readable_row_ids(std::uint64_t& unreadable) override {
    std::vector<std::uint32_t> ids;
    unreadable = readable_row_ids_from(0, table_->row_count(), ids).unreadable;
    return ids;
  }
  RowBatch readable_row_ids_from(std::uint64_t start, std::uint64_t limit, std::vector<std::uint32_t>& ids) override {
    // The same test read_folder_rows applies to a row, without its texts.
    return ids_from(start, limit, ids, true);
  }
  RowBatch row_ids_from(std::uint64_t start, std::uint64_t limit, std::vector<std::uint32_t>& ids) override {
    return ids_from(start, limit, ids, false);
  }

 private:
  RowBatch ids_from(std::uint64_t start, std::uint64_t limit, std::vector<std::uint32_t>& ids, bool cells_read) {
    RowBatch b;
    const bool keyed = messaging::store_entry_key(*store_).has_value();
    std::uint64_t taken = 0;
    std::uint64_t i = start;
    for (; i < table_->row_count() && taken < limit; ++i) {
      auto held = table_->row(i);
      if (keyed && held && (!cells_read || ltp::read_row_values(held->row, table_->info()))) {
        ids.push_back(held->row.id);
        ++taken;
      } else {
        ++b.unreadable;
      }
    }
    b.next = i;
    return b;
  }

  std::shared_ptr<messaging::PstStore> store_;
  std::shared_ptr<ltp::PagedTable> table_;
};

// The folder's contents as PstRows: no rows when it has no contents table,
// the reason when its table does not read.
ContentsAccess paged_contents(const std::shared_ptr<messaging::PstStore>& store, std::uint32_t folder_nid) {
  ContentsAccess a;
  auto table = messaging::open_paged_contents_table(*store, ndb::NodeId{folder_nid});
  if (!table)
    a.not_read = table.error().message();
  else if (*table)
    a.rows = std::make_shared<PstRows>(store, std::move(*table));
  return a;
}

class PstFolderHandle final : public FolderHandle {
 public:
  PstFolderHandle(std::shared_ptr<messaging::PstStore> store, std::shared_ptr<messaging::PstFolder> folder,
                  StoreOpener opener)
      : store_(std::move(store)), folder_(std::move(folder)), opener_(std::move(opener)) {}

  std::uint32_t node_id() const override { return folder_->folder_node_id().value; }
  std::optional<std::string> display_name() override {
    auto n = messaging::folder_display_name(folder_->folder_properties());
    if (!n) return std::nullopt;
    return std::move(*n);
  }
  Children subfolders() override {
    Children c;
    auto table = folder_->folder_hierarchy_table();
    if (!table) {
      if (const auto* e = folder_->folder_table_error(messaging::FolderTable::Hierarchy)) c.not_read = e->message();
      return c;
    }
    for (const auto& row : table->rows()) {
      auto id = messaging::make_store_entry_id(*store_, ndb::NodeId{row.id});
      if (!id) {
        ++c.unreadable;
        continue;
      }
      auto sub = store_->store_open_folder(*id);
      if (!sub) {
        ++c.unreadable;
        continue;
      }
      c.folders.push_back(std::make_shared<PstFolderHandle>(store_, std::move(*sub), opener_));
    }
    return c;
  }
  ContentsAccess contents() override { return paged_contents(store_, node_id()); }
  WorkerRowsOpener worker_rows() override {
    if (!opener_) return {};
    // The worker opens the store again over its own handle and reads this
    // folder's table there; nothing of this thread's store is shared, and
    // nothing of the table is read on this thread.
    return [opener = opener_, nid = node_id()]() -> std::expected<std::shared_ptr<RowSource>, std::string> {
      auto opened = opener();
      if (!opened) return std::unexpected(opened.error().text);
      auto id = messaging::make_store_entry_id(*opened->store, ndb::NodeId{nid});
      if (!id) return std::unexpected(id.error().message());
      auto folder = opened->store->store_open_folder(*id);
      if (!folder) return std::unexpected(folder.error().message());
      ContentsAccess a = paged_contents(opened->store, nid);
      if (a.not_read) return std::unexpected(std::move(*a.not_read));
      return a.rows;  // null without a contents table: an empty folder
    };
  }
  std::optional<std::int64_t> content_count() override {
    auto n = messaging::folder_content_count(folder_->folder_properties());
    if (!n) return std::nullopt;
    return *n;
  }

 private:
  std::shared_ptr<messaging::PstStore> store_;
  std::shared_ptr<messaging::PstFolder> folder_;
  StoreOpener opener_;
};

}  // namespace

std::shared_ptr<FolderHandle> make_folder_handle(std::shared_ptr<messaging::PstStore> store,
                                                 std::shared_ptr<messaging::PstFolder> folder,
                                                 StoreOpener worker_opener) {
  return std::make_shared<PstFolderHandle>(std::move(store), std::move(folder), std::move(worker_opener));
}

namespace {

// Stands in for a root folder that was not read because the opening walk
// stepped over the node B-tree page holding it: its sub-folders are the
// folders of the walk whose parent was the root (what is left of the tree
// below it), and it says what was not read.
class UnreadRootHandle final : public FolderHandle {
 public:
  UnreadRootHandle(std::vector<std::shared_ptr<FolderHandle>> folders, std::size_t unreadable, std::string reason)
      : folders_(std::move(folders)), unreadable_(unreadable), reason_(std::move(reason)) {}
  std::uint32_t node_id() const override { return kRootFolderNodeId; }
  std::optional<std::string> display_name() override { return std::nullopt; }
  Children subfolders() override { return Children{folders_, unreadable_, reason_}; }
  ContentsAccess contents() override { return ContentsAccess{nullptr, reason_}; }
  std::optional<std::int64_t> content_count() override { return std::nullopt; }

 private:
  std::vector<std::shared_ptr<FolderHandle>> folders_;
  std::size_t unreadable_ = 0;
  std::string reason_;
};

bool is_folder_node(ndb::NodeId nid) { return nid.raw_type() == 0x02 || nid.raw_type() == 0x03; }

// A folder of the opening walk cut off from the tree: its parent folder
// would have been on a node B-tree page the walk stepped over.
struct CutOffFolder {
  ndb::NodeId nid;
  ndb::NodeId parent;
  const ndb::SkippedBTreePage* page = nullptr;  // the page that held the parent
};

// Every such folder, in walk order (first entry of a node id only); none
// when the walk skipped no page.
std::vector<CutOffFolder> cut_off_folders(const ndb::PstFile& file) {
  std::vector<CutOffFolder> out;
  const auto* walk = file.opening_walk();
  if (!walk || walk->nodes_skipped.empty()) return out;
  std::unordered_set<std::uint32_t> present;
  for (const auto& n : walk->nodes)
    if (is_folder_node(n.nid)) present.insert(n.nid.value);
  std::unordered_set<std::uint32_t> taken;
  for (const auto& n : walk->nodes) {
    if (!is_folder_node(n.nid) || !n.parent || !taken.insert(n.nid.value).second) continue;
    if (*n.parent == n.nid || present.contains(n.parent->value)) continue;
    if (const auto* page = file.skipped_node_page(*n.parent)) out.push_back({n.nid, *n.parent, page});
  }
  return out;
}

std::string parent_not_read_text(const CutOffFolder& f) {
  return fmt::format("its parent folder (0x{:X}) was not read: {}", f.parent.value, f.page->warning);
}

// The folder of a cut-off entry, opened; null when it does not open.
std::shared_ptr<FolderHandle> open_cut_off(const std::shared_ptr<messaging::PstStore>& store, const CutOffFolder& f,
                                           const StoreOpener& worker_opener) {
  auto id = messaging::make_store_entry_id(*store, f.nid);
  if (!id) return nullptr;
  auto folder = store->store_open_folder(*id);
  if (!folder || !*folder) return nullptr;
  return make_folder_handle(store, std::move(*folder), worker_opener);
}

// The stand-in root of a store whose root folder's page was stepped over:
// every folder cut off from the tree, when any of them opens.
std::optional<TopFolder> top_below_unread_root(const std::shared_ptr<messaging::PstStore>& store,
                                              const StoreOpener& worker_opener) {
  const ndb::PstFile& file = *store->file();
  const ndb::SkippedBTreePage* root_page = file.skipped_node_page(ndb::NodeId{kRootFolderNodeId});
  if (!root_page) return std::nullopt;
  std::vector<std::shared_ptr<FolderHandle>> folders;
  std::size_t unreadable = 0;
  for (const CutOffFolder& f : cut_off_folders(file)) {
    if (auto h = open_cut_off(store, f, worker_opener))
      folders.push_back(std::move(h));
    else
      ++unreadable;
  }
  if (folders.empty()) return std::nullopt;
  std::string reason = fmt::format("the root folder (0x{:X}) was not read: {}", kRootFolderNodeId, root_page->warning);
  return TopFolder{std::make_shared<UnreadRootHandle>(std::move(folders), unreadable, std::move(reason)), true};
}

// Marks every cut-off folder of the tree with the parent that was not
// read, and lists after the tree each one it did not reach (at the top
// level, with its sub-folders below it).
void list_cut_off_folders(const std::shared_ptr<messaging::PstStore>& store, const StoreOpener& worker_opener,
                          std::vector<FolderEntry>& folders) {
  const std::vector<CutOffFolder> cut_off = cut_off_folders(*store->file());
  if (cut_off.empty()) return;
  auto mark = [](FolderEntry& e, const CutOffFolder& f) {
    e.not_read = e.not_read ? parent_not_read_text(f) + "; " + *e.not_read : parent_not_read_text(f);
  };
  std::unordered_map<std::uint32_t, const CutOffFolder*> by_nid;
  for (const auto& f : cut_off) by_nid.emplace(f.nid.value, &f);
  std::unordered_set<std::uint32_t> listed;
  for (auto& e : folders) {
    listed.insert(e.node_id);
    if (auto it = by_nid.find(e.node_id); it != by_nid.end() && !e.first_listing) mark(e, *it->second);
  }
  for (const CutOffFolder& f : cut_off) {
    if (listed.contains(f.nid.value)) continue;
    auto h = open_cut_off(store, f, worker_opener);
    if (!h) continue;
    const std::size_t at = folders.size();
    walk_folder_tree(h, 1, folders);
    for (std::size_t i = at; i < folders.size(); ++i) listed.insert(folders[i].node_id);
    mark(folders[at], f);
  }
}

}  // namespace

std::expected<TopFolder, std::string> top_folder(const std::shared_ptr<messaging::PstStore>& store,
                                                StoreOpener worker_opener) {
  const auto& props = store->store_properties();
  if (auto id = messaging::ipm_sub_tree_entry_id(props)) {
    if (auto folder = store->store_open_folder(*id))
      return TopFolder{make_folder_handle(store, std::move(*folder), worker_opener), false};
  }
  // No top folder named, or the one named does not open: the walk starts at
  // the root folder, so nothing below it is hidden.
  auto root_id = messaging::make_store_entry_id(*store, ndb::NodeId{kRootFolderNodeId});
  if (!root_id) return std::unexpected(root_id.error().message());
  auto root = store->store_open_folder(*root_id);
  if (!root) {
    // The root's page of the node B-tree was stepped over: what is left of
    // the tree below it, when any of it opens.
    if (auto below = top_below_unread_root(store, worker_opener)) return std::move(*below);
    return std::unexpected(root.error().message());
  }
  return TopFolder{make_folder_handle(store, std::move(*root), std::move(worker_opener)), true};
}

StoreTree read_store_tree(const OpenedStore& store, StoreOpener worker_opener) {
  StoreTree t;
  auto name = messaging::store_display_name(store.store->store_properties());
  t.label = name ? *name : std::string();
  auto top = top_folder(store.store, worker_opener);
  if (!top) {
    t.top_error = top.error();
    return t;
  }
  t.top = top->folder;
  t.from_root = top->from_root;
  t.top_not_read = walk_folder_tree(top->folder, start_depth_for_root(*top->folder), t.folders);
  list_cut_off_folders(store.store, worker_opener, t.folders);
  return t;
}

RootOpener pst_root_opener(std::filesystem::path path) {
  return [path = std::move(path)]() -> std::expected<std::shared_ptr<FolderHandle>, std::string> {
    auto opened = open_pst_store(path);
    if (!opened) return std::unexpected(opened.error().text);
    auto top = top_folder(opened->store);
    if (!top) return std::unexpected(top.error());
    return top->folder;
  };
}

messaging::EntryId row_entry_id(const MessageRow& row) {
  messaging::EntryId id;
  id.record_key = row.record_key;
  id.node_id = messaging::NodeId{row.node_id};
  return id;
}

}  // namespace halvoren::browser
