#pragma once
// What a script attachment or member does, by plain substring markers: it
// is never run and nothing encoded in it is decoded.
#include <string_view>

#include "src/office_threat/office_checks.hpp"

namespace halvoren::office_threat {

inline constexpr std::size_t kScriptReadLimit = 524288;
inline constexpr std::size_t kBase64RunThreshold = 120;

// `name` starts every detail, unchanged.
void check_script_content(std::string_view name, Bytes bytes, std::string_view location, Findings& out);

}  // namespace halvoren::office_threat
