/*
 * Serves one node or sub-node of an opened PST file by turning its stored block ids into node
 * database calls. A source starts from a node id looked up in the file or from an entry already
 * found. Its data can then be taken as a vector of blocks, as a list that reads each block on
 * demand, or as one joined stream. Sub-nodes become sources of their own that share the same file
 * handle. Block ids are kept as given and go through bid_for_lookup before a lookup, and failed
 * database calls return through from_node_database.
 */
#include "pst/ltp/pst_node_source.hpp"

#include "pst/ltp/byte_source.hpp"

namespace halvoren::ltp {

// The lock error is replaced whole, so the result carries an LtpError of kind InvalidData and no
// longer the PstError. An error with no PstError inside skips the test.
IoError from_node_database(IoError error) {
  if (const ndb::PstError* p = error.pst_error(); p && p->kind == ndb::PstErrorKind::LockError)
    return io_error_from_ltp(IoErrorKind::InvalidData, LtpError::number(LtpErrorKind::FailedToLockFile));
  return error;
}

PstNodeSource::PstNodeSource(std::shared_ptr<ndb::PstFile> file, std::uint32_t node_id, std::uint64_t bid_data,
                             std::optional<std::uint64_t> bid_sub)
    : file_(std::move(file)), node_id_(node_id), bid_data_(bid_data), bid_sub_(bid_sub) {
  // A sub-node id that looks up as 0 counts as no tree. Dropping it here keeps has_sub_nodes,
  // sub_node and sub_node_entries in agreement, as they test only whether the optional is set.
  if (bid_sub_ && ndb::bid_for_lookup(*bid_sub_) == 0) bid_sub_.reset();
}

Result<std::shared_ptr<PstNodeSource>> PstNodeSource::open_node(std::shared_ptr<ndb::PstFile> file,
                                                                std::uint32_t node_id) {
  auto entry = file->find_node(ndb::NodeId{node_id});
  if (!entry) return std::unexpected(from_node_database(entry.error()));
  // The handle is moved only now because the lookup above still needs it.
  return from_entry(std::move(file), *entry);
}

std::shared_ptr<PstNodeSource> PstNodeSource::from_entry(std::shared_ptr<ndb::PstFile> file,
                                                         const ndb::NodeBTreeEntry& entry) {
  return std::make_shared<PstNodeSource>(std::move(file), entry.nid.value, entry.bid_data, entry.bid_sub);
}

std::shared_ptr<PstNodeSource> PstNodeSource::from_entry(std::shared_ptr<ndb::PstFile> file,
                                                         const ndb::SubNodeEntry& entry) {
  return std::make_shared<PstNodeSource>(std::move(file), entry.node_id().value, entry.bid_data, entry.bid_sub);
}

FileFormat PstNodeSource::format() const {
  return file_->format() == ndb::PstFormat::Ansi ? FileFormat::Ansi : FileFormat::Unicode;
}

// Holds all blocks in memory at once and keeps their boundaries. TableContext::read depends on
// those boundaries, since it starts a new row at the head of each block.
Result<std::vector<Bytes>> PstNodeSource::data_blocks() {
  auto blocks = file_->read_data_blocks(ndb::bid_for_lookup(bid_data_));
  if (!blocks) return std::unexpected(from_node_database(blocks.error()));
  std::vector<Bytes> out;
  out.reserve(blocks->size());
  for (auto& b : *blocks) out.push_back(std::move(b.data));
  return out;
}

namespace {

// The leaves of one data tree, found once; each block read from the file
// when asked for, under the file's lock for that read alone.
class FileBlocks final : public DataBlockList {
 public:
  FileBlocks(std::shared_ptr<ndb::PstFile> file, std::vector<ndb::BlockBTreeEntry> leaves)
      : file_(std::move(file)), leaves_(std::move(leaves)) {}
  std::size_t block_count() const override { return leaves_.size(); }
  Result<Bytes> read_block(std::size_t index) override {
    // With 3 leaves the valid indexes are 0 to 2; index 3 already gives the end-of-file error.
    if (index >= leaves_.size()) return fail_eof();
    auto block = file_->read_block_at(leaves_[index]);
    if (!block) return std::unexpected(from_node_database(block.error()));
    auto* data = std::get_if<ndb::DataBlock>(&*block);
    // A leaf of a data tree that reads as an internal block.
    if (!data) return std::unexpected(ndb::ndb_error_into_io_error(
                   ndb::NdbError::make(ndb::NdbErrorKind::InvalidInternalBlockLevel, 0)));
    return std::move(data->data);
  }

 private:
  // A handle of its own, so the list stays usable after the PstNodeSource that made it is gone.
  std::shared_ptr<ndb::PstFile> file_;
  std::vector<ndb::BlockBTreeEntry> leaves_;
};

}  // namespace

// Only the leaf entries are gathered here, so a block that cannot be read fails later, in
// read_block.
Result<std::unique_ptr<DataBlockList>> PstNodeSource::data_block_list() {
  auto leaves = file_->read_data_leaves(ndb::bid_for_lookup(bid_data_));
  if (!leaves) return std::unexpected(from_node_database(leaves.error()));
  return std::unique_ptr<DataBlockList>(std::make_unique<FileBlocks>(file_, std::move(*leaves)));
}

// The joined bytes are read before the stream exists, so a failed file read is reported here.
Result<std::unique_ptr<DataStream>> PstNodeSource::data_stream() {
  auto data = file_->read_data_joined(ndb::bid_for_lookup(bid_data_));
  if (!data) return std::unexpected(from_node_database(data.error()));
  return std::unique_ptr<DataStream>(std::make_unique<MemoryStream>(std::move(*data)));
}

Result<std::shared_ptr<NodeSource>> PstNodeSource::sub_node(std::uint32_t nid) {
  // Asking for a particular sub-node without a tree is an error that carries the nid, whereas
  // sub_node_entries treats the same state as an empty list.
  if (!bid_sub_)
    return std::unexpected(ndb::ndb_error_into_io_error(ndb::NdbError::make(ndb::NdbErrorKind::SubNodeNotFound, nid)));
  auto entry = file_->find_sub_node(ndb::bid_for_lookup(*bid_sub_), ndb::NodeId{nid});
  if (!entry) return std::unexpected(from_node_database(entry.error()));
  return std::shared_ptr<NodeSource>(from_entry(file_, *entry));
}

Result<std::vector<ndb::SubNodeEntry>> PstNodeSource::sub_node_entries() {
  if (!bid_sub_) return std::vector<ndb::SubNodeEntry>{};
  auto entries = file_->read_sub_nodes(ndb::bid_for_lookup(*bid_sub_));
  if (!entries) return std::unexpected(from_node_database(entries.error()));
  // The move is needed because the vector sits inside the Result and would otherwise be copied.
  return std::move(*entries);
}

}  // namespace halvoren::ltp
