#pragma once
// Property context (PC): the properties of one store, folder, message,
// attachment or named-property map, kept as a BTH keyed by property id in
// the node's heap. Records are read once; values are read on demand.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pst/ltp/heap.hpp"
#include "pst/ltp/node_source.hpp"
#include "pst/ltp/property_value.hpp"

namespace halvoren::ltp {

enum class PropertyRecordKind : std::uint32_t { Small = 0, Heap = 1, Node = 2 };

// Where a property's value lives: inline (Small), in a heap item (Heap) or
// in a sub-node (Node), with the 32-bit value and the type.
struct PropertyRecord {
  PropertyRecordKind kind = PropertyRecordKind::Small;
  std::uint32_t value = 0;
  PropertyType type = PropertyType::Null;
  friend bool operator==(const PropertyRecord&, const PropertyRecord&) = default;
};

using PropertyContext = std::map<std::uint16_t, PropertyRecord>;

// What a value read needs besides the record: the node's heap and the node
// itself (for values held in its sub-nodes).
struct PropertyReadContext {
  const HeapNode& heap;
  NodeSource& node;
  // Set while one reader resolves many values of `heap` (read_property_map).
  HeapMapsChecked* maps_checked = nullptr;
};

// Values read into memory are refused above this size; larger values are
// read through open_record_stream.
inline constexpr std::size_t kMaxValueInMemory = std::size_t{512} << 20;

// Reads wPropType and dwValueHnid of one PC record.
Result<PropertyRecord> classify_property_record(SpanReader& source);
// The (id, record) list of the PC in walk order.
Result<std::vector<std::pair<std::uint16_t, PropertyRecord>>> read_property_records(
    const HeapNode& heap);
// The records by id; an id met twice keeps the record met last.
Result<PropertyContext> read_property_context(const HeapNode& heap);

Result<PropertyValue> read_record_value(const PropertyReadContext& ctx,
                                        const PropertyRecord& record);

// The value bytes of a Heap or Node record as a stream, read block by block
// for a sub-node value. Meant for large Binary values (attachment data)
// that a caller copies out without holding them whole. A Small record, or a
// Heap record with value 0, gives an empty stream.
Result<std::unique_ptr<DataStream>> open_record_stream(const PropertyReadContext& ctx,
                                                       const PropertyRecord& record);

// The PropertyMap of the context. With a filter only the listed ids are
// read (an empty filter gives an empty map); records outside the filter
// are skipped before their values are read. The first failing value fails
// the whole map.
Result<PropertyMap> read_property_map(const PropertyReadContext& ctx, const PropertyContext& pc,
                                      std::optional<std::span<const std::uint16_t>> filter =
                                          std::nullopt);

// Heap, context and map of a node in one call.
Result<PropertyMap> read_node_properties(NodeSource& node,
                                         std::optional<std::span<const std::uint16_t>> filter =
                                             std::nullopt);

// Reads the value of a sub-node of `node` (a Node reference) with `type`:
// PropertySubNodeValueNotFound when the node has no sub-node tree.
Result<PropertyValue> read_sub_node_value(NodeSource& node, std::uint32_t sub_node_id,
                                          PropertyType type);

}  // namespace halvoren::ltp
