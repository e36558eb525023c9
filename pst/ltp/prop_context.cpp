#include "pst/ltp/prop_context.hpp"

#include <algorithm>
#include <bit>

namespace halvoren::ltp {
namespace {

constexpr std::uint8_t kPcKeySize = 2;
constexpr std::uint8_t kPcEntrySize = 6;

bool is_variable_size(PropertyType t) {
  switch (t) {
    case PropertyType::String8:
    case PropertyType::Unicode:
    case PropertyType::Binary:
      return true;
    default:
      return static_cast<int>(t) >= static_cast<int>(PropertyType::MultipleInteger16);
  }
}

Result<std::shared_ptr<NodeSource>> open_value_sub_node(NodeSource& node, std::uint32_t id) {
  if (!node.has_sub_nodes()) return fail(LtpErrorKind::PropertySubNodeValueNotFound, id);
  return node.sub_node(id);
}

}  // namespace

Result<PropertyRecord> classify_property_record(SpanReader& r) {
  auto code = r.u16();
  if (!code) return std::unexpected(code.error());
  auto type = property_type_from_code(*code);
  if (!type) return fail(type.error());
  auto hnid = r.u32();
  if (!hnid) return std::unexpected(hnid.error());
  PropertyRecord rec;
  rec.type = *type;
  switch (*type) {
    case PropertyType::Null:
      rec.kind = PropertyRecordKind::Small;
      rec.value = 0;
      break;
    case PropertyType::Integer16:
      rec.kind = PropertyRecordKind::Small;
      rec.value = *hnid & 0xFFFF;
      break;
    case PropertyType::Integer32:
    case PropertyType::Floating32:
    case PropertyType::ErrorCode:
      rec.kind = PropertyRecordKind::Small;
      rec.value = *hnid;
      break;
    case PropertyType::Boolean:
      rec.kind = PropertyRecordKind::Small;
      rec.value = *hnid & 0xFF;
      break;
    case PropertyType::Floating64:
    case PropertyType::Currency:
    case PropertyType::FloatingTime:
    case PropertyType::Integer64:
    case PropertyType::Time:
    case PropertyType::Guid:
    case PropertyType::Object:
      rec.kind = PropertyRecordKind::Heap;
      rec.value = *hnid;
      break;
    default:
      rec.kind = (*hnid & 0x1F) == 0 ? PropertyRecordKind::Heap : PropertyRecordKind::Node;
      rec.value = *hnid;
      break;
  }
  return rec;
}

Result<std::vector<std::pair<std::uint16_t, PropertyRecord>>> read_property_records(
    const HeapNode& heap) {
  auto header = heap_node_header(heap);
  if (!header) return std::unexpected(header.error());
  std::vector<std::pair<std::uint16_t, PropertyRecord>> out;
  auto walked = walk_heap_tree(
      heap, header->user_root, kPcKeySize, kPcEntrySize,
      [&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
        SpanReader r(data);
        auto rec = classify_property_record(r);
        if (!rec) return false;  // ends this page; earlier records stay
        out.emplace_back(le16(key.data()), *rec);
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<PropertyContext> read_property_context(const HeapNode& heap) {
  auto records = read_property_records(heap);
  if (!records) return std::unexpected(records.error());
  PropertyContext pc;
  for (auto& [id, rec] : *records) pc.insert_or_assign(id, rec);
  return pc;
}

Result<PropertyValue> read_sub_node_value(NodeSource& node, std::uint32_t sub_node_id,
                                          PropertyType type) {
  auto sub = open_value_sub_node(node, sub_node_id);
  if (!sub) return std::unexpected(sub.error());
  auto stream = (*sub)->data_stream();
  if (!stream) return std::unexpected(stream.error());
  StreamSource source(**stream, kMaxValueInMemory);
  return read_property_value(source, type);
}

Result<PropertyValue> read_record_value(const PropertyReadContext& ctx,
                                        const PropertyRecord& record) {
  switch (record.kind) {
    case PropertyRecordKind::Small:
      switch (record.type) {
        case PropertyType::Null:
          // A stored PT_NULL is a legal, present property.
          return PropertyValue::null();
        case PropertyType::Integer16:
          return PropertyValue::integer16(static_cast<std::int16_t>(record.value & 0xFFFF));
        case PropertyType::Integer32:
          return PropertyValue::integer32(static_cast<std::int32_t>(record.value));
        case PropertyType::Floating32:
          return PropertyValue::floating32(std::bit_cast<float>(record.value));
        case PropertyType::ErrorCode:
          return PropertyValue::error_code(record.value);
        case PropertyType::Boolean:
          return PropertyValue::boolean((record.value & 0xFF) != 0);
        default:
          return fail(LtpError::property_type(LtpErrorKind::InvalidSmallPropertyType, record.type));
      }
    case PropertyRecordKind::Heap: {
      if (record.value == 0) {
        if (record.type == PropertyType::String8 || record.type == PropertyType::Unicode ||
            record.type == PropertyType::Binary)
          return read_property_value(std::span<const std::uint8_t>(), record.type);
        return PropertyValue::null();
      }
      auto item = ctx.maps_checked ? resolve_heap_id(ctx.heap, record.value, *ctx.maps_checked)
                                   : resolve_heap_id(ctx.heap, record.value);
      if (!item) return std::unexpected(item.error());
      return read_property_value(*item, record.type);
    }
    case PropertyRecordKind::Node:
      return read_sub_node_value(ctx.node, record.value, record.type);
  }
  return fail(LtpError::property_type(LtpErrorKind::InvalidSmallPropertyType, record.type));
}

Result<std::unique_ptr<DataStream>> open_record_stream(const PropertyReadContext& ctx,
                                                       const PropertyRecord& record) {
  switch (record.kind) {
    case PropertyRecordKind::Heap: {
      if (record.value == 0 || !is_variable_size(record.type))
        return std::unique_ptr<DataStream>(std::make_unique<MemoryStream>(Bytes{}));
      auto item = resolve_heap_id(ctx.heap, record.value);
      if (!item) return std::unexpected(item.error());
      return std::unique_ptr<DataStream>(
          std::make_unique<MemoryStream>(Bytes(item->begin(), item->end())));
    }
    case PropertyRecordKind::Node: {
      auto sub = open_value_sub_node(ctx.node, record.value);
      if (!sub) return std::unexpected(sub.error());
      return (*sub)->data_stream();
    }
    case PropertyRecordKind::Small:
      break;
  }
  return std::unique_ptr<DataStream>(std::make_unique<MemoryStream>(Bytes{}));
}

Result<PropertyMap> read_property_map(const PropertyReadContext& ctx, const PropertyContext& pc,
                                      std::optional<std::span<const std::uint16_t>> filter) {
  PropertyMap map;
  HeapMapsChecked checked;
  PropertyReadContext reading{ctx.heap, ctx.node, ctx.maps_checked ? ctx.maps_checked : &checked};
  for (const auto& [id, record] : pc) {
    if (filter && std::find(filter->begin(), filter->end(), id) == filter->end()) continue;
    auto value = read_record_value(reading, record);
    if (!value) return std::unexpected(value.error());
    // The context is in ascending id order: each goes at the end.
    map.emplace_hint(map.end(), id, std::move(*value));
  }
  return map;
}

Result<PropertyMap> read_node_properties(NodeSource& node,
                                         std::optional<std::span<const std::uint16_t>> filter) {
  auto heap = read_node_heap(node);
  if (!heap) return std::unexpected(heap.error());
  auto pc = read_property_context(*heap);
  if (!pc) return std::unexpected(pc.error());
  return read_property_map(PropertyReadContext{*heap, node}, *pc, filter);
}

}  // namespace halvoren::ltp
