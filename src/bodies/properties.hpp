#pragma once
// The few MAPI properties the body and export code reads, as plain values.
// The store layer adapts its property map to MessagePropertySource; tests
// fill a MessagePropertyTable.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mapi/property_tags.hpp"

namespace halvoren::bodies {

namespace prop {
using namespace ::halvoren::mapi::prop;  // kSubject, kBody, kHtml, ...
}  // namespace prop

enum class MessagePropertyKind {
  Text,       // String8 or Unicode, already converted to UTF-8 by the store
  Bytes,      // Binary
  Integer32,
  Time,       // FILETIME in integer
  Boolean,    // 0 or 1 in integer
  Other,
};

struct MessageProperty {
  MessagePropertyKind kind = MessagePropertyKind::Other;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::int64_t integer = 0;
};

class MessagePropertySource {
 public:
  virtual ~MessagePropertySource() = default;
  // The property with this id, or null.
  virtual const MessageProperty* find(std::uint16_t id) const = 0;

  // The text of a Text property; null for a missing one or another kind.
  const std::string* text(std::uint16_t id) const;
  const std::vector<std::uint8_t>* bytes(std::uint16_t id) const;
};

class MessagePropertyTable : public MessagePropertySource {
 public:
  const MessageProperty* find(std::uint16_t id) const override;
  MessagePropertyTable& set_text(std::uint16_t id, std::string text);
  MessagePropertyTable& set_bytes(std::uint16_t id, std::vector<std::uint8_t> bytes);
  MessagePropertyTable& set_integer32(std::uint16_t id, std::int32_t value);
  MessagePropertyTable& set_time(std::uint16_t id, std::int64_t filetime);
  MessagePropertyTable& set_boolean(std::uint16_t id, bool value);
  MessagePropertyTable& set_other(std::uint16_t id);

 private:
  std::map<std::uint16_t, MessageProperty> values_;
};

}  // namespace halvoren::bodies
