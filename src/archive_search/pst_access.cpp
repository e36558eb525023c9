/*
 * Gives a search its access to a PST or OST store: an opener yields a store, a reader lists
 * folders and their rows, and messages are opened by node id. The reader remembers its folder
 * walk, and a listed folder carries its index into that walk, so its rows can come from the handle
 * already held. A message decodes its header texts when built, and reads its body and attachment
 * names on first use and keeps them. Open messages and hit previews share one body routine, which
 * tries plain text, then HTML, then RTF.
 */
#include "src/archive_search/pst_access.hpp"

#include <algorithm>

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/platform/utf.hpp"
#include "pst/ndb/pst_file.hpp"
#include "src/archive_search/message_tables.hpp"
#include "src/archive_search/text_fold.hpp"
#include "src/bodies/codepage.hpp"
#include "src/bodies/message_body.hpp"
#include "src/evidence/message/message.hpp"
#include "src/evidence/model/folder_tree.hpp"

namespace halvoren::archive_search {
namespace {

namespace msg = halvoren::messaging;

// The node id types of a message and of a folder-associated message.
constexpr std::uint32_t kNormalMessageType = 0x04, kAssociatedMessageType = 0x08;

using namespace mapi::prop;
constexpr std::uint16_t kSenderEmail = kSenderEmailAddress, kDeliveryTime = kMessageDeliveryTime,
                        kSenderSmtp = kSenderSmtpAddress;

// What a message is opened with first; the body is read only when a test
// asks for it.
const std::vector<std::uint16_t> kHeaderIds = {kSubject,     kSentRepresentingName, kSenderName,   kSenderEmail,
                                               kDisplayBcc,  kDisplayCc,            kDisplayTo,    kDeliveryTime,
                                               kInternetCodepage, kMessageCodepage, kSenderSmtp};
// The code page properties are repeated here because a message reopened with this list alone must
// still be able to decode its body.
const std::vector<std::uint16_t> kBodyIds = {kBody, kRtfCompressed, kHtml, kInternetCodepage, kMessageCodepage};
// Both at once, for a search that reads bodies: the message is opened once.
const std::vector<std::uint16_t> kHeaderAndBodyIds = [] {
  // Copies kHeaderIds while the program's globals are being initialised, so both source lists must
  // stay defined above this one. The two code page ids occur in both and are added once: 11 + 5 -
  // 2 = 14 ids.
  std::vector<std::uint16_t> ids = kHeaderIds;
  for (std::uint16_t id : kBodyIds)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}();

// A missing property and one that cannot be turned into text both give an empty string; text_if
// keeps them apart from a text that is really empty.
std::string text_of(const ltp::PropertyMap& props, std::uint16_t id, std::optional<std::uint32_t> cp) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v) return {};
  auto s = msg::value_text(*v, cp);
  return s ? std::move(*s) : std::string();
}

std::optional<std::string> text_if(const ltp::PropertyMap& props, std::uint16_t id, std::optional<std::uint32_t> cp) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v) return std::nullopt;
  return msg::value_text(*v, cp);
}

// Gives 0 for a missing property and for one that is not of the Time type. The type is tested
// first, so a plain 64-bit number is not taken for a time.
std::int64_t time_of(const ltp::PropertyMap& props, std::uint16_t id) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v || v->type() != ltp::PropertyType::Time) return 0;
  const auto* t = v->get<std::int64_t>();
  return t ? *t : 0;
}

// PidTagHtml as text, or its bytes in PidTagInternetCodepage (else UTF-8).
std::optional<std::string> html_of(const ltp::PropertyMap& p, std::optional<std::uint32_t> cp) {
  const ltp::PropertyValue* v = ltp::find_property(p, kHtml);
  if (!v) return std::nullopt;
  // Some messages hold the HTML as a string property, which value_text decodes with the message's
  // code page; only the binary form goes on to the code page lookup below.
  if (auto s = msg::value_text(*v, cp)) return s;
  const auto* b = v->get<ltp::Bytes>();
  if (!b) return std::nullopt;
  // 65001 is the UTF-8 code page; it stays in force when the property is missing or does not hold
  // a 32-bit integer.
  std::uint32_t hcp = 65001;
  if (const ltp::PropertyValue* c = ltp::find_property(p, kInternetCodepage))
    if (const auto* i = c->get<std::int32_t>()) hcp = static_cast<std::uint32_t>(*i);
  return bodies::decode_codepage_text(*b, hcp);
}

// Every control character (U+0000..U+001F, U+007F..U+009F) as a space.
std::string one_line(std::string_view text) {
  // Works on code points because U+0080..U+009F take two bytes each in UTF-8. Each control
  // character becomes its own space, so a CR LF pair leaves two spaces.
  std::u32string u = platform::utf8_to_utf32(text);
  for (char32_t& c : u)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
  return platform::utf32_to_utf8(u);
}

// One open message. The views it hands out point into its own strings, so they must not be used
// after the message is gone. The body may need a second open of the same message, which is why the
// store and the entry id are kept beside it.
class PstSearchMessage final : public SearchMessage {
 public:
  PstSearchMessage(std::shared_ptr<msg::PstStore> store, msg::EntryId id, std::shared_ptr<msg::PstMessage> m,
                   std::string folder, bool body_read)
      : store_(std::move(store)), id_(id), message_(std::move(m)), folder_(std::move(folder)),
        body_read_(body_read) {
    const auto& p = message_->message_properties();
    cp_ = msg::declared_codepage(p);
    subject_ = codepage::clean_subject(text_of(p, kSubject, cp_));
    sender_ = text_of(p, kSenderName, cp_);
    // The fallback depends on the property being absent, not on its text: a sender name that is
    // present but empty stays empty.
    if (!ltp::find_property(p, kSenderName)) sender_ = text_of(p, kSentRepresentingName, cp_);
    to_ = text_of(p, kDisplayTo, cp_);
    cc_ = text_of(p, kDisplayCc, cp_);
    received_ = time_of(p, kDeliveryTime);
  }
  std::string_view subject() override { return subject_; }
  std::string_view sender() override { return sender_; }
  std::string_view display_to() override { return to_; }
  std::int64_t received() override { return received_; }
  std::vector<std::string_view> people() override { return {sender_, to_, cc_}; }
  std::string_view body() override {
    // The body was loaded with the headers, so no second open is needed. The result is stored even
    // when it is empty, and later calls return it without decoding again.
    if (!body_ && body_read_) {
      body_ = search_body_text(message_->message_properties(), body_ascii_);
    } else if (!body_) {
      // Opened with headers only: the message is opened again with the body properties, and that
      // second handle is dropped once the text has been taken.
      auto with_body = store_->store_open_message(id_, kBodyIds);
      if (with_body) {
        body_ = search_body_text((*with_body)->message_properties(), body_ascii_);
      } else {
        // An empty body is stored so that the dereference below is valid and a failed open is not
        // tried again on each call; read_failure() then tells this case from a message with no
        // text.
        body_.emplace();
        failure_ = with_body.error().message();
      }
    }
    return *body_;
  }
  // False until body() has run, since the flag is only set while the body is being built.
  bool body_known_ascii() const override { return body_ && body_ascii_; }
  std::optional<std::string> read_failure() const override { return failure_; }
  // The tables are read when the message opens; one that did not read is
  // marked as the reading pane's source marks it.
  std::vector<std::string> not_read_marks() const override {
    // A null pointer means that the table has no error to report; with neither error there is
    // nothing to mark.
    const msg::IoError* recipients = message_->message_recipient_table_error();
    const msg::IoError* attachments = message_->message_attachment_table_error();
    if (!recipients && !attachments) return {};
    reading_pane::MessageSource marks;
    if (recipients) marks.recipients_not_read = recipients->message();
    if (attachments) marks.attachments_not_read = attachments->message();
    return reading_pane::not_read_notes(marks);
  }
  const std::vector<std::string>& attachment_names() override {
    // The optional separates "not collected yet" from "no attachments", so a message without any
    // is not searched for names again.
    if (!names_) {
      names_.emplace();
      collect_attachment_names(message_, *names_);
    }
    return *names_;
  }
  // Collects the texts that a query term on one field is tested against. Header fields come from
  // the copies decoded at construction, the others from the message's properties and tables, and
  // Body may open the message again through body().
  std::vector<std::string> query_texts(QueryField f) override {
    const auto& p = message_->message_properties();
    std::vector<std::string> t;
    // The types passed below are the MAPI recipient types: 1 is To, 2 is Cc and 3 is Bcc. They add
    // the recipient table's texts to the display line, which is a separate property.
    auto add_recipients = [&](std::int32_t type) {
      for (auto& s : collect_recipient_texts(*message_, type)) t.push_back(std::move(s));
    };
    switch (f) {
      case QueryField::Subject: t.push_back(subject_); break;
      case QueryField::From:
        t = {sender_, text_of(p, kSenderSmtp, cp_), text_of(p, kSenderEmail, cp_)};
        break;
      case QueryField::To:
        t.push_back(to_);
        add_recipients(1);
        break;
      case QueryField::Cc:
        t.push_back(cc_);
        add_recipients(2);
        break;
      case QueryField::Bcc:
        // An absent Bcc line adds no text at all, while To and Cc add their line even when it is
        // empty.
        if (auto b = text_if(p, kDisplayBcc, cp_)) t.push_back(std::move(*b));
        add_recipients(3);
        break;
      case QueryField::Body: t.emplace_back(body()); break;
      case QueryField::Attachment: t = attachment_names(); break;
      case QueryField::Folder: t.push_back(folder_); break;
      case QueryField::Date: t.push_back(filetime_to_ymd(received_)); break;
      case QueryField::Has: {
        // An attachment table that is not available gives "false", the same as a table with no
        // rows.
        const auto table = message_->message_attachment_table();
        t.push_back(table && !table->rows().empty() ? "true" : "false");
        break;
      }
      // Any names no single field, so it yields no texts here.
      case QueryField::Any: break;
    }
    return t;
  }

 private:
  std::shared_ptr<msg::PstStore> store_;
  msg::EntryId id_;
  std::shared_ptr<msg::PstMessage> message_;
  std::string folder_;
  std::optional<std::uint32_t> cp_;
  std::string subject_, sender_, to_, cc_;
  std::int64_t received_ = 0;
  bool body_read_ = false;  // the message was opened with its body properties
  // Unset until body() is first called; set but empty after a failed read.
  std::optional<std::string> body_;
  bool body_ascii_ = false;  // body_ is known to be all ASCII
  std::optional<std::string> failure_;
  std::optional<std::vector<std::string>> names_;
};

// Reads one opened store. folders() fills the walk that contents_of() draws on, and contents_of()
// empties it handle by handle, so calls change state even when they only seem to read.
class PstArchiveReader final : public ArchiveReader {
 public:
  explicit PstArchiveReader(browser::OpenedStore opened) : opened_(std::move(opened)) {}

  std::vector<SearchFolder> folders() override {
    std::vector<SearchFolder> out;
    auto top = browser::top_folder(opened_.store);
    if (!top) return out;
    // A new walk replaces the old one, so ordinals handed out earlier may now point at other
    // entries; contents_of() compares node ids for that reason.
    walked_.clear();
    browser::walk_folder_tree(top->folder, browser::start_depth_for_root(*top->folder), walked_);
    for (std::size_t i = 0; i < walked_.size(); ++i) {
      // A folder listed again under a second parent holds the same
      // messages: it is searched once, at its first listing.
      if (walked_[i].first_listing) continue;
      // The ordinal is the index in the whole walk, repeats included: if entry 2 is a repeat, the
      // folders returned have ordinals 0, 1, 3 and so on.
      out.push_back({walked_[i].name, i, walked_[i].node_id});
    }
    return out;
  }

  // The folder's contents table, or why it cannot be read (no rows: none).
  std::expected<std::shared_ptr<browser::RowSource>, std::string> contents_of(const SearchFolder& folder) {
    std::shared_ptr<browser::FolderHandle> handle;
    // The walk's handle is used only if the ordinal is in range, the entry is still the same
    // folder and its handle has not been taken. Otherwise, as on a second request for the same
    // folder, the folder is opened again by node id.
    if (folder.ordinal < walked_.size() && walked_[folder.ordinal].node_id == folder.node_id &&
        walked_[folder.ordinal].folder) {
      // Taken out of the walk: a folder's tables are freed once its rows are
      // listed, so a long walk does not hold every contents table at once.
      handle = std::move(walked_[folder.ordinal].folder);
    } else {
      auto id = msg::make_store_entry_id(*opened_.store, msg::NodeId{folder.node_id});
      if (!id) return std::unexpected(id.error().message());
      auto f = opened_.store->store_open_folder(*id);
      if (!f) return std::unexpected(f.error().message());
      handle = browser::make_folder_handle(opened_.store, std::move(*f));
    }
    browser::ContentsAccess access = handle->contents();
    if (access.not_read) return std::unexpected(*access.not_read);
    return access.rows;
  }

  // Passes the folder's rows to `take` in pieces, as node ids without texts. `take` returns false
  // to stop, and the result then counts the unreadable rows met so far. The rows themselves are
  // not put in the returned value.
  FolderRows folder_rows_in_pieces(const SearchFolder& folder, std::size_t piece_rows,
                                   const std::function<bool(const std::vector<IndexRow>&)>& take) override {
    FolderRows r;
    auto rows = contents_of(folder);
    if (!rows) {
      r.not_read = std::move(rows.error());
      return r;
    }
    if (!*rows) return r;
    std::vector<std::uint32_t> ids;
    std::vector<IndexRow> piece;
    const std::uint64_t total = (*rows)->total_rows();
    for (std::uint64_t at = 0; at < total;) {
      ids.clear();
      // At least one row is asked for, so a piece size of 0 still makes progress.
      const browser::RowBatch b = (*rows)->readable_row_ids_from(at, std::max<std::size_t>(piece_rows, 1), ids);
      r.unreadable += b.unreadable;
      piece.clear();
      for (std::uint32_t nid : ids) piece.push_back({nid, {}, {}, {}, 0});
      if (!piece.empty() && !take(piece)) break;
      // Ends the loop if the source did not move forward; otherwise the same position would be
      // asked for without end.
      if (b.next <= at) break;
      at = b.next;
    }
    return r;
  }

  FolderRows folder_rows(const SearchFolder& folder, bool with_texts) override {
    FolderRows r;
    auto contents = contents_of(folder);
    if (!contents) {
      r.not_read = std::move(contents.error());
      return r;
    }
    const std::shared_ptr<browser::RowSource> rows = std::move(*contents);
    if (!rows) return r;
    // Holds the table under a second name, because the vector called `rows` in the branch below
    // hides the pointer of that name.
    browser::ContentsAccess access;
    access.rows = rows;
    if (with_texts) {
      std::vector<browser::MessageRow> rows;
      r.unreadable = access.rows->read_rows(0, std::nullopt, rows).unreadable;
      for (auto& row : rows)
        r.rows.push_back({row.node_id, std::move(row.subject), std::move(row.sender), std::move(row.display_to),
                          row.received});
    } else {
      // Without texts only the node ids are listed, and the other columns stay empty or 0.
      for (std::uint32_t nid : access.rows->readable_row_ids(r.unreadable)) r.rows.push_back({nid, {}, {}, {}, 0});
    }
    return r;
  }

  std::expected<std::unique_ptr<SearchMessage>, std::string> open_message(std::uint32_t node_id,
                                                                          std::string_view folder) override {
    auto id = msg::make_store_entry_id(*opened_.store, msg::NodeId{node_id});
    if (!id) return std::unexpected(id.error().message());
    auto m = opened_.store->store_open_message(*id, bodies_at_open_ ? kHeaderAndBodyIds : kHeaderIds);
    if (!m) return std::unexpected(m.error().message());
    // The flag must match the property list chosen above. If it were true for a message opened
    // with headers only, body() would find no body property and report an empty text without a
    // failure.
    return std::make_unique<PstSearchMessage>(opened_.store, *id, std::move(*m), std::string(folder),
                                              bodies_at_open_);
  }

  // Affects only messages opened after this call; each message keeps the setting it was opened
  // with.
  void read_bodies_at_open(bool on) override { bodies_at_open_ = on; }

  std::vector<std::uint32_t> message_nodes() override {
    std::vector<std::uint32_t> out;
    const std::shared_ptr<ndb::PstFile>& file = opened_.store->file();
    if (!file) return out;
    auto take = [&out](const std::vector<ndb::NodeBTreeEntry>& nodes) {
      for (const auto& n : nodes) {
        // The low five bits of a node id are its type: 0x200024 gives 0x04, a message, and is
        // kept, while 0x8022 gives 0x02, a folder, and is passed over.
        const std::uint32_t type = n.nid.value & 0x1F;
        if (type == kNormalMessageType || type == kAssociatedMessageType) out.push_back(n.nid.value);
      }
    };
    // Uses the node walk kept from opening the file if there is one, and walks the tree only
    // otherwise. If that walk fails too, the list is empty.
    if (const auto* walk = file->opening_walk()) {
      take(walk->nodes);
    } else if (auto walk = file->walk_leaves()) {
      take(walk->nodes);
    }
    return out;
  }

  std::optional<HitPreview> preview(std::uint32_t node_id) override {
    auto id = msg::make_store_entry_id(*opened_.store, msg::NodeId{node_id});
    if (!id) return std::nullopt;
    // No property list is passed, unlike in open_message(), because the body properties are read
    // from this same handle further down.
    auto m = opened_.store->store_open_message(*id);
    if (!m) return std::nullopt;
    const auto& p = (*m)->message_properties();
    const auto cp = msg::declared_codepage(p);
    HitPreview h;
    h.node_id = node_id;
    h.subject = codepage::clean_subject(text_of(p, kSubject, cp));
    h.sender = text_of(p, kSenderName, cp);
    // Tests the text rather than the property, so a sender name that is present but empty also
    // falls back to the represented name.
    if (h.sender.empty()) h.sender = text_of(p, kSentRepresentingName, cp);
    h.to_line = text_of(p, kDisplayTo, cp);
    if (const std::string cc = text_of(p, kDisplayCc, cp); !cc.empty()) h.to_line += "; cc: " + cc;
    // The plain text is flattened for display on one line, while the HTML below is kept as
    // decoded, with its line breaks.
    h.body_text = one_line(search_body_text(p));
    if (auto html = html_of(p, cp)) h.html_body = std::move(*html);
    h.received = time_of(p, kDeliveryTime);
    return h;
  }

 private:
  browser::OpenedStore opened_;
  // Entries stay in place after their folder handle has been taken, so that ordinals keep their
  // meaning.
  std::vector<browser::FolderEntry> walked_;
  bool bodies_at_open_ = false;
};

// Holds no open store, only the means to open one: each open() runs the opener again and gives the
// new reader the result.
class PstAccess final : public ArchiveAccess {
 public:
  PstAccess(browser::StoreOpener opener, std::string label) : opener_(std::move(opener)), label_(std::move(label)) {}
  std::expected<std::unique_ptr<ArchiveReader>, std::string> open() const override {
    auto opened = opener_();
    if (!opened) return std::unexpected(opened.error().text);
    return std::make_unique<PstArchiveReader>(std::move(*opened));
  }
  std::string describe() const override { return label_; }

 private:
  browser::StoreOpener opener_;
  std::string label_;
};

}  // namespace

std::string search_body_text(const ltp::PropertyMap& p) {
  bool ascii = false;
  return search_body_text(p, ascii);
}

std::string search_body_text(const ltp::PropertyMap& p, bool& known_ascii) {
  known_ascii = false;
  const auto cp = msg::declared_codepage(p);
  // An empty plain-text body is no body: the HTML or RTF one is used.
  if (const ltp::PropertyValue* v = ltp::find_property(p, kBody)) {
    if (const auto* units = v->get<std::u16string>(); units && v->type() == ltp::PropertyType::Unicode) {
      // Converted once, straight into the text kept.
      bool ascii = false;
      std::string s = utf16_to_utf8_text(*units, ascii);
      // An empty conversion falls through to the HTML and RTF forms, with known_ascii still false.
      if (!s.empty()) {
        known_ascii = ascii;
        return s;
      }
    } else if (auto s = msg::value_text(*v, cp); s && !s->empty()) {
      return std::move(*s);
    }
  }
  if (auto html = html_of(p, cp)) return html_to_search_text(*html);
  if (const ltp::PropertyValue* v = ltp::find_property(p, kRtfCompressed)) {
    if (const auto* b = v->get<ltp::Bytes>()) {
      // The RTF decoder reads from a property table of its own kind, so the compressed bytes are
      // copied into one that holds nothing else.
      bodies::MessagePropertyTable t;
      t.set_bytes(bodies::prop::kRtfCompressed, *b);
      // RTF can carry an HTML body inside it; that HTML is preferred and goes through the same
      // conversion as an HTML property.
      if (auto rtf = bodies::rtf_body_text(t)) return rtf->html ? html_to_search_text(*rtf->html) : rtf->text;
    }
  }
  return {};
}

SharedAccess pst_archive_access(std::shared_ptr<const evidence::EvidenceFile> file, browser::StoreKind kind) {
  // Taken in a statement of its own, before `file` is moved into the opener below.
  std::string label = file->path().string();
  return std::make_shared<PstAccess>(browser::worker_store_opener(std::move(file), kind), std::move(label));
}

SharedAccess pst_archive_access_path(std::filesystem::path path) {
  // Copied before the lambda takes the path over; the lambda then opens the store by that path for
  // each new reader.
  std::string label = path.string();
  return std::make_shared<PstAccess>(
      [path = std::move(path)]() { return browser::open_pst_store(path); }, std::move(label));
}

}  // namespace halvoren::archive_search
