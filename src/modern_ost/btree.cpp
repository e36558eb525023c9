// Header, B-tree pages and the two full walks done at open, through the
// shared node database.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include <fmt/format.h>

#include "pst/ndb/stream.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/modern_ost/bytes.hpp"
#include "pst/ndb/page.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/modern_ost/reader.hpp"

namespace halvoren::modern_ost {

namespace {
// Opens a 4 KB page OST, from a file descriptor or from bytes in memory, and turns it into one
// ModernOst value. open_modern_ost_source reads the header through the source, checks its magic,
// client and version, and then lets the shared node database walk both B-trees. The leaf entries
// found there are copied into the local node and block types and indexed by build_indexes for
// lookup by id. Single pages and single trees can also be read straight from a Handle, with
// HandleStream adapting it to the node database's stream interface. Failures of that layer are
// translated to ModernOstError, where a nonzero os_error separates system failures from short
// reads.
constexpr const char* kEofText = "failed to fill whole buffer";
}  // namespace

// Takes the errno value as an argument, so the number and its text are fixed here, whatever later
// calls do to errno.
ModernOstError ModernOstError::io(int err) {
  ModernOstError e;
  e.kind = ModernOstErrorKind::Io;
  e.os_error = err;
  e.message = std::strerror(err);
  return e;
}

ModernOstError ModernOstError::bad_header(std::string text) {
  ModernOstError e;
  e.kind = ModernOstErrorKind::BadHeader;
  e.message = std::move(text);
  return e;
}

ModernOstError ModernOstError::bad_page(std::uint64_t offset, std::string text) {
  ModernOstError e;
  e.kind = ModernOstErrorKind::BadPage;
  e.offset = offset;
  e.message = std::move(text);
  return e;
}

// Built on bad_page, but the flag changes the meaning of offset: it now counts from the start of
// the node's data, and modern_ost_error_text words it that way.
ModernOstError ModernOstError::bad_node_data(std::uint64_t position, std::string text) {
  ModernOstError e = bad_page(position, std::move(text));
  e.inside_node = true;
  return e;
}

// The two BadPage wordings differ in what the number is measured from. A bad_page at offset 4096
// prints "file offset 0x1000", while the same number from bad_node_data prints "position 0x1000
// inside the node".
std::string modern_ost_error_text(const ModernOstError& e) {
  switch (e.kind) {
    case ModernOstErrorKind::Io:
      return fmt::format("I/O error: {}", e.message);
    case ModernOstErrorKind::NotModernOst:
      return fmt::format("Not a modern OST: wMagicClient=0x{:04X} wVer={}", e.magic_client,
                         e.version);
    case ModernOstErrorKind::BadHeader:
      return fmt::format("Bad header: {}", e.message);
    case ModernOstErrorKind::BadPage:
      if (e.inside_node) return fmt::format("Bad page at position 0x{:X} inside the node: {}", e.offset, e.message);
      return fmt::format("Bad page at file offset 0x{:X}: {}", e.offset, e.message);
  }
  return e.message;
}

const char* modern_ost_tree_name(ModernOstTree tree) {
  return tree == ModernOstTree::Nbt ? "Nbt" : "Bbt";
}

// ---------------------------------------------------------------- source

struct ModernOstSource::Descriptor {
  // Takes ownership of f: the destructor closes it, so whoever passed it in must not close it as
  // well.
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice, and the second close could hit an
  // unrelated file that had been given the number meanwhile. Sharing goes through shared_ptr
  // instead.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd = -1;
};

// The source takes over fd. It is closed when the last owner of the shared Descriptor goes away,
// not when this one object does.
ModernOstSource ModernOstSource::descriptor(int fd, std::filesystem::path name) {
  ModernOstSource s;
  s.path_ = std::move(name);
  s.fd_ = std::make_shared<const Descriptor>(fd);
  return s;
}

// Leaves fd_ unset, so reads are served from the vector and duplicate() on such a source fails
// with EBADF.
ModernOstSource ModernOstSource::memory(std::vector<std::uint8_t> bytes) {
  ModernOstSource s;
  s.path_ = "(memory)";
  s.memory_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return s;
}

namespace {
// The zero os_error is what marks a short read. open_modern_ost_source turns it into a "shorter
// than the header" message and HandleStream into an unexpected end of file, so it must stay zero.
ModernOstError eof_error() {
  ModernOstError e;
  e.kind = ModernOstErrorKind::Io;
  e.os_error = 0;
  e.message = kEofText;
  return e;
}

// Reads exactly len bytes; a short read is the end-of-file failure.
std::expected<std::vector<std::uint8_t>, ModernOstError> read_exact(
    const std::shared_ptr<const std::vector<std::uint8_t>>& memory, int fd, std::uint64_t offset,
    std::size_t len) {
  if (memory) {
    // The offset is tested first so that the subtraction cannot wrap, and the form avoids
    // computing offset + len, which could overflow. With 100 bytes, offset 90 and len 20, 100 - 90
    // = 10 is less than 20 and the read fails as a whole.
    if (offset > memory->size() || memory->size() - offset < len) return std::unexpected(eof_error());
    return std::vector<std::uint8_t>(memory->begin() + static_cast<std::ptrdiff_t>(offset),
                                     memory->begin() + static_cast<std::ptrdiff_t>(offset + len));
  }
  if (fd < 0) return std::unexpected(ModernOstError::io(EBADF));
  std::vector<std::uint8_t> out(len);
  std::size_t got = 0;
  // pread may return fewer bytes than asked for, so the loop goes on at offset + got until the
  // buffer is full. A len of 0 skips the loop and gives an empty vector.
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      // A signal came before anything was read; got is unchanged, so the same range is simply
      // asked for again.
      if (errno == EINTR) continue;
      return std::unexpected(ModernOstError::io(errno));
    }
    // Zero bytes means the end of the file was reached with part of the range still to come. The
    // bytes gathered so far are dropped, not returned.
    if (n == 0) return std::unexpected(eof_error());
    got += static_cast<std::size_t>(n);
  }
  return out;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, ModernOstError> ModernOstSource::Handle::read(
    std::uint64_t offset, std::size_t len) const {
  // A handle without a descriptor passes -1, which read_exact answers with EBADF unless the bytes
  // are in memory.
  return read_exact(memory_, fd_ ? fd_->fd : -1, offset, len);
}

std::expected<std::unique_ptr<ModernOstSource::Handle>, ModernOstError> ModernOstSource::open()
    const {
  // Reads use pread: every handle shares the one descriptor.
  if (!memory_ && !fd_) return std::unexpected(ModernOstError::io(EBADF));
  return std::make_unique<Handle>(memory_, fd_);
}

std::expected<int, ModernOstError> ModernOstSource::duplicate() const {
  if (!fd_) return std::unexpected(ModernOstError::io(EBADF));
  // The caller owns the returned number and has to close it or hand it on. Both numbers refer to
  // one open file and share its file position, which does not disturb reads made here because
  // pread takes its own offset. The flag closes the copy on exec.
  const int fd = ::fcntl(fd_->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ModernOstError::io(errno));
  return fd;
}

std::expected<std::vector<std::uint8_t>, ModernOstError> ModernOstSource::read(
    std::uint64_t offset, std::size_t len) const {
  auto h = open();
  if (!h) return std::unexpected(h.error());
  return (*h)->read(offset, len);
}

// ---------------------------------------------------------------- lookups

void ModernOst::build_indexes() {
  // Clearing first lets the indexes be built again after the entry lists change. They hold
  // positions in the vectors, so reordering or erasing entries without a rebuild makes lookups
  // return the wrong entry.
  node_index.clear();
  block_index.clear();
  node_index.reserve(node_entries.size());
  block_index.reserve(block_entries.size());
  // emplace does not replace an existing key, so when a node id occurs twice the first entry is
  // the one find_node returns.
  for (std::size_t i = 0; i < node_entries.size(); ++i) node_index.emplace(node_entries[i].nid, i);
  for (std::size_t i = 0; i < block_entries.size(); ++i)
    block_index.emplace(block_entries[i].bid & ~std::uint64_t{3}, i);
}

// The pointer refers into node_entries and is valid only until that vector is changed or
// destroyed. A null result means the id is not in the tree.
const ModernOstNodeEntry* ModernOst::find_node(std::uint32_t nid) const {
  auto it = node_index.find(nid);
  return it == node_index.end() ? nullptr : &node_entries[it->second];
}

// Ignores the two low bits of the id, as build_indexes does for its keys; the two masks must stay
// the same. For example 0x1E and 0x1C both look up 0x1C.
const ModernOstBlockEntry* ModernOst::find_block(std::uint64_t bid) const {
  auto it = block_index.find(bid & ~std::uint64_t{3});
  return it == block_index.end() ? nullptr : &block_entries[it->second];
}

// ---------------------------------------------------------------- pages

ModernOstError from_ndb(const ndb::IoError& error, std::uint64_t offset) {
  // System failures come first and keep their error code but no offset. For the rest, the location
  // recorded in the error wins over the offset given by the caller, which is just a fallback.
  if (error.os_code() != 0) return ModernOstError::io(error.os_code());
  const std::uint64_t at = error.location() ? error.location()->offset : offset;
  return ModernOstError::bad_page(at, error.message());
}

namespace {

// The node database's byte stream over a face handle (page reads of the
// walk on the face's own handle).
class HandleStream final : public ndb::ByteStream {
 public:
  // Keeps a reference, not a copy, so the handle must outlive the stream. walk_tree meets this by
  // making the stream a local of the call that received the handle.
  explicit HandleStream(const ModernOstSource::Handle& handle) : handle_(handle) {}
  ndb::IoResult<void> read_exact(std::span<std::uint8_t> out) override {
    auto bytes = handle_.read(pos_, out.size());
    if (!bytes) {
      // The system error code survives the trip through the node database, so from_ndb can restore
      // it afterwards. A failure without a code becomes an end-of-file error.
      if (bytes.error().os_error != 0) return std::unexpected(ndb::IoError::from_os(bytes.error().os_error));
      return std::unexpected(ndb::IoError::unexpected_eof());
    }
    std::copy(bytes->begin(), bytes->end(), out.begin());
    // The position moves only after a full read, so a failed read leaves the stream where it was.
    pos_ += out.size();
    return {};
  }
  // Accepts offsets beyond the end as well; such a position shows up as a failure at the next
  // read.
  ndb::IoResult<void> seek(std::uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  std::uint64_t position() const override { return pos_; }

 private:
  const ModernOstSource::Handle& handle_;
  std::uint64_t pos_ = 0;
};

// A missing sub-node block or parent is stored as 0, so later code has to treat 0 as "none" for
// these two fields.
ModernOstNodeEntry face_node(const ndb::NodeBTreeEntry& n) {
  return {n.nid.value, n.bid_data, n.bid_sub.value_or(0), n.parent ? n.parent->value : 0};
}
ModernOstBlockEntry face_block(const ndb::BlockBTreeEntry& b) {
  return {b.bref.bid, b.bref.ib, b.cb, b.cb_inflated};
}

}  // namespace

ModernOstResult<ModernOstPage> modern_ost_read_btree_page(const ModernOstSource::Handle& file,
                                                          std::uint64_t offset) {
  auto bytes = file.read(offset, kPageSize);
  if (!bytes) {
    // A failed read, short or not, is reported as a bad page at this offset. The cause survives
    // just as text, so callers cannot tell the cases apart by os_error.
    return std::unexpected(ModernOstError::bad_page(
        offset, fmt::format("read page bytes failed: {}", bytes.error().message)));
  }
  const auto& p = *bytes;
  // The tree is chosen from one byte of the page itself: 0x81 selects the node tree and any other
  // value is parsed as the block tree. The read returned exactly kPageSize bytes, so this index
  // relies on that constant being larger than 4072.
  const auto kind = p[4072] == 0x81 ? ndb::BTreeKind::Node : ndb::BTreeKind::Block;
  auto parsed = ndb::parse_btree_page(ndb::kUnicode4kLayout, p, kind);
  if (!parsed) return std::unexpected(ModernOstError::bad_page(offset, parsed.error().message()));
  ModernOstPage page;
  page.tree = kind == ndb::BTreeKind::Node ? ModernOstTree::Nbt : ModernOstTree::Bbt;
  page.level = parsed->level;
  for (const auto& c : parsed->children) page.intermediate.push_back({c.btkey, c.bref.bid, c.bref.ib});
  for (const auto& n : parsed->nodes) page.nodes.push_back(face_node(n));
  for (const auto& b : parsed->blocks) page.blocks.push_back(face_block(b));
  return page;
}

namespace {
template <class Entry>
ModernOstResult<std::vector<Entry>> walk_tree(const ModernOstSource::Handle& file, std::uint64_t root,
                                              std::vector<std::string>& warnings, ndb::BTreeKind kind) {
  HandleStream stream(file);
  std::vector<Entry> out;
  // Only the root's file offset is known here, so the block id half of the reference is passed as
  // 0. The callback copies entries out of each leaf as it is handed over, so no page has to be
  // kept.
  auto walked = ndb::walk_btree_leaves(ndb::kUnicode4kLayout, stream, ndb::BlockRef{0, root}, kind, warnings,
                                       [&](const ndb::BTreePage& leaf) {
                                         // Chosen at compile time, because the branch for the
                                         // other entry type would not compile for this vector.
                                         if constexpr (std::is_same_v<Entry, ModernOstNodeEntry>) {
                                           for (const auto& n : leaf.nodes) out.push_back(face_node(n));
                                         } else {
                                           for (const auto& b : leaf.blocks) out.push_back(face_block(b));
                                         }
                                       });
  // On failure the entries gathered so far are dropped, and the root's offset is reported if the
  // error names no place of its own.
  if (!walked) return std::unexpected(from_ndb(walked.error(), root));
  return out;
}
}  // namespace

ModernOstResult<std::vector<ModernOstNodeEntry>> modern_ost_walk_nbt(
    const ModernOstSource::Handle& file, std::uint64_t root, std::vector<std::string>& warnings) {
  return walk_tree<ModernOstNodeEntry>(file, root, warnings, ndb::BTreeKind::Node);
}

ModernOstResult<std::vector<ModernOstBlockEntry>> modern_ost_walk_bbt(
    const ModernOstSource::Handle& file, std::uint64_t root, std::vector<std::string>& warnings) {
  return walk_tree<ModernOstBlockEntry>(file, root, warnings, ndb::BTreeKind::Block);
}

// ---------------------------------------------------------------- open

ModernOstResult<ModernOst> open_modern_ost_source(ModernOstSource source) {
  // Declared outside the block because the raw header is needed to the end of the function, while
  // the handle used to read it is released at once, before source is moved.
  std::vector<std::uint8_t> h;
  {
    auto handle = source.open();
    if (!handle) return std::unexpected(handle.error());
    auto header = (*handle)->read(0, kHeaderSize);
    if (!header) {
      if (header.error().os_error == 0)
        return std::unexpected(ModernOstError::bad_header("file is shorter than the 564-byte header"));
      return std::unexpected(header.error());
    }
    h = std::move(*header);
  }
  if (std::memcmp(h.data(), "!BDN", 4) != 0)
    return std::unexpected(ModernOstError::bad_header("dwMagic != \"!BDN\""));
  const std::uint16_t client = le16(h, 8);
  const std::uint16_t version = le16(h, 10);
  // Both fields must match. The values found are carried in the error, so the message shows what
  // the file claims to be.
  if (client != 0x4F53 || version != ndb::kUnicode4kVersion) {
    ModernOstError e;
    e.kind = ModernOstErrorKind::NotModernOst;
    e.magic_client = client;
    e.version = version;
    return std::unexpected(e);
  }
  // The shared node database: header checks (both CRCs), then the walk of
  // every leaf of both B-trees.
  // The node database reads a duplicate of the source's descriptor.
  auto file = [&]() -> ndb::IoResult<std::shared_ptr<ndb::PstFile>> {
    if (source.in_memory()) return ndb::open_pst_file_from_bytes(*source.memory_bytes());
    auto fd = source.duplicate();
    // The failure is passed through the node database's error type so that both ways of opening
    // end in the same error handling below.
    if (!fd) return std::unexpected(ndb::IoError::from_os(fd.error().os_error));
    return ndb::open_unicode_4k_pst_file(ndb::FileStream::adopt_read_only(*fd));
  }();
  if (!file) {
    // The order decides the kind of error: a system failure becomes Io, a fault located in the
    // header becomes BadHeader, and the rest becomes BadPage. The value at header offset 224, the
    // node tree's root offset, is the fallback place for the last kind.
    const auto& e = file.error();
    if (e.os_code() != 0) return std::unexpected(ModernOstError::io(e.os_code()));
    if (e.location() && e.location()->structure == ndb::NdbStructure::Header)
      return std::unexpected(ModernOstError::bad_header(e.message()));
    return std::unexpected(from_ndb(e, le64(h, 224)));
  }
  const ndb::PstFile::LeafWalk* walk = (*file)->opening_walk();
  // The leaf walk is the source of both entry lists, so a file opened without one is refused here.
  if (!walk) return std::unexpected(ModernOstError::bad_header("not the 4 KB page layout"));
  ModernOst ost;
  ost.file_end = le64(h, 184);
  ost.nbt_root = {le64(h, 216), le64(h, 224)};
  ost.bbt_root = {le64(h, 232), le64(h, 240)};
  ost.node_entries.reserve(walk->nodes.size());
  for (const auto& n : walk->nodes) ost.node_entries.push_back(face_node(n));
  ost.block_entries.reserve(walk->blocks.size());
  for (const auto& b : walk->blocks) ost.block_entries.push_back(face_block(b));
  ost.warnings = walk->warnings;
  ost.reader = std::make_shared<ModernOstReader>();
  ost.reader->file = std::move(*file);
  // Moved last, since the lambda above used source by reference to read its bytes or duplicate its
  // descriptor.
  ost.source = std::move(source);
  // Must come after both entry lists are filled, or the lookups would find nothing.
  ost.build_indexes();
  return ost;
}

ModernOstResult<ModernOst> open_modern_ost(const evidence::EvidenceFile& file) {
  auto fd = file.duplicate();
  if (!fd) {
    const std::string reason = evidence::evidence_error_value(fd.error(), "reason");
    // EBADF gives the error a nonzero code, so it counts as a system failure. The evidence layer's
    // own reason, if it has one, replaces just the text.
    ModernOstError e = ModernOstError::io(EBADF);
    if (!reason.empty()) e.message = reason;
    return std::unexpected(e);
  }
  // The source owns the duplicate, so closing it leaves the evidence file's own descriptor open.
  return open_modern_ost_source(ModernOstSource::descriptor(*fd, file.path()));
}

ModernOstResult<ModernOst> open_modern_ost_bytes(std::vector<std::uint8_t> bytes) {
  return open_modern_ost_source(ModernOstSource::memory(std::move(bytes)));
}

}  // namespace halvoren::modern_ost
