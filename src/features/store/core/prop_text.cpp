/*
 * Gives the store code one entry point for turning property values into text and for finding the
 * code page that 8-bit text needs.
 */
#include "src/features/store/core/prop_text.hpp"


namespace halvoren::browser {

std::optional<std::string> prop_value_text(const ltp::PropertyValue& value,
                                           std::optional<std::uint32_t> codepage) {
  // The lists-and-tables layer's one conversion of stored text.
  return ltp::property_value_text(value, codepage);
}

std::optional<std::string> prop_value_into_text(ltp::PropertyValue value,
                                                std::optional<std::uint32_t> codepage) {
  const ltp::PropertyValue owned = std::move(value);
  return prop_value_text(owned, codepage);
}

// Only a positive Integer32 counts. A property of another type, or a value of 0 or below, is
// passed over, and without a usable one the result is none.
std::optional<std::uint32_t> declared_codepage(const ltp::PropertyMap& props) {
  for (std::uint16_t id : {std::uint16_t{0x3FDE}, std::uint16_t{0x3FFD}}) {
    if (const auto* v = ltp::find_property(props, id)) {
      if (v->type() == ltp::PropertyType::Integer32) {
        if (const auto* n = v->get<std::int32_t>(); n && *n > 0) return static_cast<std::uint32_t>(*n);
      }
    }
  }
  return std::nullopt;
}

}  // namespace halvoren::browser
