#pragma once
// What the list and table layer reads a node from. The node database
// provides it (an adapter over the opened file, its block B-tree and the
// node's data and sub-node trees); tests provide blocks held in memory.
//
// A source stands for one node: its data (the leaf blocks of its data tree,
// in order) and its sub-node tree. The heap and a table's row matrix need
// the blocks one by one (items and rows never span blocks); a large value
// held in a sub-node is read as a stream, block after block.
#include <cstdint>
#include <memory>
#include <vector>

#include "pst/ltp/byte_source.hpp"
#include "pst/ltp/ids.hpp"

namespace halvoren::ltp {

// A node's data blocks read one at a time: their number is known at once,
// each block is read (and decoded) when asked for and held by the caller.
class DataBlockList {
 public:
  virtual ~DataBlockList() = default;
  virtual std::size_t block_count() const = 0;
  virtual Result<Bytes> read_block(std::size_t index) = 0;
};

class NodeSource {
 public:
  virtual ~NodeSource() = default;

  virtual FileFormat format() const = 0;
  // The decoded data blocks of the node's data tree, in data order.
  virtual Result<std::vector<Bytes>> data_blocks() = 0;
  // The same blocks, each read only when asked for. This default reads
  // them all at once; a source over a file reads them one at a time.
  virtual Result<std::unique_ptr<DataBlockList>> data_block_list();
  // The node's data as one stream, reading each block only when needed.
  virtual Result<std::unique_ptr<DataStream>> data_stream() = 0;
  // Whether the node has a sub-node tree (bidSub present).
  virtual bool has_sub_nodes() const = 0;
  // The sub-node `nid` of this node's sub-node tree, or the node
  // database's error (for instance the sub-node is not there).
  virtual Result<std::shared_ptr<NodeSource>> sub_node(std::uint32_t nid) = 0;
};

}  // namespace halvoren::ltp
