#include "src/attachments/attachment_name.hpp"

namespace halvoren::attachments {

std::optional<std::string> attachment_file_name(const std::shared_ptr<messaging::PstMessage>& message,
                                                std::uint32_t attachment_id) {
  if (!message) return std::nullopt;
  // Only the names are wanted; an embedded message is not read further.
  auto opened = messaging::open_attachment(message, attachment_id, std::vector<std::uint16_t>{});
  if (!opened) return std::nullopt;
  const ltp::PropertyMap& props = (*opened)->attachment_properties();
  auto cp = messaging::declared_codepage(props);
  if (!cp) cp = messaging::declared_codepage(message->message_properties());
  for (std::uint16_t id : {std::uint16_t{0x3707}, std::uint16_t{0x3704}, std::uint16_t{0x3001}}) {
    const ltp::PropertyValue* v = ltp::find_property(props, id);
    if (!v) continue;
    if (auto text = messaging::value_text(*v, cp)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> attachment_file_name(messaging::PstStore& store, const messaging::EntryId& message,
                                                std::uint32_t attachment_id) {
  auto m = store.store_open_message(message, std::vector<std::uint16_t>{0x3FFD, 0x3FDE});
  if (!m) return std::nullopt;
  return attachment_file_name(*m, attachment_id);
}

}  // namespace halvoren::attachments
