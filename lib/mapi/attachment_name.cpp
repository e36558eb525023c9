/*
 * Tries the property ids in order of preference and returns the first text that is not blank,
 * untrimmed.
 */
#include "lib/mapi/attachment_name.hpp"

#include "lib/uicore/text_util.hpp"

namespace halvoren::mapi {

std::optional<std::string> attachment_name(const PropertyText& text_of) {
  for (const std::uint16_t id : kAttachmentNameOrder) {
    auto t = text_of(id);
    if (t && !uicore::trim_unicode(*t).empty()) return t;
  }
  return std::nullopt;
}

}  // namespace halvoren::mapi
