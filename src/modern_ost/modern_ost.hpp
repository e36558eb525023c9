#pragma once
// Reader of the newer offline-store layout: a Unicode "!BDN" file with client
// magic 0x4F53 and version 36, 4096-byte B-tree pages and data blocks that may
// be stored zlib-compressed. Pages, blocks, data trees and sub-node trees are
// read by the shared node database (pst/ndb); this face keeps the entry
// lists of the open-time walk, folders, messages, recipients and attachments.
//
// The evidence file is read through a descriptor opened O_RDONLY.
// Every walk over on-disk structures keeps a visited set and a depth limit;
// every inflate is capped at the block's declared size. Damaged or hostile
// bytes give a ModernOstError (or an absent value where a Part of the reader
// degrades), never a crash or an out-of-bounds read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pst/ltp/heap.hpp"

namespace halvoren::evidence {
class EvidenceFile;
}

namespace halvoren::modern_ost {

// ---------------------------------------------------------------- errors

enum class ModernOstErrorKind {
  Io,            // an operating-system I/O error
  NotModernOst,  // "!BDN" file of another flavour (ordinary PST, old OST)
  BadHeader,     // header too short or wrong magic
  BadPage,       // any page, block, tree or heap fault
};

struct ModernOstError {
  ModernOstErrorKind kind = ModernOstErrorKind::Io;
  int os_error = 0;              // Io: errno
  std::string message;           // Io: system text; BadHeader/BadPage: the fault
  std::uint16_t magic_client = 0;  // NotModernOst
  std::uint16_t version = 0;       // NotModernOst
  std::uint64_t offset = 0;        // BadPage: a file offset, or a position inside the node
  bool inside_node = false;        // BadPage: `offset` is a position inside the node's data

  static ModernOstError io(int err);
  static ModernOstError bad_header(std::string text);
  static ModernOstError bad_page(std::uint64_t offset, std::string text);
  // A fault inside a node's data (heap, property or table context), at a
  // position within that data.
  static ModernOstError bad_node_data(std::uint64_t position, std::string text);
};

std::string modern_ost_error_text(const ModernOstError& error);

template <class T>
using ModernOstResult = std::expected<T, ModernOstError>;

// ---------------------------------------------------------------- B-trees

enum class ModernOstTree { Nbt, Bbt };
const char* modern_ost_tree_name(ModernOstTree tree);  // "Nbt" / "Bbt"

struct ModernOstNodeEntry {
  std::uint32_t nid = 0;
  std::uint64_t data_bid = 0;
  std::uint64_t subnode_bid = 0;  // 0 = none
  std::uint32_t parent_nid = 0;
  std::uint8_t type() const { return static_cast<std::uint8_t>(nid & 0x1F); }
};

struct ModernOstBlockEntry {
  std::uint64_t bid = 0;
  std::uint64_t offset = 0;
  std::uint16_t stored_size = 0;
  std::uint16_t inflated_size = 0;
};

struct ModernOstIntermediateEntry {
  std::uint64_t key = 0;
  std::uint64_t child_page_id = 0;
  std::uint64_t child_offset = 0;
};

struct ModernOstPage {
  ModernOstTree tree = ModernOstTree::Nbt;
  std::uint8_t level = 0;
  std::vector<ModernOstIntermediateEntry> intermediate;
  std::vector<ModernOstNodeEntry> nodes;
  std::vector<ModernOstBlockEntry> blocks;
};

struct ModernOstBref {
  std::uint64_t bid = 0;
  std::uint64_t ib = 0;
};

// Where the bytes come from: a descriptor of the opened evidence file (read
// with pread; the file is never opened again by its path, so a file replaced
// at its path is never read in its place) or a buffer in memory (tests,
// fuzzing).
class ModernOstSource {
 public:
  // Takes over a descriptor opened read-only elsewhere; it is closed with
  // the last copy of the source. `name` only names the file.
  static ModernOstSource descriptor(int fd, std::filesystem::path name);
  static ModernOstSource memory(std::vector<std::uint8_t> bytes);

  const std::filesystem::path& path() const { return path_; }
  bool in_memory() const { return static_cast<bool>(memory_); }
  const std::shared_ptr<const std::vector<std::uint8_t>>& memory_bytes() const { return memory_; }
  // Reads exactly `len` bytes at `offset`. A short read fails with the
  // end-of-file text "failed to fill whole buffer".
  std::expected<std::vector<std::uint8_t>, ModernOstError> read(std::uint64_t offset,
                                                                std::size_t len) const;
  // A handle for a run of reads (the B-tree walk uses one handle).
  class Handle;
  std::expected<std::unique_ptr<Handle>, ModernOstError> open() const;
  // A descriptor of its own (a duplicate; the caller closes it), for the
  // node database's stream. Memory sources have none.
  std::expected<int, ModernOstError> duplicate() const;

  struct Descriptor;  // the descriptor taken over, closed with its last holder

 private:
  std::filesystem::path path_;
  std::shared_ptr<const std::vector<std::uint8_t>> memory_;
  std::shared_ptr<const Descriptor> fd_;
};

class ModernOstSource::Handle {
 public:
  Handle(std::shared_ptr<const std::vector<std::uint8_t>> memory, std::shared_ptr<const Descriptor> fd)
      : memory_(std::move(memory)), fd_(std::move(fd)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  std::expected<std::vector<std::uint8_t>, ModernOstError> read(std::uint64_t offset,
                                                                std::size_t len) const;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> memory_;
  std::shared_ptr<const Descriptor> fd_;
};

struct ModernOstReader;

// The open file: the entry lists of the walk made at open and the shared
// node database that reads blocks, data trees and sub-node trees. Copies
// share the reader.
struct ModernOst {
  ModernOstSource source;
  std::shared_ptr<ModernOstReader> reader;
  std::vector<ModernOstNodeEntry> node_entries;    // walk order
  std::vector<ModernOstBlockEntry> block_entries;  // walk order
  std::vector<std::string> warnings;               // one per skipped page
  std::uint64_t file_end = 0;
  ModernOstBref nbt_root;
  ModernOstBref bbt_root;

  const std::filesystem::path& path() const { return source.path(); }
  // First node entry with that nid / first block entry whose id equals the
  // wanted one with the two lowest bits ignored (walk order decides).
  const ModernOstNodeEntry* find_node(std::uint32_t nid) const;
  const ModernOstBlockEntry* find_block(std::uint64_t bid) const;

  // Lookup maps built once at open (first entry wins, as a linear scan would).
  std::unordered_map<std::uint32_t, std::size_t> node_index;
  std::unordered_map<std::uint64_t, std::size_t> block_index;
  void build_indexes();
};

inline constexpr std::size_t kHeaderSize = 564;
inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kEntriesRegion = 4056;

// The opened evidence file, read through a duplicate of its descriptor.
ModernOstResult<ModernOst> open_modern_ost(const evidence::EvidenceFile& file);
ModernOstResult<ModernOst> open_modern_ost_bytes(std::vector<std::uint8_t> bytes);
ModernOstResult<ModernOst> open_modern_ost_source(ModernOstSource source);

ModernOstResult<ModernOstPage> modern_ost_read_btree_page(const ModernOstSource::Handle& file,
                                                          std::uint64_t offset);
ModernOstResult<std::vector<ModernOstNodeEntry>> modern_ost_walk_nbt(
    const ModernOstSource::Handle& file, std::uint64_t root, std::vector<std::string>& warnings);
ModernOstResult<std::vector<ModernOstBlockEntry>> modern_ost_walk_bbt(
    const ModernOstSource::Handle& file, std::uint64_t root, std::vector<std::string>& warnings);

// ---------------------------------------------------------------- blocks

// Cap on the bytes one data tree may gather (hostile trees can name the same
// large block many times).
inline constexpr std::size_t kMaxDataTreeBytes = 256u * 1024u * 1024u;

ModernOstResult<std::vector<std::uint8_t>> modern_ost_read_block(const ModernOst& ost,
                                                                 std::uint64_t bid);
// The whole data of a node, one entry per data block in order (a plain block
// gives one segment). Heap pages and table rows follow these boundaries.
ModernOstResult<std::vector<std::vector<std::uint8_t>>> modern_ost_read_data_segments(
    const ModernOst& ost, std::uint64_t bid);
ModernOstResult<std::vector<std::uint8_t>> modern_ost_read_data_tree(const ModernOst& ost,
                                                                     std::uint64_t bid,
                                                                     bool child = false);

struct ModernOstSubnode {
  std::uint32_t nid = 0;
  std::uint64_t data_bid = 0;
  std::uint64_t subnode_bid = 0;
};
// The SLBLOCK entry with that nid anywhere in the sub-node tree (nested trees
// included); none when absent.
ModernOstResult<std::optional<ModernOstSubnode>> modern_ost_find_subnode_entry(
    const ModernOst& ost, std::uint64_t subnode_bid, std::uint32_t nid);
ModernOstResult<std::optional<std::vector<std::uint8_t>>> modern_ost_find_subnode(
    const ModernOst& ost, std::uint64_t subnode_bid, std::uint32_t nid);
ModernOstResult<std::optional<std::vector<std::vector<std::uint8_t>>>>
modern_ost_find_subnode_segments(const ModernOst& ost, std::uint64_t subnode_bid,
                                 std::uint32_t nid);
std::vector<std::pair<std::uint32_t, std::uint64_t>> modern_ost_list_subnodes(
    const ModernOst& ost, std::uint64_t subnode_bid);

// ---------------------------------------------------------------- heap, PC, TC

struct ModernOstHeapPage {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> allocations;  // cAlloc + 1 offsets
};

struct ModernOstHeap {
  std::vector<ModernOstHeapPage> pages;
  std::uint32_t hid_user_root = 0;
  std::uint8_t client_sig = 0;
  ltp::HeapNode node;  // the same pages, as the list and table layer reads them
};

// One buffer is one heap page; a data tree gives one page per block.
ModernOstResult<ModernOstHeap> modern_ost_open_heap(std::vector<std::uint8_t> bytes);
ModernOstResult<ModernOstHeap> modern_ost_open_heap_pages(
    std::vector<std::vector<std::uint8_t>> segments);
std::optional<std::span<const std::uint8_t>> modern_ost_resolve_hid(const ModernOstHeap& heap,
                                                                    std::uint32_t hid);
void modern_ost_walk_bth(const ModernOstHeap& heap, std::size_t cb_key, std::size_t cb_ent,
                         std::uint32_t hid, unsigned levels,
                         std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& out);

struct ModernOstProperty {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::uint32_t raw = 0;
  std::optional<std::string> text;
  std::optional<std::vector<std::uint8_t>> bytes;
};

ModernOstResult<std::vector<ModernOstProperty>> modern_ost_read_properties(const ModernOstHeap& heap);
// The same, counting in `not_read` the records that could not be read
// (a type the format does not define).
ModernOstResult<std::vector<ModernOstProperty>> modern_ost_read_properties(const ModernOstHeap& heap,
                                                                           std::size_t& not_read);

// A node's property context with its heap (for values stored in the heap).
struct ModernOstPropertyContext {
  ModernOstHeap heap;
  std::vector<ModernOstProperty> properties;
  std::size_t records_not_read = 0;
  const ModernOstProperty* find(std::uint16_t id) const;
};
std::optional<ModernOstPropertyContext> modern_ost_block_context(const ModernOst& ost,
                                                                 std::uint64_t bid);
std::optional<std::vector<ModernOstProperty>> modern_ost_block_properties(const ModernOst& ost,
                                                                          std::uint64_t bid);

// The code page a node declares for its 8-bit text (the one order of
// codepage::declared_codepage); none when it declares neither.
std::optional<std::uint32_t> modern_ost_declared_code_page(const std::vector<ModernOstProperty>& props);

std::optional<std::string> modern_ost_text_property(const std::vector<ModernOstProperty>& props,
                                                    const ModernOstHeap& heap, const ModernOst& ost,
                                                    std::uint64_t subnode_bid, std::uint16_t id);
std::optional<std::string> modern_ost_html_body(const std::vector<ModernOstProperty>& props,
                                                const ModernOstHeap& heap, const ModernOst& ost,
                                                std::uint64_t subnode_bid);
std::string modern_ost_decode_string8(std::span<const std::uint8_t> bytes,
                                      std::optional<std::uint32_t> code_page);
// The decoder label for a code page ("windows-1251", "shift_jis", ...), none
// when the code page is not one the reader maps.
std::optional<std::string> modern_ost_code_page_label(std::uint32_t code_page);
std::string modern_ost_decode_with_label(std::span<const std::uint8_t> bytes,
                                         const std::string& label);

struct ModernOstColumn {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::uint16_t ib_data = 0;
  std::uint8_t cb_data = 0;
  std::uint8_t i_bit = 0;
};

struct ModernOstTable {
  std::vector<ModernOstColumn> columns;
  std::vector<std::uint8_t> matrix;       // row matrix, blocks concatenated
  std::vector<std::size_t> row_starts;    // start of every row in `matrix`
  std::size_t row_size = 0;
  std::size_t bitmap_offset = 0;
  std::size_t row_count() const { return row_starts.size(); }
  const ModernOstColumn* column(std::uint16_t id) const;
  // The fixed-size bytes of a cell in place, when its bit is set and it fits
  // the row; none otherwise.
  std::optional<std::span<const std::uint8_t>> cell_in_place(std::size_t row, std::uint16_t id,
                                                             std::size_t min_size) const;
};

ModernOstResult<ModernOstTable> modern_ost_read_table(const ModernOstHeap& heap, const ModernOst& ost,
                                                      std::uint64_t subnode_bid);
ModernOstResult<std::optional<std::vector<std::uint8_t>>> modern_ost_cell_bytes(
    const ModernOstTable& table, std::size_t row, std::uint16_t id, const ModernOstHeap& heap,
    const ModernOst& ost, std::uint64_t subnode_bid);
// The text of a cell (String8 in `code_page`, Windows-1252 when none is
// given), whether or not it passes the plausible-text rule; none when the
// cell cannot be read at all.
ModernOstResult<std::optional<std::string>> modern_ost_cell_text(
    const ModernOstTable& table, std::size_t row, std::uint16_t id, const ModernOstHeap& heap,
    const ModernOst& ost, std::uint64_t subnode_bid, std::optional<std::uint32_t> code_page = std::nullopt);

// The plausible-text rule for table cells: readable text of any script passes,
// decoded binary noise does not. Text that fails it is kept and flagged
// "suspect text".
bool modern_ost_plausible_text(std::string_view utf8);
std::string modern_ost_strip_subject_prefix(std::string text);

// ---------------------------------------------------------------- folders

struct ModernOstRow {
  std::string subject;
  std::string sender_name;
  std::string display_to;
  std::uint64_t delivery_time = 0;
  std::uint32_t node_id = 0;
  bool has_attachments = false;
  // A text cell of the row failed the plausible-text rule: shown, flagged.
  bool suspect_text = false;
};

struct ModernOstFolder {
  std::string name;
  std::uint64_t depth = 0;
  std::uint64_t message_count = 0;
  std::uint32_t node_id = 0;
  // The folder has a contents table that could not be read (a bad CRC, a
  // malformed heap): its message count is not known, not 0.
  bool contents_not_read = false;
};

struct ModernOstIndexEntry {
  std::string folder;
  std::string subject;
  std::string sender_name;
  std::string display_to;
  std::uint64_t delivery_time = 0;
  std::uint32_t folder_id = 0;
  std::uint32_t node_id = 0;
  bool has_attachments = false;
  bool suspect_text = false;
};

struct ModernOstCounts {
  std::vector<std::uint32_t> orphan_message_ids;
  std::uint64_t file_size = 0;
  std::uint64_t nbt_entries = 0;
  std::uint64_t bbt_entries = 0;
  std::map<std::uint8_t, std::uint64_t> nodes_by_type;
  std::uint64_t normal_messages = 0;
  std::uint64_t assoc_messages = 0;
  std::uint64_t normal_folders = 0;
  std::uint64_t search_folders = 0;
  std::uint64_t folders_with_contents = 0;
  std::uint64_t contents_rows = 0;
  std::uint64_t distinct_message_ids = 0;
  std::uint64_t attachments = 0;
  std::uint64_t attachment_bytes = 0;
  std::uint64_t pages_skipped = 0;
  // Folder contents tables and messages that could not be read at all (a
  // bad CRC, a malformed heap): counted, never silently left out.
  std::uint64_t folders_not_read = 0;
  std::uint64_t messages_not_read = 0;
  std::uint64_t records_not_read = 0;  // property records of a type the format does not define
};

// Folder trees deeper than this are cut (a looping or hostile hierarchy).
inline constexpr std::size_t kMaxFolderDepth = 256;

std::vector<ModernOstNodeEntry> modern_ost_folder_nodes(const ModernOst& ost);
std::vector<ModernOstNodeEntry> modern_ost_message_nodes(const ModernOst& ost);
std::string modern_ost_folder_name(const ModernOst& ost, const ModernOstNodeEntry& folder);
std::optional<std::vector<ModernOstRow>> modern_ost_folder_rows(const ModernOst& ost,
                                                               std::uint32_t folder_nid);
std::vector<ModernOstFolder> modern_ost_folder_tree(const ModernOst& ost);
std::vector<ModernOstIndexEntry> modern_ost_message_index(const ModernOst& ost);
ModernOstCounts modern_ost_counts(const ModernOst& ost);

// ---------------------------------------------------------------- messages

struct ModernOstMessage {
  std::uint32_t node_id = 0;
  std::string message_class;
  std::string subject;
  std::string sender_name;
  std::string sender_email;
  std::string display_to;
  std::string display_cc;
  std::string display_bcc;
  std::uint64_t delivery_time = 0;
  std::optional<std::uint64_t> start_time;
  std::optional<std::uint64_t> end_time;
  std::optional<std::string> transport_headers;
  std::string body;
  std::string html_body;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct ModernOstRecipient {
  std::string display_name;
  std::string address;
  std::uint32_t recipient_type = 0;
  bool suspect_text = false;  // a text cell failed the plausible-text rule
};

struct ModernOstAttachment {
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::uint32_t message_id = 0;
  std::uint32_t attachment_id = 0;
  std::uint32_t method = 0;
};

std::optional<ModernOstMessage> modern_ost_read_message(const ModernOst& ost, std::uint32_t nid);
std::vector<ModernOstRecipient> modern_ost_recipients(const ModernOst& ost, std::uint32_t message_nid);
std::vector<ModernOstAttachment> modern_ost_attachments(const ModernOst& ost,
                                                        std::uint32_t message_nid);
std::optional<std::vector<std::uint8_t>> modern_ost_attachment_bytes(const ModernOst& ost,
                                                                     std::uint32_t message_nid,
                                                                     std::uint32_t attachment_nid);
std::string modern_ost_strip_html_tags(std::string_view html);

}  // namespace halvoren::modern_ost
