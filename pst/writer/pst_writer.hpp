#pragma once
// The PST writer: streams a new Unicode PST file to disk from folders and
// messages. It is made with its target path (or, for tests and fixture
// images, with a private scratch folder); each add_message checks its
// input, assigns node ids, encodes the message's nodes and writes their
// blocks to the unnamed output file at once, keeping only a few dozen bytes
// per message (its B-tree entries and where its contents-table row lies).
// Folder tables, B-trees, maps and header are written last.
//
//   PstWriter w(target);                       // or PstWriter w; for an image
//   auto inbox = w.add_folder({.display_name = "Inbox"});
//   MessageSpec m{.subject = "Hello", .body_text = "Hi"};
//   m.recipients.push_back({"Ann", "ann@example.com", 1});
//   w.add_message(*inbox, m);
//   commit_pst_file(std::move(w).take_writer_parts());   // image.hpp
//
// Errors are I/O errors with a fixed English message: InvalidInput for a
// wrong call, InvalidData for a limit of the format, Other for a failed
// write (naming the target). Nothing is truncated. Equal input gives a
// byte-identical file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pst/writer/encoders.hpp"
#include "pst/writer/image_file.hpp"

namespace halvoren::writer {

using FolderId = std::uint32_t;
inline constexpr FolderId kIpmSubtree = 0x8022;
inline constexpr std::uint64_t kDefaultTime = 133563456000000000ULL;  // 2024-03-31 08:00:00 UTC

struct FolderSpec {
  std::string display_name;
  std::optional<FolderId> parent;  // none: the IPM subtree
};

struct QueuedFolder {
  std::string display_name;
  std::uint32_t nid = 0;
  std::uint32_t parent = 0;
};

struct RecipientSpec {
  std::string display_name;
  std::string email_address;
  std::uint32_t recipient_type = 1;  // 1 To, 2 Cc, 3 Bcc
};

struct MessageSpec;

// The next chunk of an attachment's bytes; an empty chunk ends them.
using ByteSource = std::function<IoResult<Bytes>()>;

// One attachment, in one of three forms: `data` (the bytes in memory),
// `source` (bytes streamed in chunks, for attachments read from evidence)
// or `message` (an attached message, written as an embedded message with
// its own recipients and attachments). `source` wins over `data`, and
// `message` over both.
struct AttachmentSpec {
  std::string file_name;
  Bytes data;
  ByteSource source;
  std::shared_ptr<const MessageSpec> message;
};

// Attached messages nest at most this deep.
inline constexpr int kMaxEmbeddedDepth = 8;

// One message to write. Texts are UTF-8. This is the one input record of
// the writer; export code fills it from its own message model.
struct MessageSpec {
  std::string message_class;  // empty: "IPM.Note"
  std::string subject;
  std::string sender_name;
  std::string sender_email;
  std::string display_to;
  std::string display_cc;
  std::string body_text;
  std::vector<RecipientSpec> recipients;
  std::vector<AttachmentSpec> attachments;
  std::optional<Bytes> body_html;
  std::optional<std::string> transport_headers;
  std::uint64_t delivery_time = 0;      // 0: the default time
  std::uint64_t creation_time = 0;
  std::uint64_t modification_time = 0;
  std::uint32_t message_flags = 0;      // 0: 1 (read)
  std::uint32_t importance = 0;         // 0: 1 (normal)
};

struct RowMatrixData {
  Bytes bytes;
  std::uint64_t row_size{0};
};
struct HeapPagesData {
  std::vector<Bytes> pages;
};
// A data tree already written to the file (a streamed attachment).
struct StoredTree {
  std::uint64_t bid = 0;
  std::uint64_t size = 0;
};
using SubNodeData = std::variant<Bytes, HeapPagesData, RowMatrixData, StoredTree>;

// One entry of a node's sub-node tree; its children form that sub-node's
// own sub-node tree (an attachment's embedded message, the message's own
// tables and attachments below it).
struct SubNodeRecord {
  std::uint32_t nid = 0;
  SubNodeData data;
  std::vector<SubNodeRecord> children;
};

struct QueuedMessage {
  std::vector<Bytes> pc_pages;
  std::vector<SubNodeRecord> sub_nodes;
  std::string subject;
  std::string message_class;
  std::string sender_name;
  std::string display_to;
  std::string display_cc;
  std::string body_preview;
  std::uint64_t delivery_time = 0;
  std::uint64_t modification_time = 0;
  std::uint32_t nid = 0;
  std::uint32_t folder = 0;
  std::uint32_t message_size = 0;
  bool has_attachments = false;
};

inline constexpr std::array<std::uint8_t, 16> kStoreUid = {0x53, 0x66, 0xE7, 0xDD, 0x90, 0x0F, 0xB7, 0x4D,
                                                          0xB6, 0xE1, 0x30, 0xCE, 0xDF, 0x3B, 0xC0, 0x77};

// The open output file and what the writer keeps of each written message
// (image.hpp).
struct ImageStream;
struct ImageStreamDeleter {
  void operator()(ImageStream* s) const;
};
using ImageStreamPtr = std::unique_ptr<ImageStream, ImageStreamDeleter>;

struct WriterParts {
  ImageStreamPtr stream;  // none until the first message; made by the assembly then
  std::vector<QueuedFolder> folders;
  std::uint32_t next_row_version = 0;
  std::optional<std::string> display_name;
  std::array<std::uint8_t, 16> store_uid = kStoreUid;
  std::filesystem::path target;  // empty: a private scratch folder
  ReplaceMode replace = ReplaceMode::Replace;
  std::size_t heap_page_limit = kHeapPageLimit;
};

// The encoded form of the message added last, for inspection; the ones
// before it are on disk already.
class LastMessage {
 public:
  std::size_t size() const { return count_; }
  // Only the last index is kept; any other throws std::out_of_range.
  const QueuedMessage& operator[](std::size_t i) const;

 private:
  friend class PstWriter;
  std::size_t count_ = 0;
  QueuedMessage last_;
};

// A message's own property context built ahead of add_message, on any
// thread (it reads nothing of the writer), for the node id the writer is
// expected to give it (next_message_nid() and on, one a message). The
// writer takes it when the id and the sub-node ids it assumed turn out as
// expected and builds the context itself otherwise, so the file is the
// same either way; it holds the message size as 0 until the writer knows
// it. Made from the one MessageSpec later given to add_message.
struct PrebuiltContext {
  std::uint32_t nid = 0;
  std::uint32_t counter_before = 0;  // 0: not known (taken only when no value was promoted)
  std::uint32_t counter_after = 0;
  bool has_attachments = false;
  std::uint32_t records_hid = 0;
  std::string message_class;
  std::vector<Bytes> pages;
  std::vector<PromotedValue> promoted;
  std::vector<TableCell> row_cells;  // its contents-table row's variable cells, counted against the folder's heap
};
// The variable cells of a message's contents-table row, for node id `nid`.
std::vector<TableCell> contents_row_cells(const MessageSpec& m, std::uint32_t nid);
// `streamed_bytes`: for each attachment, the bytes its source gives
// (ignored for one given whole or as a message); empty when not known.
IoResult<PrebuiltContext> prebuild_message_context(const MessageSpec& m, std::uint32_t nid,
                                                   const std::vector<std::uint64_t>& streamed_bytes);

class PstWriter {
 public:
  // Writes into a private scratch folder (tests, fixture images).
  PstWriter() = default;
  // Writes beside `target` and, on commit, renames over it (or, with
  // NeverReplace, fails when it exists).
  explicit PstWriter(std::filesystem::path target, ReplaceMode replace = ReplaceMode::Replace)
      : target_(std::move(target)), replace_(replace) {}
  PstWriter(PstWriter&&) noexcept = default;
  PstWriter& operator=(PstWriter&&) noexcept = default;
  ~PstWriter() = default;

  IoResult<FolderId> add_folder(const FolderSpec& spec);
  IoResult<std::uint32_t> add_message(FolderId folder, const MessageSpec& spec);
  // The same, with the message's property context built ahead from `spec`.
  // What the writer no longer needs of the contexts built ahead (the
  // pages of the one before, this one's row cells) is left in `prebuilt`
  // for the caller to free on the thread that built them, not freed here.
  IoResult<std::uint32_t> add_message(FolderId folder, const MessageSpec& spec, PrebuiltContext&& prebuilt);
  // The node id the next message added will get.
  std::uint32_t next_message_nid() const { return next_message_index_ * 32 + 4; }
  // Test hook: a message as a deleted one leaves it. Its blocks are written
  // like any message's, but it is left out of the node and block B-trees
  // and its folder's contents table, so the write pass counts its bytes as
  // free space.
  IoResult<std::uint32_t> add_deleted_message(FolderId folder, const MessageSpec& spec);
  void set_store_display_name(std::string name) { display_name_ = std::move(name); }
  // How many B-tree entries stay in memory before they are written out as
  // a sorted run beside the output (24 MB of entries, some 250,000
  // messages' worth, by default; tests lower it).
  void set_memory_budget(std::size_t entries) { memory_budget_ = entries; }
  // Test hook: the recipient tables written from now on declare cbData
  // `cb` for the column `tag` (as some other writers' files do, for
  // instance 8 for a PT_LONG column); the cells stay where they are.
  void declare_recipient_column_width(std::uint32_t tag, std::uint8_t cb) { recipient_widths_[tag] = cb; }
  // The pages a folder's contents-table heap may use (the format's 65,536
  // by default; tests lower it). Cells past them go to sub-nodes; a
  // message its folder's table could not hold at all is refused.
  void set_heap_page_limit(std::size_t pages) { heap_page_limit_ = std::min(pages, kHeapPageLimit); }
  WriterParts take_writer_parts() &&;

  const std::vector<QueuedFolder>& folders() const { return folders_; }
  const LastMessage& messages() const { return last_; }
  // Where the bytes placed so far end: every block of the messages added
  // lies below it (the folder tables, B-trees and maps come after).
  std::uint64_t placed_end() const;
  std::uint32_t next_row_version() const { return next_row_version_; }

 private:
  struct Encoded;
  IoResult<std::uint32_t> write_message(FolderId folder, const MessageSpec& m, bool deleted,
                                        PrebuiltContext* prebuilt = nullptr);
  IoResult<Encoded> encode_message(const MessageSpec& m, std::uint32_t nid, std::uint32_t& counter, int depth,
                                   PrebuiltContext* prebuilt = nullptr);
  IoResult<SubNodeRecord> encode_attachment(const AttachmentSpec& a, std::uint32_t aid, std::uint32_t& counter,
                                            int depth, std::uint32_t& size);

  ImageStreamPtr stream_;
  LastMessage last_;
  std::vector<QueuedFolder> folders_;
  std::map<std::uint32_t, std::uint32_t> folder_counts_;
  std::map<std::uint32_t, TableHeapBudget> folder_budgets_;
  std::size_t heap_page_limit_ = kHeapPageLimit;
  std::optional<std::string> display_name_;
  std::map<std::uint32_t, std::uint8_t> recipient_widths_;
  std::filesystem::path target_;
  ReplaceMode replace_ = ReplaceMode::Replace;
  std::size_t memory_budget_ = 1'000'000;
  std::uint32_t next_row_version_ = 0;
  std::uint32_t next_message_index_ = 64;
  std::uint32_t next_attachment_index_ = 64;
  std::uint32_t next_folder_index_ = 1040;
  bool last_pages_built_ahead_ = false;  // the last message's pages are those of a context built ahead
};

// Takes n row versions from the shared counter (0 reads as 0x10000).
std::uint32_t take_row_versions(std::uint32_t& counter, std::uint32_t n);

// Helpers shared with the folder tables.
Bytes one_off_entry_id(std::string_view name, std::string_view address);
Bytes conversation_index(std::uint32_t nid);
Bytes message_search_key(std::uint32_t nid);
std::string unicode_upper(std::string_view utf8);
std::string first_chars(std::string_view utf8, std::size_t n);  // Unicode scalar values
std::uint64_t sub_node_stored_size(const SubNodeData& data);

// The most messages one folder of a PST written with `heap_page_limit`
// can hold: past it, no message fits in its contents table.
std::size_t max_folder_messages(std::size_t heap_page_limit = kHeapPageLimit);
// Whether one folder can hold `messages` (as max_folder_messages() >=
// messages, counted only that far).
bool folder_holds(std::size_t messages, std::size_t heap_page_limit = kHeapPageLimit);
// Whether an error is the writer's refusal of a message its folder cannot hold.
bool is_folder_full(const IoError& error);

}  // namespace halvoren::writer
