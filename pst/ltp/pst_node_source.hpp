#pragma once
// The node source over an opened PST or OST file: one node (or sub-node)
// of the file, read through the node database's whole operations, each of
// which takes the file's stream lock for its own duration only.
//
// A source holds a strong handle to the file, so a table context that keeps
// its source keeps the file open for as long as the table lives.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pst/ltp/node_source.hpp"
#include "pst/ndb/block.hpp"
#include "pst/ndb/pst_file.hpp"

namespace halvoren::ltp {

class PstNodeSource final : public NodeSource {
 public:
  // A node or sub-node known by its data tree and (optional) sub-node tree.
  PstNodeSource(std::shared_ptr<ndb::PstFile> file, std::uint32_t node_id, std::uint64_t bid_data,
                std::optional<std::uint64_t> bid_sub);

  // The node `node_id` of the file's node B-tree.
  static Result<std::shared_ptr<PstNodeSource>> open_node(std::shared_ptr<ndb::PstFile> file,
                                                          std::uint32_t node_id);
  // A node from an entry already found.
  static std::shared_ptr<PstNodeSource> from_entry(std::shared_ptr<ndb::PstFile> file,
                                                   const ndb::NodeBTreeEntry& entry);
  static std::shared_ptr<PstNodeSource> from_entry(std::shared_ptr<ndb::PstFile> file,
                                                   const ndb::SubNodeEntry& entry);

  FileFormat format() const override;
  Result<std::vector<Bytes>> data_blocks() override;
  Result<std::unique_ptr<DataBlockList>> data_block_list() override;
  Result<std::unique_ptr<DataStream>> data_stream() override;
  bool has_sub_nodes() const override { return bid_sub_.has_value(); }
  // The sub-node, with its own sub-node tree (attachments keep theirs).
  Result<std::shared_ptr<NodeSource>> sub_node(std::uint32_t nid) override;

  // Every leaf entry of this node's sub-node tree, in node id order; empty
  // when the node has no sub-node tree.
  Result<std::vector<ndb::SubNodeEntry>> sub_node_entries();

  std::uint32_t node_id() const { return node_id_; }
  std::uint64_t bid_data() const { return bid_data_; }
  std::optional<std::uint64_t> bid_sub() const { return bid_sub_; }
  const std::shared_ptr<ndb::PstFile>& file() const { return file_; }

 private:
  std::shared_ptr<ndb::PstFile> file_;
  std::uint32_t node_id_;
  std::uint64_t bid_data_;
  std::optional<std::uint64_t> bid_sub_;
};

// A failure of the node database as this layer reports it: a busy (held)
// file lock becomes FailedToLockFile; every other error passes unchanged.
IoError from_node_database(IoError error);

}  // namespace halvoren::ltp
