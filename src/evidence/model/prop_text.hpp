#pragma once
// Stored MAPI values to display text.
//
// 8-bit strings (String8) are decoded with the code page the item or store
// declares, and as Windows-1252 when none is known: reading every byte as
// the code point of the same value would turn the Windows-1252 letters of
// the range 0x80-0x9F (quotes, dashes, the euro sign) into control
// characters. UTF-16 strings have every unpaired surrogate replaced by
// U+FFFD. Every other value type has no text.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/codepage/codepage.hpp"
#include "pst/ltp/property_value.hpp"
#include "pst/messaging/store.hpp"

namespace halvoren::browser {

std::optional<std::string> prop_value_text(const ltp::PropertyValue& value,
                                           std::optional<std::uint32_t> codepage = std::nullopt);
// The same for a value handed over; the value is released in every case.
std::optional<std::string> prop_value_into_text(ltp::PropertyValue value,
                                                std::optional<std::uint32_t> codepage = std::nullopt);

// The code page that 8-bit text of an item is read with (the one order of
// every reader: PR_MESSAGE_CODEPAGE, then PR_INTERNET_CPID); none otherwise
// (Windows-1252 then applies).
using messaging::declared_codepage;

using codepage::clean_subject;
using codepage::encoding_for_codepage;

}  // namespace halvoren::browser
