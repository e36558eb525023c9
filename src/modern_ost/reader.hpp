#pragma once
// The shared node database behind a ModernOst: the opened file of the 4 KB
// layout and the lock that keeps one read at a time on its stream (the face
// is const and may be called from several threads).
#include <memory>
#include <mutex>

#include "pst/ndb/pst_file.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost {

struct ModernOstReader {
  std::shared_ptr<ndb::PstFile> file;
  std::mutex mutex;
};

// A node-database failure as the face reports it: an operating-system error
// is Io, anything else BadPage at the offset the failure names (or `offset`).
ModernOstError from_ndb(const ndb::IoError& error, std::uint64_t offset);

// The node-database entry of a face block entry.
inline ndb::BlockBTreeEntry to_ndb_entry(const ModernOstBlockEntry& e) {
  ndb::BlockBTreeEntry b;
  b.bref = ndb::BlockRef{e.bid, e.offset};
  b.cb = e.stored_size;
  b.cb_inflated = e.inflated_size;
  return b;
}

}  // namespace halvoren::modern_ost
