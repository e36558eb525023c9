/*
 * Puts two families of evidence behind the EvidenceSource interface: PST/OST stores, and loose
 * listings (folders, OLM archives, single messages) that were listed beforehand. In both, a
 * folder's position in folders() is the index rows() takes, and a row's id is what the message and
 * attachment methods take back: a node id in a store, a position in the listing otherwise. Store
 * tables are read in batches as asked for, while a loose message is parsed again at each open
 * unless it is the single message. The root folder walk and the OLM index are built on first use
 * and kept.
 */
#include "src/evidence/context/sources.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/evidence/context/message_summary_fields.hpp"

#include <unistd.h>

#include <map>

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "pst/messaging/named_property_map.hpp"
#include "src/attachments/attachment_name.hpp"
#include "pst/messaging/store.hpp"
#include "src/evidence/model/folder_tree.hpp"
#include "src/evidence/message/pst_source.hpp"
#include "src/loose/email_list.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/olm.hpp"
#include "src/loose/open_loose.hpp"

namespace halvoren::evidence {
namespace {

EvidenceError reader_failed(std::string text) {
  return evidence_error(EvidenceErrorKind::ReaderFailed, {{"text", std::move(text)}});
}

// ---- PST / OST --------------------------------------------------------

class StoreRows final : public SourceRows {
 public:
  explicit StoreRows(browser::ContentsAccess access) : access_(std::move(access)) {}
  SourceRowBatch next(std::size_t max_rows) override {
    SourceRowBatch b;
    // This check has to come before the read: once it returns false, access_.rows is known to be
    // present and next_ to lie inside the table.
    if (finished(b)) return b;
    std::vector<browser::MessageRow> rows;
    const browser::RowBatch read = access_.rows->read_rows(next_, max_rows, rows);
    b.rows.reserve(rows.size());
    for (auto& r : rows)
      b.rows.push_back(SourceRow{r.node_id, std::move(r.subject), std::move(r.sender), std::move(r.display_to),
                                 r.received, r.has_attachment, r.subject_missing,
                                 std::move(r.sent_representing_name), std::move(r.smtp_address),
                                 std::move(r.sender_email_address)});
    moved_on(b, read);
    return b;
  }
  // Gives rows holding the node id alone, with the other fields at their defaults. It moves the
  // same next_ as next(), so calls to the two can be mixed and each goes on where the last one
  // stopped.
  SourceRowBatch next_ids(std::size_t max_rows) override {
    SourceRowBatch b;
    if (finished(b)) return b;
    std::vector<std::uint32_t> ids;
    const browser::RowBatch read = access_.rows->row_ids_from(next_, max_rows, ids);
    b.rows.reserve(ids.size());
    for (std::uint32_t id : ids) b.rows.push_back(SourceRow{.id = id});
    moved_on(b, read);
    return b;
  }
  std::optional<std::uint64_t> table_rows() override {
    // No value means the count is not known or there is no table, which a caller can tell apart
    // from a table of zero rows.
    if (access_.not_read || !access_.rows) return std::nullopt;
    return access_.rows->total_rows();
  }
  std::optional<std::uint64_t> position() const override { return next_; }
  bool seek(std::uint64_t row) override {
    // The row is not checked against the table: a position at or past the end is accepted here,
    // and finished() then ends the walk with an empty batch.
    next_ = row;
    return true;
  }

 private:
  // A batch that ends the folder before any row: its contents not read,
  // no contents table, or every row given.
  bool finished(SourceRowBatch& b) {
    if (access_.not_read) {
      // The reason is taken out as it is reported, so one batch carries it and a later call does
      // not give it again.
      b.not_read = std::exchange(access_.not_read, std::nullopt);
      b.done = true;
      return true;
    }
    if (!access_.rows) {  // no contents table: no messages
      b.done = true;
      return true;
    }
    // Set for a batch that starts at row 0, and before the end check, so a table without rows
    // reports it too. A walk that starts further in after seek() is not told.
    if (next_ == 0) b.no_delivery_time_column = !access_.rows->has_delivery_time_column();
    if (next_ >= access_.rows->total_rows()) {
      b.done = true;
      return true;
    }
    return false;
  }
  // A batch that does not move on ends the folder, so a damaged table can
  // never hold a walk in place.
  void moved_on(SourceRowBatch& b, const browser::RowBatch& read) {
    b.unreadable = read.unreadable;
    // Both tests need the old next_, so it is replaced only afterwards. In a table of 250 rows
    // with next_ at 100, a read ending at 200 goes on, one ending at 250 is done, and one still at
    // 100 is done as well.
    b.done = read.next <= next_ || read.next >= access_.rows->total_rows();
    next_ = read.next;
  }

  browser::ContentsAccess access_;
  std::uint64_t next_ = 0;
};

// Used where a folder has nothing that can be walked, so callers get a row object instead of null;
// its first batch is empty and already done.
class DoneRows final : public SourceRows {
 public:
  SourceRowBatch next(std::size_t) override { return SourceRowBatch{.done = true}; }
};

class StoreSource final : public EvidenceSource {
 public:
  StoreSource(browser::OpenedStore store, browser::StoreTree tree, std::shared_ptr<const EvidenceFile> file)
      : store_(std::move(store)), file_(std::move(file)) {
    // With an empty StoreTree, as open_store_message_source passes, the top folder keeps its
    // default name and id, and both folder lists stay empty.
    if (tree.top) {
      top_.name = tree.top->display_name().value_or("");
      top_.id = tree.top->node_id();
    }
    top_.from_root = tree.from_root;
    top_.not_read = std::move(tree.top_not_read);
    entries_ = std::move(tree.folders);
    folders_.reserve(entries_.size());
    // folders_ is made one for one from entries_, so the same index is valid in both. Callers see
    // folders_, and rows() uses their index to reach the folder handle in entries_; adding to or
    // sorting one without the other would list the wrong folder's messages.
    for (const auto& e : entries_)
      folders_.push_back(SourceFolder{e.name, e.depth, e.node_id, e.not_read, e.first_listing});
  }
  SourceKind kind() const override { return SourceKind::PstStore; }
  const SourceTop& top_folder() const override { return top_; }
  const std::vector<SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<SourceRows> rows(std::size_t folder) override {
    // An entry may be listed without a folder handle. It gives no rows, and any reason for that is
    // in the not_read text copied into its SourceFolder.
    if (folder >= entries_.size() || !entries_[folder].folder) return std::make_unique<DoneRows>();
    return std::make_unique<StoreRows>(entries_[folder].folder->contents());
  }
  std::expected<reading_pane::MessageSource, EvidenceError> open_message(std::uint64_t id) override {
    auto m = pst_message(id);
    if (!m) return std::unexpected(m.error());
    return reading_pane::source_from_pst_message(*m);
  }
  std::expected<reading_pane::MessageSource, EvidenceError> open_message_listing(std::uint64_t id) override {
    auto m = pst_message(id);
    if (!m) return std::unexpected(m.error());
    // The attachments are listed from the attachment table's rows here, where open_message uses
    // the default listing.
    return reading_pane::source_from_pst_message(*m, reading_pane::AttachmentListing::TableRows);
  }
  std::expected<ltp::PropertyMap, EvidenceError> message_properties(std::uint64_t id) override {
    auto m = pst_message(id);
    if (!m) return std::unexpected(m.error());
    return (*m)->message_properties();
  }
  std::expected<MessageSummary, EvidenceError> message_summary(std::uint64_t id) override {
    // Asks for just the properties in summary_ids(). summary_of must not read a property missing
    // from that list, since it would look absent and come out as an empty text or a zero time.
    auto m = pst_message(id, summary_ids());
    if (!m) return std::unexpected(m.error());
    return summary_of((*m)->message_properties());
  }
  std::expected<std::vector<std::string>, EvidenceError> attachment_names(std::uint64_t id) override {
    // The attachment table's names; an attachment object is opened only
    // when its row holds no long name, never its data. The code pages are
    // read for the 8-bit names.
    auto m = pst_message(id, codepage_ids());
    if (!m) return std::unexpected(m.error());
    // A table that failed to read is an error here, so the caller does not take the empty list for
    // a message without attachments. message_row_fields chooses otherwise and leaves the names
    // empty.
    if (const auto* e = (*m)->message_attachment_table_error()) return std::unexpected(reader_failed(e->message()));
    std::vector<std::string> names;
    attachments::collect_attachment_names(*m, names);
    return names;
  }
  std::expected<MessageRowFields, EvidenceError> message_row_fields(std::uint64_t id) override {
    // The list is built once, on the first call, as the summary's ids with the message size added,
    // so that one open of the message serves both.
    static const std::vector<std::uint16_t> kIds = [] {
      std::vector<std::uint16_t> ids = summary_ids();
      ids.push_back(mapi::prop::kMessageSize);
      return ids;
    }();
    auto m = pst_message(id, kIds);
    if (!m) return std::unexpected(m.error());
    const ltp::PropertyMap& props = (*m)->message_properties();
    MessageRowFields out{summary_of(props), std::nullopt, {}};
    if (const ltp::PropertyValue* v = ltp::find_property(props, mapi::prop::kMessageSize)) {
      // The value's type and its stored form must both agree before it is used. A 32-bit size is
      // reinterpreted as unsigned, so a size of 2147483648, which is stored as a negative number,
      // comes out as 2147483648 and not as a huge 64-bit value.
      if (const auto* n = v->get<std::int32_t>(); n && v->type() == ltp::PropertyType::Integer32)
        out.size = static_cast<std::uint32_t>(*n);
      else if (const auto* w = v->get<std::int64_t>(); w && v->type() == ltp::PropertyType::Integer64)
        out.size = static_cast<std::uint64_t>(*w);
    }
    // A table that is not read leaves the row without names, as one
    // without attachments.
    attachments::collect_attachment_names(*m, out.attachment_names);
    return out;
  }
  std::expected<AttachmentTableSizes, EvidenceError> attachment_table_sizes(std::uint64_t id) override {
    // The message node with its flags only, and its attachment table's size
    // column; no attachment object is opened.
    auto m = pst_message(id, std::vector<std::uint16_t>{mapi::prop::kMessageFlags});
    if (!m) return std::unexpected(m.error());
    AttachmentTableSizes out;
    if (const ltp::PropertyValue* f = ltp::find_property((*m)->message_properties(), mapi::prop::kMessageFlags);
        f && f->type() == ltp::PropertyType::Integer32 && f->get<std::int32_t>())
      out.attach_flag = (*f->get<std::int32_t>() & 0x10) != 0;
    const auto table = (*m)->message_attachment_table();
    if (!table) {
      // No table and no error means the message simply has none: table stays false and not_read
      // stays empty. Only a failed read fills not_read.
      if (const auto* e = (*m)->message_attachment_table_error()) out.not_read = e->message();
      return out;
    }
    out.table = true;
    const auto column = ltp::find_column(table->info(), mapi::prop::kAttachSize);
    out.size_column = column.has_value();
    for (const auto& row : table->rows()) {
      // Every row of the table is reported, with no size when the column is absent, the cell is
      // empty or the value does not read, so the number of rows still tells how many attachments
      // the table lists.
      AttachmentTableSizes::Row r{row.id, std::nullopt};
      if (column) {
        auto cells = ltp::read_row_values(row, table->info());
        // The index found by find_column serves twice, for the cell in this row and for the
        // column's type, so both must come from the same table info. A row with fewer cells than
        // that is left without a size.
        if (cells && *column < cells->size() && (*cells)[*column]) {
          auto v = table->read_column(*(*cells)[*column], table->info().columns[*column].type);
          // A negative size is treated as no size, because the cast to unsigned would turn it into
          // an enormous number.
          if (v && v->type() == ltp::PropertyType::Integer32 && v->get<std::int32_t>() && *v->get<std::int32_t>() >= 0)
            r.size = static_cast<std::uint64_t>(*v->get<std::int32_t>());
        }
      }
      out.rows.push_back(r);
    }
    return out;
  }
  std::expected<AttachmentStream, EvidenceError> open_attachment(std::uint64_t message, std::size_t index) override {
    auto m = pst_message(message);
    if (!m) return std::unexpected(m.error());
    return attachment_stream(*m, index);
  }
  std::expected<AttachmentStream, EvidenceError> open_nested_attachment(std::uint64_t message,
                                                                      std::span<const std::size_t> path) override {
    // An empty path names no attachment, so the base class decides what to answer. It also keeps
    // path.size() - 1 and path.back() below from being used on an empty span.
    if (path.empty()) return EvidenceSource::open_nested_attachment(message, path);
    // Every index but the last leads through attached messages, and the last picks the attachment
    // in the innermost one. For the path {2, 0}, attachment 2 of the row's message is opened as a
    // message, and then its attachment 0 is streamed.
    auto m = attached_at(message, path.first(path.size() - 1));
    if (!m) return std::unexpected(m.error());
    return attachment_stream(*m, path.back());
  }
  std::expected<reading_pane::MessageSource, EvidenceError> open_nested_message_listing(
      std::uint64_t message, std::span<const std::size_t> path) override {
    if (path.empty()) return EvidenceSource::open_nested_message_listing(message, path);
    // Here the whole path is followed, since its last index is itself an attached message and not
    // a file inside one.
    auto m = attached_at(message, path);
    if (!m) return std::unexpected(m.error());
    // Listed from the attachment objects, their bytes not read.
    return reading_pane::source_from_pst_message(*m);
  }
  std::expected<reading_pane::MessageSource, EvidenceError> open_attached_message(std::uint64_t message,
                                                                                  std::size_t index) override {
    auto m = pst_message(message);
    if (!m) return std::unexpected(m.error());
    auto embedded = reading_pane::open_pst_attached_message(*m, index);
    if (!embedded) return std::unexpected(reader_failed(embedded.error().message()));
    // An attached message is handed over whole (its own attachments have
    // no stream of their own here): their bytes within the in-memory limits.
    reading_pane::MessageSource inner = reading_pane::source_from_pst_message(*embedded);
    reading_pane::read_pst_attachment_bytes(*embedded, inner);
    return inner;
  }
  const std::vector<SourceFolder>& folders_from(WalkFrom from) override {
    if (from == WalkFrom::Top) return folders_;
    list_root();
    // When the root could not be opened, the walk from the top folder is given in its place.
    // rows_from makes the same choice, and the two must keep agreeing because a folder index has
    // meaning only in the list it came from.
    return root_not_read_ ? folders_ : root_folders_;
  }
  std::unique_ptr<SourceRows> rows_from(WalkFrom from, std::size_t folder) override {
    if (from == WalkFrom::Top) return rows(folder);
    list_root();
    if (root_not_read_) return rows(folder);
    if (folder >= root_entries_.size() || !root_entries_[folder].folder) return std::make_unique<DoneRows>();
    return std::make_unique<StoreRows>(root_entries_[folder].folder->contents());
  }
  std::optional<std::string> root_not_read() override {
    // The root has to be listed first, otherwise an empty answer would mean only that nobody had
    // tried yet.
    list_root();
    return root_not_read_;
  }
  std::expected<modern_ost::ModernOstCounts, EvidenceError> node_counts() override {
    // A source made by open_store_message_source is given no file, so it answers with this error.
    if (!file_) return std::unexpected(reader_failed("the store's file is not held"));
    // The held file is opened again with the modern_ost reader on each call, apart from the open
    // store, and nothing of it is kept afterwards.
    auto ost = modern_ost::open_modern_ost(*file_);
    if (!ost) return std::unexpected(reader_failed(modern_ost::modern_ost_error_text(ost.error())));
    return modern_ost::modern_ost_counts(*ost);
  }
  std::expected<mapi::NamedPropertyNames, mapi::NamedPropertyNamesError> named_property_names() override {
    auto map = store_.store->store_named_property_map();
    // The flag in the error tells the two failures apart: true when the named property map itself
    // did not open, false when it opened but its entries did not read.
    if (!map) return std::unexpected(mapi::NamedPropertyNamesError{true, map.error().message()});
    auto records = messaging::read_name_id_entries((*map)->properties());
    if (!records) return std::unexpected(mapi::NamedPropertyNamesError{false, records.error().message()});
    mapi::NamedPropertyNames out;
    out.records.reserve(records->size());
    // The string stream: at a string name's offset, its byte length (32-bit
    // little-endian) and its UTF-16LE text.
    const ltp::PropertyValue* strings = ltp::find_property((*map)->properties(), 0x0004);
    const ltp::Bytes* stream = strings ? strings->get<ltp::Bytes>() : nullptr;
    auto string_name = [&](std::uint32_t offset) -> std::optional<std::string> {
      // The offset is compared with the size first, so the subtraction cannot wrap around. At
      // least four bytes must remain for the length; otherwise the record is kept without a name.
      if (!stream || offset > stream->size() || stream->size() - offset < 4) return std::nullopt;
      std::uint32_t len = 0;
      // Puts the length together from its lowest byte up: the bytes 08 00 00 00 give 8, which is
      // four UTF-16 units.
      for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>((*stream)[offset + i]) << (8 * i);
      // An odd length cannot be whole UTF-16 units, and the last test keeps the text inside the
      // stream. Since four bytes are known to remain, subtracting them cannot wrap.
      if (len % 2 != 0 || len > stream->size() - offset - 4) return std::nullopt;
      std::u16string units;
      for (std::uint32_t i = 0; i < len; i += 2)
        units.push_back(static_cast<char16_t>((*stream)[offset + 4 + i] | ((*stream)[offset + 5 + i] << 8)));
      return messaging::value_text(ltp::PropertyValue::unicode(std::move(units)), std::nullopt);
    };
    for (const auto& r : *records) {
      mapi::NamedPropertyRecord rec{r.is_string, r.property_lid, std::nullopt, r.prop_id};
      // A record points to its GUID in one of two ways: by index into the GUID stream, or by a
      // well-known set, 1 for PS_MAPI and 2 for PS_PUBLIC_STRINGS. For another kind, neither is
      // set.
      if (r.guid.kind == messaging::NameIdGuid::Kind::StreamGuid) rec.guid_index = r.guid.index;
      if (r.guid.kind == messaging::NameIdGuid::Kind::PsMapi) rec.well_known = 1;
      if (r.guid.kind == messaging::NameIdGuid::Kind::PsPublicStrings) rec.well_known = 2;
      // property_lid has two meanings: for a numeric name it is the number itself, for a string
      // name it is the offset of the text in the string stream.
      if (r.is_string) rec.name = string_name(r.property_lid);
      out.records.push_back(std::move(rec));
    }
    // An unreadable GUID stream counts as an empty one.
    if (auto guids = messaging::read_name_id_guids((*map)->properties())) {
      for (const auto& g : *guids) {
        mapi::StoredGuid b{};
        // Writes the GUID back in its stored byte order, with the first three parts little-endian
        // and the last eight bytes as they are. A data1 of 0x00020329 becomes 29 03 02 00.
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(g.data1 >> (8 * i));
        for (int i = 0; i < 2; ++i) b[4 + i] = static_cast<std::uint8_t>(g.data2 >> (8 * i));
        for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<std::uint8_t>(g.data3 >> (8 * i));
        for (int i = 0; i < 8; ++i) b[8 + i] = g.data4[i];
        out.guids.push_back(b);
      }
    }
    return out;
  }

 private:
  browser::OpenedStore store_;
  std::shared_ptr<const EvidenceFile> file_;  // what node_counts reads
  SourceTop top_;
  std::vector<browser::FolderEntry> entries_;
  std::vector<SourceFolder> folders_;
  // The walk from the root folder, listed when first asked for.
  bool root_listed_ = false;
  std::vector<browser::FolderEntry> root_entries_;
  std::vector<SourceFolder> root_folders_;
  std::optional<std::string> root_not_read_;

  // The properties a summary reads, with the code pages its 8-bit texts
  // are decoded in.
  static const std::vector<std::uint16_t>& codepage_ids() {
    // The ids a caller must load for 8-bit texts to be decoded in the message's declared code
    // page. summary_ids() repeats both of them for the same reason.
    static const std::vector<std::uint16_t> kIds = {mapi::prop::kMessageCodepage, mapi::prop::kInternetCodepage};
    return kIds;
  }
  static const std::vector<std::uint16_t>& summary_ids() {
    namespace mp = mapi::prop;
    static const std::vector<std::uint16_t> kIds = {mp::kSubject, mp::kSenderName, mp::kSentRepresentingName,
                                                    mp::kSenderEmailAddress, mp::kSenderSmtpAddress,
                                                    mp::kSentRepresentingEmailAddress, mp::kDisplayTo,
                                                    mp::kClientSubmitTime, mp::kMessageDeliveryTime,
                                                    mp::kMessageCodepage, mp::kInternetCodepage};
    return kIds;
  }
  static MessageSummary summary_of(const ltp::PropertyMap& props) {
    // Looked up once and used for each text below, so all the summary's 8-bit strings are decoded
    // alike.
    const auto cp = messaging::declared_codepage(props);
    auto text = [&](std::uint16_t p) {
      const ltp::PropertyValue* v = ltp::find_property(props, p);
      if (!v) return std::string();
      return messaging::value_text(*v, cp).value_or(std::string());
    };
    auto time = [&](std::uint16_t p) -> std::int64_t {
      const ltp::PropertyValue* v = ltp::find_property(props, p);
      // A missing property or one of another type gives 0, so 0 stands for "no time" in the
      // summary.
      if (!v || v->type() != ltp::PropertyType::Time) return 0;
      const auto* t = v->get<std::int64_t>();
      return t ? *t : 0;
    };
    MessageSummary s = message_summary_fields(text, time);
    s.subject = codepage::clean_subject(s.subject);
    return s;
  }

  std::expected<std::shared_ptr<messaging::PstMessage>, EvidenceError> pst_message(
      std::uint64_t id, const messaging::PropertyIds& ids = std::nullopt) {
    // Row ids are 64 bits wide in the interface but node ids have 32, so the id is narrowed; only
    // ids that this source gave out are meaningful here.
    auto entry = messaging::make_store_entry_id(*store_.store, ndb::NodeId{static_cast<std::uint32_t>(id)});
    if (!entry) return std::unexpected(reader_failed(entry.error().message()));
    // The optional id list limits which properties are loaded; with none given, no limit is
    // passed. Callers that pass one must not look for other properties in the result.
    auto m = store_.store->store_open_message(*entry, ids);
    if (!m) return std::unexpected(reader_failed(m.error().message()));
    return std::move(*m);
  }

  // The message attached along `path` below row `id` (none: the row's own).
  std::expected<std::shared_ptr<messaging::PstMessage>, EvidenceError> attached_at(std::uint64_t id,
                                                                                  std::span<const std::size_t> path) {
    auto m = pst_message(id);
    if (!m) return std::unexpected(m.error());
    std::shared_ptr<messaging::PstMessage> at = std::move(*m);
    for (const std::size_t index : path) {
      // Each step opens the attachment of the message reached so far, and the first failure ends
      // the descent. With an empty path the loop does not run and the row's own message is
      // returned.
      auto inner = reading_pane::open_pst_attached_message(at, index);
      if (!inner) return std::unexpected(reader_failed(inner.error().message()));
      at = std::move(*inner);
    }
    return at;
  }

  static std::expected<AttachmentStream, EvidenceError> attachment_stream(
      const std::shared_ptr<messaging::PstMessage>& message, std::size_t index) {
    auto a = reading_pane::open_pst_attachment_stream(message, index);
    if (!a) return std::unexpected(reader_failed(a.error().message()));
    // Name and type are moved out of the opened stream while size and the message flag are copied;
    // the last member, the block function, starts empty and is filled in below.
    AttachmentStream out{std::move(a->name), std::move(a->mime_type), a->declared_size, a->is_message, {}};
    out.method = a->method;
    out.link_target = std::move(a->link_target);
    // The lambda owns the reader's block function, so the stream can outlive this call. It changes
    // nothing but the error type, and a failure part way through is reported by the block that
    // hits it.
    out.next = [next = std::move(a->next)]() -> std::expected<std::vector<std::uint8_t>, EvidenceError> {
      auto block = next();
      if (!block) return std::unexpected(reader_failed(block.error().message()));
      return std::move(*block);
    };
    return out;
  }

  // The root folder (node 0x122) listed with its own rows (depth 0), then
  // every sub-tree below it; a folder met again is a repeated listing.
  void list_root() {
    if (root_listed_) return;
    // Set before the work is done, so a failure is remembered in root_not_read_ and not tried
    // again on each call.
    root_listed_ = true;
    auto id = messaging::make_store_entry_id(*store_.store, ndb::NodeId{browser::kRootFolderNodeId});
    if (!id) {
      root_not_read_ = id.error().message();
      return;
    }
    auto root = store_.store->store_open_folder(*id);
    if (!root) {
      root_not_read_ = root.error().message();
      return;
    }
    auto handle = browser::make_folder_handle(store_.store, std::move(*root));
    browser::walk_folder_tree(handle, 1, root_entries_);
    root_folders_.reserve(root_entries_.size());
    // As with the top walk, root_folders_ follows root_entries_ one for one, so rows_from can use
    // the index of the one in the other.
    for (const auto& e : root_entries_)
      root_folders_.push_back(SourceFolder{e.name, e.depth, e.node_id, e.not_read, e.first_listing});
  }
};

// ---- loose folders, OLM archives, single messages ------------------------

class LooseRows final : public SourceRows {
 public:
  LooseRows(std::shared_ptr<const LooseListing> listing, std::vector<std::size_t> members)
      : listing_(std::move(listing)), members_(std::move(members)) {}
  SourceRowBatch next(std::size_t max_rows) override {
    SourceRowBatch b;
    // Unreadable members are counted but take no place in the batch, so one call may pass more
    // members than max_rows. With members {4, 7, 9}, max_rows 2 and an error on 7, the batch holds
    // rows 4 and 9, unreadable is 1 and done is true.
    while (at_ < members_.size() && b.rows.size() < max_rows) {
      const std::size_t k = members_[at_++];
      const ListedMessage& m = listing_->messages[k];
      if (m.error) {
        ++b.unreadable;
        continue;
      }
      b.rows.push_back(m.row);
      // listed_message leaves the row id at 0. The position in the listing is put in here, and it
      // is what parsed() later takes as the message id.
      b.rows.back().id = k;
      b.rows.back().rel_path = m.rel_path;
    }
    b.done = at_ >= members_.size();
    return b;
  }

 private:
  std::shared_ptr<const LooseListing> listing_;
  std::vector<std::size_t> members_;
  std::size_t at_ = 0;
};

// The folder part of a relative path ("" at the top).
std::string folder_of(const std::string& rel_path) {
  // "a/b/c.eml" gives "a/b", and "c.eml" gives the empty string, which is the top folder's key in
  // the constructor's index.
  const auto slash = rel_path.rfind('/');
  return slash == std::string::npos ? std::string() : rel_path.substr(0, slash);
}

class LooseSource final : public EvidenceSource {
 public:
  explicit LooseSource(std::shared_ptr<const LooseListing> listing) : listing_(std::move(listing)) {
    const LooseListing& l = *listing_;
    top_.name = loose::path_text(l.root.filename());
    // The top folder first, then every folder of the entries' relative paths
    // (with their ancestors) in byte order, one level below it.
    folders_.push_back(SourceFolder{top_.name, 0, 0, std::nullopt, std::nullopt});
    // Maps a relative folder path to its position in folders_. The empty path is the top folder at
    // 0, so files lying directly in the root are found like any others.
    std::map<std::string, std::size_t> index{{"", 0}};
    // A single message has no folders below the top, so its relative path is not split and the
    // message is placed in the top folder further down.
    if (l.kind != SourceKind::SingleMessage) {
      std::vector<loose::EmailRow> rows;
      rows.reserve(l.messages.size());
      for (const auto& m : l.messages) rows.push_back(loose::EmailRow{.rel_path = m.rel_path});
      for (const auto& f : loose::build_email_folder_rows(rows)) {
        // The position is recorded before the folder is added, so it equals the index the new
        // entry gets; the same number serves as the folder's id. Depth is raised by one because
        // the top folder takes depth 0.
        index[f.path] = folders_.size();
        folders_.push_back(SourceFolder{f.name, f.depth + 1, folders_.size(), std::nullopt, std::nullopt});
      }
    }
    // One member list per folder, in step with folders_; rows() relies on the two having the same
    // length.
    members_.resize(folders_.size());
    for (std::size_t k = 0; k < l.messages.size(); ++k) {
      auto it = index.find(l.kind == SourceKind::SingleMessage ? std::string() : folder_of(l.messages[k].rel_path));
      // A message whose folder is not in the index goes to the top folder, so no listed message is
      // left out of the walk.
      members_[it == index.end() ? 0 : it->second].push_back(k);
    }
    // What the listing could not look into marks its folder (or, when that
    // folder is not listed, the top folder).
    for (const auto& n : l.not_examined) {
      auto it = index.find(n.rel_path == "." ? std::string() : n.rel_path);
      // The path noted may be a file or an unlisted folder, so its parent is tried before falling
      // back to the top folder. A note on "a/x" marks "a" when "a/x" itself is not listed.
      if (it == index.end()) it = index.find(folder_of(n.rel_path));
      std::optional<std::string>& mark = folders_[it == index.end() ? 0 : it->second].not_read;
      const std::string note = n.rel_path + ": " + n.reason;
      // Several notes on one folder are joined with "; " in the order they were listed, so a later
      // one does not replace an earlier one.
      mark = mark ? *mark + "; " + note : note;
    }
  }
  SourceKind kind() const override { return listing_->kind; }
  const SourceTop& top_folder() const override { return top_; }
  const std::vector<SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<SourceRows> rows(std::size_t folder) override {
    if (folder >= members_.size()) return std::make_unique<DoneRows>();
    return std::make_unique<LooseRows>(listing_, members_[folder]);
  }
  std::expected<MessageSummary, EvidenceError> message_summary(std::uint64_t id) override {
    auto m = parsed(id);
    if (!m) return std::unexpected(m.error());
    MessageSummary s;
    s.subject = m->subject;
    s.sender_name = m->from_name;
    s.sender_email = m->from_address;
    s.submit_time = m->sent_time;
    // Without a received time, the message's general date takes its place, so the delivery time is
    // filled whenever either is known.
    s.delivery_time = m->received_time ? m->received_time : m->date;
    for (const auto& a : m->to) {
      // A recipient with neither name nor address is left out, so it does not become an empty
      // person entry.
      if (!a.name.empty() || !a.address.empty()) s.to_persons.push_back(person_entry(a.name, a.address));
    }
    return s;
  }
  std::expected<std::vector<std::string>, EvidenceError> attachment_names(std::uint64_t id) override {
    auto m = parsed(id);
    if (!m) return std::unexpected(m.error());
    std::vector<std::string> names;
    for (const auto& a : m->attachments) names.push_back(a.name);
    return names;
  }
  std::expected<loose::ParsedEmail, EvidenceError> loose_message(std::uint64_t id) override { return parsed(id); }
  std::expected<reading_pane::MessageSource, EvidenceError> open_message(std::uint64_t id) override {
    auto m = parsed(id);
    if (!m) return std::unexpected(m.error());
    return reading_pane::source_from_parsed_email(*m);
  }
  std::expected<AttachmentStream, EvidenceError> open_attachment(std::uint64_t message, std::size_t index) override {
    auto m = parsed(message);
    if (!m) return std::unexpected(m.error());
    // The parsed message is a local copy made for this call, so the helper may move the
    // attachment's bytes out of it without touching the listing.
    return attachment_stream(*m, index);
  }
  std::expected<reading_pane::MessageSource, EvidenceError> open_attached_message(std::uint64_t message,
                                                                                  std::size_t index) override {
    auto m = parsed(message);
    if (!m) return std::unexpected(m.error());
    auto inner = attached(*m, index);
    if (!inner) return std::unexpected(inner.error());
    return reading_pane::source_from_parsed_email(*inner);
  }
  std::expected<AttachmentStream, EvidenceError> open_nested_attachment(std::uint64_t message,
                                                                      std::span<const std::size_t> path) override {
    if (path.empty()) return EvidenceSource::open_nested_attachment(message, path);
    // The path is split as for a store: all but the last index lead to the message that holds the
    // attachment, the last one names the attachment.
    auto m = attached_at(message, path.first(path.size() - 1));
    if (!m) return std::unexpected(m.error());
    return attachment_stream(*m, path.back());
  }
  std::expected<reading_pane::MessageSource, EvidenceError> open_nested_message_listing(
      std::uint64_t message, std::span<const std::size_t> path) override {
    if (path.empty()) return EvidenceSource::open_nested_message_listing(message, path);
    auto m = attached_at(message, path);
    if (!m) return std::unexpected(m.error());
    return reading_pane::source_from_parsed_email(*m);
  }
  std::expected<std::vector<SourceCalendarMember>, EvidenceError> calendar_members() override {
    // Other loose kinds have no calendar members, which is an empty list and not an error.
    if (listing_->kind != SourceKind::OlmArchive) return std::vector<SourceCalendarMember>{};
    auto index = olm_index();
    if (!index) return std::unexpected(index.error());
    std::vector<SourceCalendarMember> out;
    for (const auto& c : (*index)->calendars) out.push_back({c.account, c.folder, c.member});
    return out;
  }
  std::expected<std::string, EvidenceError> calendar_member_text(const std::string& member) override {
    auto index = olm_index();
    if (!index) return std::unexpected(index.error());
    // The index may have been kept from an earlier call, so the path is checked again before each
    // member is read. The descriptor is closed at once because only the outcome of the check is
    // needed; the text is read through the index.
    auto fd = listing_->file->reopen_checked();
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    auto text = loose::olm_read_member_text(**index, member);
    if (!text) return std::unexpected(reader_failed(text.error().display()));
    return std::move(*text);
  }

 private:
  // Attachment `index` of a parsed message, its bytes handed out in blocks
  // (the reader holds them already).
  static std::expected<AttachmentStream, EvidenceError> attachment_stream(loose::ParsedEmail& m, std::size_t index) {
    if (index >= m.attachments.size())
      return std::unexpected(reader_failed("the message has no attachment " + std::to_string(index)));
    loose::LooseAttachment& a = m.attachments[index];
    AttachmentStream out{a.name, a.content_type, a.size, a.is_message, {}};
    // Missing bytes are an error for an ordinary attachment. An attached message may have been
    // parsed without its bytes being kept, so it is let through and gives an empty stream.
    if (!a.data && !a.is_message) return std::unexpected(reader_failed("the attachment's data could not be read"));
    // The bytes are moved, not copied, which is why the message is taken by non-const reference;
    // its attachment must not be read again afterwards.
    out.next = byte_blocks(a.data ? std::move(*a.data) : std::vector<std::uint8_t>());
    return out;
  }
  // The message attached as `index`: a .msg file's embedded message was
  // read with it; one kept as its bytes (message/rfc822) is parsed as the
  // message it is.
  static std::expected<loose::ParsedEmail, EvidenceError> attached(const loose::ParsedEmail& m, std::size_t index) {
    if (index >= m.attachments.size())
      return std::unexpected(reader_failed("the message has no attachment " + std::to_string(index)));
    const loose::LooseAttachment& a = m.attachments[index];
    if (!a.is_message) return std::unexpected(reader_failed("the attachment is not an attached message"));
    // An embedded message that is already parsed is returned as a copy, so the caller can change
    // it or descend further without affecting its parent.
    if (a.message) return *a.message;
    if (!a.data) return std::unexpected(reader_failed("the attached message's content was not read"));
    auto inner = loose::parse_eml_bytes(*a.data, std::nullopt);
    if (!inner) return std::unexpected(loose::loose_evidence_error(inner.error()));
    // The parser was given bytes and no file, so the size is set here from the length of those
    // bytes.
    inner->file_size = a.data->size();
    return std::move(*inner);
  }
  // The message attached along `path` below row `id` (none: the row's own).
  std::expected<loose::ParsedEmail, EvidenceError> attached_at(std::uint64_t id, std::span<const std::size_t> path) const {
    auto m = parsed(id);
    if (!m) return std::unexpected(m.error());
    for (const std::size_t index : path) {
      auto inner = attached(*m, index);
      if (!inner) return std::unexpected(inner.error());
      // The inner message is a separate copy, so it can replace the one that contained it. An
      // empty path skips the loop and returns the row's own message.
      m = std::move(*inner);
    }
    return m;
  }

  std::shared_ptr<const LooseListing> listing_;
  SourceTop top_;
  std::vector<SourceFolder> folders_;
  std::vector<std::vector<std::size_t>> members_;
  std::optional<loose::OlmArchiveIndex> olm_;  // the archive's index, read when first asked for

  // The OLM archive opened through a duplicate of the evidence's
  // descriptor, after the path was checked against the first open.
  std::expected<const loose::OlmArchiveIndex*, EvidenceError> olm_index() {
    // The pointer returned refers to the member olm_, so it is valid as long as this source lives;
    // olm_ is filled once and not replaced after that.
    if (olm_) return &*olm_;
    if (!listing_->file) return std::unexpected(reader_failed("the archive's file is not held"));
    auto fd = listing_->file->reopen_checked();
    // The descriptor from the check is closed straight away, since the archive is opened through
    // the held file below. A failed check returns before anything is read, and olm_ stays empty so
    // the next call tries again.
    if (!fd) return std::unexpected(fd.error());
    ::close(*fd);
    auto index = loose::olm_open_archive(*listing_->file);
    if (!index) return std::unexpected(reader_failed(index.error().display()));
    olm_ = std::move(*index);
    return &*olm_;
  }

  std::expected<loose::ParsedEmail, EvidenceError> parsed(std::uint64_t id) const {
    const LooseListing& l = *listing_;
    // Row ids of a loose source are positions in the listing, so this one test covers every method
    // that goes through parsed().
    if (id >= l.messages.size()) return std::unexpected(reader_failed("no such message"));
    const ListedMessage& e = l.messages[id];
    // A single message was parsed from the bytes read when it was opened:
    // that record is the message, nothing is read again.
    if (l.single) return *l.single;
    // An entry that failed when it was listed gives the same error again, without another attempt
    // to read it. For a single message this is not reached, as its record was returned above.
    if (e.error) return std::unexpected(loose::loose_evidence_error(*e.error));
    // An archive member is read again only from the archive that was opened
    // (through a duplicate of its descriptor), and only while its path still
    // names it.
    if (l.file) {
      auto fd = l.file->reopen_checked();
      if (!fd) return std::unexpected(fd.error());
      ::close(*fd);
    }
    // A salvaged message is read from where the salvage found it, as the
    // listing read it.
    auto m = e.salvaged ? (l.file ? loose::open_salvaged_olm_message(*l.file, *e.salvaged)
                                  : loose::open_salvaged_olm_message(e.path, *e.salvaged))
             : l.file   ? loose::open_olm_member(*l.file, e.olm_member)
                        : loose::open_loose_message(e.path, e.kind, e.olm_member);
    // Which reader was used depends on two things: whether the entry was salvaged, and whether the
    // listing holds an open archive file. Without a held file, the message is read by its path.
    // Failures of all of them are turned into evidence errors here.
    if (!m) return std::unexpected(loose::loose_evidence_error(m.error()));
    return std::move(*m);
  }
};

}  // namespace

ListedMessage listed_message(const loose::EmailEntry& entry) {
  const loose::ParsedEmail& m = entry.parsed;
  // The row's id is left at 0 because the position in the listing is not known here; LooseRows
  // fills it in. An empty subject is shown as "(no subject)", with the last field set to true so
  // that it can be told from a message really titled that way.
  return ListedMessage{entry.path,
                       entry.rel_path,
                       entry.kind,
                       entry.olm_member,
                       entry.salvaged,
                       entry.error,
                       SourceRow{0, m.subject.empty() ? std::string("(no subject)") : m.subject,
                                 loose::format_person(m.from_name, m.from_address), loose::format_people(m.to), m.date,
                                 !m.attachments.empty(), m.subject.empty()}};
}

std::expected<std::unique_ptr<EvidenceSource>, EvidenceError> open_store_file_source(const std::filesystem::path& path) {
  auto file = EvidenceFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::shared_ptr<const EvidenceFile> shared = *file;
  // The opener captures the shared file, so however often it is called it opens the store from
  // that same file and not by the path again. The source gets the file as well, for node_counts().
  return open_store_source([shared]() { return browser::open_pst_store(*shared); }, shared);
}

SourceOpener store_file_opener(std::filesystem::path path) {
  // Nothing is opened yet: each call of the returned opener opens the path anew and builds a
  // source of its own.
  return [path = std::move(path)] { return open_store_file_source(path); };
}

std::expected<std::unique_ptr<EvidenceSource>, EvidenceError> open_store_source(const browser::StoreOpener& opener,
                                                                               std::shared_ptr<const EvidenceFile> file) {
  auto opened = opener();
  if (!opened) return std::unexpected(reader_failed(opened.error().text));
  // The tree is read while the store is still held here, and both are then moved into the source.
  // The opener is passed along too, so it must be fit to be called more than once.
  browser::StoreTree tree = browser::read_store_tree(*opened, opener);
  // An error on the top folder stops the open, whereas top_not_read and the not_read of single
  // folders are carried into the source as notes.
  if (tree.top_error)
    return std::unexpected(evidence_error(EvidenceErrorKind::FolderEnumFailed, {{"reason", *tree.top_error}}));
  return std::make_unique<StoreSource>(std::move(*opened), std::move(tree), std::move(file));
}

std::expected<std::unique_ptr<EvidenceSource>, EvidenceError> open_store_message_source(
    const browser::StoreOpener& opener) {
  auto opened = opener();
  if (!opened) return std::unexpected(reader_failed(opened.error().text));
  // The folder tree is not read, which spares the walk when messages are opened by known ids.
  // folders() is empty, rows() gives finished row objects, and node_counts() reports that no file
  // is held.
  return std::make_unique<StoreSource>(std::move(*opened), browser::StoreTree{}, nullptr);
}

std::unique_ptr<EvidenceSource> make_loose_source(std::shared_ptr<const LooseListing> listing) {
  // The source and the row objects it hands out share the listing, so rows stay usable after the
  // source is gone.
  return std::make_unique<LooseSource>(std::move(listing));
}

}  // namespace halvoren::evidence
