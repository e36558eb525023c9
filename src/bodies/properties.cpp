#include "src/bodies/properties.hpp"

namespace halvoren::bodies {

const std::string* MessagePropertySource::text(std::uint16_t id) const {
  const MessageProperty* p = find(id);
  return p != nullptr && p->kind == MessagePropertyKind::Text ? &p->text : nullptr;
}

const std::vector<std::uint8_t>* MessagePropertySource::bytes(std::uint16_t id) const {
  const MessageProperty* p = find(id);
  return p != nullptr && p->kind == MessagePropertyKind::Bytes ? &p->bytes : nullptr;
}

const MessageProperty* MessagePropertyTable::find(std::uint16_t id) const {
  auto it = values_.find(id);
  return it == values_.end() ? nullptr : &it->second;
}

MessagePropertyTable& MessagePropertyTable::set_text(std::uint16_t id, std::string text) {
  MessageProperty p;
  p.kind = MessagePropertyKind::Text;
  p.text = std::move(text);
  values_.insert_or_assign(id, std::move(p));
  return *this;
}

MessagePropertyTable& MessagePropertyTable::set_bytes(std::uint16_t id, std::vector<std::uint8_t> bytes) {
  MessageProperty p;
  p.kind = MessagePropertyKind::Bytes;
  p.bytes = std::move(bytes);
  values_.insert_or_assign(id, std::move(p));
  return *this;
}

MessagePropertyTable& MessagePropertyTable::set_integer32(std::uint16_t id, std::int32_t value) {
  MessageProperty p;
  p.kind = MessagePropertyKind::Integer32;
  p.integer = value;
  values_.insert_or_assign(id, std::move(p));
  return *this;
}

MessagePropertyTable& MessagePropertyTable::set_time(std::uint16_t id, std::int64_t filetime) {
  MessageProperty p;
  p.kind = MessagePropertyKind::Time;
  p.integer = filetime;
  values_.insert_or_assign(id, std::move(p));
  return *this;
}

MessagePropertyTable& MessagePropertyTable::set_boolean(std::uint16_t id, bool value) {
  MessageProperty p;
  p.kind = MessagePropertyKind::Boolean;
  p.integer = value ? 1 : 0;
  values_.insert_or_assign(id, std::move(p));
  return *this;
}

MessagePropertyTable& MessagePropertyTable::set_other(std::uint16_t id) {
  values_.insert_or_assign(id, MessageProperty{});
  return *this;
}

}  // namespace halvoren::bodies
