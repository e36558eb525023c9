#pragma once
// The one way every feature reads the open evidence, whatever its kind
// (a PST or OST store of any layout, a folder of loose messages, an OLM
// archive, a single MSG or EML file): its top folder, its folders with their
// "not read" marks, the message rows of a folder in batches, a message as the
// reading pane's MessageSource with its attachments, and a walk of every
// message with progress, cancel and a count of what was not read.
//
// A source belongs to the thread that made it (store handles are not shared
// between threads). Workers get their own from the evidence context's
// `SourceOpener`, which reads through a handle of its own of the opened file,
// never the path again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/mapi/named_properties.hpp"
#include "lib/platform/job.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/loose/model.hpp"
#include "pst/ltp/property_value.hpp"
#include "src/evidence/message/message.hpp"

namespace halvoren::modern_ost {
struct ModernOstCounts;
}

namespace halvoren::evidence {

// NewerOst: a file of the newer 4 KB-page OST layout that only that
// layout's own reader opened (the store reader refused it); its sources
// come only from EvidenceContext::newer_ost_opener.
enum class SourceKind : std::uint8_t { PstStore, LooseFolder, OlmArchive, SingleMessage, NewerOst };

// Where every walk of the evidence starts (folder pane, index, search,
// marks, reports, recovery).
struct SourceTop {
  std::string name;  // the top folder's display name; a folder's, archive's or file's name
  std::uint64_t id = 0;  // a store's top folder node id; 0 for loose sources
  // The store names no usable top folder: it is shown from its root folder.
  bool from_root = false;
  // Why the top folder's own sub-folders were not read (English).
  std::optional<std::string> not_read;
};

struct SourceFolder {
  std::string name;
  std::size_t depth = 0;  // 0: listed directly below the top folder (or the top folder itself)
  std::uint64_t id = 0;   // a store's folder node id; for loose sources the folder's position
  // Why something of this folder was not read (its sub-folder table, some of
  // its rows, a folder of a loose tree that could not be looked into). The
  // folder is kept with this mark, never dropped.
  std::optional<std::string> not_read;
  // The folder is listed under more than one parent: its messages are those
  // of this earlier listing (walks count them once).
  std::optional<std::size_t> first_listing;
};

struct SourceRow {
  std::uint64_t id = 0;  // what open_message takes: a store's message node id, a loose entry's position
  std::string subject;   // "(no subject)" when it has none
  std::string sender;
  std::string display_to;
  std::int64_t received = 0;  // FILETIME, 0 when missing
  bool has_attachment = false;
  bool subject_missing = false;  // `subject` is the "(no subject)" placeholder
  // A store's sender columns as its contents table holds them (empty for
  // loose sources), for a reader that picks the sender address itself.
  std::string sent_representing_name;       // PidTagSentRepresentingName
  std::optional<std::string> smtp_address;  // PidTagSmtpAddress, when the column holds text
  std::string sender_email_address;         // PidTagSenderEmailAddress
  // A loose message's path below the opened folder ("sub/a.eml"; the file
  // or member name for an OLM archive or one message); empty for a store.
  std::string rel_path;
};

struct SourceRowBatch {
  std::vector<SourceRow> rows;
  std::uint64_t unreadable = 0;         // rows stepped over that could not be read
  std::optional<std::string> not_read;  // the folder's contents were not read at all (English)
  bool done = false;                    // no rows follow
  // A store's contents table without a delivery-time column (said with the
  // folder's first batch): its rows carry no received time.
  bool no_delivery_time_column = false;
};

// The rows of one folder, read batch by batch.
class SourceRows {
 public:
  virtual ~SourceRows() = default;
  virtual SourceRowBatch next(std::size_t max_rows) = 0;
  // The same rows with only their ids filled in, for a reader that opens
  // the few messages it wants: a store decodes none of the rows' cells (a
  // row whose cells do not read is given too: its message may open).
  // Loose sources give their whole rows.
  virtual SourceRowBatch next_ids(std::size_t max_rows) { return next(max_rows); }
  // For a reader that reads batches of one folder on several sources side
  // by side: the folder's table rows (none: this source cannot say), where
  // the next batch starts (a table row), and a move there (false: not
  // supported). A batch read after seek(r) is the one next() gives when
  // position() is r.
  virtual std::optional<std::uint64_t> table_rows() { return std::nullopt; }
  virtual std::optional<std::uint64_t> position() const { return std::nullopt; }
  virtual bool seek(std::uint64_t row) { return (void)row, false; }
};

// Where a walk starts: the top folder (the folder pane's tree), or a store's
// root folder (node 0x122) with its own messages and then every sub-tree
// below it (the IPM sub-tree, search and internal folders), each folder
// once. Loose sources have no root above their top folder.
enum class WalkFrom : std::uint8_t { Top, Root };

// The next block of an attachment's bytes; an empty block ends them (the
// shape of the PST writer's ByteSource, so an export can stream it).
using ByteBlocks = std::function<std::expected<std::vector<std::uint8_t>, EvidenceError>()>;

// Bytes held in memory already, handed out in blocks of at most 1 MiB.
ByteBlocks byte_blocks(std::vector<std::uint8_t> bytes);

// One attachment opened for streaming: no size cap, blocks read only when
// asked for.
struct AttachmentStream {
  std::string name;
  std::string mime_type;
  std::optional<std::uint64_t> declared_size;  // as the message states it
  // An attached message: open_attached_message reads it; `next` gives its
  // bytes where they are stored as bytes (an EML's message/rfc822 part),
  // else nothing.
  bool is_message = false;
  ByteBlocks next;
  // What a store records of how it holds the attachment (PR_ATTACH_METHOD;
  // none for loose messages and where it is not stored) and the target of a
  // linked one (empty when none is stored).
  std::optional<std::int32_t> method;
  std::string link_target;
};

struct SourceCalendarMember {
  std::string account;
  std::string folder;
  std::string member;
};

// The few fields of a message that a match by summary reads: its texts and
// times below, read without its body, its recipient table or its
// attachments (a store opens the message node with these properties only).
struct MessageSummary {
  std::string subject;  // as stored (a store's subject prefix marker removed)
  std::string sender_name;               // PidTagSenderName
  std::string sent_representing_name;    // PidTagSentRepresentingName
  std::string sender_email;              // PidTagSenderEmailAddress
  std::string sender_smtp;               // PidTagSenderSmtpAddress
  std::string sent_representing_email;   // PidTagSentRepresentingEmailAddress
  std::string display_to;                // PidTagDisplayTo
  std::int64_t submit_time = 0;          // FILETIME, 0 when missing
  std::int64_t delivery_time = 0;        // FILETIME, 0 when missing (a loose message: its date then)
  // A loose message's To persons, each "name <address>" (or whichever
  // exists); empty for a store, whose display_to holds them.
  std::vector<std::string> to_persons;
};

// What a list row of a message shows beside its summary: its stored size
// and its attachments' names, read with it in one narrow open (a store:
// the message node with these properties only and its attachment table;
// no body, no attachment's bytes).
struct MessageRowFields {
  MessageSummary summary;
  std::optional<std::uint64_t> size;  // PidTagMessageSize: a 32-bit (taken unsigned) or a 64-bit integer
  // mapi::attachment_name's names (see attachment_names); empty when the
  // message has no attachment table or it was not read.
  std::vector<std::string> attachment_names;
};

// A person as a summary lists it: "name <address>", or whichever exists.
std::string person_entry(const std::string& name, const std::string& address);

// A message's attachment table as a count reads it: each row's id and the
// size its size column (PidTagAttachSize) holds, nothing of the attachment
// objects read.
struct AttachmentTableSizes {
  struct Row {
    std::uint64_t id = 0;
    std::optional<std::uint64_t> size;  // none: the cell is missing, unreadable, not a 32-bit integer or negative
  };
  bool table = false;                   // the message has an attachment table that was read
  std::optional<std::string> not_read;  // it has one that could not be read (English)
  bool size_column = false;             // the table has the size column
  std::vector<Row> rows;                // in table order: open_attachment's index
  bool attach_flag = false;             // the message's flags claim attachments
};

class EvidenceSource;

// Attachment `index` of message `id` read whole through open_attachment,
// for a reader that needs the bytes in memory: none when they pass `cap`
// (reading stops there) or when an attached message has no bytes of its
// own to give.
std::expected<std::optional<std::vector<std::uint8_t>>, EvidenceError> read_attachment_bytes(
    EvidenceSource& source, std::uint64_t id, std::size_t index, std::uint64_t cap);
// The bytes of the attachments of `message` (opened as message `id`) that
// do not hold them yet, read through open_attachment, each up to 64 MiB
// and all together up to 256 MiB (larger ones keep their name and size
// without bytes). An attachment whose bytes do not read is marked not_read.
inline constexpr std::uint64_t kAttachmentBytesInMemory = 64ull << 20;
inline constexpr std::uint64_t kMessageAttachmentBytesInMemory = 256ull << 20;
void load_attachment_bytes(EvidenceSource& source, std::uint64_t id, reading_pane::MessageSource& message);

class EvidenceSource {
 public:
  virtual ~EvidenceSource() = default;
  virtual SourceKind kind() const = 0;
  virtual const SourceTop& top_folder() const = 0;
  // Pre-order, the order the folder pane lists them.
  virtual const std::vector<SourceFolder>& folders() const = 0;
  // The rows of folders()[folder]; an index outside the list gives one
  // done batch without rows.
  virtual std::unique_ptr<SourceRows> rows(std::size_t folder) = 0;
  // The message of a row, as the reading pane opens it. A store lists its
  // attachments (name, type, size, id, method) without reading their
  // bytes: a reader streams each through open_attachment, or takes them in
  // memory with load_attachment_bytes. Loose sources hold the bytes.
  virtual std::expected<reading_pane::MessageSource, EvidenceError> open_message(std::uint64_t id) = 0;
  // The message of a row with its attachments listed (name, size, id,
  // method) but their bytes not read, for a reader that streams each one
  // through open_attachment. Loose sources, which hold the bytes anyway,
  // answer with open_message.
  virtual std::expected<reading_pane::MessageSource, EvidenceError> open_message_listing(std::uint64_t id) {
    return open_message(id);
  }
  // A loose source's row as its reader parsed the message (the loose pane
  // draws this record); a store answers with an error.
  virtual std::expected<loose::ParsedEmail, EvidenceError> loose_message(std::uint64_t id);
  // The stored properties of a row's message (id, type and value as the
  // store holds them), for a store's messages; other sources answer with
  // an error.
  virtual std::expected<ltp::PropertyMap, EvidenceError> message_properties(std::uint64_t id);
  // The summary of a row's message (see MessageSummary): a store reads only
  // those properties of the message node; loose sources take them from the
  // message they read.
  virtual std::expected<MessageSummary, EvidenceError> message_summary(std::uint64_t id);
  // The names of a row's message's attachments (mapi::attachment_name: the
  // long file name, else the display name, else the short name), their
  // bytes not read.
  virtual std::expected<std::vector<std::string>, EvidenceError> attachment_names(std::uint64_t id);
  // The summary, size and attachment names of a row's message (see
  // MessageRowFields): a store reads them in one narrow open; other
  // sources give message_summary and attachment_names, without a size.
  virtual std::expected<MessageRowFields, EvidenceError> message_row_fields(std::uint64_t id);
  // The attachment table's rows and stored sizes of a row's message (see
  // AttachmentTableSizes). Loose sources list the attachments they read,
  // each with the length of its bytes.
  virtual std::expected<AttachmentTableSizes, EvidenceError> attachment_table_sizes(std::uint64_t id);
  // The code page its 8-bit texts are read with (none: Windows-1252).
  static std::optional<std::uint32_t> text_codepage(const ltp::PropertyMap& props);
  // The attachments of a row's message.
  std::expected<std::vector<reading_pane::SourceAttachment>, EvidenceError> attachments(std::uint64_t id);
  // Attachment `index` (its place in open_message's attachments) of a row's
  // message, streamed in blocks.
  virtual std::expected<AttachmentStream, EvidenceError> open_attachment(std::uint64_t message, std::size_t index) = 0;
  // The message attached as attachment `index`, as the reading pane opens it.
  virtual std::expected<reading_pane::MessageSource, EvidenceError> open_attached_message(std::uint64_t message,
                                                                                          std::size_t index) = 0;
  // An attachment of an attached message, found by its path: path {i} is
  // attachment i of the row's message (open_attachment), {i, j} attachment
  // j of the message attached as i, and so on down. Streamed in blocks
  // with no cap where the source reads one (a store, at any depth); the
  // base serves {i, j} from the bytes open_attached_message holds and
  // refuses deeper paths.
  virtual std::expected<AttachmentStream, EvidenceError> open_nested_attachment(std::uint64_t message,
                                                                              std::span<const std::size_t> path);
  // The attached message at `path` ({i}: the one attached as i), its
  // attachments listed and, in a store, their bytes not read: a reader
  // streams each through open_nested_attachment with the path extended.
  // The base answers {i} with open_attached_message and refuses deeper paths.
  virtual std::expected<reading_pane::MessageSource, EvidenceError> open_nested_message_listing(
      std::uint64_t message, std::span<const std::size_t> path);
  // The folders of a walk from `from`, pre-order (Top: folders()); rows
  // through rows_from with the same index.
  virtual const std::vector<SourceFolder>& folders_from(WalkFrom from) { return (void)from, folders(); }
  virtual std::unique_ptr<SourceRows> rows_from(WalkFrom from, std::size_t folder) { return (void)from, rows(folder); }
  // Why the root folder could not be walked (a store whose root does not
  // open is walked from its top folder instead).
  virtual std::optional<std::string> root_not_read() { return std::nullopt; }
  // An OLM archive's calendar members (account, folder under it, member
  // name), and one member's XML as text (invalid UTF-8 replaced), read only
  // while the path still names the archive that was opened. Other sources
  // have none.
  virtual std::expected<std::vector<SourceCalendarMember>, EvidenceError> calendar_members() {
    return std::vector<SourceCalendarMember>{};
  }
  virtual std::expected<std::string, EvidenceError> calendar_member_text(const std::string& member) {
    (void)member;
    return std::unexpected(evidence_error(EvidenceErrorKind::ReaderFailed, {{"text", "not an OLM archive"}}));
  }
  // The counts of every node of a 4 KB-page store as its file's node B-tree
  // lists them (the Diagnostics window), read through the source's own
  // handle of the file; other sources answer with an error.
  virtual std::expected<modern_ost::ModernOstCounts, EvidenceError> node_counts();
  // A store's named-property map (its NAMEID records and GUIDs), or why it
  // is not there; loose sources have none.
  virtual std::expected<mapi::NamedPropertyNames, mapi::NamedPropertyNamesError> named_property_names() {
    return std::unexpected(mapi::NamedPropertyNamesError{true, "the evidence is not a PST or OST store"});
  }
};

// Opens a source of the open evidence for the calling thread, over a handle
// of its own. Copyable and safe to call from any thread.
using SourceOpener = std::function<std::expected<std::unique_ptr<EvidenceSource>, EvidenceError>()>;

// Counters a walk updates while it runs (read from any thread).
struct WalkProgress {
  std::atomic<std::uint64_t> folders_total{0};
  std::atomic<std::uint64_t> folders_done{0};
  std::atomic<std::uint64_t> messages{0};
};

struct WalkSummary {
  std::uint64_t folders = 0;   // folders walked (a repeated listing once)
  std::uint64_t messages = 0;  // rows handed to the visitor
  // What was not read: folders with a "not read" mark, contents tables not
  // read and rows that could not be read, each counted once; in a walk that
  // opens each message, also the messages that did not open and each "not
  // read" mark of those that did.
  std::uint64_t not_read = 0;
  std::uint64_t messages_not_opened = 0;  // rows whose message did not open (in not_read)
  std::uint64_t message_marks = 0;        // marks of opened messages (in not_read)
  std::vector<std::string> notes;  // "{folder path}: {reason}" (English)
  // Folders (their index in the walk's list) whose contents were not read
  // at all.
  std::vector<std::size_t> contents_not_read;
  // Folders (their index in the walk's list) whose contents table has no
  // delivery-time column.
  std::vector<std::size_t> no_delivery_time_column;
  bool cancelled = false;
};

// The folder path of folders()[i]: the names from the top down, joined by "/".
std::string source_folder_path(const EvidenceSource& source, std::size_t folder);
// The same within any pre-order folder list (folders_from).
std::string folder_path_in(const std::vector<SourceFolder>& folders, std::size_t folder);

// Every message of every folder, in folder order and row order, `batch`
// rows at a time. The cancel flag is read before each folder and each batch;
// a cancelled walk says so and keeps what it counted.
using WalkVisitor = std::function<void(std::size_t folder, const SourceRow& row)>;
WalkSummary walk_messages(EvidenceSource& source, const WalkVisitor& visit, const platform::CancelFlag& cancel,
                          WalkProgress* progress = nullptr, std::size_t batch = 1500);
// The same from the top folder or from a store's root folder.
WalkSummary walk_messages(EvidenceSource& source, const WalkVisitor& visit, const platform::CancelFlag& cancel,
                          WalkFrom from, WalkProgress* progress = nullptr, std::size_t batch = 1500);

// The walk of the features that read every message (search, export,
// reports): each row's message is opened and handed over with its row; a
// message that does not open is counted in not_read with its reason
// ("{folder path}: {subject}: {error}") and not handed over, and each mark
// of a message that opened ("recipients not read: ...") is counted too.
using OpenedMessageVisitor =
    std::function<void(std::size_t folder, const SourceRow& row, const reading_pane::MessageSource& message)>;
WalkSummary walk_opened_messages(EvidenceSource& source, const OpenedMessageVisitor& visit,
                                 const platform::CancelFlag& cancel, WalkFrom from = WalkFrom::Top,
                                 WalkProgress* progress = nullptr, std::size_t batch = 1500);

}  // namespace halvoren::evidence
