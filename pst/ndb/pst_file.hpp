#pragma once
// PstFile: one opened PST or OST file of the ANSI, Unicode or 4 KB layout.
//
// It holds the parsed header, the density-list outcome, the byte stream
// behind its lock and the two B-tree page caches. Files opened here are
// read-only: their writer is the stored error OpenedReadOnly, so the write
// pass can never touch evidence. A PstFile belongs to one thread; workers
// open the file again by path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pst/ndb/block.hpp"
#include "pst/ndb/error.hpp"
#include "pst/ndb/header.hpp"
#include "pst/ndb/ids.hpp"
#include "pst/ndb/layout.hpp"
#include "pst/ndb/page.hpp"
#include "pst/ndb/stream.hpp"

namespace halvoren::ndb {

class PstFile;

// Exclusive use of the file's stream for one whole operation.
class StreamGuard {
 public:
  ByteStream& stream() { return *stream_; }
  ByteStream* operator->() { return stream_; }

 private:
  friend class PstFile;
  StreamGuard(std::unique_lock<std::mutex> lock, ByteStream* stream) : lock_(std::move(lock)), stream_(stream) {}
  std::unique_lock<std::mutex> lock_;
  ByteStream* stream_;
};

// Exclusive use of one of the page caches while a lookup runs.
class CacheBorrow {
 public:
  CacheBorrow(CacheBorrow&& o) noexcept : cache_(o.cache_), flag_(o.flag_) { o.flag_ = nullptr; }
  CacheBorrow& operator=(CacheBorrow&&) = delete;
  ~CacheBorrow() {
    if (flag_) *flag_ = false;
  }
  PageCache& cache() { return *cache_; }

 private:
  friend class PstFile;
  CacheBorrow(PageCache* cache, bool* flag) : cache_(cache), flag_(flag) { *flag_ = true; }
  PageCache* cache_;
  bool* flag_;
};

// What the header says that its file does not bear out, found at opening;
// the file opens all the same.
enum class HeaderWarningKind : std::uint8_t {
  FileShorterThanHeader,        // ibFileEof lies beyond the end of the file
  IndexReferencesInconsistent,  // a B-tree root's BREF names another block id than its page's trailer
};
struct HeaderWarning {
  HeaderWarningKind kind = HeaderWarningKind::FileShorterThanHeader;
  // FileShorterThanHeader: the file's size and the header's ibFileEof.
  std::uint64_t disk_size = 0;
  std::uint64_t file_eof = 0;
  // IndexReferencesInconsistent: the tree, the id the header gives, the id
  // the page at that offset carries.
  BTreeKind tree = BTreeKind::Node;
  std::uint64_t header_bid = 0;
  std::uint64_t page_bid = 0;
  friend bool operator==(const HeaderWarning&, const HeaderWarning&) = default;
};

// Outcome of walking both B-trees end to end.
struct BTreeSurvey {
  BTreeWalkStats node_tree;
  BTreeWalkStats block_tree;
};

class PstFile {
 public:
  PstFile(const PstFile&) = delete;
  PstFile& operator=(const PstFile&) = delete;

  PstFormat format() const { return format_; }
  // The page layout: ANSI, Unicode, or the Unicode 4 KB layout (wVer 36).
  const Layout& layout() const { return *layout_; }
  bool has_4k_pages() const { return layout_->page_size == 4096; }
  // The header of a Unicode / ANSI file; nullptr for the other layout.
  const UnicodeHeader* unicode_header() const { return std::get_if<UnicodeHeader>(&header_); }
  const AnsiHeader* ansi_header() const { return std::get_if<AnsiHeader>(&header_); }
  NdbCryptMethod crypt_method() const { return crypt_; }
  BlockRef node_btree_root() const;   // ROOT BREFNBT
  BlockRef block_btree_root() const;  // ROOT BREFBBT
  std::uint32_t unique() const;       // dwUnique
  std::uint16_t client_magic() const; // "SM" 0x4D53 for a PST, "SO" 0x4F53 for an OST
  std::uint16_t version() const;      // wVer as read
  // What the header claims that the file does not bear out (see HeaderWarning).
  const std::vector<HeaderWarning>& header_warnings() const { return header_warnings_; }
  // The density list read at opening, or the error reading it gave.
  const IoResult<DensityListPage>& density_list() const { return density_; }

  // --- building blocks for the layers above -------------------------------
  // Locks the stream for one operation. The lock is never taken twice: a
  // second attempt while it is held fails with LockError instead of waiting.
  IoResult<StreamGuard> lock_stream();
  // Borrows a page cache exclusively (LockError while already borrowed).
  IoResult<CacheBorrow> borrow_node_btree_cache();
  IoResult<CacheBorrow> borrow_block_btree_cache();
  // Cached page counts, for diagnostics.
  std::size_t node_cache_size() const { return node_cache_.size(); }
  std::size_t block_cache_size() const { return block_cache_.size(); }
  bool node_cache_holds(std::uint64_t bid) const { return node_cache_.contains(bid); }

  // --- whole operations (each takes the stream lock itself) ----------------
  // The NBT entry of a node.
  IoResult<NodeBTreeEntry> find_node(NodeId nid);
  // The BBT entry of a block (bit 0 of the bid is cleared here).
  IoResult<BlockBTreeEntry> find_block(std::uint64_t bid);
  // Reads one block by its BBT entry.
  IoResult<Block> read_block_at(const BlockBTreeEntry& entry);
  // The data tree named by a bidData (of a node or of a sub-node) as its
  // sequence of decoded data blocks, in data order; more than `limit` bytes
  // in all are refused.
  IoResult<std::vector<DataBlock>> read_data_blocks(std::uint64_t bid_data, std::size_t limit = kDefaultDataLimit);
  // The block entries of the data blocks read_data_blocks would read, in
  // data order, without reading them: a caller reads them one at a time
  // with read_block_at.
  IoResult<std::vector<BlockBTreeEntry>> read_data_leaves(std::uint64_t bid_data);
  // The data of read_data_blocks, with its checks and errors, as one byte
  // string (each block decoded straight into it).
  IoResult<std::vector<std::uint8_t>> read_data_joined(std::uint64_t bid_data,
                                                       std::size_t limit = kDefaultDataLimit);
  // The same data as one byte string, refusing more than `limit` bytes.
  IoResult<std::vector<std::uint8_t>> read_data(std::uint64_t bid_data, std::size_t limit = kDefaultDataLimit);
  // Every entry of the sub-node tree named by a bidSub, in order.
  IoResult<std::vector<SubNodeEntry>> read_sub_nodes(std::uint64_t bid_sub);
  // One entry of the sub-node tree named by a bidSub.
  IoResult<SubNodeEntry> find_sub_node(std::uint64_t bid_sub, NodeId nid);
  // Walks both B-trees end to end, calling the visitors for every entry.
  IoResult<BTreeSurvey> walk_btrees(const std::function<IoResult<void>(const NodeBTreeEntry&)>& on_node,
                                    const std::function<IoResult<void>(const BlockBTreeEntry&)>& on_block);

  // Walks every leaf of both B-trees depth first, last child first: pages
  // that do not read are skipped, one warning each, and the walk goes on;
  // only an unreadable root fails.
  struct LeafWalk {
    std::vector<NodeBTreeEntry> nodes;   // walk order
    std::vector<BlockBTreeEntry> blocks; // walk order
    std::vector<std::string> warnings;   // "NBT page at 0x... skipped: ..."
    // The pages stepped over, with the keys they would have held.
    std::vector<SkippedBTreePage> nodes_skipped;
    std::vector<SkippedBTreePage> blocks_skipped;
    LeafWalkStats node_tree;
    LeafWalkStats block_tree;
  };
  IoResult<LeafWalk> walk_leaves();

  // 4 KB layout: the walk made at opening. Lookups by id answer from it,
  // the first entry in walk order winning; null on the 512-byte layouts.
  const LeafWalk* opening_walk() const { return walk_.get(); }
  // 4 KB layout: the node B-tree page the opening walk stepped over that
  // would have held `nid` (its lookup fails with that page's error); null
  // when no skipped page covers it.
  const SkippedBTreePage* skipped_node_page(NodeId nid) const;

  // True when this file was opened over a writable stream for the write pass.
  bool has_writer() const { return !writer_error_.has_value(); }

 private:
  friend IoResult<std::shared_ptr<PstFile>> open_unicode_pst_file(std::unique_ptr<ByteStream> stream);
  friend IoResult<std::shared_ptr<PstFile>> open_ansi_pst_file(std::unique_ptr<ByteStream> stream);
  friend IoResult<std::shared_ptr<PstFile>> open_unicode_4k_pst_file(std::unique_ptr<ByteStream> stream);
  friend IoResult<std::shared_ptr<PstFile>> open_unicode_pst_file_for_writing(std::unique_ptr<ByteStream> stream);
  friend class WritePass;
  friend struct PstFileOpener;

  PstFile() = default;
  // The root page of one B-tree, under the stream lock. A read-only file's
  // roots never change, so a root that read and parsed is kept and every
  // later lookup starts from it; one that failed is read again next time
  // (so each lookup still names its own error). A writable file reads it
  // each time, as the write pass may have moved it.
  IoResult<const BTreePage*> root_page(ByteStream& s, BTreeKind tree);
  template <class T, class Step>
  IoResult<T> with_block_entry(std::uint64_t bid, const Step& step);
  template <class T, class Collect>
  IoResult<T> collect_data_tree(std::uint64_t bid_data, const Collect& collect);

  PstFormat format_ = PstFormat::Unicode;
  const Layout* layout_ = &kUnicodeLayout;
  std::shared_ptr<const LeafWalk> walk_;
  std::unordered_map<std::uint32_t, std::size_t> walk_nodes_;
  std::unordered_map<std::uint64_t, std::size_t> walk_blocks_;
  std::shared_ptr<const BTreePage> walk_bbt_leaf_;
  IoResult<void> index_walk();
  std::variant<UnicodeHeader, AnsiHeader> header_;
  IoResult<DensityListPage> density_ = std::unexpected(IoError());
  std::vector<HeaderWarning> header_warnings_;
  // Compares the header's ibFileEof and B-tree references with the file.
  void check_header_against_file(ByteStream& stream);
  NdbCryptMethod crypt_ = NdbCryptMethod::None;
  PageCache node_cache_;
  PageCache block_cache_;
  std::optional<BTreePage> node_root_;
  std::optional<BTreePage> block_root_;
  BTreePage scratch_root_;  // a writable file's root of the current lookup
  bool node_cache_borrowed_ = false;
  bool block_cache_borrowed_ = false;
  std::unique_ptr<ByteStream> stream_;
  std::mutex stream_mutex_;
  // OpenedReadOnly for files opened for reading; empty when writable.
  std::optional<PstError> writer_error_;
  std::mutex writer_mutex_;
};

// Opening from a stream the caller hands over (owned; closed when the file
// is dropped or when opening fails). The header is read from the stream's
// current position, 0 for a fresh stream.
// open_unicode_pst_file opens the 512-byte Unicode layout and refuses a file
// of the 4 KB layout (InvalidNdbVersion 36); open_unicode_4k_pst_file opens
// only the 4 KB layout. open_pst_file picks the right one.
IoResult<std::shared_ptr<PstFile>> open_unicode_pst_file(std::unique_ptr<ByteStream> stream);
IoResult<std::shared_ptr<PstFile>> open_unicode_4k_pst_file(std::unique_ptr<ByteStream> stream);
IoResult<std::shared_ptr<PstFile>> open_ansi_pst_file(std::unique_ptr<ByteStream> stream);
// For files the system writes itself (the PST export): the stream must be
// writable. Never used for evidence.
IoResult<std::shared_ptr<PstFile>> open_unicode_pst_file_for_writing(std::unique_ptr<ByteStream> stream);

// Opens a file by path read-only (O_RDONLY) and picks the layout by wVer:
// 14 or 15 ANSI; 23 Unicode; 36 Unicode with 4 KB pages; any other value
// Unicode first, then ANSI (the Unicode error is reported when both fail).
IoResult<std::shared_ptr<PstFile>> open_pst_file(const std::filesystem::path& path);
// The same for an image in memory.
IoResult<std::shared_ptr<PstFile>> open_pst_file_from_bytes(std::vector<std::uint8_t> bytes);

}  // namespace halvoren::ndb
