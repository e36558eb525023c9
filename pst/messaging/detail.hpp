#pragma once
// Helpers shared by the messaging readers (not part of the interface).
#include "pst/ltp/ids.hpp"
#include "pst/messaging/store.hpp"

namespace halvoren::messaging::detail {

inline std::unexpected<IoError> fail(MessagingError e) {
  return std::unexpected(ltp::io_error_from_messaging(IoErrorKind::InvalidData, std::move(e)));
}
inline std::unexpected<IoError> fail(MessagingErrorKind k, std::int64_t v = 0) {
  return fail(MessagingError::number(k, v));
}
inline std::unexpected<IoError> fail_type(MessagingErrorKind k, PropertyType t) {
  return fail(MessagingError::property_type(k, t));
}

// A busy file lock, as the node database or the list layer reports it,
// becomes FailedToLockFile; every other error passes unchanged.
IoError lock_checked(IoError e);
inline std::unexpected<IoError> pass(IoError e) { return std::unexpected(lock_checked(std::move(e))); }

// Whether a node lookup failed only because the node is not in the tree.
inline bool is_absent_node(const IoError& e, std::uint32_t nid) {
  const ndb::NdbError* n = e.ndb_error();
  return n && n->kind == ndb::NdbErrorKind::BTreePageNotFound && n->value == nid;
}

// The NID_TYPE of a node id, or the node database's InvalidNodeIdType.
Result<ltp::NodeIdType> node_type_of(NodeId id);

// The store's record key must be the entry id's.
Result<void> check_same_store(const PstStore& store, const EntryId& id);

// The filter form of a property id list.
inline std::optional<std::span<const std::uint16_t>> filter_of(const PropertyIds& ids) {
  if (!ids) return std::nullopt;
  return std::span<const std::uint16_t>(*ids);
}


}  // namespace halvoren::messaging::detail
