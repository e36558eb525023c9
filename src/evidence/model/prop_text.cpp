/*
 * Gives the display text of a stored property value; both functions end in the same conversion, so
 * they return the same text.
 */
#include "src/evidence/model/prop_text.hpp"


namespace halvoren::browser {

std::optional<std::string> prop_value_text(const ltp::PropertyValue& value,
                                           std::optional<std::uint32_t> codepage) {
  // The lists-and-tables layer's one conversion of stored text.
  return ltp::property_value_text(value, codepage);
}

std::optional<std::string> prop_value_into_text(ltp::PropertyValue value,
                                                std::optional<std::uint32_t> codepage) {
  const ltp::PropertyValue owned = std::move(value);
  // The returned string is built before `owned` is destroyed.
  return prop_value_text(owned, codepage);
}

}  // namespace halvoren::browser
