#pragma once
// The node database of the PST/OST reader: the ANSI and Unicode layouts and
// the 4 KB layout of newer offline stores (wVer 36: 4096-byte pages, blocks
// up to 64 KiB stored zlib-compressed, every CRC checked).
//
// Opening (read-only; evidence is opened O_RDONLY and never written):
//
//   #include "pst/ndb/ndb.hpp"
//   using namespace halvoren::ndb;
//
//   auto file = open_pst_file(path);              // routes by wVer: ANSI / Unicode / 4 KB
//   // or open_pst_file_from_bytes(bytes)          // an image in memory
//   // or open_unicode_pst_file(std::make_unique<MemoryStream>(bytes))
//   if (!file) { log(file.error().message()); return; }
//   PstFile& pst = **file;
//   pst.format();                                 // PstFormat::Ansi / ::Unicode
//
// Nodes and their data:
//
//   auto node = pst.find_node(kNidMessageStore);  // NodeBTreeEntry
//   auto blocks = pst.read_data_blocks(node->bid_data);   // DataBlock list, decoded
//   auto bytes = pst.read_data(node->bid_data);           // the same, joined
//   if (node->bid_sub) {
//     auto subs = pst.read_sub_nodes(*node->bid_sub);     // SubNodeEntry list
//     auto one = pst.find_sub_node(*node->bid_sub, NodeId{0x8025});
//     auto sub_blocks = pst.read_data_blocks(one->bid_data);
//   }
//
// Lower-level steps, for readers that hold the stream across several reads
// (the table reader): lock_stream(), read_btree_page() of the root from
// node_btree_root()/block_btree_root(), borrow_block_btree_cache(),
// find_bbt_entry(), read_block(), then read_data_tree() for a streaming
// DataTreeReader or collect_data_blocks() for the block list.
//
// The whole leaf walk (depth first, last child first, a warning per skipped
// page): walk_leaves(); on the 4 KB layout it is made at opening and every
// lookup by id answers from it (opening_walk()).
//
// Errors: every failure is an IoError; error().location() names the
// structure (header, page, block, data tree, sub-node tree) and its offset. Check failures carry an NdbError
// (kind InvalidData; `error().ndb_error()->kind`), running out of bytes is
// UnexpectedEof "failed to fill whole buffer", and the write pass reports
// PstError values (see error.hpp).
#include "pst/ndb/block.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/error.hpp"
#include "pst/ndb/header.hpp"
#include "pst/ndb/ids.hpp"
#include "pst/ndb/page.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/ndb/stream.hpp"
#include "pst/ndb/write_pass.hpp"
