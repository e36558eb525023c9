#pragma once
// The English form of a count, for texts that are shown in English in every
// language (the media gallery's count summary and its timeline's hover):
// `singular` for 1, else `plural`, with {n} filled.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/uicore/translate.hpp"

namespace halvoren::uicore {

inline std::string english_count(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return fill_placeholders(n == 1 ? singular : plural, {{"n", std::to_string(n)}});
}

}  // namespace halvoren::uicore
