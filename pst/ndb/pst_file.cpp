/*
 * Opens a store and answers requests for its nodes, blocks, data and sub-nodes. open_routed picks
 * a layout by version; open_with reads the header, compares it with the file and hands the stream
 * over. Lookups then take one of two paths: on the 4 KB layout they use the maps index_walk has
 * filled, elsewhere they go down from the root page through a page cache. with_block_entry joins
 * the two for the reads that start at a block id. The stream has one mutex, which is tried and not
 * waited for, and methods take it before they borrow a cache.
 */
#include "pst/ndb/pst_file.hpp"

#include "pst/ndb/header.hpp"

#include <algorithm>

namespace halvoren::ndb {

namespace {
// One answer for both a held stream and a borrowed cache; its kind does not tell them apart.
std::unexpected<IoError> lock_error() {
  return std::unexpected(pst_error_into_io_error(PstError::make(PstErrorKind::LockError)));
}
}  // namespace

// A null unicode_header() is taken to mean ANSI, and ansi_header() is then used on that ground.
// The header must therefore be in place before this or the accessors below are called; open_with
// sets it ahead of check_header_against_file.
BlockRef PstFile::node_btree_root() const {
  if (const auto* u = unicode_header()) return u->root.bref_nbt;
  return ansi_header()->root.bref_nbt;
}
BlockRef PstFile::block_btree_root() const {
  if (const auto* u = unicode_header()) return u->root.bref_bbt;
  return ansi_header()->root.bref_bbt;
}
std::uint32_t PstFile::unique() const {
  if (const auto* u = unicode_header()) return u->dw_unique;
  return ansi_header()->dw_unique;
}
std::uint16_t PstFile::client_magic() const {
  if (const auto* u = unicode_header()) return u->w_magic_client;
  return ansi_header()->w_magic_client;
}
std::uint16_t PstFile::version() const {
  if (const auto* u = unicode_header()) return u->w_ver;
  return ansi_header()->w_ver;
}

IoResult<StreamGuard> PstFile::lock_stream() {
  // Tries the mutex once: while another thread holds it, the caller gets LockError at once instead
  // of waiting. The lock moves into the guard, so code that has a guard in hand must not call a
  // method that locks again.
  std::unique_lock<std::mutex> lock(stream_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return lock_error();
  return StreamGuard(std::move(lock), stream_.get());
}

// A flag of its own marks the cache as lent. The stream lock is not taken here; the lookups in
// this class hold it already when they borrow.
IoResult<CacheBorrow> PstFile::borrow_node_btree_cache() {
  if (node_cache_borrowed_) return lock_error();
  return CacheBorrow(&node_cache_, &node_cache_borrowed_);
}

IoResult<CacheBorrow> PstFile::borrow_block_btree_cache() {
  if (block_cache_borrowed_) return lock_error();
  return CacheBorrow(&block_cache_, &block_cache_borrowed_);
}

// `s` must be the locked stream. A read-only file reads each root once and keeps it. On a writable
// stream the page may change between calls, so it is read anew each time into scratch_root_. Both
// trees share that one, so what the pointer shows lasts only until the next call.
IoResult<const BTreePage*> PstFile::root_page(ByteStream& s, BTreeKind tree) {
  std::optional<BTreePage>& kept = tree == BTreeKind::Node ? node_root_ : block_root_;
  if (kept) return &*kept;
  auto read = read_btree_page(layout(), s, tree == BTreeKind::Node ? node_btree_root() : block_btree_root(), tree);
  if (!read) return std::unexpected(read.error());
  if (s.writable()) {
    scratch_root_ = std::move(*read);
    return &scratch_root_;
  }
  kept = std::move(*read);
  return &*kept;
}

void PstFile::check_header_against_file(ByteStream& stream) {
  const std::uint64_t eof = unicode_header() ? unicode_header()->root.ib_file_eof : ansi_header()->root.ib_file_eof;
  // Only a file shorter than its header claims is reported: an end of 0x50000 against 0x4F000
  // bytes on disk gives a warning, a longer file gives none. If the size cannot be had, the
  // comparison is left out.
  if (const auto size = stream.size(); size && eof > *size) {
    HeaderWarning w;
    w.kind = HeaderWarningKind::FileShorterThanHeader;
    w.disk_size = *size;
    w.file_eof = eof;
    header_warnings_.push_back(w);
  }
  // A root page that reads is used by its offset; one whose trailer names
  // another block id than the header's reference was found by its page. The
  // ids are compared whole: a reference one lower than its page (only the
  // reserved low bit apart) is a damaged header all the same.
  for (const BTreeKind tree : {BTreeKind::Node, BTreeKind::Block}) {
    const BlockRef ref = tree == BTreeKind::Node ? node_btree_root() : block_btree_root();
    // Read directly and dropped again, not through root_page, so this check keeps no page. A root
    // that does not read adds no warning; the error shows up when the tree is next used.
    auto page = read_btree_page(layout(), stream, ref, tree);
    if (!page || page->trailer.bid == ref.bid) continue;
    HeaderWarning w;
    w.kind = HeaderWarningKind::IndexReferencesInconsistent;
    w.tree = tree;
    w.header_bid = ref.bid;
    w.page_bid = page->trailer.bid;
    header_warnings_.push_back(w);
  }
  (void)stream.seek(0);
}

namespace {
const SkippedBTreePage* skipped_covering(const std::vector<SkippedBTreePage>& pages, std::uint64_t key) {
  for (const auto& p : pages)
    if (p.covers(key)) return &p;
  return nullptr;
}
}  // namespace

const SkippedBTreePage* PstFile::skipped_node_page(NodeId nid) const {
  return walk_ ? skipped_covering(walk_->nodes_skipped, nid.value) : nullptr;
}

IoResult<NodeBTreeEntry> PstFile::find_node(NodeId nid) {
  // With a walk at hand the answer comes from memory, without the lock. Otherwise the order is
  // lock, root, cache, because root_page reads through the locked stream and the lookup needs all
  // three.
  if (walk_) {
    if (auto it = walk_nodes_.find(nid.value); it != walk_nodes_.end()) return walk_->nodes[it->second];
    // Not read rather than absent: the page that would hold it did not read.
    if (const auto* skipped = skipped_node_page(nid)) return std::unexpected(skipped->error);
    return ndb_fail(NdbErrorKind::BTreePageNotFound, nid.value);
  }
  auto guard = lock_stream();
  if (!guard) return std::unexpected(guard.error());
  auto root = root_page(guard->stream(), BTreeKind::Node);
  if (!root) return std::unexpected(root.error());
  auto cache = borrow_node_btree_cache();
  if (!cache) return std::unexpected(cache.error());
  return find_nbt_entry(layout(), **root, guard->stream(), nid, cache->cache());
}

IoResult<BlockBTreeEntry> PstFile::find_block(std::uint64_t bid) {
  if (walk_) {
    // Both low bits are masked off here and where index_walk fills the map, and the two must
    // agree: 0x14, 0x15 and 0x16 all ask for slot 0x14. The skipped ranges hold tree keys and are
    // compared by bid_for_lookup.
    if (auto it = walk_blocks_.find(bid & ~std::uint64_t{3}); it != walk_blocks_.end()) return walk_->blocks[it->second];
    if (const auto* skipped = skipped_covering(walk_->blocks_skipped, bid_for_lookup(bid)))
      return std::unexpected(skipped->error);
    return ndb_fail(NdbErrorKind::BTreePageNotFound, bid_for_lookup(bid));
  }
  auto guard = lock_stream();
  if (!guard) return std::unexpected(guard.error());
  auto root = root_page(guard->stream(), BTreeKind::Block);
  if (!root) return std::unexpected(root.error());
  auto cache = borrow_block_btree_cache();
  if (!cache) return std::unexpected(cache.error());
  return find_bbt_entry(layout(), **root, guard->stream(), bid_for_lookup(bid), cache->cache());
}

// Needs no tree lookup, as the entry already says where the block lies. The lock is held for this
// one read, so others may use the stream between blocks.
IoResult<Block> PstFile::read_block_at(const BlockBTreeEntry& entry) {
  auto guard = lock_stream();
  if (!guard) return std::unexpected(guard.error());
  return read_block(layout(), guard->stream(), crypt_, entry);
}

// Under the stream lock: reads the BBT root, borrows the block page cache,
// finds the BBT entry of `bid` and hands all of it to `step`.
template <class T, class Step>
IoResult<T> PstFile::with_block_entry(std::uint64_t bid, const Step& step) {
  // Lock and cache stay held while `step` runs. A step must work on the references it is given and
  // not call back into read_data, read_block_at or another method that locks.
  auto guard = lock_stream();
  if (!guard) return std::unexpected(guard.error());
  ByteStream& s = guard->stream();
  // 4 KB layout: every block lookup below (data-tree and sub-node children
  // too) answers from the open-time walk, first entry in walk order.
  const BTreePage* root = walk_bbt_leaf_.get();
  if (!root) {
    auto read = root_page(s, BTreeKind::Block);
    if (!read) return std::unexpected(read.error());
    root = *read;
  }
  auto cache = borrow_block_btree_cache();
  if (!cache) return std::unexpected(cache.error());
  IoResult<BlockBTreeEntry> entry = std::unexpected(IoError());
  // The maps are asked here rather than the leaf because the skipped ranges go with them: a block
  // whose page did not read gives that page's error, a block in no page gives BTreePageNotFound.
  if (walk_) {
    if (auto it = walk_blocks_.find(bid & ~std::uint64_t{3}); it != walk_blocks_.end())
      entry = walk_->blocks[it->second];
    else if (const auto* skipped = skipped_covering(walk_->blocks_skipped, bid_for_lookup(bid)))
      entry = std::unexpected(skipped->error);
    else
      entry = ndb_fail(NdbErrorKind::BTreePageNotFound, bid_for_lookup(bid));
  } else {
    entry = find_bbt_entry(layout(), *root, s, bid_for_lookup(bid), cache->cache());
  }
  if (!entry) return std::unexpected(entry.error());
  return step(s, *root, cache->cache(), *entry);
}

// The data tree of `bid_data` through one of the collecting readers, its
// error located at the tree's top block.
template <class T, class Collect>
IoResult<T> PstFile::collect_data_tree(std::uint64_t bid_data, const Collect& collect) {
  // An error from reading the top block passes on as it is; errors of the collector get the tree's
  // location. `blocks` lives for this one call, while the page cache is the file's and outlasts
  // it.
  return with_block_entry<T>(bid_data, [this, &collect](ByteStream& s, const BTreePage& root, PageCache& cache,
                                                        const BlockBTreeEntry& entry) -> IoResult<T> {
    auto block = read_block(layout(), s, crypt_, entry);
    if (!block) return std::unexpected(block.error());
    BlockCache blocks;
    return located(collect(layout(), *block, s, crypt_, root, cache, blocks), NdbStructure::DataTree, entry.bref.ib);
  });
}

IoResult<std::vector<DataBlock>> PstFile::read_data_blocks(std::uint64_t bid_data, std::size_t limit) {
  // The pack stands for the argument list collect_data_tree passes to each collector; the lambda
  // adds `limit` at its end, so the shared code need not know of it.
  return collect_data_tree<std::vector<DataBlock>>(bid_data, [limit](auto&&... args) {
    return collect_data_blocks(args..., limit);
  });
}

IoResult<std::vector<BlockBTreeEntry>> PstFile::read_data_leaves(std::uint64_t bid_data) {
  return with_block_entry<std::vector<BlockBTreeEntry>>(
      bid_data, [this](ByteStream& s, const BTreePage& root, PageCache& cache,
                       const BlockBTreeEntry& entry) -> IoResult<std::vector<BlockBTreeEntry>> {
        // Written out instead of going through collect_data_tree, because this collector also
        // takes the top block's entry. The result is entries, not bytes, which read_block_at can
        // then read one at a time.
        auto block = read_block(layout(), s, crypt_, entry);
        if (!block) return std::unexpected(block.error());
        BlockCache blocks;
        return located(collect_data_leaf_entries(layout(), *block, entry, s, crypt_, root, cache, blocks),
                       NdbStructure::DataTree, entry.bref.ib);
      });
}

IoResult<std::vector<std::uint8_t>> PstFile::read_data_joined(std::uint64_t bid_data, std::size_t limit) {
  return collect_data_tree<std::vector<std::uint8_t>>(bid_data, [limit](auto&&... args) {
    return collect_data_bytes(args..., limit);
  });
}

IoResult<std::vector<std::uint8_t>> PstFile::read_data(std::uint64_t bid_data, std::size_t limit) {
  return with_block_entry<std::vector<std::uint8_t>>(
      bid_data, [this, limit](ByteStream& s, const BTreePage& root, PageCache& cache,
                              const BlockBTreeEntry& entry) -> IoResult<std::vector<std::uint8_t>> {
        auto block = read_block(layout(), s, crypt_, entry);
        if (!block) return std::unexpected(block.error());
        BlockCache blocks;
        // The reader is built and drained within the step, while the stream is locked and the page
        // cache and `blocks` are still there. Errors from building it and from reading get the
        // same location.
        auto reader = read_data_tree(layout(), *block, s, crypt_, root, cache, blocks);
        if (!reader) return std::unexpected(std::move(reader.error().at(NdbStructure::DataTree, entry.bref.ib)));
        return located(reader->read_all(limit), NdbStructure::DataTree, entry.bref.ib);
      });
}

IoResult<std::vector<SubNodeEntry>> PstFile::read_sub_nodes(std::uint64_t bid_sub) {
  return with_block_entry<std::vector<SubNodeEntry>>(
      bid_sub, [this](ByteStream& s, const BTreePage& root, PageCache& cache,
                      const BlockBTreeEntry& entry) -> IoResult<std::vector<SubNodeEntry>> {
        // No crypt method is passed for a sub-node block, unlike for the data blocks above. Blocks
        // below the top one are looked up through `root` and `cache`.
        auto block = read_sub_node_block(layout(), s, entry);
        if (!block) return std::unexpected(block.error());
        return located(collect_sub_nodes(layout(), *block, s, root, cache), NdbStructure::SubNodeTree,
                       entry.bref.ib);
      });
}

IoResult<SubNodeEntry> PstFile::find_sub_node(std::uint64_t bid_sub, NodeId nid) {
  return with_block_entry<SubNodeEntry>(
      bid_sub, [this, nid](ByteStream& s, const BTreePage& root, PageCache& cache,
                           const BlockBTreeEntry& entry) -> IoResult<SubNodeEntry> {
        auto block = read_sub_node_block(layout(), s, entry);
        if (!block) return std::unexpected(block.error());
        return located(find_sub_node_entry(layout(), *block, s, root, nid, cache), NdbStructure::SubNodeTree,
                       entry.bref.ib);
      });
}

IoResult<BTreeSurvey> PstFile::walk_btrees(const std::function<IoResult<void>(const NodeBTreeEntry&)>& on_node,
                                           const std::function<IoResult<void>(const BlockBTreeEntry&)>& on_block) {
  // One lock spans both walks, so the callbacks run with the stream held and must not call methods
  // that lock it. All nodes come before the first block. An error from a walk or a callback ends
  // the survey, and the counts so far are dropped.
  auto guard = lock_stream();
  if (!guard) return std::unexpected(guard.error());
  BTreeSurvey survey;
  auto nodes = walk_btree(layout(), guard->stream(), node_btree_root(), BTreeKind::Node,
                          [&](const BTreePage& leaf) -> IoResult<void> {
                            for (const auto& e : leaf.nodes)
                              if (auto r = on_node(e); !r) return r;
                            return {};
                          });
  if (!nodes) return std::unexpected(nodes.error());
  survey.node_tree = *nodes;
  auto blocks = walk_btree(layout(), guard->stream(), block_btree_root(), BTreeKind::Block,
                           [&](const BTreePage& leaf) -> IoResult<void> {
                             for (const auto& e : leaf.blocks)
                               if (auto r = on_block(e); !r) return r;
                             return {};
                           });
  if (!blocks) return std::unexpected(blocks.error());
  survey.block_tree = *blocks;
  return survey;
}

// Gathers entries in walk order, not key order: the last leaf comes first, but entries within a
// leaf keep their places. Leaves holding 1, 2 and 3, 4 under one root give 3, 4, 1, 2. Bad pages
// below a root go to the skipped lists and to `warnings`, where the node tree's stand first; an
// unreadable root fails the call.
IoResult<PstFile::LeafWalk> PstFile::walk_leaves() {
  auto guard = lock_stream();
  if (!guard) return std::unexpected(guard.error());
  LeafWalk walk;
  auto nodes = walk_btree_leaves(layout(), guard->stream(), node_btree_root(), BTreeKind::Node, walk.warnings,
                                 [&](const BTreePage& leaf) {
                                   walk.nodes.insert(walk.nodes.end(), leaf.nodes.begin(), leaf.nodes.end());
                                 },
                                 &walk.nodes_skipped);
  if (!nodes) return std::unexpected(nodes.error());
  walk.node_tree = *nodes;
  auto blocks = walk_btree_leaves(layout(), guard->stream(), block_btree_root(), BTreeKind::Block, walk.warnings,
                                  [&](const BTreePage& leaf) {
                                    walk.blocks.insert(walk.blocks.end(), leaf.blocks.begin(), leaf.blocks.end());
                                  },
                                  &walk.blocks_skipped);
  if (!blocks) return std::unexpected(blocks.error());
  walk.block_tree = *blocks;
  return walk;
}

IoResult<void> PstFile::index_walk() {
  // Takes the stream lock itself, so stream_ must be set and not held. On failure no member has
  // been touched, and walk_ stays null.
  auto walk = walk_leaves();
  if (!walk) return std::unexpected(walk.error());
  // Const from here on, because the maps below store positions in its vectors; an insertion or a
  // sort would make them point at other entries.
  auto shared = std::make_shared<const LeafWalk>(std::move(*walk));
  walk_nodes_.reserve(shared->nodes.size());
  walk_blocks_.reserve(shared->blocks.size());
  // First entry in walk order wins.
  for (std::size_t i = 0; i < shared->nodes.size(); ++i) walk_nodes_.emplace(shared->nodes[i].nid.value, i);
  // emplace leaves a present key alone. As the last leaf is walked first, a key found in two
  // leaves keeps the entry of the later one.
  for (std::size_t i = 0; i < shared->blocks.size(); ++i)
    walk_blocks_.emplace(shared->blocks[i].bref.bid & ~std::uint64_t{3}, i);
  // One sorted leaf of the first entry of every key, as the lookups below
  // the node level search it.
  auto leaf = std::make_shared<BTreePage>();
  // Keyed by bid_for_lookup rather than by the mask above, because that is how find_bbt_entry
  // compares the entries of a leaf.
  std::unordered_map<std::uint64_t, bool> seen;
  seen.reserve(shared->blocks.size());
  for (const auto& b : shared->blocks)
    if (seen.emplace(bid_for_lookup(b.bref.bid), true).second) leaf->blocks.push_back(b);
  std::stable_sort(leaf->blocks.begin(), leaf->blocks.end(), [](const BlockBTreeEntry& a, const BlockBTreeEntry& b) {
    return bid_for_lookup(a.bref.bid) < bid_for_lookup(b.bref.bid);
  });
  // Set by hand, as this page does not pass through parse_btree_page. It holds because repeats
  // were dropped and the rest sorted. Left false, a lookup would scan the store's whole block
  // list. The level stays at its default 0, which makes find_in_tree treat the page as a leaf.
  leaf->blocks_sorted = true;
  leaf->trailer.ptype = 0x80;
  // Leaf and walk are set together, once the maps are filled: with_block_entry picks its root by
  // the one and its way of lookup by the other.
  walk_bbt_leaf_ = std::move(leaf);
  walk_ = std::move(shared);
  return {};
}

// ---------------------------------------------------------------------------

struct PstFileOpener {
// `four_k`: the file must be of the 4 KB layout (wVer 36), or must not be.
template <class Header, class ReadHeader>
static IoResult<std::shared_ptr<PstFile>> open_with(std::unique_ptr<ByteStream> stream, PstFormat format,
                                             ReadHeader read_header, std::shared_ptr<PstFile> file,
                                             bool four_k = false) {
  // The order of steps matters: the layout follows from the header, the density list and the root
  // checks read through the layout, and index_walk needs the stream in its final place. `stream`
  // is owned here, so an early return closes it.
  auto header = read_header(*stream);
  if (!header) return std::unexpected(std::move(header.error().at(NdbStructure::Header, 0)));  // the stream closes here
  // Fails in both directions: wVer 36 with four_k false, and any other version with four_k true.
  // ANSI headers are not asked.
  if (format == PstFormat::Unicode && (header->w_ver == kUnicode4kVersion) != four_k) {
    IoError e = ndb_error_into_io_error(NdbError::make(NdbErrorKind::InvalidNdbVersion, header->w_ver));
    return std::unexpected(std::move(e.at(NdbStructure::Header, 0)));
  }
  file->format_ = format;
  file->layout_ = format == PstFormat::Ansi ? &kAnsiLayout
                  : header->w_ver == kUnicode4kVersion ? &kUnicode4kLayout
                                                       : &kUnicodeLayout;
  file->crypt_ = header->crypt_method;
  file->header_ = std::move(*header);
  // A density list that does not read is kept as an error in density_ and does not fail the open.
  if (file->layout().has_density_list)
    file->density_ = read_density_list(file->layout(), *stream);
  else
    file->density_ = std::unexpected(IoError(IoErrorKind::Unsupported, "no density list on 4 KB pages"));
  file->check_header_against_file(*stream);
  // Moved after the checks above, which still read through `*stream`, and before index_walk, which
  // locks and uses stream_.
  file->stream_ = std::move(stream);
  if (file->has_4k_pages()) {
    if (auto r = file->index_walk(); !r) return std::unexpected(r.error());
  }
  return file;
}
// A file opened read-only carries OpenedReadOnly in writer_error_ from the start; one opened for
// writing does not get it.
static std::shared_ptr<PstFile> make(bool read_only) {
  std::shared_ptr<PstFile> file(new PstFile());
  if (read_only) file->writer_error_ = PstError::make(PstErrorKind::OpenedReadOnly);
  return file;
}
};

// four_k stays false here, so a file with wVer 36 fails with InvalidNdbVersion instead of being
// read with 512-byte pages.
IoResult<std::shared_ptr<PstFile>> open_unicode_pst_file(std::unique_ptr<ByteStream> stream) {
  return PstFileOpener::open_with<UnicodeHeader>(std::move(stream), PstFormat::Unicode, read_unicode_header,
                                                PstFileOpener::make(true));
}

IoResult<std::shared_ptr<PstFile>> open_unicode_4k_pst_file(std::unique_ptr<ByteStream> stream) {
  return PstFileOpener::open_with<UnicodeHeader>(std::move(stream), PstFormat::Unicode, read_unicode_header,
                                                PstFileOpener::make(true), true);
}

IoResult<std::shared_ptr<PstFile>> open_ansi_pst_file(std::unique_ptr<ByteStream> stream) {
  return PstFileOpener::open_with<AnsiHeader>(std::move(stream), PstFormat::Ansi, read_ansi_header,
                                             PstFileOpener::make(true));
}

IoResult<std::shared_ptr<PstFile>> open_unicode_pst_file_for_writing(std::unique_ptr<ByteStream> stream) {
  // Asked before the header is read, so a null or read-only stream gives NoWriteAccess whatever
  // the file holds. As four_k stays false below, the 4 KB layout cannot be opened for writing.
  if (!stream || !stream->writable())
    return std::unexpected(pst_error_into_io_error(
        PstError::with_text(PstErrorKind::NoWriteAccess, "the stream is not open for writing")));
  return PstFileOpener::open_with<UnicodeHeader>(std::move(stream), PstFormat::Unicode, read_unicode_header,
                                                PstFileOpener::make(false));
}

namespace {
// wVer at offset 10, read through a stream that is then rewound.
IoResult<std::uint16_t> probe_version(ByteStream& s) {
  std::uint8_t b[kFileSignatureSize];
  // An image shorter than the signature fails here, before a layout is chosen.
  if (auto r = s.read_exact(b); !r) return std::unexpected(r.error());
  if (auto r = s.seek(0); !r) return std::unexpected(r.error());
  return read_file_signature(b).version;
}

// Takes a maker of streams, not a stream, because an opener consumes the one it gets and closes it
// on failure. The second attempt below needs a fresh one.
template <class MakeStream>
IoResult<std::shared_ptr<PstFile>> open_routed(const MakeStream& make_stream) {
  auto probe = make_stream();
  if (!probe) return std::unexpected(probe.error());
  auto ver = probe_version(**probe);
  if (!ver) return std::unexpected(ver.error());
  if (auto r = (*probe)->seek(0); !r) return std::unexpected(r.error());
  switch (layout_route(*ver)) {
    case LayoutRoute::Ansi: return open_ansi_pst_file(std::move(*probe));
    case LayoutRoute::Unicode: return open_unicode_pst_file(std::move(*probe));
    case LayoutRoute::Unicode4k: return open_unicode_4k_pst_file(std::move(*probe));
    // This version value does not settle the format, so Unicode is tried first and ANSI after it.
    case LayoutRoute::UnicodeThenAnsi: break;
  }
  auto unicode = open_unicode_pst_file(std::move(*probe));
  if (unicode) return unicode;
  auto again = make_stream();
  // The Unicode error is what the caller sees, both when no second stream can be made and when
  // ANSI fails as well. If ANSI opens, that error is dropped.
  if (!again) return unicode;
  auto ansi = open_ansi_pst_file(std::move(*again));
  if (ansi) return ansi;
  return unicode;
}
}  // namespace

IoResult<std::shared_ptr<PstFile>> open_pst_file(const std::filesystem::path& path) {
  return open_routed([&]() -> IoResult<std::unique_ptr<ByteStream>> {
    auto s = FileStream::open_read_only(path);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<ByteStream>(std::move(*s));
  });
}

IoResult<std::shared_ptr<PstFile>> open_pst_file_from_bytes(std::vector<std::uint8_t> bytes) {
  // The image is moved in once and shared, so both attempts of open_routed get a stream over the
  // same buffer.
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  return open_routed([&]() -> IoResult<std::unique_ptr<ByteStream>> {
    return std::unique_ptr<ByteStream>(std::make_unique<MemoryStream>(shared, false));
  });
}

}  // namespace halvoren::ndb
